#include "provider/provider.h"

#include "config/config.h"
#include "provider/attribute_schemas.h"
#include "provider/data_source.h"
#include "provider/provider_config.h"
#include "provider/resource_cluster.h"
#include "provider/resource_environment.h"
#include "provider/resource_license.h"

namespace provider {

orv::tf::ProviderDefinition Provider() {
  orv::tf::ProviderDefinition def;
  def.description = Markdown(
      "Manage environments, database clusters and licence files of the orv hosted database service. The provider "
      "block takes no arguments: credentials and the API address come from the environment (`ORV_TOKEN`, "
      "`ORV_CLIENT_ID`, `ORV_URL`).");
  const std::string& prefix = config::TypePrefix();
  def.resources.emplace(prefix + "environment", resourceEnvironment());
  def.resources.emplace(prefix + "cluster", resourceCluster());
  def.resources.emplace(prefix + "license", resourceLicense());
  def.dataSources.emplace(prefix + "data_source", dataSource());
  def.configure = [](orv::tf::InstanceData& providerBlock) { return providerConfigure(providerBlock); };
  return def;
}

}  // namespace provider
