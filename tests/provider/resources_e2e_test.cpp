// The resources end to end: the real plugin, driven by the test host over
// protocols 5 and 6, against the local orv service. Cluster waits run in real
// time here (15-second polls), so the slow cases run concurrently.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/http.h"
#include "tests/support/values.h"
#include "tests/support/wait.h"
#include "tools/orv_local/service.h"
#include "tools/testhost/host.h"

namespace {

using nlohmann::json;
using orv::test_support::Str;
using testhost::HasErrors;
using testhost::TestHost;

constexpr char kToken[] = "e2e-token-3fa9c1";
constexpr char kClientId[] = "e2e-client-5521";
constexpr char kPassword[] = "e2e-master-password-77d0";
constexpr char kLicence[] = "LICENCE-CONTENT-a81f9e";

// A cluster wait polls every 15 s: what Stop promises to cut short.
constexpr std::chrono::seconds kPollInterval{15};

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
    directory_ = dir;
    logPath_ = directory_ + "/plugin.log";
    host_ = Start();
    ASSERT_TRUE(host_);
  }

  // Every plan and apply holds to the real host's rules. The plugin's log is
  // kept for a failed test only.
  void TearDown() override {
    if (host_) {
      EXPECT_EQ(host_->violations(), std::vector<std::string>{});
    }
    host_.reset();
    if (directory_.empty()) return;
    if (HasFailure()) {
      std::cout << "the plugin's log is kept in " << directory_ << "\n";
    } else {
      std::filesystem::remove_all(directory_);
    }
  }


  std::unique_ptr<TestHost> Start(bool writeOnlyAttributesAllowed = false) {
    testhost::LaunchOptions options;
    options.pluginPath = ORV_PLUGIN_PATH;
    options.writeOnlyAttributesAllowed = writeOnlyAttributesAllowed;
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

  std::string PluginLog() const { return orv::test_support::FileText(logPath_); }

  std::pair<int, std::string> Call(const std::string& base, const std::string& method, const std::string& path,
                                   const std::string& body = "") {
    auto r = orv::test_support::HttpCall(base, method, path,
                                         {{"Authorization", kToken}, {"Orv-Client-Id", kClientId}}, body);
    return {r.status, r.body};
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
  static std::string Errors(const testhost::Outcome& o) { return testhost::DiagnosticsText(o.diagnostics); }

  // Waits until the plugin's log holds `text`; whether it came within `limit`.
  bool LogShows(const std::string& text, std::chrono::seconds limit) const {
    return orv::test_support::WaitUntil([&] { return PluginLog().find(text) != std::string::npos; }, limit);
  }

  // Waits until the service holds a request that a fault set for `method path`
  // delays: the fault is taken (gone from the list) as the request arrives.
  bool FaultTaken(const std::string& method, const std::string& path, std::chrono::seconds limit) {
    return orv::test_support::WaitUntil(
        [&] {
          auto listed = json::parse(Call(service_->admin_url(), "GET", "/admin/faults").second, nullptr, false);
          if (!listed.is_object()) return false;
          for (const auto& fault : listed["faults"]) {
            if (fault["method"] == method && fault["path"] == path) return false;
          }
          return true;
        },
        limit);
  }

  // The id of the cluster named `name` once the service has it ("" if it never comes).
  std::string ClusterNamed(const std::string& environmentId, const std::string& name) {
    const std::string path = "/v1/environments/" + environmentId + "/clusters";
    std::string id;
    orv::test_support::WaitUntil(
        [&] {
          auto listed = json::parse(Call(service_->base_url(), "GET", path).second, nullptr, false);
          for (const auto& cluster : listed.is_array() ? listed : json::array()) {
            if (cluster.value("name", "") == name) id = cluster.value("id", "");
          }
          return !id.empty();
        },
        std::chrono::seconds(30));
    return id;
  }

  // Every request the service received, "METHOD path", in order.
  std::vector<std::string> Requests() {
    std::vector<std::string> lines;
    auto listed = json::parse(Call(service_->admin_url(), "GET", "/admin/requests").second);
    for (const auto& request : listed["requests"]) {
      lines.push_back(request["method"].get<std::string>() + " " + request["path"].get<std::string>());
    }
    return lines;
  }

  // The requests the service received with this method and path.
  int Received(const std::string& method, const std::string& path) {
    int count = 0;
    auto listed = json::parse(Call(service_->admin_url(), "GET", "/admin/requests").second);
    for (const auto& request : listed["requests"]) count += request["method"] == method && request["path"] == path;
    return count;
  }

  // Runs `call` on a thread of its own and sends Stop once the service holds
  // its request `method path` (delayed by a fault set before). Returns the
  // time from Stop until the call returned; a request that never arrives
  // fails the test, after a Stop that ends the call.
  std::chrono::steady_clock::duration StopWhileHeld(const std::string& method, const std::string& path,
                                                    const std::function<void()>& call) {
    std::thread calling(call);
    const bool held = FaultTaken(method, path, std::chrono::seconds(10));
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(host_->Stop().ok());
    calling.join();
    EXPECT_TRUE(held) << method << " " << path << " did not reach the service within 10 s";
    return std::chrono::steady_clock::now() - stopped;
  }

  json Cluster(const std::string& name, const std::string& environmentId) {
    return json{{"name", name}, {"environment_id", environmentId}, {"storage_size", 100},
                {"vertica_version", "12.0.4"}, {"aws_vpc_id", "vpc-1"}, {"aws_subnet_id", "subnet-1"},
                {"aws_region", "eu-west-1"}, {"database_name", "analytics"}, {"database_master_password", kPassword},
                {"protected_delete", false}};
  }

  std::unique_ptr<orv::local::Service> service_;
  std::unique_ptr<TestHost> host_;
  std::string directory_;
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

  // Removed outside the host, as the licences list confirms: dropped from the state with a warning.
  const std::string licId = Str(changed.state, "id");
  ASSERT_EQ(Call(service_->base_url(), "DELETE", "/v1/licenses/" + licId).first / 100, 2);
  auto gone = host_->Refresh("lic");
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(gone->ok()) << Errors(*gone);
  ASSERT_EQ(gone->diagnostics.size(), 1u);
  EXPECT_TRUE(gone->diagnostics[0].warning);
  EXPECT_NE(gone->diagnostics[0].detail.find("orv_license \"" + licId + "\""), std::string::npos);
  EXPECT_FALSE(host_->has("lic"));

  auto destroyed = host_->Destroy("env");
  ASSERT_TRUE(destroyed.ok() && destroyed->ok()) << Errors(*destroyed);
  EXPECT_FALSE(host_->has("env"));
}

// The data sources read as the resources do: a failed read has the text of
// the resource's refresh under the same answer, a transient answer is sent
// again, every read asks anew, and Stop ends a held read at once.
TEST_P(ResourcesTest, DataSourceReadsFailRetryAndStopAsResourceReads) {
  auto env = Apply("env", "orv_environment", {{"name", "seen"}, {"aws_iam_role", "arn:aws:iam::1:role/s"}});
  ASSERT_TRUE(env.ok()) << Errors(env);
  const std::string envPath = "/v1/environments/" + Str(env.state, "id");
  const json answers[] = {
      {{"status", 404}, {"content_type", "application/json"}, {"body", R"({"message":"no such environment"})"}},
      {{"status", 500}, {"content_type", "text/plain"}, {"body", "broken"}},
      {{"status", 200}, {"content_type", "application/json"}, {"body", "[not json"}},
  };
  for (const json& answer : answers) {
    SCOPED_TRACE(answer.dump());
    json fault = answer;
    fault.update({{"method", "GET"}, {"path", envPath}, {"times", 2}});
    Admin("/admin/faults", fault);
    auto refreshed = host_->Refresh("env");
    auto read = host_->ReadData("orv_environment", json{{"id", Str(env.state, "id")}}.dump());
    ASSERT_TRUE(refreshed.ok() && read.ok());
    EXPECT_FALSE(read->ok());
    EXPECT_FALSE(Errors(*read).empty());
    EXPECT_EQ(Errors(*read), Errors(*refreshed));
  }

  // A 503 is sent again; the list then answers.
  Admin("/admin/faults", {{"method", "GET"}, {"path", "/v1/environments"}, {"times", 1}, {"status", 503}});
  auto listed = host_->ReadData("orv_environments", "{}");
  ASSERT_TRUE(listed.ok() && listed->ok()) << Errors(*listed);
  // Two for the data source, one that the refresh's 404 above asked to confirm it (it did not: the list holds it).
  EXPECT_EQ(Received("GET", "/v1/environments"), 3);
  EXPECT_NE(PluginLog().find("GET /v1/environments: attempt 1 of 4 failed (503 Service Unavailable)"),
            std::string::npos);
  const orv::tf::Value& environments = listed->state.attribute("environments");
  ASSERT_EQ(environments.items().size(), 1u);
  EXPECT_EQ(Str(environments.items()[0], "name"), "seen");
  // The same plugin reads anew: what the service made since is there.
  ASSERT_EQ(Call(service_->base_url(), "POST", "/v1/environments", R"({"name":"later"})").first, 201);
  auto again = host_->ReadData("orv_environments", "{}");
  ASSERT_TRUE(again.ok() && again->ok()) << Errors(*again);
  ASSERT_EQ(again->state.attribute("environments").items().size(), 2u);
  EXPECT_EQ(Str(again->state.attribute("environments").items()[1], "name"), "later");

  // A name look-up whose list the service holds for 20 s.
  Admin("/admin/faults", {{"method", "GET"}, {"path", "/v1/environments"}, {"times", 1}, {"delay_ms", 20000}});
  orv::Result<testhost::Outcome> held = orv::Error("not run");
  const auto took = StopWhileHeld("GET", "/v1/environments",
                                  [&] { held = host_->ReadData("orv_environment", R"({"name":"seen"})"); });
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(held->ok());
  EXPECT_NE(Errors(*held).find("the host asked the provider to stop"), std::string::npos) << Errors(*held);
  EXPECT_LT(took, std::chrono::seconds(10)) << "the held read was abandoned, not waited for";
}

// Scenarios that the acceptance suite runs through the real host, which picks
// protocol 6: here they run over protocol 5 only, as older hosts speak it.
class ResourcesOverProtocol5 : public ResourcesTest {};

// A cluster's whole life: create with a licence, change the node count in
// place, a refused destroy while protected, then destroy. Every log line of
// it is free of secrets.
TEST_P(ResourcesOverProtocol5, ClusterLifecycle) {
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

// Applying an unchanged configuration again plans no change for any resource
// and sends nothing but the refresh's reads: no write and no wait.
TEST_P(ResourcesOverProtocol5, ReapplyingUnchangedConfigurationChangesNothing) {
  auto env = Apply("env", "orv_environment", {{"name", "same"}, {"aws_iam_role", "arn:aws:iam::1:role/same"}});
  ASSERT_TRUE(env.ok()) << Errors(env);
  const std::string envId = Str(env.state, "id");
  auto licence = Apply("lic", "orv_license", {{"name", "same"}, {"content", kLicence}});
  ASSERT_TRUE(licence.ok()) << Errors(licence);
  const std::string licenceId = Str(licence.state, "id");
  json cluster = Cluster("same", envId);
  cluster["license_id"] = licenceId;
  auto created = Apply("cluster", "orv_cluster", cluster);
  ASSERT_TRUE(created.ok()) << Errors(created);
  const std::string clusterId = Str(created.state, "id");

  const struct {
    const char* address;
    const char* type;
    json config;
    orv::tf::Value state;
  } resources[] = {
      {"env", "orv_environment", {{"name", "same"}, {"aws_iam_role", "arn:aws:iam::1:role/same"}}, env.state},
      {"lic", "orv_license", {{"name", "same"}, {"content", kLicence}}, licence.state},
      {"cluster", "orv_cluster", cluster, created.state},
  };
  const auto before = Requests().size();
  for (const auto& resource : resources) {
    SCOPED_TRACE(resource.address);
    auto again = Apply(resource.address, resource.type, resource.config);
    EXPECT_TRUE(again.ok()) << Errors(again);
    EXPECT_EQ(again.action, "no-op");
    EXPECT_EQ(again.state, resource.state);
  }
  const auto all = Requests();
  const std::vector<std::string> reapplied(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())),
                                           all.end());
  EXPECT_EQ(reapplied, (std::vector<std::string>{"GET /v1/environments/" + envId, "GET /v1/licenses/" + licenceId,
                                                 "GET /v1/environments/" + envId + "/clusters/" + clusterId}));
  EXPECT_TRUE(host_->violations().empty()) << host_->violations().front();
}

