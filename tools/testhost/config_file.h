// A parser for the small part of the host's configuration language that the
// test host applies: variables, one provider, resources, data sources and
// outputs, with literal values, maps, lists and plain references.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace testhost {

using orv::Result;

struct Position {
  int line = 0;
  int column = 0;
};

// "main.tf:3:7"
std::string FormatPosition(const std::string& fileName, Position position);

struct Expr {
  enum class Kind { String, Number, Bool, Null, List, Map, Reference };
  Kind kind = Kind::Null;
  Position position;
  std::string text;  // a string's contents or a number's decimal text
  bool flag = false;
  std::vector<Expr> items;                             // list
  std::vector<std::pair<std::string, Expr>> entries;   // map, as written
  // {"var", NAME}, {TYPE, NAME, ATTR} or {"data", TYPE, NAME, ATTR}
  std::vector<std::string> reference;

  // "TYPE.NAME" or "data.TYPE.NAME" for a reference to a resource or a data
  // source, "" otherwise.
  std::string referencedAddress() const;
};

struct Attribute {
  std::string name;
  Expr value;
  Position position;
};

struct Block {
  std::string type;
  std::vector<std::string> labels;
  std::vector<Attribute> attributes;
  std::vector<Block> blocks;
  Position position;
};

struct Variable {
  std::string name;
  std::optional<Expr> defaultValue;
  bool sensitive = false;
  Position position;
};

// A resource or a data source.
struct ResourceConfig {
  bool data = false;
  std::string type;
  std::string name;
  std::vector<Attribute> attributes;
  std::vector<Block> blocks;
  Position position;

  std::string address() const { return (data ? "data." : "") + type + "." + name; }
};

struct Output {
  std::string name;
  Expr value;
  bool sensitive = false;
  Position position;
};

struct Configuration {
  std::string fileName;  // as given, for messages
  std::vector<Variable> variables;
  std::vector<std::string> providers;
  std::vector<ResourceConfig> resources;  // in file order
  std::vector<Output> outputs;

  const ResourceConfig* find(const std::string& address) const;
  const Variable* findVariable(const std::string& name) const;
};

// Errors read "FILE:LINE:COLUMN: what".
Result<Configuration> ParseConfiguration(std::string_view text, const std::string& fileName);
Result<Configuration> LoadConfiguration(const std::string& path);
// One expression alone (for values given on the command line).
Result<Expr> ParseExpression(std::string_view text, const std::string& fileName);

// Every reference within `expr`, in the order written.
void CollectReferences(const Expr& expr, std::vector<const Expr*>& out);

}  // namespace testhost
