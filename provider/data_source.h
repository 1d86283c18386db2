#pragma once

#include "framework/schema.h"

namespace provider {

// The demonstration data source: echoes its inputs, draws a random number and
// fills an optional attribute with a computed default.
orv::tf::ResourceDefinition dataSource();
orv::Status dataSourceRead(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta);

}  // namespace provider
