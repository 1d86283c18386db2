#include "provider/provider.h"

#include "config/config.h"
#include "provider/data_source.h"
#include "provider/provider_config.h"

namespace provider {

orv::tf::ProviderDefinition Provider() {
  orv::tf::ProviderDefinition def;
  const std::string& prefix = config::TypePrefix();
  def.dataSources.emplace(prefix + "data_source", dataSource());
  def.configure = [](orv::tf::InstanceData& providerBlock) { return providerConfigure(providerBlock); };
  return def;
}

}  // namespace provider
