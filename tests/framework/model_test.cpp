// Typed models with lists, through the provider server: the schema the host
// is given, the state a data source's read sends back, and the validation
// of a data source's configuration.
#include "framework/model.h"

#include <gtest/gtest.h>

#include "framework/codec.h"
#include "framework/provider_server.h"

namespace {

using orv::tf::Attribute;
using orv::tf::AttributeSchema;
using orv::tf::Type;
using orv::tf::Value;

// Runs small models through the typed layer by two routes. Catalogue, with Offer as its list
// element, goes through a ProviderServer, with msgpack in and out; Optionals, Checked and single
// Offer lists go straight to the codec, schema and validator helpers. A model pairs attribute
// names with members in Fields() and may add Checks(). Server() builds the data source, while
// Config() and the state decoding share StateType(). kOfferType and StateType() spell the models'
// types out by hand, so a changed member must be changed there too.
const AttributeSchema kComputed{.computed = true};

struct Offer {
  std::string key;
  int32_t size = 0;
  bool active = false;

  static auto Fields() {
    return std::tuple{Attribute("key", &Offer::key, kComputed), Attribute("size", &Offer::size, kComputed),
                      Attribute("active", &Offer::active, kComputed)};
  }
};

// The model has no id member: the read sets it through Instance::SetId, and it still comes back as
// an attribute of the state.
struct Catalogue {
  std::optional<std::string> filter;
  std::vector<std::string> names;
  std::vector<int64_t> sizes;
  std::vector<Offer> offers;

