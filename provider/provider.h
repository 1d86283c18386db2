// The provider definition handed to the plugin framework.
#pragma once

#include "framework/schema.h"

namespace provider {

// A new definition: no provider arguments, the resource types, the data
// source and the configure callback.
orv::tf::ProviderDefinition Provider();

}  // namespace provider
