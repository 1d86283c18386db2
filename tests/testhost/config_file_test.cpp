// The configuration parser: the forms it reads, and each refusal with its
// position.
#include <gtest/gtest.h>

#include <string>

#include "tools/testhost/config_file.h"

namespace {

using testhost::Configuration;
using testhost::Expr;

std::string Show(const Expr& e) {
  switch (e.kind) {
    case Expr::Kind::String: return "\"" + e.text + "\"";
    case Expr::Kind::Number: return e.text;
    case Expr::Kind::Bool: return e.flag ? "true" : "false";
    case Expr::Kind::Null: return "null";
    case Expr::Kind::List: {
      std::string out = "[";
      for (const auto& item : e.items) out += (out.size() > 1 ? "," : "") + Show(item);
      return out + "]";
    }
    case Expr::Kind::Map: {
      std::string out = "{";
      for (const auto& [key, value] : e.entries) out += (out.size() > 1 ? "," : "") + key + "=" + Show(value);
      return out + "}";
    }
    case Expr::Kind::Reference: {
      std::string out;
      for (const auto& part : e.reference) out += (out.empty() ? "" : ".") + part;
      return out;
    }
  }
  return "?";
}

// A compact text of everything the parser kept.
std::string Show(const Configuration& c) {
  std::string out;
  for (const auto& p : c.providers) out += "provider " + p + ";";
  for (const auto& v : c.variables) {
    out += "var " + v.name + (v.defaultValue ? "=" + Show(*v.defaultValue) : "") + (v.sensitive ? " sensitive" : "") +
           ";";
  }
  for (const auto& r : c.resources) {
    out += r.address() + "{";
    for (const auto& a : r.attributes) out += a.name + "=" + Show(a.value) + " ";
    for (const auto& b : r.blocks) {
      out += b.type + "{";
      for (const auto& a : b.attributes) out += a.name + "=" + Show(a.value) + " ";
      out += "} ";
    }
    out += "};";
  }
  for (const auto& o : c.outputs) out += "output " + o.name + "=" + Show(o.value) + (o.sensitive ? " sensitive" : "") + ";";
  return out;
}

struct ValidCase {
  const char* name;
  const char* text;
  const char* parsed;
};

TEST(ConfigFileTest, ReadsTheSupportedForms) {
  const ValidCase cases[] = {
      {"empty file", "", ""},
      {"comments of each kind", "# a\n// b\n/* c\n d */ provider \"orv\" {} # e\n", "provider orv;"},
      {"terraform block with nested blocks and maps is ignored",
       "terraform {\n  required_version = \">= 1.0\"\n  required_providers {\n    orv = {\n      source = \"x/orv\"\n"
       "      version = \"~> 1.0\"\n    }\n  }\n}\n",
       ""},
      {"variable with every argument",
       "variable \"v\" {\n  type = map(object({ a = string, b = optional(number, 1) }))\n"
       "  description = \"d\"\n  default = { k = 1 }\n  sensitive = true\n}\n",
       "var v={k=1} sensitive;"},
      {"variable without default", "variable \"v\" {\n  type = list(string)\n}\n", "var v;"},
      {"resource with a nested block on one line",
       "resource \"orv_cluster\" \"main\" {\n  name = \"n\"\n  timeouts { create = \"10m\" }\n}\n",
       "orv_cluster.main{name=\"n\" timeouts{create=\"10m\" } };"},
      {"labels may be bare names", "resource orv_cluster main {\n}\n", "orv_cluster.main{};"},
      {"references of each kind",
       "data \"orv_x\" \"d\" {\n  a = var.v\n}\nresource \"orv_y\" \"r\" {\n  b = data.orv_x.d.id\n  c = orv_z.q.id\n}\n",
       "data.orv_x.d{a=var.v };orv_y.r{b=data.orv_x.d.id c=orv_z.q.id };"},
      {"escapes and literal template markers", "output \"o\" {\n  value = \"q\\\"b\\\\n\\n t\\t $${x} %%{y}\"\n}\n",
       "output o=\"q\"b\\n\n t\t ${x} %{y}\";"},
      {"numbers, bools and null", "output \"o\" {\n  value = [1, -2.5, 1e3, true, false, null]\n}\n",
       "output o=[1,-2.5,1e3,true,false,null];"},
      {"maps separated by newlines and commas, quoted keys, colons",
       "output \"o\" {\n  value = {\n    a = 1, \"b c\" = 2\n    d: [\n      3,\n      4,\n    ]\n  }\n  sensitive = true\n}\n",
       "output o={a=1,b c=2,d=[3,4]} sensitive;"},
      {"empty list and map", "output \"o\" {\n  value = [{}, []]\n}\n", "output o=[{},[]];"},
      {"CRLF line ends", "provider \"orv\" {}\r\nvariable \"v\" {\r\n  default = \"x\"\r\n}\r\n", "provider orv;var v=\"x\";"},
      {"no newline at the end", "output \"o\" {\n  value = 1\n}", "output o=1;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = testhost::ParseConfiguration(c.text, "f.tf");
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(Show(*parsed), c.parsed);
  }
}

struct ErrorCase {
  const char* name;
  const char* text;
  const char* error;  // the whole message begins with this
};

TEST(ConfigFileTest, RefusesWithThePosition) {
  const ErrorCase cases[] = {
      {"interpolation", "output \"o\" {\n  value = \"a-${var.b}\"\n}\n", "f.tf:2:14: template interpolation"},
      {"template directive", "output \"o\" {\n  value = \"%{if}\"\n}\n", "f.tf:2:12: template directives"},
      {"unterminated string", "output \"o\" {\n  value = \"abc\n}\n", "f.tf:2:11: unterminated string"},
      {"unsupported escape", "output \"o\" {\n  value = \"a\\qb\"\n}\n", "f.tf:2:13: unsupported escape sequence \\q"},
      {"unterminated comment", "/* x\n", "f.tf:1:1: unterminated comment"},
      {"heredoc", "output \"o\" {\n  value = <<EOT\n", "f.tf:2:11: heredoc strings are not supported"},
      {"operator", "output \"o\" {\n  value = 1 + 2\n}\n", "f.tf:2:13: operators"},
      {"conditional", "output \"o\" {\n  value = true ? 1 : 2\n}\n", "f.tf:2:16: operators"},
      {"function call", "output \"o\" {\n  value = upper(\"a\")\n}\n", "f.tf:2:11: function calls are not supported"},
      {"index", "output \"o\" {\n  value = var.l[0]\n}\n", "f.tf:2:16: index expressions are not supported"},
      {"resource reference without attribute", "output \"o\" {\n  value = orv_x.a\n}\n",
       "f.tf:2:11: a reference to a resource needs an attribute"},
      {"data reference too short", "output \"o\" {\n  value = data.orv_x.a\n}\n", "f.tf:2:11: a reference to a data source"},
      {"local value", "output \"o\" {\n  value = local.x\n}\n", "f.tf:2:11: references to \"local\" are not supported"},
      {"unknown keyword", "output \"o\" {\n  value = yes\n}\n", "f.tf:2:11: unknown keyword \"yes\""},
      {"unknown block type", "\nfoo {\n}\n", "f.tf:2:1: unsupported block type \"foo\""},
      {"locals block", "locals {\n}\n", "f.tf:1:1: blocks of type \"locals\" are not supported"},
      {"top-level argument", "x = 1\n", "f.tf:1:1: an argument \"x\" is not expected at the top level"},
      {"meta-argument", "resource \"a\" \"b\" {\n  count = 2\n}\n", "f.tf:2:3: the meta-argument \"count\""},
      {"lifecycle block", "resource \"a\" \"b\" {\n  lifecycle {\n  }\n}\n", "f.tf:2:3: blocks of type \"lifecycle\""},
      {"one label for a resource", "resource \"a\" {\n}\n", "f.tf:1:1: a resource block needs 2 labels"},
      {"invalid name", "resource \"a\" \"1b\" {\n}\n", "f.tf:1:1: invalid name \"1b\""},
      {"duplicate argument", "resource \"a\" \"b\" {\n  x = 1\n  x = 2\n}\n",
       "f.tf:3:3: the argument \"x\" was already set at line 2"},
      {"duplicate resource", "resource \"a\" \"b\" {\n}\nresource \"a\" \"b\" {\n}\n",
       "f.tf:3:1: duplicate resource \"a.b\", first declared at line 1"},
      {"duplicate map key", "output \"o\" {\n  value = { a = 1, a = 2 }\n}\n", "f.tf:2:20: duplicate map key \"a\""},
      {"missing closing brace", "resource \"a\" \"b\" {\n  x = 1\n", "f.tf:3:1: expected \"}\" to close the block"},
      {"two arguments on a line", "resource \"a\" \"b\" {\n  x = 1 y = 2\n}\n", "f.tf:2:9: expected a newline"},
      {"missing equals in a map", "output \"o\" {\n  value = { a 1 }\n}\n", "f.tf:2:15: expected \"=\" after the map key"},
      {"list without commas", "output \"o\" {\n  value = [1 2]\n}\n", "f.tf:2:14: expected \",\" or \"]\""},
      {"reference in a default", "variable \"v\" {\n  default = var.w\n}\n",
       "f.tf:2:13: a variable's default cannot refer to anything"},
      {"unknown type", "variable \"v\" {\n  type = strin\n}\n", "f.tf:2:10: unknown type \"strin\""},
      {"sensitive must be a bool", "variable \"v\" {\n  sensitive = \"yes\"\n}\n",
       "f.tf:2:15: \"sensitive\" must be true or false"},
      {"provider with arguments", "provider \"orv\" {\n  token = \"t\"\n}\n", "f.tf:2:3: the provider block must be empty"},
      {"output without value", "output \"o\" {\n}\n", "f.tf:1:1: the output \"o\" needs a value"},
      {"invalid UTF-8", "# \xff\n", "f.tf:1:3: invalid UTF-8"},
      {"control character", "x\x01", "f.tf:1:2: control characters are not allowed"},
      {"columns count characters", "x = \"\xc3\xa9\" + 1\n", "f.tf:1:9: operators"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = testhost::ParseConfiguration(c.text, "f.tf");
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message().rfind(c.error, 0), 0u) << parsed.error().message();
  }
}

// Hostile nesting ends in an error, not in a stack overflow.
TEST(ConfigFileTest, RefusesDeepNesting) {
  std::string list = "output \"o\" {\n  value = " + std::string(100000, '[') + "\n}\n";
  auto parsed = testhost::ParseConfiguration(list, "f.tf");
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.error().message().find("nested too deeply"), std::string::npos) << parsed.error().message();

  std::string blocks;
  for (int i = 0; i < 100000; ++i) blocks += "a {\n";
  parsed = testhost::ParseConfiguration(blocks, "f.tf");
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.error().message().find("nested too deeply"), std::string::npos) << parsed.error().message();
}

// The string's contents are not repeated in an error: they may be a secret.
TEST(ConfigFileTest, ErrorsDoNotQuoteStrings) {
  auto parsed = testhost::ParseConfiguration("resource \"a\" \"b\" {\n  x = \"hunter2\" \"more\"\n}\n", "f.tf");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message().find("hunter2"), std::string::npos) << parsed.error().message();
  EXPECT_NE(parsed.error().message().find("a string"), std::string::npos) << parsed.error().message();
}

}  // namespace
