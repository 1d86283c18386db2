/*
 * Keeps the framework's notes on an instance, such as the import marker, the record-only flag and
 * the timeouts, as keys of one JSON object. Parse and Encode turn it from and to text, the getters
 * fall back to an empty or false value when a key is absent or of another type, and the free
 * functions each wrap one parse, one access and, for a change, one encode. The object stays a JSON
 * object throughout, which the keyed writes rely on.
 */
#include "framework/private_data.h"

#include "framework/provider_server.h"

namespace orv::tf {

PrivateData PrivateData::Parse(const std::string& blob) {
  PrivateData data;
  if (blob.empty()) return data;
  // The false argument turns exceptions off: malformed text gives a discarded value, and text such
  // as "[1]" parses but is no object, so both leave the default empty object.
  auto parsed = nlohmann::json::parse(blob, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) data.object_ = std::move(parsed);
  return data;
}

std::string PrivateData::Encode() const { return object_.empty() ? std::string() : object_.dump(); }

std::string PrivateData::importMarker() const {
  auto it = object_.find(kImportPrivateKey);
  return it != object_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void PrivateData::setImportMarker(const std::string& marker) { object_[kImportPrivateKey] = marker; }

bool PrivateData::recordOnly() const {
  auto it = object_.find(kRecordOnlyPrivateKey);
  return it != object_.end() && it->is_boolean() && it->get<bool>();
}

void PrivateData::setRecordOnly(bool recordOnly) {
  // Clearing erases the key rather than storing false, so a blob that held nothing else encodes to
  // "" again.
  if (recordOnly) {
    object_[kRecordOnlyPrivateKey] = true;
  } else {
    object_.erase(kRecordOnlyPrivateKey);
  }
}

std::map<std::string, std::chrono::nanoseconds> PrivateData::timeouts() const {
  std::map<std::string, std::chrono::nanoseconds> timeouts;
  auto it = object_.find(kTimeoutsPrivateKey);
  if (it == object_.end() || !it->is_object()) return timeouts;
  for (const auto& [op, ns] : it->items()) {
    if (ns.is_number_integer()) timeouts[op] = std::chrono::nanoseconds(ns.get<int64_t>());
  }
  return timeouts;
}

void PrivateData::setTimeouts(const std::map<std::string, std::chrono::nanoseconds>& timeouts) {
  if (timeouts.empty()) {
    object_.erase(kTimeoutsPrivateKey);
    return;
  }
  nlohmann::json inner = nlohmann::json::object();
  // Stored as a count of nanoseconds: 30 minutes becomes 1800000000000, which timeouts() reads
  // back as an int64.
  for (const auto& [op, duration] : timeouts) inner[op] = static_cast<int64_t>(duration.count());
  object_[kTimeoutsPrivateKey] = std::move(inner);
}

std::string ImportMarker(const std::string& privateData) { return PrivateData::Parse(privateData).importMarker(); }

std::string WithImportMarker(const std::string& privateData, const std::string& marker) {
  PrivateData data = PrivateData::Parse(privateData);
  data.setImportMarker(marker);
  return data.Encode();
}

bool RecordOnly(const std::string& privateData) { return PrivateData::Parse(privateData).recordOnly(); }

std::string WithRecordOnly(const std::string& privateData) {
  PrivateData data = PrivateData::Parse(privateData);
  data.setRecordOnly(true);
  return data.Encode();
}

std::string WithoutRecordOnly(const std::string& privateData) {
  PrivateData data = PrivateData::Parse(privateData);
  data.setRecordOnly(false);
  return data.Encode();
}

}  // namespace orv::tf
