/*
 * Looks up and stores an instance's attribute values by name, checking each Set against the
 * declared types, and resolves its operation timeouts.
 */
#include "framework/instance_data.h"

namespace orv::tf {

// The initial values are taken as given; only Set checks types.
InstanceData::InstanceData(std::map<std::string, Type> attributeTypes, Value::Map values, std::string id)
    : Instance(std::move(id)), types_(std::move(attributeTypes)), values_(std::move(values)) {}

const Value& InstanceData::Get(const std::string& name) const {
  // Static, so the returned reference stays valid after the call.
  static const Value kNull;
  auto it = values_.find(name);
  return it == values_.end() ? kNull : it->second;
}

Status InstanceData::Set(const std::string& name, Value value) {
  auto it = types_.find(name);
  if (it == types_.end()) return Error("Invalid address to set: []string{\"" + name + "\"}");
  if (!value.isNull() && !value.isUnknown() && !(value.type() == it->second)) {
    return Error(name + ": a value of type " + it->second.toJson() + " is required, not " + value.type().toJson());
  }
  // Storing a null of the declared type keeps the entry typed whatever type the incoming null or
  // unknown had.
  if (value.isNull() || value.isUnknown()) value = Value::Null(it->second);
  values_.insert_or_assign(name, std::move(value));
  return Ok();
}

std::chrono::nanoseconds Instance::Timeout(const std::string& operation) const {
  if (auto it = timeouts_.find(operation); it != timeouts_.end()) return it->second;
  if (auto it = timeouts_.find("default"); it != timeouts_.end()) return it->second;
  return std::chrono::minutes(20);
}

}  // namespace orv::tf
