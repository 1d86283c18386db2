/*
 * Turns stored records into the JSON that clients receive, and checks request bodies against
 * tables of field rules. The writers add keys in a fixed order to an ordered JSON object, so that
 * order is the order on the wire, and they share FormatTime for their timestamps. In the other
 * direction, Body::Parse decodes the text and FromJson applies the rules, stopping at the first
 * violation. Values that pass land in the body's map, from which the typed getters read without
 * reporting errors, so a getter must fit the kind its rule checked.
 */
#include "tools/orv_local/records.h"

#include <ctime>
#include <limits>

namespace orv::local {

std::string FormatTime(std::int64_t micros) {
  std::int64_t seconds = micros / 1000000;
  std::int64_t fraction = micros % 1000000;
  // Division rounds toward zero, so a time before the epoch needs a borrow to keep the fraction
  // positive. For -1 the quotient is 0 and the remainder -1, which become second -1 and fraction
  // 999999: 1969-12-31T23:59:59.999999Z.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  // The reentrant form fills the caller's struct, where gmtime would share one static buffer
  // between the worker threads.
  gmtime_r(&t, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(fraction));
  return text;
}

Json EnvironmentJson(const Environment& env) {
  Json j;
  j["id"] = env.id;
  j["name"] = env.name;
  j["aws_iam_role_arn"] = env.aws_iam_role_arn;
  j["created_at"] = FormatTime(env.created_us);
  j["updated_at"] = FormatTime(env.updated_us);
  return j;
}

// Unlike EnvironmentJson, this record carries the API token in clear and the client number, so it
// belongs in the answer to a creation and not in listings.
Json EnvironmentCreatedJson(const Environment& env, std::int32_t client_number,
                            const std::string& api_token) {
  Json j;
  j["id"] = env.id;
  j["name"] = env.name;
  j["client_id"] = client_number;
  j["api_token"] = api_token;
  j["aws_iam_role_arn"] = env.aws_iam_role_arn;
  j["created_at"] = FormatTime(env.created_us);
  j["updated_at"] = FormatTime(env.updated_us);
  return j;
}

Json LicenseJson(const License& license) {
  Json j;
  j["id"] = license.id;
  j["name"] = license.name;
  j["created_at"] = FormatTime(license.created_us);
  j["updated_at"] = FormatTime(license.updated_us);
  return j;
}

Json EventJson(const std::optional<Event>& event) {
  // A default event stands in for a missing one, so the record keeps the same nested shape and
  // readers need no special case. It is a named local because the reference below may bind to it.
  const Event none;
  const Event& e = event ? *event : none;
  Json j;
  j["time"] = event ? FormatTime(e.time_us) : std::string();
  j["cluster"] = Json{{"state", e.state}};
  j["detail"] = Json{{"message", e.message}, {"description", e.description}};
  return j;
}

Json ClusterJson(const Cluster& c) {
  // The endpoint is shown from the first time the cluster was ready until it is destroyed; outside
  // that span it is written as an empty string.
  const bool up = c.has_been_ready && !c.destroyed();
  Json j;
  j["id"] = c.id;
  j["name"] = c.settings.name;
  j["node_count"] = c.settings.node_count;
  j["storage_size"] = c.settings.storage_size;
  j["aws_region"] = c.settings.aws_region;
  j["created_at"] = FormatTime(c.created_us);
  j["updated_at"] = FormatTime(c.updated_us);
  j["enable_backups"] = c.settings.enable_backups;
  j["aws_vpc_id"] = c.settings.aws_vpc_id;
  j["aws_subnet_id"] = c.settings.aws_subnet_id;
  j["aws_instance_type"] = c.settings.aws_instance_type;
  j["vertica_version"] = c.settings.vertica_version;
  // The key is left out when the setting is off, so readers must take its absence as false.
  if (c.settings.use_aws_spot_instances) j["use_aws_spot_instances"] = true;
  j["database_name"] = c.settings.database_name;
  j["database_endpoint"] = up ? c.endpoint : std::string();
  j["enable_eon_mode"] = c.settings.enable_eon_mode;
  j["available"] = c.latest ? c.latest->available : false;
  // Both availability fields come from the latest event; with no event yet they read false and an
  // empty string, not the epoch.
  j["last_availability_check"] = c.latest ? FormatTime(c.latest->time_us) : std::string();
  j["latest_event"] = EventJson(c.latest);
  j["license_id"] = c.settings.license_id;
  j["protected_delete"] = c.settings.protected_delete;
  return j;
}

Json ErrorJson(const std::string& message) { return Json{{"message", message}}; }

Result<Body> Body::Parse(const std::string& text, std::span<const FieldRule> rules) {
  // With exceptions off, bad syntax yields a discarded value, which has to be tested before
  // anything else is asked of it.
  const Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Error("the request body is not valid JSON");
  return FromJson(parsed, rules);
}

Result<Body> Body::FromJson(const Json& parsed, std::span<const FieldRule> rules) {
  if (!parsed.is_object()) return Error("the request body must be a JSON object");
  Body body;
  for (const FieldRule& rule : rules) {
    const std::string key = rule.key;
    auto found = parsed.find(key);
    // A null in a required member is refused as missing, while in an optional one it leaves Has()
    // false.
    if (found == parsed.end() || found->is_null()) {
      if (rule.required) return Error("\"" + key + "\" is required");
      continue;
    }
    const Json& value = *found;
    switch (rule.kind) {
      case FieldKind::kText:
        if (!value.is_string()) return Error("\"" + key + "\" must be a string");
        // Only required texts must be non-empty. An optional "" is stored, so Has() is true for it
        // and a caller can tell it from an absent member.
        if (rule.required && value.get_ref<const std::string&>().empty()) {
          return Error("\"" + key + "\" must not be empty");
        }
        if (rule.max > 0 && value.get_ref<const std::string&>().size() >
                                static_cast<size_t>(rule.max)) {
          return Error("\"" + key + "\" must be at most " + std::to_string(rule.max) +
                       " bytes long");
        }
        break;
      case FieldKind::kFlag:
        if (!value.is_boolean()) return Error("\"" + key + "\" must be true or false");
        break;
      case FieldKind::kInteger: {
        const std::string range =
            std::to_string(rule.min) + " to " + std::to_string(rule.max);
        // The test is on the JSON type and not on the value, so 3.0 is refused although it is
        // whole.
        if (!value.is_number_integer()) {
          return Error("\"" + key + "\" must be a whole number from " + range);
        }
        // The parser keeps non-negative numbers as unsigned. They are compared with the maximum
        // before the signed cast, since 18446744073709551615 would turn into -1 there; the short
        // circuit stops such a value first. With a range of 1 to 10, 3 passes as 3 <= 10 and 1 <=
        // 3.
        const bool in_range =
            value.is_number_unsigned()
                ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(rule.max) &&
                      rule.min <= static_cast<std::int64_t>(value.get<std::uint64_t>())
                : value.get<std::int64_t>() >= rule.min && value.get<std::int64_t>() <= rule.max;
        if (!in_range) return Error("\"" + key + "\" must be from " + range);
        break;
      }
    }
    body.values_.emplace(key, value);
  }
  return body;
}

std::string Body::Text(const std::string& key) const {
  auto found = values_.find(key);
  return found == values_.end() ? std::string() : found->second.get<std::string>();
}

std::int64_t Body::Integer(const std::string& key) const {
  auto found = values_.find(key);
  // An absent member and a sent 0 look alike here; ask Has() where the difference matters.
  return found == values_.end() ? 0 : found->second.get<std::int64_t>();
}

bool Body::Flag(const std::string& key) const {
  auto found = values_.find(key);
  return found != values_.end() && found->second.get<bool>();
}

}  // namespace orv::local
