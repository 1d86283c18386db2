// The data sources over the service's reads and lists: they refer to what
// exists at the service, made by this configuration or elsewhere. Each reads
// anew on every call: nothing is kept between reads.
#pragma once

#include "framework/schema.h"

namespace provider {

orv::tf::ResourceDefinition dataSourceEnvironment();
orv::tf::ResourceDefinition dataSourceEnvironments();
orv::tf::ResourceDefinition dataSourceCluster();
orv::tf::ResourceDefinition dataSourceClusters();
orv::tf::ResourceDefinition dataSourceLicense();
orv::tf::ResourceDefinition dataSourceLicenses();
orv::tf::ResourceDefinition dataSourceDefaults();

}  // namespace provider
