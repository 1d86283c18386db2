/*
 * Works out how long each operation may run, as a map from operation name to duration that starts
 * from the type's declared defaults. Configured values are laid over them at planning, the result
 * is packed into private data, and it is later unpacked over the defaults again. Both directions
 * note which operations were given explicitly, since fallbacks depend on that and are therefore
 * applied last.
 */
#include "framework/timeouts.h"

#include <set>

#include "base/duration.h"
#include "framework/private_data.h"
#include "framework/server_support.h"

namespace orv::tf {

using internal::ErrorDiag;

namespace {

// Unset timeouts that take another's value, once the set ones are known.
void ApplyTimeoutFallbacks(const ResourceDefinition& def, const std::set<std::string>& set,
                           std::map<std::string, std::chrono::nanoseconds>& timeouts) {
  // Copies only a timeout that was set, never a mere default. If `update` falls back to `create`,
  // with `create` set to 45m and `update` defaulting to 20m, `update` becomes 45m; with `create`
  // unset it stays 20m. Copied values do not join `set`, so fallbacks do not chain.
  for (const auto& [op, from] : def.timeoutFallbacks) {
    if (!set.contains(op) && set.contains(from)) timeouts[op] = timeouts[from];
  }
}

}  // namespace

std::map<std::string, std::chrono::nanoseconds> ConfiguredTimeouts(const ResourceDefinition& def,
                                                                   const Value& timeoutsBlock,
                                                                   Diagnostics& diags) {
  std::map<std::string, std::chrono::nanoseconds> timeouts = def.timeouts;
  if (!timeoutsBlock.isKnown()) return timeouts;
  std::set<std::string> set;
  for (const auto& [op, value] : timeoutsBlock.members()) {
    // Skipped without a diagnostic: the operation keeps its default and does not count as set.
    if (!value.isKnown() || value.type().kind() != Type::Kind::String) continue;
    const AttributePath path{{PathStep::Kind::Attribute, kTimeoutsBlock, 0}, {PathStep::Kind::Attribute, op, 0}};
    auto duration = ParseDuration(value.asString());
    if (!duration.ok()) {
      diags.push_back(ErrorDiag("Invalid timeout value",
                                "The " + op + " timeout \"" + value.asString() + "\" is not a valid duration: " +
                                    duration.error().message(),
                                path));
      // The bad value is dropped but the loop goes on, so one pass reports every invalid timeout.
      continue;
    }
    if (duration->count() <= 0) {
      diags.push_back(ErrorDiag("Invalid timeout value",
                                "The " + op + " timeout \"" + value.asString() + "\" must be longer than zero.", path));
      continue;
    }
    if (*duration < def.shortestWait.length) {
      Diagnostic warning = ErrorDiag(
          "Timeout shorter than any wait",
          "The " + op + " timeout \"" + value.asString() + "\" is shorter than the " +
              FormatDuration(def.shortestWait.length) + " that any wait takes at least (" + def.shortestWait.why +
              "): the operation will time out.",
          path);
      // Only a warning, so the short timeout still takes effect below.
      warning.warning = true;
      diags.push_back(std::move(warning));
    }
    timeouts[op] = *duration;
    set.insert(op);
  }
  if (auto it = timeouts.find("default"); it != timeouts.end()) {
    // `emplace` fills in only operations that have no entry yet. With `default` at 30m and
    // `create` at 10m, `create` keeps 10m. Filled-in values are not in `set`, so a fallback may
    // still replace them.
    for (const char* op : {"create", "read", "update", "delete"}) timeouts.emplace(op, it->second);
  }
  ApplyTimeoutFallbacks(def, set, timeouts);
  return timeouts;
}


std::string EncodeTimeoutsPrivate(const std::map<std::string, std::chrono::nanoseconds>& timeouts) {
  PrivateData data;
  data.setTimeouts(timeouts);
  return data.Encode();
}

std::map<std::string, std::chrono::nanoseconds> DecodeTimeoutsPrivate(const ResourceDefinition& def,
                                                                      const std::string& privateData) {
  std::map<std::string, std::chrono::nanoseconds> timeouts = def.timeouts;
  std::set<std::string> stored;
  for (const auto& [op, duration] : PrivateData::Parse(privateData).timeouts()) {
    // Drops stored entries for operations the type does not declare, so the result has no keys
    // from them.
    if (!def.timeouts.count(op)) continue;
    timeouts[op] = duration;
    stored.insert(op);
  }
  // Stored before the type declared an operation: it takes what it took then.
  ApplyTimeoutFallbacks(def, stored, timeouts);
  return timeouts;
}

}  // namespace orv::tf
