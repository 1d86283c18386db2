// The cluster callbacks and their waits against the local service, in
// virtual time: the service answers for real, the waits' 15-second polls and
// 30-minute timeouts pass instantly and end at exact virtual instants.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "apiclient/configuration.h"
#include "base/log.h"
#include "base/testing/fake_time.h"
#include "framework/codec.h"
#include "framework/provider_server.h"
#include "provider/resource_cluster.h"
#include "provider/service_call.h"
#include "tests/support/http.h"
#include "tools/orv_local/service.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orv::tf::Type;
using orv::tf::Value;

// Every request carries kToken and kClientId, and each cluster is given kPassword. TearDown
// searches the whole log for all three, so they are long and distinctive: a short or common word
// could turn up in a log line by chance and fail every test.
constexpr char kToken[] = "cluster-wait-token-8d2e";
constexpr char kClientId[] = "client-7731";
constexpr char kPassword[] = "master-password-5b90";

// One event in the form the service's script call takes. The defaults matter to the tables:
// Event(200) has no message, and so lacks the RESOURCES_COMPLETED marker that the create wait asks
// for.
json Event(int state, const std::string& message = "", bool available = false) {
  return json{{"state", state}, {"message", message}, {"available", available}};
}

enum class WaitEnds { Succeeds, Fails };

// One row of the wait table. The last event goes on answering once the list is used up, so a
// single READY event is enough for three polls. Polls come every 15 s from the start of the call,
// which makes `endsAt` the number of polls times 15 s, or the timeout.
struct WaitCase {
  const char* name;
  json events;  // the cluster's latest events, one per poll
  std::chrono::seconds endsAt;
  WaitEnds ends;
  // Compared as a whole, not searched for; an empty text for a failing row means that the error
  // itself must be empty.
  std::string error;    // the error's text when it fails (may be empty)
  // Holds "ID" where the cluster's id belongs, since the id is known only once the row runs;
  // ExpectLogged fills it in.
  std::string logLine;  // "" for none
};

class ClusterWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orv::local::ServiceOptions options;
    options.token = kToken;
    options.client_id = kClientId;
    auto service = orv::local::Service::Start(options);
    ASSERT_TRUE(service.ok()) << service.error().message();
    service_ = std::move(*service);
    // Set before the first request, so TearDown's search covers everything logged from here on.
    // The sink appends under logMutex_ and Log() copies under the same mutex, so a test can read
    // the log while entries still arrive.
    orv::log::SetSink([this](std::string_view entry) {
      std::lock_guard<std::mutex> lock(logMutex_);
      log_.append(entry);
    });
    // This POST is in the service's request list like any other, which tests that count writes
    // must allow for. If the assertion fails, gtest skips the test's body but still runs TearDown.
    auto env = Api("POST", "/v1/environments", R"({"name":"waits","aws_iam_role_arn":"arn:aws:iam::1:role/w"})");
    ASSERT_EQ(env.first, 201) << env.second;
    environment_ = json::parse(env.second)["id"];
  }

  void TearDown() override {
    // Must come before the members are destroyed. They go in reverse order, log_ and logMutex_
    // ahead of service_, so a sink left in place would append to a dead string if anything were
    // logged while the service shuts down.
    orv::log::SetSink(nullptr);
    // Whatever was logged, no secret may be in it.
    for (const char* secret : {kToken, kClientId, kPassword}) EXPECT_EQ(log_.find(secret), std::string::npos) << secret;
  }

  // Both listeners get the same two headers; `base` alone decides whether a call reaches the API
  // or the admin side.
  std::pair<int, std::string> Request(const std::string& base, const std::string& method, const std::string& path,
                                      const std::string& body) {
    auto r = orv::test_support::HttpCall(base, method, path,
                                         {{"Authorization", kToken}, {"Orv-Client-Id", kClientId}}, body);
    return {r.status, r.body};
  }
  std::pair<int, std::string> Api(const std::string& method, const std::string& path, const std::string& body = "") {
    return Request(service_->base_url(), method, path, body);
  }
  // Returns nothing because ASSERT needs a void function. A failed assertion leaves only this
  // helper: the calling test is marked as failed but runs on.
  void Admin(const std::string& method, const std::string& path, const json& body) {
    auto r = Request(service_->admin_url(), method, path, body.dump());
    ASSERT_GE(r.first, 200) << path;
    ASSERT_LT(r.first, 300) << path << " " << r.second;
  }
  void Script(const std::string& cluster, json events) {
    // A braced single event may arrive as the object itself.
    if (events.is_object()) events = json::array({events});
    // The script belongs to one cluster, so it must be sent after the cluster exists and before
    // the read that is to see its first event.
    Admin("POST", "/admin/clusters/" + cluster + "/script", json{{"events", events}});
  }

  // The provider configuration, with the waits on the fake clock.
  const provider::ConfiguredProvider& ConfiguredProvider() {
    if (!config_) {
      auto cfg = apiclient::NewConfiguration();
      cfg->BasePath = service_->base_url();
      // Small enough that a test can send an answer over it.
      cfg->HTTPClient = std::make_shared<apiclient::HttpClient>(apiclient::HttpClientOptions{.maxAnswerBytes = 64 << 10});
      auto config = std::make_shared<provider::ConfiguredProvider>();
      config->apiBaseURL = service_->base_url();
      config->token = kToken;
      config->clientID = kClientId;
      config->apiClient = apiclient::NewAPIClient(cfg);
      config->clock = &clock_;
      config->sleeper = &clock_;
      config->jitter = [] { return 0.5; };  // back-offs of exactly 1 s, 2 s, 4 s
      config_ = std::move(config);
    }
    return *config_;
  }

  // A cluster instance as a callback gets it.
  struct ClusterInstance {
    // The two halves a callback works on: `cluster` has the attributes it reads and writes back,
    // `instance` the id, the timeouts and the stop signal.
    provider::Cluster cluster;
    orv::tf::Instance instance;
    const std::string& Id() const { return instance.Id(); }
  };

  // Pass "" for a cluster still to be created, or the id of one that exists. The attributes are
  // not fetched, so for an existing cluster the name here differs from the one the service has.
  // Only the create timeout is set; a test that needs its own update or delete timeout calls
  // SetTimeouts itself.
  ClusterInstance Instance(const std::string& id, std::chrono::nanoseconds createTimeout = 30min,
                           bool protectedDelete = false) {
    ClusterInstance data;
    provider::Cluster& c = data.cluster;
    c.name = "c-" + std::to_string(counter_++);
    c.environmentId = environment_;
    c.nodeCount = 3;
    c.storageSize = 100;
    c.awsInstanceType = "m4.large";
    c.verticaVersion = "12.0.4";
    c.awsVpcId = "vpc-1";
    c.awsSubnetId = "subnet-1";
    c.awsRegion = "eu-west-1";
    c.databaseName = "analytics";
    c.databaseMasterPassword = kPassword;
    c.protectedDelete = protectedDelete;
    data.instance.SetId(id);
    data.instance.SetTimeouts({{"create", createTimeout}});
    return data;
  }

  // The same instance as the framework holds it, by attribute name.
  orv::tf::InstanceData RawInstance(const std::string& id) {
    auto def = provider::resourceCluster().erased;
    std::map<std::string, orv::tf::Type> types;
    for (const auto& [name, schema] : def.attributes) types.emplace(name, orv::tf::AttributeType(schema));
    Value::Map values{
        {"name", Value::String("c-" + std::to_string(counter_++))}, {"environment_id", Value::String(environment_)},
        {"node_count", Value::Int(3)},           {"storage_size", Value::Int(100)},
        {"vertica_version", Value::String("12.0.4")}, {"database_master_password", Value::String(kPassword)},
    };
    return orv::tf::InstanceData(types, values, id);
  }

  // The configuration as the framework hands it to a resource definition's callbacks.
  orv::tf::ProviderMeta Meta() {
    ConfiguredProvider();
    return orv::tf::ProviderMeta(std::shared_ptr<const provider::ConfiguredProvider>(config_));
  }

  // A cluster made directly at the service, up and running.
  std::string ExistingCluster(bool protectedDelete = false) {
    // Goes straight to the API instead of through the create callback, so no wait runs and clock_
    // stands still. It sets 3 nodes and enables backups, values that later checks rely on. The
    // POST shows up in the service's request list.
    json body{{"name", "direct-" + std::to_string(counter_++)}, {"node_count", 3}, {"storage_size", 100},
              {"aws_instance_type", "m4.large"}, {"vertica_version", "12.0.4"}, {"use_aws_spot_instances", false},
              {"enable_backups", true}, {"aws_vpc_id", "vpc-1"}, {"aws_subnet_id", "subnet-1"},
              {"aws_region", "eu-west-1"}, {"database_name", "analytics"}, {"database_master_password", kPassword},
              {"protected_delete", protectedDelete}};
    auto r = Api("POST", "/v1/environments/" + environment_ + "/clusters", body.dump());
    // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT.
    EXPECT_LT(r.first, 300) << r.second;
    return json::parse(r.second)["id"];
  }

  // Counts reads by looking for the id within the path, so a GET of the environment's cluster list
  // does not count. Requests answered by an injected fault do count, which is what makes this a
  // count of attempts.
  int ClusterGets(const std::string& cluster) {
    auto r = Request(service_->admin_url(), "GET", "/admin/requests", "");
    int count = 0;
    // Kept in a variable because the loop walks a reference into it; a temporary used directly in
    // the loop header could be destroyed before the first pass.
    const json listed = json::parse(r.second);
    for (const auto& req : listed["requests"]) {
      if (req["method"] == "GET" && req["path"].get<std::string>().find(cluster) != std::string::npos) ++count;
    }
    return count;
  }

  // The log holds `line` (or, not whole, a line that begins with it) with
  // "ID" standing for the cluster's id.
  void ExpectLogged(std::string line, const std::string& id, bool wholeLine = true) {
    // Only the first "ID" is replaced, and there has to be one: without it find gives npos and
    // replace throws std::out_of_range. For id "x", "Cluster (ID) creation" becomes "Cluster (x)
    // creation".
    line.replace(line.find("ID"), 2, id);
    // The added newline pins down the end of the line, so text that the provider appends to a
    // message by mistake is noticed. It does not pin the start, which may follow a prefix.
    EXPECT_NE(Log().find(wholeLine ? line + "\n" : line), std::string::npos) << line;
  }

  std::string ClusterPath(const std::string& cluster) const {
    // Faults are matched by path, so this has to be exactly the path the client requests for the
    // cluster.
    return "/v1/environments/" + environment_ + "/clusters/" + cluster;
  }

  std::string Log() {
    // Gives back a copy, so a test can note its size as a mark, run a call, and then look only at
    // what was logged after the mark.
    std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }

  // The wait of cluster `id` ended as the row says.
  void ExpectEnd(const WaitCase& c, const orv::Status& status, const std::string& id) {
    if (c.ends == WaitEnds::Succeeds) {
      EXPECT_TRUE(status.ok()) << status.error().message();
    } else {
      // Stops here on an unexpected success, since there is no error to read a message from. The
      // log check below is skipped then too.
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), c.error);
    }
    if (!c.logLine.empty()) ExpectLogged(c.logLine, id);
  }

  orv::testing::FakeClock clock_;
  std::unique_ptr<orv::local::Service> service_;
  std::string environment_;
  int counter_ = 0;
  std::shared_ptr<provider::ConfiguredProvider> config_;
  std::mutex logMutex_;
  std::string log_;
};

