// The provider definition handed to the plugin framework.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "framework/model.h"

namespace provider {

struct ConfiguredProvider;
// A resource's or data source's definition: its callbacks take the configured provider.
using ResourceDefinition = orv::tf::DefinitionFor<ConfiguredProvider>;

// The provider block's arguments and configure callback, the resource types
// and the data sources. The build registers each resource_<name>.cpp and each
// data_source_<name>.cpp: no list of them is kept by hand.
orv::tf::ProviderDefinition Provider();

// What a data_source_<name>.cpp defines as dataSources<Name>(): its data
// sources, each by its type name without the provider's prefix. The service's
// read each anew on every call: nothing is kept between reads.
using DataSourceDefinitions = std::vector<std::pair<std::string, ResourceDefinition>>;

}  // namespace provider
