// The attribute schemas that the resources declare, each with its help text
// (markdown: editors and the generated docs show it formatted).
#pragma once

#include <optional>
#include <string>

#include "framework/schema.h"

namespace provider {

// What a change of the attribute's value does.
enum class OnChange { kReplace, kUpdate };

inline orv::tf::Description Markdown(std::string text) {
  return orv::tf::Description{std::move(text), orv::tf::DescriptionKind::Markdown};
}

inline orv::tf::AttributeSchema Required(orv::tf::ValueType type, OnChange onChange, std::string description) {
  return orv::tf::AttributeSchema{.type = type,
                                  .required = true,
                                  .forceNew = onChange == OnChange::kReplace,
                                  .description = Markdown(std::move(description))};
}

inline orv::tf::AttributeSchema Optional(orv::tf::ValueType type, OnChange onChange, std::string description,
                                         std::optional<orv::tf::Value> defaultValue = std::nullopt) {
  return orv::tf::AttributeSchema{.type = type,
                                  .optional = true,
                                  .forceNew = onChange == OnChange::kReplace,
                                  .defaultValue = std::move(defaultValue),
                                  .description = Markdown(std::move(description))};
}

inline orv::tf::AttributeSchema Computed(orv::tf::ValueType type, std::string description) {
  return orv::tf::AttributeSchema{.type = type, .computed = true, .description = Markdown(std::move(description))};
}

// A secret of the user's: the host hides it in plans and output.
inline orv::tf::AttributeSchema Sensitive(orv::tf::AttributeSchema schema) {
  schema.sensitive = true;
  return schema;
}

// A value the service takes but never returns: after an import the plan takes
// the configuration's value as right (and cannot tell a wrong one).
inline orv::tf::AttributeSchema NotReadBack(orv::tf::AttributeSchema schema) {
  schema.notReadBack = true;
  return schema;
}

}  // namespace provider
