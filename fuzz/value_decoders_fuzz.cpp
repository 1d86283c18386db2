// Fuzzes the decoders that read the host's bytes: msgpack values against a
// schema-like type, stored state in JSON, and type descriptions.
#include <cstddef>
#include <cstdint>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto value = orv::tf::DecodeMsgpack(input, StateType());
      if (value.ok()) {
        // What decodes must encode again.
        auto bytes = orv::tf::EncodeMsgpack(*value, StateType());
        if (!bytes.ok()) __builtin_trap();
      }
      break;
    }
    case 1: {
      orv::tf::JsonDecodeOptions options{.dropUnknownAttributes = true, .allowMissingAttributes = true};
      (void)orv::tf::DecodeJson(input, StateType(), options);
      break;
    }
    default:
      (void)Type::FromJson(input);
      break;
  }
  return 0;
}
