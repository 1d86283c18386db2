// orv_environment: a named container at the service, bound to an IAM role.
#pragma once

#include <string>

#include "apiclient/models.h"
#include "framework/model.h"
#include "provider/provider_config.h"

namespace provider {

struct Environment {
  std::string name;
  std::string awsIamRole;

  static auto Fields();
};

orv::tf::ResourceDefinition resourceEnvironment();

orv::Status resourceEnvironmentCreate(Environment& environment, orv::tf::Instance& instance, const Config& config);
orv::Status resourceEnvironmentRead(Environment& environment, orv::tf::Instance& instance, const Config& config);
orv::Status resourceEnvironmentDelete(Environment& environment, orv::tf::Instance& instance, const Config& config);
void resourceEnvironmentReadResult(Environment& environment, const apiclient::V1EnvironmentResponse& response);

}  // namespace provider
