// orv_cluster: a database cluster in an environment, created, changed and
// deleted asynchronously by the service.
#pragma once

#include "apiclient/models.h"
#include "framework/schema.h"
#include "provider/provider_config.h"

namespace provider {

orv::tf::ResourceDefinition resourceCluster();

orv::Status resourceClusterCreate(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta);
orv::Status resourceClusterImport(const std::string& importId, orv::tf::InstanceData& data);
orv::Status resourceClusterRead(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta);
orv::Status resourceClusterUpdate(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta);
orv::Status resourceClusterDelete(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta);
orv::Status resourceClusterReadResult(orv::tf::InstanceData& data, const apiclient::V1ClusterResponse& cluster);

}  // namespace provider
