#include "framework/provider_server.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "framework/codec.h"
#include "base/duration.h"
#include "base/log.h"

namespace orv::tf {

// Types ------------------------------------------------------------------------

namespace {

Type PrimitiveType(ValueType t) {
  switch (t) {
    case ValueType::Int:
    case ValueType::Float:
      return Type::Number();
    case ValueType::Bool:
      return Type::Bool();
    default:
      return Type::String();
  }
}

Type TimeoutsType(const ResourceDefinition& def) {
  std::map<std::string, Type> attrs;
  for (const auto& [op, duration] : def.timeouts) attrs.emplace(op, Type::String());
  return Type::Object(std::move(attrs));
}

std::map<std::string, Type> AttributeTypes(const ResourceDefinition& def) {
  std::map<std::string, Type> types;
  for (const auto& [name, schema] : def.attributes) types.emplace(name, AttributeType(schema));
  return types;
}

bool IsForceNew(const ResourceDefinition& def, const AttributeSchema& schema) {
  if (schema.forceNew) return true;
  // Without an update callback any change of a configurable attribute replaces.
  return !def.update && (schema.required || schema.optional);
}

}  // namespace

Type AttributeType(const AttributeSchema& schema) {
  switch (schema.type) {
    case ValueType::List: {
      if (!schema.elementAttributes) return Type::List(PrimitiveType(schema.elementType));
      std::map<std::string, Type> attributes;
      for (const auto& [name, element] : *schema.elementAttributes) attributes.emplace(name, AttributeType(element));
      return Type::List(Type::Object(std::move(attributes)));
    }
    case ValueType::Set:
      return Type::Set(PrimitiveType(schema.elementType));
    case ValueType::Map:
      return Type::Map(PrimitiveType(schema.elementType));
    default:
      return PrimitiveType(schema.type);
  }
}

Type StateType(const ResourceDefinition& def) {
  std::map<std::string, Type> attrs = AttributeTypes(def);
  attrs.emplace(kIdAttribute, Type::String());
  if (!def.timeouts.empty()) attrs.emplace(kTimeoutsBlock, TimeoutsType(def));
  return Type::Object(std::move(attrs));
}

std::string OutOfRangeText(const std::string& attribute, const IntRange& range, const std::string& valueText) {
  return "Attribute \"" + attribute + "\" must be a whole number from " + std::to_string(range.min) + " to " +
         std::to_string(range.max) + "; got " + valueText + ".";
}

// The identity's attributes: those marked, in declaration order, then the id.
std::vector<std::string> IdentityAttributes(const ResourceDefinition& def) {
  std::vector<std::string> names;
  for (const auto& [name, schema] : def.attributes) {
    if (schema.identifies) names.push_back(name);
  }
  names.push_back(kIdAttribute);
  return names;
}

Type IdentityType(const ResourceDefinition& def) {
  std::map<std::string, Type> attrs;
  for (const auto& name : IdentityAttributes(def)) attrs.emplace(name, Type::String());
  return Type::Object(std::move(attrs));
}

Type ListConfigType(const ListDefinition& def) {
  std::map<std::string, Type> attrs;
  for (const auto& [name, schema] : def.attributes) attrs.emplace(name, AttributeType(schema));
  return Type::Object(std::move(attrs));
}

Type ProviderConfigType(const ProviderDefinition& def) {
  std::map<std::string, Type> attrs;
  for (const auto& [name, schema] : def.attributes) attrs.emplace(name, AttributeType(schema));
  return Type::Object(std::move(attrs));
}

namespace {

// Diagnostics --------------------------------------------------------------------

Diagnostic ErrorDiag(std::string summary, std::string detail = {}, AttributePath path = {}) {
  Diagnostic d;
  d.summary = std::move(summary);
  d.detail = std::move(detail);
  d.attribute = std::move(path);
  return d;
}

AttributePath AttrPath(const std::string& name) { return {{PathStep::Kind::Attribute, name, 0}}; }

Result<Value> DecodeWire(const WireValue& wire, const Type& type) {
  if (!wire.msgpack.empty()) return DecodeMsgpack(wire.msgpack, type);
  if (!wire.json.empty()) return DecodeJson(wire.json, type);
  return Value::Null(type);
}

std::string EncodeOrNull(const Value& value, const Type& type, Diagnostics& diags) {
  auto bytes = EncodeMsgpack(value, type);
  if (bytes.ok()) return std::move(*bytes);
  diags.push_back(ErrorDiag("Failed to encode the new state", bytes.error().message()));
  return std::string(1, '\xc0');
}

const std::string kNullMsgpack(1, '\xc0');

// Schema info --------------------------------------------------------------------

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
  std::sort(info.block.attributes.begin(), info.block.attributes.end(),
            [](const AttributeInfo& a, const AttributeInfo& b) { return a.name < b.name; });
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

// Checks of configured values -------------------------------------------------------

// Int attributes hold whole numbers within their declared range; values not
// known yet are checked when they are.
void CheckWholeNumbers(const ResourceDefinition& def, const Value& config, Diagnostics& diags) {
  for (const auto& [name, schema] : def.attributes) {
    if (schema.type != ValueType::Int) continue;
    const Value& v = config.attribute(name);
    if (!v.isKnown()) continue;
    const std::optional<int64_t> number = v.asInt64();
    if (!number) {
      diags.push_back(ErrorDiag("Incorrect attribute value type",
                                "Inappropriate value for attribute \"" + name + "\": a whole number is required.",
                                AttrPath(name)));
    } else if (schema.range && (*number < schema.range->min || *number > schema.range->max)) {
      diags.push_back(ErrorDiag("Value out of range", OutOfRangeText(name, *schema.range, v.numberText()),
                                AttrPath(name)));
    }
  }
}

// A write-only attribute is refused when the host cannot keep it out of the
// plan and the state; where the host can, the attribute whose value would be
// stored gets a pointer to its write-only alternative.
void CheckWriteOnly(const ResourceDefinition& def, const Value& config, const HostCapabilities& host,
                    Diagnostics& diags) {
  if (!config.isKnown()) return;
  for (const auto& [name, schema] : def.attributes) {
    if (config.attribute(name).isNull()) continue;
    if (schema.writeOnly && !host.writeOnlyAttributes) {
      std::string detail = "The attribute \"" + name + "\" is write-only, and this host cannot take write-only " +
                           "attributes: they need " + kWriteOnlyRelease + " or later.";
      for (const auto& [other, otherSchema] : def.attributes) {
        if (otherSchema.writeOnlyAlternative == name) {
          detail += " With this host, set \"" + other + "\" instead; its value is kept in the state.";
        }
      }
      diags.push_back(ErrorDiag("Write-only attribute not supported", std::move(detail), AttrPath(name)));
    } else if (!schema.writeOnlyAlternative.empty() && host.writeOnlyAttributes &&
               config.attribute(schema.writeOnlyAlternative).isNull()) {
      Diagnostic nudge = ErrorDiag(
          "Available write-only attribute",
          "The value of \"" + name + "\" is kept in the state, in the clear to anyone who can read the state. " +
              "Set the write-only \"" + schema.writeOnlyAlternative + "\" instead: its value reaches the " +
              "service and is never stored.",
          AttrPath(name));
      nudge.warning = true;
      diags.push_back(std::move(nudge));
    }
  }
}

// The host shows a diagnostic's attribute together with its line of the
// configuration, a literal value included: one about a secret goes without
// it, and its text names the attribute instead.
void DropSecretPaths(const std::vector<std::pair<std::string, AttributeSchema>>& attributes, Diagnostics& diags) {
  for (Diagnostic& d : diags) {
    if (d.attribute.empty() || d.attribute.front().kind != PathStep::Kind::Attribute) continue;
    const std::string& named = d.attribute.front().name;
    const bool secret = std::any_of(attributes.begin(), attributes.end(),
                                    [&](const auto& a) { return a.first == named && a.second.sensitive; });
    if (secret) d.attribute.clear();
  }
}

// Write-only values are never planned, stored or returned.
void ClearWriteOnly(const ResourceDefinition& def, Value& object) {
  if (!object.isKnown()) return;
  for (const auto& [name, schema] : def.attributes) {
    if (schema.writeOnly) object.setAttribute(name, Value::Null(AttributeType(schema)));
  }
}

// Unset timeouts that take another's value, once the set ones are known.
void ApplyTimeoutFallbacks(const ResourceDefinition& def, const std::set<std::string>& set,
                           std::map<std::string, std::chrono::nanoseconds>& timeouts) {
  for (const auto& [op, from] : def.timeoutFallbacks) {
    if (!set.contains(op) && set.contains(from)) timeouts[op] = timeouts[from];
  }
}

// The instance's timeouts: declared defaults, overridden by the configuration.
// A timeout must be longer than zero; one shorter than any wait gets a warning.
std::map<std::string, std::chrono::nanoseconds> ConfiguredTimeouts(const ResourceDefinition& def,
                                                                   const Value& timeoutsBlock,
                                                                   Diagnostics& diags) {
  std::map<std::string, std::chrono::nanoseconds> timeouts = def.timeouts;
  if (!timeoutsBlock.isKnown()) return timeouts;
  std::set<std::string> set;
  for (const auto& [op, value] : timeoutsBlock.members()) {
    if (!value.isKnown() || value.type().kind() != Type::Kind::String) continue;
    const AttributePath path{{PathStep::Kind::Attribute, kTimeoutsBlock, 0}, {PathStep::Kind::Attribute, op, 0}};
    auto duration = ParseDuration(value.asString());
    if (!duration.ok()) {
      diags.push_back(ErrorDiag("Invalid timeout value",
                                "The " + op + " timeout \"" + value.asString() + "\" is not a valid duration: " +
                                    duration.error().message(),
                                path));
      continue;
    }
    if (duration->count() <= 0) {
      diags.push_back(ErrorDiag("Invalid timeout value",
                                "The " + op + " timeout \"" + value.asString() + "\" must be longer than zero.", path));
      continue;
    }
    if (*duration < def.shortestWait.length) {
      Diagnostic warning = ErrorDiag(
          "Timeout shorter than any wait",
          "The " + op + " timeout \"" + value.asString() + "\" is shorter than the " +
              FormatDuration(def.shortestWait.length) + " that any wait takes at least (" + def.shortestWait.why +
              "): the operation will time out.",
          path);
      warning.warning = true;
      diags.push_back(std::move(warning));
    }
    timeouts[op] = *duration;
    set.insert(op);
  }
  if (auto it = timeouts.find("default"); it != timeouts.end()) {
    for (const char* op : {"create", "read", "update", "delete"}) timeouts.emplace(op, it->second);
  }
  ApplyTimeoutFallbacks(def, set, timeouts);
  return timeouts;
}

std::string EncodeTimeoutsPrivate(const std::map<std::string, std::chrono::nanoseconds>& timeouts) {
  if (timeouts.empty()) return {};
  nlohmann::json inner = nlohmann::json::object();
  for (const auto& [op, duration] : timeouts) inner[op] = static_cast<int64_t>(duration.count());
  nlohmann::json meta = nlohmann::json::object();
  meta[kTimeoutsPrivateKey] = inner;
  return meta.dump();
}

std::map<std::string, std::chrono::nanoseconds> DecodeTimeoutsPrivate(const ResourceDefinition& def,
                                                                      const std::string& privateData) {
  std::map<std::string, std::chrono::nanoseconds> timeouts = def.timeouts;
  if (privateData.empty()) return timeouts;
  auto meta = nlohmann::json::parse(privateData, nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) return timeouts;
  auto it = meta.find(kTimeoutsPrivateKey);
  if (it == meta.end() || !it->is_object()) return timeouts;
  std::set<std::string> stored;
  for (const auto& [op, ns] : it->items()) {
    if (ns.is_number_integer() && def.timeouts.count(op)) {
      timeouts[op] = std::chrono::nanoseconds(ns.get<int64_t>());
      stored.insert(op);
    }
  }
  // Stored before the type declared an operation: it takes what it took then.
  ApplyTimeoutFallbacks(def, stored, timeouts);
  return timeouts;
}

// The import marker of a private data blob ("" when there is none).
std::string ImportMarker(const std::string& privateData) {
  if (privateData.empty()) return {};
  auto meta = nlohmann::json::parse(privateData, nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) return {};
  auto it = meta.find(kImportPrivateKey);
  return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string WithImportMarker(const std::string& privateData, const std::string& marker) {
  auto meta = privateData.empty() ? nlohmann::json::object() : nlohmann::json::parse(privateData, nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) meta = nlohmann::json::object();
  meta[kImportPrivateKey] = marker;
  return meta.dump();
}

// Whether the planned private data says the change needs no callback.
bool RecordOnly(const std::string& privateData) {
  if (privateData.empty()) return false;
  auto meta = nlohmann::json::parse(privateData, nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) return false;
  auto it = meta.find(kRecordOnlyPrivateKey);
  return it != meta.end() && it->is_boolean() && it->get<bool>();
}

std::string WithRecordOnly(const std::string& privateData) {
  auto meta = privateData.empty() ? nlohmann::json::object() : nlohmann::json::parse(privateData, nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) meta = nlohmann::json::object();
  meta[kRecordOnlyPrivateKey] = true;
  return meta.dump();
}

std::string WithoutRecordOnly(const std::string& privateData) {
  auto meta = nlohmann::json::parse(privateData, nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) return privateData;
  meta.erase(kRecordOnlyPrivateKey);
  return meta.empty() ? std::string() : meta.dump();
}

constexpr const char* kImportReading = "reading";
constexpr const char* kImported = "imported";

// Instance data ------------------------------------------------------------------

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
    if (!v.isWhollyKnown() || schema.writeOnly) v = Value::Null(AttributeType(schema));
    values.emplace(name, std::move(v));
  }
  values.emplace(kIdAttribute, Value::String(data.Id()));
  if (!def.timeouts.empty()) values.emplace(kTimeoutsBlock, timeoutsBlock);
  return Value::ObjectOf(type, std::move(values));
}

Value TimeoutsOf(const ResourceDefinition& def, const Value& state) {
  if (def.timeouts.empty()) return Value();
  const Value& block = state.isKnown() ? state.attribute(kTimeoutsBlock) : Value();
  if (block.isWhollyKnown() && !block.isNull() && block.type() == TimeoutsType(def)) return block;
  return Value::Null(TimeoutsType(def));
}

Diagnostic CallbackError(const Error& error) { return ErrorDiag(error.message()); }

// Runs the resource's plan hook, if it has one; false when it refused the plan.
bool RunPlanHook(const ResourceDefinition& def, const PlannedChange& change, const ProviderMeta& meta,
                 Diagnostics& diagnostics) {
  if (!def.modifyPlan) return true;
  Diagnostics found = def.modifyPlan(change, meta);
  DropSecretPaths(def.attributes, found);
  const bool refused = found.hasError();
  diagnostics.append(std::move(found));
  return !refused;
}

// A difference of stored values only: the service heard (or will hear) the
// same either way, so an apply records it without a call. A value the service
// takes at creation only changes nothing there afterwards; a null and its
// type's zero value are sent alike; a value the service never returns was
// unknown since the import, and the configuration is taken as the object's;
// a value moved to its write-only alternative leaves the state and changes
// nothing at the service.
bool StoredOnlyChange(const AttributeSchema& schema, const Value& before, const Value& after, bool imported,
                      const Value& config = Value()) {
  if (schema.changeRecordedOnly) return true;
  if ((before.isNull() && IsZeroValue(after)) || (after.isNull() && IsZeroValue(before))) return true;
  if (!schema.writeOnlyAlternative.empty() && after.isNull() && config.isKnown() &&
      !config.attribute(schema.writeOnlyAlternative).isNull()) {
    return true;
  }
  return imported && schema.notReadBack && before.isNull();
}

// The state after a create or an update: what the plan knew, as planned (the
// host holds the provider to it); what it left unknown, from the callback.
// A callback value that differs from a known planned one is logged, by name
// only, and the next refresh reads it.
Value AppliedState(const ResourceDefinition& def, const Type& type, const std::string& typeName,
                   const Value& planned, const InstanceData& data) {
  Value state = StateFrom(def, type, data, TimeoutsOf(def, planned));
  for (const auto& [name, schema] : def.attributes) {
    const Value& plannedValue = planned.attribute(name);
    if (!plannedValue.isWhollyKnown()) continue;
    const Value& got = state.attribute(name);
    if (got != plannedValue && !StoredOnlyChange(schema, plannedValue, got, false)) {
      log::Print("[WARN] " + typeName + " " + data.Id() + ": the service's value of \"" + name +
                 "\" differs from the plan; the state keeps the planned value until the next refresh");
    }
    state.setAttribute(name, plannedValue);
  }
  return state;
}

// Identity -------------------------------------------------------------------------

// The identity of an object in a state: its identifying attributes, each
// unknown while the state's is.
Value IdentityOf(const ResourceDefinition& def, const Value& state) {
  Value::Map values;
  for (const auto& name : IdentityAttributes(def)) {
    const Value& v = state.isKnown() ? state.attribute(name) : Value::Unknown(Type::String());
    values.emplace(name, v.type().kind() == Type::Kind::String || !v.isKnown() ? v : Value::Null(Type::String()));
  }
  return Value::ObjectOf(IdentityType(def), std::move(values));
}

// The identity to send beside a state: none when the type declares none or
// the object is gone.
std::string IdentityFor(const ResourceDefinition& def, const Value& state, Diagnostics& diags) {
  if (!def.identity || state.isNull()) return {};
  Type type = IdentityType(def);
  return EncodeOrNull(IdentityOf(def, state), type, diags);
}

// The identity's text for messages: "name = \"value\"" pairs.
std::string IdentityText(const ResourceDefinition& def, const Value& identity) {
  std::string text;
  for (const auto& name : IdentityAttributes(def)) {
    const Value& v = identity.isKnown() ? identity.attribute(name) : Value();
    if (!text.empty()) text += ", ";
    text += name + " = " + (v.isKnown() && !v.isNull() ? "\"" + v.asString() + "\"" : "null");
  }
  return text;
}

// Whether a read's object has the identity the host stored for it. An
// identity stored with a null attribute is not compared: nothing but this
// provider's reads fill it. A different one is an error: the identity names
// the object for good.
bool SameIdentity(const ResourceDefinition& def, const WireValue& stored, const Value& read, Diagnostics& diags) {
  auto identity = DecodeWire(stored, IdentityType(def));
  if (!identity.ok()) {
    diags.addError("Invalid current identity", identity.error().message());
    return false;
  }
  if (!identity->isWhollyKnown() || identity->isNull()) return true;
  for (const auto& [name, value] : identity->members()) {
    if (value.isNull()) return true;
  }
  const Value found = IdentityOf(def, read);
  if (*identity == found) return true;
  diags.addError("Unexpected identity change",
                 "The service answered a read of " + IdentityText(def, *identity) + " with an object whose identity is " +
                     IdentityText(def, found) +
                     ". The identity of an object never changes: the state keeps what it held. This is a fault of "
                     "the provider or of the service; please report it.");
  return false;
}

// Sets the instance's identifying attributes and id from an import's
// identity; each must be a non-empty text.
bool ImportByIdentity(const ResourceDefinition& def, const std::string& typeName, const WireValue& wire,
                      InstanceData& data, Diagnostics& diags) {
  auto identity = DecodeWire(wire, IdentityType(def));
  if (!identity.ok()) {
    diags.addError("Invalid import identity", identity.error().message());
    return false;
  }
  for (const auto& name : IdentityAttributes(def)) {
    const Value& v = identity->isKnown() ? identity->attribute(name) : Value();
    if (!v.isKnown() || v.isNull() || v.asString().empty()) {
      Diagnostic missing;
      missing.summary = "Missing identity attribute";
      missing.detail = "An import of " + typeName + " by identity needs \"" + name +
                       "\": give it as a non-empty text in the import block's identity.";
      missing.attribute = AttrPath(name);
      diags.push_back(std::move(missing));
      continue;
    }
    if (name == kIdAttribute) {
      data.SetId(v.asString());
    } else {
      (void)data.Set(name, v);  // an identifying attribute is one of the type's own
    }
  }
  return !diags.hasError();
}

}  // namespace