// Stop during a cluster wait: the create returns at once with its id, so the
// host keeps the cluster (tainted) instead of orphaning it.
TEST_P(ResourcesOverProtocol5, StopDuringClusterWait) {
  auto env = Apply("env", "orv_environment", {{"name", "stop"}, {"aws_iam_role", "arn:aws:iam::1:role/s"}});
  ASSERT_TRUE(env.ok());
  testhost::Outcome outcome;
  std::thread creating([&] { outcome = Apply("cluster", "orv_cluster", Cluster("stopped", Str(env.state, "id"))); });
  // Wait for the cluster to exist at the service, then stop.
  const bool exists = !ClusterNamed(Str(env.state, "id"), "stopped").empty();
  const auto stopped = std::chrono::steady_clock::now();
  const orv::Status stop = host_->client().Stop();
  creating.join();
  const auto took = std::chrono::steady_clock::now() - stopped;
  ASSERT_TRUE(exists);
  ASSERT_TRUE(stop.ok()) << stop.error().message();
  EXPECT_LT(took, kPollInterval / 2) << "the wait was cut short, not left to its next poll";
  EXPECT_FALSE(outcome.ok());
  EXPECT_NE(Errors(outcome).find("interrupted"), std::string::npos) << Errors(outcome);
  ASSERT_TRUE(host_->has("cluster"));
  EXPECT_TRUE(host_->state().at("cluster").tainted);
  EXPECT_FALSE(Str(host_->state().at("cluster").state, "id").empty());
}

