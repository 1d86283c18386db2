// What the framework keeps in an instance's private data, which the host
// stores beside the state and hands back with it: one JSON object, read in
// one place. Its keys are in provider_server.h.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace orv::tf {

class PrivateData {
 public:
  // A blob that is not a JSON object (none is, but the host hands back what
  // it stored) reads as empty.
  static PrivateData Parse(const std::string& blob);
  // "" when nothing is kept.
  std::string Encode() const;

  // The import marker ("" when there is none).
  std::string importMarker() const;
  void setImportMarker(const std::string& marker);
  // Whether the planned change is one of stored values only.
  bool recordOnly() const;
  void setRecordOnly(bool recordOnly);
  // The timeouts stored by operation; a value that is not a whole number of
  // nanoseconds is left out.
  std::map<std::string, std::chrono::nanoseconds> timeouts() const;
  // Stores them; none leaves the key out.
  void setTimeouts(const std::map<std::string, std::chrono::nanoseconds>& timeouts);

 private:
  nlohmann::json object_ = nlohmann::json::object();
};

// One change of a blob, for callers that keep it as text.
std::string ImportMarker(const std::string& privateData);
std::string WithImportMarker(const std::string& privateData, const std::string& marker);
bool RecordOnly(const std::string& privateData);
std::string WithRecordOnly(const std::string& privateData);
std::string WithoutRecordOnly(const std::string& privateData);

}  // namespace orv::tf
