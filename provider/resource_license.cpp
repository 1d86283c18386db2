#include "provider/resource_license.h"

#include "provider/attribute_schemas.h"
#include "provider/service_call.h"

namespace provider {

using orv::tf::ValueType;

orv::tf::ResourceDefinition resourceLicense() {
  orv::tf::ResourceDefinition def;
  def.description = Markdown("A database licence file uploaded to the orv service, which clusters can refer to.");
  def.attributes = {
      {"name", Required(ValueType::String, OnChange::kReplace, "Name of the licence at the service.")},
      // The licence text is the user's secret.
      {"content", NotReadBack(Sensitive(Required(ValueType::String, OnChange::kReplace,
                                                 "The whole text of the licence file. The service never returns "
                                                 "it: after an import it is taken from the configuration.")))},
  };
  def.create = resourceLicenseCreate;
  def.read = resourceLicenseRead;
  def.del = resourceLicenseDelete;
  def.import = orv::tf::ImportById;
  return def;
}

orv::Status resourceLicenseCreate(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta) {
  apiclient::V1LicenseCreate body;
  body.Name = data.GetString("name");
  body.Content = data.GetString("content");
  auto answer = Write(meta, &Api::V1LicensesPost, body);
  if (!answer.ok()) return answer.takeError();
  answer->LogResponse();
  ORV_RETURN_IF_ERROR(answer->LogJson());
  ORV_RETURN_IF_ERROR(SetCreatedId(data, answer->value.Id, "V1LicensesPost"));
  return ReadKeepingId(resourceLicenseRead, data, meta);
}

orv::Status resourceLicenseRead(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta) {
  auto answer = Refresh(data, meta, &Api::V1LicensesLicenseGet, data.Id());
  if (!answer.ok()) return answer.takeError();
  answer->LogResponse();
  return data.SetString("name", answer->value.Name);
}

orv::Status resourceLicenseDelete(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta) {
  auto answer = Write(meta, &Api::V1LicensesLicenseDelete, data.Id());
  if (!answer.ok()) return answer.takeError();
  answer->LogDump();
  answer->LogResponse();
  return orv::Ok();
}

}  // namespace provider
