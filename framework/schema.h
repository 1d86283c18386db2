// What a provider hands to the framework: definitions of its resource types
// and data sources, their attribute schemas and callbacks.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "framework/diagnostics.h"
#include "framework/instance_data.h"
#include "framework/value.h"

namespace orv::tf {

enum class ValueType { String, Int, Float, Bool, List, Set, Map };

// Checks a configuration beyond what its types say, at validation (which the
// host runs before every plan). A value not yet known is left unchecked.
using ValidateCallback = std::function<Diagnostics(const Value& config)>;

// The whole numbers an Int attribute accepts, both ends included.
struct IntRange {
  int64_t min = 0;
  int64_t max = 0;
};

// How a description's text is written: the host shows a markdown one formatted.
enum class DescriptionKind { Plain, Markdown };

// The help text that editors and `terraform providers schema -json` show.
struct Description {
  std::string text;
  DescriptionKind kind = DescriptionKind::Plain;
};

struct AttributeSchema {
  ValueType type = ValueType::String;
  // Element type of a list, set or map (string unless said otherwise).
  ValueType elementType = ValueType::String;
  // A list of objects: each element's attributes (elementType then unused).
  // Only a computed attribute holds one, so no nested block is needed. Held
  // by pointer: a vector of pairs of this incomplete type would make some
  // compilers (clang with libstdc++) check the pair's constructors before the
  // type is complete.
  std::shared_ptr<const std::vector<std::pair<std::string, AttributeSchema>>> elementAttributes;
  bool required = false;
  bool optional = false;
  bool computed = false;
  bool forceNew = false;
  bool sensitive = false;
  std::optional<Value> defaultValue;
  // For an Int attribute: a known value outside it is refused when the
  // configuration is validated and planned, before any callback runs.
  std::optional<IntRange> range;
  // The service never returns it, so the read callback cannot set it. After
  // an import it stays null in the state, and a plan takes the
  // configuration's value as the object's instead of replacing the object;
  // the value reaches the state with the next apply that changes anything.
  bool notReadBack = false;
  // Taken from the configuration at apply and never planned, stored or read
  // back: the host keeps it out of the plan and the state. Hosts older than
  // Terraform 1.11 cannot take one, and are refused at validation when it is set.
  bool writeOnly = false;
  // The write-only attribute that keeps this one's value out of the state. A
  // host that can take it is pointed to it when this one is set, and a move
  // of the value from this attribute to it is a change of stored values only.
  std::string writeOnlyAlternative;
  // Plan rules. A computed value that an in-place update leaves as it is: an
  // update plans its state value; only a replacement plans it unknown.
  bool keepsStateValue = false;
  // The service takes the value at creation only: a change on an existing
  // object is recorded in the state, with no call to the service.
  bool changeRecordedOnly = false;
  // Part of the resource's identity, before its id (see ResourceDefinition::identity).
  bool identifies = false;
  Description description;
};

// The Terraform release that first takes write-only attributes.
inline constexpr const char* kWriteOnlyRelease = "Terraform 1.11";

// Whether the host sees the attribute as computed: a plan may fill it when the
// configuration leaves it unset, as a default or as known after apply.
inline bool IsComputed(const AttributeSchema& schema) { return schema.computed || schema.defaultValue.has_value(); }

// The text of the error for a value outside its attribute's range.
std::string OutOfRangeText(const std::string& attribute, const IntRange& range, const std::string& valueText);

// The provider's configuration as the framework carries it between configure
// and the callbacks: null until configured. Only framework/model.h makes and
// reads one, and its types guarantee that every callback of a provider takes
// the type that the provider's configure makes.
using ProviderMeta = std::shared_ptr<const void>;

// A callback's outcome: no error diagnostic means success. A read that clears
// the instance's id without an error says the object is gone.
using ResourceCallback = std::function<Diagnostics(InstanceData&, const ProviderMeta&)>;

// A planned change as a resource's plan hook sees it, after the framework's
// rules (defaults, computed values, replacements) have made the plan.
struct PlannedChange {
  const Value& prior;   // null when the object is created
  const Value& config;
  Value& planned;       // the hook may adjust what is planned
  // The attributes whose change the service must hear of; stored-only changes are not among them.
  const std::vector<std::string>& changed;
  bool replacing = false;
  bool creating() const { return prior.isNull(); }
};

// Adjusts or refuses a plan: an error diagnostic refuses it. Runs for creates
// and changes, never for a destroy or a plan that changes nothing.
using PlanHook = std::function<Diagnostics(const PlannedChange&, const ProviderMeta&)>;

// Turns the id given to `terraform import` (or an import block) into the
// instance's id and whatever else its read needs; the host then reads it.
using ImportCallback = std::function<Status(const std::string& importId, InstanceData&)>;

// The import of a resource whose import id is its id.
Status ImportById(const std::string& importId, Instance& instance);

// Brings a stored state written under an older schema version to the current
// one, in place; the state is already decoded with the current attribute types.
using StateUpgrade = std::function<Status(int64_t storedVersion, Value& state)>;

// The resource identity that hosts from Terraform 1.12 and OpenTofu 1.12 keep
// beside the state: the attributes marked `identifies`, in declaration order,
// then the id. Each is a string, required for an import by identity, and
// never changes while the object lives.
struct IdentityDefinition {
  int64_t version = 0;
  Description idDescription;
};

// Lists the objects of a type for `terraform query`. `emit` takes each
// object (its `fill` writes the attributes and the id into a blank instance)
// and answers false once the host wants no more; the callback then returns.
using ListEmitter = std::function<bool(const std::function<void(InstanceData&)>& fill, const std::string& displayName)>;
using ListCallback = std::function<Diagnostics(InstanceData& config, const ListEmitter& emit, const ProviderMeta&)>;
struct ListDefinition {
  // Of the list block's `config`; none: the list takes no configuration.
  std::vector<std::pair<std::string, AttributeSchema>> attributes;
  ListCallback list;
  ValidateCallback validate;  // of the config; empty: the types say all
  Description description;
};

struct ResourceDefinition {
  // Attributes in declaration order.
  std::vector<std::pair<std::string, AttributeSchema>> attributes;
  ResourceCallback create;
  ResourceCallback read;
  ResourceCallback update;  // empty: every attribute forces replacement
  ResourceCallback del;
  ImportCallback import;  // empty: the type cannot be imported
  // Declared operation timeouts ("create", "read", "update", "delete", "default").
  std::map<std::string, std::chrono::nanoseconds> timeouts;
  int64_t schemaVersion = 0;
  StateUpgrade upgradeState;  // empty: older versions are read as they are
  Description description;
  // The "timeouts" block's; empty: a general text.
  Description timeoutsDescription;
  // An operation timeout left unset that takes another's configured value
  // ("update" from "create"), before falling back to its declared default.
  std::map<std::string, std::string> timeoutFallbacks;
  // The least time any of the type's waits takes, and why: a shorter timeout
  // is warned about at validation.
  struct {
    std::chrono::nanoseconds length{0};
    std::string why;
  } shortestWait;
  ValidateCallback validate;  // empty: the types say all
  PlanHook modifyPlan;        // empty: the framework's rules say all
  std::optional<IdentityDefinition> identity;  // unset: the type has none
  std::optional<ListDefinition> list;          // unset: the type cannot be listed
};

using ConfigureCallback = std::function<Result<ProviderMeta>(InstanceData&)>;

struct ProviderDefinition {
  std::vector<std::pair<std::string, AttributeSchema>> attributes;
  std::map<std::string, ResourceDefinition> resources;
  std::map<std::string, ResourceDefinition> dataSources;
  ConfigureCallback configure;
  ValidateCallback validate;  // of the provider block; empty: the types say all
  Description description;
};

// The host's type of an attribute.
Type AttributeType(const AttributeSchema& schema);

// The object type of a resource's or data source's state: its attributes, the
// framework's "id" and, when timeouts are declared, the "timeouts" block.
Type StateType(const ResourceDefinition& def);
Type ProviderConfigType(const ProviderDefinition& def);
// The attributes of a resource's identity: those marked `identifies`, in
// declaration order, then the id.
std::vector<std::string> IdentityAttributes(const ResourceDefinition& def);
// The object type of a resource's identity; the type must declare one.
Type IdentityType(const ResourceDefinition& def);
// The type of the "timeouts" block: one string per declared operation.
Type TimeoutsType(const ResourceDefinition& def);
// The types of a resource's own attributes, by name.
std::map<std::string, Type> AttributeTypes(const ResourceDefinition& def);
// The object type of a list block's `config`.
Type ListConfigType(const ListDefinition& def);

inline constexpr const char* kIdAttribute = "id";
inline constexpr const char* kTimeoutsBlock = "timeouts";

}  // namespace orv::tf
