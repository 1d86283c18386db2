#include "provider/provider.h"

#include "config/config.h"
#include "provider/attribute_schemas.h"
#include "provider/provider_config.h"

namespace provider {

// resource_list.inc holds ORV_RESOURCE("<name>", resource<Name>) for every
// provider/resource_<name>.cpp; the build writes it.
#define ORV_RESOURCE(name, factory) orv::tf::ResourceDefinition factory();
#include "provider/resource_list.inc"
#undef ORV_RESOURCE
// data_source_list.inc holds ORV_DATA_SOURCES(dataSources<Name>) for every
// provider/data_source_<name>.cpp.
#define ORV_DATA_SOURCES(factory) DataSourceDefinitions factory();
#include "provider/data_source_list.inc"
#undef ORV_DATA_SOURCES

orv::tf::ProviderDefinition Provider() {
  orv::tf::ProviderDefinition def;
  def.description = Markdown(
      "Manage environments, database clusters and licence files of the orv hosted database service. Credentials "
      "and the API address come from the provider block (`token`, `client_id`, `url`) or, for each one left "
      "unset there, from the environment (`ORV_TOKEN`, `ORV_CLIENT_ID`, `ORV_URL`).");
  const std::string& prefix = config::TypePrefix();
#define ORV_RESOURCE(name, factory) def.resources.emplace(prefix + name, factory());
#include "provider/resource_list.inc"
#undef ORV_RESOURCE
#define ORV_DATA_SOURCES(factory) \
  for (auto& [name, definition] : factory()) def.dataSources.emplace(prefix + name, std::move(definition));
#include "provider/data_source_list.inc"
#undef ORV_DATA_SOURCES
  def.attributes = orv::tf::SchemaOf<ProviderSettings>();
  def.configure = orv::tf::Configure<ProviderSettings, Config>(providerConfigure);
  def.validate = validateProviderSettings;
  return def;
}

}  // namespace provider
