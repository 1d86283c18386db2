#include "framework/instance_data.h"

namespace orv::tf {

InstanceData::InstanceData(std::map<std::string, Type> attributeTypes, Value::Map values, std::string id)
    : types_(std::move(attributeTypes)), values_(std::move(values)), id_(std::move(id)) {}

const Value& InstanceData::Get(const std::string& name) const {
  static const Value kNull;
  auto it = values_.find(name);
  return it == values_.end() ? kNull : it->second;
}

std::string InstanceData::GetString(const std::string& name) const {
  const Value& v = Get(name);
  return v.isKnown() && v.type().kind() == Type::Kind::String ? v.asString() : std::string();
}

int64_t InstanceData::GetInt(const std::string& name) const {
  const Value& v = Get(name);
  if (auto n = v.asInt64()) return *n;
  if (auto d = v.asDouble()) return static_cast<int64_t>(*d);
  return 0;
}

bool InstanceData::GetBool(const std::string& name) const {
  const Value& v = Get(name);
  return v.isKnown() && v.type().kind() == Type::Kind::Bool && v.asBool();
}

std::map<std::string, std::string> InstanceData::GetStringMap(const std::string& name) const {
  std::map<std::string, std::string> out;
  const Value& v = Get(name);
  if (!v.isKnown() || v.type().kind() != Type::Kind::Map) return out;
  for (const auto& [key, member] : v.members()) {
    if (member.isKnown() && member.type().kind() == Type::Kind::String) out.emplace(key, member.asString());
  }
  return out;
}

Status InstanceData::Set(const std::string& name, Value value) {
  auto it = types_.find(name);
  if (it == types_.end()) return Error("Invalid address to set: []string{\"" + name + "\"}");
  if (!value.isNull() && !value.isUnknown() && !(value.type() == it->second)) {
    return Error(name + ": a value of type " + it->second.toJson() + " is required, not " + value.type().toJson());
  }
  if (value.isNull() || value.isUnknown()) value = Value::Null(it->second);
  values_.insert_or_assign(name, std::move(value));
  return Ok();
}

Status InstanceData::SetStringMap(const std::string& name, const std::map<std::string, std::string>& value) {
  Value::Map members;
  for (const auto& [key, member] : value) members.emplace(key, Value::String(member));
  return Set(name, Value::MapOf(Type::String(), std::move(members)));
}

std::chrono::nanoseconds InstanceData::Timeout(const std::string& operation) const {
  if (auto it = timeouts_.find(operation); it != timeouts_.end()) return it->second;
  if (auto it = timeouts_.find("default"); it != timeouts_.end()) return it->second;
  return std::chrono::minutes(20);
}

}  // namespace orv::tf