// The three waits, one table keyed by the operation that waits:
// - create: three targets in a row, pending states reset the count,
//   availability counts, and the states that end the wait;
// - update: 200 counts whatever its message; availability is ignored;
// - delete: three DESTROYED in a row; an active cluster fails it.
TEST_F(ClusterWaitTest, Waits) {
  enum class Operation { kCreate, kUpdate, kDelete };
  struct OperationCase {
    Operation operation;
    WaitCase wait;
  };
  using enum Operation;
  const OperationCase cases[] = {
      {kCreate, {"ready from the first poll", {Event(500, "CLUSTER_READY", true)}, 45s, WaitEnds::Succeeds, "", ""}},
      {kCreate,
       {"pending resets the count",
        {Event(200, "RESOURCES_COMPLETED"), Event(200, "RESOURCES_COMPLETED"), Event(100), Event(500), Event(500),
         Event(500)},
        90s, WaitEnds::Succeeds, "", ""}},
      {kCreate, {"available counts whatever the event", {Event(800, "broken", true)}, 45s, WaitEnds::Succeeds, "", ""}},
      {kCreate,
       {"200 without the marker is pending",
        {Event(200, "RESOURCES_COMPLETED"), Event(200, ""), Event(200, "RESOURCES_COMPLETED"),
         Event(200, "RESOURCES_COMPLETED"), Event(200, "RESOURCES_COMPLETED")},
        75s, WaitEnds::Succeeds, "", ""}},
      {kCreate,
       {"failed", {Event(100), Event(800, "no capacity in eu-west-1")}, 30s, WaitEnds::Fails,
        "no capacity in eu-west-1",
        "[ERROR] There was an error during Cluster (ID) creation: no capacity in eu-west-1"}},
      {kCreate,
       {"destroyed", {Event(900, "DESTROYED")}, 15s, WaitEnds::Fails, "DESTROYED",
        "[ERROR] The cluster (ID) has been deleted: DESTROYED"}},
      {kCreate,
       {"no latest event", {Event(0)}, 15s, WaitEnds::Fails, "",
        "[ERROR] Unknown state (ClusterStatus(0)) during the creation of cluster (ID): "}},
      {kCreate,
       {"unknown code", {Event(300, "odd")}, 15s, WaitEnds::Fails, "odd",
        "[ERROR] Unknown state (ClusterStatus(300)) during the creation of cluster (ID): odd"}},
      {kCreate,
       {"stays scheduled", {Event(100)}, 1800s, WaitEnds::Fails,
        "timeout while waiting for state to become 'COMPLETED, READY' (last state: 'SCHEDULED', timeout: 30m0s)",
        ""}},
      {kUpdate, {"completed without the marker", {Event(200, "")}, 45s, WaitEnds::Succeeds, "", ""}},
      {kUpdate, {"pending resets", {Event(500), Event(100), Event(500)}, 75s, WaitEnds::Succeeds, "", ""}},
      {kUpdate,
       {"available does not help", {Event(800, "resize failed", true)}, 15s, WaitEnds::Fails, "resize failed",
        "[ERROR] There was an error during Cluster (ID) update: resize failed"}},
      {kUpdate,
       {"destroyed", {Event(900, "gone")}, 15s, WaitEnds::Fails, "gone",
        "[ERROR] The cluster (ID) has been deleted: gone"}},
      {kUpdate,
       {"unknown", {Event(42, "what")}, 15s, WaitEnds::Fails, "what",
        "[ERROR] Unknown state (ClusterStatus(42)) during the update of cluster (ID): what"}},
      {kDelete,
       {"destroyed at the fifth poll", {Event(100), Event(100), Event(900), Event(900), Event(900)}, 75s,
        WaitEnds::Succeeds, "", ""}},
      {kDelete,
       {"pending in between", {Event(900), Event(900), Event(100), Event(900), Event(900), Event(900)}, 90s,
        WaitEnds::Succeeds, "", ""}},
      {kDelete,
       {"200 without the marker is pending", {Event(200, ""), Event(900), Event(900), Event(900)}, 60s,
        WaitEnds::Succeeds, "", ""}},
      {kDelete,
       {"still up", {Event(500, "CLUSTER_READY")}, 15s, WaitEnds::Fails, "CLUSTER_READY",
        "[ERROR] Cluster (ID) is marked as being active: CLUSTER_READY"}},
      {kDelete,
       {"completed resources are active", {Event(200, "RESOURCES_COMPLETED")}, 15s, WaitEnds::Fails,
        "RESOURCES_COMPLETED", "[ERROR] Cluster (ID) is marked as being active: RESOURCES_COMPLETED"}},
      {kDelete,
       {"failed", {Event(800, "stuck")}, 15s, WaitEnds::Fails, "stuck",
        "[ERROR] There was an error during Cluster (ID) deletion: stuck"}},
      {kDelete,
       {"unknown", {Event(0)}, 15s, WaitEnds::Fails, "",
        "[ERROR] Unknown state (ClusterStatus(0)) during the modification of cluster (ID): "}},
  };
  std::size_t deletesLogFrom = std::string::npos;
  for (const auto& [operation, c] : cases) {
    SCOPED_TRACE(std::string(operation == kCreate ? "create: " : operation == kUpdate ? "update: " : "delete: ") +
                 c.name);
    if (operation == kDelete && deletesLogFrom == std::string::npos) deletesLogFrom = Log().size();
    ClusterInstance data = Instance(operation == kCreate ? "" : ExistingCluster());
    const auto start = clock_.elapsed();
    orv::Status status;
    switch (operation) {
      case kCreate:
        // The new cluster's events are scripted before its first poll.
        clock_.at(start + 1s, [&] { Script(data.Id(), c.events); });
        status = provider::resourceClusterCreate(data.cluster, data.instance, ConfiguredProvider());
        ASSERT_FALSE(data.Id().empty()) << "the id is kept whatever the wait's outcome";
        break;
      case kUpdate:
        data.cluster.nodeCount = 5;
        Script(data.Id(), c.events);
        status = provider::resourceClusterUpdate(data.cluster, data.instance, ConfiguredProvider());
        break;
      case kDelete:
        Script(data.Id(), c.events);
        status = provider::resourceClusterDelete(data.cluster, data.instance, ConfiguredProvider());
        break;
    }
    EXPECT_EQ(clock_.elapsed() - start, std::chrono::nanoseconds(c.endsAt));
    ExpectEnd(c, status, data.Id());
    if (c.ends == WaitEnds::Succeeds && operation == kCreate) {
      EXPECT_FALSE(data.cluster.databaseEndpoint.empty());
    }
    if (c.ends == WaitEnds::Succeeds && operation == kUpdate) {
      EXPECT_EQ(data.cluster.nodeCount, 5);
    }
  }
  // Every poll of a delete logs the state and its description.
  ASSERT_NE(deletesLogFrom, std::string::npos);
  const std::string deletes = Log().substr(deletesLogFrom);
  EXPECT_NE(deletes.find(" Cluster State: DESTROYED\n"), std::string::npos);
  EXPECT_NE(deletes.find(" Cluster State: ClusterStatus(0)\n"), std::string::npos);
  EXPECT_NE(deletes.find("Cluster State Description: stuck\n"), std::string::npos);
}

