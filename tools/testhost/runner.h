// Applies and destroys a parsed configuration through the test host the way
// the real host's apply and destroy commands do, keeping state in a file
// between runs.
#pragma once

#include <chrono>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/testhost/config_file.h"
#include "tools/testhost/host.h"

namespace testhost {

// A value while the configuration is evaluated.
struct HclValue {
  enum class Kind { Null, String, Number, Bool, List, Map };
  Kind kind = Kind::Null;
  std::string text;  // a string, or a number's decimal text
  bool flag = false;
  std::vector<HclValue> items;
  std::map<std::string, HclValue> entries;
  // The value, or a part of it, came from a sensitive variable or attribute.
  bool sensitive = false;
};

// The value as configuration text: "a", 3, true, null, ["a", 1], { "k" = "v" }.
// It does not mask: callers check `sensitive` first.
std::string RenderValue(const HclValue& value);

// What references can see.
struct Scope {
  std::map<std::string, HclValue> variables;
  // Addresses of all resources and data sources of the configuration.
  std::set<std::string> declared;
  // Attributes of those applied or read so far, by address.
  std::map<std::string, std::map<std::string, HclValue>> objects;
};

Result<HclValue> Evaluate(const Expr& expr, const Scope& scope, const std::string& fileName);

// Variables from their defaults, overridden by "NAME=VALUE" assignments; a
// value is read as a number, bool, list or map when the default is one.
Result<std::map<std::string, HclValue>> ResolveVariables(const Configuration& config,
                                                         const std::vector<std::string>& assignments);

// Addresses of the resources and data sources, each after everything it
// refers to. Undeclared references and cycles are errors.
Result<std::vector<std::string>> ApplyOrder(const Configuration& config);

// Addresses ordered so that each comes before those it depends on.
Result<std::vector<std::string>> DestroyOrder(const std::vector<std::string>& addresses,
                                              const std::map<std::string, std::vector<std::string>>& dependencies);

struct RunOptions {
  std::string statePath;                 // the state file
  std::vector<std::string> assignments;  // "NAME=VALUE"
  std::ostream* out = nullptr;           // progress and summaries
  std::ostream* err = nullptr;           // errors and warnings
  std::chrono::milliseconds progressInterval{10000};
};

// terraform.tfstate.json beside the configuration file.
std::string DefaultStatePath(const std::string& configPath);

// Each returns the process exit status: 0, or 1 after printing the errors.
int RunApply(TestHost& host, const Configuration& config, const RunOptions& options);
int RunDestroy(TestHost& host, const Configuration& config, const RunOptions& options);
int RunShow(TestHost& host, const RunOptions& options);

}  // namespace testhost
