// orv_environment: a named container at the service, bound to an IAM role.
#pragma once

#include <string>

#include "apiclient/models.h"
#include "framework/model.h"
#include "provider/provider.h"
#include "provider/provider_config.h"

namespace provider {

struct Environment {
  std::string name;
  std::string awsIamRole;

  static auto Fields();
};

ResourceDefinition resourceEnvironment();

orv::Status resourceEnvironmentCreate(Environment& environment, orv::tf::Instance& instance, const ConfiguredProvider& config);
orv::tf::Diagnostics resourceEnvironmentRead(Environment& environment, orv::tf::Instance& instance,
                                             const ConfiguredProvider& config);
orv::Status resourceEnvironmentDelete(Environment& environment, orv::tf::Instance& instance, const ConfiguredProvider& config);
// Whether the service confirms environment `id` gone: a read answers 404
// and the environments list, answered, does not hold it.
bool EnvironmentGoneAtService(const orv::tf::Instance& instance, const ConfiguredProvider& config, const std::string& id);

void resourceEnvironmentReadResult(Environment& environment, const apiclient::V1EnvironmentResponse& response);

}  // namespace provider
