// Fault injection and request recording over the admin listener.
#include <chrono>

#include "tests/orv_local/support.h"

namespace orv::local::testing {
namespace {

class AdminTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    env_ = CreateEnvironment("env");
    cluster_ = CreateCluster(env_);
  }
  void Script(const json& events) {
    Answer a = Admin("POST", "/admin/clusters/" + cluster_ + "/script", json{{"events", events}});
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // The latest event's state and message after one read of the cluster.
  std::pair<int, std::string> Poll() {
    const json c = Send("GET", ClusterPath(env_, cluster_)).Json();
    return {c["latest_event"]["cluster"]["state"], c["latest_event"]["detail"]["message"]};
  }
  std::string env_;
  std::string cluster_;
};

// Each read consumes one scripted event; the last one stays the latest.
TEST_F(AdminTest, ScriptedStatesAreConsumedOnePerRead) {
  Script(json::array({{{"state", 100}}, {{"state", 100}}, {{"state", 900}, {"message", "DESTROYED"}},
                      {{"state", 900}}, {{"state", 900}}}));
  std::vector<int> seen;
  for (int i = 0; i < 6; ++i) seen.push_back(Poll().first);
  EXPECT_EQ(seen, (std::vector<int>{100, 100, 900, 900, 900, 900}));

  Script(json::array({{{"state", 500}, {"available", true}},
                      {{"state", 800}, {"message", "disk quota exceeded"}}}));
  EXPECT_EQ(Poll(), std::make_pair(500, std::string()));
  EXPECT_EQ(Poll(), std::make_pair(800, std::string("disk quota exceeded")));
  EXPECT_EQ(Poll(), std::make_pair(800, std::string("disk quota exceeded")));
}

// An unknown code, or a 200 without the completion marker, is played as given.
TEST_F(AdminTest, ScriptsAcceptAnyStateCode) {
  Script(json::array({{{"state", 0}}, {{"state", 200}, {"message", ""}}}));
  EXPECT_EQ(Poll().first, 0);
  EXPECT_EQ(Poll(), std::make_pair(200, std::string()));
  Answer bad = Admin("POST", "/admin/clusters/" + cluster_ + "/script",
                     json{{"events", json::array({{{"state", "x"}}})}});
  EXPECT_EQ(bad.status, 400);
}

// A request without valid credentials never meets a fault, so it cannot use one up;
// open paths (such as /health) meet faults as before.
TEST_F(AdminTest, FaultsApplyOnlyAfterAuthentication) {
  const std::string path = ClusterPath(env_, cluster_);
  ASSERT_EQ(Admin("POST", "/admin/faults", {{"path", path}, {"status", 503}}).status, 201);
  ASSERT_EQ(Admin("POST", "/admin/faults", {{"path", "/v1/nowhere"}, {"status", 503}}).status, 201);
  struct Case {
    const char* name;
    const char* path_text;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"no credentials", "cluster", {}, 401},
      {"wrong token", "cluster", {{"Authorization", "guess"}, {"Orv-Client-Id", kClientId}}, 401},
      {"wrong client id", "cluster", {{"Authorization", kToken}, {"Orv-Client-Id", "1"}}, 403},
      {"unknown path without credentials", "/v1/nowhere", {}, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = std::string(c.path_text) == "cluster" ? path : c.path_text;
    EXPECT_EQ(SendWith("GET", target, c.headers).status, c.status);
  }
  EXPECT_EQ(Admin("GET", "/admin/faults").Json()["faults"].size(), 2u);
  EXPECT_EQ(Send("GET", path).status, 503);
  EXPECT_EQ(Send("GET", "/v1/nowhere").status, 503);
  EXPECT_EQ(Admin("GET", "/admin/faults").Json()["faults"], json::array());
}

TEST_F(AdminTest, InjectedAnswersReplaceTheNextRequests) {
  const std::string path = ClusterPath(env_, cluster_);
  ASSERT_EQ(Admin("POST", "/admin/faults",
                  {{"method", "GET"}, {"path", path}, {"times", 2}, {"status", 503},
                   {"body", "upstream down"}, {"content_type", "text/plain"}})
                .status,
            201);
  for (int i = 0; i < 2; ++i) {
    Answer a = Send("GET", path);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "upstream down");
    EXPECT_EQ(a.content_type, "text/plain");
  }
  EXPECT_EQ(Send("GET", path).status, 200);

  // An empty body stays empty, even for an error status.
  Admin("POST", "/admin/faults", {{"method", "DELETE"}, {"path", path}, {"status", 500}});
  Answer empty = Send("DELETE", path);
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.body, "");
  // The replaced request changed nothing.
  EXPECT_EQ(Poll().first, 500);
}

