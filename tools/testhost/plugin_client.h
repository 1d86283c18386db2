// Starts a provider plugin exactly as the host's launcher does and speaks its
// protocol (version 5 or 6) with decoded values.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/provider_server.h"
#include "base/result.h"
#include "framework/value.h"

namespace testhost {

using orv::Result;
using orv::Status;
using orv::tf::Diagnostics;
using orv::tf::Type;
using orv::tf::Value;

struct LaunchOptions {
  std::string pluginPath;
  std::vector<int> hostVersions{5, 6};  // what PLUGIN_PROTOCOL_VERSIONS offers
  // Whether resource validation announces that write-only attributes can be
  // taken, as Terraform 1.11 and later do; older hosts send no capabilities.
  bool writeOnlyAttributesAllowed = false;
  bool mutualTls = true;
  bool includeMagicCookie = true;
  // Variables set for the plugin in addition to those of this process, and
  // variables of this process that the plugin must not see.
  std::map<std::string, std::string> environment;
  std::vector<std::string> unsetEnvironment;
  // The real host passes its proxy settings on; a plugin started by a test
  // must not send its requests through the test runner's proxy. Those set in
  // `environment` are passed either way.
  bool inheritProxyVariables = false;
  // Where the plugin's standard error goes ("" inherits ours).
  std::string stderrPath;
  std::chrono::milliseconds startTimeout{60000};
};

// The proxy variables that HTTP clients read, in both spellings.
inline constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                                  "NO_PROXY",   "no_proxy",   "ALL_PROXY",   "all_proxy"};

struct Handshake {
  int coreVersion = 0;
  int protocolVersion = 0;
  std::string network;
  std::string address;
  std::string protocol;
  std::string serverCertificate;  // base64 DER
};

struct AttributeSchemaInfo {
  Type type = Type::String();
  bool required = false, optional = false, computed = false, sensitive = false, writeOnly = false;
  std::string description;
  bool markdown = false;  // the description's kind: markdown, else plain
};
struct BlockSchemaInfo {
  std::map<std::string, AttributeSchemaInfo> attributes;
  std::map<std::string, BlockSchemaInfo> blocks;  // nesting single
  std::string description;
  bool markdown = false;
  Type objectType() const;
};
struct SchemaResult {
  BlockSchemaInfo provider;
  std::map<std::string, BlockSchemaInfo> resources;
  std::map<std::string, BlockSchemaInfo> dataSources;
  std::map<std::string, BlockSchemaInfo> listResources;  // each its `config` block
  std::map<std::string, int64_t> resourceVersions;
  bool schemaOptional = false;
  Diagnostics diagnostics;
};

struct IdentityAttributeInfo {
  Type type = Type::String();
  bool requiredForImport = false, optionalForImport = false;
  std::string description;
};
struct IdentitySchemaInfo {
  int64_t version = 0;
  std::map<std::string, IdentityAttributeInfo> attributes;
  Type objectType() const;
};

// An identity sent beside a state, with the type that decodes the one that
// comes back. A null value is not sent.
struct IdentityArgument {
  Type type;
  Value value;
};

// One event of a listing's stream.
struct ListEvent {
  Value identity;  // null when the event had none
  std::string displayName;
  bool objectPresent = false;
  Value object;
  Diagnostics diagnostics;
};

struct PlanResult {
  Value planned;
  std::vector<orv::tf::AttributePath> requiresReplace;
  std::string plannedPrivate;
  bool legacyTypeSystem = false;
  Value plannedIdentity;  // null when the plugin sent none
  Diagnostics diagnostics;
};
struct StateResult {
  Value state;  // null when the plugin answered with null
  bool present = false;  // whether the plugin sent a value at all
  std::string privateData;
  bool legacyTypeSystem = false;
  Value identity;  // null when the plugin sent none
  Diagnostics diagnostics;
};

