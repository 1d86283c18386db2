// The demonstration data source `orv_data_source`, which reads nothing at the
// service: it echoes its inputs, draws a random number and fills an optional
// attribute with a computed default.
#include <map>
#include <optional>
#include <string>

#include "provider/attribute_schemas.h"
#include "provider/provider.h"
#include "provider/random.h"

namespace provider {
namespace {

using orv::tf::Attribute;

// The state of one read: inputs comes from the configuration, outputs and random are always
// overwritten, and hasComputedDefault is overwritten only when empty.
struct DemoData {
  // Optional, so that a map left unset can be told from an empty one; outputs has no such
  // distinction.
  std::optional<std::map<std::string, std::string>> inputs;
  std::map<std::string, std::string> outputs;
  std::string random;
  std::string hasComputedDefault;

  static auto Fields();
};

// The return type is deduced, so this definition must stand before the first use of Fields, which
// is why it precedes DemoDataSource.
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

orv::Status dataSourceRead(DemoData& data, orv::tf::Instance& instance, const orv::tf::NoConfig&) {
  // An unset map becomes an empty one, while {a: "1"} is copied as it is.
  data.outputs = data.inputs.value_or(std::map<std::string, std::string>{});
  data.random = std::to_string(RandomNonNegative());
  // Tests for emptiness, so a configured "" is replaced just as an unset value is.
  if (data.hasComputedDefault.empty()) data.hasComputedDefault = "default";
  // The same id on every read, even though random changes.
  instance.SetId("static");
  return orv::Ok();
}

// NoConfig matches the handler's third parameter: the read needs no configured client.
orv::tf::DefinitionFor<orv::tf::NoConfig> DemoDataSource() {
  return orv::tf::Define(orv::tf::Resource<DemoData, orv::tf::NoConfig>{
      .description = Markdown(
          "A demonstration data source that makes no call to the service: it echoes its inputs and offers a "
          "pseudo-random number."),
      .read = dataSourceRead,
  });
}

}  // namespace

// Registered by the build as orv_data_source.
DataSourceDefinitions dataSourcesDemo() { return {{"data_source", DemoDataSource()}}; }

}  // namespace provider
