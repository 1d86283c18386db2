/*
 * Defines a data source whose read needs nothing from the service. dataSource pairs the attribute
 * schemas with dataSourceRead, which copies, draws or fills in the values. The two are tied
 * together only by attribute names written as strings, so a renamed attribute must change in both.
 */
#include "provider/data_source.h"

#include "provider/attribute_schemas.h"
#include "provider/random.h"

namespace provider {

using orv::tf::ValueType;

orv::tf::ResourceDefinition dataSource() {
  orv::tf::ResourceDefinition def;
  def.description = Markdown(
      "A demonstration data source that makes no call to the service: it echoes its inputs and offers a "
      "pseudo-random number.");
  orv::tf::AttributeSchema hasComputedDefault =
      Optional(ValueType::String, OnChange::kUpdate,
               "Left as configured when set to a non-empty string; when unset or set to `\"\"`, the read fills in "
               "`\"default\"`.");
  // Optional and computed together let the configuration set the value and the read fill it in.
  hasComputedDefault.computed = true;
  def.attributes = {
      {"inputs", Optional(ValueType::Map, OnChange::kUpdate, "Any string values; echoed to `outputs`.")},
      {"outputs", Computed(ValueType::Map, "The `inputs` map, unchanged; an empty map when `inputs` is not set.")},
      {"random", Computed(ValueType::String,
                          "A non-negative whole number in decimal, drawn anew on every read. Never use it for "
                          "anything secret.")},
      {"has_computed_default", std::move(hasComputedDefault)},
  };
  def.read = dataSourceRead;
  return def;
}

orv::Status dataSourceRead(orv::tf::InstanceData& data, const orv::tf::ProviderMeta&) {
  // Failed writes are ignored: the read always succeeds.
  (void)data.SetStringMap("outputs", data.GetStringMap("inputs"));
  (void)data.SetString("random", std::to_string(RandomNonNegative()));
  // An empty string becomes "default", while a configured "x" stays "x".
  if (data.GetString("has_computed_default").empty()) (void)data.SetString("has_computed_default", "default");
  // The id is the same on every read, since no remote object supplies one.
  data.SetId("static");
  return orv::Ok();
}

}  // namespace provider
