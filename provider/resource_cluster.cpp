/*
 * Carries a database cluster through plan checks, create, read, update, delete, import and
 * listing. Create and update send their request, poll until the service shows the work done, and
 * read the cluster back; delete sends its request and waits until the cluster is destroyed or no
 * longer found. The waits share one poller, steered by a WaitRules value whose table turns a
 * status code and event message into a state name or a failure. Read and listing fill the model
 * through resourceClusterReadResult, which leaves the environment id to its callers because the
 * calls need it beforehand.
 */
#include "provider/resource_cluster.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "base/display_text.h"
#include "cluster_status/cluster_status.h"
#include "framework/state_waiter.h"
#include "provider/attribute_schemas.h"
#include "provider/gone.h"
#include "provider/listing.h"
#include "provider/resource_environment.h"
#include "provider/service_call.h"

namespace provider {

using cluster_status::ClusterStatus;
using orv::tf::Attribute;
using orv::tf::Instance;

namespace {

// Compared with the whole event message. It splits the Completed status in two: with this text a
// creation is done and a deletion has failed, while with another text both waits go on.
constexpr const char* kResourcesCompleted = "RESOURCES_COMPLETED";

// WaitForCluster builds its pending and target names with this, so a state name written in the
// tables below has to equal what this gives for its code. A row whose name differs would match
// neither list.
std::string Name(int64_t code) { return ClusterStatus(code).String(); }

template <class T>
bool NotFound(const apiclient::ApiResult<T>& result) {
  // The response is null when the request got no answer at all; that is a failure, but not a 404.
  return result.response && result.response->StatusCode == 404;
}

// Gives Poll and AlreadyGone the raw result, whose HTTP status they look at themselves. The call
// takes the cluster's id before the environment's; both are strings, so swapping them would still
// compile.
apiclient::ApiResult<apiclient::V1ClusterResponse> FetchCluster(const ConfiguredProvider& config, const std::string& id,
                                                                 const std::string& environment,
                                                                 const ReadCall& read) {
  return Invoke(config, read, &Api::V1EnvironmentsEnvironmentClustersClusterGet, id, environment);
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
  // The name reported to the waiter, which weighs it against the wait's pending and target names.
  const char* state = "";
  const char* failure = nullptr;
};

// How each poll is logged.
enum class PollLog {
  kDebugLine,            // "[DEBUG] Cluster State: <name>, <message>"
  kStateAndDescription,  // "Cluster State: <name>", then "Cluster State Description: <message>"
};

// What distinguishes one wait from another. The spans only point at the constant arrays below and
// own nothing, so a new set of rules needs arrays that live as long as the process.
struct WaitRules {
  const char* timeout;  // the operation whose timeout bounds the wait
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

// A Completed event with a message other than RESOURCES_COMPLETED fails the second row's marker
// and matches the third, so it is reported as SCHEDULED and the wait goes on. The row without a
// code has to stay last, since it would hide the rows after it.
constexpr std::array<StatusRow, 7> kCreateRows{{
    {ClusterStatus::Scheduled, Marker::kAny, "SCHEDULED"},
    {ClusterStatus::Completed, Marker::kResourcesCompleted, "COMPLETED"},
    {ClusterStatus::Completed, Marker::kOther, "SCHEDULED"},
    {ClusterStatus::Ready, Marker::kAny, "READY"},
    {ClusterStatus::Failed, Marker::kAny, "FAILED", "There was an error during Cluster ({id}) creation: {message}"},
    {ClusterStatus::Destroyed, Marker::kAny, "DESTROYED", kDeletedFailure},
    {std::nullopt, Marker::kAny, "UNKNOWN", "Unknown state ({code}) during the creation of cluster ({id}): {message}"},
}};

// No row looks at the message, so Completed counts as done here even with a text that would keep a
// creation waiting.
constexpr std::array<StatusRow, 6> kUpdateRows{{
    {ClusterStatus::Scheduled, Marker::kAny, "SCHEDULED"},
    {ClusterStatus::Completed, Marker::kAny, "COMPLETED"},
    {ClusterStatus::Ready, Marker::kAny, "READY"},
    {ClusterStatus::Failed, Marker::kAny, "FAILED", "There was an error during Cluster ({id}) update: {message}"},
    {ClusterStatus::Destroyed, Marker::kAny, "DESTROYED", kDeletedFailure},
    {std::nullopt, Marker::kAny, "UNKNOWN", "Unknown state ({code}) during the update of cluster ({id}): {message}"},
}};

// Destroyed carries no failure here because it is the goal. A cluster that shows Ready, or
// Completed with RESOURCES_COMPLETED, is up in spite of the delete, and the wait ends with an
// error instead of running into its timeout.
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

// The two flags are availableCompletes and notFoundIsGone, in that order. A creation may go by the
// cluster's availability, and a 404 during it is an error because the cluster was just created.
constexpr WaitRules kCreateWait{"create", kWorking, kUp, true, false, PollLog::kDebugLine, kCreateRows};
// availableCompletes stays off: a cluster still available from before the change would otherwise
// count as COMPLETED before the change has been carried out.
constexpr WaitRules kUpdateWait{"update", kWorking, kUp, false, false, PollLog::kDebugLine, kUpdateRows};
// Here an available cluster must not count as COMPLETED either, a name that this wait holds as
// neither pending nor target. A 404 is a success, since the service may stop knowing the cluster
// before a poll sees it destroyed.
constexpr WaitRules kDeleteWait{"delete", kWorking, kGone, false, true, PollLog::kStateAndDescription, kDeleteRows};

// Every wait polls first after kFirstPoll, then every kPollInterval, and ends
// once kDonePolls polls in a row find the work done.
constexpr std::chrono::seconds kFirstPoll{15};
constexpr std::chrono::seconds kPollInterval{15};
// Together with the two durations above this fixes the shortest useful timeout, which
// resourceCluster computes as 15 + (3 - 1) * 15 = 45 s. The sentence beside that computation
// spells the numbers out and has to be edited by hand when one of them changes.
constexpr int kDonePolls = 3;

// Returns a reference into the rules' own table, which stays valid because the tables are
// constants. A row matches when both its code and its marker do; a row without a code leaves the
// decision to the marker.
const StatusRow& RowFor(const WaitRules& rules, int64_t code, const std::string& message) {
  for (const StatusRow& row : rules.rows) {
    if (row.code && *row.code != code) continue;
    if (row.marker == Marker::kResourcesCompleted && message != kResourcesCompleted) continue;
    if (row.marker == Marker::kOther && message == kResourcesCompleted) continue;
    return row;
  }
  // The tables above end in a row that takes any code and any message, so the loop returns first.
  // This line gives the function a result on the remaining path, and it needs a table that is not
  // empty.
  return rules.rows.back();
}

// Copies the pattern from left to right and cuts off what it has handled. For "Cluster ({id}) is"
// and the id c1 it appends "Cluster (", then "c1", and goes on with ") is". The inserted texts are
// never scanned again, so braces in a service message stay as they are.
std::string Fill(std::string_view pattern, const std::string& id, int64_t code, const std::string& message) {
  std::string out;
  for (std::size_t open = pattern.find('{'); open != std::string_view::npos; open = pattern.find('{')) {
    const std::size_t close = pattern.find('}', open);
    // An opening brace without a closing one ends the search, and the rest of the pattern is
    // copied unchanged.
    if (close == std::string_view::npos) break;
    out.append(pattern.substr(0, open));
    const std::string_view key = pattern.substr(open + 1, close - open - 1);
    // Any key other than id and code is filled with the message, so a misspelt key would print the
    // message in its place.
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
  std::shared_ptr<const ConfiguredProvider> config;
  std::string id;
  std::string environment;
  ReadCall read;  // ends when the host calls Stop; retries stay within the wait's timeout
};

// The error detail of a delete wait's poll that found the cluster gone.
struct ClusterGone : orv::ErrorDetail {};

// Shared by the ways in which a delete learns that there is nothing left to delete: the delete's
// own 404, the read after a refusal, and a poll of the wait.
void LogGone(const std::string& id, const std::string& why) {
  orv::log::Print("Cluster (" + id + ") is gone at the service (" + why + "): its deletion is done");
}

// One round of a wait, returned as cluster, state name and error. A request that failed gives an
// error and an empty state, a row with a failure gives its state and an error, and everything else
// gives the cluster and a state for the waiter to judge.
orv::RefreshResult<apiclient::V1ClusterResponse> Poll(const PolledCluster& cluster, const WaitRules& rules) {
  auto result = FetchCluster(*cluster.config, cluster.id, cluster.environment, cluster.read);
  if (result.error) {
    orv::Error error = unwrapAPIError(*result.error);
    // Only the delete wait takes this branch. In the other waits a 404 is logged and returned
    // below like any other failed request.
    if (rules.notFoundIsGone && NotFound(result)) {
      LogGone(cluster.id, error.message());
      // Travels as an error, since there is no cluster to return. The ClusterGone detail is what
      // lets resourceClusterDelete recognise it as success.
      return {std::nullopt, "", orv::Error(error.message(), ClusterGone{})};
    }
    orv::log::Print("[WARN] Error while fetching information about Cluster (" + cluster.id +
                    ") when waiting: " + error.message());
    return {std::nullopt, "", std::move(error)};
  }
  const int64_t code = result.value.LatestEvent.Cluster.State;
  // A reference into result.value, so it must not be read once the value has been moved into a
  // return below. The later texts use shown, which is a string of its own.
  const std::string& message = result.value.LatestEvent.Detail.Message;
  const std::string shown = orv::QuoteServiceText(message);
  if (rules.pollLog == PollLog::kStateAndDescription) {
    orv::log::Print("Cluster State: " + Name(code));
    orv::log::Print("Cluster State Description: " + shown);
  } else {
    orv::log::Print("[DEBUG] Cluster State: " + Name(code) + (shown.empty() ? "" : ", " + shown));
  }
  // Has to come before the table: for a cluster that is available while its latest event is still
  // Scheduled, the table would answer SCHEDULED and prolong the wait.
  if (rules.availableCompletes && result.value.Available) {
    return {std::move(result.value), Name(ClusterStatus::Completed), std::nullopt};
  }
  const StatusRow& row = RowFor(rules, code, message);
  if (!row.failure) return {std::move(result.value), row.state, std::nullopt};
  orv::log::Print("[ERROR] " + Fill(row.failure, cluster.id, code, shown));
  return {std::nullopt, row.state, orv::Error(shown)};
}

// Runs a wait with the cluster waits' settings on the instance's cluster.
orv::Status WaitForCluster(const Cluster& cluster, const Instance& instance, const ConfiguredProvider& config,
                           const WaitRules& rules) {
  // The polls need a share in the configuration, but only a reference arrives here. When no
  // shared_ptr owns the object the lock gives null, and the wait is refused before anything is
  // polled.
  std::shared_ptr<const ConfiguredProvider> owned = config.weak_from_this().lock();
  if (!owned) return orv::Error(orv::tf::kNotConfigured);
  orv::StateWaiter<apiclient::V1ClusterResponse> waiter(*config.clock, *config.sleeper);
  for (int64_t code : rules.pending) waiter.pending.push_back(Name(code));
  for (int64_t code : rules.target) waiter.target.push_back(Name(code));
  // Looked up by the rule's operation name, and needed before the deadline below is derived from
  // it.
  waiter.timeout = instance.Timeout(rules.timeout);
  PolledCluster polled{std::move(owned), instance.Id(), cluster.environmentId, ReadContext(instance)};
  // Taken from the clock that the waiter also runs on, so a virtual clock moves both. With a
  // timeout of 30 minutes, a poll that starts in minute 29 has one minute left for its retries.
  polled.read.deadline = config.clock->now() + waiter.timeout;
  // `rules` are constants of this file, alive as long as the process.
  waiter.refresh = [polled = std::move(polled), &rules] { return Poll(polled, rules); };
  waiter.delay = kFirstPoll;
  waiter.pollInterval = kPollInterval;
  waiter.continuousTargetOccurrences = kDonePolls;
  waiter.stop = instance.stopSignal();
  auto result = waiter.WaitForState();
  // On success the cluster that the waiter returns is dropped. Create and update read it again
  // through resourceClusterRead, so the model is filled in one way only.
  if (!result.ok()) return result.takeError();
  return orv::Ok();
}

// Whether the service refused a delete because the cluster's deletion is under
// way already.
bool BeingDeleted(const orv::Error& refusal) {
  // Null when the error carries no FailedCall detail, which counts as not being deleted.
  const FailedCall* failed = refusal.detailAs<FailedCall>();
  // Status 400 alone would cover other refusals too, so the end of the message decides as well.
  // This ties the check to the service's wording: with another text such a delete is reported as
  // refused and not waited for.
  return failed && failed->httpStatus == 400 && refusal.message().ends_with("is already being deleted");
}

// Whether a cluster whose deletion the service refused is gone already: a
// read answers 404 or shows it destroyed.
bool AlreadyGone(const ConfiguredProvider& config, const Cluster& cluster, const Instance& instance) {
  auto result = FetchCluster(config, instance.Id(), cluster.environmentId, ReadContext(instance));
  if (result.error) {
    // Any failure other than a 404 leaves the question open. The answer is then false, and the
    // caller goes on to judge the delete's own refusal.
    if (!NotFound(result)) return false;
    LogGone(instance.Id(), unwrapAPIError(*result.error).message());
    return true;
  }
  if (result.value.LatestEvent.Cluster.State != ClusterStatus::Destroyed) return false;
  LogGone(instance.Id(), Name(ClusterStatus::Destroyed));
  return true;
}

// Used by the schema and by RefuseLicenceChange, so the message and the attribute it points at
// keep to the schema's name.
constexpr const char* kLicenseId = "license_id";
constexpr const char* kVerticaVersion = "vertica_version";
constexpr const char* kAwsInstanceType = "aws_instance_type";
constexpr const char* kCheckedAgainstOffer =
    "A plan that creates or replaces a cluster refuses a value that the service does not offer (its "
    "`orv_defaults` lists what it offers); when the offer cannot be read, the service checks the value at apply.";
constexpr const char* kMasterPassword = "database_master_password";
constexpr const char* kMasterPasswordWo = "database_master_password_wo";
constexpr const char* kMasterPasswordWoVersion = "database_master_password_wo_version";

}  // namespace

// The password comes from exactly one place: the state or the configuration alone.
std::vector<orv::tf::Check<Cluster>> Cluster::Checks() {
  const std::string both = std::string("\"") + kMasterPassword + "\" and \"" + kMasterPasswordWo + "\"";
  return {orv::tf::ExactlyOneOf(&Cluster::databaseMasterPassword, &Cluster::databaseMasterPasswordWo,
                                {.summary = "Invalid master password",
                                 .neither = "Exactly one of " + both + " must be set; neither is.",
                                 .both = "Exactly one of " + both + " must be set; both are.",
                                 .onAttribute = true})};
}

namespace {

// The service keeps the licence a cluster was created with: its update cannot
// carry another. A change that would reach the service is refused at plan
// (a stored-only one, such as an unset id for the service's empty one, is not).
orv::tf::Diagnostics RefuseLicenceChange(const orv::tf::PlanOf<Cluster>& change) {
  // Creating and replacing pass because both send the licence in a create request. The schema
  // marks license_id as kUpdate, so without this refusal a changed licence would reach
  // resourceClusterUpdate, whose request does not carry it.
  if (change.creating || change.replacing || !change.changes(&Cluster::licenseId)) return {};
  orv::tf::Diagnostics refused;
  refused.addError(
      "Cannot change the licence of an existing cluster",
      std::string("The service keeps the licence that a cluster was created with, so \"") + kLicenseId +
          "\" cannot change on an existing cluster. To create the cluster anew with the new licence, which "
          "destroys the cluster and its data, run \"terraform taint <address>\" with this cluster's address and "
          "apply again (\"terraform apply -replace\" cannot be used: this plan is refused before the host "
          "replaces anything). Otherwise set \"" + kLicenseId + "\" back to the cluster's licence.",
      orv::tf::AttributeNamed(kLicenseId));
  return refused;
}

// The values a new cluster takes from the service's offer.
struct OfferedValue {
  // Ties a text member of Cluster to the list of the offer it is checked against. A further text
  // attribute is checked by adding a row to kOfferedValues, with no change to CheckOffer.
  std::string Cluster::*member;
  OfferList list;
};
constexpr OfferedValue kOfferedValues[] = {{&Cluster::verticaVersion, kOfferedVersions},
                                           {&Cluster::awsInstanceType, kOfferedInstanceTypes}};

// At most this many offered values are quoted in a refusal.
constexpr std::size_t kOfferQuoted = 12;

std::string Quoted(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size() && i < kOfferQuoted; ++i) {
    // The first value opens with a quote and each later one with a comma and a quote: a and b give
    // "a", "b".
    out += (i ? ", \"" : "\"") + orv::QuoteServiceText(values[i]) + "\"";
  }
  // With 15 values, 12 are quoted and " and 3 more" follows.
  if (values.size() > kOfferQuoted) out += " and " + std::to_string(values.size() - kOfferQuoted) + " more";
  return out;
}

// A cluster created (or created anew by a replacement) with a known value
// that the service does not offer is refused at plan, on that attribute.
// Values not known yet, and a list the service leaves empty, are left to
// the service at apply.
orv::tf::Diagnostics CheckOffer(const orv::tf::PlanOf<Cluster>& change, const ConfiguredProvider& config) {
  orv::tf::Diagnostics refused;
  const std::optional<Offer>* offer = nullptr;
  for (const OfferedValue& checked : kOfferedValues) {
    const std::string* planned = change.planned.known(checked.member);
    if (planned == nullptr) continue;
    // Fetched at the first known value, because Get may send a request and a plan that knows
    // neither value has nothing to compare. The second value reuses the pointer, which refers to
    // the optional inside the configuration's cache.
    if (!offer) offer = &config.offer->Get(config);
    // The offer could not be read, which Get has logged. Nothing has been refused at this point,
    // since the offer is fetched before the first comparison, so the plan goes on unchecked.
    if (!*offer) return refused;
    const std::vector<std::string>& offered = (**offer).*checked.list.values;
    // Passes over an empty list as well as a match; an empty list would otherwise refuse every
    // value. The loop goes on after a refusal, so a plan with both values wrong gets both errors
    // at once.
    if (offered.empty() || std::find(offered.begin(), offered.end(), *planned) != offered.end()) continue;
    const std::string attribute = orv::tf::NameOf(checked.member);
    refused.addError("Value not offered by the service",
                     "The service does not offer " + attribute + " \"" + orv::QuoteServiceText(*planned) +
                         "\". Its " + checked.list.name + " on offer (" + kOfferSource +
                         ", also shown by the orv_defaults data source): " + Quoted(offered) + ".",
                     orv::tf::AttributeNamed(attribute));
  }
  return refused;
}

// The two checks cover opposite cases: the licence rule speaks only for a cluster that stays, the
// offer only for one about to be created. Without a configuration the offer cannot be asked for,
// and the licence rule alone applies.
orv::tf::Diagnostics PlanCluster(const orv::tf::PlanOf<Cluster>& change, const ConfiguredProvider* config) {
  orv::tf::Diagnostics diagnostics = RefuseLicenceChange(change);
  if (config && (change.creating || change.replacing)) diagnostics.append(CheckOffer(change, *config));
  return diagnostics;
}

}  // namespace

// The change kind of an attribute has to agree with the callbacks. kUpdate fits what
// resourceClusterUpdate sends (node_count and protected_delete) and license_id, whose change
// PlanCluster refuses; kReplace leads to a new create request. Attributes marked NotReadBack are
// those that resourceClusterReadResult leaves alone, so marking and copying have to change
// together.
auto Cluster::Fields() {
  using enum OnChange;
  // Ends the descriptions of the two kRecord attributes, which the create request carries and the
  // update request leaves out.
  constexpr const char* kInStateOnly =
      " A change updates only Terraform's state, with no call to the service: the service keeps what it received "
      "at creation. The service never returns it: after an import it is taken from the configuration.";
  return std::tuple{
      Attribute("name", &Cluster::name, Required(kReplace, "Name of the cluster.")),
      Attribute("environment_id", &Cluster::environmentId,
                Identifies(Required(kReplace,
                                    "Id of the environment that holds the cluster, usually `orv_environment.<name>.id`."))),
      Attribute("node_count", &Cluster::nodeCount,
                Optional(kUpdate,
                         "Number of database nodes; a whole number from -2147483648 to 2147483647 (a 32-bit number, "
                         "as the service takes it)."),
                1),
      Attribute("storage_size", &Cluster::storageSize,
                Required(kReplace,
                         "Storage size of the cluster, in the unit the service uses; a whole number from -2147483648 "
                         "to 2147483647.")),
      Attribute(kAwsInstanceType, &Cluster::awsInstanceType,
                Optional(kReplace, std::string("AWS instance type of the nodes. ") + kCheckedAgainstOffer),
                "m4.large"),
      Attribute(kVerticaVersion, &Cluster::verticaVersion,
                Required(kReplace, std::string("Version of the database software to run. ") + kCheckedAgainstOffer)),
      Attribute("use_aws_spot_instances", &Cluster::useAwsSpotInstances,
                Optional(kReplace, "Run the nodes on AWS spot instances."), false),
      Attribute("disable_backups", &Cluster::disableBackups,
                Optional(kReplace,
                         "Turn the service's backups off. This is the negation of the service's backups flag: the "
                         "default `false` means backups are **enabled**."),
                false),
      Attribute("aws_vpc_id", &Cluster::awsVpcId, Required(kReplace, "Id of the AWS VPC the nodes run in.")),
      Attribute("aws_subnet_id", &Cluster::awsSubnetId, Required(kReplace, "Id of the AWS subnet the nodes run in.")),
      Attribute("aws_region", &Cluster::awsRegion, Required(kReplace, "AWS region the cluster runs in.")),
      Attribute("enable_eon_mode", &Cluster::enableEonMode, Optional(kReplace, "Run the database in Eon mode."),
                false),
      Attribute("database_name", &Cluster::databaseName, Required(kReplace, "Name of the database.")),
      Attribute(kMasterPassword, &Cluster::databaseMasterPassword,
                WithWriteOnlyAlternative(
                    NotReadBack(Sensitive(Optional(
                        kReplace,
                        std::string("Master password of the database, kept in Terraform's state. Sent only at "
                                    "creation and never read back: after an import it is taken from the "
                                    "configuration. Exactly one of it and `") +
                            kMasterPasswordWo + "` is set; prefer `" + kMasterPasswordWo + "`, which is never stored."))),
                    kMasterPasswordWo)),
      Attribute(kMasterPasswordWo, &Cluster::databaseMasterPasswordWo,
                WriteOnly(Optional(
                    kReplace,
                    std::string("Master password of the database, write-only: sent at creation and never kept in "
                                "the plan or the state. Needs Terraform 1.11 or later. The service sets the password "
                                "only at creation, so changing this value does nothing to an existing cluster: to "
                                "re-create the cluster with a new password, change `") +
                        kMasterPasswordWoVersion + "` too."))),
      Attribute(kMasterPasswordWoVersion, &Cluster::databaseMasterPasswordWoVersion,
                NotReadBack(Optional(kReplace,
                         std::string("Any whole number, kept in the state beside `") + kMasterPasswordWo +
                             "`: a change of it replaces the cluster, which is then created with the password "
                             "that `" + kMasterPasswordWo + "` holds at that apply. Never read back: after "
                             "an import it is taken from the configuration."))),
      Attribute("database_endpoint", &Cluster::databaseEndpoint,
                KeepsStateValue(Computed("The address under which the service publishes the database."))),
      Attribute(kLicenseId, &Cluster::licenseId,
                Optional(kUpdate,
                         "Id of an uploaded licence, usually `orv_license.<name>.id`. The service keeps the licence "
                         "that a cluster was created with: a plan that changes it on an existing cluster is "
                         "refused. To create the cluster anew with another licence, which **destroys the "
                         "cluster's data**, run `terraform taint <address>` and apply.")),
      Attribute("protected_delete", &Cluster::protectedDelete,
                Optional(kUpdate,
                         "The service's protection against deletion. While it is `true` the service refuses to delete "
                         "the cluster."),
                true),
      Attribute("source_database_config", &Cluster::sourceDatabaseConfig,
                NotReadBack(Optional(
                    kRecord,
                    std::string("Configuration text of a source database, passed to the service at creation.") +
                        kInStateOnly))),
      Attribute("additional_configuration", &Cluster::additionalConfiguration,
                NotReadBack(Optional(kRecord,
                                     std::string("Further configuration text, passed to the service at creation.") +
                                         kInStateOnly))),
  };
}

namespace {

// Before schema version 1 an unset optional text was stored as the service
// answered it, the empty text; the host now holds an unset one to null.
orv::Status UpgradeUnsetTexts(int64_t storedVersion, orv::tf::Value& state) {
  // State stored at version 1 or later already holds unset texts as null, so an empty text found
  // there was set on purpose and must be kept.
  if (storedVersion >= 1) return orv::Ok();
  // The create request sends "" for each of these three when it is unset.
  for (const char* name : {"license_id", "source_database_config", "additional_configuration"}) {
    const orv::tf::Value& stored = state.attribute(name);
    // Only an empty text turns into null: a stored "" becomes unset, while a stored "lic-1" stays.
    if (stored.isKnown() && stored.asString().empty()) state.setAttribute(name, orv::tf::Value::Null(stored.type()));
  }
  return orv::Ok();
}

}  // namespace

namespace {

// The `config` block of the clusters' list.
struct ClusterFilter {
  std::string environmentId;
  std::optional<bool> onlyShowActive;

