/*
 * Carries out create, read, delete and list for one kind of object by calling the service through
 * Write, Read and Refresh. resourceEnvironment() hands the callbacks to the framework. Create
 * stores the new object's id in the Instance, and read and delete later take it from there, since
 * the record itself has no id field. Read and list fill a record through the same mapping
 * function, so both take over a service answer alike.
 */
#include "provider/resource_environment.h"

#include <array>

#include "provider/attribute_schemas.h"
#include "provider/gone.h"
#include "provider/listing.h"
#include "provider/service_call.h"

namespace provider {

using orv::tf::Attribute;
using orv::tf::Instance;

// Both attributes need OnChange::kReplace: the definition below names no update callback, so
// nothing could send a change made in place.
auto Environment::Fields() {
  return std::tuple{
      Attribute("name", &Environment::name, Required(OnChange::kReplace, "Name of the environment.")),
      Attribute("aws_iam_role", &Environment::awsIamRole,
                Required(OnChange::kReplace,
                         "ARN of the AWS IAM role that the environment is bound to. An empty string is accepted and "
                         "sends no role to the service.")),
  };
}

namespace {

orv::tf::Diagnostics ListEnvironments(const orv::tf::NoConfig&, Instance& instance, const ConfiguredProvider& config,
                                      const orv::tf::Found<Environment>& found) {
  return ListRecords(Read(instance, config, &Api::V1EnvironmentsGet), resourceEnvironmentReadResult, found);
}

}  // namespace

ResourceDefinition resourceEnvironment() {
  return orv::tf::Define(orv::tf::Resource<Environment, ConfiguredProvider>{
      .description = Markdown(
          "An environment of the orv service: a named container, bound to an AWS IAM role, in which clusters run."),
      .create = resourceEnvironmentCreate,
      .read = resourceEnvironmentRead,
      .del = resourceEnvironmentDelete,
      .import = orv::tf::ImportById<Environment>,
      .identity = orv::tf::IdentityDefinition{.idDescription = {"Id of the environment at the service."}},
      .list = orv::tf::DefineList(orv::tf::Listing<Environment, ConfiguredProvider, orv::tf::NoConfig>{
          .description = Markdown("The account's environments (`GET /v1/environments`)."),
          .list = ListEnvironments,
      }),
  });
}

orv::Status resourceEnvironmentCreate(Environment& environment, Instance& instance, const ConfiguredProvider& config) {
  apiclient::V1EnvironmentCreate body;
  body.Name = environment.name;
  body.AwsIamRoleArn = environment.awsIamRole;
  auto answer = Write(instance, config, &Api::V1EnvironmentsPost, body);
  const CreateCall create{"V1EnvironmentsPost", "an environment named \"" + environment.name + "\""};
  // A failed create may still leave an id behind: CreateFailed records one when a 2xx answer could
  // not be decoded but its id can be read.
  if (!answer.ok()) return CreateFailed(instance, answer.takeError(), create);
  answer->LogResponse();
  // The environment's own API token is a credential: it stays out of the log.
  static constexpr std::array<std::string_view, 1> kSecret{"api_token"};
  ORV_RETURN_IF_ERROR(answer->LogJson(kSecret));
  return SetCreatedId(instance, answer->value.Id, create);
}

// The order of the conditions matters: ListedAbsent runs only after a 404, so a 503 or a missing
// answer gives false at once. Read is used, not Refresh, which would clear the id of the instance
// passed in.
bool EnvironmentGoneAtService(const Instance& instance, const ConfiguredProvider& config, const std::string& id) {
  auto answer = Read(instance, config, &Api::V1EnvironmentsEnvironmentGet, id);
  return !answer.ok() && AnsweredNotFound(answer.error()) &&
         ListedAbsent(instance, config, id, &Api::V1EnvironmentsGet);
}

orv::tf::Diagnostics resourceEnvironmentRead(Environment& environment, Instance& instance, const ConfiguredProvider& config) {
  // Copied before the call: a failed Refresh empties the instance's id, and RefreshFailed still
  // needs the old one.
  const std::string id = instance.Id();
  auto answer = Refresh(instance, config, &Api::V1EnvironmentsEnvironmentGet, id);
  if (!answer.ok()) return RefreshFailed(answer.takeError(), instance, config, id, &Api::V1EnvironmentsGet);
  answer->LogResponse();
  resourceEnvironmentReadResult(environment, answer->value);
  return orv::Ok();
}

void resourceEnvironmentReadResult(Environment& environment, const apiclient::V1EnvironmentResponse& response) {
  environment.name = response.Name;
  environment.awsIamRole = response.AwsIamRoleArn;
}

orv::Status resourceEnvironmentDelete(Environment&, Instance& instance, const ConfiguredProvider& config) {
  auto answer = Write(instance, config, &Api::V1EnvironmentsEnvironmentDelete, instance.Id());
  // DeleteFailed's result is returned as this callback's own, so it settles how a failed request
  // ends the delete.
  if (!answer.ok()) return DeleteFailed(answer.takeError(), instance, config, &Api::V1EnvironmentsGet);
  answer->LogDump();
  answer->LogResponse();
  return orv::Ok();
}

}  // namespace provider
