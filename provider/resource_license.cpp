#include "provider/resource_license.h"

#include "provider/service_call.h"

namespace provider {

orv::Status resourceLicenseCreate(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta) {
  auto config = ConfigFrom(meta);
  if (!config.ok()) return config.takeError();
  apiclient::V1LicenseCreate body;
  body.Name = data.GetString("name");
  body.Content = data.GetString("content");
  auto options = ClientOptions<apiclient::V1LicensesPostOpts>(**config);
  auto result = (*config)->apiClient->DefaultApi.V1LicensesPost(&EmptyContext(), (*config)->token, body, &options);
  if (auto failure = ReportedFailure(result)) return *failure;
  LogResponse(result);
  auto json = apiclient::ToIndentedJson(result.value);
  if (!json.ok()) {
    orv::log::Print(json.error().message());
    return json.takeError();
  }
  orv::log::Print(*json);
  auto id = CreatedId(result.value.Id, "V1LicensesPost");
  if (!id.ok()) return id.takeError();
  data.SetId(std::move(*id));
  return ReadKeepingId(resourceLicenseRead, data, meta);
}

orv::Status resourceLicenseRead(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta) {
  auto config = ConfigFrom(meta);
  if (!config.ok()) return config.takeError();
  auto options = ClientOptions<apiclient::V1LicensesLicenseGetOpts>(**config);
  const apiclient::RequestContext context = ReadContext(data);
  auto result = (*config)->apiClient->DefaultApi.V1LicensesLicenseGet(&context, data.Id(), (*config)->token, &options);
  if (result.error) {
    data.SetId("");
    return *ReportedFailure(result);
  }
  LogResponse(result);
  return data.SetString("name", result.value.Name);
}

orv::Status resourceLicenseDelete(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta) {
  auto config = ConfigFrom(meta);
  if (!config.ok()) return config.takeError();
  auto options = ClientOptions<apiclient::V1LicensesLicenseDeleteOpts>(**config);
  auto result =
      (*config)->apiClient->DefaultApi.V1LicensesLicenseDelete(&EmptyContext(), data.Id(), (*config)->token, &options);
  if (auto failure = ReportedFailure(result)) return *failure;
  orv::log::Print(apiclient::Dump(result.value));
  LogResponse(result);
  return orv::Ok();
}

}  // namespace provider
