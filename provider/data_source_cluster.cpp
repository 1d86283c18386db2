// orv_cluster and orv_clusters.
#include "cluster_status/cluster_status.h"
#include "provider/attribute_schemas.h"
#include "provider/lookup.h"
#include "provider/provider.h"
#include "provider/resource_cluster.h"
#include "provider/service_call.h"

namespace provider {
namespace {

using orv::tf::Attribute;
using orv::tf::Instance;

// A cluster as the service records it. The resource's members are filled by
// the resource's own read (`disable_backups` is the negation of the service's
// flag there too); what the service never returns is not here.
struct ClusterData : Cluster {
  // The look-up's arguments, then the cluster's: the resource's own `name`
  // cannot be unset, so the look-up's has a member of its own.
  std::optional<std::string> id;
  // Backs the `name` attribute. It is an argument before the read and holds the record's name
  // after it, copied from the inherited member in FromRecord.
  std::optional<std::string> pickedName;
  std::string createdAt;
  std::string updatedAt;
  // Starts as false, so a ClusterData that no record has filled does not claim an available
  // database.
  bool available = false;
  std::string lastAvailabilityCheck;
  std::string status;
  std::string statusMessage;

  // The check covers the same two members that ReadCluster hands to PickRecord, so a further way
  // to pick a cluster needs a change in both places.
  static std::vector<orv::tf::Check<ClusterData>> Checks() {
    return {PicksOne(&ClusterData::id, &ClusterData::pickedName)};
  }
  // Binds attribute names to members. An expression such as &ClusterData::nodeCount names an
  // inherited member, so its C++ type is a pointer to a member of the base, not of ClusterData.
  // The inherited `name` has no entry of its own, because "name" is bound to pickedName.
  static auto Fields() {
    return std::tuple{
        Attribute("environment_id", &ClusterData::environmentId,
                  Required("Id of the environment that holds the cluster.")),
        Attribute("id", &ClusterData::id, OptionalComputed("The cluster's id at the service.")),
        Attribute("name", &ClusterData::pickedName, OptionalComputed("Name of the cluster.")),
        Attribute("node_count", &ClusterData::nodeCount, Computed("Number of database nodes.")),
        Attribute("storage_size", &ClusterData::storageSize,
                  Computed("Storage size of the cluster, in the unit the service uses.")),
        Attribute("aws_instance_type", &ClusterData::awsInstanceType, Computed("AWS instance type of the nodes.")),
        Attribute("vertica_version", &ClusterData::verticaVersion, Computed("Version of the database software.")),
        Attribute("use_aws_spot_instances", &ClusterData::useAwsSpotInstances,
                  Computed("Whether the nodes run on AWS spot instances.")),
        Attribute("disable_backups", &ClusterData::disableBackups,
                  Computed("Whether the service's backups are off: the negation of the service's backups flag, as "
                           "on the resource.")),
        Attribute("aws_vpc_id", &ClusterData::awsVpcId, Computed("Id of the AWS VPC the nodes run in.")),
        Attribute("aws_subnet_id", &ClusterData::awsSubnetId, Computed("Id of the AWS subnet the nodes run in.")),
        Attribute("aws_region", &ClusterData::awsRegion, Computed("AWS region the cluster runs in.")),
        Attribute("enable_eon_mode", &ClusterData::enableEonMode, Computed("Whether the database runs in Eon mode.")),
        Attribute("database_name", &ClusterData::databaseName, Computed("Name of the database.")),
        Attribute("database_endpoint", &ClusterData::databaseEndpoint,
                  Computed("Address of the database; `\"\"` until the cluster is ready.")),
        Attribute("license_id", &ClusterData::licenseId,
                  Computed("Id of the licence the cluster uses; `\"\"` when it uses none.")),
        Attribute("protected_delete", &ClusterData::protectedDelete,
                  Computed("Whether the service refuses to delete the cluster.")),
        Attribute("created_at", &ClusterData::createdAt,
                  Computed("When the service created the cluster, as the service writes the time.")),
        Attribute("updated_at", &ClusterData::updatedAt,
                  Computed("When the service last changed the cluster, as the service writes the time.")),
        Attribute("available", &ClusterData::available,
                  Computed("Whether the service found the database available at its last check.")),
        Attribute("last_availability_check", &ClusterData::lastAvailabilityCheck,
                  Computed("When the service last checked the database's availability, as it writes the time.")),
        Attribute("status", &ClusterData::status,
                  Computed("State of the cluster's latest event: `SCHEDULED` (work under way), `COMPLETED`, "
                           "`READY`, `FAILED` or `DESTROYED`; a code without a name reads `ClusterStatus(<code>)`.")),
        Attribute("status_message", &ClusterData::statusMessage,
                  Computed("Message of the cluster's latest event, as the service wrote it.")),
    };
  }
};

// Arguments and result of the list: environmentId and onlyActive come from the configuration, id
// and clusters from ReadClusters. The elements are ClusterData, filled by the same FromRecord as a
// single look-up, so a member added there serves both data sources.
struct ClusterList {
  std::string environmentId;
  // Unset and false have the same effect: ReadClusters turns an unset value into false, and the
  // request then carries no filter.
  std::optional<bool> onlyActive;
  std::string id;
  std::vector<ClusterData> clusters;

