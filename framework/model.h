// Typed models: a resource's, data source's or provider block's attributes
// declared once, as a struct and one table of {name, member, schema}. The
// framework decodes the host's values into the struct and encodes it back;
// callbacks read and write members, so a wrong name or type does not compile.
//
//   struct Thing {
//     std::string name;
//     int32_t size = 0;
//     static auto Fields() {
//       return std::tuple{tf::Attribute("name", &Thing::name, Required(...)),
//                         tf::Attribute("size", &Thing::size, Optional(...), int32_t{1})};
//     }
//   };
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "framework/schema.h"

namespace orv::tf {

// How values of the host map to a member's C++ type. A member whose
// attribute can be unset is a std::optional, which decodes null (and a value
// not yet known, such as a computed one in a create's plan) as empty; the
// other types never see null but in a computed attribute before its read, and
// decode it as their zero value.
template <class T>
struct FieldCodec;

// A member's value type as its attribute's schema says it: `schema` with the
// type (and an integer's range, a list's elements) that FieldCodec<T> gives.
template <class T>
AttributeSchema TypedSchema(AttributeSchema schema = {});

// A struct with its own Fields() table: a model, or one element of a list of objects.
template <class T>
concept HasFields = requires { T::Fields(); };

template <>
struct FieldCodec<std::string> {
  static constexpr ValueType kType = ValueType::String;
  static Value Encode(const std::string& v) { return Value::String(v); }
  static Result<std::string> Decode(const std::string&, const Value& v) {
    return v.isKnown() && v.type().kind() == Type::Kind::String ? v.asString() : std::string();
  }
};

template <>
struct FieldCodec<bool> {
  static constexpr ValueType kType = ValueType::Bool;
  static Value Encode(bool v) { return Value::Bool(v); }
  static Result<bool> Decode(const std::string&, const Value& v) {
    return v.isKnown() && v.type().kind() == Type::Kind::Bool && v.asBool();
  }
};

// Whole numbers within the member's range; the plan refuses others before a
// callback runs, and one that reaches decoding all the same is an error
// rather than a narrowed number.
template <class Int>
  requires(std::is_integral_v<Int> && std::is_signed_v<Int>)
struct FieldCodec<Int> {
  static constexpr ValueType kType = ValueType::Int;
  static constexpr IntRange kRange{std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max()};
  static Value Encode(Int v) { return Value::Int(v); }
  static Result<Int> Decode(const std::string& name, const Value& v) {
    if (!v.isKnown()) return Int{0};
    const std::optional<int64_t> n = v.asInt64();
    if (!n || *n < kRange.min || *n > kRange.max) return Error(OutOfRangeText(name, kRange, v.numberText()));
    return static_cast<Int>(*n);
  }
};

template <>
struct FieldCodec<std::map<std::string, std::string>> {
  static constexpr ValueType kType = ValueType::Map;
  static Value Encode(const std::map<std::string, std::string>& v) {
    Value::Map members;
    for (const auto& [key, member] : v) members.emplace(key, Value::String(member));
    return Value::MapOf(Type::String(), std::move(members));
  }
  static Result<std::map<std::string, std::string>> Decode(const std::string&, const Value& v) {
    std::map<std::string, std::string> out;
    if (!v.isKnown() || v.type().kind() != Type::Kind::Map) return out;
    for (const auto& [key, member] : v.members()) {
      if (member.isKnown() && member.type().kind() == Type::Kind::String) out.emplace(key, member.asString());
    }
    return out;
  }
};

// An attribute whose null differs from its zero value.
template <class T>
struct FieldCodec<std::optional<T>> {
  using Inner = T;  // the schema is T's
  static constexpr ValueType kType = FieldCodec<T>::kType;
  static Value Encode(const std::optional<T>& v) {
    return v ? FieldCodec<T>::Encode(*v) : Value::Null(AttributeType(TypedSchema<T>()));
  }
  static Result<std::optional<T>> Decode(const std::string& name, const Value& v) {
    if (!v.isKnown()) return std::optional<T>();
    auto decoded = FieldCodec<T>::Decode(name, v);
    if (!decoded.ok()) return decoded.takeError();
    return std::optional<T>(std::move(*decoded));
  }
};

// A list of primitive values: strings, numbers or bools.
template <class T>
  requires(!HasFields<T>)
struct FieldCodec<std::vector<T>> {
  static_assert(FieldCodec<T>::kType != ValueType::List && FieldCodec<T>::kType != ValueType::Set &&
                    FieldCodec<T>::kType != ValueType::Map,
                "a list of collections needs a codec of its own");
  static constexpr ValueType kType = ValueType::List;
  static constexpr ValueType kElementType = FieldCodec<T>::kType;
  static Value Encode(const std::vector<T>& v) {
    Value::List items;
    for (const T& item : v) items.push_back(FieldCodec<T>::Encode(item));
    return Value::ListOf(AttributeType(TypedSchema<T>()), std::move(items));
  }
  // Unset elements are left out.
  static Result<std::vector<T>> Decode(const std::string& name, const Value& v) {
    std::vector<T> out;
    if (!v.isKnown() || v.type().kind() != Type::Kind::List) return out;
    for (const Value& item : v.items()) {
      if (!item.isKnown()) continue;
      auto decoded = FieldCodec<T>::Decode(name, item);
      if (!decoded.ok()) return decoded.takeError();
      out.push_back(std::move(*decoded));
    }
    return out;
  }
};

// Whether two members' values can be compared: the standard containers'
// operator== is declared for any element, so their elements are asked too.
template <class T>
inline constexpr bool kComparable = std::equality_comparable<T>;
template <class T>
inline constexpr bool kComparable<std::vector<T>> = kComparable<T>;
template <class T>
inline constexpr bool kComparable<std::optional<T>> = kComparable<T>;

// One attribute of a model.
template <class Model, class T>
struct Field {
  const char* name;
  T Model::*member;
  AttributeSchema schema;
};

template <class T>
AttributeSchema TypedSchema(AttributeSchema schema) {
  using Codec = FieldCodec<T>;
  if constexpr (requires { typename Codec::Inner; }) {
    return TypedSchema<typename Codec::Inner>(std::move(schema));
  } else {
    schema.type = Codec::kType;
    if constexpr (requires { Codec::kElementType; }) schema.elementType = Codec::kElementType;
    if constexpr (requires { Codec::ElementAttributes(); }) {
      schema.elementAttributes = std::make_shared<const std::vector<std::pair<std::string, AttributeSchema>>>(
          Codec::ElementAttributes());
    }
    if constexpr (requires { Codec::kRange; }) {
      if (Codec::kRange.min != std::numeric_limits<int64_t>::min() ||
          Codec::kRange.max != std::numeric_limits<int64_t>::max()) {
        schema.range = Codec::kRange;
      }
    }
    return schema;
  }
}

// Declares an attribute; its value type (and an integer's range, a list's
// elements) comes from the member's type.
template <class Model, class T>
Field<Model, T> Attribute(const char* name, T Model::*member, AttributeSchema schema) {
  return Field<Model, T>{name, member, TypedSchema<T>(std::move(schema))};
}

// Declares an attribute with a default, which a plan fills in when the
// configuration leaves the attribute unset.
template <class Model, class T>
Field<Model, T> Attribute(const char* name, T Model::*member, AttributeSchema schema,
                          std::type_identity_t<T> defaultValue) {
  schema.defaultValue = FieldCodec<T>::Encode(defaultValue);
  return Attribute(name, member, std::move(schema));
}

// The model's table, made once.
template <class Model>
const auto& FieldsOf() {
  static const auto fields = Model::Fields();
  return fields;
}

template <class Model>
std::vector<std::pair<std::string, AttributeSchema>> SchemaOf() {
  std::vector<std::pair<std::string, AttributeSchema>> out;
  std::apply([&](const auto&... field) { (out.emplace_back(field.name, field.schema), ...); }, FieldsOf<Model>());
  return out;
}

// The object type whose attributes are the model's.
template <class Model>
Type ObjectTypeOf() {
  std::map<std::string, Type> attributes;
  for (const auto& [name, schema] : SchemaOf<Model>()) attributes.emplace(name, AttributeType(schema));
  return Type::Object(std::move(attributes));
}

// Decodes a model from its attributes' values; `get(name)` gives each one.
template <class Model, class Get>
Result<Model> DecodeFields(const Get& get) {
  Model model{};
  Status status;
  std::apply(
      [&](const auto&... field) {
        (void)((status.ok() && [&] {
                 using Codec = FieldCodec<std::remove_cvref_t<decltype(model.*(field.member))>>;
                 auto decoded = Codec::Decode(field.name, get(std::string(field.name)));
                 if (!decoded.ok()) {
                   status = decoded.takeError();
                   return false;
                 }
                 model.*(field.member) = std::move(*decoded);
                 return true;
               }()) &&
               ...);
      },
      FieldsOf<Model>());
  if (!status.ok()) return status.takeError();
  return model;
}

template <class Model>
Result<Model> DecodeModel(const InstanceData& data) {
  return DecodeFields<Model>([&](const std::string& name) -> const Value& { return data.Get(name); });
}

// Encodes each of the model's attributes; `put(field, value)` takes each one.
template <class Model, class Put>
void EncodeFields(const Model& model, const Put& put) {
  std::apply(
      [&](const auto&... field) {
        (put(field, FieldCodec<std::remove_cvref_t<decltype(model.*(field.member))>>::Encode(model.*(field.member))),
         ...);
      },
      FieldsOf<Model>());
}

// A list of objects, each element a struct with its own Fields() table. The
// host sees it as list(object({...})): only a computed attribute may hold one.
template <HasFields T>
struct FieldCodec<std::vector<T>> {
  static constexpr ValueType kType = ValueType::List;
  static std::vector<std::pair<std::string, AttributeSchema>> ElementAttributes() { return SchemaOf<T>(); }
  static Value Encode(const std::vector<T>& v) {
    const Type element = ObjectTypeOf<T>();
    Value::List items;
    for (const T& item : v) {
      Value::Map members;
      EncodeFields(item, [&](const auto& field, Value value) { members.emplace(field.name, std::move(value)); });
      items.push_back(Value::ObjectOf(element, std::move(members)));
    }
    return Value::ListOf(element, std::move(items));
  }
  // Unset elements are left out.
  static Result<std::vector<T>> Decode(const std::string&, const Value& v) {
    std::vector<T> out;
    if (!v.isKnown() || v.type().kind() != Type::Kind::List) return out;
    for (const Value& item : v.items()) {
      if (!item.isKnown() || item.type().kind() != Type::Kind::Object) continue;
      auto decoded = DecodeFields<T>([&](const std::string& name) -> const Value& { return item.attribute(name); });
      if (!decoded.ok()) return decoded.takeError();
      out.push_back(std::move(*decoded));
    }
    return out;
  }
};

// Writes the model into the instance, each member as it is: an attribute
// that can be unset has a std::optional member, whose null is the host's null.
template <class Model>
void EncodeModel(const Model& model, InstanceData& data) {
  EncodeFields(model, [&](const auto& field, Value value) {
    // The table and the instance come from the same model: every name is there.
    (void)data.Set(field.name, std::move(value));
  });
}

// The name under which Model's table declares `member`; null for a member
// the table does not declare.
template <class Model, class T>
const char* NameOf(T Model::*member) {
  const char* name = nullptr;
  std::apply(
      [&](const auto&... field) {
        const auto match = [&](const auto& f) {
          using Declared = std::remove_cvref_t<decltype(f.member)>;
          if constexpr (std::is_convertible_v<Declared, T Model::*>) {
            if (static_cast<T Model::*>(f.member) == member) name = f.name;
          }
        };
        (match(field), ...);
      },
      FieldsOf<Model>());
  return name;
}

// A configuration as its checks read it, at validation (which the host runs
// before every plan): the model's values, and which of them are not known yet
// (a reference to another object's attribute, say). An unset value is its
// member's null: std::optional members are the ones that can be unset; a
// null in another (a computed attribute) counts as not known.
template <class Model>
class Configured {
 public:
  Configured(Model values, std::vector<std::string> unknown) : values_(std::move(values)), unknown_(std::move(unknown)) {}