// ProviderServer -------------------------------------------------------------------

ProviderServer::ProviderServer(ProviderDefinition definition) : definition_(std::move(definition)) {}

SchemaInfo ProviderServer::providerSchema() const {
  SchemaInfo info;
  info.block = BlockFor(definition_.attributes);
  info.block.description = definition_.description;
  return info;
}

std::map<std::string, SchemaInfo> ProviderServer::resourceSchemas() const {
  std::map<std::string, SchemaInfo> out;
  for (const auto& [name, def] : definition_.resources) out.emplace(name, SchemaFor(def));
  return out;
}

std::map<std::string, SchemaInfo> ProviderServer::dataSourceSchemas() const {
  std::map<std::string, SchemaInfo> out;
  for (const auto& [name, def] : definition_.dataSources) out.emplace(name, SchemaFor(def));
  return out;
}

std::vector<std::string> ProviderServer::resourceTypes() const {
  std::vector<std::string> out;
  for (const auto& [name, def] : definition_.resources) out.push_back(name);
  return out;
}

std::map<std::string, IdentitySchemaInfo> ProviderServer::identitySchemas() const {
  std::map<std::string, IdentitySchemaInfo> out;
  for (const auto& [name, def] : definition_.resources) {
    if (!def.identity) continue;
    IdentitySchemaInfo info;
    info.version = def.identity->version;
    for (const auto& attribute : IdentityAttributes(def)) {
      IdentityAttributeInfo at;
      at.name = attribute;
      at.typeJson = "\"string\"";
      at.requiredForImport = true;
      at.description = def.identity->idDescription;
      for (const auto& [n, schema] : def.attributes) {
        if (n == attribute) at.description = schema.description;
      }
      info.attributes.push_back(std::move(at));
    }
    out.emplace(name, std::move(info));
  }
  return out;
}