// A create whose 2xx answer carries no usable id fails, names the operation
// and records nothing; a cluster is not waited on.
TEST_P(ResourcesTest, CreateAnswersWithoutId) {
  auto env = Apply("env", "orv_environment", {{"name", "ids"}, {"aws_iam_role", "arn:aws:iam::1:role/i"}});
  ASSERT_TRUE(env.ok()) << Errors(env);
  const std::string envId = Str(env.state, "id");
  struct Create {
    const char* type;
    std::string path;
    const char* operation;
    json config;
  };
  const Create creates[] = {
      {"orv_environment", "/v1/environments", "V1EnvironmentsPost",
       {{"name", "e"}, {"aws_iam_role", "arn:aws:iam::1:role/e"}}},
      {"orv_license", "/v1/licenses", "V1LicensesPost", {{"name", "l"}, {"content", kLicence}}},
      {"orv_cluster", "/v1/environments/" + envId + "/clusters", "V1EnvironmentsEnvironmentClustersPost",
       Cluster("c", envId)},
  };
  const char* bodies[] = {"", "{}", R"({"id": "", "name": "x"})"};
  for (const auto& create : creates) {
    for (const char* body : bodies) {
      SCOPED_TRACE(std::string(create.type) + " answered '" + body + "'");
      Admin("/admin/faults", {{"method", "POST"}, {"path", create.path}, {"times", 1}, {"status", 201},
                              {"content_type", "application/json"}, {"body", body}});
      auto outcome = Apply("new", create.type, create.config);
      EXPECT_FALSE(outcome.ok());
      EXPECT_NE(Errors(outcome).find(std::string(create.operation) + ": the service's answer carries no id"),
                std::string::npos)
          << Errors(outcome);
      EXPECT_FALSE(host_->has("new"));
    }
  }
  EXPECT_EQ(Received("GET", "/v1/environments/" + envId + "/clusters/"), 0) << "no wait on a cluster without id";
  EXPECT_TRUE(host_->violations().empty()) << host_->violations().front();
}

