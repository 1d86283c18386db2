// List resources: the objects of a type found for `terraform query`, one
// event each on the host's stream.
#include "framework/codec.h"
#include "framework/identity.h"
#include "framework/provider_server.h"
#include "framework/server_support.h"

namespace orv::tf {

using internal::BlockFor;
using internal::DecodeError;
using internal::DecodeWire;
using internal::DropSecretPaths;
using internal::EncodeOrNull;
using internal::Find;
using internal::IdentityOf;
using internal::InstanceFrom;
using internal::StateFrom;
using internal::TimeoutsOf;
using internal::UnknownType;

std::map<std::string, SchemaInfo> ProviderServer::listResourceSchemas() const {
  std::map<std::string, SchemaInfo> out;
  for (const auto& [name, def] : definition_.resources) {
    if (!def.list) continue;
    SchemaInfo info;
    info.block = BlockFor(def.list->attributes);
    info.block.description = def.list->description;
    // Sorting makes the published order depend on the names alone, not on the order of
    // declaration.
    std::sort(info.block.attributes.begin(), info.block.attributes.end(),
              [](const AttributeInfo& a, const AttributeInfo& b) { return a.name < b.name; });
    out.emplace(name, std::move(info));
  }
  return out;
}

namespace {

// Null means either an unknown type or one that cannot be listed. The pointer refers into the map,
// so it is valid only as long as the entry is.
const ListDefinition* FindList(const std::map<std::string, ResourceDefinition>& resources, const std::string& name) {
  const ResourceDefinition* def = Find(resources, name);
  return def && def->list ? &*def->list : nullptr;
}

}  // namespace

// A null configuration is decoded but not passed to the type's own check. Values not yet known are
// not refused here; listResource does that.
Diagnostics ProviderServer::validateListResourceConfig(const std::string& typeName, const WireValue& config) const {
  const ListDefinition* list = FindList(definition_.resources, typeName);
  if (!list) return {UnknownType("list resource", typeName)};
  auto value = DecodeWire(config, ListConfigType(*list));
  if (!value.ok()) return {DecodeError("list configuration", value.error())};
  Diagnostics diags;
  if (list->validate && !value->isNull()) diags.append(list->validate(*value));
  DropSecretPaths(list->attributes, diags);
  return diags;
}

// Failures before the listing starts are sent as one event holding only diagnostics, since the
// method returns nothing. The sink's result tells whether the host still wants events.
void ProviderServer::listResource(const std::string& typeName, const WireValue& config, bool includeObject,
                                  int64_t limit, const ListSink& send) {
  const ResourceDefinition* def = Find(definition_.resources, typeName);
  const ListDefinition* list = FindList(definition_.resources, typeName);
  auto fail = [&](Diagnostics diagnostics) {
    ListEvent event;
    event.diagnostics = std::move(diagnostics);
    send(std::move(event));
  };
  // A type without an identity cannot be listed, because every listed object is sent with one. A
  // null def also gives a null list, so the first test guards the second.
  if (!list || !def->identity) return fail({UnknownType("list resource", typeName)});
  Type configType = ListConfigType(*list);
  auto cfg = DecodeWire(config, configType);
  if (!cfg.ok()) return fail({DecodeError("list configuration", cfg.error())});
  if (!cfg->isWhollyKnown()) {
    return fail(Error("The list configuration of " + typeName + " is not known until apply."));
  }
  // Only errors stop the listing here; warnings from this second validation are not sent.
  Diagnostics invalid = validateListResourceConfig(typeName, config);
  if (invalid.hasError()) return fail(std::move(invalid));
  // This follows the checks, so a limit of 0 still reports a bad configuration but lists nothing.
  if (limit <= 0) return;

  Value::Map values;
  if (!cfg->isNull()) values = cfg->members();
  // Attributes that the configuration leaves out become nulls of their declared type, so the
  // callback's data has an entry for each declared name, even when the whole configuration is
  // null.
  for (const auto& [name, schema] : list->attributes) {
    if (!values.count(name)) values.emplace(name, Value::Null(AttributeType(schema)));
  }
  std::map<std::string, Type> types;
  for (const auto& [name, schema] : list->attributes) types.emplace(name, AttributeType(schema));
  InstanceData configData(std::move(types), std::move(values), "");
  configData.SetTypeName(typeName);
  configData.SetStopSignal(stops_.current());

  const Type stateType = StateType(*def);
  const Type identityType = IdentityType(*def);
  // Each object is built from this empty state, so nothing carries over from one event to the
  // next.
  const Value blank = Value::Null(stateType);
  int64_t sent = 0;
  bool hostListening = true;
  ListEmitter emit = [&](const std::function<void(InstanceData&)>& fill, const std::string& displayName) {
    // The test comes before fill, so a callback that ignores a false result still cannot send
    // more. With a limit of 2, the first call returns true, the second sends its object and
    // returns false, and a third sends nothing.
    if (!hostListening || sent >= limit) return false;
    InstanceData object = InstanceFrom(*def, typeName, blank);
    fill(object);
    const Value state = StateFrom(*def, stateType, object, TimeoutsOf(*def, blank));
    ListEvent event;
    // Encoding problems go into the event of the object concerned and do not end the listing.
    event.identity = EncodeOrNull(IdentityOf(*def, state), identityType, event.diagnostics);
    event.displayName = displayName;
    if (includeObject) event.object = EncodeOrNull(state, stateType, event.diagnostics);
    hostListening = send(std::move(event));
    ++sent;
    return hostListening && sent < limit;
  };
  // The emitter captures this function's locals by reference, so the callback must not keep it or
  // call it after returning.
  Diagnostics diagnostics = list->list(configData, emit, meta());
  DropSecretPaths(list->attributes, diagnostics);
  // The callback's own diagnostics come as one last event outside the limit: after 2 objects with
  // a limit of 2 they are still sent, unless the sink has returned false.
  if (!diagnostics.empty() && hostListening) fail(std::move(diagnostics));
}

}  // namespace orv::tf
