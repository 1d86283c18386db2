// orv_license: a database licence file uploaded to the service.
#pragma once

#include "framework/schema.h"

namespace provider {

orv::tf::ResourceDefinition resourceLicense();

orv::Status resourceLicenseCreate(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta);
orv::Status resourceLicenseRead(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta);
orv::Status resourceLicenseDelete(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta);

}  // namespace provider
