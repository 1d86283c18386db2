/*
 * Derives, compares, imports and upgrades the identity of a resource: an object of string
 * attributes taken from its state. IdentityAttributes gives the names and IdentityType the type
 * that the functions here share, so encoding, comparison and import agree on what identifies an
 * object. IdentityOf is the base: IdentityFor encodes its result for the host, and SameIdentity
 * compares it with what the host stored. The ProviderServer methods publish the identity schemas
 * and re-encode a stored identity from JSON.
 */
#include "framework/identity.h"

#include "framework/codec.h"
#include "framework/server_support.h"

namespace orv::tf {
namespace internal {
namespace {

// The identity's text for messages: "name = \"value\"" pairs.
std::string IdentityText(const ResourceDefinition& def, const Value& identity) {
  std::string text;
  for (const auto& name : IdentityAttributes(def)) {
    const Value& v = identity.isKnown() ? identity.attribute(name) : Value();
    if (!text.empty()) text += ", ";
    // Only a known, non-null value is read as a string; others print as null. Two attributes give,
    // for example, name = "web", zone = null.
    text += name + " = " + (v.isKnown() && !v.isNull() ? "\"" + v.asString() + "\"" : "null");
  }
  return text;
}

}  // namespace

Value IdentityOf(const ResourceDefinition& def, const Value& state) {
  Value::Map values;
  for (const auto& name : IdentityAttributes(def)) {
    const Value& v = state.isKnown() ? state.attribute(name) : Value::Unknown(Type::String());
    // The identity holds strings only. A known value of another type, such as the number 7,
    // becomes a null string, while an unknown one stays unknown.
    values.emplace(name, v.type().kind() == Type::Kind::String || !v.isKnown() ? v : Value::Null(Type::String()));
  }
  return Value::ObjectOf(IdentityType(def), std::move(values));
}

std::string IdentityFor(const ResourceDefinition& def, const Value& state, Diagnostics& diags) {
  if (!def.identity || state.isNull()) return {};
  Type type = IdentityType(def);
  return EncodeOrNull(IdentityOf(def, state), type, diags);
}

// Whether a read's object has the identity the host stored for it. An
// identity stored with a null attribute is not compared: nothing but this
// provider's reads fill it. A different one is an error: the identity names
// the object for good.
bool SameIdentity(const ResourceDefinition& def, const WireValue& stored, const Value& read, Diagnostics& diags) {
  // A stored identity that does not decode is an error, unlike a null one, which passes below.
  auto identity = DecodeWire(stored, IdentityType(def));
  if (!identity.ok()) {
    diags.addError("Invalid current identity", identity.error().message());
    return false;
  }
  // With nothing definite stored there is nothing to contradict, so the read is accepted without a
  // diagnostic. This also has to come before members() is used.
  if (!identity->isWhollyKnown() || identity->isNull()) return true;
  // One null is enough to skip the whole comparison: a stored {name = "a", zone = null} accepts an
  // object named "b".
  for (const auto& [name, value] : identity->members()) {
    if (value.isNull()) return true;
  }
  // The read object goes through the same derivation as the identities sent to the host, so equal
  // objects compare equal attribute by attribute.
  const Value found = IdentityOf(def, read);
  if (*identity == found) return true;
  diags.addError("Unexpected identity change",
                 "The service answered a read of " + IdentityText(def, *identity) +
                     " with an object whose identity is " +
                     IdentityText(def, found) +
                     ". The identity of an object never changes: the state keeps what it held. This is a fault of "
                     "the provider or of the service; please report it.");
  return false;
}

bool ImportByIdentity(const ResourceDefinition& def, const std::string& typeName, const WireValue& wire,
                      InstanceData& data, Diagnostics& diags) {
  auto identity = DecodeWire(wire, IdentityType(def));
  if (!identity.ok()) {
    diags.addError("Invalid import identity", identity.error().message());
    return false;
  }
  // The loop goes on after a missing attribute, so an import lacking two of them reports both at
  // once. The instance may then be partly filled, and the caller must not use it after a false
  // result.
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
    // The id is kept in the instance itself, apart from the attribute values, so it has its own
    // setter.
    if (name == kIdAttribute) {
      data.SetId(v.asString());
    } else {
      (void)data.Set(name, v);  // an identifying attribute is one of the type's own
    }
  }
  // This looks at the caller's whole list: an error that was in diags before the call also makes
  // the result false.
  return !diags.hasError();
}

}  // namespace internal

using internal::DecodeError;
using internal::EncodeOrNull;
using internal::FindOrReport;
using internal::UnknownType;

std::map<std::string, IdentitySchemaInfo> ProviderServer::identitySchemas() const {
  std::map<std::string, IdentitySchemaInfo> out;
  for (const auto& [name, def] : definition_.resources) {
    if (!def.identity) continue;
    IdentitySchemaInfo info;
    info.version = def.identity->version;
    for (const auto& attribute : IdentityAttributes(def)) {
      IdentityAttributeInfo at;
      at.name = attribute;
      // The type is given as JSON text, so the quotation marks are part of the value.
      at.typeJson = "\"string\"";
      at.requiredForImport = true;
      at.description = def.identity->idDescription;
      // A declared attribute's own description replaces the identity's idDescription, which stays
      // only for a name that the schema does not declare.
      for (const auto& [n, schema] : def.attributes) {
        if (n == attribute) at.description = schema.description;
      }
      info.attributes.push_back(std::move(at));
    }
    out.emplace(name, std::move(info));
  }
  return out;
}

// No conversion between versions happens here: only the current version is accepted, and its JSON
// is decoded and encoded again for the wire. A stored version 0 against a declared version 1 is
// refused with both numbers in the message.
ProviderServer::IdentityUpgradeResult ProviderServer::upgradeResourceIdentity(const std::string& typeName,
                                                                              int64_t version,
                                                                              const std::string& rawJson) const {
  IdentityUpgradeResult result;
  const ResourceDefinition* def = FindOrReport(definition_.resources, "resource", typeName, result.diagnostics);
  if (!def) return result;
  // The first test must stay first, since the second reads the optional identity.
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

}  // namespace orv::tf
