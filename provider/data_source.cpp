#include "provider/data_source.h"

#include "provider/random.h"

namespace provider {

using orv::tf::AttributeSchema;
using orv::tf::ValueType;

orv::tf::ResourceDefinition dataSource() {
  orv::tf::ResourceDefinition def;
  def.attributes = {
      {"inputs", AttributeSchema{.type = ValueType::Map, .optional = true}},
      {"outputs", AttributeSchema{.type = ValueType::Map, .computed = true}},
      {"random", AttributeSchema{.type = ValueType::String, .computed = true}},
      {"has_computed_default", AttributeSchema{.type = ValueType::String, .optional = true, .computed = true}},
  };
  def.read = dataSourceRead;
  return def;
}

orv::Status dataSourceRead(orv::tf::InstanceData& data, const orv::tf::ProviderMeta&) {
  // Failed writes are ignored: the read always succeeds.
  (void)data.SetStringMap("outputs", data.GetStringMap("inputs"));
  (void)data.SetString("random", std::to_string(RandomNonNegative()));
  if (data.GetString("has_computed_default").empty()) (void)data.SetString("has_computed_default", "default");
  data.SetId("static");
  return orv::Ok();
}

}  // namespace provider
