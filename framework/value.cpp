/*
 * Builds and compares the typed values of the host's value model and converts types to and from
 * JSON. A type is an immutable tree whose nested parts are shared between copies, and a value
 * pairs such a type with a state and with the one payload its kind uses: text, flag, items or
 * members. Decimal text is parsed into digits and an exponent, then printed in one canonical form
 * before a value stores it. Equality and the zero test rely on that form, since they compare
 * numbers as plain strings.
 */
#include "framework/value.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orv::tf {

// Only the pointer that belongs to the kind is set here and in the Object and Tuple factories; the
// others stay null. An accessor such as element() dereferences without a check, so callers must
// look at kind() first. Because the pointee is const, copies of a type can share it.
Type Type::Collection(Kind kind, Type element) {
  Type t(kind);
  t.element_ = std::make_shared<const Type>(std::move(element));
  return t;
}

Type Type::Object(std::map<std::string, Type> attributes) {
  Type t(Kind::Object);
  t.attributes_ = std::make_shared<const std::map<std::string, Type>>(std::move(attributes));
  return t;
}

Type Type::Tuple(std::vector<Type> elements) {
  Type t(Kind::Tuple);
  t.elements_ = std::make_shared<const std::vector<Type>>(std::move(elements));
  return t;
}

// Compares structure, not pointers, so two types built separately are equal when their trees
// match. The kind test must come first: it ensures that both sides hold the pointer dereferenced
// below.
bool operator==(const Type& a, const Type& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Type::Kind::List:
    case Type::Kind::Set:
    case Type::Kind::Map:
      return *a.element_ == *b.element_;
    case Type::Kind::Object:
      return *a.attributes_ == *b.attributes_;
    case Type::Kind::Tuple:
      return *a.elements_ == *b.elements_;
    default:
      return true;
  }
}

namespace {

nlohmann::json TypeToJson(const Type& t) {
  switch (t.kind()) {
    case Type::Kind::String: return "string";
    case Type::Kind::Number: return "number";
    case Type::Kind::Bool: return "bool";
    case Type::Kind::Dynamic: return "dynamic";
    case Type::Kind::List: return nlohmann::json::array({"list", TypeToJson(t.element())});
    case Type::Kind::Set: return nlohmann::json::array({"set", TypeToJson(t.element())});
    case Type::Kind::Map: return nlohmann::json::array({"map", TypeToJson(t.element())});
    case Type::Kind::Object: {
      // Starting from an explicit empty object makes an object type without attributes come out as
      // ["object",{}]; a default json would be null, which TypeFromJson rejects.
      nlohmann::json attrs = nlohmann::json::object();
      for (const auto& [name, at] : t.attributes()) attrs[name] = TypeToJson(at);
      return nlohmann::json::array({"object", attrs});
    }
    case Type::Kind::Tuple: {
      nlohmann::json elems = nlohmann::json::array();
      for (const auto& et : t.elements()) elems.push_back(TypeToJson(et));
      return nlohmann::json::array({"tuple", elems});
    }
  }
  return nullptr;
}

// Inverse of TypeToJson, recursing once per nested type and passing the first error up unchanged.
// A bare string names a primitive or dynamic type; the other kinds are arrays of a kind name and
// its detail, and entries after the second are ignored.
Result<Type> TypeFromJson(const nlohmann::json& j, int depth) {
  // Bounds the recursion on input: the outermost type has depth 0, so 64 levels of nesting below
  // it are accepted and the 65th is an error.
  if (depth > 64) return Error("type nesting is too deep");
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (s == "string") return Type::String();
    if (s == "number") return Type::Number();
    if (s == "bool") return Type::Bool();
    if (s == "dynamic") return Type::Dynamic();
    return Error("unsupported type name \"" + s + "\"");
  }
  // These checks must precede get_ref and j[1] below, as get_ref throws when the json holds
  // another type.
  if (!j.is_array() || j.size() < 2 || !j[0].is_string()) return Error("invalid type description");
  const auto& kind = j[0].get_ref<const std::string&>();
  if (kind == "list" || kind == "set" || kind == "map") {
    auto element = TypeFromJson(j[1], depth + 1);
    if (!element.ok()) return element;
    if (kind == "list") return Type::List(std::move(*element));
    if (kind == "set") return Type::Set(std::move(*element));
    return Type::Map(std::move(*element));
  }
  if (kind == "object") {
    if (!j[1].is_object()) return Error("invalid object type description");
    std::map<std::string, Type> attrs;
    for (const auto& [name, at] : j[1].items()) {
      auto t = TypeFromJson(at, depth + 1);
      if (!t.ok()) return t;
      attrs.emplace(name, std::move(*t));
    }
    return Type::Object(std::move(attrs));
  }
  if (kind == "tuple") {
    if (!j[1].is_array()) return Error("invalid tuple type description");
    std::vector<Type> elems;
    for (const auto& et : j[1]) {
      auto t = TypeFromJson(et, depth + 1);
      if (!t.ok()) return t;
      elems.push_back(std::move(*t));
    }
    return Type::Tuple(std::move(elems));
  }
  return Error("unsupported type kind \"" + kind + "\"");
}

}  // namespace

