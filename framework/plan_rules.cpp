/*
 * Applies the rules in a resource's attribute schemas to its configuration, plan and applied
 * state. The two checks read the configuration and append what they find to the caller's
 * diagnostics, going on past a bad attribute so that one run reports them all. The plan hook's
 * findings join the same kind of list, but its return value says whether the hook itself refused.
 * StoredOnlyChange judges a single before and after pair, and AppliedState uses it to decide which
 * differences from the plan deserve a log line.
 */
#include "framework/plan_rules.h"

#include <algorithm>

#include "base/log.h"
#include "framework/server_support.h"

namespace orv::tf {

using internal::AttrPath;
using internal::DropSecretPaths;
using internal::ErrorDiag;
using internal::StateFrom;
using internal::TimeoutsOf;

void CheckWholeNumbers(const std::vector<std::pair<std::string, AttributeSchema>>& attributes, const Value& config,
                       Diagnostics& diags) {
  if (!config.isKnown()) return;
  for (const auto& [name, schema] : attributes) {
    if (schema.type != ValueType::Int) continue;
    const Value& v = config.attribute(name);
    // A value still unknown cannot be judged yet, so it is passed over rather than reported as not
    // whole.
    if (!v.isKnown()) continue;
    const std::optional<int64_t> number = v.asInt64();
    if (!number) {
      // The range is tested only once the number converts: with a range of 1 to 10, 2.5 is
      // reported here, 11 below, and 1 and 10 pass.
      diags.push_back(ErrorDiag("Incorrect attribute value type",
                                "Inappropriate value for attribute \"" + name + "\": a whole number is required.",
                                AttrPath(name)));
    } else if (schema.range && (*number < schema.range->min || *number > schema.range->max)) {
      diags.push_back(ErrorDiag("Value out of range", OutOfRangeText(name, *schema.range, v.numberText()),
                                AttrPath(name)));
    }
  }
}

void CheckWriteOnly(const ResourceDefinition& def, const Value& config, const HostCapabilities& host,
                    Diagnostics& diags) {
  if (!config.isKnown()) return;
  for (const auto& [name, schema] : def.attributes) {
    if (config.attribute(name).isNull()) continue;
    if (schema.writeOnly && !host.writeOnlyAttributes) {
      std::string detail = "The attribute \"" + name + "\" is write-only, and this host cannot take write-only " +
                           "attributes: they need " + kWriteOnlyRelease + " or later.";
      // The link is held by the stored attribute, which names its write-only alternative, so
      // finding the stored one from here takes a search through the definition.
      for (const auto& [other, otherSchema] : def.attributes) {
        if (otherSchema.writeOnlyAlternative == name) {
          detail += " With this host, set \"" + other + "\" instead; its value is kept in the state.";
        }
      }
      diags.push_back(ErrorDiag("Write-only attribute not supported", std::move(detail), AttrPath(name)));
    } else if (!schema.writeOnlyAlternative.empty() && host.writeOnlyAttributes &&
               config.attribute(schema.writeOnlyAlternative).isNull()) {
      Diagnostic nudge = ErrorDiag(
          "Available write-only attribute",
          "The value of \"" + name + "\" is kept in the state, in the clear to anyone who can read the state. " +
              "Set the write-only \"" + schema.writeOnlyAlternative + "\" instead: its value reaches the " +
              "service and is never stored.",
          AttrPath(name));
      // ErrorDiag builds an error; without this flag, a configuration that is merely less private
      // would be refused.
      nudge.warning = true;
      diags.push_back(std::move(nudge));
    }
  }
}

void ClearWriteOnly(const ResourceDefinition& def, Value& object) {
  if (!object.isKnown()) return;
  for (const auto& [name, schema] : def.attributes) {
    // The null carries the attribute's own type, so the object keeps its shape.
    if (schema.writeOnly) object.setAttribute(name, Value::Null(AttributeType(schema)));
  }
}

bool RunPlanHook(const ResourceDefinition& def, const PlannedChange& change, const ProviderMeta& meta,
                 Diagnostics& diagnostics) {
  if (!def.modifyPlan) return true;
  Diagnostics found = def.modifyPlan(change, meta);
  DropSecretPaths(def.attributes, found);
  // Read before the move below empties `found`, and from the hook's findings alone: errors already
  // in `diagnostics` do not count as a refusal.
  const bool refused = found.hasError();
  diagnostics.append(std::move(found));
  return !refused;
}

bool StoredOnlyChange(const AttributeSchema& schema, const Value& before, const Value& after, bool imported,
                      const Value& config) {
  if (schema.changeRecordedOnly) return true;
  // Unset and zero count as the same in both directions, such as null to "" or 0 to null.
  if ((before.isNull() && IsZeroValue(after)) || (after.isNull() && IsZeroValue(before))) return true;
  if (!schema.writeOnlyAlternative.empty() && after.isNull() && config.isKnown() &&
      !config.attribute(schema.writeOnlyAlternative).isNull()) {
    return true;
  }
  return imported && schema.notReadBack && before.isNull();
}

Value AppliedState(const ResourceDefinition& def, const Type& type, const std::string& typeName,
                   const Value& planned, const InstanceData& data) {
  Value state = StateFrom(def, type, data, TimeoutsOf(def, planned));
  for (const auto& [name, schema] : def.attributes) {
    const Value& plannedValue = planned.attribute(name);
    if (!plannedValue.isWhollyKnown()) continue;
    // `got` refers into `state`, so it must be compared before setAttribute overwrites that
    // attribute.
    const Value& got = state.attribute(name);
    if (got != plannedValue && !StoredOnlyChange(schema, plannedValue, got, false)) {
      // Names the attribute but neither value, which keeps a sensitive one out of the log.
      log::Print("[WARN] " + typeName + " " + data.Id() + ": the service's value of \"" + name +
                 "\" differs from the plan; the state keeps the planned value until the next refresh");
    }
    state.setAttribute(name, plannedValue);
  }
  return state;
}

}  // namespace orv::tf
