// The per-instance record handed to callbacks: attribute values, the id and
// the instance's timeouts.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/result.h"
#include "framework/value.h"

namespace orv {
class StopSignal;
}

namespace orv::tf {

class InstanceData {
 public:
  InstanceData() = default;
  InstanceData(std::map<std::string, Type> attributeTypes, Value::Map values, std::string id);

  // Attribute values; an attribute that is not set (or not known yet) reads
  // as null, and the typed getters read null as the type's zero value.
  const Value& Get(const std::string& name) const;
  std::string GetString(const std::string& name) const;
  int64_t GetInt(const std::string& name) const;
  bool GetBool(const std::string& name) const;
  std::map<std::string, std::string> GetStringMap(const std::string& name) const;

  Status Set(const std::string& name, Value value);
  Status SetString(const std::string& name, std::string value) { return Set(name, Value::String(std::move(value))); }
  Status SetInt(const std::string& name, int64_t value) { return Set(name, Value::Int(value)); }
  Status SetBool(const std::string& name, bool value) { return Set(name, Value::Bool(value)); }
  Status SetStringMap(const std::string& name, const std::map<std::string, std::string>& value);

  const std::string& Id() const { return id_; }
  void SetId(std::string id) { id_ = std::move(id); }

  // The instance's timeout for an operation: the configured one, else the
  // declared default, else the "default" entry, else 20 minutes.
  std::chrono::nanoseconds Timeout(const std::string& operation) const;
  void SetTimeouts(std::map<std::string, std::chrono::nanoseconds> timeouts) { timeouts_ = std::move(timeouts); }

  // Signals the host's Stop to waits made on behalf of this instance.
  const std::shared_ptr<StopSignal>& stopSignal() const { return stop_; }
  void SetStopSignal(std::shared_ptr<StopSignal> stop) { stop_ = std::move(stop); }

  const Value::Map& values() const { return values_; }
  const std::map<std::string, Type>& attributeTypes() const { return types_; }

 private:
  std::map<std::string, Type> types_;
  Value::Map values_;
  std::string id_;
  std::map<std::string, std::chrono::nanoseconds> timeouts_;
  std::shared_ptr<StopSignal> stop_;
};

}  // namespace orv::tf
