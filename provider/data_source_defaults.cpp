// orv_defaults: what the service offers for new clusters.
#include "provider/attribute_schemas.h"
#include "provider/lookup.h"
#include "provider/provider.h"
#include "provider/service_call.h"

namespace provider {
namespace {

using orv::tf::Attribute;
using orv::tf::Instance;

// A tool command or SQL template that the service offers.
struct DefaultsOperation {
  // The three members are all strings and are filled by position in Operations, so their order
  // here matters.
  std::string key;
  std::string description;
  std::string operation;

  static auto Fields() {
    return std::tuple{
        Attribute("key", &DefaultsOperation::key, Computed("The service's key for it.")),
        Attribute("description", &DefaultsOperation::description, Computed("What it does.")),
        Attribute("operation", &DefaultsOperation::operation, Computed("The command or SQL text itself.")),
    };
  }
};

// The whole answer of one read. Every attribute is computed, so the data source takes no
// arguments.
struct Defaults {
  std::string id;
  std::vector<std::string> verticaVersions;
  // Shares its element type with sqlTemplates, so a new member of DefaultsOperation shows up in
  // both lists.
  std::vector<DefaultsOperation> toolCommands;
  std::vector<DefaultsOperation> sqlTemplates;
  std::vector<std::string> awsInstanceTypes;

  static auto Fields() {
    return std::tuple{
        Attribute("id", &Defaults::id, Computed("Always `\"defaults\"`.")),
        Attribute("vertica_versions", &Defaults::verticaVersions,
                  Computed("Versions of the database software on offer, for a cluster's `vertica_version`.")),
        Attribute("tool_commands", &Defaults::toolCommands,
                  Computed("Tool commands the service can run on a cluster.")),
        Attribute("sql_templates", &Defaults::sqlTemplates, Computed("SQL templates the service offers.")),
        Attribute("aws_instance_types", &Defaults::awsInstanceTypes,
                  Computed("AWS instance types on offer, for a cluster's `aws_instance_type`.")),
    };
  }
};

// Converts one list of the service's operations, keeping its order and length; an empty list gives
// an empty result.
std::vector<DefaultsOperation> Operations(const std::vector<apiclient::V1DefaultsOperation>& offered) {
  std::vector<DefaultsOperation> out;
  // The values go in by position: key, description, operation. Two swapped strings would still
  // compile.
  for (const auto& o : offered) out.push_back(DefaultsOperation{o.Key, o.Description, o.Operation});
  return out;
}

orv::Status ReadDefaults(Defaults& defaults, Instance& instance, const ConfiguredProvider& config) {
  auto answer = Read(instance, config, &Api::V1DefaultsGet);
  // Must precede any use of the answer's value, and returns with defaults untouched.
  if (!answer.ok()) return answer.takeError();
  answer->LogResponse();
  // A reference into answer, which lives to the end of the function; the assignments below copy
  // out of it.
  const apiclient::V1DefaultsResponse& offered = answer->value;
  // A fixed id, as there is one set of defaults and no record to name it.
  defaults.id = "defaults";
  defaults.verticaVersions = offered.Vertica.Versions;
  defaults.toolCommands = Operations(offered.Vertica.ToolCommands);
  defaults.sqlTemplates = Operations(offered.Vertica.SqlTemplates);
  defaults.awsInstanceTypes = offered.Aws.InstanceTypes;
  return orv::Ok();
}

// The schema follows from Defaults, the first parameter of ReadDefaults, as DataSourceOf gets no
// other mention of the type.
ResourceDefinition dataSourceDefaults() {
  return DataSourceOf(
      "What the orv service offers for clusters: database versions, tool commands, SQL templates and AWS "
      "instance types.",
      ReadDefaults);
}

}  // namespace

// Registered by the build as orv_defaults.
DataSourceDefinitions dataSourcesDefaults() {
  return {{"defaults", dataSourceDefaults()}};
}

}  // namespace provider
