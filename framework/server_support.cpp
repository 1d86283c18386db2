/*
 * Translates in both directions between what the host sends and what provider callbacks work with.
 * A request's bytes become a typed value, that value becomes an instance's data for a callback,
 * and afterwards the data is rebuilt into a state object and encoded again. The same resource
 * definition drives the schema shown to the host and the state built here, so the two must agree
 * on `id` and on the timeouts block. Nothing is kept between calls; problems are reported as
 * diagnostics or results.
 */
#include "framework/server_support.h"

#include <algorithm>

#include "base/duration.h"
#include "framework/codec.h"

namespace orv::tf::internal {

Diagnostic ErrorDiag(std::string summary, std::string detail, AttributePath path) {
  Diagnostic d;
  d.summary = std::move(summary);
  d.detail = std::move(detail);
  d.attribute = std::move(path);
  return d;
}

AttributePath AttrPath(const std::string& name) { return {{PathStep::Kind::Attribute, name, 0}}; }

// MessagePack wins when both encodings are filled in. With neither, the result is a null of the
// requested type rather than an error, so an absent value needs no special case in the caller.
Result<Value> DecodeWire(const WireValue& wire, const Type& type) {
  if (!wire.msgpack.empty()) return DecodeMsgpack(wire.msgpack, type);
  if (!wire.json.empty()) return DecodeJson(wire.json, type);
  return Value::Null(type);
}

// Always returns a payload. When encoding fails it is the single byte 0xc0, MessagePack's nil, and
// the failure shows only in `diags`, so callers must pass those on.
std::string EncodeOrNull(const Value& value, const Type& type, Diagnostics& diags) {
  auto bytes = EncodeMsgpack(value, type);
  if (bytes.ok()) return std::move(*bytes);
  diags.push_back(ErrorDiag("Failed to encode the new state", bytes.error().message()));
  return std::string(1, '\xc0');
}

// Keeps the order of declaration; SchemaFor does the sorting once its own additions are in.
BlockInfo BlockFor(const std::vector<std::pair<std::string, AttributeSchema>>& attributes) {
  BlockInfo block;
  for (const auto& [name, schema] : attributes) {
    AttributeInfo info;
    info.name = name;
    info.typeJson = AttributeType(schema).toJson();
    info.required = schema.required;
    info.optional = schema.optional;
    info.computed = IsComputed(schema);
    info.sensitive = schema.sensitive;
    info.writeOnly = schema.writeOnly;
    info.description = schema.description;
    block.attributes.push_back(std::move(info));
  }
  return block;
}

SchemaInfo SchemaFor(const ResourceDefinition& def) {
  SchemaInfo info;
  info.version = def.schemaVersion;
  info.block = BlockFor(def.attributes);
  info.block.description = def.description;
  // A definition that declares its own `id` keeps that one, with its own flags and description;
  // adding a second would give the block two attributes of one name.
  bool hasId = std::any_of(def.attributes.begin(), def.attributes.end(),
                           [](const auto& a) { return a.first == kIdAttribute; });
  if (!hasId) {
    AttributeInfo id;
    id.name = kIdAttribute;
    id.typeJson = "\"string\"";
    id.optional = true;
    id.computed = true;
    id.description = {"The object's id at the service."};
    info.block.attributes.push_back(std::move(id));
  }
  // Sorted only after `id` may have been added, so that it takes its place too: `name`, `arn`
  // becomes `arn`, `id`, `name`.
  std::sort(info.block.attributes.begin(), info.block.attributes.end(),
            [](const AttributeInfo& a, const AttributeInfo& b) { return a.name < b.name; });
  // StateFrom and TimeoutsOf test the same condition. Changing it here alone would make the schema
  // and the state disagree on whether the block exists.
  if (!def.timeouts.empty()) {
    auto timeouts = std::make_shared<BlockInfo>();
    for (const auto& [op, duration] : def.timeouts) {
      AttributeInfo at;
      at.name = op;
      at.typeJson = "\"string\"";
      at.optional = true;
      at.description = {"How long the " + op + " operation may take, as a duration such as \"45m\" or \"1h30m\"; " +
                        "by default " + FormatDuration(duration) + "."};
      timeouts->attributes.push_back(std::move(at));
    }
    timeouts->description =
        def.timeoutsDescription.text.empty() ? Description{"How long operations may take."} : def.timeoutsDescription;
    info.block.blocks.push_back({kTimeoutsBlock, std::move(timeouts)});
  }
  return info;
}

// The host shows a diagnostic's attribute together with its line of the
// configuration, a literal value included: one about a secret goes without
// it, and its text names the attribute instead.
void DropSecretPaths(const std::vector<std::pair<std::string, AttributeSchema>>& attributes, Diagnostics& diags) {
  for (Diagnostic& d : diags) {
    // Only the first step of the path is looked at, so a path leading into an element of a
    // sensitive attribute is dropped whole as well. Paths that are empty or start with another
    // kind of step stay as they are.
    if (d.attribute.empty() || d.attribute.front().kind != PathStep::Kind::Attribute) continue;
    const std::string& named = d.attribute.front().name;
    const bool secret = std::any_of(attributes.begin(), attributes.end(),
                                    [&](const auto& a) { return a.first == named && a.second.sensitive; });
    if (secret) d.attribute.clear();
  }
}

// A state that is not known gives an instance with no values and an empty id. The id is likewise
// left empty when the state's `id` is not a known string.
InstanceData InstanceFrom(const ResourceDefinition& def, const std::string& typeName, const Value& state) {
  Value::Map values;
  std::string id;
  if (state.isKnown()) {
    for (const auto& [name, schema] : def.attributes) values.emplace(name, state.attribute(name));
    const Value& idValue = state.attribute(kIdAttribute);
    if (idValue.isKnown() && idValue.type().kind() == Type::Kind::String) id = idValue.asString();
  }
  InstanceData data(AttributeTypes(def), std::move(values), std::move(id));
  data.SetTypeName(typeName);
  return data;
}

// The state object of an instance after a callback; unknowns left unset become null.
Value StateFrom(const ResourceDefinition& def, const Type& type, const InstanceData& data,
                const Value& timeoutsBlock) {
  Value::Map values;
  for (const auto& [name, schema] : def.attributes) {
    Value v = data.Get(name);
    // One unknown element is enough to turn a whole collection into null. Write-only values are
    // nulled even when known, which keeps them out of the state.
    if (!v.isWhollyKnown() || schema.writeOnly) v = Value::Null(AttributeType(schema));
    values.emplace(name, std::move(v));
  }
  // `emplace` keeps an entry that is already there, so this fills in the id only when the
  // definition declares no `id` attribute of its own.
  values.emplace(kIdAttribute, Value::String(data.Id()));
  if (!def.timeouts.empty()) values.emplace(kTimeoutsBlock, timeoutsBlock);
  return Value::ObjectOf(type, std::move(values));
}

// Reuses the block from `state` only if its type is exactly the one the definition has now. A
// block with a different set of operations is replaced by a typed null, so the result fits the
// current schema.
Value TimeoutsOf(const ResourceDefinition& def, const Value& state) {
  if (def.timeouts.empty()) return Value();
  const Value& block = state.isKnown() ? state.attribute(kTimeoutsBlock) : Value();
  if (block.isWhollyKnown() && !block.isNull() && block.type() == TimeoutsType(def)) return block;
  return Value::Null(TimeoutsType(def));
}

Diagnostic CallbackError(const Error& error) { return ErrorDiag(error.message()); }

Diagnostic UnknownType(const char* kind, const std::string& name) {
  // The name is cut to 128 bytes, which bounds the message however long the requested name is.
  return ErrorDiag(std::string("Unknown ") + kind + " type", std::string("The provider has no ") + kind +
                                                                 " type named \"" + name.substr(0, 128) + "\".");
}

Diagnostic DecodeError(const char* what, const Error& error) {
  return ErrorDiag(std::string("Invalid ") + what, error.message());
}

// An attribute that is neither required nor optional does not replace the object for want of an
// update callback; it needs `forceNew` for that.
bool IsForceNew(const ResourceDefinition& def, const AttributeSchema& schema) {
  if (schema.forceNew) return true;
  // Without an update callback any change of a configurable attribute replaces.
  return !def.update && (schema.required || schema.optional);
}

}  // namespace orv::tf::internal
