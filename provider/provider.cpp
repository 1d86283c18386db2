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

// A required string that forces replacement; a secret one is sensitive, so
// the host hides it in plans and output.
AttributeSchema RequiredString(bool secret = false) {
  return AttributeSchema{.type = ValueType::String, .required = true, .forceNew = true, .sensitive = secret};
}

// No update, so any change replaces the object.
orv::tf::ResourceDefinition ReplaceOnly(std::vector<std::pair<std::string, AttributeSchema>> attributes,
                                        orv::tf::ResourceCallback create, orv::tf::ResourceCallback read,
                                        orv::tf::ResourceCallback del) {
  orv::tf::ResourceDefinition def;
  def.attributes = std::move(attributes);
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
                        ReplaceOnly({{"name", RequiredString()}, {"aws_iam_role", RequiredString()}},
                                    resourceEnvironmentCreate, resourceEnvironmentRead, resourceEnvironmentDelete));
  def.resources.emplace(prefix + "cluster", resourceCluster());
  // The licence text is the user's secret.
  def.resources.emplace(prefix + "license",
                        ReplaceOnly({{"name", RequiredString()}, {"content", RequiredString(/*secret=*/true)}},
                                    resourceLicenseCreate, resourceLicenseRead, resourceLicenseDelete));
  def.dataSources.emplace(prefix + "data_source", dataSource());
  def.configure = [](orv::tf::InstanceData& providerBlock) { return providerConfigure(providerBlock); };
  return def;
}

}  // namespace provider
