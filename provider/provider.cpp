#include "provider/provider.h"

#include "config/config.h"
#include "provider/data_source.h"
#include "provider/provider_config.h"
#include "provider/resource_cluster.h"
#include "provider/resource_environment.h"
#include "provider/resource_license.h"

namespace provider {

using orv::tf::AttributeSchema;
using orv::tf::ValueType;

namespace {

// Both attributes required; no update, so any change replaces the object.
orv::tf::ResourceDefinition TwoRequiredStrings(const char* first, const char* second, orv::tf::ResourceCallback create,
                                               orv::tf::ResourceCallback read, orv::tf::ResourceCallback del) {
  orv::tf::ResourceDefinition def;
  const AttributeSchema required{.type = ValueType::String, .required = true, .forceNew = true};
  def.attributes = {{first, required}, {second, required}};
  def.create = std::move(create);
  def.read = std::move(read);
  def.del = std::move(del);
  return def;
}

}  // namespace

orv::tf::ProviderDefinition Provider() {
  orv::tf::ProviderDefinition def;
  const std::string& prefix = config::TypePrefix();
  def.resources.emplace(prefix + "environment",
                        TwoRequiredStrings("name", "aws_iam_role", resourceEnvironmentCreate, resourceEnvironmentRead,
                                           resourceEnvironmentDelete));
  def.resources.emplace(prefix + "cluster", resourceCluster());
  def.resources.emplace(prefix + "license", TwoRequiredStrings("name", "content", resourceLicenseCreate,
                                                               resourceLicenseRead, resourceLicenseDelete));
  def.dataSources.emplace(prefix + "data_source", dataSource());
  def.configure = [](orv::tf::InstanceData& providerBlock) { return providerConfigure(providerBlock); };
  return def;
}

}  // namespace provider