std::string Type::toJson() const { return TypeToJson(*this).dump(); }

Result<Type> Type::FromJson(std::string_view json) {
  // The false argument turns exceptions off, so malformed text yields a discarded value that
  // becomes an ordinary error.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return Error("invalid type description");
  return TypeFromJson(j, 0);
}

// Decimal numbers ------------------------------------------------------------

namespace {

struct Decimal {
  bool negative = false;
  std::string digits;  // no leading zeros; empty means zero
  long exponent = 0;   // value = digits * 10^exponent
};

// Limits how many zeros FormatDecimal may have to write out, so a short text such as "1e999999"
// can't expand into a huge string.
constexpr long kMaxExponent = 1000;

// Accepts an optional sign, digits with an optional point, and an optional exponent; anything left
// over, spaces included, gives nullopt. ".5" and "5." pass because one digit on either side is
// enough. For "-0120.50e1" the digits are 012050 with two after the point; stripping zeros leaves
// 1205 with one trailing zero removed, so the exponent is 1 - 2 + 1 = 0 and the value is -1205.
std::optional<Decimal> ParseDecimal(std::string_view s) {
  Decimal d;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    d.negative = s[i] == '-';
    ++i;
  }
  bool any = false;
  std::string digits;
  long fraction = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    digits.push_back(s[i++]);
    any = true;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      digits.push_back(s[i++]);
      ++fraction;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  long exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
      eneg = s[i] == '-';
      ++i;
    }
    bool edigits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Further digits are consumed but no longer added once exp reaches 100000, which keeps it
      // below a million and free of overflow.
      if (exp < 100000) exp = exp * 10 + (s[i] - '0');
      ++i;
      edigits = true;
    }
    if (!edigits) return std::nullopt;
    if (eneg) exp = -exp;
  }
  if (i != s.size()) return std::nullopt;
  size_t first = digits.find_first_not_of('0');
  // Zero has a single form, without sign or exponent, so "-0" and "0.00" both print as "0". It
  // returns before the range check, so "0e5000" is valid too.
  if (first == std::string::npos) {
    d.digits.clear();
    d.negative = false;
    return d;
  }
  digits.erase(0, first);
  long trailing = 0;
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++trailing;
  }
  d.digits = digits;
  d.exponent = exp - fraction + trailing;
  // For values of 1 or more, magnitude is the number of digits before the point. "1e999" gives 999
  // + 1 = 1000 and passes, while "1e1000" is refused; at the small end "1e-1000" is the last power
  // of ten accepted.
  long magnitude = d.exponent + static_cast<long>(d.digits.size());
  if (magnitude > kMaxExponent || d.exponent < -kMaxExponent) return std::nullopt;
  return d;
}

// Writes plain notation without an exponent. With digits 1205, exponent 2 appends zeros for
// "120500", exponent -2 puts the point inside for "12.05", and exponent -6 needs 6 - 4 = 2 leading
// zeros for "0.001205".
std::string FormatDecimal(const Decimal& d) {
  if (d.digits.empty()) return "0";
  std::string out = d.negative ? "-" : "";
  long n = static_cast<long>(d.digits.size());
  if (d.exponent >= 0) {
    out += d.digits;
    out.append(static_cast<size_t>(d.exponent), '0');
  } else if (-d.exponent < n) {
    out += d.digits.substr(0, static_cast<size_t>(n + d.exponent));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(n + d.exponent));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-d.exponent - n), '0');
    out += d.digits;
  }
  return out;
}

}  // namespace

bool IsDecimalNumber(std::string_view text) { return ParseDecimal(text).has_value(); }

std::string CanonicalNumber(std::string_view text) {
  auto d = ParseDecimal(text);
  // Text that doesn't parse comes back unchanged, so a caller that needs to detect it must ask
  // IsDecimalNumber first.
  return d ? FormatDecimal(*d) : std::string(text);
}

// Values ---------------------------------------------------------------------

Value Value::String(std::string s) {
  Value v(Type::String(), State::Known);
  v.text_ = std::move(s);
  return v;
}

Value Value::Bool(bool b) {
  Value v(Type::Bool(), State::Known);
  v.flag_ = b;
  return v;
}

Value Value::Int(int64_t n) {
  Value v(Type::Number(), State::Known);
  // to_string already gives the canonical form, with no leading zeros, plus sign or "-0", so it
  // compares equal to the same number made by NumberText.
  v.text_ = std::to_string(n);
  return v;
}

Value Value::NumberText(std::string decimal) {
  Value v(Type::Number(), State::Known);
  v.text_ = CanonicalNumber(decimal);
  return v;
}

Value Value::ListOf(Type element, List items) {
  Value v(Type::List(std::move(element)), State::Known);
  v.items_ = std::move(items);
  return v;
}

// Compares pairwise, since values define equality but no order or hash; the cost grows with the
// square of the item count. The surviving items keep their input order.
Value Value::SetOf(Type element, List items) {
  Value v(Type::Set(std::move(element)), State::Known);
  // Sets hold distinct elements; keep the first of equal ones.
  for (auto& item : items) {
    bool seen = false;
    for (const auto& kept : v.items_) {
      if (kept == item) {
        seen = true;
        break;
      }
    }
    if (!seen) v.items_.push_back(std::move(item));
  }
  return v;
}

