// orv_license and orv_licenses: a licence's id, name and times, never its text.
#include "provider/attribute_schemas.h"
#include "provider/lookup.h"
#include "provider/provider.h"
#include "provider/service_call.h"

namespace provider {
namespace {

using orv::tf::Attribute;
using orv::tf::Instance;

// Serves as the argument and result of a single look-up and as the element of the list. It has no
// member for the licence's text, so the text cannot reach the state from here.
struct LicenseData {
  // The look-up's arguments, then the licence's.
  std::optional<std::string> id;
  // Optional like id, because either may be left unset when the other picks the licence.
  std::optional<std::string> name;
  std::string createdAt;
  std::string updatedAt;

  static auto Fields() {
    return std::tuple{
        Attribute("id", &LicenseData::id, OptionalComputed("The licence's id at the service.")),
        Attribute("name", &LicenseData::name, OptionalComputed("Name of the licence at the service.")),
        Attribute("created_at", &LicenseData::createdAt,
                  Computed("When the licence was uploaded, as the service writes the time.")),
        Attribute("updated_at", &LicenseData::updatedAt,
                  Computed("When the service last changed the licence, as the service writes the time.")),
    };
  }
  // The check names the same two members that ReadLicense passes to PickRecord.
  static std::vector<orv::tf::Check<LicenseData>> Checks() { return {PicksOne(&LicenseData::id, &LicenseData::name)}; }
};

struct LicenseList {
  std::string id;
  std::vector<LicenseData> licenses;

  static auto Fields() {
    return std::tuple{
        Attribute("id", &LicenseList::id, Computed("Always `\"licenses\"`.")),
        Attribute("licenses", &LicenseList::licenses,
                  Computed("Every licence, in the order the service lists them (the order of upload).")),
    };
  }
};

// The last part is empty because licences are looked up across the whole service, not within an
// environment.
const LookedFor kLicenses{"licence", "licences", ""};

LicenseData FromRecord(const apiclient::V1LicenseResponse& record) {
  // Filled by position, so the order must match the members of LicenseData. All four are text, and
  // a swap would compile unnoticed.
  return LicenseData{record.Id, record.Name, record.CreatedAt, record.UpdatedAt};
}

orv::Status ReadLicense(LicenseData& data, Instance& instance, const ConfiguredProvider& config) {
  // The first lambda dereferences data.id, so it may run only when an id is set. The second
  // fetches the full list, in which a name has to be found.
  auto record = PickRecord(
      data.id, data.name, kLicenses, [&] { return Read(instance, config, &Api::V1LicensesLicenseGet, *data.id); },
      [&] { return Read(instance, config, &Api::V1LicensesGet); });
  if (!record.ok()) return record.takeError();
  // Overwrites the arguments too: a look-up by name leaves the id filled in.
  data = FromRecord(*record);
  return orv::Ok();
}

orv::Status ReadLicenses(LicenseList& list, Instance& instance, const ConfiguredProvider& config) {
  list.id = "licenses";
  // FromRecord needs nothing but the record, so it is passed as it is, without a lambda.
  return ListInto(Read(instance, config, &Api::V1LicensesGet), list.licenses, FromRecord);
}

// The schema comes from LicenseData, the first parameter of ReadLicense.
ResourceDefinition dataSourceLicense() {
  return DataSourceOf(
      "A licence uploaded to the orv service, picked by its `id` or by its `name`. The service never returns a "
      "licence's text, and this data source does not hold it.",
      ReadLicense);
}

ResourceDefinition dataSourceLicenses() {
  return DataSourceOf("Every licence uploaded to the orv service, without their texts.", ReadLicenses);
}

}  // namespace

// Registered by the build as orv_license and orv_licenses.
DataSourceDefinitions dataSourcesLicense() {
  // One key for the single look-up and one for the list, both without the "orv_" prefix.
  return {{"license", dataSourceLicense()}, {"licenses", dataSourceLicenses()}};
}

}  // namespace provider
