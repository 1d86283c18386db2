// orv_license: a database licence file uploaded to the service.
#pragma once

#include <string>

#include "framework/model.h"
#include "provider/provider_config.h"

namespace provider {

struct License {
  std::string name;
  std::string content;  // the user's secret: never logged, never read back

  static auto Fields();
};

orv::tf::ResourceDefinition resourceLicense();

orv::Status resourceLicenseCreate(License& license, orv::tf::Instance& instance, const Config& config);
orv::tf::Diagnostics resourceLicenseRead(License& license, orv::tf::Instance& instance, const Config& config);
orv::Status resourceLicenseDelete(License& license, orv::tf::Instance& instance, const Config& config);

}  // namespace provider
