// The resources end to end: the real plugin, driven by the test host over
// protocols 5 and 6, against the local orv service. Cluster waits run in real
// time here (15-second polls), so the slow cases run concurrently.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tools/orv_local/service.h"
#include "tools/testhost/host.h"

namespace {

using nlohmann::json;
using testhost::HasErrors;
using testhost::TestHost;

constexpr char kToken[] = "e2e-token-3fa9c1";
constexpr char kClientId[] = "e2e-client-5521";
constexpr char kPassword[] = "e2e-master-password-77d0";
constexpr char kLicence[] = "LICENCE-CONTENT-a81f9e";

class ResourcesTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    orv::local::ServiceOptions options;
    options.token = kToken;
    options.client_id = kClientId;
    options.threads = 64;
    auto service = orv::local::Service::Start(options);
    ASSERT_TRUE(service.ok()) << service.error().message();
    service_ = std::move(*service);
    char dir[] = "/tmp/orv-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    logPath_ = std::string(dir) + "/plugin.log";
    host_ = Start();
    ASSERT_TRUE(host_);
  }

  std::unique_ptr<TestHost> Start() {
    testhost::LaunchOptions options;
    options.pluginPath = ORV_PLUGIN_PATH;
    options.hostVersions = {GetParam()};
    options.environment = {{"ORV_URL", service_->base_url()}, {"ORV_TOKEN", kToken}, {"ORV_CLIENT_ID", kClientId}};
    options.stderrPath = logPath_;
    auto host = TestHost::Start(options);
    EXPECT_TRUE(host.ok()) << host.error().message();
    if (!host.ok()) return nullptr;
    auto configured = (*host)->Configure();
    EXPECT_TRUE(configured.ok() && !HasErrors(*configured));
    return std::move(*host);
  }

  std::string PluginLog() const {
    std::ifstream in(logPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::pair<int, std::string> Call(const std::string& base, const std::string& method, const std::string& path,
                                   const std::string& body = "") {
    httplib::Client client(base);
    httplib::Headers headers{{"Authorization", kToken}, {"Orv-Client-Id", kClientId}};
    httplib::Result r = method == "POST"     ? client.Post(path, headers, body, "application/json")
                        : method == "PUT"    ? client.Put(path, headers, body, "application/json")
                        : method == "DELETE" ? client.Delete(path, headers)
                                             : client.Get(path, headers);
    return r ? std::pair{r->status, r->body} : std::pair{-1, std::string()};
  }
  void Admin(const std::string& path, const json& body) {
    auto r = Call(service_->admin_url(), "POST", path, body.dump());
    ASSERT_LT(r.first, 300) << r.second;
  }

  testhost::Outcome Apply(const std::string& address, const std::string& type, const json& config) {
    auto outcome = host_->Apply(address, type, config.dump());
    EXPECT_TRUE(outcome.ok()) << outcome.error().message();
    return outcome.ok() ? *outcome : testhost::Outcome{};
  }
  static std::string Str(const orv::tf::Value& state, const std::string& name) {
    const auto& v = state.attribute(name);
    return v.isKnown() && v.type() == orv::tf::Type::String() ? v.asString() : "<null>";
  }
  static std::string Errors(const testhost::Outcome& o) { return testhost::DiagnosticsText(o.diagnostics); }

  json Cluster(const std::string& name, const std::string& environmentId) {
    return json{{"name", name}, {"environment_id", environmentId}, {"storage_size", 100},
                {"vertica_version", "12.0.4"}, {"aws_vpc_id", "vpc-1"}, {"aws_subnet_id", "subnet-1"},
                {"aws_region", "eu-west-1"}, {"database_name", "analytics"}, {"database_master_password", kPassword},
                {"protected_delete", false}};
  }

  std::unique_ptr<orv::local::Service> service_;
  std::unique_ptr<TestHost> host_;
  std::string logPath_;
};

// Environments and licences: create, refresh, replacement on any change,
// destroy, and the service's own messages for its errors.
TEST_P(ResourcesTest, EnvironmentAndLicence) {
  auto env = Apply("env", "orv_environment", {{"name", "dev"}, {"aws_iam_role", "arn:aws:iam::1:role/dev"}});
  ASSERT_TRUE(env.ok()) << Errors(env);
  const std::string envId = Str(env.state, "id");
  EXPECT_FALSE(envId.empty());
  auto refreshed = host_->Refresh("env");
  ASSERT_TRUE(refreshed.ok() && refreshed->ok());
  EXPECT_EQ(Str(refreshed->state, "aws_iam_role"), "arn:aws:iam::1:role/dev");

  auto renamed = Apply("env", "orv_environment", {{"name", "dev2"}, {"aws_iam_role", "arn:aws:iam::1:role/dev"}});
  EXPECT_EQ(renamed.action, "replace");
  EXPECT_NE(Str(renamed.state, "id"), envId);

  // A duplicate name: the service's 409 message, and nothing recorded.
  auto duplicate = Apply("env2", "orv_environment", {{"name", "dev2"}, {"aws_iam_role", "arn:aws:iam::1:role/x"}});
  EXPECT_FALSE(duplicate.ok());
  EXPECT_NE(Errors(duplicate).find("dev2"), std::string::npos) << Errors(duplicate);
  EXPECT_FALSE(host_->has("env2"));

  auto licence = Apply("lic", "orv_license", {{"name", "main"}, {"content", kLicence}});
  ASSERT_TRUE(licence.ok()) << Errors(licence);
  EXPECT_EQ(Str(licence.state, "name"), "main");
  EXPECT_EQ(Str(licence.state, "content"), kLicence);
  auto changed = Apply("lic", "orv_license", {{"name", "main"}, {"content", std::string(kLicence) + "-2"}});
  EXPECT_EQ(changed.action, "replace");

  // Removed outside the host: the refresh fails with the service's message and the state stays.
  const std::string licId = Str(changed.state, "id");
  ASSERT_EQ(Call(service_->base_url(), "DELETE", "/v1/licenses/" + licId).first / 100, 2);
  auto gone = host_->Refresh("lic");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->ok());
  EXPECT_NE(Errors(*gone).find(licId), std::string::npos) << Errors(*gone);
  EXPECT_TRUE(host_->has("lic"));

  auto destroyed = host_->Destroy("env");
  ASSERT_TRUE(destroyed.ok() && destroyed->ok()) << Errors(*destroyed);
  EXPECT_FALSE(host_->has("env"));
}

