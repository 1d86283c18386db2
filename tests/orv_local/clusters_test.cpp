// Cluster records, their asynchronous lifecycle, validation and commands.
#include "tests/orv_local/support.h"

namespace orv::local::testing {
namespace {

// Gives each test a fresh environment and helpers to read a cluster's latest event and to move the
// service's time by hand.
class ClustersTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    env_ = CreateEnvironment("env");
  }
  // Uses EXPECT because ASSERT macros only work in functions returning void; after a failed read
  // the caller still goes on with whatever body came back.
  json Get(const std::string& cluster) {
    Answer a = Send("GET", ClusterPath(env_, cluster));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.Json();
  }
  static int State(const json& cluster) { return cluster["latest_event"]["cluster"]["state"]; }
  static std::string Message(const json& cluster) {
    return cluster["latest_event"]["detail"]["message"];
  }
  // Moves the fixture's microsecond time without sleeping: Advance(10) adds 10,000,000.
  void Advance(double seconds) { now_us_ += static_cast<std::int64_t>(seconds * 1e6); }
  std::string env_;
};

// With zero-length phases the creation answer says scheduled and the next read
// sees the cluster up, with its endpoint published.
TEST_F(ClustersTest, CreateWithZeroPhasesIsReadyOnNextRead) {
  Answer created = Send("POST", "/v1/environments/" + env_ + "/clusters", ClusterBody().dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const json record = created.Json();
  // Compares order as well as names, so adding, removing or moving a member of the answer means
  // changing this list.
  EXPECT_EQ(created.Keys(), (std::vector<std::string>{
                      "id", "name", "node_count", "storage_size", "aws_region", "created_at",
                      "updated_at", "enable_backups", "aws_vpc_id", "aws_subnet_id",
                      "aws_instance_type", "vertica_version", "database_name",
                      "database_endpoint", "enable_eon_mode", "available",
                      "last_availability_check", "latest_event", "license_id",
                      "protected_delete"}));
  EXPECT_EQ(State(record), 100);
  EXPECT_EQ(Message(record), "CREATE_STARTED");
  EXPECT_FALSE(record["available"]);
  EXPECT_EQ(record["database_endpoint"], "");
  // Searches the raw body, so the text would be found under whatever key it appeared.
  EXPECT_EQ(created.body.find("hunter2-secret"), std::string::npos);

  const json ready = Get(record["id"]);
  EXPECT_EQ(State(ready), 500);
  EXPECT_TRUE(ready["available"]);
  EXPECT_NE(ready["database_endpoint"], "");
  EXPECT_EQ(ready["node_count"], 3);
  EXPECT_EQ(ready["enable_backups"], true);
}

// Each phase lasts the configured time: 100, then 200 "RESOURCES_COMPLETED",
// then 500 with available true, exactly at the phase boundaries.
TEST_F(ClustersTest, PhasesFollowTheClock) {
  // Ten seconds per phase. The option is set before Restart() so that the restarted service runs
  // with it; env_, created earlier, is still used afterwards.
  options_.phase_us = 10'000'000;
  Restart();
  const std::string id = CreateCluster(env_);
  struct Step {
    // Relative to the step before: the reads fall at 0s, 9.999999s, 10s, 19.999999s, 20s and 120s.
    // State 100 thus covers the time before 10s, 200 the time from 10s to before 20s, and 500 the
    // rest.
    double advance;
    int state;
    const char* message;
    bool available;
  };
  static const Step kSteps[] = {
      {0, 100, "CREATE_STARTED", false},       {9.999999, 100, "CREATE_STARTED", false},
      {0.000001, 200, "RESOURCES_COMPLETED", false}, {9.999999, 200, "RESOURCES_COMPLETED", false},
      {0.000001, 500, "CLUSTER_READY", true},  {100, 500, "CLUSTER_READY", true},
  };
  for (const Step& step : kSteps) {
    Advance(step.advance);
    SCOPED_TRACE(step.message);
    const json c = Get(id);
    EXPECT_EQ(State(c), step.state);
    EXPECT_EQ(Message(c), step.message);
    EXPECT_EQ(c["available"], step.available);
  }
  // An update starts the phases over: 100 in the answer, then 200 after 10s.
  Answer patched = Send("PATCH", ClusterPath(env_, id),
                        json{{"node_count", 5}, {"protected_delete", false}}.dump());
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(State(patched.Json()), 100);
  EXPECT_EQ(patched.Json()["node_count"], 5);
  Advance(10);
  EXPECT_EQ(State(Get(id)), 200);
  // A deletion is accepted in the middle of the update and replaces it. It takes one phase, so 100
  // turns into 900 after 10s, without a 200 between.
  Answer busy = Send("DELETE", ClusterPath(env_, id));
  EXPECT_EQ(busy.status, 202);
  EXPECT_EQ(State(Get(id)), 100);
  Advance(10);
  EXPECT_EQ(State(Get(id)), 900);
}

// With zero-length phases only the PATCH answer shows the update as started; the next read already
// finds the cluster ready with the new setting.
TEST_F(ClustersTest, UpdateGoesThroughScheduledBackToReady) {
  const std::string id = CreateCluster(env_);
  Answer patched = Send("PATCH", ClusterPath(env_, id),
                        json{{"node_count", 3}, {"protected_delete", true}}.dump());
  ASSERT_EQ(patched.status, 200);
  EXPECT_EQ(State(patched.Json()), 100);
  EXPECT_EQ(Message(patched.Json()), "UPDATE_STARTED");
  const json after = Get(id);
  EXPECT_EQ(State(after), 500);
  EXPECT_TRUE(after["protected_delete"]);
}

// Deletion keeps the record readable with latest event 900; protection refuses it.
TEST_F(ClustersTest, DeleteHonoursProtectionAndKeepsRecord) {
  json body = ClusterBody();
  body["protected_delete"] = true;
  const std::string id = CreateCluster(env_, body);
  Answer refused = Send("DELETE", ClusterPath(env_, id));
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.Message().find("protected against deletion"), std::string::npos);
  // The refused deletion must leave the cluster ready, with no event of its own.
  EXPECT_EQ(State(Get(id)), 500);

  // Protection is lifted by an ordinary update, which the read below then sees through to its end.
  ASSERT_EQ(Send("PATCH", ClusterPath(env_, id), json{{"protected_delete", false}}.dump()).status, 200);
  Get(id);
  Answer deleted = Send("DELETE", ClusterPath(env_, id));
  ASSERT_EQ(deleted.status, 202) << deleted.body;
  const json gone = Get(id);
  EXPECT_EQ(State(gone), 900);
  EXPECT_EQ(Message(gone), "DESTROYED");
  EXPECT_EQ(gone["database_endpoint"], "");
  // The record still exists, so a second deletion or an update is refused with 400 and not with
  // 404.
  EXPECT_EQ(Send("DELETE", ClusterPath(env_, id)).status, 400);
  EXPECT_EQ(Send("PATCH", ClusterPath(env_, id), json{{"node_count", 2}}.dump()).status, 400);
}

