#include "provider/resource_environment.h"

#include <array>

#include "provider/attribute_schemas.h"
#include "provider/service_call.h"

namespace provider {

using orv::tf::ValueType;

orv::tf::ResourceDefinition resourceEnvironment() {
  orv::tf::ResourceDefinition def;
  def.description = Markdown(
      "An environment of the orv service: a named container, bound to an AWS IAM role, in which clusters run.");
  def.attributes = {
      {"name", Required(ValueType::String, OnChange::kReplace, "Name of the environment.")},
      {"aws_iam_role", Required(ValueType::String, OnChange::kReplace,
                                "ARN of the AWS IAM role that the environment is bound to. An empty string is "
                                "accepted and sends no role to the service.")},
  };
  def.create = resourceEnvironmentCreate;
  def.read = resourceEnvironmentRead;
  def.del = resourceEnvironmentDelete;
  def.import = orv::tf::ImportById;
  return def;
}

orv::Status resourceEnvironmentCreate(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta) {
  apiclient::V1EnvironmentCreate body;
  body.Name = data.GetString("name");
  body.AwsIamRoleArn = data.GetString("aws_iam_role");
  auto answer = Write(meta, &Api::V1EnvironmentsPost, body);
  if (!answer.ok()) return answer.takeError();
  answer->LogResponse();
  // The environment's own API token is a credential: it stays out of the log.
  static constexpr std::array<std::string_view, 1> kSecret{"api_token"};
  ORV_RETURN_IF_ERROR(answer->LogJson(kSecret));
  return SetCreatedId(data, answer->value.Id, "V1EnvironmentsPost");
}

orv::Status resourceEnvironmentRead(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta) {
  auto answer = Refresh(data, meta, &Api::V1EnvironmentsEnvironmentGet, data.Id());
  if (!answer.ok()) return answer.takeError();
  answer->LogResponse();
  return resourceEnvironmentReadResult(data, answer->value);
}

orv::Status resourceEnvironmentReadResult(orv::tf::InstanceData& data, const apiclient::V1EnvironmentResponse& env) {
  ORV_RETURN_IF_ERROR(data.SetString("name", env.Name));
  ORV_RETURN_IF_ERROR(data.SetString("aws_iam_role", env.AwsIamRoleArn));
  return orv::Ok();
}

orv::Status resourceEnvironmentDelete(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta) {
  auto answer = Write(meta, &Api::V1EnvironmentsEnvironmentDelete, data.Id());
  if (!answer.ok()) return answer.takeError();
  answer->LogDump();
  answer->LogResponse();
  return orv::Ok();
}

}  // namespace provider