// Node counts and storage sizes beyond 32 bits are refused when the
// configuration is validated and planned, before any request; values not
// known yet pass until they are.
TEST_P(ResourcesTest, OutOfRangeNumbersRefusedAtPlan) {
  const json config = Cluster("big", "env-1");
  const std::pair<const char*, std::string> cases[] = {
      {"storage_size", "4294967396"},
      {"storage_size", "-2147483649"},
      {"node_count", "2147483648"},
      {"node_count", "-9223372036854775808"},
  };
  auto stateType = host_->StateType("orv_cluster");
  ASSERT_TRUE(stateType.ok());
  const auto null = orv::tf::Value::Null(*stateType);
  const std::string range = "must be a whole number from -2147483648 to 2147483647";
  for (const auto& [attribute, number] : cases) {
    SCOPED_TRACE(std::string(attribute) + " = " + number);
    json wrong = config;
    wrong[attribute] = json::parse(number);
    auto cfg = host_->ConfigValue("orv_cluster", wrong.dump());
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    auto validated = host_->client().ValidateResourceConfig("orv_cluster", *cfg);
    ASSERT_TRUE(validated.ok());
    const std::string text = testhost::DiagnosticsText(*validated);
    EXPECT_NE(text.find("\"" + std::string(attribute) + "\" " + range + "; got " + number), std::string::npos)
        << text;
    auto plan = host_->client().PlanResourceChange("orv_cluster", *stateType, null, *cfg, *cfg, "");
    ASSERT_TRUE(plan.ok());
    EXPECT_TRUE(HasErrors(plan->diagnostics));
    EXPECT_NE(testhost::DiagnosticsText(plan->diagnostics).find(range), std::string::npos);
  }
  // The ends of the range, and a value not known yet, pass.
  for (const char* number : {"2147483647", "-2147483648"}) {
    json edge = config;
    edge["storage_size"] = json::parse(number);
    auto cfg = host_->ConfigValue("orv_cluster", edge.dump());
    ASSERT_TRUE(cfg.ok());
    auto plan = host_->client().PlanResourceChange("orv_cluster", *stateType, null, *cfg, *cfg, "");
    ASSERT_TRUE(plan.ok());
    EXPECT_FALSE(HasErrors(plan->diagnostics)) << testhost::DiagnosticsText(plan->diagnostics);
  }
  auto unknown = host_->ConfigValue("orv_cluster", config.dump());
  ASSERT_TRUE(unknown.ok());
  unknown->setAttribute("storage_size", orv::tf::Value::Unknown(orv::tf::Type::Number()));
  auto validated = host_->client().ValidateResourceConfig("orv_cluster", *unknown);
  ASSERT_TRUE(validated.ok());
  EXPECT_FALSE(HasErrors(*validated)) << testhost::DiagnosticsText(*validated);
  auto plan = host_->client().PlanResourceChange("orv_cluster", *stateType, null, *unknown, *unknown, "");
  ASSERT_TRUE(plan.ok());
  EXPECT_FALSE(HasErrors(plan->diagnostics)) << testhost::DiagnosticsText(plan->diagnostics);

  // No request but the one read of what the service offers, which the plans of creates check against.
  auto listed = json::parse(Call(service_->admin_url(), "GET", "/admin/requests").second);
  for (const json& request : listed["requests"]) {
    EXPECT_EQ(request["method"].get<std::string>() + " " + request["path"].get<std::string>(), "GET /v1/defaults");
  }
  EXPECT_LE(listed["requests"].size(), 1u) << listed.dump();
}