// A change that the service refuses starts no wait.
TEST_F(ClusterWaitTest, RefusedUpdateStartsNoWait) {
  ClusterInstance missing = Instance("no-such-cluster");
  auto start = clock_.elapsed();
  orv::Status refused = provider::resourceClusterUpdate(missing.cluster, missing.instance, ConfiguredProvider());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("no-such-cluster"), std::string::npos) << refused.error().message();
  EXPECT_EQ(clock_.elapsed(), start);
}

// Every poll of the create and update waits logs one DEBUG line; the
// creation answer is logged when it arrives, before the first poll.
TEST_F(ClusterWaitTest, PollLogging) {
  ClusterInstance created = Instance("");
  clock_.at(clock_.elapsed() + 1s, [&] {
    Script(created.Id(), {Event(100), Event(500, "CLUSTER_READY", true), Event(500, "CLUSTER_READY", true),
                          Event(500, "CLUSTER_READY", true)});
  });
  ASSERT_TRUE(provider::resourceClusterCreate(created.cluster, created.instance, ConfiguredProvider()).ok());
  const std::string log = Log();
  const auto answer = log.find("\"CREATE_STARTED\"");
  const auto firstPoll = log.find("[DEBUG] Cluster State: SCHEDULED\n");
  ASSERT_NE(answer, std::string::npos);
  ASSERT_NE(firstPoll, std::string::npos);
  EXPECT_LT(answer, firstPoll) << "the creation answer is logged as it arrives";
  EXPECT_EQ(log.find("\"CREATE_STARTED\"", firstPoll), std::string::npos) << "and not again after the wait";
  EXPECT_NE(log.find("[DEBUG] Cluster State: READY, CLUSTER_READY\n", firstPoll), std::string::npos);

  ClusterInstance updated = Instance(ExistingCluster());
  Script(updated.Id(), {Event(200, "UPDATE_DONE")});
  const auto before = Log().size();
  ASSERT_TRUE(provider::resourceClusterUpdate(updated.cluster, updated.instance, ConfiguredProvider()).ok());
  const std::string updateLog = Log().substr(before);
  size_t polls = 0;
  for (auto at = updateLog.find("[DEBUG] Cluster State: COMPLETED, UPDATE_DONE\n"); at != std::string::npos;
       at = updateLog.find("[DEBUG] Cluster State: COMPLETED, UPDATE_DONE\n", at + 1)) {
    ++polls;
  }
  EXPECT_EQ(polls, 3u);
  EXPECT_EQ(updateLog.find("Cluster State Description"), std::string::npos) << "deletion's lines stay deletion's";
}

// The read that ends a create or an update fails: the id stays, so the host
// records the cluster instead of losing it.
TEST_F(ClusterWaitTest, FailedFinalReadKeepsId) {
  // The three polls pass; the read after them gets the 503.
  auto failReadAfterPolls = [&](const std::string& cluster) {
    Script(cluster, {Event(500, "CLUSTER_READY", true)});
    Admin("POST", "/admin/faults",
          json{{"method", "GET"}, {"path", ClusterPath(cluster)}, {"times", 3}, {"delay_ms", 1}});
    Admin("POST", "/admin/faults",
          json{{"method", "GET"}, {"path", ClusterPath(cluster)}, {"times", 4}, {"status", 503}, {"body", "busy"},
               {"content_type", "text/plain"}});
  };
  ClusterInstance created = Instance("");
  clock_.at(clock_.elapsed() + 1s, [&] { failReadAfterPolls(created.Id()); });
  orv::Status create = provider::resourceClusterCreate(created.cluster, created.instance, ConfiguredProvider());
  ASSERT_FALSE(create.ok());
  EXPECT_EQ(create.error().message(), "503 Service Unavailable");
  EXPECT_FALSE(created.Id().empty());

  const std::string existing = ExistingCluster();
  ClusterInstance updated = Instance(existing);
  failReadAfterPolls(existing);
  orv::Status update = provider::resourceClusterUpdate(updated.cluster, updated.instance, ConfiguredProvider());
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.error().message(), "503 Service Unavailable");
  EXPECT_EQ(updated.Id(), existing);
}

