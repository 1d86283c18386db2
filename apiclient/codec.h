// Records are declared once: each record lists its fields as descriptors
// (member, member name, JSON key, omit-when-empty), and every rendering here
// is driven by that list: compact JSON for request bodies, indented JSON for
// log lines, XML, the JSON and XML readers, and the one-line record dump.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/result.h"

namespace apiclient {

// A JSON object of no fixed shape: member names to any JSON value. Numbers
// read from an answer are held as double-precision values.
using FreeFormObject = std::map<std::string, nlohmann::json>;

inline constexpr bool kOmitEmpty = true;

template <class Rec, class T>
struct Field {
  T Rec::*member;
  std::string_view name;  // the member's own name (XML elements)
  std::string_view key;   // JSON key; empty: not part of the JSON form
  bool omitEmpty;
};

template <class Rec, class T>
constexpr Field<Rec, T> field(T Rec::*member, std::string_view name, std::string_view key,
                              bool omitEmpty = false) {
  return {member, name, key, omitEmpty};
}

// A record names itself (kName) and lists its fields (fields()).
template <class T>
concept Record = requires {
  { T::kName } -> std::convertible_to<std::string_view>;
  T::fields();
};

template <Record R, class Visit>
constexpr void forEachField(Visit&& visit) {
  std::apply([&](const auto&... f) { (visit(f), ...); }, R::fields());
}

// Visits fields until the visitor returns true; tells whether one did.
template <Record R, class Visit>
constexpr bool anyField(Visit&& visit) {
  return std::apply([&](const auto&... f) { return (visit(f) || ...); }, R::fields());
}

namespace codec {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsRecordList : std::false_type {};
template <Record R>
struct IsRecordList<std::vector<R>> : std::true_type {};

// ---- JSON writing ---------------------------------------------------------

// Appends `text` as a JSON string: quotation mark and backslash escaped, \n \r
// \t, other control characters and < > & U+2028 U+2029 as \u00xx, and every
// byte that is not part of valid UTF-8 as \ufffd.
void AppendJsonString(std::string& out, std::string_view text);

class JsonWriter {
 public:
  // An empty indent writes compactly; otherwise each member and element goes
  // on a line of its own, indented once per level. Members whose key is in
  // `leaveOut` are not written, at any depth.
  explicit JsonWriter(std::string& out, std::string_view indent = {},
                      std::span<const std::string_view> leaveOut = {})
      : out_(out), indent_(indent), leaveOut_(leaveOut) {}

  void write(const std::string& v) { AppendJsonString(out_, v); }
  void write(std::int32_t v) { out_ += std::to_string(v); }
  void write(bool v) { out_ += v ? "true" : "false"; }
  void write(const nlohmann::json& v);
  void write(const std::map<std::string, std::string>& v) { writeMap(v); }
  void write(const FreeFormObject& v) { writeMap(v); }

  template <class T>
  void write(const std::vector<T>& list) {
    out_ += '[';
    bool first = true;
    for (const auto& item : list) {
      beginItem(first);
      write(item);
    }
    end(']', first);
  }

  template <Record R>
  void write(const R& rec) {
    out_ += '{';
    bool first = true;
    forEachField<R>([&](const auto& f) {
      const auto& v = rec.*f.member;
      if (f.key.empty() || (f.omitEmpty && isEmpty(v)) || leftOut(f.key)) return;
      beginItem(first);
      AppendJsonString(out_, f.key);
      out_ += indent_.empty() ? ":" : ": ";
      write(v);
    });
    end('}', first);
  }

  // The first value that has no JSON form (a non-finite number), if any.
  const std::optional<std::string>& error() const { return error_; }

 private:
  template <class M>
  void writeMap(const M& map) {
    out_ += '{';
    bool first = true;
    for (const auto& [key, value] : map) {
      beginItem(first);
      AppendJsonString(out_, key);
      out_ += indent_.empty() ? ":" : ": ";
      write(value);
    }
    end('}', first);
  }

  static bool isEmpty(const std::string& v) { return v.empty(); }
  static bool isEmpty(std::int32_t v) { return v == 0; }
  static bool isEmpty(bool v) { return !v; }
  template <class T>
  static bool isEmpty(const std::vector<T>& v) {
    return v.empty();
  }
  template <class V>
  static bool isEmpty(const std::map<std::string, V>& v) {
    return v.empty();
  }
  template <Record R>
  static bool isEmpty(const R&) {
    return false;  // a nested record is always written
  }

  bool leftOut(std::string_view key) const;
  void beginItem(bool& first);
  void end(char close, bool wasEmpty);
  void newline();

