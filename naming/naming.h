// The naming values from which every external name of the plugin derives.
#pragma once

#include <string>
#include <string_view>

namespace naming {

struct Prefixes {
  std::string env;   // environment variables: "ORV_"
  std::string type;  // resource and data-source types: "orv_"
};

// "my-cloud" gives "MY_CLOUD_" and "my_cloud_".
Prefixes DerivePrefixes(std::string_view providerName);

inline constexpr const char* ProviderName = "orv";
#ifndef ORV_VERSION
#error "ORV_VERSION is set by the build (CMake's project version)"
#endif
inline constexpr const char* ProviderVersion = "v" ORV_VERSION;

// Derived once from ProviderName; read-only afterwards.
const std::string& EnvPrefix();
const std::string& TypePrefix();

}  // namespace naming
