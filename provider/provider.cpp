/*
 * Assembles the provider definition from two generated lists. Each list is included twice with a
 * different macro: first to declare the factories, then to call them and register what they return
 * under the provider's type prefix.
 */
#include "provider/provider.h"

#include "naming/naming.h"
#include "provider/attribute_schemas.h"
#include "provider/provider_config.h"

namespace provider {

// resource_list.inc holds ORV_RESOURCE("<name>", resource<Name>) for every
// provider/resource_<name>.cpp; the build writes it.
#define ORV_RESOURCE(name, factory) ResourceDefinition factory();
#include "provider/resource_list.inc"
#undef ORV_RESOURCE
// data_source_list.inc holds ORV_DATA_SOURCES(dataSources<Name>) for every
// provider/data_source_<name>.cpp.
#define ORV_DATA_SOURCES(factory) DataSourceDefinitions factory();
#include "provider/data_source_list.inc"
#undef ORV_DATA_SOURCES

orv::tf::ProviderDefinition Provider() {
  auto provider = orv::tf::TypedProvider<ConfiguredProvider>::Of<ProviderSettings>(providerConfigure);
  provider.setDescription(Markdown(
      "Manage environments, database clusters and licence files of the orv hosted database service. Credentials "
      "and the API address come from the provider block (`token`, `client_id`, `url`) or, for each one left "
      "unset there, from the environment (`ORV_TOKEN`, `ORV_CLIENT_ID`, `ORV_URL`)."));
  const std::string& prefix = naming::TypePrefix();
// An entry ("cluster", resourceCluster) expands here to provider.addResource(prefix + "cluster",
// resourceCluster()).
#define ORV_RESOURCE(name, factory) provider.addResource(prefix + name, factory());
#include "provider/resource_list.inc"
#undef ORV_RESOURCE
// One factory may yield several data sources. The loop keeps the returned vector alive until it
// ends, so each definition can be moved out of it.
#define ORV_DATA_SOURCES(factory) \
  for (auto& [name, definition] : factory()) provider.addDataSource(prefix + name, std::move(definition));
#include "provider/data_source_list.inc"
#undef ORV_DATA_SOURCES
  return std::move(provider).take();
}

}  // namespace provider