// Numbers the service cannot take are refused before any request, never
// narrowed into other numbers.
TEST_F(ClusterWaitTest, OutOfRangeNumbers) {
  const std::pair<const char*, int64_t> cases[] = {
      {"storage_size", 4294967396},
      {"storage_size", -2147483649},
      {"node_count", 2147483648},
  };
  for (const auto& [attribute, value] : cases) {
    SCOPED_TRACE(attribute + std::string(" = ") + std::to_string(value));
    orv::tf::InstanceData data = RawInstance("");
    ASSERT_TRUE(data.Set(attribute, Value::Int(value)).ok());
    orv::Status status = provider::resourceCluster().erased.create(data, Meta()).status();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), std::string("Attribute \"") + attribute +
                                            "\" must be a whole number from -2147483648 to 2147483647; got " +
                                            std::to_string(value) + ".");
    EXPECT_TRUE(data.Id().empty());
  }
  orv::tf::InstanceData existing = RawInstance(ExistingCluster());
  ASSERT_TRUE(existing.Set("node_count", Value::Int(4294967299)).ok());
  EXPECT_TRUE(provider::resourceCluster().erased.update(existing, Meta()).hasError());
  int clusterWrites = 0;  // the one that made `existing` directly
  auto listed = json::parse(Request(service_->admin_url(), "GET", "/admin/requests", "").second);
  for (const auto& request : listed["requests"]) {
    if (request["method"] != "GET" && request["path"].get<std::string>().find("/clusters") != std::string::npos) {
      ++clusterWrites;
    }
  }
  EXPECT_EQ(clusterWrites, 1);
}

// A cluster's import id names its environment and itself; anything else is
// refused with the expected form, and nothing is set.
TEST_F(ClusterWaitTest, ImportIds) {
  const std::pair<const char*, const char*> accepted[] = {{"env-1/cl-9", "cl-9"}, {"e/c", "c"}};
  for (const auto& [importId, cluster] : accepted) {
    SCOPED_TRACE(importId);
    ClusterInstance data = Instance("");
    ASSERT_TRUE(provider::resourceClusterImport(importId, data.cluster, data.instance).ok());
    EXPECT_EQ(data.Id(), cluster);
    // Joining the two parts again must give the import id, which catches swapped or trimmed
    // halves.
    EXPECT_EQ(data.cluster.environmentId + "/" + data.Id(), importId);
  }
  // Covers no separator, an empty half on either side, and more than one separator. "env//cl" has
  // both its names, but an empty part between them.
  for (const char* importId : {"cl-9", "", "/", "env/", "/cl", "env/cl/x", "env//cl"}) {
    SCOPED_TRACE(importId);
    ClusterInstance data = Instance("");
    orv::Status status = provider::resourceClusterImport(importId, data.cluster, data.instance);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(),
              "Unexpected import id \"" + std::string(importId) + "\": expected <environment_id>/<cluster_id>");
    EXPECT_TRUE(data.Id().empty());
  }
}

// Each wait is bounded by its own operation's timeout.
TEST_F(ClusterWaitTest, ConfiguredTimeout) {
  ClusterInstance data = Instance("", 1h);
  clock_.at(clock_.elapsed() + 1s, [&] { Script(data.Id(), {Event(100)}); });
  orv::Status status = provider::resourceClusterCreate(data.cluster, data.instance, ConfiguredProvider());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "timeout while waiting for state to become 'COMPLETED, READY' (last state: 'SCHEDULED', timeout: 1h0m0s)");

  ClusterInstance existing = Instance(ExistingCluster());
  existing.instance.SetTimeouts({{"create", 1h}, {"update", 2h}, {"delete", 20min}});
  Script(existing.Id(), {Event(100)});
  auto start = clock_.elapsed();
  orv::Status deleted = provider::resourceClusterDelete(existing.cluster, existing.instance, ConfiguredProvider());
  EXPECT_EQ(clock_.elapsed() - start, std::chrono::nanoseconds(20min));
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().message(),
            "timeout while waiting for state to become 'DESTROYED' (last state: 'SCHEDULED', timeout: 20m0s)");
}

// A poll that fails more often than it is retried ends the wait with a
// warning; the id stays.
TEST_F(ClusterWaitTest, FailingPoll) {
  ClusterInstance data = Instance("");
  clock_.at(clock_.elapsed() + 1s, [&] {
    Admin("POST", "/admin/faults",
          json{{"method", "GET"}, {"path", "/v1/environments/" + environment_ + "/clusters/" + data.Id()},
               {"times", 4}, {"status", 503}, {"body", "busy"}, {"content_type", "text/plain"}});
  });
  orv::Status status = provider::resourceClusterCreate(data.cluster, data.instance, ConfiguredProvider());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "503 Service Unavailable");
  EXPECT_NE(Log().find("[WARN] Error while fetching information about Cluster (" + data.Id() +
                       ") when waiting: 503 Service Unavailable\n"),
            std::string::npos);
  EXPECT_FALSE(data.Id().empty());
}