// A cluster's whole life: create with a licence, change the node count in
// place, a refused destroy while protected, then destroy. Every log line of
// it is free of secrets.
TEST_P(ResourcesTest, ClusterLifecycle) {
  // The environment's create answer carries an API token: it must stay out of the log.
  const std::string envToken = "env-api-token-c0ffee51";
  Admin("/admin/faults",
        {{"method", "POST"}, {"path", "/v1/environments"}, {"times", 1}, {"status", 201},
         {"content_type", "application/json"},
         {"body", json{{"id", "env-fixed-1"}, {"name", "prod"}, {"client_id", 1}, {"api_token", envToken},
                       {"aws_iam_role_arn", "arn:aws:iam::1:role/p"}, {"created_at", "now"}, {"updated_at", "now"}}
                      .dump()}});
  auto env = Apply("faked", "orv_environment", {{"name", "prod"}, {"aws_iam_role", "arn:aws:iam::1:role/p"}});
  ASSERT_TRUE(env.ok()) << Errors(env);
  EXPECT_EQ(Str(env.state, "id"), "env-fixed-1");
  // The faked environment does not exist at the service: make a real one.
  auto realEnv = Apply("env", "orv_environment", {{"name", "prod"}, {"aws_iam_role", "arn:aws:iam::1:role/p"}});
  ASSERT_TRUE(realEnv.ok()) << Errors(realEnv);
  const std::string envId = Str(realEnv.state, "id");
  auto licence = Apply("lic", "orv_license", {{"name", "main"}, {"content", kLicence}});
  ASSERT_TRUE(licence.ok());

  json config = Cluster("analytics", envId);
  config["license_id"] = Str(licence.state, "id");
  config.erase("protected_delete");  // the default protects the cluster
  auto created = Apply("cluster", "orv_cluster", config);
  ASSERT_TRUE(created.ok()) << Errors(created);
  EXPECT_EQ(created.state.attribute("node_count"), orv::tf::Value::Int(1));
  EXPECT_EQ(Str(created.state, "aws_instance_type"), "m4.large");
  EXPECT_FALSE(Str(created.state, "database_endpoint").empty());
  EXPECT_EQ(created.state.attribute("protected_delete"), orv::tf::Value::Bool(true));

  config["node_count"] = 3;
  auto resized = Apply("cluster", "orv_cluster", config);
  EXPECT_EQ(resized.action, "update");
  ASSERT_TRUE(resized.ok()) << Errors(resized);
  EXPECT_EQ(resized.state.attribute("node_count"), orv::tf::Value::Int(3));

  auto refused = host_->Destroy("cluster");
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused->ok());
  EXPECT_NE(Errors(*refused).find("protect"), std::string::npos) << Errors(*refused);
  EXPECT_TRUE(host_->has("cluster"));

  config["protected_delete"] = false;
  ASSERT_TRUE(Apply("cluster", "orv_cluster", config).ok());
  auto destroyed = host_->Destroy("cluster");
  ASSERT_TRUE(destroyed.ok() && destroyed->ok()) << Errors(*destroyed);
  ASSERT_TRUE(host_->Destroy("lic")->ok());
  ASSERT_TRUE(host_->Destroy("env")->ok());
  EXPECT_TRUE(host_->violations().empty()) << host_->violations().front();

  const std::string log = PluginLog();
  EXPECT_NE(log.find("[INFO] Building auth structure"), std::string::npos);
  for (const std::string& secret : {std::string(kToken), std::string(kClientId), std::string(kPassword),
                                    std::string(kLicence), envToken}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached the log";
  }
}

