// The attribute schemas that the resources declare, each with its help text
// (markdown: editors and the generated docs show it formatted).
#pragma once

#include <string>

#include "framework/model.h"

namespace provider {

// What a change of the attribute's value does: replaces the object, calls
// the update, or is only recorded in the state (the service takes the value
// at creation and never again).
enum class OnChange { kReplace, kUpdate, kRecord };

inline orv::tf::Description Markdown(std::string text) {
  return orv::tf::Description{std::move(text), orv::tf::DescriptionKind::Markdown};
}

// The value type of each comes from its model member (framework/model.h).
inline orv::tf::AttributeSchema Required(OnChange onChange, std::string description) {
  return orv::tf::AttributeSchema{
      .required = true, .forceNew = onChange == OnChange::kReplace, .description = Markdown(std::move(description))};
}

inline orv::tf::AttributeSchema Optional(OnChange onChange, std::string description) {
  return orv::tf::AttributeSchema{.optional = true,
                                  .forceNew = onChange == OnChange::kReplace,
                                  .changeRecordedOnly = onChange == OnChange::kRecord,
                                  .description = Markdown(std::move(description))};
}

// An argument of a data source or a list: read anew on every call, so a
// change of it neither replaces nor updates anything.
inline orv::tf::AttributeSchema Required(std::string description) {
  return orv::tf::AttributeSchema{.required = true, .description = Markdown(std::move(description))};
}

inline orv::tf::AttributeSchema Optional(std::string description) {
  return orv::tf::AttributeSchema{.optional = true, .description = Markdown(std::move(description))};
}

inline orv::tf::AttributeSchema Computed(std::string description) {
  return orv::tf::AttributeSchema{.computed = true, .description = Markdown(std::move(description))};
}

// A computed value that an in-place update leaves as it is: a plan that
// updates the object shows its state value, not "known after apply".
inline orv::tf::AttributeSchema KeepsStateValue(orv::tf::AttributeSchema schema) {
  schema.keepsStateValue = true;
  return schema;
}

// Part of the resource's identity, which names the object for good.
inline orv::tf::AttributeSchema Identifies(orv::tf::AttributeSchema schema) {
  schema.identifies = true;
  return schema;
}

// Set by the configuration, or else filled in by the read.
inline orv::tf::AttributeSchema OptionalComputed(std::string description) {
  return orv::tf::AttributeSchema{.optional = true, .computed = true, .description = Markdown(std::move(description))};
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

// A stored secret whose value the write-only attribute `alternative` can keep out of the state.
inline orv::tf::AttributeSchema WithWriteOnlyAlternative(orv::tf::AttributeSchema schema, std::string alternative) {
  schema.writeOnlyAlternative = std::move(alternative);
  return schema;
}

// A secret the host passes to the apply from the configuration alone: never
// in the plan, the state or a read.
inline orv::tf::AttributeSchema WriteOnly(orv::tf::AttributeSchema schema) {
  schema.writeOnly = true;
  schema.sensitive = true;
  return schema;
}

}  // namespace provider
