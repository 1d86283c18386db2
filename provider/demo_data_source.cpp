/*
 * Declares a data source through a typed model and reads it without calling the service. Fields
 * binds attribute names to the members of DemoData, and dataSource joins that model with
 * dataSourceRead. The read works on the members alone, so attribute names appear only in Fields.
 */
#include "provider/demo_data_source.h"

#include "provider/attribute_schemas.h"
#include "provider/random.h"

namespace provider {

using orv::tf::Attribute;

// The deduced return type means that Fields can be used only after this definition, so it stays
// above dataSource.
auto DemoData::Fields() {
  return std::tuple{
      Attribute("inputs", &DemoData::inputs, Optional("Any string values; echoed to `outputs`.")),
      Attribute("outputs", &DemoData::outputs,
                Computed("The `inputs` map, unchanged; an empty map when `inputs` is not set.")),
      Attribute("random", &DemoData::random,
                Computed("A non-negative whole number in decimal, drawn anew on every read. Never use it for anything "
                         "secret.")),
      Attribute("has_computed_default", &DemoData::hasComputedDefault,
                OptionalComputed("Left as configured when set to a non-empty string; when unset or set to `\"\"`, the "
                                 "read fills in `\"default\"`.")),
  };
}

orv::tf::ResourceDefinition dataSource() {
  return orv::tf::Define(orv::tf::Resource<DemoData, orv::tf::NoConfig>{
      .description = Markdown(
          "A demonstration data source that makes no call to the service: it echoes its inputs and offers a "
          "pseudo-random number."),
      .read = dataSourceRead,
  });
}

orv::Status dataSourceRead(DemoData& data, orv::tf::Instance& instance, const orv::tf::NoConfig&) {
  // inputs is a plain map, so an empty one gives an empty outputs.
  data.outputs = data.inputs;
  data.random = std::to_string(RandomNonNegative());
  if (data.hasComputedDefault.empty()) data.hasComputedDefault = "default";
  // A constant id, as no remote object provides one.
  instance.SetId("static");
  return orv::Ok();
}

}  // namespace provider
