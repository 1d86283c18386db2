// What a callback knows of one instance besides its attributes (the id, the
// instance's timeouts, the host's Stop), and the by-name record of attribute
// values that the framework decodes typed models from.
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

class Instance {
 public:
  Instance() = default;
  explicit Instance(std::string id) : id_(std::move(id)) {}

  const std::string& Id() const { return id_; }
  void SetId(std::string id) { id_ = std::move(id); }

  // The resource or data source type ("orv_cluster"), for what the user is told.
  const std::string& TypeName() const { return typeName_; }
  void SetTypeName(std::string typeName) { typeName_ = std::move(typeName); }

  // The instance's timeout for an operation: the configured one, else the
  // declared default, else the "default" entry, else 20 minutes.
  std::chrono::nanoseconds Timeout(const std::string& operation) const;
  void SetTimeouts(std::map<std::string, std::chrono::nanoseconds> timeouts) { timeouts_ = std::move(timeouts); }

  // Signals the host's Stop to waits made on behalf of this instance.
  const std::shared_ptr<StopSignal>& stopSignal() const { return stop_; }
  void SetStopSignal(std::shared_ptr<StopSignal> stop) { stop_ = std::move(stop); }

 private:
  std::string id_;
  std::string typeName_;
  std::map<std::string, std::chrono::nanoseconds> timeouts_;
  std::shared_ptr<StopSignal> stop_;
};

// An instance with its attribute values by name, as the framework holds it
// between the host's wire values and a typed model.
class InstanceData : public Instance {
 public:
  InstanceData() = default;
  InstanceData(std::map<std::string, Type> attributeTypes, Value::Map values, std::string id);

  // An attribute that is not set (or not known yet) reads as null.
  const Value& Get(const std::string& name) const;
  // A value of the attribute's type, or null (unknown is stored as null).
  Status Set(const std::string& name, Value value);

  const Value::Map& values() const { return values_; }
  const std::map<std::string, Type>& attributeTypes() const { return types_; }

 private:
  std::map<std::string, Type> types_;
  Value::Map values_;
};

}  // namespace orv::tf