  std::string& out_;
  std::string_view indent_;
  std::span<const std::string_view> leaveOut_;
  int depth_ = 0;
  std::optional<std::string> error_;
};

// ---- JSON reading ---------------------------------------------------------

// A parsed JSON value that keeps object members in document order.
struct JsonNode {
  struct Member;
  enum class Type : std::uint8_t { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsignedInteger = 0;
  double number = 0;
  std::string text;  // a string's value, or a float's literal
  std::vector<JsonNode> items;
  std::vector<Member> members;
  // A number beyond a double's range (its literal in `text`, the offset of its
  // last character in `integer`): an error only where it is read.
  bool outOfRange = false;
};

// An object member: its name and value.
struct JsonNode::Member {
  std::string first;
  JsonNode second;
};

// Parses one JSON value with optional white space around it; nesting deeper
// than 1000 levels is refused. As the service's Go clients read JSON: an
// escaped surrogate that pairs with nothing reads as U+FFFD, and a number
// beyond a double's range is refused only where it is read (what is not read
// is checked for its syntax alone).
orv::Result<JsonNode> ParseJson(std::string_view text);

// Parses as ParseJson does, but when the value is an array hands each element
// to `element` as soon as it is complete and keeps none of them: a long list
// is never held whole as a tree. Otherwise gives the whole value, as ParseJson.
orv::Result<JsonNode> ParseJsonStreamingArray(std::string_view text,
                                              const std::function<void(const JsonNode&)>& element);

// The node as a free-form value (numbers as doubles).
nlohmann::json ToFreeForm(const JsonNode& node);

using orv::EqualFoldAscii;

// Where a value sits, for error texts: "V1ClusterResponse.latest_event.cluster".
struct PathLink {
  const PathLink* parent;
  std::string_view part;
};

class JsonReader {
 public:
  void read(const JsonNode& n, std::string& v, const PathLink* at);
  void read(const JsonNode& n, std::int32_t& v, const PathLink* at);
  void read(const JsonNode& n, bool& v, const PathLink* at);
  void read(const JsonNode& n, FreeFormObject& v, const PathLink* at);

  template <class T>
  void read(const JsonNode& n, std::vector<T>& list, const PathLink* at) {
    if (n.type == JsonNode::Type::Null) {
      list.clear();
      return;
    }
    if (n.type != JsonNode::Type::Array) return mismatch(n, typeName<std::vector<T>>(), at);
    list.clear();
    list.resize(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i) read(n.items[i], list[i], at);
  }

  template <Record R>
  void read(const JsonNode& n, R& rec, const PathLink* at) {
    if (n.type == JsonNode::Type::Null) return;
    if (n.type != JsonNode::Type::Object) return mismatch(n, R::kName, at);
    PathLink root{nullptr, R::kName};
    const PathLink* here = at ? at : &root;
    for (const JsonNode::Member& member : n.members) {
      const std::string& name = member.first;
      const JsonNode& value = member.second;
      // An exact key wins; otherwise a key equal to the name in any letter case.
      for (bool exact : {true, false}) {
        bool taken = anyField<R>([&](const auto& f) {
          if (f.key.empty() || (exact ? f.key != name : !EqualFoldAscii(f.key, name))) return false;
          PathLink link{here, f.key};
          read(value, rec.*f.member, &link);
          return true;
        });
        if (taken) break;
      }
    }
  }

  // The first mismatch between the JSON text and the target, if any.
  const std::optional<std::string>& error() const { return error_; }

  template <class T>
  static std::string typeName() {
    if constexpr (std::is_same_v<T, std::string>) {
      return "string";
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      return "int32";
    } else if constexpr (std::is_same_v<T, bool>) {
      return "bool";
    } else if constexpr (IsVector<T>::value) {
      return "[]" + typeName<typename T::value_type>();
    } else if constexpr (Record<T>) {
      return std::string(T::kName);
    } else {
      return "object";
    }
  }

 private:
  void mismatch(const JsonNode& n, std::string_view type, const PathLink* at);

  std::optional<std::string> error_;
};

// Reads `text` (one JSON value) into `target` by the record's fields. A list
// of records is read element by element as the text is parsed; the errors are
// those of reading it whole (a syntax error first, then the first mismatch).
template <class T>
orv::Status FromJson(std::string_view text, T& target) {
  if constexpr (IsRecordList<T>::value) {
    JsonReader reader;
    std::vector<typename T::value_type> list;
    auto node = ParseJsonStreamingArray(text, [&](const JsonNode& element) {
      list.emplace_back();
      if (!reader.error()) reader.read(element, list.back(), nullptr);
    });
    if (!node.ok()) return std::move(node).takeError();
    if (node->type != JsonNode::Type::Array) reader.read(*node, list, nullptr);
    if (reader.error()) return orv::Error(*reader.error());
    target = std::move(list);
    return orv::Ok();
  }
  auto node = ParseJson(text);
  if (!node.ok()) return std::move(node).takeError();
  JsonReader reader;
  reader.read(*node, target, nullptr);
  if (reader.error()) return orv::Error(*reader.error());
  return orv::Ok();
}

// ---- XML ------------------------------------------------------------------

// Appends text with XML's special characters as character references.
void AppendXmlText(std::string& out, std::string_view text);

struct XmlElement {
  std::string name;
  std::string text;  // character data directly inside the element
  std::vector<XmlElement> children;
};

// Parses the first element of an XML document (prolog, comments, CDATA and
// the predefined and numeric references understood; attributes ignored).
orv::Result<XmlElement> ParseXml(std::string_view text);

class XmlWriter {
 public:
  explicit XmlWriter(std::string& out) : out_(out) {}