// The write-only password needs a host that keeps it out of the plan and the
// state (older hosts announce nothing); a host that can gets a pointer to it
// wherever the stored password is set. Neither is taken from the other.
TEST_P(ResourcesTest, WriteOnlyPasswordNeedsAHostThatTakesIt) {
  constexpr const char* kWriteOnly = "database_master_password_wo";
  struct Case {
    const char* what;
    bool stored, writeOnly, hostTakesWriteOnly;
    const char* error;    // nullptr: none
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {"write-only, on a host that takes it", false, true, true, nullptr, nullptr},
      {"write-only, on an older host", false, true, false,
       "\"database_master_password_wo\" is write-only, and this host cannot take write-only attributes: they need "
       "Terraform 1.11 or later. With this host, set \"database_master_password\" instead",
       nullptr},
      {"stored, on a host that takes write-only", true, false, true, nullptr,
       "Set the write-only \"database_master_password_wo\" instead"},
      {"stored, on an older host", true, false, false, nullptr, nullptr},
      {"both", true, true, true, "Exactly one of \"database_master_password\" and \"database_master_password_wo\" "
                                 "must be set; both are.", nullptr},
      {"neither", false, false, false, "must be set; neither is.", nullptr},
  };
  std::unique_ptr<TestHost> takesWriteOnly = Start(true);
  ASSERT_TRUE(takesWriteOnly);
  EXPECT_TRUE(takesWriteOnly->schema().resources.at("orv_cluster").attributes.at(kWriteOnly).writeOnly);
  EXPECT_FALSE(takesWriteOnly->schema().resources.at("orv_cluster").attributes.at("database_master_password").writeOnly);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json config = Cluster("wo", "env-1");
    if (!c.stored) config.erase("database_master_password");
    if (c.writeOnly) config[kWriteOnly] = kPassword;
    TestHost& host = c.hostTakesWriteOnly ? *takesWriteOnly : *host_;
    auto cfg = host.ConfigValue("orv_cluster", config.dump());
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    auto validated = host.client().ValidateResourceConfig("orv_cluster", *cfg);
    ASSERT_TRUE(validated.ok()) << validated.error().message();
    std::string errors, warnings;
    for (const auto& d : *validated) {
      (d.warning ? warnings : errors) += d.summary + ": " + d.detail + "\n";
      // With a path the host would show the configuration's line, a literal password included.
      EXPECT_TRUE(d.attribute.empty()) << orv::tf::PathToString(d.attribute);
    }
    EXPECT_EQ(errors.empty(), c.error == nullptr) << errors;
    if (c.error) {
      EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
    }
    EXPECT_EQ(warnings.empty(), c.warning == nullptr) << warnings;
    if (c.warning) {
      EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
    }
    EXPECT_EQ((errors + warnings).find(kPassword), std::string::npos);
  }
  takesWriteOnly.reset();
}

// A cluster made with the write-only password: the creation carries it, and
// no plan, state or read holds it (the test host checks each against the
// host's rule); a changed write-only value alone changes nothing.
TEST_P(ResourcesOverProtocol5, WriteOnlyPasswordReachesTheServiceOnly) {
  host_ = Start(true);
  ASSERT_TRUE(host_);
  auto environment = Apply("orv_environment.main", "orv_environment", json{{"name", "wo"}});
  ASSERT_TRUE(environment.ok()) << Errors(environment);
  const std::string environmentId = environment.state.attribute("id").asString();
  json config = Cluster("wo", environmentId);
  config.erase("database_master_password");
  config["database_master_password_wo"] = kPassword;
  config["database_master_password_wo_version"] = 1;
  auto created = Apply("orv_cluster.main", "orv_cluster", config);
  ASSERT_TRUE(created.ok()) << Errors(created);
  EXPECT_TRUE(created.state.attribute("database_master_password_wo").isNull());
  const std::string clusterId = created.state.attribute("id").asString();
  auto check = Call(service_->admin_url(), "POST", "/admin/clusters/" + clusterId + "/password-check",
                    json{{"environment_id", environmentId}, {"password", kPassword}}.dump());
  ASSERT_EQ(check.first, 200) << check.second;
  EXPECT_TRUE(json::parse(check.second)["matches"]);
  auto refreshed = host_->Refresh("orv_cluster.main");
  ASSERT_TRUE(refreshed.ok());
  EXPECT_EQ(Apply("orv_cluster.main", "orv_cluster", config).action, "no-op");
  config["database_master_password_wo"] = "another password";
  EXPECT_EQ(Apply("orv_cluster.main", "orv_cluster", config).action, "no-op");
  EXPECT_EQ(PluginLog().find(kPassword), std::string::npos);
}

// The read that ends a licence's upload fails: the licence is recorded
// (tainted), not left at the service without state. Its text is sensitive.
TEST_P(ResourcesTest, LicenceKeptWhenReadAfterUploadFails) {
  EXPECT_TRUE(host_->schema().resources.at("orv_license").attributes.at("content").sensitive);
  // A 500 is final: a read is not sent again for it.
  Admin("/admin/faults", {{"method", "GET"}, {"path", "/v1/licenses/*"}, {"times", 1}, {"status", 500},
                          {"content_type", "text/plain"}, {"body", "broken"}});
  auto licence = Apply("lic", "orv_license", {{"name", "kept"}, {"content", kLicence}});
  EXPECT_FALSE(licence.ok());
  EXPECT_NE(Errors(licence).find("500 Internal Server Error"), std::string::npos) << Errors(licence);
  ASSERT_TRUE(host_->has("lic"));
  EXPECT_TRUE(host_->state().at("lic").tainted);
  const std::string id = Str(host_->state().at("lic").state, "id");
  EXPECT_EQ(Call(service_->base_url(), "GET", "/v1/licenses/" + id).first, 200);
  // Next apply replaces the tainted licence.
  auto replaced = Apply("lic", "orv_license", {{"name", "kept"}, {"content", kLicence}});
  ASSERT_TRUE(replaced.ok()) << Errors(replaced);
  EXPECT_NE(Str(replaced.state, "id"), id);
}

