// The naming values from which every external name of the plugin derives.
#pragma once

#include <string>
#include <string_view>

namespace config {

struct Prefixes {
  std::string env;   // environment variables: "ORV_"
  std::string type;  // resource and data-source types: "orv_"
};

// "my-cloud" gives "MY_CLOUD_" and "my_cloud_".
Prefixes DerivePrefixes(std::string_view providerName);

inline constexpr const char* ProviderName = "orv";
inline constexpr const char* ProviderVersion = "v1.2.0";

// Derived once from ProviderName; read-only afterwards.
const std::string& EnvPrefix();
const std::string& TypePrefix();

}  // namespace config