  // The member's value, or null while it is not known.
  template <class T>
  const T* known(T Model::*member) const {
    const char* name = NameOf(member);
    for (const std::string& u : unknown_) {
      if (name != nullptr && u == name) return nullptr;
    }
    return &(values_.*member);
  }

 private:
  Model values_;
  std::vector<std::string> unknown_;
};

// A check of a configuration beyond what its types say. A model declares its
// checks beside its attributes, as `static std::vector<Check<Model>> Checks()`.
template <class Model>
using Check = std::function<Diagnostics(const Configured<Model>&)>;

template <class Model>
concept HasChecks = requires { Model::Checks(); };

// The texts of an "exactly one of two" refusal. With `onAttribute` it names
// the attribute to change (neither set: the first; both set: the second).
struct ExactlyOneTexts {
  std::string summary;
  std::string neither;
  std::string both;
  bool onAttribute = false;
};

// Exactly one of two attributes is set. While either is not known, the check
// waits for a later validation.
template <class Model, class A, class B>
Check<Model> ExactlyOneOf(std::optional<A> Model::*first, std::optional<B> Model::*second, ExactlyOneTexts texts) {
  return [first, second, texts = std::move(texts)](const Configured<Model>& config) -> Diagnostics {
    const auto* a = config.known(first);
    const auto* b = config.known(second);
    if (a == nullptr || b == nullptr || a->has_value() != b->has_value()) return {};
    const bool both = a->has_value();
    Diagnostics refused;
    refused.addError(texts.summary, both ? texts.both : texts.neither,
                     texts.onAttribute ? AttributeNamed(both ? NameOf(second) : NameOf(first)) : AttributePath{});
    return refused;
  };
}

namespace detail {

// A configuration or a plan as checks read it. A value that does not decode
// into its member (a fraction for a whole number) is left to the framework's
// own type checks and counts as not known here.
template <class Model>
Configured<Model> ConfiguredFrom(const Value& object) {
  std::vector<std::string> unknown;
  Model values{};
  std::apply(
      [&](const auto&... field) {
        const auto decode = [&](const auto& f) {
          const Value& v = object.attribute(f.name);
          using Member = std::remove_cvref_t<decltype(values.*(f.member))>;
          // A null where the member cannot be unset (a required attribute
          // left out) is the host's to report.
          if (v.isUnknown() || (v.isNull() && !requires { typename FieldCodec<Member>::Inner; })) {
            unknown.push_back(f.name);
            return;
          }
          auto decoded = FieldCodec<Member>::Decode(f.name, v);
          if (decoded.ok()) {
            values.*(f.member) = std::move(*decoded);
          } else {
            unknown.push_back(f.name);
          }
        };
        (decode(field), ...);
      },
      FieldsOf<Model>());
  return Configured<Model>(std::move(values), std::move(unknown));
}

// Runs a model's checks on a configuration value.
template <class Model>
ValidateCallback ValidateWith(std::vector<Check<Model>> checks) {
  return [checks = std::move(checks)](const Value& config) -> Diagnostics {
    if (!config.isKnown()) return {};
    const Configured<Model> configured = ConfiguredFrom<Model>(config);
    Diagnostics diagnostics;
    for (const Check<Model>& check : checks) diagnostics.append(check(configured));
    return diagnostics;
  };
}

}  // namespace detail

// The validation that Model's checks make; none when it declares none.
template <class Model>
ValidateCallback ValidatorOf() {
  if constexpr (HasChecks<Model>) {
    return detail::ValidateWith<Model>(Model::Checks());
  } else {
    return nullptr;
  }
}

// The configuration of a data source that needs none: its read runs also
// before (or without) a configured provider.
struct NoConfig {};

// A definition whose callbacks take the provider's configuration as Meta. A
// provider (TypedProvider<Meta>) takes only its own Meta's definitions, and
// those that need no configuration: a callback never meets another type.
template <class Meta>
struct DefinitionFor {
  ResourceDefinition erased;