// Destroying a cluster the service no longer has is done: the instance
// leaves state. A refresh of it still fails and keeps the state.
TEST_P(ResourcesOverProtocol5, DestroyOfVanishedCluster) {
  auto env = Apply("env", "orv_environment", {{"name", "gone"}, {"aws_iam_role", "arn:aws:iam::1:role/g"}});
  ASSERT_TRUE(env.ok());
  const std::string envId = Str(env.state, "id");
  auto stateType = host_->StateType("orv_cluster");
  ASSERT_TRUE(stateType.ok());
  json stored = Cluster("vanished", envId);
  stored["id"] = "cluster-that-was";
  for (const char* unset : {"database_endpoint", "license_id", "source_database_config", "additional_configuration"}) {
    stored[unset] = "";
  }
  stored.update(json{{"node_count", 1}, {"aws_instance_type", "m4.large"}, {"use_aws_spot_instances", false},
                     {"disable_backups", false}, {"enable_eon_mode", false}, {"timeouts", nullptr}});
  host_->PutRawState("cluster", "orv_cluster", stored.dump());
  // While the clusters list fails, the 404 is not confirmed: the refresh fails and keeps the cluster.
  Admin("/admin/faults", {{"method", "GET"}, {"path", "/v1/environments/" + envId + "/clusters"}, {"times", 1},
                          {"status", 500}, {"content_type", "text/plain"}, {"body", "list broken"}});
  auto refreshed = host_->Refresh("cluster");
  ASSERT_TRUE(refreshed.ok());
  EXPECT_FALSE(refreshed->ok());
  EXPECT_TRUE(host_->has("cluster"));
  auto destroyed = host_->Destroy("cluster");
  ASSERT_TRUE(destroyed.ok());
  EXPECT_TRUE(destroyed->ok()) << Errors(*destroyed);
  EXPECT_FALSE(host_->has("cluster"));

  // Confirmed by the list: the refresh drops it, with a warning.
  host_->PutRawState("cluster", "orv_cluster", stored.dump());
  auto confirmed = host_->Refresh("cluster");
  ASSERT_TRUE(confirmed.ok());
  EXPECT_TRUE(confirmed->ok()) << Errors(*confirmed);
  ASSERT_EQ(confirmed->diagnostics.size(), 1u);
  EXPECT_TRUE(confirmed->diagnostics[0].warning);
  EXPECT_FALSE(host_->has("cluster"));
}

