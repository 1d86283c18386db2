// orv_environment: a named container at the service, bound to an IAM role.
#pragma once

#include "apiclient/models.h"
#include "framework/schema.h"

namespace provider {

orv::tf::ResourceDefinition resourceEnvironment();

orv::Status resourceEnvironmentCreate(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta);
orv::Status resourceEnvironmentRead(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta);
orv::Status resourceEnvironmentDelete(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta);
orv::Status resourceEnvironmentReadResult(orv::tf::InstanceData& data, const apiclient::V1EnvironmentResponse& env);

}  // namespace provider