  static auto Fields() {
    return std::tuple{
        Attribute("environment_id", &ClusterFilter::environmentId,
                  Required("Id of the environment whose clusters to list.")),
        Attribute("only_show_active", &ClusterFilter::onlyShowActive,
                  Optional("`true` lists only the clusters that are not destroyed; unset or `false` lists them "
                           "all, as the service's list does.")),
    };
  }

  static std::vector<orv::tf::Check<ClusterFilter>> Checks() {
    return {[](const orv::tf::Configured<ClusterFilter>& filter) {
      orv::tf::Diagnostics diagnostics;
      // Null while the value is not known, which passes. A known empty id would leave a gap in the
      // request path, where the environment's id belongs.
      const std::string* environmentId = filter.known(&ClusterFilter::environmentId);
      if (environmentId != nullptr && environmentId->empty()) {
        diagnostics.addError("Invalid environment_id", "The environment's id is empty: give the id of an environment.",
                             orv::tf::AttributeNamed(orv::tf::NameOf(&ClusterFilter::environmentId)));
      }
      return diagnostics;
    }};
  }
};


orv::tf::Diagnostics ListClusters(const ClusterFilter& filter, Instance& instance, const ConfiguredProvider& config,
                                  const orv::tf::Found<Cluster>& found) {
  auto options = ClientOptions<apiclient::V1EnvironmentsEnvironmentClustersGetOpts>(config);
  // The service takes the flag as text. An unset filter leaves the option untouched, while `false`
  // is sent as "false".
  if (filter.onlyShowActive) options.OnlyShowActive = *filter.onlyShowActive ? "true" : "false";
  // Kept in a variable because the request below takes the address of its context.
  const ReadCall call = ReadContext(instance);
  // A read may be sent again after a transient failure, so the lambda can run more than once: it
  // only refers to its inputs and moves nothing out of them.
  auto answer = Reported(Retried(config, call, [&] {
    return config.apiClient->DefaultApi.V1EnvironmentsEnvironmentClustersGet(&call.context, filter.environmentId,
                                                                             config.token, &options);
  }));
  return ListRecords(
      std::move(answer),
      [&](Cluster& cluster, const apiclient::V1ClusterResponse& record) {
        resourceClusterReadResult(cluster, record);
        // The record's copy does not set the environment. Without this line a listed cluster would
        // carry an empty environment_id, which its later read needs in the request path.
        cluster.environmentId = filter.environmentId;
      },
      found);
}

}  // namespace

ResourceDefinition resourceCluster() {
  // The timeout keys have to equal the names in the WaitRules, since WaitForCluster looks its
  // timeout up by them. The schema version belongs to UpgradeUnsetTexts: a further change of the
  // stored form needs a higher version here and a step for it there.
  return orv::tf::Define(orv::tf::Resource<Cluster, ConfiguredProvider>{
      .description = Markdown("A database cluster that the orv service runs on AWS instances inside an environment."),
      .create = resourceClusterCreate,
      .read = resourceClusterRead,
      .update = resourceClusterUpdate,
      .del = resourceClusterDelete,
      .import = resourceClusterImport,
      .timeouts = {{"create", std::chrono::minutes(30)},
                   {"update", std::chrono::minutes(30)},
                   {"delete", std::chrono::minutes(30)}},
      .timeoutsDescription = Markdown(
          "How long to wait for the service: `create` bounds the wait for a new cluster to be ready, `update` the "
          "wait for an in-place change (node count, delete protection), `delete` the wait for a destroyed cluster "
          "to be gone. Each is a duration such as `\"45m\"` or `\"1h\"`, longer than zero. An unset `update` or "
          "`delete` takes the `create` value when that is set, else 30 minutes."),
      .timeoutFallbacks = {{"update", "create"}, {"delete", "create"}},
      .shortestWait = {kFirstPoll + (kDonePolls - 1) * kPollInterval,
                       "the first poll comes after 15 s, and three polls in a row, 15 s apart, must find the work "
                       "done"},
      .schemaVersion = 1,
      .upgradeState = UpgradeUnsetTexts,
      .modifyPlan = PlanCluster,
      .identity = orv::tf::IdentityDefinition{.idDescription = {"Id of the cluster at the service."}},
      .list = orv::tf::DefineList(orv::tf::Listing<Cluster, ConfiguredProvider, ClusterFilter>{
          .description = Markdown("The clusters of an environment (`GET /v1/environments/{environment_id}/clusters`)."),
          .list = ListClusters,
      }),
  });
}

// A cluster's import id is "<environment_id>/<cluster_id>": its read needs both.
orv::Status resourceClusterImport(const std::string& importId, Cluster& cluster, Instance& instance) {
  const std::size_t slash = importId.find('/');
  // Accepts exactly one slash with text on both sides: "e1/c1" passes, while "e1", "/c1", "e1/"
  // and "e1/c1/x" are refused.
  if (slash == std::string::npos || slash == 0 || slash + 1 == importId.size() ||
      importId.find('/', slash + 1) != std::string::npos) {
    return orv::Error("Unexpected import id \"" + importId.substr(0, 256) +
                      "\": expected <environment_id>/<cluster_id>");
  }
  // Sets just the two ids that a read puts into its request; the remaining attributes are left for
  // that read to fill.
  cluster.environmentId = importId.substr(0, slash);
  instance.SetId(importId.substr(slash + 1));
  return orv::Ok();
}

namespace {

// Whether the service confirms that a cluster whose read answered 404 is
// gone, and how: its environment's clusters list holds it no longer (or
// holds it destroyed), or that list answers 404 because the environment
// itself is confirmed gone.
std::optional<std::string> ClusterGoneEvidence(const Cluster& cluster, const Instance& instance,
                                               const ConfiguredProvider& config, const std::string& id) {
  // A record that is still listed but shows Destroyed does not count as live, so it confirms the
  // loss just as an absent record does.
  const auto live = [&id](const apiclient::V1ClusterResponse& listed) {
    return listed.Id == id && listed.LatestEvent.Cluster.State != ClusterStatus::Destroyed;
  };
  auto listed = ListHolds(instance, config, live, &Api::V1EnvironmentsEnvironmentClustersGet, cluster.environmentId);
  if (listed.ok()) {
    // The list still holds the cluster alive, which contradicts the 404 of its read. Without
    // evidence the caller keeps the cluster in the state and reports the error.
    if (*listed) return std::nullopt;
    return std::string(kNotListed);
  }
  // A list that failed proves nothing by itself, not even with a 404, which a wrong address could
  // cause too. Only when the environment is confirmed gone as well does the cluster count as gone
  // with it.
  if (AnsweredNotFound(listed.error()) && EnvironmentGoneAtService(instance, config, cluster.environmentId)) {
    return "its read answered 404 and its environment \"" + cluster.environmentId + "\" is gone";
  }
  return std::nullopt;
}

}  // namespace

orv::tf::Diagnostics resourceClusterRead(Cluster& cluster, Instance& instance, const ConfiguredProvider& config) {
  // Copied because GoneOutsideTerraform takes the id by reference while it clears the instance's
  // own.
  const std::string id = instance.Id();
  auto answer = Refresh(instance, config, &Api::V1EnvironmentsEnvironmentClustersClusterGet, id, cluster.environmentId);
  if (!answer.ok()) {
    // A 404 without evidence falls through to the return below: the refresh fails and the state is
    // kept.
    if (AnsweredNotFound(answer.error())) {
      if (auto evidence = ClusterGoneEvidence(cluster, instance, config, id)) {
        return GoneOutsideTerraform(instance, id, *evidence);
      }
    }
    return answer.takeError();
  }
  answer->LogDump();
  // The service can still answer with a record for a destroyed cluster. That record is proof
  // enough, so no list is asked.
  if (answer->value.LatestEvent.Cluster.State == ClusterStatus::Destroyed) {
    return GoneOutsideTerraform(instance, id, "its latest event is " + Name(ClusterStatus::Destroyed));
  }
  // The service answers a cluster without a licence with "": an unset
  // license_id stays unset.
  const bool noLicence = !cluster.licenseId;
  // Overwrites licenseId, which is why noLicence is taken beforehand.
  resourceClusterReadResult(cluster, answer->value);
  // Unset and answered with "" goes back to unset. Unset and answered with "lic-1" keeps "lic-1",
  // so that a licence the configuration does not name becomes visible. A licence that was set to
  // "" stays "".
  if (noLicence && cluster.licenseId == "") cluster.licenseId.reset();
  return orv::Ok();
}

// Copies what the service returns and nothing else. The passwords, the password version, the two
// configuration texts and the environment id keep the values they had, because the record offers
// no replacement for them.
void resourceClusterReadResult(Cluster& cluster, const apiclient::V1ClusterResponse& c) {
  cluster.name = c.Name;
  cluster.nodeCount = c.NodeCount;
  cluster.storageSize = c.StorageSize;
  cluster.awsRegion = c.AwsRegion;
  // The attribute is the negation of the service's flag: EnableBackups true gives disable_backups
  // false. The create request negates it back, so the two lines have to change together.
  cluster.disableBackups = !c.EnableBackups;
  cluster.awsVpcId = c.AwsVpcId;
  cluster.awsSubnetId = c.AwsSubnetId;
  cluster.awsInstanceType = c.AwsInstanceType;
  cluster.verticaVersion = c.VerticaVersion;
  cluster.useAwsSpotInstances = c.UseAwsSpotInstances;
  cluster.databaseName = c.DatabaseName;
  cluster.databaseEndpoint = c.DatabaseEndpoint;
  cluster.enableEonMode = c.EnableEonMode;
  // Leaves the optional set even for a cluster without a licence, as "". resourceClusterRead turns
  // that back to unset where it was unset before.
  cluster.licenseId = c.LicenseId;
  cluster.protectedDelete = c.ProtectedDelete;
}

// Sends the request, stores the new id, waits until the cluster is up and reads it back. The id is
// stored before the wait because the wait can fail or be stopped while the cluster goes on
// existing at the service.
orv::Status resourceClusterCreate(Cluster& cluster, Instance& instance, const ConfiguredProvider& config) {
  apiclient::V1ClusterCreate body;
  body.Name = cluster.name;
  body.NodeCount = cluster.nodeCount;
  body.StorageSize = cluster.storageSize;
  body.AwsInstanceType = cluster.awsInstanceType;
  body.VerticaVersion = cluster.verticaVersion;
  body.UseAwsSpotInstances = cluster.useAwsSpotInstances;
  body.EnableBackups = !cluster.disableBackups;
  body.AwsVpcId = cluster.awsVpcId;
  body.AwsSubnetId = cluster.awsSubnetId;
  body.AwsRegion = cluster.awsRegion;
  body.EnableEonMode = cluster.enableEonMode;
  body.DatabaseName = cluster.databaseName;
  // Validation lets exactly one of the two through.
  body.DatabaseMasterPassword = cluster.databaseMasterPasswordWo.value_or(cluster.databaseMasterPassword.value_or(""));
  // An unset licence goes out as the empty text, as do the two configuration texts below.
  body.LicenseId = cluster.licenseId.value_or("");
  body.ProtectedDelete = cluster.protectedDelete;
  body.SourceDatabaseConfig = cluster.sourceDatabaseConfig.value_or("");
  body.AdditionalConfiguration = cluster.additionalConfiguration.value_or("");

  auto answer = Write(instance, config, &Api::V1EnvironmentsEnvironmentClustersPost, cluster.environmentId, body);
  // Names the call and the cluster for both CreateFailed and SetCreatedId, so that a failed
  // request and an answer with an unusable id are described alike.
  const CreateCall create{"V1EnvironmentsEnvironmentClustersPost",
                          "a cluster named \"" + cluster.name + "\" in environment " + cluster.environmentId};
  if (!answer.ok()) return CreateFailed(instance, answer.takeError(), create);
  // Logged as it arrives: after the wait it no longer tells how the cluster is.
  ORV_RETURN_IF_ERROR(answer->LogJson());
  // From here on the cluster exists: any failure leaves the id set, so the
  // host records the cluster instead of losing it.
  ORV_RETURN_IF_ERROR(SetCreatedId(instance, answer->value.Id, create));
  // Polls with the instance's id, so it can only run after SetCreatedId. A failure returns here
  // with the id in place and skips the read.
  ORV_RETURN_IF_ERROR(WaitForCluster(cluster, instance, config, kCreateWait));
  // The values stored at the end, such as databaseEndpoint, come from this read of the finished
  // cluster and not from the answer to the create request.
  return ReadKeepingId(resourceClusterRead, cluster, instance, config);
}

orv::Status resourceClusterUpdate(Cluster& cluster, Instance& instance, const ConfiguredProvider& config) {
  apiclient::V1ClusterUpdate body;
  // Both values are sent on each update, whichever of them changed, so the request needs the full
  // planned model. Changes to other attributes lead to a replacement, a refusal or a state-only
  // update.
  body.NodeCount = cluster.nodeCount;
  body.ProtectedDelete = cluster.protectedDelete;
  auto answer =
      Write(instance, config, &Api::V1EnvironmentsEnvironmentClustersClusterPatch, instance.Id(), cluster.environmentId, body);
  if (!answer.ok()) return answer.takeError();
  // Logged as it arrives: after the wait it no longer tells how the cluster is.
  answer->LogDump();
  // Needs three polls in a row that find the work done, so even a change that takes effect at once
  // keeps the callback busy for about 45 s.
  ORV_RETURN_IF_ERROR(WaitForCluster(cluster, instance, config, kUpdateWait));
  return ReadKeepingId(resourceClusterRead, cluster, instance, config);
}

// Deleting a cluster that is gone already is done: the service answers the
// delete with 404, or refuses it while the cluster shows destroyed, or a poll
// of the wait answers 404.
orv::Status resourceClusterDelete(Cluster& cluster, Instance& instance, const ConfiguredProvider& config) {
  auto answer =
      Write(instance, config, &Api::V1EnvironmentsEnvironmentClustersClusterDelete, instance.Id(), cluster.environmentId);
  if (!answer.ok()) {
    // The delete's own 404 is accepted without asking a list, unlike in a refresh, where a 404
    // needs further evidence before the cluster is dropped.
    if (AnsweredNotFound(answer.error())) {
      LogGone(instance.Id(), answer.error().message());
      return orv::Ok();
    }
    // Asked before the refusal's text is looked at: a cluster that already shows destroyed, or is
    // no longer found, needs no wait whatever the reason given for refusing.
    if (AlreadyGone(config, cluster, instance)) return orv::Ok();
    // A destroy interrupted after its delete went out, run again: the
    // deletion it started is waited for, as if this delete had started it.
    if (!BeingDeleted(answer.error())) return answer.takeError();
    orv::log::Print("[INFO] Cluster (" + instance.Id() +
                    ") is already being deleted at the service: waiting for that deletion to end");
  } else {
    answer->LogDump();
    orv::log::Print("[INFO] Cluster (" + instance.Id() + ") deletion started: waiting for it to end");
  }
  // Reached by a deletion that this call started and by one that was under way already; both are
  // bound by the same delete timeout.
  orv::Status waited = WaitForCluster(cluster, instance, config, kDeleteWait);
  // A poll answered 404 comes back as an error with the ClusterGone detail, and that is the
  // wished-for end. Errors without it, such as a timeout or a cluster that stays up, are returned,
  // so the host keeps the cluster in its state.
  if (!waited.ok() && !waited.error().detailAs<ClusterGone>()) return waited;
  return orv::Ok();
}

}  // namespace provider