// Stop abandons a read in flight at once, and lets a write in flight finish
// so that its result is recorded: the call then ends with its wait
// interrupted, not with the write abandoned.
TEST_P(ResourcesTest, StopAbandonsReadsAndLetsWritesFinish) {
  auto env = Apply("env", "orv_environment", {{"name", "stops"}, {"aws_iam_role", "arn:aws:iam::1:role/s"}});
  ASSERT_TRUE(env.ok());
  const std::string envId = Str(env.state, "id");

  // A refresh whose GET the service holds for 20 s.
  const std::string envPath = "/v1/environments/" + envId;
  Admin("/admin/faults", {{"method", "GET"}, {"path", envPath}, {"times", 1}, {"delay_ms", 20000}});
  orv::Result<testhost::Outcome> refreshed = orv::Error("not run");
  const auto readTook = StopWhileHeld("GET", envPath, [&] { refreshed = host_->Refresh("env"); });
  ASSERT_TRUE(refreshed.ok());
  EXPECT_FALSE(refreshed->ok());
  EXPECT_NE(Errors(*refreshed).find("GET \""), std::string::npos) << Errors(*refreshed);
  EXPECT_NE(Errors(*refreshed).find("the host asked the provider to stop"), std::string::npos) << Errors(*refreshed);
  EXPECT_LT(readTook, std::chrono::seconds(10)) << "the held read was abandoned, not waited for";
  EXPECT_TRUE(host_->has("env"));

  // Writes the service holds for 3 s, each followed by a wait that Stop
  // interrupts. The update and the delete go to a cluster that is up.
  const std::string clusters = "/v1/environments/" + envId + "/clusters";
  json ready = Cluster("ready", envId);
  ASSERT_TRUE(Apply("ready", "orv_cluster", ready).ok());
  const std::string readyId = Str(host_->state().at("ready").state, "id");
  const std::string readyPath = clusters + "/" + readyId;
  ready["node_count"] = 3;
  struct WriteCase {
    const char* name;
    const char* method;
    std::string path;
    std::function<testhost::Outcome()> call;
    const char* address;  // kept in the state
    std::string id;       // its id; "" for the one the service has by that name
  };
  const WriteCase cases[] = {
      {"update", "PATCH", readyPath, [&] { return Apply("ready", "orv_cluster", ready); }, "ready", readyId},
      {"delete", "DELETE", readyPath,
       [&] {
         auto destroyed = host_->Destroy("ready");
         EXPECT_TRUE(destroyed.ok()) << destroyed.error().message();
         return destroyed.ok() ? *destroyed : testhost::Outcome{};
       },
       "ready", readyId},
      {"create", "POST", clusters, [&] { return Apply("held", "orv_cluster", Cluster("held", envId)); }, "held", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = Received(c.method, c.path);
    Admin("/admin/faults", {{"method", c.method}, {"path", c.path}, {"times", 1}, {"delay_ms", 3000}});
    testhost::Outcome outcome;
    StopWhileHeld(c.method, c.path, [&] { outcome = c.call(); });
    EXPECT_FALSE(outcome.ok());
    // The wait was interrupted, so the write had its answer; an abandoned one names itself.
    EXPECT_NE(Errors(outcome).find("interrupted while waiting"), std::string::npos) << Errors(outcome);
    EXPECT_EQ(Errors(outcome).find(std::string(c.method) + " \""), std::string::npos) << Errors(outcome);
    EXPECT_TRUE(orv::test_support::WaitUntil([&] { return Received(c.method, c.path) > before; },
                                             std::chrono::seconds(10)));
    EXPECT_EQ(Received(c.method, c.path), before + 1);
    ASSERT_TRUE(host_->has(c.address));
    EXPECT_EQ(Str(host_->state().at(c.address).state, "id"), c.id.empty() ? ClusterNamed(envId, c.address) : c.id);
  }
}

// A poll still running when its wait ends, by Stop or by the timeout and its
// grace period, finishes later on what it owns: its late failure is logged
// with the cluster's id, and the plugin keeps serving.
TEST_P(ResourcesTest, LatePollsOutliveTheirWait) {
  auto env = Apply("env", "orv_environment", {{"name", "late"}, {"aws_iam_role", "arn:aws:iam::1:role/l"}});
  ASSERT_TRUE(env.ok());
  const std::string envId = Str(env.state, "id");
  auto second = Start();  // the timeout case runs alongside, through a plugin of its own
  ASSERT_TRUE(second);

  // Timeout 20 s and 30 s grace: the wait ends, while its first poll (at 15
  // s, well before the timeout) is held by the service until about 75 s; the
  // poll gives up on its own once no byte has moved for 30 s.
  testhost::Outcome timedOut;
  std::thread timing([&] {
    json config = Cluster("outlived", envId);
    config["timeouts"] = {{"create", "20s"}};
    auto outcome = second->Apply("cluster", "orv_cluster", config.dump());
    if (outcome.ok()) timedOut = *outcome;
  });
  // The faults are set before the first polls, at 15 s; what went wrong is
  // reported once the threads are joined.
  const std::string outlived = ClusterNamed(envId, "outlived");
  const int outlivedFault =
      Call(service_->admin_url(), "POST", "/admin/faults",
           json{{"method", "GET"}, {"path", "/v1/environments/" + envId + "/clusters/" + outlived}, {"times", 1},
                {"delay_ms", 60000}, {"status", 503}, {"content_type", "text/plain"}, {"body", "late"}}
               .dump())
          .first;

  // Stop while the service holds the first poll (at 15 s) for 30 s.
  testhost::Outcome stopped;
  std::thread creating([&] { stopped = Apply("cluster", "orv_cluster", Cluster("stopped-late", envId)); });
  const std::string stoppedId = ClusterNamed(envId, "stopped-late");
  const int stoppedFault =
      Call(service_->admin_url(), "POST", "/admin/faults",
           json{{"method", "GET"}, {"path", "/v1/environments/" + envId + "/clusters/" + stoppedId}, {"times", 1},
                {"delay_ms", 30000}}
               .dump())
          .first;
  const bool held = FaultTaken("GET", "/v1/environments/" + envId + "/clusters/" + stoppedId,
                               kPollInterval + std::chrono::seconds(25));
  const orv::Status stop = host_->Stop();
  creating.join();
  timing.join();
  ASSERT_TRUE(held) << "the first poll of " << stoppedId << " did not reach the service";
  ASSERT_FALSE(outlived.empty());
  ASSERT_FALSE(stoppedId.empty());
  ASSERT_EQ(outlivedFault / 100, 2);
  ASSERT_EQ(stoppedFault / 100, 2);
  ASSERT_TRUE(stop.ok()) << stop.error().message();

  EXPECT_NE(Errors(stopped).find("interrupted"), std::string::npos) << Errors(stopped);
  // The held polls end about 45 s and 75 s after their creates; the bounds only end a hang.
  EXPECT_TRUE(LogShows("[WARN] Error while fetching information about Cluster (" + stoppedId + ") when waiting: GET",
                       std::chrono::seconds(120)))
      << "the poll in flight at Stop ends later, on its own data";
  auto alive = host_->Refresh("env");
  ASSERT_TRUE(alive.ok());
  EXPECT_TRUE(alive->ok()) << Errors(*alive);

  EXPECT_NE(Errors(timedOut).find("timeout while waiting for state to become 'COMPLETED, READY'"), std::string::npos)
      << Errors(timedOut);
  EXPECT_TRUE(second->has("cluster"));
  EXPECT_TRUE(LogShows("[WARN] Error while fetching information about Cluster (" + outlived + ") when waiting: GET",
                       std::chrono::seconds(120)))
      << "the poll that outlived the timeout ends later, on its own data";
  EXPECT_TRUE(LogShows("no byte moved for 30 s: the answer stalled", std::chrono::seconds(1)));
  auto stillAlive = second->Refresh("cluster");
  ASSERT_TRUE(stillAlive.ok());
  EXPECT_TRUE(stillAlive->ok()) << Errors(*stillAlive);
  EXPECT_EQ(second->violations(), std::vector<std::string>{}) << "the same plan through the second plugin";
}

// Many objects at once through one plugin process.
TEST_P(ResourcesOverProtocol5, ManyAtOnce) {
  constexpr int kEnvironments = 50, kClusters = 20;
  auto env = Apply("env", "orv_environment", {{"name", "shared"}, {"aws_iam_role", "arn:aws:iam::1:role/s"}});
  ASSERT_TRUE(env.ok());
  const std::string envId = Str(env.state, "id");
  // Each object goes through its own validate, plan, apply, read and destroy;
  // the step that failed and why, or "" when all passed.
  auto lifecycle = [&](const std::string& resourceType, const json& config) -> std::string {
    auto stateType = host_->StateType(resourceType);
    if (!stateType.ok()) return "state type: " + stateType.error().message();
    auto cfg = host_->ConfigValue(resourceType, config.dump());
    if (!cfg.ok()) return "configuration: " + cfg.error().message();
    auto& client = host_->client();
    auto null = orv::tf::Value::Null(*stateType);
    auto validated = client.ValidateResourceConfig(resourceType, *cfg);
    if (!validated.ok()) return "validate: " + validated.error().message();
    if (HasErrors(*validated)) return "validate: " + testhost::DiagnosticsText(*validated);
    auto plan = client.PlanResourceChange(resourceType, *stateType, null, *cfg, *cfg, "");
    if (!plan.ok()) return "plan: " + plan.error().message();
    if (HasErrors(plan->diagnostics)) return "plan: " + testhost::DiagnosticsText(plan->diagnostics);
    auto applied = client.ApplyResourceChange(resourceType, *stateType, null, plan->planned, *cfg, plan->plannedPrivate);
    if (!applied.ok()) return "apply: " + applied.error().message();
    if (HasErrors(applied->diagnostics)) return "apply: " + testhost::DiagnosticsText(applied->diagnostics);
    if (applied->state.isNull()) return "apply: no state";
    auto read = client.ReadResource(resourceType, *stateType, applied->state, applied->privateData);
    if (!read.ok()) return "read: " + read.error().message();
    if (HasErrors(read->diagnostics)) return "read: " + testhost::DiagnosticsText(read->diagnostics);
    if (read->state.attribute("name") != cfg->attribute("name")) return "read: another name, " + Str(read->state, "name");
    auto destroyed = client.ApplyResourceChange(resourceType, *stateType, read->state, null, null, read->privateData);
    if (!destroyed.ok()) return "destroy: " + destroyed.error().message();
    if (HasErrors(destroyed->diagnostics)) return "destroy: " + testhost::DiagnosticsText(destroyed->diagnostics);
    if (!destroyed->state.isNull()) return "destroy: state left";
    return "";
  };
  struct Object {
    std::string type;
    json config;
    std::string failure = "not run";
  };
  std::vector<Object> objects;
  for (int i = 0; i < kClusters; ++i) objects.push_back({"orv_cluster", Cluster("c" + std::to_string(i), envId)});
  for (int i = 0; i < kEnvironments; ++i) {
    objects.push_back(
        {"orv_environment", json{{"name", "e" + std::to_string(i)}, {"aws_iam_role", "arn:aws:iam::1:role/e"}}});
  }
  std::vector<std::thread> threads;
  for (auto& object : objects) {
    threads.emplace_back([&] { object.failure = lifecycle(object.type, object.config); });
  }
  for (auto& t : threads) t.join();
  for (const auto& object : objects) {
    EXPECT_EQ(object.failure, "") << object.type << " " << object.config["name"].get<std::string>();
  }
  auto listed = Call(service_->base_url(), "GET", "/v1/environments");
  EXPECT_EQ(json::parse(listed.second).size(), 1u) << "only the shared environment is left";
}

INSTANTIATE_TEST_SUITE_P(Protocols, ResourcesTest, ::testing::Values(5, 6),
                         [](const auto& info) { return "v" + std::to_string(info.param); });
INSTANTIATE_TEST_SUITE_P(Protocols, ResourcesOverProtocol5, ::testing::Values(5),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

}  // namespace