// Stop during a cluster wait: the create returns at once with its id, so the
// host keeps the cluster (tainted) instead of orphaning it.
TEST_P(ResourcesTest, StopDuringClusterWait) {
  auto env = Apply("env", "orv_environment", {{"name", "stop"}, {"aws_iam_role", "arn:aws:iam::1:role/s"}});
  ASSERT_TRUE(env.ok());
  std::atomic<bool> done{false};
  testhost::Outcome outcome;
  std::thread creating([&] {
    outcome = Apply("cluster", "orv_cluster", Cluster("stopped", Str(env.state, "id")));
    done = true;
  });
  // Wait for the cluster to exist at the service, then stop.
  for (int i = 0; i < 200 && Call(service_->base_url(), "GET", "/v1/environments/" + Str(env.state, "id") +
                                                                    "/clusters").second.find("stopped") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(host_->client().Stop().ok());
  creating.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(1));
  EXPECT_FALSE(outcome.ok());
  EXPECT_NE(Errors(outcome).find("interrupted"), std::string::npos) << Errors(outcome);
  ASSERT_TRUE(host_->has("cluster"));
  EXPECT_TRUE(host_->state().at("cluster").tainted);
  EXPECT_FALSE(Str(host_->state().at("cluster").state, "id").empty());
}

// Many objects at once through one plugin process.
TEST_P(ResourcesTest, ManyAtOnce) {
  constexpr int kEnvironments = 50, kClusters = 20;
  auto env = Apply("env", "orv_environment", {{"name", "shared"}, {"aws_iam_role", "arn:aws:iam::1:role/s"}});
  ASSERT_TRUE(env.ok());
  const std::string envId = Str(env.state, "id");
  auto type = host_->StateType("orv_cluster");
  std::atomic<int> clustersDone{0}, environmentsDone{0};
  std::vector<std::thread> threads;
  // Each object goes through its own validate, plan, apply, read and destroy.
  auto lifecycle = [&](const std::string& resourceType, const json& config, std::atomic<int>& done) {
    auto stateType = host_->StateType(resourceType);
    auto cfg = host_->ConfigValue(resourceType, config.dump());
    if (!stateType.ok() || !cfg.ok()) return;
    auto& client = host_->client();
    auto null = orv::tf::Value::Null(*stateType);
    auto plan = client.PlanResourceChange(resourceType, *stateType, null, *cfg, *cfg, "");
    if (!plan.ok() || HasErrors(plan->diagnostics)) return;
    auto applied = client.ApplyResourceChange(resourceType, *stateType, null, plan->planned, *cfg, plan->plannedPrivate);
    if (!applied.ok() || HasErrors(applied->diagnostics) || applied->state.isNull()) return;
    auto read = client.ReadResource(resourceType, *stateType, applied->state, applied->privateData);
    if (!read.ok() || HasErrors(read->diagnostics) || read->state.attribute("name") != cfg->attribute("name")) return;
    auto destroyed = client.ApplyResourceChange(resourceType, *stateType, read->state, null, null, read->privateData);
    if (!destroyed.ok() || HasErrors(destroyed->diagnostics) || !destroyed->state.isNull()) return;
    ++done;
  };
  for (int i = 0; i < kClusters; ++i) {
    threads.emplace_back(lifecycle, "orv_cluster", Cluster("c" + std::to_string(i), envId), std::ref(clustersDone));
  }
  for (int i = 0; i < kEnvironments; ++i) {
    threads.emplace_back(lifecycle, "orv_environment",
                         json{{"name", "e" + std::to_string(i)}, {"aws_iam_role", "arn:aws:iam::1:role/e"}},
                         std::ref(environmentsDone));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(clustersDone.load(), kClusters);
  EXPECT_EQ(environmentsDone.load(), kEnvironments);
  auto listed = Call(service_->base_url(), "GET", "/v1/environments");
  EXPECT_EQ(json::parse(listed.second).size(), 1u) << "only the shared environment is left";
}

INSTANTIATE_TEST_SUITE_P(Protocols, ResourcesTest, ::testing::Values(5, 6),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

}  // namespace
