#include "provider/resource_environment.h"

#include <array>

#include "provider/service_call.h"

namespace provider {

orv::Status resourceEnvironmentCreate(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta) {
  auto config = ConfigFrom(meta);
  if (!config.ok()) return config.takeError();
  apiclient::V1EnvironmentCreate body;
  body.Name = data.GetString("name");
  body.AwsIamRoleArn = data.GetString("aws_iam_role");
  auto options = ClientOptions<apiclient::V1EnvironmentsPostOpts>(**config);
  auto result = (*config)->apiClient->DefaultApi.V1EnvironmentsPost(&EmptyContext(), (*config)->token, body, &options);
  if (auto failure = ReportedFailure(result)) return *failure;
  LogResponse(result);
  // The environment's own API token is a credential: it stays out of the log.
  static constexpr std::array<std::string_view, 1> kSecret{"api_token"};
  auto json = apiclient::ToIndentedJson(result.value, kSecret);
  if (!json.ok()) {
    orv::log::Print(json.error().message());
    return json.takeError();
  }
  orv::log::Print(*json);
  auto id = CreatedId(result.value.Id, "V1EnvironmentsPost");
  if (!id.ok()) return id.takeError();
  data.SetId(std::move(*id));
  return orv::Ok();
}

orv::Status resourceEnvironmentRead(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta) {
  auto config = ConfigFrom(meta);
  if (!config.ok()) return config.takeError();
  auto options = ClientOptions<apiclient::V1EnvironmentsEnvironmentGetOpts>(**config);
  const apiclient::RequestContext context = ReadContext(data);
  auto result =
      (*config)->apiClient->DefaultApi.V1EnvironmentsEnvironmentGet(&context, data.Id(), (*config)->token, &options);
  if (result.error) {
    data.SetId("");
    return *ReportedFailure(result);
  }
  LogResponse(result);
  return resourceEnvironmentReadResult(data, result.value);
}

orv::Status resourceEnvironmentReadResult(orv::tf::InstanceData& data, const apiclient::V1EnvironmentResponse& env) {
  ORV_RETURN_IF_ERROR(data.SetString("name", env.Name));
  ORV_RETURN_IF_ERROR(data.SetString("aws_iam_role", env.AwsIamRoleArn));
  return orv::Ok();
}

orv::Status resourceEnvironmentDelete(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta) {
  auto config = ConfigFrom(meta);
  if (!config.ok()) return config.takeError();
  auto options = ClientOptions<apiclient::V1EnvironmentsEnvironmentDeleteOpts>(**config);
  auto result = (*config)->apiClient->DefaultApi.V1EnvironmentsEnvironmentDelete(&EmptyContext(), data.Id(),
                                                                                 (*config)->token, &options);
  if (auto failure = ReportedFailure(result)) return *failure;
  orv::log::Print(apiclient::Dump(result.value));
  LogResponse(result);
  return orv::Ok();
}

}  // namespace provider
