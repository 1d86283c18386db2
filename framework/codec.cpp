/*
 * Converts values to and from msgpack and JSON, guided by a schema type that is walked in step
 * with the data. On the msgpack side, Pack and Unpack deal with null, unknown and nesting depth
 * first, then hand known values to PackKnown and UnpackKnown, which call back for each child.
 * FromJson and ToJson do the same work in one function each. The encoder and both decoders share a
 * path that grows before a child is visited and shrinks after it succeeds, so an error can say
 * where it arose. A dynamic type carries the value's actual type next to the value in both
 * formats.
 */
#include "framework/codec.h"

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>

namespace orv::tf {
namespace {

// Both decoders count the outermost value as depth 0 and refuse a depth above this, so 64 passes
// and 65 fails.
constexpr int kMaxDepth = 64;

// The outermost value has an empty path and gets no suffix, so its message stands alone.
std::string At(const AttributePath& path) {
  return path.empty() ? std::string() : " at " + PathToString(path);
}

Error PathError(const AttributePath& path, const std::string& what) {
  return Error(what + At(path));
}

std::string KindName(const Type& t) {
  switch (t.kind()) {
    case Type::Kind::String: return "string";
    case Type::Kind::Number: return "number";
    case Type::Kind::Bool: return "bool";
    case Type::Kind::List: return "list";
    case Type::Kind::Set: return "set";
    case Type::Kind::Map: return "map";
    case Type::Kind::Object: return "object";
    case Type::Kind::Tuple: return "tuple";
    case Type::Kind::Dynamic: return "dynamic";
  }
  return "value";
}

// to_chars without a precision gives the shortest text that reads back as the same double.
// CanonicalNumber then brings it to the form used for number texts, which lets PackNumber compare
// the two as strings.
std::string DoubleText(double d) {
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return "0";
  return CanonicalNumber(std::string_view(buf, static_cast<size_t>(ptr - buf)));
}

// Encoding ---------------------------------------------------------------------

using Packer = msgpack::packer<msgpack::sbuffer>;

Status Pack(Packer& pk, const Value& v, const Type& type, AttributePath& path);

// The header announces the length and the body must supply exactly that many bytes, or everything
// after it is misread.
void PackString(Packer& pk, const std::string& s) {
  pk.pack_str(static_cast<uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

// Picks the most compact form that loses nothing: an integer, then a double, then decimal text.
// 0.5 goes out as a double. 18446744073709551615 does not fit int64, and its nearest double prints
// other digits, so it is written as a string, which UnpackNumber accepts as well.
void PackNumber(Packer& pk, const Value& v) {
  if (auto n = v.asInt64()) {
    pk.pack_int64(*n);
    return;
  }
  if (auto d = v.asDouble(); d && std::isfinite(*d) && DoubleText(*d) == v.numberText()) {
    pk.pack_double(*d);
    return;
  }
  PackString(pk, v.numberText());
}

// Expects a value that is neither null nor unknown and whose kind matches the type; Pack sees to
// both. When a child fails, the path is left extended, since the message was already built from it
// and the whole encoding stops.
Status PackKnown(Packer& pk, const Value& v, const Type& type, AttributePath& path) {
  switch (type.kind()) {
    case Type::Kind::String:
      PackString(pk, v.asString());
      return Ok();
    case Type::Kind::Number:
      PackNumber(pk, v);
      return Ok();
    case Type::Kind::Bool:
      if (v.asBool()) pk.pack_true(); else pk.pack_false();
      return Ok();
    case Type::Kind::List:
    case Type::Kind::Set: {
      pk.pack_array(static_cast<uint32_t>(v.items().size()));
      int64_t i = 0;
      for (const auto& item : v.items()) {
        path.push_back({PathStep::Kind::IntKey, {}, i++});
        ORV_RETURN_IF_ERROR(Pack(pk, item, type.element(), path));
        path.pop_back();
      }
      return Ok();
    }
    case Type::Kind::Tuple: {
      // Checked before the loop, which uses the item's position to index the type's elements.
      if (v.items().size() != type.elements().size()) return PathError(path, "wrong number of tuple elements");
      pk.pack_array(static_cast<uint32_t>(v.items().size()));
      for (size_t i = 0; i < v.items().size(); ++i) {
        path.push_back({PathStep::Kind::IntKey, {}, static_cast<int64_t>(i)});
        ORV_RETURN_IF_ERROR(Pack(pk, v.items()[i], type.elements()[i], path));
        path.pop_back();
      }
      return Ok();
    }
    case Type::Kind::Map: {
      pk.pack_map(static_cast<uint32_t>(v.members().size()));
      for (const auto& [key, member] : v.members()) {
        PackString(pk, key);
        path.push_back({PathStep::Kind::StringKey, key, 0});
        ORV_RETURN_IF_ERROR(Pack(pk, member, type.element(), path));
        path.pop_back();
      }
      return Ok();
    }
    case Type::Kind::Object: {
      // Every attribute is written, null ones included, in name order.
      pk.pack_map(static_cast<uint32_t>(type.attributes().size()));
      for (const auto& [name, at] : type.attributes()) {
        PackString(pk, name);
        path.push_back({PathStep::Kind::Attribute, name, 0});
        // The lookup goes from the type to the value, so each pass writes one pair and the total
        // matches the map header. A member that the type does not have is not written.
        auto it = v.members().find(name);
        if (it == v.members().end()) {
          pk.pack_nil();
        } else {
          ORV_RETURN_IF_ERROR(Pack(pk, it->second, at, path));
        }
        path.pop_back();
      }
      return Ok();
    }
    // Pack replaces a dynamic type with the value's own type, so this is reached only when that
    // type is itself dynamic.
    case Type::Kind::Dynamic:
      break;
  }
  return PathError(path, "cannot encode a value of dynamic type");
}

// Null and unknown come before any look at the type, so they are written the same way for every
// type. Under a dynamic type they therefore go out bare, without the pair of type and value.
Status Pack(Packer& pk, const Value& v, const Type& type, AttributePath& path) {
  if (v.isNull()) {
    pk.pack_nil();
    return Ok();
  }
  if (v.isUnknown()) {
    const char zero = 0;
    // An unknown value is an extension of type 0 with a single zero byte as its body. Unpack goes
    // by the extension format alone and reads neither the type number nor the body.
    pk.pack_ext(1, 0);
    pk.pack_ext_body(&zero, 1);
    return Ok();
  }
  if (type.kind() == Type::Kind::Dynamic) {
    // A dynamic value becomes an array of two: its own type as JSON in binary form, then the value
    // encoded by that type. UnpackKnown expects exactly this shape.
    std::string typeJson = v.type().toJson();
    pk.pack_array(2);
    pk.pack_bin(static_cast<uint32_t>(typeJson.size()));
    pk.pack_bin_body(typeJson.data(), static_cast<uint32_t>(typeJson.size()));
    return PackKnown(pk, v, v.type(), path);
  }
  // Compares only the outer kind. Element and attribute types are compared when each child comes
  // through Pack, so an empty list passes whatever its element type is.
  if (v.type().kind() != type.kind()) {
    return PathError(path, "a " + KindName(type) + " is required, not a " + KindName(v.type()));
  }
  return PackKnown(pk, v, type, path);
}

// Decoding ---------------------------------------------------------------------

Result<Value> Unpack(const msgpack::object& o, const Type& type, AttributePath& path, int depth);

Result<std::string> ObjectString(const msgpack::object& o, AttributePath& path) {
  if (o.type != msgpack::type::STR) return PathError(path, "a string is required");
  // Copies the bytes, because the msgpack object may only point into the input buffer.
  return std::string(o.via.str.ptr, o.via.str.size);
}

Result<Value> UnpackNumber(const msgpack::object& o, AttributePath& path) {
  switch (o.type) {
    case msgpack::type::POSITIVE_INTEGER:
      // This tag covers the full unsigned range, so the value is read as u64. Going through text
      // keeps every digit, where a double would round integers above 2^53.
      return Value::NumberText(std::to_string(o.via.u64));
    case msgpack::type::NEGATIVE_INTEGER:
      return Value::NumberText(std::to_string(o.via.i64));
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      // Refuses NaN as well as both infinities. The library widens 32-bit floats, so f64 holds the
      // value for both tags.
      if (!std::isfinite(o.via.f64)) return PathError(path, "infinite numbers are not supported");
      return Value::NumberText(DoubleText(o.via.f64));
    case msgpack::type::STR: {
      std::string_view text(o.via.str.ptr, o.via.str.size);
      // Numbers beyond int64 and double precision arrive as text, as PackNumber writes them. The
      // message quotes at most 40 bytes of bad input to stay short.
      if (!IsDecimalNumber(text)) return PathError(path, "invalid number \"" + std::string(text.substr(0, 40)) + "\"");
      return Value::NumberText(std::string(text));
    }
    default:
      return PathError(path, "a number is required");
  }
}

Result<Value> UnpackKnown(const msgpack::object& o, const Type& type, AttributePath& path, int depth) {
  switch (type.kind()) {
    case Type::Kind::String: {
      auto s = ObjectString(o, path);
      if (!s.ok()) return std::move(s).takeError();
      return Value::String(std::move(*s));
    }
    case Type::Kind::Number:
      return UnpackNumber(o, path);
    case Type::Kind::Bool:
      if (o.type != msgpack::type::BOOLEAN) return PathError(path, "a bool is required");
      return Value::Bool(o.via.boolean);
    case Type::Kind::List:
    case Type::Kind::Set:
    case Type::Kind::Tuple: {
      if (o.type != msgpack::type::ARRAY) return PathError(path, "a " + KindName(type) + " is required");
      // A tuple needs one type per position, so the count must match before the loop indexes the
      // element types. Lists and sets use one element type for any length.
      if (type.kind() == Type::Kind::Tuple && o.via.array.size != type.elements().size()) {
        return PathError(path, "a tuple of " + std::to_string(type.elements().size()) + " elements is required");
      }
      Value::List items;
      items.reserve(o.via.array.size);
      for (uint32_t i = 0; i < o.via.array.size; ++i) {
        path.push_back({PathStep::Kind::IntKey, {}, i});
        const Type& et = type.kind() == Type::Kind::Tuple ? type.elements()[i] : type.element();
        auto item = Unpack(o.via.array.ptr[i], et, path, depth + 1);
        if (!item.ok()) return item;
        path.pop_back();
        items.push_back(std::move(*item));
      }
      if (type.kind() == Type::Kind::List) return Value::ListOf(type.element(), std::move(items));
      if (type.kind() == Type::Kind::Set) return Value::SetOf(type.element(), std::move(items));
      return Value::TupleOf(type.elements(), std::move(items));
    }
    case Type::Kind::Map: {
      if (o.type != msgpack::type::MAP) return PathError(path, "a map is required");
      Value::Map members;
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        // The key is read before the path grows, so a key that is not a string is reported at the
        // map itself.
        auto key = ObjectString(o.via.map.ptr[i].key, path);
        if (!key.ok()) return std::move(key).takeError();
        path.push_back({PathStep::Kind::StringKey, *key, 0});
        auto member = Unpack(o.via.map.ptr[i].val, type.element(), path, depth + 1);
        if (!member.ok()) return member;
        path.pop_back();
        // A repeated key in a map is accepted, and the last value wins.
        members.insert_or_assign(std::move(*key), std::move(*member));
      }
      return Value::MapOf(type.element(), std::move(members));
    }
    case Type::Kind::Object: {
      if (o.type != msgpack::type::MAP) return PathError(path, "an object is required");
      const auto& attrs = type.attributes();
      // Three checks together make sure that each attribute appears exactly once: this count, the
      // name lookup in the loop and the final size check. With attributes a and b, the input a, a
      // passes the count and the lookup but leaves one member, and so fails at the end.
      if (o.via.map.size != attrs.size()) {
        return PathError(path, "an object with " + std::to_string(attrs.size()) + " attributes is required (" +
                                   std::to_string(o.via.map.size) + " given)");
      }
      Value::Map members;
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        auto key = ObjectString(o.via.map.ptr[i].key, path);
        if (!key.ok()) return std::move(key).takeError();
        auto at = attrs.find(*key);
        if (at == attrs.end()) return PathError(path, "unsupported attribute \"" + key->substr(0, 64) + "\"");
        path.push_back({PathStep::Kind::Attribute, *key, 0});
        auto member = Unpack(o.via.map.ptr[i].val, at->second, path, depth + 1);
        if (!member.ok()) return member;
        path.pop_back();
        members.insert_or_assign(std::move(*key), std::move(*member));
      }
      if (members.size() != attrs.size()) return PathError(path, "duplicate object attributes");
      return Value::ObjectOf(type, std::move(members));
    }
    case Type::Kind::Dynamic: {
      // Only a present value comes as a pair. A bare nil or extension was already turned into a
      // null or unknown of dynamic type by Unpack.
      if (o.type != msgpack::type::ARRAY || o.via.array.size != 2) {
        return PathError(path, "a dynamic value must be a type and a value");
      }
      const auto& t = o.via.array.ptr[0];
      // The encoder here writes the type as binary; a plain string is accepted too.
      if (t.type != msgpack::type::BIN && t.type != msgpack::type::STR) return PathError(path, "invalid dynamic type");
      const char* p = t.type == msgpack::type::BIN ? t.via.bin.ptr : t.via.str.ptr;
      uint32_t n = t.type == msgpack::type::BIN ? t.via.bin.size : t.via.str.size;
      auto actual = Type::FromJson(std::string_view(p, n));
      if (!actual.ok()) return PathError(path, actual.error().message());
      // The type inside the pair must be concrete, since it is what the second element is decoded
      // by.
      if (actual->kind() == Type::Kind::Dynamic) return PathError(path, "invalid dynamic type");
      // The result carries the actual type rather than the dynamic one. The wrapper counts as a
      // level, so nested dynamic values use up the depth limit too.
      return Unpack(o.via.array.ptr[1], *actual, path, depth + 1);
    }
  }
  return PathError(path, "unsupported type");
}

// Every nested value passes through here, which makes this the one place that limits recursion.
// Nil and extensions are accepted for any type, so a required attribute that is null is not an
// error at this level.
Result<Value> Unpack(const msgpack::object& o, const Type& type, AttributePath& path, int depth) {
  if (depth > kMaxDepth) return PathError(path, "value nesting is too deep");
  if (o.type == msgpack::type::NIL) return Value::Null(type);
  if (o.type == msgpack::type::EXT) return Value::Unknown(type);  // payloads (refinements) are ignored
  return UnpackKnown(o, type, path, depth);
}

// Returning true tells the library to let strings, binaries and extensions point into the input
// instead of copying them. The unpacked objects are thus valid only as long as the input bytes;
// DecodeMsgpack turns them into values before it returns.
bool LimitedUnpackReference(msgpack::type::object_type, std::size_t, void*) { return true; }

// JSON -------------------------------------------------------------------------

Result<Value> FromJson(const nlohmann::json& j, const Type& type, const JsonDecodeOptions& options,
                       AttributePath& path, int depth) {
  if (depth > kMaxDepth) return PathError(path, "value nesting is too deep");
  if (j.is_null()) return Value::Null(type);
  switch (type.kind()) {
    case Type::Kind::String:
      if (!j.is_string()) return PathError(path, "a string is required");
      return Value::String(j.get<std::string>());
    case Type::Kind::Number:
      // Unsigned must be tested first, because the library also reports unsigned numbers as
      // integers. Read as int64, 18446744073709551615 would turn into -1.
      if (j.is_number_unsigned()) return Value::NumberText(std::to_string(j.get<uint64_t>()));
      if (j.is_number_integer()) return Value::NumberText(std::to_string(j.get<int64_t>()));
      if (j.is_number_float()) return Value::NumberText(DoubleText(j.get<double>()));
      // Takes decimal text as a number, the form ToJson falls back to when a number has neither an
      // integer nor a double form.
      if (j.is_string() && IsDecimalNumber(j.get_ref<const std::string&>())) {
        return Value::NumberText(j.get<std::string>());
      }
      return PathError(path, "a number is required");
    case Type::Kind::Bool:
      if (!j.is_boolean()) return PathError(path, "a bool is required");
      return Value::Bool(j.get<bool>());
    case Type::Kind::List:
    case Type::Kind::Set:
    case Type::Kind::Tuple: {
      if (!j.is_array()) return PathError(path, "a " + KindName(type) + " is required");
      // The loop below indexes the tuple's element types by position, so the lengths have to agree
      // first.
      if (type.kind() == Type::Kind::Tuple && j.size() != type.elements().size()) {
        return PathError(path, "wrong number of tuple elements");
      }
      Value::List items;
      for (size_t i = 0; i < j.size(); ++i) {
        path.push_back({PathStep::Kind::IntKey, {}, static_cast<int64_t>(i)});
        const Type& et = type.kind() == Type::Kind::Tuple ? type.elements()[i] : type.element();
        auto item = FromJson(j[i], et, options, path, depth + 1);
        if (!item.ok()) return item;
        path.pop_back();
        items.push_back(std::move(*item));
      }
      if (type.kind() == Type::Kind::List) return Value::ListOf(type.element(), std::move(items));
      if (type.kind() == Type::Kind::Set) return Value::SetOf(type.element(), std::move(items));
      return Value::TupleOf(type.elements(), std::move(items));
    }
    case Type::Kind::Map: {
      if (!j.is_object()) return PathError(path, "a map is required");
      Value::Map members;
      for (const auto& [key, member] : j.items()) {
        path.push_back({PathStep::Kind::StringKey, key, 0});
        auto v = FromJson(member, type.element(), options, path, depth + 1);
        if (!v.ok()) return v;
        path.pop_back();
        members.emplace(key, std::move(*v));
      }
      return Value::MapOf(type.element(), std::move(members));
    }
    case Type::Kind::Object: {
      if (!j.is_object()) return PathError(path, "an object is required");
      const auto& attrs = type.attributes();
      Value::Map members;
      for (const auto& [key, member] : j.items()) {
        auto at = attrs.find(key);
        if (at == attrs.end()) {
          // Skipped before its value is decoded, so a dropped attribute may hold anything.
          if (options.dropUnknownAttributes) continue;
          return PathError(path, "unsupported attribute \"" + key.substr(0, 64) + "\"");
        }
        path.push_back({PathStep::Kind::Attribute, key, 0});
        auto v = FromJson(member, at->second, options, path, depth + 1);
        if (!v.ok()) return v;
        path.pop_back();
        members.emplace(key, std::move(*v));
      }
      // Only absent attributes are refused here. One that is present with a JSON null was decoded
      // to a null member and counts as given.
      if (!options.allowMissingAttributes) {
        for (const auto& [name, at] : attrs) {
          if (!members.count(name)) return PathError(path, "attribute \"" + name + "\" is required");
        }
      }
      return Value::ObjectOf(type, std::move(members));
    }
    case Type::Kind::Dynamic: {
      // Both keys are confirmed first, because indexing a constant JSON object with an absent key
      // is undefined.
      if (!j.is_object() || !j.contains("type") || !j.contains("value")) {
        return PathError(path, "a dynamic value must have \"type\" and \"value\"");
      }
      // The type is nested JSON here rather than a string, so it is written back to text for the
      // parser that the msgpack side uses too.
      auto actual = Type::FromJson(j["type"].dump());
      if (!actual.ok()) return PathError(path, actual.error().message());
      if (actual->kind() == Type::Kind::Dynamic) return PathError(path, "invalid dynamic type");
      return FromJson(j["value"], *actual, options, path, depth + 1);
    }
  }
  return PathError(path, "unsupported type");
}

// A value that is not known becomes JSON null before any accessor is called, at every level and
// without a type, even where the schema type is dynamic.
nlohmann::json ToJson(const Value& v, const Type& type) {
  if (!v.isKnown()) return nullptr;
  if (type.kind() == Type::Kind::Dynamic) {
    // The type text is parsed so that it nests as JSON instead of becoming a quoted string, which
    // is the shape FromJson reads.
    return nlohmann::json{{"type", nlohmann::json::parse(v.type().toJson())}, {"value", ToJson(v, v.type())}};
  }
  switch (type.kind()) {
    case Type::Kind::String: return v.asString();
    case Type::Kind::Number: {
      // The integer form is tried first: 9007199254740993 keeps its digits, where a double would
      // round it to 9007199254740992.
      if (auto n = v.asInt64()) return *n;
      if (auto d = v.asDouble()) return *d;
      return v.numberText();
    }
    case Type::Kind::Bool: return v.asBool();
    case Type::Kind::List:
    case Type::Kind::Set:
    case Type::Kind::Tuple: {
      auto arr = nlohmann::json::array();
      for (size_t i = 0; i < v.items().size(); ++i) {
        const Type& et = type.kind() == Type::Kind::Tuple ? type.elements()[i] : type.element();
        arr.push_back(ToJson(v.items()[i], et));
      }
      return arr;
    }
    case Type::Kind::Map: {
      auto obj = nlohmann::json::object();
      for (const auto& [key, member] : v.members()) obj[key] = ToJson(member, type.element());
      return obj;
    }
    case Type::Kind::Object: {
      auto obj = nlohmann::json::object();
      // Walks the type's attributes, so the object has a key for each one and none that the type
      // lacks.
      for (const auto& [name, at] : type.attributes()) obj[name] = ToJson(v.attribute(name), at);
      return obj;
    }
    case Type::Kind::Dynamic:
      break;
  }
  return nullptr;
}

}  // namespace

// Bytes written before a failure stay in the local buffer and are dropped; the caller gets either
// a whole encoding or an error.
Result<std::string> EncodeMsgpack(const Value& value, const Type& type) {
  msgpack::sbuffer buffer;
  Packer pk(buffer);
  AttributePath path;
  ORV_RETURN_IF_ERROR(Pack(pk, value, type, path));
  return std::string(buffer.data(), buffer.size());
}

Result<Value> DecodeMsgpack(std::string_view bytes, const Type& type) {
  // No bytes at all read as null, not as malformed input.
  if (bytes.empty()) return Value::Null(type);
  // The library reports broken input and exceeded limits by throwing, and this block turns that
  // into errors. Its depth limit lies a little above kMaxDepth, so that slightly too deep input
  // reaches Unpack, whose error names the path.
  try {
    // Bounds keep hostile input from exhausting memory or the stack.
    msgpack::unpack_limit limit(/*array=*/1u << 20, /*map=*/1u << 20, /*str=*/64u << 20,
                                /*bin=*/64u << 20, /*ext=*/1u << 16, /*depth=*/kMaxDepth + 8);
    std::size_t offset = 0;
    msgpack::object_handle handle =
        msgpack::unpack(bytes.data(), bytes.size(), offset, LimitedUnpackReference, nullptr, limit);
    // The offset now holds the number of bytes used. Anything short of the full length means a
    // second value or stray bytes follow.
    if (offset != bytes.size()) return Error("msgpack value is followed by extra data");
    AttributePath path;
    return Unpack(handle.get(), type, path, 0);
  } catch (const std::bad_alloc&) {
    // bad_alloc is itself a std::exception, so its handler must stay ahead of the general one.
    return Error("msgpack value is too large");
  } catch (const std::exception& e) {
    return Error(std::string("invalid msgpack value: ") + e.what());
  }
}

// With exceptions off, the parser marks bad text as discarded instead of throwing. Empty text is
// not valid JSON, so it is an error here, unlike in DecodeMsgpack.
Result<Value> DecodeJson(std::string_view json, const Type& type, JsonDecodeOptions options) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error("invalid JSON value");
  AttributePath path;
  try {
    return FromJson(j, type, options, path, 0);
  } catch (const std::exception& e) {
    return Error(std::string("invalid JSON value: ") + e.what());
  }
}

std::string EncodeJson(const Value& value, const Type& type) { return ToJson(value, type).dump(); }

}  // namespace orv::tf
