// The JSON records the service writes (keys in each record's field order) and
// the checked reading of request bodies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "tools/orv_local/store.h"

namespace orv::local {

using Json = nlohmann::ordered_json;

// "2006-01-02T15:04:05.000000Z" for a time in microseconds since the epoch.
std::string FormatTime(std::int64_t micros);

Json EnvironmentJson(const Environment& env);
Json EnvironmentCreatedJson(const Environment& env, std::int32_t client_number,
                            const std::string& api_token);
Json LicenseJson(const License& license);
Json EventJson(const std::optional<Event>& event);
Json ClusterJson(const Cluster& cluster);
Json ErrorJson(const std::string& message);

// How a member of a request body is checked.
enum class FieldKind { kText, kInteger, kFlag };
struct FieldRule {
  const char* key;
  FieldKind kind;
  bool required;
  std::int64_t min = 0;  // integers: the allowed range
  std::int64_t max = 0;  // texts: the longest allowed length in bytes, 0 for no limit
};

// A request body read against a table of rules. Members without a rule are
// ignored; a null member counts as absent.
class Body {
 public:
  // Fails with a message naming the member for bad JSON, a wrong type, a value
  // out of range or a required member that is missing or empty.
  static Result<Body> Parse(const std::string& text, std::span<const FieldRule> rules);
  static Result<Body> FromJson(const Json& parsed, std::span<const FieldRule> rules);

  bool Has(const std::string& key) const { return values_.count(key) != 0; }
  std::string Text(const std::string& key) const;
  std::int64_t Integer(const std::string& key) const;
  bool Flag(const std::string& key) const;

 private:
  std::map<std::string, Json> values_;
};

}  // namespace orv::local