  static auto Fields() {
    return std::tuple{Attribute("filter", &Catalogue::filter, AttributeSchema{.optional = true}),
                      Attribute("names", &Catalogue::names, kComputed),
                      Attribute("sizes", &Catalogue::sizes, kComputed),
                      Attribute("offers", &Catalogue::offers, kComputed)};
  }
  static std::vector<orv::tf::Check<Catalogue>> Checks() {
    return {[](const orv::tf::Configured<Catalogue>& config) -> orv::tf::Diagnostics {
      // known() gives a null pointer for a value not known yet. For a null filter the pointer
      // leads to an empty optional, which never equals "refused", so an unset filter passes.
      const auto* filter = config.known(&Catalogue::filter);
      if (filter != nullptr && *filter == "refused") return {{.summary = "filter refused"}};
      return {};
    }};
  }
};

// Must list the same attributes and types as Offer::Fields(), since the expected states and the
// decoder's inputs are built from it.
const Type kOfferType = Type::Object({{"key", Type::String()}, {"size", Type::Number()}, {"active", Type::Bool()}});

// A data source whose read fills its lists from the configured filter, and
// refuses a filter of "refused" at validation.
orv::tf::ProviderServer Server() {
  orv::tf::ProviderDefinition provider;
  orv::tf::ResourceDefinition def = orv::tf::Define(orv::tf::Resource<Catalogue, orv::tf::NoConfig>{
      .read = [](Catalogue& c, orv::tf::Instance& instance, const orv::tf::NoConfig&) -> orv::Status {
        instance.SetId("catalogue");
        // Returns before any list is assigned, so the vectors stay as default-constructed and must
        // reach the host as empty lists.
        if (c.filter == "empty") return orv::Ok();
        c.names = {"b", "a", "b"};
        c.sizes = {3, -1};
        // The first offer holds the largest int32_t. The second holds only zero values, which must
        // come back as "", 0 and false rather than null.
        c.offers = {Offer{"first", 2147483647, true}, Offer{"", 0, false}};
        return orv::Ok();
      },
  }).erased;
  provider.dataSources.emplace("test_catalogue", std::move(def));
  return orv::tf::ProviderServer(std::move(provider));
}

Type StateType() {
  return Type::Object({{"id", Type::String()},
                       {"filter", Type::String()},
                       {"names", Type::List(Type::String())},
                       {"sizes", Type::List(Type::Number())},
                       {"offers", Type::List(kOfferType)}});
}

orv::tf::WireValue Config(const std::string& filter) {
  // Only filter is given. The attributes left out are the computed lists and the id, which a
  // configuration does not set.
  Value config = Value::ObjectOf(StateType(), {{"filter", Value::String(filter)}});
  auto bytes = orv::tf::EncodeMsgpack(config, StateType());
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed encoding is only
  // recorded here and the next line must not dereference it.
  EXPECT_TRUE(bytes.ok());
  return orv::tf::WireValue{.present = true, .msgpack = bytes.ok() ? *bytes : ""};
}

// The host learns each list's element type from the attribute's type bytes.
TEST(ModelListsTest, SchemaGivesListTypes) {
  const auto schemas = Server().dataSourceSchemas();
  // Keyed by name, so that the expectations do not depend on the order in which the schema lists
  // its attributes.
  std::map<std::string, std::pair<std::string, bool>> attributes;
  for (const auto& a : schemas.at("test_catalogue").block.attributes) attributes[a.name] = {a.typeJson, a.computed};
  EXPECT_EQ(attributes.at("names"), std::pair(std::string(R"(["list","string"])"), true));
  EXPECT_EQ(attributes.at("sizes"), std::pair(std::string(R"(["list","number"])"), true));
  // The object's attributes are written in name order (active, key, size), not in the order of
  // Offer::Fields() (key, size, active).
  EXPECT_EQ(attributes.at("offers"),
            std::pair(std::string(R"(["list",["object",{"active":"bool","key":"string","size":"number"}]])"), true));
  // A list of objects is published as an attribute with an object element type, not as a nested
  // block.
  EXPECT_TRUE(schemas.at("test_catalogue").block.blocks.empty());
}

// Lists keep their order, duplicates and zero values; an empty model gives
// empty lists, not nulls.
TEST(ModelListsTest, ReadSendsListsBack) {
  // One server answers both cases, "all" first, so lists left over from the first read would show
  // up in the "empty" one.
  auto server = Server();
  struct Case {
    const char* filter;
    Value names;
    Value sizes;
    Value offers;
  };
  const Case cases[] = {
      {"all", Value::ListOf(Type::String(), {Value::String("b"), Value::String("a"), Value::String("b")}),
       Value::ListOf(Type::Number(), {Value::Int(3), Value::Int(-1)}),
       Value::ListOf(kOfferType, {Value::ObjectOf(kOfferType, {{"key", Value::String("first")},
                                                               {"size", Value::Int(2147483647)},
                                                               {"active", Value::Bool(true)}}),
                                  Value::ObjectOf(kOfferType, {{"key", Value::String("")},
                                                               {"size", Value::Int(0)},
                                                               {"active", Value::Bool(false)}})})},
      {"empty", Value::ListOf(Type::String(), {}), Value::ListOf(Type::Number(), {}), Value::ListOf(kOfferType, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    auto result = server.readDataSource("test_catalogue", Config(c.filter));
    // The message is evaluated only when the assertion fails, and then there is at least one
    // diagnostic to index.
    ASSERT_TRUE(result.diagnostics.empty()) << result.diagnostics[0].summary;
    auto state = orv::tf::DecodeMsgpack(result.state, StateType());
    ASSERT_TRUE(state.ok()) << state.error().message();
    EXPECT_EQ(state->attribute("id"), Value::String("catalogue"));
    // The read never assigns filter, so this shows that a configured value is carried into the
    // state.
    EXPECT_EQ(state->attribute("filter"), Value::String(c.filter));
    EXPECT_EQ(state->attribute("names"), c.names);
    EXPECT_EQ(state->attribute("sizes"), c.sizes);
    EXPECT_EQ(state->attribute("offers"), c.offers);
  }
}

// Decoding takes the known elements and refuses a number its member cannot hold.
TEST(ModelListsTest, DecodeSkipsUnsetElementsAndChecksRanges) {
  using Codec = orv::tf::FieldCodec<std::vector<Offer>>;
  auto offer = [](Value size) {
    // active is left out on purpose; the check on the decoded element relies on it.
    return Value::ObjectOf(kOfferType, {{"key", Value::String("k")}, {"size", std::move(size)}});
  };
  // The one known offer sits between a null and an unknown element: three go in, and one must come
  // out.
  const Value list =
      Value::ListOf(kOfferType, {Value::Null(kOfferType), offer(Value::Int(7)), Value::Unknown(kOfferType)});
  auto decoded = Codec::Decode("offers", list);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ(((*decoded)[0].key), "k");
  EXPECT_EQ(((*decoded)[0].size), 7);
  EXPECT_FALSE((*decoded)[0].active);  // null: the zero value

  // 1 << 31 is 2147483648, one more than an int32_t holds. The shift is done in int64_t because it
  // would overflow an int.
  auto tooLarge = Codec::Decode("offers", Value::ListOf(kOfferType, {offer(Value::Int(int64_t{1} << 31))}));
  ASSERT_FALSE(tooLarge.ok());
  // The error has to name the member inside the element, not just the list "offers" that was being
  // decoded.
  EXPECT_NE(tooLarge.error().message().find("\"size\""), std::string::npos) << tooLarge.error().message();

  auto strings = orv::tf::FieldCodec<std::vector<std::string>>::Decode(
      "names", Value::ListOf(Type::String(), {Value::String("x"), Value::Null(Type::String())}));
  ASSERT_TRUE(strings.ok());
  EXPECT_EQ(*strings, std::vector<std::string>{"x"});
}

struct Optionals {
  std::optional<std::vector<Offer>> offers;
  std::optional<int32_t> count;

  static auto Fields() {
    return std::tuple{Attribute("offers", &Optionals::offers, kComputed),
                      Attribute("count", &Optionals::count, AttributeSchema{.optional = true})};
  }
};

// An optional member has its inner type's schema: a list's elements, a number's range.
TEST(ModelListsTest, OptionalMembersKeepTheirInnerSchema) {
  const auto schema = orv::tf::SchemaOf<Optionals>();
  ASSERT_EQ(schema.size(), 2u);
  EXPECT_EQ(orv::tf::AttributeType(schema[0].second), Type::List(kOfferType));
  // An unset optional list becomes a null of the list type, whereas an empty plain vector becomes
  // an empty list.
  EXPECT_EQ(orv::tf::FieldCodec<std::optional<std::vector<Offer>>>::Encode(std::nullopt),
            Value::Null(Type::List(kOfferType)));
  // The range comes from int32_t inside the optional: -2147483648 to 2147483647.
  ASSERT_TRUE(schema[1].second.range.has_value());
  EXPECT_EQ(schema[1].second.range->min, INT32_MIN);
  EXPECT_EQ(schema[1].second.range->max, INT32_MAX);
}

// A data source's own validation runs when the host validates its configuration.
TEST(ModelListsTest, DataSourceValidationRuns) {
  auto server = Server();
  // The accepted value shows that the refusal below depends on the filter and not on validation as
  // such.
  EXPECT_TRUE(server.validateDataSourceConfig("test_catalogue", Config("all")).empty());
  const auto refused = server.validateDataSourceConfig("test_catalogue", Config("refused"));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].summary, "filter refused");
}

// A provider takes only definitions whose callbacks take its configuration's
// type, or none: a callback can never be handed another type.
struct OtherSettings {};
// A definition that needs no configuration fits a provider with any settings type. The next two
// lines rule out a definition for another type, and the reverse step from a real type to none.
static_assert(std::is_convertible_v<orv::tf::DefinitionFor<orv::tf::NoConfig>, orv::tf::DefinitionFor<OtherSettings>>);
static_assert(!std::is_convertible_v<orv::tf::DefinitionFor<Offer>, orv::tf::DefinitionFor<OtherSettings>>);
static_assert(!std::is_convertible_v<orv::tf::DefinitionFor<OtherSettings>, orv::tf::DefinitionFor<orv::tf::NoConfig>>);

// A model's checks read known values by member; a value not known yet, a
// required one left null and one that does not decode are not known to them.
struct Checked {
  std::string name;
  std::optional<int32_t> size;
  std::optional<std::string> first;
  std::optional<std::string> second;

