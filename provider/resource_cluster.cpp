#include "provider/resource_cluster.h"

#include <chrono>

#include "cluster_status/cluster_status.h"
#include "provider/service_call.h"

namespace provider {

using cluster_status::ClusterStatus;
using orv::tf::AttributeSchema;
using orv::tf::Value;
using orv::tf::ValueType;

namespace {

constexpr const char* kResourcesCompleted = "RESOURCES_COMPLETED";

AttributeSchema Required(ValueType type, bool forceNew = true) {
  return AttributeSchema{.type = type, .required = true, .forceNew = forceNew};
}

AttributeSchema Optional(ValueType type, bool forceNew, std::optional<Value> defaultValue = std::nullopt) {
  return AttributeSchema{.type = type, .optional = true, .forceNew = forceNew, .defaultValue = std::move(defaultValue)};
}

std::string Name(int64_t code) { return ClusterStatus(code).String(); }

// Runs a wait with the cluster waits' settings; `refresh` is one poll.
orv::Status WaitForCluster(const Config& config, const orv::tf::InstanceData& data, std::vector<std::string> pending,
                           std::vector<std::string> target,
                           orv::RefreshResult (*refresh)(const Config&, const orv::tf::InstanceData&)) {
  orv::StateWaiter waiter(*config.clock, *config.sleeper);
  waiter.Pending = std::move(pending);
  waiter.Target = std::move(target);
  waiter.Refresh = [&config, &data, refresh] { return refresh(config, data); };
  // The resource declares only a create timeout; every wait uses it.
  waiter.Timeout = data.Timeout("create");
  waiter.Delay = std::chrono::seconds(15);
  waiter.PollInterval = std::chrono::seconds(15);
  waiter.ContinuousTargetOccurence = 3;
  waiter.Stop = data.stopSignal();
  auto result = waiter.WaitForState();
  if (!result.ok()) return result.takeError();
  return orv::Ok();
}

// One poll's view of the cluster: its status code and latest event message.
struct Poll {
  apiclient::V1ClusterResponse cluster;
  int64_t code = 0;
  std::string message;
};

// Reads the cluster for a wait; a failed read is logged as a warning and ends it.
std::variant<Poll, orv::Error> FetchForWait(const Config& config, const orv::tf::InstanceData& data) {
  auto options = ClientOptions<apiclient::V1EnvironmentsEnvironmentClustersClusterGetOpts>(config);
  auto result = config.apiClient->DefaultApi.V1EnvironmentsEnvironmentClustersClusterGet(
      &EmptyContext(), data.Id(), data.GetString("environment_id"), config.token, &options);
  if (result.error) {
    orv::Error error = unwrapAPIError(*result.error);
    orv::log::Print("[WARN] Error while fetching information about Cluster (" + data.Id() +
                    ") when waiting: " + error.message());
    return error;
  }
  Poll poll;
  poll.code = result.value.LatestEvent.Cluster.State;
  poll.message = result.value.LatestEvent.Detail.Message;
  poll.cluster = std::move(result.value);
  return poll;
}

orv::RefreshResult Failed(orv::Error error) { return orv::RefreshResult{0, "", std::move(error)}; }

orv::RefreshResult Reached(apiclient::V1ClusterResponse cluster, const char* state) {
  return orv::RefreshResult{std::move(cluster), state, std::nullopt};
}

// A state that ends the wait with the event's message as the error.
orv::RefreshResult Ends(const char* state, const std::string& logLine, const std::string& message) {
  orv::log::Print("[ERROR] " + logLine);
  return orv::RefreshResult{0, state, orv::Error(message)};
}

}  // namespace

orv::tf::ResourceDefinition resourceCluster() {
  orv::tf::ResourceDefinition def;
  def.attributes = {
      {"name", Required(ValueType::String)},
      {"environment_id", Required(ValueType::String)},
      {"node_count", Optional(ValueType::Int, false, Value::Int(1))},
      {"storage_size", Required(ValueType::Int)},
      {"aws_instance_type", Optional(ValueType::String, true, Value::String("m4.large"))},
      {"vertica_version", Required(ValueType::String)},
      {"use_aws_spot_instances", Optional(ValueType::Bool, true, Value::Bool(false))},
      {"disable_backups", Optional(ValueType::Bool, true, Value::Bool(false))},
      {"aws_vpc_id", Required(ValueType::String)},
      {"aws_subnet_id", Required(ValueType::String)},
      {"aws_region", Required(ValueType::String)},
      {"enable_eon_mode", Optional(ValueType::Bool, true, Value::Bool(false))},
      {"database_name", Required(ValueType::String)},
      {"database_master_password",
       AttributeSchema{.type = ValueType::String, .required = true, .forceNew = true, .sensitive = true}},
      {"database_endpoint", AttributeSchema{.type = ValueType::String, .computed = true}},
      {"license_id", Optional(ValueType::String, false)},
      {"protected_delete", Optional(ValueType::Bool, false, Value::Bool(true))},
      {"source_database_config", Optional(ValueType::String, false)},
      {"additional_configuration", Optional(ValueType::String, false)},
  };
  def.create = resourceClusterCreate;
  def.read = resourceClusterRead;
  def.update = resourceClusterUpdate;
  def.del = resourceClusterDelete;
  def.timeouts = {{"create", std::chrono::minutes(30)}};
  def.schemaVersion = 0;
  return def;
}

orv::Status resourceClusterRead(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta) {
  auto config = ConfigFrom(meta);
  if (!config.ok()) return config.takeError();
  auto options = ClientOptions<apiclient::V1EnvironmentsEnvironmentClustersClusterGetOpts>(**config);
  auto result = (*config)->apiClient->DefaultApi.V1EnvironmentsEnvironmentClustersClusterGet(
      &EmptyContext(), data.Id(), data.GetString("environment_id"), (*config)->token, &options);
  if (result.error) {
    data.SetId("");
    return *ReportedFailure(result);
  }
  orv::log::Print(apiclient::Dump(result.value));
  return resourceClusterReadResult(data, result.value);
}

orv::Status resourceClusterReadResult(orv::tf::InstanceData& data, const apiclient::V1ClusterResponse& c) {
  ORV_RETURN_IF_ERROR(data.SetString("name", c.Name));
  ORV_RETURN_IF_ERROR(data.SetInt("node_count", c.NodeCount));
  ORV_RETURN_IF_ERROR(data.SetInt("storage_size", c.StorageSize));
  ORV_RETURN_IF_ERROR(data.SetString("aws_region", c.AwsRegion));
  ORV_RETURN_IF_ERROR(data.SetBool("disable_backups", !c.EnableBackups));
  ORV_RETURN_IF_ERROR(data.SetString("aws_vpc_id", c.AwsVpcId));
  ORV_RETURN_IF_ERROR(data.SetString("aws_subnet_id", c.AwsSubnetId));
  ORV_RETURN_IF_ERROR(data.SetString("aws_instance_type", c.AwsInstanceType));
  ORV_RETURN_IF_ERROR(data.SetString("vertica_version", c.VerticaVersion));
  ORV_RETURN_IF_ERROR(data.SetBool("use_aws_spot_instances", c.UseAwsSpotInstances));
  ORV_RETURN_IF_ERROR(data.SetString("database_name", c.DatabaseName));
  ORV_RETURN_IF_ERROR(data.SetString("database_endpoint", c.DatabaseEndpoint));
  ORV_RETURN_IF_ERROR(data.SetBool("enable_eon_mode", c.EnableEonMode));
  ORV_RETURN_IF_ERROR(data.SetString("license_id", c.LicenseId));
  ORV_RETURN_IF_ERROR(data.SetBool("protected_delete", c.ProtectedDelete));
  return orv::Ok();
}

orv::Status resourceClusterCreate(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta) {
  auto config = ConfigFrom(meta);
  if (!config.ok()) return config.takeError();
  const std::string environment = data.GetString("environment_id");
  apiclient::V1ClusterCreate body;
  body.Name = data.GetString("name");
  body.NodeCount = static_cast<int32_t>(data.GetInt("node_count"));
  body.StorageSize = static_cast<int32_t>(data.GetInt("storage_size"));
  body.AwsInstanceType = data.GetString("aws_instance_type");
  body.VerticaVersion = data.GetString("vertica_version");
  body.UseAwsSpotInstances = data.GetBool("use_aws_spot_instances");
  body.EnableBackups = !data.GetBool("disable_backups");
  body.AwsVpcId = data.GetString("aws_vpc_id");
  body.AwsSubnetId = data.GetString("aws_subnet_id");
  body.AwsRegion = data.GetString("aws_region");
  body.EnableEonMode = data.GetBool("enable_eon_mode");
  body.DatabaseName = data.GetString("database_name");
  body.DatabaseMasterPassword = data.GetString("database_master_password");
  body.LicenseId = data.GetString("license_id");
  body.ProtectedDelete = data.GetBool("protected_delete");
  body.SourceDatabaseConfig = data.GetString("source_database_config");
  body.AdditionalConfiguration = data.GetString("additional_configuration");

  auto options = ClientOptions<apiclient::V1EnvironmentsEnvironmentClustersPostOpts>(**config);
  auto result = (*config)->apiClient->DefaultApi.V1EnvironmentsEnvironmentClustersPost(
      &EmptyContext(), environment, (*config)->token, body, &options);
  if (auto failure = ReportedFailure(result)) return *failure;
  auto json = apiclient::ToIndentedJson(result.value);
  if (!json.ok()) {
    orv::log::Print(json.error().message());
    return json.takeError();
  }
  // From here on the cluster exists: any failure leaves the id set, so the
  // host records the cluster instead of losing it.
  data.SetId(result.value.Id);
  ORV_RETURN_IF_ERROR(WaitForCluster(**config, data, {Name(ClusterStatus::Scheduled)},
                                     {Name(ClusterStatus::Completed), Name(ClusterStatus::Ready)},
                                     resourceClusterCreateRefresh));
  orv::log::Print(*json);
  return resourceClusterRead(data, meta);
}

orv::RefreshResult resourceClusterCreateRefresh(const Config& config, const orv::tf::InstanceData& data) {
  auto fetched = FetchForWait(config, data);
  if (auto* error = std::get_if<orv::Error>(&fetched)) return Failed(std::move(*error));
  auto& [cluster, code, message] = std::get<Poll>(fetched);
  const std::string& id = data.Id();
  if (cluster.Available) return Reached(std::move(cluster), "COMPLETED");
  switch (code) {
    case ClusterStatus::Scheduled:
      return Reached(std::move(cluster), "SCHEDULED");
    case ClusterStatus::Completed:
      return Reached(std::move(cluster), message == kResourcesCompleted ? "COMPLETED" : "SCHEDULED");
    case ClusterStatus::Ready:
      return Reached(std::move(cluster), "READY");
    case ClusterStatus::Failed:
      return Ends("FAILED", "There was an error during Cluster (" + id + ") creation: " + message, message);
    case ClusterStatus::Destroyed:
      return Ends("DESTROYED", "The cluster (" + id + ") has been deleted: " + message, message);
    default:
      return Ends("UNKNOWN",
                  "Unknown state (" + Name(code) + ") during the creation of cluster (" + id + "): " + message,
                  message);
  }
}

orv::Status resourceClusterUpdate(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta) {
  auto config = ConfigFrom(meta);
  if (!config.ok()) return config.takeError();
  apiclient::V1ClusterUpdate body;
  body.NodeCount = static_cast<int32_t>(data.GetInt("node_count"));
  body.ProtectedDelete = data.GetBool("protected_delete");
  auto options = ClientOptions<apiclient::V1EnvironmentsEnvironmentClustersClusterPatchOpts>(**config);
  auto result = (*config)->apiClient->DefaultApi.V1EnvironmentsEnvironmentClustersClusterPatch(
      &EmptyContext(), data.Id(), data.GetString("environment_id"), (*config)->token, body, &options);
  if (auto failure = ReportedFailure(result)) return *failure;
  ORV_RETURN_IF_ERROR(WaitForCluster(**config, data, {Name(ClusterStatus::Scheduled)},
                                     {Name(ClusterStatus::Completed), Name(ClusterStatus::Ready)},
                                     resourceClusterUpdateRefresh));
  orv::log::Print(apiclient::Dump(result.value));
  return resourceClusterRead(data, meta);
}

orv::RefreshResult resourceClusterUpdateRefresh(const Config& config, const orv::tf::InstanceData& data) {
  auto fetched = FetchForWait(config, data);
  if (auto* error = std::get_if<orv::Error>(&fetched)) return Failed(std::move(*error));
  auto& [cluster, code, message] = std::get<Poll>(fetched);
  const std::string& id = data.Id();
  switch (code) {
    case ClusterStatus::Scheduled:
      return Reached(std::move(cluster), "SCHEDULED");
    case ClusterStatus::Completed:
      return Reached(std::move(cluster), "COMPLETED");
    case ClusterStatus::Ready:
      return Reached(std::move(cluster), "READY");
    case ClusterStatus::Failed:
      return Ends("FAILED", "There was an error during Cluster (" + id + ") update: " + message, message);
    case ClusterStatus::Destroyed:
      return Ends("DESTROYED", "The cluster (" + id + ") has been deleted: " + message, message);
    default:
      return Ends("UNKNOWN",
                  "Unknown state (" + Name(code) + ") during the update of cluster (" + id + "): " + message,
                  message);
  }
}

orv::Status resourceClusterDelete(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta) {
  auto config = ConfigFrom(meta);
  if (!config.ok()) return config.takeError();
  auto options = ClientOptions<apiclient::V1EnvironmentsEnvironmentClustersClusterDeleteOpts>(**config);
  auto result = (*config)->apiClient->DefaultApi.V1EnvironmentsEnvironmentClustersClusterDelete(
      &EmptyContext(), data.Id(), data.GetString("environment_id"), (*config)->token, &options);
  if (auto failure = ReportedFailure(result)) return *failure;
  ORV_RETURN_IF_ERROR(WaitForCluster(**config, data, {Name(ClusterStatus::Scheduled)},
                                     {Name(ClusterStatus::Destroyed)}, resourceClusterDeleteRefresh));
  orv::log::Print(apiclient::Dump(result.value));
  return orv::Ok();
}

orv::RefreshResult resourceClusterDeleteRefresh(const Config& config, const orv::tf::InstanceData& data) {
  auto fetched = FetchForWait(config, data);
  if (auto* error = std::get_if<orv::Error>(&fetched)) return Failed(std::move(*error));
  auto& [cluster, code, message] = std::get<Poll>(fetched);
  const std::string& id = data.Id();
  orv::log::Print("Cluster State: " + Name(code));
  orv::log::Print("Cluster State Description: " + message);
  switch (code) {
    case ClusterStatus::Scheduled:
      return Reached(std::move(cluster), "SCHEDULED");
    case ClusterStatus::Destroyed:
      return Reached(std::move(cluster), "DESTROYED");
    case ClusterStatus::Completed:
      if (message != kResourcesCompleted) return Reached(std::move(cluster), "SCHEDULED");
      return Ends("COMPLETED", "Cluster (" + id + ") is marked as being active: " + message, message);
    case ClusterStatus::Ready:
      return Ends("READY", "Cluster (" + id + ") is marked as being active: " + message, message);
    case ClusterStatus::Failed:
      return Ends("FAILED", "There was an error during Cluster (" + id + ") deletion: " + message, message);
    default:
      return Ends("UNKNOWN",
                  "Unknown state (" + Name(code) + ") during the modification of cluster (" + id + "): " + message,
                  message);
  }
}

}  // namespace provider
