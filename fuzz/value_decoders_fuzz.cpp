// Fuzzes the decoders that read the host's bytes: msgpack values against a
// schema-like type, stored state in JSON, and type descriptions.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/codec.h"

namespace {

using orv::tf::Type;

const Type& StateType() {
  static const Type type = Type::Object({
      {"id", Type::String()},
      {"count", Type::Number()},
      {"enabled", Type::Bool()},
      {"tags", Type::Map(Type::String())},
      {"items", Type::List(Type::Object({{"n", Type::Number()}, {"s", Type::Set(Type::String())}}))},
      {"timeouts", Type::Object({{"create", Type::String()}})},
      {"any", Type::Dynamic()},
  });
  return type;
}

// Decoded, encoded and decoded again, a value is the one first decoded: an
// encoder that drops or alters what it was given fails here.
template <typename Encode, typename Decode>
void RoundTrips(const orv::tf::Value& first, Encode encode, Decode decode) {
  auto bytes = encode(first);
  if (!bytes) __builtin_trap();
  auto again = decode(*bytes);
  if (!again.ok() || !(*again == first)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto decode = [](std::string_view bytes) { return orv::tf::DecodeMsgpack(bytes, StateType()); };
      auto value = decode(input);
      if (value.ok()) {
        RoundTrips(
            *value,
            [](const orv::tf::Value& v) {
              auto bytes = orv::tf::EncodeMsgpack(v, StateType());
              return bytes.ok() ? std::optional<std::string>(std::move(*bytes)) : std::nullopt;
            },
            decode);
      }
      break;
    }
    case 1: {
      auto decode = [](std::string_view json) {
        return orv::tf::DecodeJson(json, StateType(),
                                   {.dropUnknownAttributes = true, .allowMissingAttributes = true});
      };
      auto value = decode(input);
      if (value.ok()) {
        RoundTrips(
            *value, [](const orv::tf::Value& v) { return std::optional(orv::tf::EncodeJson(v, StateType())); },
            decode);
      }
      break;
    }
    default:
      (void)Type::FromJson(input);
      break;
  }
  return 0;
}