// The service's refusals come back as its own message, with no wait: one
// read only checks whether the cluster is gone already.
TEST_F(ClusterWaitTest, DeleteRefusals) {
  ClusterInstance guarded = Instance(ExistingCluster(/*protectedDelete=*/true));
  auto start = clock_.elapsed();
  orv::Status refused = provider::resourceClusterDelete(guarded.cluster, guarded.instance, ConfiguredProvider());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("protected"), std::string::npos) << refused.error().message();
  EXPECT_EQ(clock_.elapsed(), start);
  EXPECT_EQ(ClusterGets(guarded.Id()), 1);

  // Refused, and the read that would tell whether it is gone fails: the refusal stands.
  ClusterInstance unreadable = Instance(ExistingCluster(/*protectedDelete=*/true));
  Admin("POST", "/admin/faults",
        json{{"method", "GET"}, {"path", ClusterPath(unreadable.Id())}, {"times", 1}, {"status", 503},
             {"body", "busy"}, {"content_type", "text/plain"}});
  orv::Status stillRefused = provider::resourceClusterDelete(unreadable.cluster, unreadable.instance, ConfiguredProvider());
  ASSERT_FALSE(stillRefused.ok());
  EXPECT_NE(stillRefused.error().message().find("protected"), std::string::npos) << stillRefused.error().message();
}

// Deleting a cluster that is gone already is done, however the service says so.
TEST_F(ClusterWaitTest, DeleteOfGoneCluster) {
  struct GoneCase {
    const char* name;
    json deleteFault;  // the delete's canned answer, none: the service's own
    json events;       // the cluster's latest events, one per read
    bool goneAfterDelete;
    std::chrono::seconds endsAt;
  };
  const json alreadyDestroyed{{"status", 400}, {"content_type", "application/json"},
                              {"body", R"({"message":"cluster is already destroyed"})"}};
  const GoneCase cases[] = {
      {"delete answered 404",
       {{"status", 404}, {"content_type", "application/json"}, {"body", R"({"message":"no such cluster"})"}},
       json::array(), false, 0s},
      {"delete refused while destroyed", alreadyDestroyed, {Event(900, "DESTROYED")}, false, 0s},
      {"a poll answers 404", nullptr, json::array(), true, 15s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterInstance data = Instance(ExistingCluster());
    if (!c.deleteFault.is_null()) {
      json fault = c.deleteFault;
      fault.update(json{{"method", "DELETE"}, {"path", ClusterPath(data.Id())}, {"times", 1}});
      Admin("POST", "/admin/faults", fault);
    }
    if (!c.events.empty()) Script(data.Id(), c.events);
    if (c.goneAfterDelete) {
      Admin("PUT", "/admin/clusters/" + data.Id() + "/gone-after-delete", json{{"enabled", true}});
    }
    auto start = clock_.elapsed();
    orv::Status status = provider::resourceClusterDelete(data.cluster, data.instance, ConfiguredProvider());
    EXPECT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(clock_.elapsed() - start, std::chrono::nanoseconds(c.endsAt));
    ExpectLogged("Cluster (ID) is gone at the service", data.Id(), /*wholeLine=*/false);
  }

  // A refused delete of a cluster that is still up is no success.
  ClusterInstance up = Instance(ExistingCluster());
  json fault = alreadyDestroyed;
  fault.update(json{{"method", "DELETE"}, {"path", ClusterPath(up.Id())}, {"times", 1}});
  Admin("POST", "/admin/faults", fault);
  orv::Status refused = provider::resourceClusterDelete(up.cluster, up.instance, ConfiguredProvider());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "cluster is already destroyed");
}

// The read: the service's view written into the attributes, the configuration
// kept where the read does not write; a failed read gives the host the error
// and its stored state back as it was, id and all (a state without one would
// drop the cluster from the host's state).
TEST_F(ClusterWaitTest, Read) {
  ClusterInstance data = Instance(ExistingCluster());
  data.cluster.sourceDatabaseConfig = "kept";
  data.cluster.disableBackups = true;
  ASSERT_FALSE(provider::resourceClusterRead(data.cluster, data.instance, ConfiguredProvider()).hasError());
  EXPECT_FALSE(data.cluster.disableBackups);  // the service keeps backups
  EXPECT_EQ(data.cluster.sourceDatabaseConfig, "kept");
  EXPECT_EQ(data.cluster.databaseMasterPassword, kPassword);
  EXPECT_EQ(data.cluster.nodeCount, 3);

  orv::tf::ProviderDefinition definition;
  definition.resources.emplace("orv_cluster", provider::resourceCluster().erased);
  definition.configure = [this](orv::tf::InstanceData&) -> orv::Result<orv::tf::ProviderMeta> { return Meta(); };
  orv::tf::ProviderServer server(definition);
  ASSERT_TRUE(server.configure({}).empty());
  const Type type = orv::tf::StateType(definition.resources.at("orv_cluster"));
  const Value stored = Value::ObjectOf(type, {{"id", Value::String("no-such-cluster")},
                                              {"name", Value::String("gone")},
                                              {"environment_id", Value::String(environment_)},
                                              {"node_count", Value::Int(3)}});
  auto bytes = orv::tf::EncodeMsgpack(stored, type);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();

  // The 404 alone confirms nothing: while the environment's clusters list
  // fails, the refresh fails and the stored state stays.
  Admin("POST", "/admin/faults",
        json{{"method", "GET"}, {"path", "/v1/environments/" + environment_ + "/clusters"}, {"times", 1},
             {"status", 500}, {"content_type", "text/html"}, {"body", "<html>proxy</html>"}});
  auto unconfirmed = server.readResource("orv_cluster", {true, *bytes, ""}, "");
  ASSERT_EQ(unconfirmed.diagnostics.size(), 1u);
  EXPECT_FALSE(unconfirmed.diagnostics[0].warning);
  EXPECT_EQ(unconfirmed.diagnostics[0].summary, "404 Not Found");
  auto kept = orv::tf::DecodeMsgpack(unconfirmed.newState, type);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(*kept, stored);

  // The list answered without it: gone, dropped with a warning naming it.
  auto confirmed = server.readResource("orv_cluster", {true, *bytes, ""}, "");
  ASSERT_EQ(confirmed.diagnostics.size(), 1u);
  EXPECT_TRUE(confirmed.diagnostics[0].warning);
  EXPECT_EQ(confirmed.diagnostics[0].summary, "Object deleted outside Terraform");
  EXPECT_NE(confirmed.diagnostics[0].detail.find("orv_cluster \"no-such-cluster\""), std::string::npos);
  EXPECT_EQ(confirmed.newState, std::string(1, '\xc0'));
}

}  // namespace