  void element(std::string_view name, const std::string& v) { wrap(name, [&] { AppendXmlText(out_, v); }); }
  void element(std::string_view name, std::int32_t v) { wrap(name, [&] { out_ += std::to_string(v); }); }
  void element(std::string_view name, bool v) { wrap(name, [&] { out_ += v ? "true" : "false"; }); }
  template <class T>
  void element(std::string_view name, const std::vector<T>& list) {
    for (const auto& item : list) element(name, item);
  }
  template <Record R>
  void element(std::string_view name, const R& rec) {
    wrap(name, [&] { forEachField<R>([&](const auto& f) { element(f.name, rec.*f.member); }); });
  }

 private:
  template <class Body>
  void wrap(std::string_view name, Body body) {
    out_.append("<").append(name).append(">");
    body();
    out_.append("</").append(name).append(">");
  }

  std::string& out_;
};

class XmlReader {
 public:
  orv::Status read(const XmlElement& e, std::string& v) {
    v = e.text;
    return orv::Ok();
  }
  orv::Status read(const XmlElement& e, std::int32_t& v);
  orv::Status read(const XmlElement& e, bool& v);
  template <class T>
  orv::Status read(const XmlElement& e, std::vector<T>& list) {
    list.emplace_back();
    return read(e, list.back());
  }
  template <Record R>
  orv::Status read(const XmlElement& e, R& rec) {
    for (const auto& child : e.children) {
      orv::Status status;
      anyField<R>([&](const auto& f) {
        if (f.name != child.name) return false;
        status = read(child, rec.*f.member);
        return true;
      });
      if (!status.ok()) return status;
    }
    return orv::Ok();
  }
};

template <class T>
orv::Result<std::string> ToXml(const T& value) {
  std::string out;
  XmlWriter writer(out);
  if constexpr (Record<T>) {
    writer.element(T::kName, value);
  } else if constexpr (IsRecordList<T>::value) {
    writer.element(T::value_type::kName, value);
  } else {
    return orv::Error("xml: unsupported type " + JsonReader::typeName<T>());
  }
  return out;
}

template <class T>
orv::Status FromXml(std::string_view text, T& target) {
  if constexpr (Record<T> || IsRecordList<T>::value) {
    auto root = ParseXml(text);
    if (!root.ok()) return std::move(root).takeError();
    return XmlReader().read(*root, target);
  } else {
    return orv::Error("xml: cannot read into " + JsonReader::typeName<T>());
  }
}

// ---- Value rendering for log lines ------------------------------------------

// A double in its shortest form, with an exponent below 1e-4 or from 1e+06 on.
std::string FormatFloat(double v);

// The default text form of a value: texts unquoted, flags true or false, lists
// "[a b]", records "{v1 v2}" in field order, maps "map[k:v ...]" with keys sorted.
class ValueFormatter {
 public:
  explicit ValueFormatter(std::string& out) : out_(out) {}
  void write(const std::string& v) { out_ += v; }
  void write(std::string_view v) { out_ += v; }
  void write(const char* v) { out_ += v; }
  void write(bool v) { out_ += v ? "true" : "false"; }
  void write(double v) { out_ += FormatFloat(v); }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  void write(T v) {
    out_ += std::to_string(v);
  }
  void write(const nlohmann::json& v);
  template <class T>
  void write(const std::vector<T>& list) {
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out_ += ' ';
      write(list[i]);
    }
    out_ += ']';
  }
  template <class V>
  void write(const std::map<std::string, V>& map) {
    out_ += "map[";
    bool first = true;
    for (const auto& [key, value] : map) {
      if (!first) out_ += ' ';
      first = false;
      out_.append(key).append(":");
      write(value);
    }
    out_ += ']';
  }
  template <Record R>
  void write(const R& rec) {
    out_ += '{';
    bool first = true;
    forEachField<R>([&](const auto& f) {
      if (!first) out_ += ' ';
      first = false;
      write(rec.*f.member);
    });
    out_ += '}';
  }

 private:
  std::string& out_;
};

}  // namespace codec

// ---- Public entry points ------------------------------------------------------

// Compact JSON of a record, list or map (no final line feed).
template <class T>
orv::Result<std::string> ToJson(const T& value) {
  std::string out;
  codec::JsonWriter writer(out);
  writer.write(value);
  if (writer.error()) return orv::Error(*writer.error());
  return out;
}

// JSON for log lines: members indented by four spaces, no line prefix, fields in
// declared order; members named in `leaveOut` are not written.
template <class T>
orv::Result<std::string> ToIndentedJson(const T& value, std::span<const std::string_view> leaveOut = {}) {
  std::string out;
  codec::JsonWriter writer(out, "    ", leaveOut);
  writer.write(value);
  if (writer.error()) return orv::Error(*writer.error());
  return out;
}

// One-line dump of a value: "{id name 3 {time {200} {msg desc}}}", or
// "map[k:v ...]" for a free-form object.
template <class T>
std::string Dump(const T& value) {
  std::string out;
  codec::ValueFormatter(out).write(value);
  return out;
}

}  // namespace apiclient
