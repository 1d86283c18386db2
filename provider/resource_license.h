// orv_license: a licence file uploaded to the service.
#pragma once

#include "framework/schema.h"

namespace provider {

orv::Status resourceLicenseCreate(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta);
orv::Status resourceLicenseRead(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta);
orv::Status resourceLicenseDelete(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta);

}  // namespace provider
