// What the provider server's parts share: values as they cross the wire,
// diagnostics, the schemas the host is shown, and an instance's data as the
// callbacks see it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "framework/diagnostics.h"
#include "framework/instance_data.h"
#include "framework/provider_server.h"
#include "framework/schema.h"
#include "framework/value.h"

namespace orv::tf::internal {

Diagnostic ErrorDiag(std::string summary, std::string detail = {}, AttributePath path = {});
AttributePath AttrPath(const std::string& name);
Diagnostic CallbackError(const Error& error);
Diagnostic UnknownType(const char* kind, const std::string& name);
Diagnostic DecodeError(const char* what, const Error& error);

// The definition of a type by name; null when the provider has none.
template <typename Map>
const ResourceDefinition* Find(const Map& map, const std::string& name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

// The definition of a type, or null after an "Unknown ... type" diagnostic.
template <typename Map>
const ResourceDefinition* FindOrReport(const Map& map, const char* kind, const std::string& name,
                                       Diagnostics& diagnostics) {
  const ResourceDefinition* def = Find(map, name);
  if (!def) diagnostics.push_back(UnknownType(kind, name));
  return def;
}

Result<Value> DecodeWire(const WireValue& wire, const Type& type);
std::string EncodeOrNull(const Value& value, const Type& type, Diagnostics& diags);
inline const std::string kNullMsgpack(1, '\xc0');

BlockInfo BlockFor(const std::vector<std::pair<std::string, AttributeSchema>>& attributes);
SchemaInfo SchemaFor(const ResourceDefinition& def);

bool IsForceNew(const ResourceDefinition& def, const AttributeSchema& schema);
void DropSecretPaths(const std::vector<std::pair<std::string, AttributeSchema>>& attributes, Diagnostics& diags);

InstanceData InstanceFrom(const ResourceDefinition& def, const std::string& typeName, const Value& state);
Value StateFrom(const ResourceDefinition& def, const Type& type, const InstanceData& data, const Value& timeoutsBlock);
Value TimeoutsOf(const ResourceDefinition& def, const Value& state);

}  // namespace orv::tf::internal