  static auto Fields() {
    return std::tuple{
        Attribute("environment_id", &ClusterList::environmentId,
                  Required("Id of the environment whose clusters to list.")),
        Attribute("only_active", &ClusterList::onlyActive,
                  Optional("List only the clusters that are not destroyed.")),
        Attribute("id", &ClusterList::id, Computed("The `environment_id`.")),
        Attribute("clusters", &ClusterList::clusters,
                  Computed("The environment's clusters, in the order the service lists them (the order of "
                           "creation); destroyed ones too unless `only_active` is `true`.")),
    };
  }
};

// Builds a complete ClusterData from one service record. The environment id comes from the caller,
// who asked for that environment, and not from the record.
ClusterData FromRecord(const apiclient::V1ClusterResponse& record, const std::string& environmentId) {
  ClusterData data;
  // Has to come first: it fills the inherited members, and the next statement copies the inherited
  // name into pickedName. In the other order pickedName would hold an empty name.
  resourceClusterReadResult(data, record);
  data.pickedName = data.name;
  data.environmentId = environmentId;
  data.id = record.Id;
  data.createdAt = record.CreatedAt;
  data.updatedAt = record.UpdatedAt;
  data.available = record.Available;
  data.lastAvailabilityCheck = record.LastAvailabilityCheck;
  // The state code is turned into its text here. State and message both come from the latest
  // event, so they describe the same moment in the cluster's life.
  data.status = cluster_status::ClusterStatus(record.LatestEvent.Cluster.State).String();
  data.statusMessage = record.LatestEvent.Detail.Message;
  return data;
}

// The environment's clusters; with `onlyActive`, the service leaves out the destroyed ones.
auto ListClusters(const Instance& instance, const ConfiguredProvider& config, const std::string& environmentId, bool onlyActive) {
  auto options = ClientOptions<apiclient::V1EnvironmentsEnvironmentClustersGetOpts>(config);
  // The option is the text "true", not a bool. When the filter is not wanted, the field is left as
  // ClientOptions made it instead of being set to "false".
  if (onlyActive) options.OnlyShowActive = "true";
  // Kept in a named local because the request below takes the address of its context, as it does
  // of options. Both live until the return expression has been evaluated.
  const ReadCall call = ReadContext(instance);
  // The request is wrapped in a lambda so that Retried decides when to send it; every attempt uses
  // the same context, token and options.
  return Reported(Retried(config, call, [&] {
    return config.apiClient->DefaultApi.V1EnvironmentsEnvironmentClustersGet(&call.context, environmentId, config.token,
                                                                             &options);
  }));
}

// A name picks among the clusters that are not destroyed: the service frees
// a destroyed cluster's name for a new one.
orv::Status ReadCluster(ClusterData& data, Instance& instance, const ConfiguredProvider& config) {
  // Used by both look-ups and by the wording for a failed one: for the environment "e1" that
  // wording includes " in environment e1, not counting destroyed ones". The first lambda
  // dereferences data.id and so may run only when an id is set. Only the list call asks for active
  // clusters; the look-up by id passes no such filter here.
  const std::string environmentId = data.environmentId;
  auto record = PickRecord(
      data.id, data.pickedName,
      LookedFor{"cluster", "clusters", " in environment " + environmentId + ", not counting destroyed ones"},
      [&] { return Read(instance, config, &Api::V1EnvironmentsEnvironmentClustersClusterGet, *data.id, environmentId); },
      [&] { return ListClusters(instance, config, environmentId, true); });
  // Returns before data is assigned, so a failed look-up leaves the arguments as they were.
  if (!record.ok()) return record.takeError();
  // Replaces the whole struct, arguments included. After a look-up by name the id is therefore set
  // as well, and after a look-up by id the name is.
  data = FromRecord(*record, environmentId);
  return orv::Ok();
}

orv::Status ReadClusters(ClusterList& list, Instance& instance, const ConfiguredProvider& config) {
  // The list is no object of the service with an id of its own, so it takes the environment's.
  list.id = list.environmentId;
  // The lambda adds the environment id to every element, since FromRecord needs it beside the
  // record.
  return ListInto(ListClusters(instance, config, list.environmentId, list.onlyActive.value_or(false)), list.clusters,
                  [&](const apiclient::V1ClusterResponse& record) { return FromRecord(record, list.environmentId); });
}

// DataSourceOf is given only a text and a handler, so the model type, with its Fields and Checks,
// can be known only from the handler's first parameter. Changing that parameter's type changes the
// schema.
ResourceDefinition dataSourceCluster() {
  return DataSourceOf(
      "A database cluster in an environment, picked by its `id` or by its `name`, with the state of its latest "
      "event.",
      ReadCluster);
}

ResourceDefinition dataSourceClusters() {
  return DataSourceOf("The database clusters of an environment.", ReadClusters);
}

}  // namespace

// Registered by the build as orv_cluster and orv_clusters.
DataSourceDefinitions dataSourcesCluster() {
  // The keys carry no "orv_"; the prefix is added outside this function.
  return {{"cluster", dataSourceCluster()}, {"clusters", dataSourceClusters()}};
}

}  // namespace provider