Value Value::MapOf(Type element, Map items) {
  Value v(Type::Map(std::move(element)), State::Known);
  v.members_ = std::move(items);
  return v;
}

// The items are not matched against the types here, so the caller must pass the same number in the
// same order.
Value Value::TupleOf(std::vector<Type> types, List items) {
  Value v(Type::Tuple(std::move(types)), State::Known);
  v.items_ = std::move(items);
  return v;
}

// Walks the type's attributes rather than the given values, so the members are exactly the names
// the type declares and extra names are dropped. The type must be an object type, because
// attributes() is dereferenced.
Value Value::ObjectOf(const Type& type, Map values) {
  Value v(type, State::Known);
  for (const auto& [name, at] : type.attributes()) {
    auto it = values.find(name);
    if (it != values.end()) {
      v.members_.emplace(name, std::move(it->second));
    } else {
      v.members_.emplace(name, Null(at));
    }
  }
  return v;
}

// A null counts as wholly known, at the top or nested; only an unknown somewhere in the tree makes
// this false.
bool Value::isWhollyKnown() const {
  if (state_ == State::Unknown) return false;
  for (const auto& item : items_) {
    if (!item.isWhollyKnown()) return false;
  }
  for (const auto& [name, member] : members_) {
    if (!member.isWhollyKnown()) return false;
  }
  return true;
}

std::optional<int64_t> Value::asInt64() const {
  if (!isKnown() || type_.kind() != Type::Kind::Number) return std::nullopt;
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), n);
  // Requiring the whole text to be consumed rejects fractions: "1.5" stops at the point. Values
  // beyond int64 fail through ec. An input like "2.0" works because it was stored as "2".
  if (ec != std::errc() || ptr != text_.data() + text_.size()) return std::nullopt;
  return n;
}

std::optional<double> Value::asDouble() const {
  if (!isKnown() || type_.kind() != Type::Kind::Number) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(text_.c_str(), &end);
  if (end != text_.c_str() + text_.size()) return std::nullopt;
  return d;
}

const Value& Value::attribute(const std::string& name) const {
  // Static so that the returned reference stays valid after the call when the name is absent.
  static const Value kMissing;
  auto it = members_.find(name);
  return it == members_.end() ? kMissing : it->second;
}

void Value::setAttribute(const std::string& name, Value value) {
  auto it = members_.find(name);
  // Assigns only to a name that already exists and silently ignores others, which keeps an
  // object's members in line with its type.
  if (it != members_.end()) it->second = std::move(value);
}

bool operator==(const Value& a, const Value& b) {
  if (a.state_ != b.state_ || !(a.type_ == b.type_)) return false;
  // Nulls of the same type are equal, and so are unknowns of the same type, without looking at any
  // payload.
  if (a.state_ != Value::State::Known) return true;
  switch (a.type_.kind()) {
    case Type::Kind::String:
    case Type::Kind::Number:
      return a.text_ == b.text_;
    case Type::Kind::Bool:
      return a.flag_ == b.flag_;
    // Order is irrelevant for sets. Checking one direction is enough because SetOf leaves distinct
    // items: with equal sizes, finding each item of a in b leaves none of b unmatched.
    case Type::Kind::Set: {
      if (a.items_.size() != b.items_.size()) return false;
      for (const auto& item : a.items_) {
        bool found = false;
        for (const auto& other : b.items_) {
          if (item == other) {
            found = true;
            break;
          }
        }
        if (!found) return false;
      }
      return true;
    }
    default:
      // Lists and tuples fill only items_, maps and objects only members_; the unused container is
      // empty on both sides, so comparing both covers the four kinds.
      return a.items_ == b.items_ && a.members_ == b.members_;
  }
}

// The dot goes only between an attribute and what precedes it, so attribute a, index 0, attribute
// b gives a[0].b with no leading dot.
std::string PathToString(const AttributePath& path) {
  std::string out;
  for (const auto& step : path) {
    switch (step.kind) {
      case PathStep::Kind::Attribute:
        if (!out.empty()) out += '.';
        out += step.name;
        break;
      case PathStep::Kind::StringKey:
        out += "[\"" + step.name + "\"]";
        break;
      case PathStep::Kind::IntKey:
        out += "[" + std::to_string(step.index) + "]";
        break;
    }
  }
  return out;
}

// Null and unknown are not zero values. The comparison with "0" depends on canonical text, and
// objects and tuples are never zero, even when they have no parts.
bool IsZeroValue(const Value& v) {
  if (!v.isKnown()) return false;
  switch (v.type().kind()) {
    case Type::Kind::String: return v.asString().empty();
    case Type::Kind::Number: return v.numberText() == "0";
    case Type::Kind::Bool: return !v.asBool();
    case Type::Kind::List:
    case Type::Kind::Set: return v.items().empty();
    case Type::Kind::Map: return v.members().empty();
    default: return false;
  }
}


}  // namespace orv::tf
