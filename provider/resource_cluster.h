// orv_cluster: a database cluster in an environment, created, changed and
// deleted asynchronously by the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "apiclient/models.h"
#include "framework/model.h"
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
  std::string databaseMasterPassword;
  std::optional<std::string> databaseMasterPasswordWo;  // write-only: set at create only
  int64_t databaseMasterPasswordWoVersion = 0;
  std::string databaseEndpoint;
  std::string licenseId;
  bool protectedDelete = false;
  std::string sourceDatabaseConfig;
  std::string additionalConfiguration;

  static auto Fields();
};

orv::tf::ResourceDefinition resourceCluster();

orv::Status resourceClusterCreate(Cluster& cluster, orv::tf::Instance& instance, const Config& config);
orv::Status resourceClusterImport(const std::string& importId, Cluster& cluster, orv::tf::Instance& instance);
// A cluster confirmed gone at the service (see provider/gone.h), or one whose
// latest event is DESTROYED, is dropped from the state with a warning.
orv::tf::Diagnostics resourceClusterRead(Cluster& cluster, orv::tf::Instance& instance, const Config& config);
orv::Status resourceClusterUpdate(Cluster& cluster, orv::tf::Instance& instance, const Config& config);
orv::Status resourceClusterDelete(Cluster& cluster, orv::tf::Instance& instance, const Config& config);
void resourceClusterReadResult(Cluster& cluster, const apiclient::V1ClusterResponse& response);

}  // namespace provider
