// The version-neutral core of the plugin: what every protocol version's RPCs
// mean, on decoded values. The protocol adapters only translate messages.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/schema.h"
#include "base/stop.h"
#include "framework/value.h"

namespace orv::tf {

// A value as it crossed the wire; an absent value means null.
struct WireValue {
  bool present = false;
  std::string msgpack;
  std::string json;
};

struct AttributeInfo {
  std::string name;
  std::string typeJson;
  bool required = false;
  bool optional = false;
  bool computed = false;
  bool sensitive = false;
  bool writeOnly = false;
  Description description;
};

struct BlockInfo;
struct NestedBlockInfo {
  std::string typeName;
  std::shared_ptr<BlockInfo> block;  // nesting: single
};

struct BlockInfo {
  std::vector<AttributeInfo> attributes;  // sorted by name
  std::vector<NestedBlockInfo> blocks;
  Description description;
};

struct SchemaInfo {
  int64_t version = 0;
  BlockInfo block;
};

struct IdentityAttributeInfo {
  std::string name;
  std::string typeJson;
  bool requiredForImport = false;
  Description description;
};

struct IdentitySchemaInfo {
  int64_t version = 0;
  std::vector<IdentityAttributeInfo> attributes;  // in the identity's order
};

// What the host announces it can take.
struct HostCapabilities {
  bool writeOnlyAttributes = false;
};

class ProviderServer {
 public:
  explicit ProviderServer(ProviderDefinition definition);

  SchemaInfo providerSchema() const;
  std::map<std::string, SchemaInfo> resourceSchemas() const;
  std::map<std::string, SchemaInfo> dataSourceSchemas() const;
  std::vector<std::string> resourceTypes() const;
  std::vector<std::string> dataSourceTypes() const;
  std::map<std::string, IdentitySchemaInfo> identitySchemas() const;
  std::map<std::string, SchemaInfo> listResourceSchemas() const;

  Diagnostics validateProviderConfig(const WireValue& config) const;
  Diagnostics validateResourceConfig(const std::string& typeName, const WireValue& config,
                                     const HostCapabilities& host) const;
  Diagnostics validateDataSourceConfig(const std::string& typeName, const WireValue& config) const;

  struct UpgradeResult {
    std::string state;  // msgpack; empty when there was nothing to upgrade
    Diagnostics diagnostics;
  };
  UpgradeResult upgradeResourceState(const std::string& typeName, int64_t version, const std::string& rawJson,
                                     bool hasFlatmap) const;

  Diagnostics configure(const WireValue& config);

  struct ReadResult {
    std::string newState;
    std::string privateData;
    std::string newIdentity;  // msgpack; empty when there is none
    Diagnostics diagnostics;
  };
  ReadResult readResource(const std::string& typeName, const WireValue& currentState,
                          const std::string& privateData, const WireValue& currentIdentity = {});

  struct PlanResult {
    std::string plannedState;
    std::vector<AttributePath> requiresReplace;
    std::string plannedPrivate;
    std::string plannedIdentity;
    Diagnostics diagnostics;
  };
  PlanResult planResourceChange(const std::string& typeName, const WireValue& priorState,
                                const WireValue& proposedNewState, const WireValue& config,
                                const std::string& priorPrivate);

  struct ApplyResult {
    std::string newState;
    std::string privateData;
    std::string newIdentity;
    Diagnostics diagnostics;
  };
  ApplyResult applyResourceChange(const std::string& typeName, const WireValue& priorState,
                                  const WireValue& plannedState, const WireValue& config,
                                  const std::string& plannedPrivate);

  struct ImportResult {
    std::string state;  // msgpack; empty when nothing was imported
    std::string privateData;
    std::string identity;
    Diagnostics diagnostics;
  };
  // By the import id, or (when the id is empty) by the identity.
  ImportResult importResourceState(const std::string& typeName, const std::string& id,
                                   const WireValue& identity = {}) const;

  struct IdentityUpgradeResult {
    std::string identity;  // msgpack
    Diagnostics diagnostics;
  };
  IdentityUpgradeResult upgradeResourceIdentity(const std::string& typeName, int64_t version,
                                                const std::string& rawJson) const;

  // One event of a listing: an object, or a failure (diagnostics only).
  struct ListEvent {
    std::string identity;  // msgpack
    std::string displayName;
    std::optional<std::string> object;  // msgpack, when the host asked for it
    Diagnostics diagnostics;
  };
  // Sends an event to the host; false when the host wants no more.
  using ListSink = std::function<bool(ListEvent)>;
  void listResource(const std::string& typeName, const WireValue& config, bool includeObject, int64_t limit,
                    const ListSink& send);
  Diagnostics validateListResourceConfig(const std::string& typeName, const WireValue& config) const;

  struct DataSourceResult {
    std::string state;
    Diagnostics diagnostics;
  };
  DataSourceResult readDataSource(const std::string& typeName, const WireValue& config);

  // The host's Stop: interrupts every wait in flight; later requests go on.
  void stop();
  StopBroadcaster& stopBroadcaster() { return stops_; }

 private:
  ProviderMeta meta() const;

  ProviderDefinition definition_;
  mutable std::mutex metaMutex_;
  ProviderMeta meta_;
  StopBroadcaster stops_;
};

// The key under which timeouts travel in the private data, as the
// established SDK stores them.
inline constexpr const char* kTimeoutsPrivateKey = "e2bfb730-ecaa-11e6-8f88-34363bc7c4c0";

// The key under which the private data marks an imported instance: "reading"
// until the host's first read of it succeeds, then "imported" until an apply
// replaces the private data.
inline constexpr const char* kImportPrivateKey = "orv_import";
// Set in a plan's private data when the planned change is one of stored
// values only (what an import could not read, or a null that became its
// type's zero value): the apply records the plan without calling the service.
inline constexpr const char* kRecordOnlyPrivateKey = "orv_record_only";

}  // namespace orv::tf