  DefinitionFor() = default;
  explicit DefinitionFor(ResourceDefinition definition) : erased(std::move(definition)) {}
  template <class None>
    requires(std::is_same_v<None, NoConfig> && !std::is_same_v<Meta, NoConfig>)
  DefinitionFor(DefinitionFor<None> needsNone) : erased(std::move(needsNone.erased)) {}  // NOLINT
};

// A list resource's definition, for the resource of the same Model and Meta.
template <class Model, class Meta>
struct ListFor {
  ListDefinition erased;
};

// A planned change as a resource's plan hook reads it, after the framework's
// rules (defaults, computed values, replacements) have made the plan. The
// hook refuses or warns; the attributes' plan rules are what adjust a plan.
template <class Model>
struct PlanOf {
  bool creating = false;
  Configured<Model> planned;  // with the values known only after apply
  const std::vector<std::string>& changed;  // the attributes whose change the service must hear of
  bool replacing = false;

  template <class T>
  bool changes(T Model::*member) const {
    const char* name = NameOf(member);
    return name != nullptr && std::find(changed.begin(), changed.end(), name) != changed.end();
  }
};

// A resource or data source in typed form. Callbacks get the model (the plan's
// values on create and update, the state's on read and delete), the instance
// (id, timeouts, Stop) and the provider's configuration.
template <class Model, class Meta>
struct Resource {
  // A callback written against Status converts: its error is its one diagnostic.
  using Callback = std::function<Diagnostics(Model&, Instance&, const Meta&)>;
  Description description;
  Callback create;
  Callback read;
  Callback update;  // empty: every attribute forces replacement
  Callback del;
  // Turns an import id into the instance's id and what its read needs.
  std::function<Status(const std::string& importId, Model&, Instance&)> import;
  std::map<std::string, std::chrono::nanoseconds> timeouts;
  Description timeoutsDescription;
  // See ResourceDefinition.
  std::map<std::string, std::string> timeoutFallbacks;
  decltype(ResourceDefinition::shortestWait) shortestWait;
  int64_t schemaVersion = 0;
  StateUpgrade upgradeState;
  // Refuses a plan, or warns of it (see PlanHook); the configuration is null
  // when the provider is not configured yet.
  std::function<Diagnostics(const PlanOf<Model>&, const Meta*)> modifyPlan;
  std::optional<IdentityDefinition> identity;  // see IdentityDefinition
  std::optional<ListFor<Model, Meta>> list;    // from DefineList
};

// Hands one listed object, with its id, to the host; false once the host
// wants no more.
template <class Model>
using Found = std::function<bool(const Model&, const std::string& id, const std::string& displayName)>;

// A list resource in typed form: the configuration of its `config` block
// (NoConfig when it takes none) and the callback that finds the objects.
template <class Model, class Meta, class Filter>
struct Listing {
  Description description;
  std::function<Diagnostics(const Filter&, Instance&, const Meta&, const Found<Model>&)> list;
};

// The import of a resource whose import id is its id.
template <class Model>
Status ImportById(const std::string& importId, Model&, Instance& instance) {
  return ImportById(importId, instance);
}

inline constexpr const char* kNotConfigured = "the provider has not been configured";

namespace detail {

// The provider's configuration as a typed callback takes it; null before configure.
template <class Meta>
const Meta* ConfigOf(const ProviderMeta& meta) {
  if constexpr (std::is_same_v<Meta, NoConfig>) {
    static const NoConfig kNone;
    return &kNone;
  } else {
    // Only definitions of Meta reach a provider whose configure makes Meta (TypedProvider).
    return static_cast<const Meta*>(meta.get());
  }
}

template <class Model, class Meta>
ResourceCallback Erase(typename Resource<Model, Meta>::Callback callback) {
  if (!callback) return nullptr;
  return [callback = std::move(callback)](InstanceData& data, const ProviderMeta& meta) -> Diagnostics {
    const Meta* config = ConfigOf<Meta>(meta);
    if (!config) return Error(kNotConfigured);
    auto model = DecodeModel<Model>(data);
    if (!model.ok()) return model.takeError();
    Diagnostics diagnostics = callback(*model, data, *config);
    EncodeModel(*model, data);
    return diagnostics;
  };
}

}  // namespace detail

// The framework's definition of a typed resource or data source.
template <class Model, class Meta>
DefinitionFor<Meta> Define(Resource<Model, Meta> typed) {
  ResourceDefinition def;
  def.attributes = SchemaOf<Model>();
  def.description = std::move(typed.description);
  def.create = detail::Erase<Model, Meta>(std::move(typed.create));
  def.read = detail::Erase<Model, Meta>(std::move(typed.read));
  def.update = detail::Erase<Model, Meta>(std::move(typed.update));
  def.del = detail::Erase<Model, Meta>(std::move(typed.del));
  if (typed.import) {
    // An import hands over what it knows of the object (the members its
    // callback set); the read that follows fills in the rest.
    def.import = [import = std::move(typed.import)](const std::string& importId, InstanceData& data) -> Status {
      auto model = DecodeModel<Model>(data);
      if (!model.ok()) return model.takeError();
      const Model blank = *model;
      Status status = import(importId, *model, data);
      EncodeFields(*model, [&](const auto& field, Value value) {
        const auto& now = (*model).*(field.member);
        if constexpr (kComparable<std::remove_cvref_t<decltype(now)>>) {
          if (now == blank.*(field.member)) return;
        }
        (void)data.Set(field.name, std::move(value));
      });
      return status;
    };
  }
  def.timeouts = std::move(typed.timeouts);
  def.timeoutsDescription = std::move(typed.timeoutsDescription);
  def.timeoutFallbacks = std::move(typed.timeoutFallbacks);
  def.shortestWait = std::move(typed.shortestWait);
  def.validate = ValidatorOf<Model>();
  def.schemaVersion = typed.schemaVersion;
  def.upgradeState = std::move(typed.upgradeState);
  def.identity = std::move(typed.identity);
  if (typed.list) def.list = std::move(typed.list->erased);
  if (typed.modifyPlan) {
    def.modifyPlan = [hook = std::move(typed.modifyPlan)](const PlannedChange& change,
                                                         const ProviderMeta& meta) -> Diagnostics {
      const PlanOf<Model> plan{change.creating(), detail::ConfiguredFrom<Model>(change.planned), change.changed,
                               change.replacing};
      return hook(plan, detail::ConfigOf<Meta>(meta));
    };
  }
  return DefinitionFor<Meta>(std::move(def));
}

// The framework's definition of a typed list resource. A listed object is
// encoded as a read encodes it into a blank state, as an import would store it.
template <class Model, class Meta, class Filter>
ListFor<Model, Meta> DefineList(Listing<Model, Meta, Filter> typed) {
  ListDefinition def;
  if constexpr (!std::is_same_v<Filter, NoConfig>) def.attributes = SchemaOf<Filter>();
  def.description = std::move(typed.description);
  if constexpr (!std::is_same_v<Filter, NoConfig>) def.validate = ValidatorOf<Filter>();
  def.list = [list = std::move(typed.list)](InstanceData& config, const ListEmitter& emit,
                                            const ProviderMeta& meta) -> Diagnostics {
    const Meta* provider = detail::ConfigOf<Meta>(meta);
    if (!provider) return Error(kNotConfigured);
    Filter filter{};
    if constexpr (!std::is_same_v<Filter, NoConfig>) {
      auto decoded = DecodeModel<Filter>(config);
      if (!decoded.ok()) return decoded.takeError();
      filter = std::move(*decoded);
    }
    const Found<Model> found = [&emit](const Model& model, const std::string& id, const std::string& displayName) {
      return emit(
          [&](InstanceData& data) {
            EncodeModel(model, data);
            data.SetId(id);
          },
          displayName);
    };
    return list(filter, config, *provider, found);
  };
  return ListFor<Model, Meta>{std::move(def)};
}

// A provider in typed form: its block's model `Settings`, the configure that
// makes its Meta from them, and the definitions whose callbacks take that Meta.
template <class Meta>
class TypedProvider {
 public:
  template <class Settings>
  static TypedProvider Of(std::function<Result<std::shared_ptr<const Meta>>(const Settings&)> configure) {
    TypedProvider provider;
    provider.definition_.attributes = SchemaOf<Settings>();
    provider.definition_.validate = ValidatorOf<Settings>();
    provider.definition_.configure = [configure = std::move(configure)](InstanceData& data) -> Result<ProviderMeta> {
      auto settings = DecodeModel<Settings>(data);
      if (!settings.ok()) return settings.takeError();
      auto meta = configure(*settings);
      if (!meta.ok()) return meta.takeError();
      return ProviderMeta(std::move(*meta));
    };
    return provider;
  }

  void addResource(std::string typeName, DefinitionFor<Meta> definition) {
    definition_.resources.emplace(std::move(typeName), std::move(definition.erased));
  }
  void addDataSource(std::string typeName, DefinitionFor<Meta> definition) {
    definition_.dataSources.emplace(std::move(typeName), std::move(definition.erased));
  }
  void setDescription(Description description) { definition_.description = std::move(description); }
  ProviderDefinition take() && { return std::move(definition_); }

 private:
  TypedProvider() = default;
  ProviderDefinition definition_;
};

}  // namespace orv::tf
