/*
 * Uploads a licence and later reads, lists or deletes it by the id kept in the Instance. The text
 * travels one way: create sends it, while the reading paths fill in the name alone and leave the
 * content as they found it. Unlike a plain upload, create ends by running the read callback, so
 * the id has to be recorded before that read starts.
 */
#include "provider/resource_license.h"

#include "provider/attribute_schemas.h"
#include "provider/gone.h"
#include "provider/listing.h"
#include "provider/service_call.h"

namespace provider {

using orv::tf::Attribute;
using orv::tf::Instance;

auto License::Fields() {
  return std::tuple{
      Attribute("name", &License::name, Required(OnChange::kReplace, "Name of the licence at the service.")),
      Attribute("content", &License::content,
                NotReadBack(Sensitive(Required(OnChange::kReplace,
                                               "The whole text of the licence file. The service never returns it: "
                                               "after an import it is taken from the configuration.")))),
  };
}

namespace {

// What a read records of a licence: the service never returns its content.
void LicenseReadResult(License& license, const apiclient::V1LicenseResponse& response) { license.name = response.Name; }

// The mapper passed on sets only the name, so it gives a listed licence no content.
orv::tf::Diagnostics ListLicenses(const orv::tf::NoConfig&, Instance& instance, const ConfiguredProvider& config,
                                  const orv::tf::Found<License>& found) {
  return ListRecords(Read(instance, config, &Api::V1LicensesGet), LicenseReadResult, found);
}

}  // namespace

ResourceDefinition resourceLicense() {
  return orv::tf::Define(orv::tf::Resource<License, ConfiguredProvider>{
      .description = Markdown("A database licence file uploaded to the orv service, which clusters can refer to."),
      .create = resourceLicenseCreate,
      .read = resourceLicenseRead,
      .del = resourceLicenseDelete,
      .import = orv::tf::ImportById<License>,
      .identity = orv::tf::IdentityDefinition{.idDescription = {"Id of the licence at the service."}},
      .list = orv::tf::DefineList(orv::tf::Listing<License, ConfiguredProvider, orv::tf::NoConfig>{
          .description = Markdown("The account's licences (`GET /v1/licenses`), without their content."),
          .list = ListLicenses,
      }),
  });
}

orv::Status resourceLicenseCreate(License& license, Instance& instance, const ConfiguredProvider& config) {
  apiclient::V1LicenseCreate body;
  body.Name = license.name;
  body.Content = license.content.value_or("");  // required: set in every create's plan
  auto answer = Write(instance, config, &Api::V1LicensesPost, body);
  const CreateCall create{"V1LicensesPost", "a licence named \"" + license.name + "\""};
  // Returning here skips the read-back, even when CreateFailed could recover an id from an
  // undecodable 2xx answer and has recorded it.
  if (!answer.ok()) return CreateFailed(instance, answer.takeError(), create);
  answer->LogResponse();
  ORV_RETURN_IF_ERROR(answer->LogJson());
  // Has to come before the read, which takes its id from the instance. An id that is refused, such
  // as an empty one or "..", ends the create here.
  ORV_RETURN_IF_ERROR(SetCreatedId(instance, answer->value.Id, create));
  // Called through ReadKeepingId because resourceLicenseRead clears the id when its request fails.
  // A 503 that outlasts the retries would otherwise drop a licence that was just uploaded; this
  // way the id is put back and the error is still returned.
  return ReadKeepingId(resourceLicenseRead, license, instance, config);
}

orv::tf::Diagnostics resourceLicenseRead(License& license, Instance& instance, const ConfiguredProvider& config) {
  // A copy, since Refresh may clear the instance's id before RefreshFailed uses it.
  const std::string id = instance.Id();
  auto answer = Refresh(instance, config, &Api::V1LicensesLicenseGet, id);
  if (!answer.ok()) return RefreshFailed(answer.takeError(), instance, config, id, &Api::V1LicensesGet);
  answer->LogResponse();
  LicenseReadResult(license, answer->value);
  return orv::Ok();
}

orv::Status resourceLicenseDelete(License&, Instance& instance, const ConfiguredProvider& config) {
  auto answer = Write(instance, config, &Api::V1LicensesLicenseDelete, instance.Id());
  if (!answer.ok()) return DeleteFailed(answer.takeError(), instance, config, &Api::V1LicensesGet);
  answer->LogDump();
  answer->LogResponse();
  return orv::Ok();
}

}  // namespace provider
