// A small host: keeps resource state and runs validate, plan, apply, refresh
// and destroy in the order the real host does, checking each answer as the
// real host checks it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/testhost/plugin_client.h"

namespace testhost {

struct ResourceInstance {
  std::string type;
  Value state;
  std::string privateData;
  bool tainted = false;
  int64_t schemaVersion = 0;  // of the stored state
  Value identity;             // null until the plugin sends one
};

struct Outcome {
  std::string action;  // "create", "update", "replace", "delete", "no-op", "read"
  Value state;         // the state afterwards (null when there is none)
  Diagnostics diagnostics;
  bool ok() const { return !HasErrors(diagnostics); }
};

class TestHost {
 public:
  static Result<std::unique_ptr<TestHost>> Start(const LaunchOptions& options);

  PluginProcess& plugin() { return *plugin_; }
  ProtocolClient& client() { return plugin_->client(); }
  const SchemaResult& schema() const { return schema_; }
  // As a host from Terraform 1.12 asks for them right after the schema.
  const std::map<std::string, IdentitySchemaInfo>& identitySchemas() const { return identitySchemas_; }

  // Asks the plugin to end its work in flight, as the host does on Ctrl-C.
  // Safe from another thread while Apply, Refresh or Destroy runs: the call in
  // flight then returns with what the plugin answers.
  Status Stop() { return client().Stop(); }

  // Validates and configures the provider with an (empty) provider block.
  Result<Diagnostics> Configure();

  // Applies the configuration (a JSON object of attribute values; absent
  // attributes are null) for the resource at `address`.
  Result<Outcome> Apply(const std::string& address, const std::string& type, const std::string& configJson);
  // Refreshes the stored state; an instance that the plugin reports gone is dropped.
  Result<Outcome> Refresh(const std::string& address);
  Result<Outcome> Destroy(const std::string& address);
  // Imports an object by its import id, or by its identity (a JSON object)
  // when `identityJson` is given, then reads it, as an import block does.
  Result<Outcome> Import(const std::string& address, const std::string& type, const std::string& id,
                         const std::string& identityJson = "");
  Result<Outcome> ReadData(const std::string& type, const std::string& configJson);

  // Stores a state as a state file written by an earlier plugin would hold it.
  void PutRawState(const std::string& address, const std::string& type, const std::string& rawJson,
                   const std::string& privateData = "", bool tainted = false, int64_t schemaVersion = 0);

  const std::map<std::string, ResourceInstance>& state() const { return state_; }
  bool has(const std::string& address) const { return state_.count(address) > 0; }
  // What the real host would have reported, one line each.
  const std::vector<std::string>& violations() const { return violations_; }

  Result<Type> StateType(const std::string& type, bool dataSource = false) const;
  // The identity to send for an instance of `type` holding `identity`; none
  // when the type declares no identity.
  std::optional<IdentityArgument> IdentityFor(const std::string& type, const Value& identity) const;
  Result<Value> ConfigValue(const std::string& type, const std::string& json, bool dataSource = false) const;

 private:
  Result<Outcome> PlanAndApply(const std::string& address, const std::string& type, const Value& config,
                               ResourceInstance* prior, const std::string& action);
  void CheckPlan(const std::string& address, const std::string& type, const Value& prior, const Value& config,
                 const PlanResult& plan);
  void CheckApplied(const std::string& address, const Value& planned, const StateResult& applied, bool destroying);
  void CheckIdentity(const std::string& address, const std::string& type, const Value& before, const Value& after,
                     bool mayChange, bool mayBeUnknown, const char* what);
  void CheckWriteOnlyNull(const std::string& address, const std::string& type, const Value& value, const char* what);

  std::unique_ptr<PluginProcess> plugin_;
  SchemaResult schema_;
  std::map<std::string, IdentitySchemaInfo> identitySchemas_;
  std::map<std::string, ResourceInstance> state_;
  std::map<std::string, std::string> rawStates_;
  std::vector<std::string> violations_;
};

}  // namespace testhost