// Each case spoils one member of an otherwise valid body, so the message can only come from that
// member.
TEST_F(ClustersTest, RejectsBadCreationBodies) {
  struct Case {
    const char* name;
    const char* key;
    json value;  // null removes the member
    const char* message;
  };
  // Two messages share the node limits. Text, 2.5 and 1e30 are not integers in JSON and get "a
  // whole number"; 0, 65 and 18446744073709551615 are integers out of range. The last is 2^64 - 1,
  // which would turn into -1 if forced into a signed 64-bit value.
  const Case cases[] = {
      {"no name", "name", nullptr, "\"name\" is required"},
      {"zero nodes", "node_count", 0, "\"node_count\" must be from 1 to 64"},
      {"too many nodes", "node_count", 65, "\"node_count\" must be from 1 to 64"},
      {"nodes as text", "node_count", "3", "\"node_count\" must be a whole number from 1 to 64"},
      {"fractional nodes", "node_count", 2.5, "\"node_count\" must be a whole number from 1 to 64"},
      {"huge nodes", "node_count", 1e30, "\"node_count\" must be a whole number from 1 to 64"},
      {"beyond int64", "node_count", 18446744073709551615ull, "\"node_count\" must be from 1 to 64"},
      {"negative storage", "storage_size", -1, "\"storage_size\" must be from 1 to 65536"},
      {"flag as text", "enable_backups", "yes", "\"enable_backups\" must be true or false"},
      {"empty password", "database_master_password", "", "\"database_master_password\" must not be empty"},
      {"unknown licence", "license_id", "no-such-licence", "license_id \"no-such-licence\" names no uploaded licence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json body = ClusterBody();
    if (c.value.is_null()) {
      body.erase(c.key);
    } else {
      body[c.key] = c.value;
    }
    Answer a = Send("POST", "/v1/environments/" + env_ + "/clusters", body.dump());
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.Message(), c.message);
  }
  // None of the rejected creations may leave a record behind.
  EXPECT_EQ(Send("GET", "/v1/environments/" + env_ + "/clusters").Json(), json::array());
  EXPECT_EQ(Send("POST", "/v1/environments/nope/clusters", ClusterBody().dump()).status, 404);
}