  static auto Fields() {
    return std::tuple{Attribute("name", &Checked::name, AttributeSchema{.required = true}),
                      Attribute("size", &Checked::size, AttributeSchema{.optional = true}),
                      Attribute("first", &Checked::first, AttributeSchema{.optional = true}),
                      Attribute("second", &Checked::second, AttributeSchema{.optional = true})};
  }
  // The order matters: the first check always adds two warnings, name and then size, and the test
  // reads them as diagnostics 0 and 1, with any refusal from ExactlyOneOf after them.
  static std::vector<orv::tf::Check<Checked>> Checks() {
    return {
        [](const orv::tf::Configured<Checked>& config) -> orv::tf::Diagnostics {
          orv::tf::Diagnostics seen;
          const auto* name = config.known(&Checked::name);
          const auto* size = config.known(&Checked::size);
          seen.addWarning("name", name ? *name : "not known");
          // Three outcomes: a null pointer is "not known", a pointer to an empty optional is
          // "null", and otherwise the number is printed, so 3 gives "3".
          seen.addWarning("size", size ? (*size ? std::to_string(**size) : "null") : "not known");
          return seen;
        },
        orv::tf::ExactlyOneOf(&Checked::first, &Checked::second,
                              {.summary = "one", .neither = "neither", .both = "both", .onAttribute = true}),
    };
  }
};

TEST(ModelChecksTest, ChecksSeeKnownValuesByMember) {
  const Type type = orv::tf::ObjectTypeOf<Checked>();
  const auto validate = orv::tf::ValidatorOf<Checked>();
  const Value unsetText = Value::Null(Type::String());
  struct Case {
    const char* what;
    Value name, size, first, second;
    // seenName and seenSize are the details the probing check should report. An empty refusal
    // means that ExactlyOneOf stays silent, as it must while first is unknown and could still turn
    // out set. An empty string does count as set, so "" beside "y" is refused as both.
    std::string seenName, seenSize, refusal, refusedAttribute;
  } cases[] = {
      {"known values", Value::String("a"), Value::Int(3), Value::String("x"), unsetText, "a", "3", "", ""},
      {"an unset size", Value::String("a"), Value::Null(Type::Number()), unsetText, Value::String("y"), "a", "null",
       "", ""},
      {"not known yet", Value::Unknown(Type::String()), Value::Unknown(Type::Number()), Value::Unknown(Type::String()),
       unsetText, "not known", "not known", "", ""},
      {"a required value left null", Value::Null(Type::String()), Value::Int(1), unsetText, Value::String("y"),
       "not known", "1", "", ""},
      {"a size beyond its type", Value::String("a"), Value::Int(int64_t{1} << 40), unsetText, Value::String("y"), "a",
       "not known", "", ""},
      {"neither", Value::String("a"), Value::Int(1), unsetText, unsetText, "a", "1", "neither", "first"},
      {"both, one empty", Value::String("a"), Value::Int(1), Value::String(""), Value::String("y"), "a", "1", "both",
       "second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto diagnostics = validate(
        Value::ObjectOf(type, {{"name", c.name}, {"size", c.size}, {"first", c.first}, {"second", c.second}}));
    // The two probe warnings are always there; a refusal makes three. The assertion is fatal
    // because the lines below index the entries.
    ASSERT_EQ(diagnostics.size(), c.refusal.empty() ? 2u : 3u);
    EXPECT_EQ(diagnostics[0].detail, c.seenName);
    EXPECT_EQ(diagnostics[1].detail, c.seenSize);
    if (c.refusal.empty()) continue;
    // The refusal is an error, unlike the two warnings before it.
    EXPECT_FALSE(diagnostics[2].warning);
    EXPECT_EQ(diagnostics[2].summary, "one");
    EXPECT_EQ(diagnostics[2].detail, c.refusal);
    ASSERT_EQ(diagnostics[2].attribute.size(), 1u);
    // The refusal points at one attribute only: first when neither is set, second when both are.
    EXPECT_EQ(diagnostics[2].attribute[0].name, c.refusedAttribute);
  }
  // A configuration not known as a whole is checked when it is.
  EXPECT_TRUE(validate(Value::Unknown(type)).empty());
}

}  // namespace
