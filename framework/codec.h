// Wire encodings of values: msgpack (the host's preferred form) and JSON (the
// form of stored state). Decoders read outside input: they never crash, they
// bound their work, and their errors name the attribute path.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/value.h"

namespace orv::tf {

// Encodes `value` as a value of `type` (the schema's type: a dynamic type
// wraps the value with its own type).
Result<std::string> EncodeMsgpack(const Value& value, const Type& type);
Result<Value> DecodeMsgpack(std::string_view bytes, const Type& type);

struct JsonDecodeOptions {
  // Stored state may hold attributes that the schema no longer has.
  bool dropUnknownAttributes = false;
  // ... and lack attributes that it gained since; they read as null.
  bool allowMissingAttributes = false;
};
Result<Value> DecodeJson(std::string_view json, const Type& type, JsonDecodeOptions options = {});
// JSON form of a wholly known value (unknowns are written as null).
std::string EncodeJson(const Value& value, const Type& type);

}  // namespace orv::tf
