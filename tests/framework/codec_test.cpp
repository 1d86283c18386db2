// Golden vectors for the value codecs, in both directions, and the decoder's
// errors on bad input.
#include <gtest/gtest.h>

#include "framework/codec.h"

namespace {

using orv::tf::DecodeJson;
using orv::tf::DecodeMsgpack;
using orv::tf::EncodeMsgpack;
using orv::tf::Type;
using orv::tf::Value;

// The bytes are read as unsigned char because a negative char would index before the start of
// digits. For 0xc0, c >> 4 is 12 and c & 15 is 0, which gives "c0".
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Undoes Hex, two digits at a time: "c0" becomes 192, stored as one byte. An odd last digit is
// dropped by the loop's bound, and std::stoi throws on a pair that doesn't start with a hex digit,
// so the tables must hold whole pairs.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(MsgpackTest, GoldenVectorsBothWays) {
  const Type object = Type::Object({{"a", Type::String()}, {"b", Type::Number()}});
  // Each hex string is both the exact output expected of the encoder and the decoder's input. In
  // 82a161a178a162c0, 82 opens a map of two entries, a161 a178 is "a" with "x", and a162 c0 is "b"
  // with null: an attribute left unset is still written. A dynamic value is an array of two (92):
  // the type's JSON as 8 bytes (c408), quotes included, then the value itself. 4294967296 is 2^32,
  // one more than 32 bits hold, so it takes the 8-byte form.
  struct Case {
    const char* name;
    Value value;
    Type type;
    const char* hex;
  } cases[] = {
      {"null string", Value::Null(Type::String()), Type::String(), "c0"},
      {"unknown", Value::Unknown(Type::String()), Type::String(), "d40000"},
      {"string", Value::String("hi"), Type::String(), "a26869"},
      {"true", Value::Bool(true), Type::Bool(), "c3"},
      {"small int", Value::Int(5), Type::Number(), "05"},
      {"negative int", Value::Int(-1), Type::Number(), "ff"},
      {"large int", Value::Int(4294967296), Type::Number(), "cf0000000100000000"},
      {"fraction", Value::NumberText("1.5"), Type::Number(), "cb3ff8000000000000"},
      {"beyond double", Value::NumberText("0.1000000000000000000001"), Type::Number(),
       "b8302e31303030303030303030303030303030303030303031"},
      {"list", Value::ListOf(Type::String(), {Value::String("x")}), Type::List(Type::String()), "91a178"},
      {"map", Value::MapOf(Type::String(), {{"k", Value::String("v")}}), Type::Map(Type::String()), "81a16ba176"},
      {"object with a null attribute", Value::ObjectOf(object, {{"a", Value::String("x")}}), object,
       "82a161a178a162c0"},
      {"dynamic", Value::String("x"), Type::Dynamic(), "92c40822737472696e6722a178"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = EncodeMsgpack(c.value, c.type);
    ASSERT_TRUE(encoded.ok()) << encoded.error().message();
    EXPECT_EQ(Hex(*encoded), c.hex);
    auto decoded = DecodeMsgpack(Unhex(c.hex), c.type);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(*decoded, c.value);
  }
}

// Refined unknowns (extension 12) and any-width integers decode too.
TEST(MsgpackTest, DecodesOtherEncodingsOfTheSameValues) {
  // These go one way only, because the encoder picks another form for the same value: 5 is written
  // as 05, not cc05. Numbers compare by value and not by spelling, so the text "1e1" (a3316531)
  // equals Int(10). The largest uint64 doesn't fit a signed 64-bit integer, so its expected value
  // is made from text.
  struct Case {
    const char* name;
    const char* hex;
    Type type;
    Value expected;
  } cases[] = {
      {"refined unknown", "c703018101c3", Type::String(), Value::Unknown(Type::String())},
      {"uint8", "cc05", Type::Number(), Value::Int(5)},
      {"float32", "ca3fc00000", Type::Number(), Value::NumberText("1.5")},
      {"number as text", "a3313030", Type::Number(), Value::Int(100)},
      {"number as text with an exponent", "a3316531", Type::Number(), Value::Int(10)},
      {"uint64 max", "cfffffffffffffffff", Type::Number(), Value::NumberText("18446744073709551615")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeMsgpack(Unhex(c.hex), c.type);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(*decoded, c.expected);
  }
}

TEST(MsgpackTest, ErrorsNameTheAttributePath) {
  const Type inner = Type::Object({{"n", Type::Number()}});
  const Type outer = Type::Object({{"items", Type::List(inner)}});
  // The first row reads as {"items": [{"n": true}]}, so the error's path runs through the list
  // index to items[0].n. An object's attributes must all be present, even when null, which is why
  // the empty map 80 fails. 82a161 announces two entries and ends after the first key, while c0c0
  // is a complete null with one byte too many.
  struct Case {
    const char* name;
    const char* hex;
    Type type;
    const char* error;
  } cases[] = {
      {"wrong element type", "81a56974656d739181a16ec3", outer, "a number is required at items[0].n"},
      {"missing attribute", "80", inner, "an object with 1 attributes is required (0 given)"},
      {"unknown attribute", "81a178c0", inner, "unsupported attribute \"x\""},
      {"number text", "a3616263", Type::Number(), "invalid number \"abc\""},
      {"map key not text", "8101a178", Type::Map(Type::String()), "a string is required"},
      {"truncated", "82a161", inner, "invalid msgpack"},
      {"trailing", "c0c0", Type::String(), "extra data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeMsgpack(Unhex(c.hex), c.type);
    ASSERT_FALSE(decoded.ok());
    // Only a part of the message is compared, so the text around it may change without breaking
    // the test.
    EXPECT_NE(decoded.error().message().find(c.error), std::string::npos) << decoded.error().message();
  }
}

TEST(JsonTest, StoredStateWithOlderSchema) {
  const Type type = Type::Object({{"id", Type::String()}, {"size", Type::Number()}, {"tags", Type::Map(Type::String())}});
  // Each option covers one difference in the text below: "gone" is not in the type and is dropped,
  // and "tags" is not in the text and becomes null.
  orv::tf::JsonDecodeOptions lenient{.dropUnknownAttributes = true, .allowMissingAttributes = true};
  auto decoded = DecodeJson(R"({"id":"x","gone":true,"size":12345678901234})", type, lenient);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->attribute("id"), Value::String("x"));
  EXPECT_EQ(decoded->attribute("size").numberText(), "12345678901234");
  EXPECT_TRUE(decoded->attribute("tags").isNull());

  // With the default options the same extra attribute is an error that names it.
  auto strict = DecodeJson(R"({"id":"x","gone":true})", type);
  ASSERT_FALSE(strict.ok());
  EXPECT_NE(strict.error().message().find("unsupported attribute \"gone\""), std::string::npos);
  // Leniency covers which attributes are there, not their types or the syntax: a number for the
  // string id still fails, as does cut-off JSON.
  EXPECT_FALSE(DecodeJson(R"({"id":1})", type, lenient).ok());
  EXPECT_FALSE(DecodeJson("{", type, lenient).ok());
}

TEST(NumberTest, CanonicalDecimalText) {
  struct Case {
    const char* in;
    // The canonical form has no exponent, no needless zeros and no sign on zero: 12.5e-1 moves the
    // point one place left and gives 1.25.
    const char* out;
  } cases[] = {{"1.50", "1.5"}, {"1e3", "1000"}, {"-0", "0"}, {"0.000", "0"}, {"12.5e-1", "1.25"}, {"007", "7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(orv::tf::CanonicalNumber(c.in), c.out);
  }
  // This one is well formed, but written out as 1e3 is above it would take a million digits, so it
  // is refused by size.
  EXPECT_FALSE(orv::tf::IsDecimalNumber("1e999999"));
  EXPECT_FALSE(orv::tf::IsDecimalNumber("."));
  EXPECT_FALSE(orv::tf::IsDecimalNumber("1e"));
}

TEST(TypeTest, JsonFormRoundTrips) {
  const char* forms[] = {R"("string")", R"(["map","string"])",
                         R"(["list",["object",{"a":"string","b":"number"}]])", R"(["tuple",["bool","dynamic"]])"};
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    auto type = Type::FromJson(form);
    ASSERT_TRUE(type.ok());
    // The comparison is exact, so toJson must add no spaces and keep this order of attributes.
    EXPECT_EQ(type->toJson(), form);
  }
  // A misspelled type name and a map without its element type are errors, with no fallback to
  // another type.
  EXPECT_FALSE(Type::FromJson(R"("strnig")").ok());
  EXPECT_FALSE(Type::FromJson(R"(["map"])").ok());
}

}  // namespace
