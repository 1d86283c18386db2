// orv_environment and orv_environments.
#include "provider/attribute_schemas.h"
#include "provider/lookup.h"
#include "provider/provider.h"
#include "provider/resource_environment.h"
#include "provider/service_call.h"

namespace provider {
namespace {

using orv::tf::Attribute;
using orv::tf::Instance;

// An environment as the service records it. The resource's members are filled
// by the resource's own read, so that each means what it means there. The
// read does not return the environment's API token: nothing here holds one.
struct EnvironmentData : Environment {
  // The look-up's arguments, then the environment's: the resource's own
  // `name` cannot be unset, so the look-up's has a member of its own.
  std::optional<std::string> id;
  std::optional<std::string> pickedName;
  std::string createdAt;
  std::string updatedAt;

  static std::vector<orv::tf::Check<EnvironmentData>> Checks() {
    return {PicksOne(&EnvironmentData::id, &EnvironmentData::pickedName)};
  }
  static auto Fields() {
    return std::tuple{
        Attribute("id", &EnvironmentData::id, OptionalComputed("The environment's id at the service.")),
        Attribute("name", &EnvironmentData::pickedName, OptionalComputed("Name of the environment.")),
        Attribute("aws_iam_role", &EnvironmentData::awsIamRole,
                  Computed("ARN of the AWS IAM role that the environment is bound to; `\"\"` when it has none.")),
        Attribute("created_at", &EnvironmentData::createdAt,
                  Computed("When the service created the environment, as the service writes the time.")),
        Attribute("updated_at", &EnvironmentData::updatedAt,
                  Computed("When the service last changed the environment, as the service writes the time.")),
    };
  }
};

// Has no input: the list cannot be narrowed by configuration.
struct EnvironmentList {
  std::string id;
  std::vector<EnvironmentData> environments;

  static auto Fields() {
    return std::tuple{
        Attribute("id", &EnvironmentList::id, Computed("Always `\"environments\"`.")),
        Attribute("environments", &EnvironmentList::environments,
                  Computed("Every environment, in the order the service lists them (the order of creation).")),
    };
  }
};

// The last text is empty because environments lie in nothing else; for clusters it names the
// environment searched. Without such a part the value is the same for every read and can be a
// constant.
const LookedFor kEnvironments{"environment", "environments", ""};

EnvironmentData FromRecord(const apiclient::V1EnvironmentResponse& record) {
  EnvironmentData data;
  resourceEnvironmentReadResult(data, record);
  data.pickedName = data.name;
  data.id = record.Id;
  data.createdAt = record.CreatedAt;
  data.updatedAt = record.UpdatedAt;
  return data;
}

orv::Status ReadEnvironment(EnvironmentData& data, Instance& instance, const ConfiguredProvider& config) {
  auto record = PickRecord(
      data.id, data.pickedName, kEnvironments,
      [&] { return Read(instance, config, &Api::V1EnvironmentsEnvironmentGet, *data.id); },
      [&] { return Read(instance, config, &Api::V1EnvironmentsGet); });
  if (!record.ok()) return record.takeError();
  data = FromRecord(*record);
  return orv::Ok();
}

orv::Status ReadEnvironments(EnvironmentList& list, Instance& instance, const ConfiguredProvider& config) {
  list.id = "environments";
  return ListInto(Read(instance, config, &Api::V1EnvironmentsGet), list.environments, FromRecord);
}

ResourceDefinition dataSourceEnvironment() {
  return DataSourceOf("An environment of the orv service, picked by its `id` or by its `name`.",
                      ReadEnvironment);
}

ResourceDefinition dataSourceEnvironments() {
  return DataSourceOf("Every environment of the orv service.", ReadEnvironments);
}

}  // namespace

// Registered by the build as orv_environment and orv_environments.
DataSourceDefinitions dataSourcesEnvironment() {
  return {{"environment", dataSourceEnvironment()}, {"environments", dataSourceEnvironments()}};
}

}  // namespace provider