std::map<std::string, SchemaInfo> ProviderServer::listResourceSchemas() const {
  std::map<std::string, SchemaInfo> out;
  for (const auto& [name, def] : definition_.resources) {
    if (!def.list) continue;
    SchemaInfo info;
    info.block = BlockFor(def.list->attributes);
    info.block.description = def.list->description;
    std::sort(info.block.attributes.begin(), info.block.attributes.end(),
              [](const AttributeInfo& a, const AttributeInfo& b) { return a.name < b.name; });
    out.emplace(name, std::move(info));
  }
  return out;
}

std::vector<std::string> ProviderServer::dataSourceTypes() const {
  std::vector<std::string> out;
  for (const auto& [name, def] : definition_.dataSources) out.push_back(name);
  return out;
}

namespace {

template <typename Map>
const ResourceDefinition* Find(const Map& map, const std::string& name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

Diagnostic UnknownType(const char* kind, const std::string& name) {
  return ErrorDiag(std::string("Unknown ") + kind + " type", std::string("The provider has no ") + kind +
                                                                 " type named \"" + name.substr(0, 128) + "\".");
}

Diagnostic DecodeError(const char* what, const Error& error) {
  return ErrorDiag(std::string("Invalid ") + what, error.message());
}

}  // namespace

Diagnostics ProviderServer::validateProviderConfig(const WireValue& config) const {
  Diagnostics diags;
  auto value = DecodeWire(config, ProviderConfigType(definition_));
  if (!value.ok()) {
    diags.push_back(DecodeError("provider configuration", value.error()));
    return diags;
  }
  if (definition_.validate) {
    for (Diagnostic& d : definition_.validate(*value)) diags.push_back(std::move(d));
  }
  DropSecretPaths(definition_.attributes, diags);
  return diags;
}

Diagnostics ProviderServer::validateResourceConfig(const std::string& typeName, const WireValue& config,
                                                   const HostCapabilities& host) const {
  Diagnostics diags;
  const ResourceDefinition* def = Find(definition_.resources, typeName);
  if (!def) return {UnknownType("resource", typeName)};
  auto value = DecodeWire(config, StateType(*def));
  if (!value.ok()) return {DecodeError("resource configuration", value.error())};
  CheckWholeNumbers(*def, *value, diags);
  CheckWriteOnly(*def, *value, host, diags);
  if (!def->timeouts.empty()) ConfiguredTimeouts(*def, value->attribute(kTimeoutsBlock), diags);
  if (def->validate) {
    for (Diagnostic& d : def->validate(*value)) diags.push_back(std::move(d));
  }
  DropSecretPaths(def->attributes, diags);
  return diags;
}

Diagnostics ProviderServer::validateDataSourceConfig(const std::string& typeName, const WireValue& config) const {
  Diagnostics diags;
  const ResourceDefinition* def = Find(definition_.dataSources, typeName);
  if (!def) return {UnknownType("data source", typeName)};
  auto value = DecodeWire(config, StateType(*def));
  if (!value.ok()) return {DecodeError("data source configuration", value.error())};
  CheckWholeNumbers(*def, *value, diags);
  if (def->validate) {
    for (Diagnostic& d : def->validate(*value)) diags.push_back(std::move(d));
  }
  return diags;
}

ProviderServer::UpgradeResult ProviderServer::upgradeResourceState(const std::string& typeName, int64_t version,
                                                                   const std::string& rawJson,
                                                                   bool hasFlatmap) const {
  UpgradeResult result;
  const ResourceDefinition* def = Find(definition_.resources, typeName);
  if (!def) {
    result.diagnostics.push_back(UnknownType("resource", typeName));
    return result;
  }
  if (rawJson.empty()) {
    if (hasFlatmap) {
      result.diagnostics.push_back(ErrorDiag("Unsupported state format",
                                             "This provider reads state written by Terraform 0.12 or later only."));
    }
    return result;
  }
  if (version > def->schemaVersion) {
    result.diagnostics.push_back(ErrorDiag("Unsupported state version",
                                           "The stored state has schema version " + std::to_string(version) +
                                               ", newer than this provider's " + std::to_string(def->schemaVersion) +
                                               "."));
    return result;
  }
  Type type = StateType(*def);
  JsonDecodeOptions options;
  options.dropUnknownAttributes = true;
  options.allowMissingAttributes = true;
  auto value = DecodeJson(rawJson, type, options);
  if (!value.ok()) {
    result.diagnostics.push_back(DecodeError("stored state", value.error()));
    return result;
  }
  if (version < def->schemaVersion && def->upgradeState && !value->isNull()) {
    Status upgraded = def->upgradeState(version, *value);
    if (!upgraded.ok()) {
      result.diagnostics.push_back(ErrorDiag("Failed to upgrade the stored state", upgraded.error().message()));
      return result;
    }
  }
  result.state = EncodeOrNull(*value, type, result.diagnostics);
  return result;
}

Diagnostics ProviderServer::configure(const WireValue& config) {
  Type type = ProviderConfigType(definition_);
  auto value = DecodeWire(config, type);
  if (!value.ok()) return {DecodeError("provider configuration", value.error())};
  Value::Map values;
  if (value->isKnown()) values = value->members();
  std::map<std::string, Type> types;
  for (const auto& [name, schema] : definition_.attributes) types.emplace(name, AttributeType(schema));
  InstanceData data(std::move(types), std::move(values), "");
  if (!definition_.configure) return {};
  auto meta = definition_.configure(data);
  if (!meta.ok()) return {CallbackError(meta.error())};
  std::lock_guard<std::mutex> lock(metaMutex_);
  meta_ = std::make_shared<const ProviderMeta>(std::move(*meta));
  return {};
}

ProviderMeta ProviderServer::meta() const {
  std::lock_guard<std::mutex> lock(metaMutex_);
  return meta_ ? *meta_ : ProviderMeta();
}

ProviderServer::ReadResult ProviderServer::readResource(const std::string& typeName, const WireValue& currentState,
                                                        const std::string& privateData,
                                                        const WireValue& currentIdentity) {
  ReadResult result;
  result.privateData = privateData;
  if (currentIdentity.present) result.newIdentity = currentIdentity.msgpack;
  const ResourceDefinition* def = Find(definition_.resources, typeName);
  if (!def) {
    result.diagnostics.push_back(UnknownType("resource", typeName));
    return result;
  }
  Type type = StateType(*def);
  auto current = DecodeWire(currentState, type);
  if (!current.ok()) {
    result.diagnostics.push_back(DecodeError("current state", current.error()));
    return result;
  }
  if (current->isNull()) {
    result.newState = kNullMsgpack;
    return result;
  }
  InstanceData data = InstanceFrom(*def, typeName, *current);
  data.SetTimeouts(DecodeTimeoutsPrivate(*def, privateData));
  data.SetStopSignal(stops_.current());
  const bool importing = ImportMarker(privateData) == kImportReading;
  const std::string id = data.Id();
  Diagnostics diagnostics = def->read ? def->read(data, meta()) : Diagnostics();
  if (diagnostics.hasError()) {
    // A failed read leaves the stored state as it was; an import fails whole.
    if (importing) {
      for (Diagnostic& d : diagnostics) {
        if (!d.warning && d.detail.empty()) {
          d.detail = "Nothing was imported: " + typeName + " \"" + id + "\" could not be read at the service.";
        }
      }
    }
    result.diagnostics = std::move(diagnostics);
    result.newState = EncodeOrNull(*current, type, result.diagnostics);
    if (!currentIdentity.present) result.newIdentity = IdentityFor(*def, *current, result.diagnostics);
    return result;
  }
  if (data.Id().empty()) {
    // The object is gone: the host drops the instance. An import of it fails:
    // there is nothing to bring under Terraform.
    if (importing) {
      result.diagnostics.addError("Cannot import a missing object",
                                  "Nothing was imported: " + typeName + " \"" + id +
                                      "\" does not exist at the service. Check the id, or let Terraform create "
                                      "the object.");
    } else {
      result.diagnostics = std::move(diagnostics);
    }
    result.newState = kNullMsgpack;
    result.newIdentity.clear();
    return result;
  }
  result.diagnostics = std::move(diagnostics);
  if (importing) result.privateData = WithImportMarker(privateData, kImported);
  const Value read = StateFrom(*def, type, data, TimeoutsOf(*def, *current));
  if (def->identity && currentIdentity.present && !SameIdentity(*def, currentIdentity, read, result.diagnostics)) {
    result.newState = EncodeOrNull(*current, type, result.diagnostics);
    return result;
  }
  result.newState = EncodeOrNull(read, type, result.diagnostics);
  result.newIdentity = IdentityFor(*def, read, result.diagnostics);
  return result;
}

ProviderServer::PlanResult ProviderServer::planResourceChange(const std::string& typeName,
                                                              const WireValue& priorState,
                                                              const WireValue& proposedNewState,
                                                              const WireValue& config,
                                                              const std::string& priorPrivate) {
  PlanResult result;
  const ResourceDefinition* def = Find(definition_.resources, typeName);
  if (!def) {
    result.diagnostics.push_back(UnknownType("resource", typeName));
    return result;
  }
  Type type = StateType(*def);
  auto prior = DecodeWire(priorState, type);
  auto proposed = DecodeWire(proposedNewState, type);
  auto cfg = DecodeWire(config, type);
  for (const auto* decoded : {&prior, &proposed, &cfg}) {
    if (!decoded->ok()) {
      result.diagnostics.push_back(DecodeError("plan request", decoded->error()));
      return result;
    }
  }
  if (proposed->isNull()) {  // destroy
    result.plannedState = kNullMsgpack;
    result.plannedPrivate = priorPrivate;
    return result;
  }
  CheckWholeNumbers(*def, *cfg, result.diagnostics);
  Diagnostics timeoutDiags;
  auto timeouts = ConfiguredTimeouts(*def, cfg->attribute(kTimeoutsBlock), timeoutDiags);
  for (Diagnostic& d : timeoutDiags) {
    if (!d.warning) result.diagnostics.push_back(std::move(d));  // the warnings were given at validation
  }
  DropSecretPaths(def->attributes, result.diagnostics);
  if (!result.diagnostics.empty()) return result;

  const bool creating = prior->isNull();
  const bool imported = !creating && ImportMarker(priorPrivate) == kImported;
  const Value& configBlock = cfg->isKnown() ? cfg->attribute(kTimeoutsBlock) : Value();
  // The host's rules: a configured value is planned as configured; an unset
  // attribute is planned null unless it is computed, and only then may the
  // provider choose (its default, or unknown until the apply).
  Value planned = *proposed;
  for (const auto& [name, schema] : def->attributes) {
    const Value& configured = cfg->isKnown() ? cfg->attribute(name) : Value();
    if (!configured.isNull()) continue;
    if (schema.defaultValue) {
      planned.setAttribute(name, *schema.defaultValue);
    } else if (schema.computed) {
      if (creating) planned.setAttribute(name, Value::Unknown(AttributeType(schema)));
    } else {
      planned.setAttribute(name, Value::Null(AttributeType(schema)));
    }
  }
  ClearWriteOnly(*def, planned);
  if (!def->timeouts.empty()) planned.setAttribute(kTimeoutsBlock, configBlock);
  std::string plannedPrivate = EncodeTimeoutsPrivate(timeouts);

  if (creating) {
    planned.setAttribute(kIdAttribute, Value::Unknown(Type::String()));
    if (!RunPlanHook(*def, PlannedChange{*prior, *cfg, planned, {}, false}, meta(), result.diagnostics)) return result;
    result.plannedState = EncodeOrNull(planned, type, result.diagnostics);
    result.plannedIdentity = IdentityFor(*def, planned, result.diagnostics);
    result.plannedPrivate = std::move(plannedPrivate);
    return result;
  }

  planned.setAttribute(kIdAttribute, prior->attribute(kIdAttribute));
  if (planned == *prior) {
    result.plannedState = EncodeOrNull(*prior, type, result.diagnostics);
    result.plannedIdentity = IdentityFor(*def, *prior, result.diagnostics);
    result.plannedPrivate = priorPrivate;
    return result;
  }
  // Changes that the service needs to hear of, and those of stored values only.
  std::vector<std::string> changed;
  for (const auto& [name, schema] : def->attributes) {
    const Value& before = prior->attribute(name);
    const Value& after = planned.attribute(name);
    if (before == after || StoredOnlyChange(schema, before, after, imported, *cfg)) continue;
    changed.push_back(name);
    if (IsForceNew(*def, schema)) result.requiresReplace.push_back(AttrPath(name));
  }
  const bool replacing = !result.requiresReplace.empty();
  if (!changed.empty()) {
    // What the service computes may change with the apply: known after it,
    // unless an in-place update leaves it as it is.
    for (const auto& [name, schema] : def->attributes) {
      const Value& configured = cfg->isKnown() ? cfg->attribute(name) : Value();
      if (schema.computed && configured.isNull() && !schema.defaultValue && (replacing || !schema.keepsStateValue)) {
        planned.setAttribute(name, Value::Unknown(AttributeType(schema)));
      }
    }
    if (replacing) {
      planned.setAttribute(kIdAttribute, Value::Unknown(Type::String()));
      result.requiresReplace.push_back(AttrPath(kIdAttribute));
    }
  } else {
    plannedPrivate = WithRecordOnly(plannedPrivate);
  }
  if (!RunPlanHook(*def, PlannedChange{*prior, *cfg, planned, changed, replacing}, meta(), result.diagnostics)) return result;
  result.plannedState = EncodeOrNull(planned, type, result.diagnostics);
  result.plannedIdentity = IdentityFor(*def, planned, result.diagnostics);
  result.plannedPrivate = std::move(plannedPrivate);
  return result;
}

ProviderServer::ApplyResult ProviderServer::applyResourceChange(const std::string& typeName,
                                                                const WireValue& priorState,
                                                                const WireValue& plannedState,
                                                                const WireValue& config,
                                                                const std::string& plannedPrivate) {
  ApplyResult result;
  result.privateData = plannedPrivate;
  const ResourceDefinition* def = Find(definition_.resources, typeName);
  if (!def) {
    result.diagnostics.push_back(UnknownType("resource", typeName));
    return result;
  }
  Type type = StateType(*def);
  auto prior = DecodeWire(priorState, type);
  auto planned = DecodeWire(plannedState, type);
  for (const auto* decoded : {&prior, &planned}) {
    if (!decoded->ok()) {
      result.diagnostics.push_back(DecodeError("apply request", decoded->error()));
      result.newState = priorState.msgpack.empty() ? kNullMsgpack : priorState.msgpack;
      return result;
    }
  }
  ProviderMeta providerMeta = meta();
  auto timeouts = DecodeTimeoutsPrivate(*def, plannedPrivate);

  if (planned->isNull()) {  // destroy
    InstanceData data = InstanceFrom(*def, typeName, *prior);
    data.SetTimeouts(timeouts);
    data.SetStopSignal(stops_.current());
    result.diagnostics = def->del ? def->del(data, providerMeta) : Diagnostics();
    result.newState =
        result.diagnostics.hasError() ? EncodeOrNull(*prior, type, result.diagnostics) : kNullMsgpack;
    return result;
  }

  InstanceData data = InstanceFrom(*def, typeName, *planned);
  data.SetId(InstanceFrom(*def, typeName, *prior).Id());
  if (!data.Id().empty() && RecordOnly(plannedPrivate)) {
    result.privateData = WithoutRecordOnly(plannedPrivate);
    Value recorded = *planned;
    ClearWriteOnly(*def, recorded);
    result.newState = EncodeOrNull(recorded, type, result.diagnostics);
    result.newIdentity = IdentityFor(*def, recorded, result.diagnostics);
    return result;
  }
  // Write-only values reach the apply in the configuration alone.
  if (std::any_of(def->attributes.begin(), def->attributes.end(), [](const auto& a) { return a.second.writeOnly; })) {
    auto cfg = DecodeWire(config, type);
    if (!cfg.ok()) {
      result.diagnostics.push_back(DecodeError("apply request", cfg.error()));
      result.newState = priorState.msgpack.empty() ? kNullMsgpack : priorState.msgpack;
      return result;
    }
    for (const auto& [name, schema] : def->attributes) {
      if (schema.writeOnly && cfg->isKnown()) (void)data.Set(name, cfg->attribute(name));
    }
  }
  data.SetTimeouts(timeouts);
  data.SetStopSignal(stops_.current());
  if (data.Id().empty()) {
    result.diagnostics = def->create ? def->create(data, providerMeta)
                                     : Diagnostics(Error("resource " + typeName + " cannot be created"));
  } else if (def->update) {
    result.diagnostics = def->update(data, providerMeta);
  } else {
    result.diagnostics = Error("doesn't support update");
  }
  const bool succeeded = !result.diagnostics.hasError();
  if (data.Id().empty()) {
    result.newState = kNullMsgpack;  // no object was recorded
    return result;
  }
  // After a failure the host checks nothing against the plan: the state is
  // what the callback knew.
  Value state = succeeded ? AppliedState(*def, type, typeName, *planned, data)
                          : StateFrom(*def, type, data, TimeoutsOf(*def, *planned));
  result.newState = EncodeOrNull(state, type, result.diagnostics);
  result.newIdentity = IdentityFor(*def, state, result.diagnostics);
  return result;
}

ProviderServer::ImportResult ProviderServer::importResourceState(const std::string& typeName,
                                                                  const std::string& id,
                                                                  const WireValue& identity) const {
  ImportResult result;
  const ResourceDefinition* def = Find(definition_.resources, typeName);
  if (!def) {
    result.diagnostics.push_back(UnknownType("resource", typeName));
    return result;
  }
  if (!def->import) {
    result.diagnostics.push_back(
        ErrorDiag("resource " + typeName + " doesn't support import",
                  "The resource type " + typeName + " cannot be imported; declare it in the configuration instead."));
    return result;
  }
  Type type = StateType(*def);
  InstanceData data = InstanceFrom(*def, typeName, Value::Null(type));
  if (id.empty() && identity.present && def->identity) {
    if (!ImportByIdentity(*def, typeName, identity, data, result.diagnostics)) return result;
  } else if (Status status = def->import(id, data); !status.ok()) {
    result.diagnostics.push_back(CallbackError(status.error()));
    return result;
  }
  // The host reads the object next, with the resource's own read.
  const Value state = StateFrom(*def, type, data, TimeoutsOf(*def, Value::Null(type)));
  result.state = EncodeOrNull(state, type, result.diagnostics);
  result.identity = IdentityFor(*def, state, result.diagnostics);
  result.privateData = WithImportMarker("", kImportReading);
  return result;
}

Status ImportById(const std::string& importId, Instance& instance) {
  if (importId.empty()) return Error("The import id is empty: give the object's id at the service.");
  instance.SetId(importId);
  return Ok();
}

ProviderServer::DataSourceResult ProviderServer::readDataSource(const std::string& typeName,
                                                                const WireValue& config) {
  DataSourceResult result;
  const ResourceDefinition* def = Find(definition_.dataSources, typeName);
  if (!def) {
    result.diagnostics.push_back(UnknownType("data source", typeName));
    return result;
  }
  Type type = StateType(*def);
  auto cfg = DecodeWire(config, type);
  if (!cfg.ok()) {
    result.diagnostics.push_back(DecodeError("data source configuration", cfg.error()));
    return result;
  }
  InstanceData data = InstanceFrom(*def, typeName, *cfg);
  data.SetStopSignal(stops_.current());
  result.diagnostics = def->read ? def->read(data, meta()) : Diagnostics();
  if (result.diagnostics.hasError()) return result;
  result.state = EncodeOrNull(StateFrom(*def, type, data, TimeoutsOf(*def, *cfg)), type, result.diagnostics);
  return result;
}

ProviderServer::IdentityUpgradeResult ProviderServer::upgradeResourceIdentity(const std::string& typeName,
                                                                              int64_t version,
                                                                              const std::string& rawJson) const {
  IdentityUpgradeResult result;
  const ResourceDefinition* def = Find(definition_.resources, typeName);
  if (!def) {
    result.diagnostics.push_back(UnknownType("resource", typeName));
    return result;
  }
  if (!def->identity || version != def->identity->version) {
    result.diagnostics.addError("Unsupported identity version",
                                "The stored identity of " + typeName + " has version " + std::to_string(version) +
                                    "; this provider's is " +
                                    (def->identity ? std::to_string(def->identity->version) : std::string("none")) +
                                    ".");
    return result;
  }
  Type type = IdentityType(*def);
  auto identity = DecodeJson(rawJson, type);
  if (!identity.ok()) {
    result.diagnostics.push_back(DecodeError("stored identity", identity.error()));
    return result;
  }
  result.identity = EncodeOrNull(*identity, type, result.diagnostics);
  return result;
}

namespace {

const ListDefinition* FindList(const std::map<std::string, ResourceDefinition>& resources, const std::string& name) {
  const ResourceDefinition* def = Find(resources, name);
  return def && def->list ? &*def->list : nullptr;
}

}  // namespace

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

void ProviderServer::listResource(const std::string& typeName, const WireValue& config, bool includeObject,
                                  int64_t limit, const ListSink& send) {
  const ResourceDefinition* def = Find(definition_.resources, typeName);
  const ListDefinition* list = FindList(definition_.resources, typeName);
  auto fail = [&](Diagnostics diagnostics) {
    ListEvent event;
    event.diagnostics = std::move(diagnostics);
    send(std::move(event));
  };
  if (!list || !def->identity) return fail({UnknownType("list resource", typeName)});
  Type configType = ListConfigType(*list);
  auto cfg = DecodeWire(config, configType);
  if (!cfg.ok()) return fail({DecodeError("list configuration", cfg.error())});
  if (!cfg->isWhollyKnown()) {
    return fail(Error("The list configuration of " + typeName + " is not known until apply."));
  }
  Diagnostics invalid = validateListResourceConfig(typeName, config);
  if (invalid.hasError()) return fail(std::move(invalid));
  if (limit <= 0) return;

  Value::Map values;
  if (!cfg->isNull()) values = cfg->members();
  for (const auto& [name, schema] : list->attributes) {
    if (!values.count(name)) values.emplace(name, Value::Null(AttributeType(schema)));
  }
  std::map<std::string, Type> types;
  for (const auto& [name, schema] : list->attributes) types.emplace(name, AttributeType(schema));
  InstanceData configData(std::move(types), std::move(values), "");
  configData.SetTypeName(typeName);
  configData.SetStopSignal(stops_.current());

  const Type stateType = StateType(*def);
  const Value blank = Value::Null(stateType);
  int64_t sent = 0;
  bool hostListening = true;
  ListEmitter emit = [&](const std::function<void(InstanceData&)>& fill, const std::string& displayName) {
    if (!hostListening || sent >= limit) return false;
    InstanceData object = InstanceFrom(*def, typeName, blank);
    fill(object);
    const Value state = StateFrom(*def, stateType, object, TimeoutsOf(*def, blank));
    ListEvent event;
    event.identity = EncodeOrNull(IdentityOf(*def, state), IdentityType(*def), event.diagnostics);
    event.displayName = displayName;
    if (includeObject) event.object = EncodeOrNull(state, stateType, event.diagnostics);
    hostListening = send(std::move(event));
    ++sent;
    return hostListening && sent < limit;
  };
  Diagnostics diagnostics = list->list(configData, emit, meta());
  DropSecretPaths(list->attributes, diagnostics);
  if (!diagnostics.empty() && hostListening) fail(std::move(diagnostics));
}

void ProviderServer::stop() { stops_.stopAll(); }

}  // namespace orv::tf
