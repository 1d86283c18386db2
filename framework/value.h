// The host's value model: typed values that may be null or unknown.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace orv::tf {

class Type {
 public:
  enum class Kind { String, Number, Bool, List, Set, Map, Object, Tuple, Dynamic };

  static Type String() { return Type(Kind::String); }
  static Type Number() { return Type(Kind::Number); }
  static Type Bool() { return Type(Kind::Bool); }
  static Type Dynamic() { return Type(Kind::Dynamic); }
  static Type List(Type element) { return Collection(Kind::List, std::move(element)); }
  static Type Set(Type element) { return Collection(Kind::Set, std::move(element)); }
  static Type Map(Type element) { return Collection(Kind::Map, std::move(element)); }
  static Type Object(std::map<std::string, Type> attributes);
  static Type Tuple(std::vector<Type> elements);

  Kind kind() const { return kind_; }
  bool isPrimitive() const {
    return kind_ == Kind::String || kind_ == Kind::Number || kind_ == Kind::Bool;
  }
  bool isCollection() const {
    return kind_ == Kind::List || kind_ == Kind::Set || kind_ == Kind::Map;
  }
  // Element type of a list, set or map.
  const Type& element() const { return *element_; }
  // Attribute types of an object, sorted by name.
  const std::map<std::string, Type>& attributes() const { return *attributes_; }
  const std::vector<Type>& elements() const { return *elements_; }

  // The host's JSON form of the type: "string", ["map","string"], ...
  std::string toJson() const;
  static Result<Type> FromJson(std::string_view json);

  friend bool operator==(const Type& a, const Type& b);

 private:
  explicit Type(Kind kind) : kind_(kind) {}
  static Type Collection(Kind kind, Type element);

  Kind kind_;
  std::shared_ptr<const Type> element_;
  std::shared_ptr<const std::map<std::string, Type>> attributes_;
  std::shared_ptr<const std::vector<Type>> elements_;
};

// A value of a type. Numbers are kept as exact decimal text.
class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;

  Value() : type_(Type::Dynamic()) {}  // null of dynamic type

  static Value Null(Type type) { return Value(std::move(type), State::Null); }
  static Value Unknown(Type type) { return Value(std::move(type), State::Unknown); }
  static Value String(std::string s);
  static Value Bool(bool b);
  static Value Int(int64_t n);
  // `decimal` must be a valid decimal number (see IsDecimalNumber).
  static Value NumberText(std::string decimal);
  static Value ListOf(Type element, List items);
  static Value SetOf(Type element, List items);
  static Value MapOf(Type element, Map items);
  static Value TupleOf(std::vector<Type> types, List items);
  // Builds an object; attributes missing from `values` are null.
  static Value ObjectOf(const Type& type, Map values);

  const Type& type() const { return type_; }
  bool isNull() const { return state_ == State::Null; }
  bool isUnknown() const { return state_ == State::Unknown; }
  bool isKnown() const { return state_ == State::Known; }
  // Known and, recursively, free of unknowns.
  bool isWhollyKnown() const;

  const std::string& asString() const { return text_; }
  bool asBool() const { return flag_; }
  const std::string& numberText() const { return text_; }
  // The number as an int64 when it is an integer in range.
  std::optional<int64_t> asInt64() const;
  std::optional<double> asDouble() const;
  const List& items() const { return items_; }  // list, set, tuple
  const Map& members() const { return members_; }  // map, object

  // Attribute of an object (null of dynamic type when absent).
  const Value& attribute(const std::string& name) const;
  void setAttribute(const std::string& name, Value value);

  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

 private:
  enum class State { Null, Unknown, Known };
  Value(Type type, State state) : type_(std::move(type)), state_(state) {}

  Type type_;
  State state_ = State::Null;
  bool flag_ = false;
  std::string text_;
  List items_;
  Map members_;
};

// A known string "", number 0, false, or empty collection: what a service
// often answers for a value that was never set.
bool IsZeroValue(const Value& v);

bool IsDecimalNumber(std::string_view text);
// Normalises a decimal number text ("1.50" -> "1.5", "1e3" -> "1000").
std::string CanonicalNumber(std::string_view text);

// A step in a path to a nested value, for error texts and diagnostics.
struct PathStep {
  enum class Kind { Attribute, StringKey, IntKey } kind;
  std::string name;
  int64_t index = 0;
};
using AttributePath = std::vector<PathStep>;
std::string PathToString(const AttributePath& path);

}  // namespace orv::tf