// A name is taken while a cluster of that name is not destroyed.
TEST_F(ClustersTest, NamesAreUniqueAmongLiveClusters) {
  // The default body carries the same name each time, so a second creation collides until the
  // first cluster is destroyed.
  const std::string first = CreateCluster(env_);
  Answer clash = Send("POST", "/v1/environments/" + env_ + "/clusters", ClusterBody().dump());
  EXPECT_EQ(clash.status, 409);
  // With zero-length phases the name is free for the very next creation.
  ASSERT_EQ(Send("DELETE", ClusterPath(env_, first)).status, 202);
  const std::string second = CreateCluster(env_);
  EXPECT_NE(second, first);

  Answer all = Send("GET", "/v1/environments/" + env_ + "/clusters");
  // The unfiltered list keeps the destroyed cluster beside the live one; only_show_active drops
  // it.
  EXPECT_EQ(all.Json().size(), 2u);
  Answer active = Send("GET", "/v1/environments/" + env_ + "/clusters?only_show_active=true");
  ASSERT_EQ(active.Json().size(), 1u);
  EXPECT_EQ(active.Json()[0]["id"], second);
  EXPECT_EQ(Send("GET", "/v1/environments/" + env_ + "/clusters?only_show_active=maybe").status, 400);
}

// A live cluster blocks the deletion of its environment, but a destroyed one does not, and its
// record then goes away with the environment.
TEST_F(ClustersTest, EnvironmentWithLiveClusterCannotBeDeleted) {
  const std::string id = CreateCluster(env_);
  Answer refused = Send("DELETE", "/v1/environments/" + env_);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Send("GET", "/v1/environments/" + env_).status, 200);
  ASSERT_EQ(Send("DELETE", ClusterPath(env_, id)).status, 202);
  EXPECT_EQ(Send("DELETE", "/v1/environments/" + env_).status, 200);
  EXPECT_EQ(Send("GET", ClusterPath(env_, id)).status, 404);
}

// One-second phases hold the cluster in creation long enough to see a command refused with 409.
TEST_F(ClustersTest, CommandsRunOnReadyClustersOnly) {
  options_.phase_us = 1'000'000;
  Restart();
  const std::string id = CreateCluster(env_);
  const std::string commands = ClusterPath(env_, id) + "/command";
  const std::string sql = json{{"command", "SELECT 1"}, {"action", "sql"}}.dump();
  EXPECT_EQ(Send("POST", commands, sql).status, 409);
  // Creation has two phases of 1s each, so after 2s the cluster is ready.
  Advance(2);
  Answer started = Send("POST", commands, sql);
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string command = started.Json()["command_id"];
  EXPECT_EQ(Send("GET", commands + "/" + command).Json(), (json{{"status", "RUNNING"}}));
  // The command, too, stays RUNNING until time moves on; one more second completes it.
  Advance(1);
  Answer done = Send("GET", commands + "/" + command);
  EXPECT_EQ(done.Json()["status"], "COMPLETED");
  EXPECT_EQ(Send("GET", commands + "/unknown").status, 404);
  EXPECT_EQ(Send("POST", commands, json{{"command", "x"}, {"action", "drop"}}.dump()).status, 400);
}

// An unknown cluster and an unknown environment give the same 404.
TEST_F(ClustersTest, UnknownIdsAnswer404) {
  for (const char* method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Send(method, ClusterPath(env_, "missing")).status, 404);
    EXPECT_EQ(Send(method, ClusterPath("missing", "missing")).status, 404);
  }
  EXPECT_EQ(Send("PATCH", ClusterPath(env_, "missing"), json{{"node_count", 2}}.dump()).status, 404);
  // The body is checked before the cluster is looked up: an update that changes nothing gets 400
  // even for an unknown id.
  EXPECT_EQ(Send("PATCH", ClusterPath(env_, "missing"), "{}").status, 400);
}

}  // namespace
}  // namespace orv::local::testing
