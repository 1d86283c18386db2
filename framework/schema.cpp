/*
 * Turns attribute declarations into the host's types, which describe the shape of states,
 * identities and configurations. AttributeType is the base: the builders for states, provider
 * configurations and list configurations map each declared attribute through it and wrap the
 * result in an object type. Identities and timeouts skip it, since their members are plain
 * strings.
 */
#include "framework/schema.h"

namespace orv::tf {
namespace {

// Int and Float both become a number, so the type alone does not keep fractions out of an Int. A
// collection kind passed here falls to the default and comes out as a string.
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

}  // namespace

Type AttributeType(const AttributeSchema& schema) {
  switch (schema.type) {
    case ValueType::List: {
      // Only a list looks at elementAttributes. With {port: Int, tags: List} it recurses into each
      // and yields list(object({port: number, tags: list(string)})).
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
  // emplace keeps an existing entry, so an attribute declared as "id" would retain its own type.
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
  // Appended last because callers rely on this order; IdentityType's map sorts by name and loses
  // it.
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

Type TimeoutsType(const ResourceDefinition& def) {
  std::map<std::string, Type> attrs;
  // The declared duration plays no part in the type; only the operation's name does.
  for (const auto& [op, duration] : def.timeouts) attrs.emplace(op, Type::String());
  return Type::Object(std::move(attrs));
}

std::map<std::string, Type> AttributeTypes(const ResourceDefinition& def) {
  std::map<std::string, Type> types;
  for (const auto& [name, schema] : def.attributes) types.emplace(name, AttributeType(schema));
  return types;
}

}  // namespace orv::tf
