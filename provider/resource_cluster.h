// orv_cluster: a database cluster in an environment, created, changed and
// deleted asynchronously by the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/models.h"
#include "framework/model.h"
#include "provider/provider.h"
#include "provider/provider_config.h"

namespace provider {

struct Cluster {
  std::string name;
  std::string environmentId;
  int32_t nodeCount = 0;  // the service's records hold 32-bit numbers
  int32_t storageSize = 0;
  std::string awsInstanceType;
  std::string verticaVersion;
  bool useAwsSpotInstances = false;
  bool disableBackups = false;
  std::string awsVpcId;
  std::string awsSubnetId;
  std::string awsRegion;
  bool enableEonMode = false;
  std::string databaseName;
  std::optional<std::string> databaseMasterPassword;
  std::optional<std::string> databaseMasterPasswordWo;  // write-only: set at create only
  std::optional<int64_t> databaseMasterPasswordWoVersion;
  std::string databaseEndpoint;
  std::optional<std::string> licenseId;
  bool protectedDelete = false;
  std::optional<std::string> sourceDatabaseConfig;
  std::optional<std::string> additionalConfiguration;

  static auto Fields();
  static std::vector<orv::tf::Check<Cluster>> Checks();
};

ResourceDefinition resourceCluster();

orv::Status resourceClusterCreate(Cluster& cluster, orv::tf::Instance& instance, const ConfiguredProvider& config);
orv::Status resourceClusterImport(const std::string& importId, Cluster& cluster, orv::tf::Instance& instance);
// A cluster confirmed gone at the service (see provider/gone.h), or one whose
// latest event is DESTROYED, is dropped from the state with a warning.
orv::tf::Diagnostics resourceClusterRead(Cluster& cluster, orv::tf::Instance& instance, const ConfiguredProvider& config);
orv::Status resourceClusterUpdate(Cluster& cluster, orv::tf::Instance& instance, const ConfiguredProvider& config);
orv::Status resourceClusterDelete(Cluster& cluster, orv::tf::Instance& instance, const ConfiguredProvider& config);
void resourceClusterReadResult(Cluster& cluster, const apiclient::V1ClusterResponse& response);

}  // namespace provider