TEST_F(AdminTest, CutConnectionGetsNoAnswer) {
  Admin("POST", "/admin/faults", {{"path", "/v1/environments*"}, {"cut", true}});
  Answer cut = Send("POST", "/v1/environments", json{{"name", "never"}}.dump());
  EXPECT_EQ(cut.status, -1);
  EXPECT_EQ(Send("GET", "/v1/environments").Json().size(), 1u);
}

// The delay is a lower bound only: the answer arrives after at least that long.
TEST_F(AdminTest, DelayedAnswerStillArrives) {
  Admin("POST", "/admin/faults", {{"path", "/health"}, {"delay_ms", 150}});
  const auto start = std::chrono::steady_clock::now();
  Answer a = Send("GET", "/health", "", false);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.status, 200);
  EXPECT_GE(elapsed, std::chrono::milliseconds(150));
}

TEST_F(AdminTest, DestroyedClusterCanBeMadeToDisappear) {
  ASSERT_EQ(Admin("PUT", "/admin/clusters/" + cluster_ + "/gone-after-delete", {{"enabled", true}}).status, 200);
  EXPECT_EQ(Poll().first, 500);
  ASSERT_EQ(Send("DELETE", ClusterPath(env_, cluster_)).status, 202);
  EXPECT_EQ(Send("GET", ClusterPath(env_, cluster_)).status, 404);
  EXPECT_EQ(Send("GET", "/v1/environments/" + env_ + "/clusters").Json(), json::array());
}

// The password check compares with what the creation carried, byte for byte,
// and answers nothing else about it; an unknown cluster or a body without
// the password is refused.
TEST_F(AdminTest, PasswordCheckComparesWithTheCreationsPassword) {
  json body = ClusterBody("checked");
  body["database_master_password"] = "p\u00e4ss w\"rd";
  const std::string id = CreateCluster(env_, body);
  const auto check = [&](const std::string& cluster, const json& request) {
    return Admin("POST", "/admin/clusters/" + cluster + "/password-check", request);
  };
  struct Case {
    std::string password;
    bool matches;
  };
  for (const Case& c : {Case{"p\u00e4ss w\"rd", true}, Case{"p\u00e4ss w\"rd ", false}, Case{"pass w\"rd", false}}) {
    SCOPED_TRACE(c.password);
    Answer a = check(id, {{"environment_id", env_}, {"password", c.password}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Json(), (json{{"matches", c.matches}}));
  }
  EXPECT_EQ(check("no-such-cluster", {{"environment_id", env_}, {"password", "x"}}).status, 404);
  EXPECT_EQ(check(id, {{"environment_id", "no-such-environment"}, {"password", "x"}}).status, 404);
  EXPECT_EQ(check(id, {{"environment_id", env_}}).status, 400);
  EXPECT_EQ(check(id, {{"environment_id", env_}, {"password", ""}}).status, 400);
}

// The request list names headers but never shows their values.
TEST_F(AdminTest, RequestListHasNoSecrets) {
  ASSERT_EQ(Admin("DELETE", "/admin/requests").status, 200);
  Send("GET", ClusterPath(env_, cluster_));
  Send("GET", "/health", "", false);
  Answer list = Admin("GET", "/admin/requests");
  ASSERT_EQ(list.status, 200);
  const json requests = list.Json()["requests"];
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], ClusterPath(env_, cluster_));
  EXPECT_EQ(requests[0]["status"], 200);
  const auto& names = requests[0]["headers"];
  EXPECT_NE(std::find(names.begin(), names.end(), "Authorization"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Orv-Client-Id"), names.end());
  EXPECT_EQ(list.body.find(kToken), std::string::npos);
  EXPECT_EQ(list.body.find(kClientId), std::string::npos);
  EXPECT_EQ(list.Json()["begun"], 2);
}

// A request counts as begun from its first byte, while it is not yet recorded.
TEST_F(AdminTest, BegunCountsRequestsStillBeingRead) {
  options_.read_limits.head_timeout = std::chrono::minutes(1);  // the head waits for the test, not a clock
  Restart();
  RawConnection connection(service_->base_url());
  ASSERT_TRUE(connection.Send("GET /health HTTP/1.1\r\n"));
  ASSERT_TRUE(BegunReaches(1, std::chrono::seconds(10)));
  EXPECT_EQ(Admin("GET", "/admin/requests").Json()["requests"], json::array());
  ASSERT_TRUE(connection.Send("Host: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(connection.Receive().status, 200);
  const json list = Admin("GET", "/admin/requests").Json();
  EXPECT_EQ(list["requests"].size(), 1u);
  EXPECT_EQ(list["begun"], 1);
}

TEST_F(AdminTest, AdminNeedsTheToken) {
  Answer a = SendWith("GET", "/admin/requests", {});
  EXPECT_EQ(a.status, 404);  // the API listener has no admin paths
  httplib::Client admin(service_->admin_url());
  auto refused = admin.Get("/admin/requests");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(Admin("POST", "/admin/faults", {{"path", "/health"}}).status, 400);
}

}  // namespace
}  // namespace orv::local::testing