// Speaks one protocol version over an established channel.
class ProtocolClient {
 public:
  virtual ~ProtocolClient() = default;
  virtual Result<SchemaResult> GetSchema() = 0;
  virtual Result<Diagnostics> ValidateProviderConfig(const Value& config) = 0;
  virtual Result<Diagnostics> ValidateResourceConfig(const std::string& type, const Value& config) = 0;
  virtual Result<Diagnostics> ValidateDataSourceConfig(const std::string& type, const Value& config) = 0;
  virtual Result<Diagnostics> Configure(const Value& config) = 0;
  virtual Result<StateResult> UpgradeResourceState(const std::string& type, const Type& stateType,
                                                   int64_t version, const std::string& rawJson) = 0;
  // Those that take an identity send it as a host from Terraform 1.12 does,
  // and decode the one that comes back with its type.
  virtual Result<StateResult> ReadResource(const std::string& type, const Type& stateType, const Value& current,
                                           const std::string& privateData,
                                           const IdentityArgument* identity = nullptr) = 0;
  virtual Result<PlanResult> PlanResourceChange(const std::string& type, const Type& stateType, const Value& prior,
                                                const Value& proposed, const Value& config,
                                                const std::string& priorPrivate,
                                                const IdentityArgument* priorIdentity = nullptr) = 0;
  virtual Result<StateResult> ApplyResourceChange(const std::string& type, const Type& stateType, const Value& prior,
                                                  const Value& planned, const Value& config,
                                                  const std::string& plannedPrivate,
                                                  const IdentityArgument* plannedIdentity = nullptr) = 0;
  // The first imported object's state and private data, if the plugin sent
  // one; by the id, or by the identity when one is given.
  virtual Result<StateResult> ImportResourceState(const std::string& type, const Type& stateType,
                                                  const std::string& id,
                                                  const IdentityArgument* identity = nullptr) = 0;
  virtual Result<std::map<std::string, IdentitySchemaInfo>> GetResourceIdentitySchemas() = 0;
  // The upgraded identity, in the result's `identity`.
  virtual Result<StateResult> UpgradeResourceIdentity(const std::string& type, const Type& identityType,
                                                      int64_t version, const std::string& rawJson) = 0;
  virtual Result<Diagnostics> ValidateListResourceConfig(const std::string& type, const Value& config) = 0;
  // Reads the stream to its end, or until `limit` events came, as the host does.
  virtual Result<std::vector<ListEvent>> ListResource(const std::string& type, const Value& config,
                                                      bool includeObject, int64_t limit, const Type& stateType,
                                                      const Type& identityType) = 0;
  virtual Result<StateResult> ReadDataSource(const std::string& type, const Type& stateType,
                                             const Value& config) = 0;
  virtual Status Stop() = 0;
  // Sends raw bytes as a resource configuration, for robustness checks.
  virtual Result<Diagnostics> ValidateResourceRaw(const std::string& type, const std::string& msgpack) = 0;
};

class PluginProcess {
 public:
  static Result<std::unique_ptr<PluginProcess>> Launch(const LaunchOptions& options);
  ~PluginProcess();

  const Handshake& handshake() const { return handshake_; }
  ProtocolClient& client() { return *client_; }
  pid_t pid() const { return pid_; }
  // From just before the process was started until its handshake line was read.
  std::chrono::nanoseconds startToHandshake() const { return startToHandshake_; }
  // The process's resident memory now, in bytes.
  Result<long> ResidentBytes() const;

  // Probes the launcher's side services: whether `service` serves.
  Result<bool> HealthServing(const std::string& service = "plugin");
  Status Shutdown();
  // Waits for the process to end; its exit status, or an error on timeout.
  Result<int> WaitExit(std::chrono::milliseconds timeout);
  // What the plugin wrote to standard output after the handshake line.
  std::string extraStdout();

  // A channel with other credentials, to check who the plugin lets in: the
  // host's certificate, TLS without a client certificate, TLS with a
  // certificate the plugin was not given, or no TLS at all.
  enum class Credentials { Expected, NoClientCertificate, OtherCertificate, Plaintext };
  Result<bool> CanCall(Credentials credentials);

 private:
  PluginProcess() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Handshake handshake_;
  std::unique_ptr<ProtocolClient> client_;
  pid_t pid_ = -1;
  std::chrono::nanoseconds startToHandshake_{0};
};

// Starts the program as Launch starts a plugin and times it from just before
// the start until its first output line; then ends it. Start-up benchmarks
// time a reference program this way too.
Result<std::chrono::nanoseconds> StartToFirstLineOf(const LaunchOptions& options);

// Launches the plugin and returns what it wrote and its exit status, for runs
// that are expected to end by themselves (no magic cookie). This process's
// proxy variables are not passed on.
struct DirectRun {
  int exitStatus = -1;
  std::string stdoutText;
  std::string stderrText;
};
Result<DirectRun> RunWithoutHost(const std::string& pluginPath, std::map<std::string, std::string> environment,
                                 std::vector<std::string> unset = {});

// Parses "1|6|unix|/path|grpc|CERT".
Result<Handshake> ParseHandshake(const std::string& line);

std::string DiagnosticsText(const Diagnostics& diagnostics);
bool HasErrors(const Diagnostics& diagnostics);

}  // namespace testhost
