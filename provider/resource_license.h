// orv_license: a database licence file uploaded to the service.
#pragma once

#include <optional>
#include <string>

#include "framework/model.h"
#include "provider/provider.h"
#include "provider/provider_config.h"

namespace provider {

struct License {
  std::string name;
  // The user's secret: never logged, never read back, so unset in the state
  // of an import until the next apply.
  std::optional<std::string> content;

  static auto Fields();
};

ResourceDefinition resourceLicense();

orv::Status resourceLicenseCreate(License& license, orv::tf::Instance& instance, const ConfiguredProvider& config);
orv::tf::Diagnostics resourceLicenseRead(License& license, orv::tf::Instance& instance, const ConfiguredProvider& config);
orv::Status resourceLicenseDelete(License& license, orv::tf::Instance& instance, const ConfiguredProvider& config);

}  // namespace provider
