// The look-up rules of the data sources that pick one object: which of id
// and name validation lets through, and what a name that picks none or
// several objects says.
#include <gtest/gtest.h>

#include "provider/lookup.h"

namespace {

using orv::tf::Type;
using orv::tf::Value;

// A data source's look-up arguments, as the data sources declare them.
struct Picker {
  std::optional<std::string> id;
  std::optional<std::string> name;

  static auto Fields() {
    return std::tuple{orv::tf::Attribute("id", &Picker::id, {.optional = true, .computed = true}),
                      orv::tf::Attribute("name", &Picker::name, {.optional = true, .computed = true})};
  }
  static std::vector<orv::tf::Check<Picker>> Checks() { return {provider::PicksOne(&Picker::id, &Picker::name)}; }
};

// What validation says of each pair of values: "" for nothing, else the
// error's detail. A value not known yet (a variable, at `terraform
// validate`) may still turn out null, so it is left to the read.
TEST(LookUpTest, ValidationNeedsExactlyOneKnownValue) {
  const Value unset = Value::Null(Type::String());
  const Value unknown = Value::Unknown(Type::String());
  const Value empty = Value::String("");
  const Value given = Value::String("x");
  const std::string both = "Both are set: give the object's id or its name, not both.";
  const std::string neither = "Neither is set: give the object's id or its name.";
  struct Case {
    const char* what;
    Value id;
    Value name;
    std::string detail;
  } cases[] = {
      {"id", given, unset, ""},
      {"name", unset, given, ""},
      {"both", given, given, both},
      {"neither", unset, unset, neither},
      {"empty texts are set", empty, empty, both},
      {"an empty id alone", empty, unset, ""},
      {"an unknown id", unknown, unset, ""},
      {"both unknown", unknown, unknown, ""},
      {"a name and an unknown id", unknown, given, ""},
  };
  const orv::tf::ValidateCallback validate = orv::tf::ValidatorOf<Picker>();
  const Type config = orv::tf::ObjectTypeOf<Picker>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto diagnostics = validate(Value::ObjectOf(config, {{"id", c.id}, {"name", c.name}}));
    if (c.detail.empty()) {
      EXPECT_TRUE(diagnostics.empty()) << diagnostics[0].detail;
      continue;
    }
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_FALSE(diagnostics[0].warning);
    EXPECT_EQ(diagnostics[0].summary, "Exactly one of \"id\" and \"name\" must be set");
    EXPECT_EQ(diagnostics[0].detail, c.detail);
    EXPECT_TRUE(diagnostics[0].attribute.empty());
  }
  // The read holds to the same rule once the values are known.
  EXPECT_FALSE(provider::ChosenLookUp("a", "b").ok());
  EXPECT_FALSE(provider::ChosenLookUp(std::nullopt, std::nullopt).ok());
  EXPECT_EQ(*provider::ChosenLookUp(std::nullopt, "b"), provider::LookUp::kByName);
  EXPECT_EQ(*provider::ChosenLookUp("a", std::nullopt), provider::LookUp::kById);
  EXPECT_EQ(*provider::ChosenLookUp("", std::nullopt), provider::LookUp::kById);
}

struct Record {
  std::string Id;
  std::string Name;
};

// Exactly one match is the answer; none or several is an error that names the
// name, the count and (a few of) the ids. Names match exactly.
TEST(LookUpTest, NameMustPickExactlyOne) {
  const provider::LookedFor clusters{"cluster", "clusters", " in environment e1"};
  const std::vector<Record> records = {{"1", "a"}, {"2", "A"}, {"3", "b"}, {"4", "b"}};
  auto one = provider::OneNamed(records, "a", clusters);
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(one->Id, "1");

  struct Case {
    const char* name;
    std::vector<Record> records;
    std::string error;
  } cases[] = {
      {"c", records, "found 0 clusters named \"c\" in environment e1; a look-up by name needs exactly one"},
      {"b", records,
       "found 2 clusters named \"b\" in environment e1; a look-up by name needs exactly one: give the id of one of "
       "them (3, 4)"},
      {"x", std::vector<Record>(7, Record{"same", "x"}),
       "found 7 clusters named \"x\" in environment e1; a look-up by name needs exactly one: give the id of one of "
       "them (same, same, same, same, same, ...)"},
      {"\x1b[2Jbad\n", records,
       "found 0 clusters named \"\\u001b[2Jbad\\u000a\" in environment e1; a look-up by name needs exactly one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto found = provider::OneNamed(c.records, c.name, clusters);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().message(), c.error);
  }
}

}  // namespace