// A read's attempts in virtual time: which failures are sent again, after
// which pauses, how many times; and that a read's other answers are final.
TEST_F(ClusterWaitTest, ReadRetries) {
  const json busy{{"status", 503}, {"body", "busy"}, {"content_type", "text/plain"}};
  struct Case {
    const char* name;
    std::vector<json> faults;  // one answer each, in order; then the service answers normally
    int64_t maxRetries;
    int gets;
    std::chrono::milliseconds took;
    std::string error;  // "" for a read that succeeds
  };
  const Case cases[] = {
      {"503 twice", {busy, busy}, 3, 3, 3000ms, ""},
      {"502 then 504", {json{{"status", 502}}, json{{"status", 504}}}, 3, 3, 3000ms, ""},
      {"no answer", {json{{"cut", true}}}, 3, 2, 1000ms, ""},
      {"429 with Retry-After in seconds", {json{{"status", 429}, {"headers", {{"Retry-After", "7"}}}}}, 3, 2, 7000ms,
       ""},
      {"Retry-After beyond a minute", {json{{"status", 503}, {"headers", {{"Retry-After", "3600"}}}}}, 3, 2, 60000ms,
       ""},
      {"Retry-After 0 still pauses", {json{{"status", 503}, {"headers", {{"Retry-After", "0"}}}}}, 3, 2, 1000ms, ""},
      {"Retry-After as a date",
       {json{{"status", 503},
             {"headers", {{"Retry-After", "Sun, 06 Nov 1994 08:49:42 GMT"}, {"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}}}}},
       3, 2, 5000ms, ""},
      {"one more than allowed", {busy, busy, busy, busy}, 3, 4, 7000ms, "503 Service Unavailable"},
      {"none allowed", {busy}, 0, 1, 0ms, "503 Service Unavailable"},
      {"404 is final", {json{{"status", 404}, {"body", "gone"}, {"content_type", "text/plain"}}}, 3, 1, 0ms, "404"},
      {"500 is final", {json{{"status", 500}, {"body", "broken"}, {"content_type", "text/plain"}}}, 3, 1, 0ms, "500"},
      {"an answer that does not decode is final",
       {json{{"status", 200}, {"body", "{"}, {"content_type", "application/json"}}}, 3, 1, 0ms, "unexpected"},
      {"an answer over the size limit is final",
       {json{{"status", 200}, {"body", std::string(65 << 10, ' ')}, {"content_type", "application/json"}}}, 3, 1,
       0ms, "is larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = ExistingCluster();
    ClusterInstance data = Instance(id);
    ConfiguredProvider();
    config_->maxRetries = c.maxRetries;
    for (json fault : c.faults) {
      fault["method"] = "GET";
      fault["path"] = ClusterPath(id);
      Admin("POST", "/admin/faults", fault);
    }
    const std::size_t logged = Log().size();
    const auto start = clock_.elapsed();
    orv::Status status = provider::resourceClusterRead(data.cluster, data.instance, ConfiguredProvider()).status();
    EXPECT_EQ(clock_.elapsed() - start, std::chrono::nanoseconds(c.took));
    EXPECT_EQ(ClusterGets(id), c.gets);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().message();
      EXPECT_EQ(data.Id(), id);
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_NE(status.error().message().find(c.error), std::string::npos) << status.error().message();
    }
    // One line for each attempt that another one follows.
    const std::string log = Log().substr(logged);
    int lines = 0;
    for (std::size_t at = log.find(": attempt "); at != std::string::npos; at = log.find(": attempt ", at + 1)) ++lines;
    EXPECT_EQ(lines, c.error.empty() ? c.gets - 1 : std::min(c.gets - 1, static_cast<int>(c.maxRetries)));
  }
  EXPECT_NE(Log().find("[WARN] GET /v1/environments/{environment}/clusters/{cluster}: attempt 1 of 4 failed "
                       "(503 Service Unavailable); the next in 1.0 s\n"),
            std::string::npos);
  EXPECT_NE(Log().find(": attempt 1 of 4 failed (429 Too Many Requests); the next in 7.0 s\n"), std::string::npos);
}

// Writes go out once, whatever they are answered; even through the read's path.
TEST_F(ClusterWaitTest, WritesAreNotRetried) {
  Admin("POST", "/admin/faults",
        json{{"method", "POST"}, {"path", "/v1/environments/" + environment_ + "/clusters"}, {"status", 503}});
  ClusterInstance data = Instance("");
  orv::Status create = provider::resourceClusterCreate(data.cluster, data.instance, ConfiguredProvider());
  ASSERT_FALSE(create.ok());
  Admin("POST", "/admin/faults", json{{"method", "POST"}, {"path", "/v1/environments"}, {"status", 503}});
  apiclient::V1EnvironmentCreate body;
  body.Name = "once";
  auto sent = provider::Invoke(ConfiguredProvider(), provider::ReadCall{}, &provider::Api::V1EnvironmentsPost, body);
  ASSERT_TRUE(sent.error.has_value());

  auto r = Request(service_->admin_url(), "GET", "/admin/requests", "");
  int posts = 0;
  const json listed = json::parse(r.second);
  for (const auto& req : listed["requests"]) {
    posts += req["method"] == "POST" && req["path"].get<std::string>().starts_with("/v1/") ? 1 : 0;
  }
  EXPECT_EQ(posts, 3);  // the fixture's environment, the cluster's create, the environment's
  EXPECT_EQ(Log().find(": attempt "), std::string::npos);
  EXPECT_EQ(clock_.elapsed(), 0s);
}

// Stop ends a back-off at once; a wait's retries stay within its timeout.
TEST_F(ClusterWaitTest, RetriesEndOnStopAndTimeout) {
  const std::string id = ExistingCluster();
  ClusterInstance stopped = Instance(id);
  auto stop = std::make_shared<orv::StopSignal>();
  stopped.instance.SetStopSignal(stop);
  Admin("POST", "/admin/faults",
        json{{"method", "GET"}, {"path", ClusterPath(id)}, {"status", 503}, {"headers", {{"Retry-After", "30"}}}});
  auto start = clock_.elapsed();
  clock_.at(start + 2s, [&] { stop->cancel(); });
  orv::Status read = provider::resourceClusterRead(stopped.cluster, stopped.instance, ConfiguredProvider()).status();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), provider::kStoppedByHost);
  EXPECT_EQ(clock_.elapsed() - start, 2s);
  EXPECT_EQ(ClusterGets(id), 1);

  // The first poll comes at 15 s: a retry 1 s later would pass the 15.5 s timeout.
  ClusterInstance created = Instance("", 15500ms);
  clock_.at(clock_.elapsed() + 1s, [&] {
    Admin("POST", "/admin/faults",
          json{{"method", "GET"}, {"path", ClusterPath(created.Id())}, {"times", 2}, {"status", 503}});
  });
  start = clock_.elapsed();
  orv::Status create = provider::resourceClusterCreate(created.cluster, created.instance, ConfiguredProvider());
  ASSERT_FALSE(create.ok());
  EXPECT_EQ(create.error().message(), "503 Service Unavailable");
  EXPECT_EQ(clock_.elapsed() - start, 15s);
  EXPECT_EQ(ClusterGets(created.Id()), 1);
  EXPECT_NE(Log().find(": attempt 1 of 4 failed (503 Service Unavailable); no other fits in the wait's time left\n"),
            std::string::npos);
}

// The pause after each failed attempt, jitter and Retry-After included.
TEST(RetrySchedule, Delays) {
  using provider::RetryDelay;
  struct Case {
    int64_t failed;
    std::optional<orv::Duration> retryAfter;
    double jitter;
    std::chrono::milliseconds delay;
  };
  // The base doubles from 1 s and is capped at 30 s: the sixth failure would give 32 s. Jitter is
  // applied after the cap, so 1.0 makes it 36 s, and 1000 failures must not overflow the doubling.
  // The result is cut to whole milliseconds: 1000 * (0.8 + 0.4 * 0.999) = 1199.6 gives 1199. A
  // Retry-After of 2 s replaces the third failure's 4 s and takes no jitter.
  const Case cases[] = {
      {1, std::nullopt, 0.0, 800ms},   {1, std::nullopt, 0.5, 1000ms},  {1, std::nullopt, 0.999, 1199ms},
      {2, std::nullopt, 0.5, 2000ms},  {3, std::nullopt, 0.0, 3200ms},  {5, std::nullopt, 0.5, 16000ms},
      {6, std::nullopt, 0.5, 30000ms}, {1000, std::nullopt, 1.0, 36000ms}, {3, 2000ms, 0.9, 2000ms},
      {1, 0ms, 0.5, 1000ms},  // Retry-After: 0 still pauses
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failed);
    EXPECT_EQ(RetryDelay(c.failed, c.retryAfter, c.jitter), std::chrono::nanoseconds(c.delay));
  }
}

TEST(RetrySchedule, RetryAfter) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    // Without a value the header gave nothing usable and the ordinary back-off applies; 0 s is a
    // value of its own, for a date already past.
    std::optional<std::chrono::seconds> pause;
  };
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  // Seconds above 60 are cut to 60, even a number too long for any integer type, while a negative
  // number or a word gives nothing. A date is measured from the answer's Date and not from the
  // local clock: 08:49:47 less 08:49:37 is 10 s, an earlier one gives 0, an hour later is cut to
  // 60. Without a Date there is nothing to measure from.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"Retry-After", "2"}}, 2s},
      {{{"Retry-After", "60"}}, 60s},
      {{{"Retry-After", "61"}}, 60s},
      {{{"Retry-After", "99999999999999999999999"}}, 60s},
      {{{"Retry-After", "-1"}}, std::nullopt},
      {{{"Retry-After", "soon"}}, std::nullopt},
      {{{"Retry-After", "Sun, 06 Nov 1994 08:49:47 GMT"}, {"Date", date}}, 10s},
      {{{"Retry-After", "Sun, 06 Nov 1994 08:49:30 GMT"}, {"Date", date}}, 0s},
      {{{"Retry-After", "Sun, 06 Nov 1994 09:49:37 GMT"}, {"Date", date}}, 60s},
      {{{"Retry-After", "Sun, 06 Nov 1994 08:49:47 GMT"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    apiclient::ApiResponse response;
    response.Header = c.headers;
    SCOPED_TRACE(response.String());
    const auto pause = provider::RetryAfter(response);
    // ASSERT, because the comparison below reads both optionals and may do so only when they agree
    // on having a value.
    ASSERT_EQ(pause.has_value(), c.pause.has_value());
    if (pause) {
      EXPECT_EQ(*pause, std::chrono::nanoseconds(*c.pause));
    }
  }
}
