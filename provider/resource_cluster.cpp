#include "provider/resource_cluster.h"

#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "cluster_status/cluster_status.h"
#include "framework/state_waiter.h"
#include "provider/attribute_schemas.h"
#include "provider/service_call.h"

namespace provider {

using cluster_status::ClusterStatus;
using orv::tf::AttributeSchema;
using orv::tf::Value;
using orv::tf::ValueType;

namespace {

constexpr const char* kResourcesCompleted = "RESOURCES_COMPLETED";

// The service's records carry node counts and storage sizes as 32-bit numbers.
constexpr orv::tf::IntRange kInt32{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};

AttributeSchema Int32(AttributeSchema schema) {
  schema.range = kInt32;
  return schema;
}

std::string Name(int64_t code) { return ClusterStatus(code).String(); }

// An Int attribute as the 32-bit number that the service takes. The plan
// refuses values outside the range already; this keeps one that reaches a
// callback all the same from being narrowed into another number.
orv::Result<int32_t> Int32Attribute(const orv::tf::InstanceData& data, const std::string& name) {
  const int64_t value = data.GetInt(name);
  if (value < kInt32.min || value > kInt32.max) {
    return orv::Error(orv::tf::OutOfRangeText(name, kInt32, std::to_string(value)));
  }
  return static_cast<int32_t>(value);
}

template <class T>
bool NotFound(const apiclient::ApiResult<T>& result) {
  return result.response && result.response->StatusCode == 404;
}

apiclient::ApiResult<apiclient::V1ClusterResponse> FetchCluster(const Config& config, const std::string& id,
                                                                 const std::string& environment,
                                                                 const apiclient::RequestContext& context) {
  return Invoke(config, context, &Api::V1EnvironmentsEnvironmentClustersClusterGet, id, environment);
}

// What a wait's status table says --------------------------------------------------

// Which latest-event messages a row matches.
enum class Marker { kAny, kResourcesCompleted, kOther };

// One row of a wait's status table; the first row that matches a poll decides.
// A row with `failure` ends the wait with the event's message as its error,
// after the log line "[ERROR] " + `failure`, where {id}, {code} and {message}
// stand for the cluster's id, its status name and the event's message.
struct StatusRow {
  std::optional<int64_t> code;  // none: any code
  Marker marker = Marker::kAny;
  const char* state = "";
  const char* failure = nullptr;
};

// How each poll is logged.
enum class PollLog {
  kDebugLine,            // "[DEBUG] Cluster State: <name>, <message>"
  kStateAndDescription,  // "Cluster State: <name>", then "Cluster State Description: <message>"
};

struct WaitRules {
  std::span<const int64_t> pending;
  std::span<const int64_t> target;
  bool availableCompletes;  // an available cluster counts as COMPLETED, whatever its event says
  bool notFoundIsGone;      // a poll answered 404 ends the wait successfully: the cluster is gone
  PollLog pollLog;
  std::span<const StatusRow> rows;  // the last row takes any code
};

constexpr std::array<int64_t, 1> kWorking{ClusterStatus::Scheduled};
constexpr std::array<int64_t, 2> kUp{ClusterStatus::Completed, ClusterStatus::Ready};
constexpr std::array<int64_t, 1> kGone{ClusterStatus::Destroyed};

constexpr const char* kDeletedFailure = "The cluster ({id}) has been deleted: {message}";
constexpr const char* kActiveFailure = "Cluster ({id}) is marked as being active: {message}";

constexpr std::array<StatusRow, 7> kCreateRows{{
    {ClusterStatus::Scheduled, Marker::kAny, "SCHEDULED"},
    {ClusterStatus::Completed, Marker::kResourcesCompleted, "COMPLETED"},
    {ClusterStatus::Completed, Marker::kOther, "SCHEDULED"},
    {ClusterStatus::Ready, Marker::kAny, "READY"},
    {ClusterStatus::Failed, Marker::kAny, "FAILED", "There was an error during Cluster ({id}) creation: {message}"},
    {ClusterStatus::Destroyed, Marker::kAny, "DESTROYED", kDeletedFailure},
    {std::nullopt, Marker::kAny, "UNKNOWN", "Unknown state ({code}) during the creation of cluster ({id}): {message}"},
}};

constexpr std::array<StatusRow, 6> kUpdateRows{{
    {ClusterStatus::Scheduled, Marker::kAny, "SCHEDULED"},
    {ClusterStatus::Completed, Marker::kAny, "COMPLETED"},
    {ClusterStatus::Ready, Marker::kAny, "READY"},
    {ClusterStatus::Failed, Marker::kAny, "FAILED", "There was an error during Cluster ({id}) update: {message}"},
    {ClusterStatus::Destroyed, Marker::kAny, "DESTROYED", kDeletedFailure},
    {std::nullopt, Marker::kAny, "UNKNOWN", "Unknown state ({code}) during the update of cluster ({id}): {message}"},
}};

constexpr std::array<StatusRow, 7> kDeleteRows{{
    {ClusterStatus::Scheduled, Marker::kAny, "SCHEDULED"},
    {ClusterStatus::Destroyed, Marker::kAny, "DESTROYED"},
    {ClusterStatus::Completed, Marker::kOther, "SCHEDULED"},
    {ClusterStatus::Completed, Marker::kResourcesCompleted, "COMPLETED", kActiveFailure},
    {ClusterStatus::Ready, Marker::kAny, "READY", kActiveFailure},
    {ClusterStatus::Failed, Marker::kAny, "FAILED", "There was an error during Cluster ({id}) deletion: {message}"},
    {std::nullopt, Marker::kAny, "UNKNOWN",
     "Unknown state ({code}) during the modification of cluster ({id}): {message}"},
}};

constexpr WaitRules kCreateWait{kWorking, kUp, true, false, PollLog::kDebugLine, kCreateRows};
constexpr WaitRules kUpdateWait{kWorking, kUp, false, false, PollLog::kDebugLine, kUpdateRows};
constexpr WaitRules kDeleteWait{kWorking, kGone, false, true, PollLog::kStateAndDescription, kDeleteRows};

const StatusRow& RowFor(const WaitRules& rules, int64_t code, const std::string& message) {
  for (const StatusRow& row : rules.rows) {
    if (row.code && *row.code != code) continue;
    if (row.marker == Marker::kResourcesCompleted && message != kResourcesCompleted) continue;
    if (row.marker == Marker::kOther && message == kResourcesCompleted) continue;
    return row;
  }
  return rules.rows.back();
}

std::string Fill(std::string_view pattern, const std::string& id, int64_t code, const std::string& message) {
  std::string out;
  for (std::size_t open = pattern.find('{'); open != std::string_view::npos; open = pattern.find('{')) {
    const std::size_t close = pattern.find('}', open);
    if (close == std::string_view::npos) break;
    out.append(pattern.substr(0, open));
    const std::string_view key = pattern.substr(open + 1, close - open - 1);
    out += key == "id" ? id : key == "code" ? Name(code) : message;
    pattern.remove_prefix(close + 1);
  }
  out.append(pattern);
  return out;
}

// Polling ------------------------------------------------------------------------

// The cluster that a wait polls. Each poll owns a copy: a poll still running
// when the wait ends (on Stop, or after the timeout's grace period) finishes
// on its own, after the callback and its instance are gone.
struct PolledCluster {
  std::shared_ptr<const Config> config;
  std::string id;
  std::string environment;
  apiclient::RequestContext context;  // a read's: ends when the host calls Stop
};

// The error detail of a delete wait's poll that found the cluster gone.
struct ClusterGone {};

void LogGone(const std::string& id, const std::string& why) {
  orv::log::Print("Cluster (" + id + ") is gone at the service (" + why + "): its deletion is done");
}

orv::RefreshResult Poll(const PolledCluster& cluster, const WaitRules& rules) {
  auto result = FetchCluster(*cluster.config, cluster.id, cluster.environment, cluster.context);
  if (result.error) {
    orv::Error error = unwrapAPIError(*result.error);
    if (rules.notFoundIsGone && NotFound(result)) {
      LogGone(cluster.id, error.message());
      return orv::RefreshResult{0, "", orv::Error(error.message(), ClusterGone{})};
    }
    orv::log::Print("[WARN] Error while fetching information about Cluster (" + cluster.id +
                    ") when waiting: " + error.message());
    return orv::RefreshResult{0, "", std::move(error)};
  }
  const int64_t code = result.value.LatestEvent.Cluster.State;
  const std::string message = result.value.LatestEvent.Detail.Message;
  if (rules.pollLog == PollLog::kStateAndDescription) {
    orv::log::Print("Cluster State: " + Name(code));
    orv::log::Print("Cluster State Description: " + message);
  } else {
    orv::log::Print("[DEBUG] Cluster State: " + Name(code) + (message.empty() ? "" : ", " + message));
  }
  if (rules.availableCompletes && result.value.Available) {
    return orv::RefreshResult{std::move(result.value), Name(ClusterStatus::Completed), std::nullopt};
  }
  const StatusRow& row = RowFor(rules, code, message);
  if (!row.failure) return orv::RefreshResult{std::move(result.value), row.state, std::nullopt};
  orv::log::Print("[ERROR] " + Fill(row.failure, cluster.id, code, message));
  return orv::RefreshResult{0, row.state, orv::Error(message)};
}

// Runs a wait with the cluster waits' settings on the instance's cluster.
orv::Status WaitForCluster(const orv::tf::InstanceData& data, std::shared_ptr<const Config> config,
                           const WaitRules& rules) {
  orv::StateWaiter waiter(*config->clock, *config->sleeper);
  for (int64_t code : rules.pending) waiter.Pending.push_back(Name(code));
  for (int64_t code : rules.target) waiter.Target.push_back(Name(code));
  PolledCluster cluster{std::move(config), data.Id(), data.GetString("environment_id"), ReadContext(data)};
  // `rules` are constants of this file, alive as long as the process.
  waiter.Refresh = [cluster = std::move(cluster), &rules] { return Poll(cluster, rules); };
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

// Whether a cluster whose deletion the service refused is gone already: a
// read answers 404 or shows it destroyed.
bool AlreadyGone(const Config& config, const orv::tf::InstanceData& data) {
  auto result = FetchCluster(config, data.Id(), data.GetString("environment_id"), ReadContext(data));
  if (result.error) {
    if (!NotFound(result)) return false;
    LogGone(data.Id(), unwrapAPIError(*result.error).message());
    return true;
  }
  if (result.value.LatestEvent.Cluster.State != ClusterStatus::Destroyed) return false;
  LogGone(data.Id(), Name(ClusterStatus::Destroyed));
  return true;
}

}  // namespace

orv::tf::ResourceDefinition resourceCluster() {
  using enum OnChange;
  constexpr const char* kInStateOnly =
      " A change updates only Terraform's state: the service keeps what it received at creation. The service "
      "never returns it: after an import it is taken from the configuration.";
  orv::tf::ResourceDefinition def;
  def.description = Markdown("A database cluster that the orv service runs on AWS instances inside an environment.");
  def.attributes = {
      {"name", Required(ValueType::String, kReplace, "Name of the cluster.")},
      {"environment_id", Required(ValueType::String, kReplace,
                                  "Id of the environment that holds the cluster, usually "
                                  "`orv_environment.<name>.id`.")},
      {"node_count", Int32(Optional(ValueType::Int, kUpdate,
                                    "Number of database nodes; a whole number from -2147483648 to 2147483647 (a "
                                    "32-bit number, as the service takes it).",
                                    Value::Int(1)))},
      {"storage_size", Int32(Required(ValueType::Int, kReplace,
                                      "Storage size of the cluster, in the unit the service uses; a whole number "
                                      "from -2147483648 to 2147483647."))},
      {"aws_instance_type",
       Optional(ValueType::String, kReplace, "AWS instance type of the nodes.", Value::String("m4.large"))},
      {"vertica_version", Required(ValueType::String, kReplace, "Version of the database software to run.")},
      {"use_aws_spot_instances",
       Optional(ValueType::Bool, kReplace, "Run the nodes on AWS spot instances.", Value::Bool(false))},
      {"disable_backups", Optional(ValueType::Bool, kReplace,
                                   "Turn the service's backups off. This is the negation of the service's backups "
                                   "flag: the default `false` means backups are **enabled**.",
                                   Value::Bool(false))},
      {"aws_vpc_id", Required(ValueType::String, kReplace, "Id of the AWS VPC the nodes run in.")},
      {"aws_subnet_id", Required(ValueType::String, kReplace, "Id of the AWS subnet the nodes run in.")},
      {"aws_region", Required(ValueType::String, kReplace, "AWS region the cluster runs in.")},
      {"enable_eon_mode",
       Optional(ValueType::Bool, kReplace, "Run the database in Eon mode.", Value::Bool(false))},
      {"database_name", Required(ValueType::String, kReplace, "Name of the database.")},
      {"database_master_password",
       NotReadBack(Sensitive(Required(ValueType::String, kReplace,
                                      "Master password of the database. Sent only at creation and never read "
                                      "back: after an import it is taken from the configuration.")))},
      {"database_endpoint",
       Computed(ValueType::String, "The address under which the service publishes the database.")},
      {"license_id", Optional(ValueType::String, kUpdate,
                              std::string("Id of an uploaded licence, usually `orv_license.<name>.id`.") +
                                  " A change is not sent to the service: the next refresh reads back the licence "
                                  "id the service still has.")},
      {"protected_delete", Optional(ValueType::Bool, kUpdate,
                                    "The service's protection against deletion. While it is `true` the service "
                                    "refuses to delete the cluster.",
                                    Value::Bool(true))},
      {"source_database_config",
       NotReadBack(Optional(ValueType::String, kUpdate,
                            std::string("Configuration text of a source database, passed to the service at "
                                        "creation.") +
                                kInStateOnly))},
      {"additional_configuration",
       NotReadBack(Optional(ValueType::String, kUpdate,
                            std::string("Further configuration text, passed to the service at creation.") +
                                kInStateOnly))},
  };
  def.create = resourceClusterCreate;
  def.read = resourceClusterRead;
  def.update = resourceClusterUpdate;
  def.del = resourceClusterDelete;
  def.import = resourceClusterImport;
  def.timeouts = {{"create", std::chrono::minutes(30)}};
  def.timeoutsDescription =
      Markdown("How long to wait for the service. The `create` timeout is used by the create wait **and** by the "
               "waits of in-place updates and of destroy.");
  def.schemaVersion = 0;
  return def;
}

// A cluster's import id is "<environment_id>/<cluster_id>": its read needs both.
orv::Status resourceClusterImport(const std::string& importId, orv::tf::InstanceData& data) {
  const std::size_t slash = importId.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == importId.size() ||
      importId.find('/', slash + 1) != std::string::npos) {
    return orv::Error("Unexpected import id \"" + importId.substr(0, 256) +
                      "\": expected <environment_id>/<cluster_id>");
  }
  ORV_RETURN_IF_ERROR(data.SetString("environment_id", importId.substr(0, slash)));
  data.SetId(importId.substr(slash + 1));
  return orv::Ok();
}

orv::Status resourceClusterRead(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta) {
  auto answer = Refresh(data, meta, &Api::V1EnvironmentsEnvironmentClustersClusterGet, data.Id(),
                        data.GetString("environment_id"));
  if (!answer.ok()) return answer.takeError();
  answer->LogDump();
  return resourceClusterReadResult(data, answer->value);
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
  auto nodeCount = Int32Attribute(data, "node_count");
  if (!nodeCount.ok()) return nodeCount.takeError();
  auto storageSize = Int32Attribute(data, "storage_size");
  if (!storageSize.ok()) return storageSize.takeError();
  const std::string environment = data.GetString("environment_id");
  apiclient::V1ClusterCreate body;
  body.Name = data.GetString("name");
  body.NodeCount = *nodeCount;
  body.StorageSize = *storageSize;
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

  auto answer = Write(meta, &Api::V1EnvironmentsEnvironmentClustersPost, environment, body);
  if (!answer.ok()) return answer.takeError();
  // Logged as it arrives: after the wait it no longer tells how the cluster is.
  ORV_RETURN_IF_ERROR(answer->LogJson());
  // From here on the cluster exists: any failure leaves the id set, so the
  // host records the cluster instead of losing it.
  ORV_RETURN_IF_ERROR(SetCreatedId(data, answer->value.Id, "V1EnvironmentsEnvironmentClustersPost"));
  ORV_RETURN_IF_ERROR(WaitForCluster(data, *config, kCreateWait));
  return ReadKeepingId(resourceClusterRead, data, meta);
}

orv::Status resourceClusterUpdate(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta) {
  auto config = ConfigFrom(meta);
  if (!config.ok()) return config.takeError();
  auto nodeCount = Int32Attribute(data, "node_count");
  if (!nodeCount.ok()) return nodeCount.takeError();
  apiclient::V1ClusterUpdate body;
  body.NodeCount = *nodeCount;
  body.ProtectedDelete = data.GetBool("protected_delete");
  auto answer = Write(meta, &Api::V1EnvironmentsEnvironmentClustersClusterPatch, data.Id(),
                      data.GetString("environment_id"), body);
  if (!answer.ok()) return answer.takeError();
  // Logged as it arrives: after the wait it no longer tells how the cluster is.
  answer->LogDump();
  ORV_RETURN_IF_ERROR(WaitForCluster(data, *config, kUpdateWait));
  return ReadKeepingId(resourceClusterRead, data, meta);
}

// Deleting a cluster that is gone already is done: the service answers the
// delete with 404, or refuses it while the cluster shows destroyed, or a poll
// of the wait answers 404.
orv::Status resourceClusterDelete(orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta) {
  auto config = ConfigFrom(meta);
  if (!config.ok()) return config.takeError();
  auto answer = Write(meta, &Api::V1EnvironmentsEnvironmentClustersClusterDelete, data.Id(),
                      data.GetString("environment_id"));
  if (!answer.ok()) {
    if (AnsweredNotFound(answer.error())) {
      LogGone(data.Id(), answer.error().message());
      return orv::Ok();
    }
    if (AlreadyGone(**config, data)) return orv::Ok();
    return answer.takeError();
  }
  answer->LogDump();
  orv::Status waited = WaitForCluster(data, *config, kDeleteWait);
  if (!waited.ok() && !waited.error().detailAs<ClusterGone>()) return waited;
  return orv::Ok();
}

}  // namespace provider
