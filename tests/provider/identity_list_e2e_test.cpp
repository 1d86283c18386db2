// Resource identity and list resources end to end, as hosts from Terraform
// 1.12 (identity) and 1.14 (lists) use them: the real plugin, driven by the
// test host over protocols 5 and 6, against the local orv service. The objects
// listed and imported are made through the service's API, as objects made
// outside Terraform are.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "framework/codec.h"
#include "tests/support/http.h"
#include "tests/support/local_service.h"
#include "tests/support/values.h"
#include "tools/testhost/host.h"

namespace {

using nlohmann::json;
using orv::test_support::Str;
using orv::tf::Type;
using orv::tf::Value;
using testhost::DiagnosticsText;
using testhost::HasErrors;

// SetUp starts the service with this pair and hands it to the plugin through its environment, and
// Call sends it as request headers. All three must agree, so change the values only here.
constexpr char kToken[] = "identity-token-81c2";
constexpr char kClientId[] = "identity-client-4410";

// The parameter is the protocol version, 5 or 6. SetUp gives each test its own service, plugin and
// directory, so the tests can expect exact counts and whole lists without seeing what another test
// made.
class IdentityAndListTest : public ::testing::TestWithParam<int> {
 protected:
  // The service starts first because its address goes into the plugin's environment. A failed
  // ASSERT here ends only SetUp: gtest then skips the test body but still runs TearDown, which
  // therefore has to cope with a null host_ and an empty directory_.
  void SetUp() override {
    service_ = orv::test_support::StartLocalService(kToken, kClientId);
    ASSERT_TRUE(service_);
    // mkdtemp writes the final name over the XXXXXX in place, so this must be a writable array,
    // not a pointer to a literal.
    char dir[] = "/tmp/orv-identity-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    directory_ = dir;
    testhost::LaunchOptions launch;
    launch.pluginPath = ORV_PLUGIN_PATH;
    // Only the version under test is offered, so a run for 5 cannot pass by speaking 6.
    launch.hostVersions = {GetParam()};
    launch.environment = {{"ORV_URL", service_->base_url()}, {"ORV_TOKEN", kToken}, {"ORV_CLIENT_ID", kClientId}};
    launch.stderrPath = directory_ + "/plugin.log";
    auto host = testhost::TestHost::Start(launch);
    ASSERT_TRUE(host.ok()) << host.error().message();
    host_ = std::move(*host);
    auto configured = host_->Configure();
    // The left side guards the right: the diagnostics may be read only when the call itself
    // succeeded.
    ASSERT_TRUE(configured.ok() && !HasErrors(*configured));
  }

  // Violations are read while the host still exists, and with EXPECT, so that the cleanup below
  // runs either way. A violation counts as a failure and so keeps the log too.
  void TearDown() override {
    if (host_) {
      EXPECT_EQ(host_->violations(), std::vector<std::string>{});
    }
    // The host goes before the directory is removed, since the plugin's log is written there.
    host_.reset();
    if (HasFailure()) {
      std::cout << "the plugin's log is kept in " << directory_ << "\n";
    } else if (!directory_.empty()) {
      std::filesystem::remove_all(directory_);
    }
  }

  // Sends one request with the service's credentials. A null body is sent as an empty one, and an
  // empty base means the service's ordinary address. A status of 300 or more is recorded as a
  // failure, but the call still returns what it parsed.
  json Call(const std::string& method, const std::string& path, const json& body = nullptr,
            const std::string& base = "") {
    auto r = orv::test_support::HttpCall(base.empty() ? service_->base_url() : base, method, path,
                                         {{"Authorization", kToken}, {"Orv-Client-Id", kClientId}},
                                         body.is_null() ? "" : body.dump());
    EXPECT_LT(r.status, 300) << method << " " << path << ": " << r.body;
    // With exceptions turned off, a reply that is not JSON, such as an empty one, gives a
    // discarded value instead of throwing. That suits callers that ignore the result; Made needs
    // an object to read the id from.
    return json::parse(r.body, nullptr, false);
  }
  // Made at the service, outside Terraform; the new object's id.
  std::string Made(const std::string& path, const json& body) { return Call("POST", path, body).value("id", ""); }
  // The role ends in the name, so "alpha" gets "arn:aws:iam::1:role/alpha" and a listed object can
  // be traced back to its environment.
  std::string Environment(const std::string& name) {
    return Made("/v1/environments", {{"name", name}, {"aws_iam_role_arn", "arn:aws:iam::1:role/" + name}});
  }
  // The environment must exist first, as its id is part of the path. The password is set so that
  // the listing test can show it does not come back in a listed object.
  std::string Cluster(const std::string& environmentId, const std::string& name) {
    return Made("/v1/environments/" + environmentId + "/clusters",
                {{"name", name}, {"node_count", 3}, {"storage_size", 50}, {"vertica_version", "12.0.4"},
                 {"aws_instance_type", "m4.large"}, {"use_aws_spot_instances", false}, {"enable_backups", true},
                 {"aws_vpc_id", "vpc-1"}, {"aws_subnet_id", "subnet-1"}, {"aws_region", "eu-west-1"},
                 {"database_name", "warehouse"}, {"database_master_password", "made-outside-pw-1"}});
  }
  // Faults are posted to the admin address, not to the one the plugin is given.
  void Fault(const json& fault) { Call("POST", "/admin/faults", fault, service_->admin_url()); }

  Type IdentityType(const std::string& type) { return host_->identitySchemas().at(type).objectType(); }
  Type StateType(const std::string& type) { return *host_->StateType(type); }
  // Decodes against the identity type the plugin itself declared, so the result can be compared
  // directly with the identities the host holds. A decoding failure is recorded and an empty Value
  // returned.
  Value Identity(const std::string& type, const json& identity) {
    auto value = orv::tf::DecodeJson(identity.dump(), IdentityType(type));
    EXPECT_TRUE(value.ok()) << identity.dump();
    return value.ok() ? *value : Value();
  }
  // Builds the object type from the list resource's own schema, then decodes the test's JSON
  // against it. A null config becomes a null of that type, which is distinct from an empty object;
  // the listing test uses both.
  Value ListConfig(const std::string& type, const json& config) {
    std::map<std::string, Type> attributes;
    for (const auto& [name, attribute] : host_->schema().listResources.at(type).attributes) {
      attributes.emplace(name, attribute.type);
    }
    if (config.is_null()) return Value::Null(Type::Object(attributes));
    orv::tf::JsonDecodeOptions options;
    // Lets a test name only the attributes it cares about: {"environment_id": "e"} decodes
    // although only_show_active is left out.
    options.allowMissingAttributes = true;
    auto value = orv::tf::DecodeJson(config.dump(), Type::Object(attributes), options);
    EXPECT_TRUE(value.ok());
    return value.ok() ? *value : Value();
  }
  // Runs the list call itself, without validating the configuration first. The default limit is
  // far above the few objects a test makes, so a listing is cut short only where a test passes its
  // own limit.
  orv::Result<std::vector<testhost::ListEvent>> List(const std::string& type, const json& config,
                                                     bool includeObject = false, int64_t limit = 100) {
    return host_->client().ListResource(type, ListConfig(type, config), includeObject, limit, StateType(type),
                                        IdentityType(type));
  }
  orv::Result<orv::tf::Diagnostics> ValidateList(const std::string& type, const json& config) {
    return host_->client().ValidateListResourceConfig(type, ListConfig(type, config));
  }
  // Keeps the order of the events, so comparing the result checks the order of the listing as well
  // as its names.
  static std::vector<std::string> DisplayNames(const std::vector<testhost::ListEvent>& events) {
    std::vector<std::string> names;
    for (const auto& event : events) names.push_back(event.displayName);
    return names;
  }

  // Members are destroyed in reverse order and TearDown resets host_ earlier still, so the service
  // outlives the host whose plugin was given its address.
  std::unique_ptr<orv::local::Service> service_;
  std::unique_ptr<testhost::TestHost> host_;
  std::string directory_;
};

// What a host reads before anything else: each resource's identity, and the
// list resources with their configuration.
TEST_P(IdentityAndListTest, SchemasDeclareIdentitiesAndLists) {
  const auto& identities = host_->identitySchemas();
  const std::map<std::string, std::vector<std::string>> expected{
      {"orv_cluster", {"environment_id", "id"}}, {"orv_environment", {"id"}}, {"orv_license", {"id"}}};
  // Equal sizes together with a lookup of each expected name make the two sets equal: an extra
  // type fails here, a missing one at the lookup.
  ASSERT_EQ(identities.size(), expected.size());
  for (const auto& [type, names] : expected) {
    const auto& schema = identities.at(type);
    EXPECT_EQ(schema.version, 0) << type;
    ASSERT_EQ(schema.attributes.size(), names.size()) << type;
    for (const auto& name : names) {
      const auto& attribute = schema.attributes.at(name);
      EXPECT_EQ(attribute.type, Type::String()) << type << "." << name;
      // For a cluster this covers both parts, in line with ImportByIdentity, where an empty or
      // null part is refused.
      EXPECT_TRUE(attribute.requiredForImport) << type << "." << name;
      EXPECT_FALSE(attribute.description.empty()) << type << "." << name;
    }
  }
  const auto& lists = host_->schema().listResources;
  ASSERT_EQ(lists.size(), 3u);
  // Environments and licences are listed without any configuration, which is why the other tests
  // pass null or an empty object for them.
  EXPECT_TRUE(lists.at("orv_environment").attributes.empty());
  EXPECT_TRUE(lists.at("orv_license").attributes.empty());
  const auto& clusters = lists.at("orv_cluster").attributes;
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_TRUE(clusters.at("environment_id").required);
  EXPECT_EQ(clusters.at("environment_id").type, Type::String());
  EXPECT_TRUE(clusters.at("only_show_active").optional);
  EXPECT_EQ(clusters.at("only_show_active").type, Type::Bool());
}

// Identity beside the state through create, refresh and an in-place update;
// the test host holds every answer to the host's identity rules (TearDown).
TEST_P(IdentityAndListTest, IdentityFollowsTheObject) {
  auto env = host_->Apply("env", "orv_environment", json{{"name", "made-here"}, {"aws_iam_role", "r"}}.dump());
  // There are two levels of success: env.ok() says the call was answered, env->ok() that the
  // answer carries no error. The message is chosen the same way, because the diagnostics exist
  // only when the first holds.
  ASSERT_TRUE(env.ok() && env->ok()) << (env.ok() ? DiagnosticsText(env->diagnostics) : env.error().message());
  const std::string envId = Str(env->state, "id");
  EXPECT_EQ(host_->state().at("env").identity, Identity("orv_environment", {{"id", envId}}));
  auto refreshed = host_->Refresh("env");
  ASSERT_TRUE(refreshed.ok() && refreshed->ok());
  EXPECT_EQ(host_->state().at("env").identity, Identity("orv_environment", {{"id", envId}}));

  // A read whose object would have another identity is refused, and the state stays.
  const auto& stored = host_->state().at("env");
  const auto other = host_->IdentityFor("orv_environment", Identity("orv_environment", {{"id", "another-id"}}));
  // Goes to the client directly because Refresh takes only the label and leaves no room for
  // another identity. The state still names envId while the identity says "another-id", and that
  // mismatch is what the plugin must notice.
  auto read = host_->client().ReadResource("orv_environment", StateType("orv_environment"), stored.state,
                                           stored.privateData, &*other);
  // The refusal arrives as a diagnostic inside an answered call, so the call itself has to
  // succeed.
  ASSERT_TRUE(read.ok()) << read.error().message();
  ASSERT_TRUE(HasErrors(read->diagnostics));
  EXPECT_NE(DiagnosticsText(read->diagnostics).find("Unexpected identity change"), std::string::npos)
      << DiagnosticsText(read->diagnostics);
  EXPECT_EQ(read->state, stored.state);

  // The stored identity of version 0 is taken as it is; another version is refused.
  auto upgraded = host_->client().UpgradeResourceIdentity("orv_environment", IdentityType("orv_environment"), 0,
                                                          json{{"id", envId}}.dump());
  ASSERT_TRUE(upgraded.ok() && !HasErrors(upgraded->diagnostics));
  EXPECT_EQ(upgraded->identity, Identity("orv_environment", {{"id", envId}}));
  // The schema declares version 0, so 1 is one the plugin does not know, even though the
  // identity's content is unchanged.
  auto newer = host_->client().UpgradeResourceIdentity("orv_environment", IdentityType("orv_environment"), 1,
                                                       json{{"id", envId}}.dump());
  ASSERT_TRUE(newer.ok());
  EXPECT_NE(DiagnosticsText(newer->diagnostics).find("Unsupported identity version"), std::string::npos);
}

// An import block by identity brings an object made at the service under
// Terraform as its import id does; a missing or empty part is named.
TEST_P(IdentityAndListTest, ImportByIdentity) {
  const std::string envId = Environment("imported-env");
  const std::string clusterId = Cluster(envId, "imported-cluster");
  // Made gives an empty string when the reply has no id; stopping here keeps that from showing up
  // later as a puzzling import failure.
  ASSERT_FALSE(envId.empty() || clusterId.empty());

  // The empty third argument is the import id; the identity travels in the fourth, as JSON text.
  auto env = host_->Import("env", "orv_environment", "", json{{"id", envId}}.dump());
  ASSERT_TRUE(env.ok() && env->ok()) << (env.ok() ? DiagnosticsText(env->diagnostics) : env.error().message());
  EXPECT_EQ(Str(env->state, "name"), "imported-env");
  EXPECT_EQ(host_->state().at("env").identity, Identity("orv_environment", {{"id", envId}}));

  auto cluster = host_->Import("cluster", "orv_cluster", "",
                               json{{"environment_id", envId}, {"id", clusterId}}.dump());
  ASSERT_TRUE(cluster.ok() && cluster->ok())
      << (cluster.ok() ? DiagnosticsText(cluster->diagnostics) : cluster.error().message());
  EXPECT_EQ(Str(cluster->state, "name"), "imported-cluster");
  EXPECT_EQ(Str(cluster->state, "environment_id"), envId);
  EXPECT_EQ(host_->state().at("cluster").identity,
            Identity("orv_cluster", {{"environment_id", envId}, {"id", clusterId}}));
  // The import id keeps working, with the same identity.
  auto byId = host_->Import("cluster2", "orv_cluster", envId + "/" + clusterId);
  ASSERT_TRUE(byId.ok() && byId->ok());
  EXPECT_EQ(host_->state().at("cluster2").identity, host_->state().at("cluster").identity);

  struct Case {
    const char* name;
    json identity;
    const char* error;
  };
  // The first two cases show that an empty string and a null are treated alike. The third is
  // complete, so it gets past that check and fails only because the object does not exist.
  const Case cases[] = {
      {"empty id", {{"environment_id", envId}, {"id", ""}}, "Missing identity attribute"},
      {"null environment", {{"environment_id", nullptr}, {"id", clusterId}}, "Missing identity attribute"},
      {"no such cluster", {{"environment_id", envId}, {"id", "no-such-cluster"}}, "Cannot import a missing object"},
  };
  for (const Case& c : cases) {
    auto failed = host_->Import("failed", "orv_cluster", "", c.identity.dump());
    ASSERT_TRUE(failed.ok()) << c.name;
    EXPECT_NE(DiagnosticsText(failed->diagnostics).find(c.error), std::string::npos)
        << c.name << ": " << DiagnosticsText(failed->diagnostics);
    // A refused import must leave nothing in the state, which also lets every case use the same
    // label.
    EXPECT_FALSE(host_->has("failed")) << c.name;
  }
}

// The listings: every object with its identity, names told apart where they
// repeat, the object only when asked for, and never more than the limit.
TEST_P(IdentityAndListTest, ListsWhatTheServiceHolds) {
  const std::string envA = Environment("alpha");
  const std::string envB = Environment("beta");
  const std::string licence = Made("/v1/licenses", {{"name", "site"}, {"content", "LICENCE-BODY-99"}});
  // A destroyed cluster frees its name: the list then holds it twice.
  const std::string destroyed = Cluster(envA, "dup");
  Call("DELETE", "/v1/environments/" + envA + "/clusters/" + destroyed);
  const std::string live = Cluster(envA, "dup");
  const std::string solo = Cluster(envA, "solo");
  ASSERT_FALSE(live.empty() || solo.empty() || destroyed.empty());

  auto environments = List("orv_environment", nullptr, true);
  ASSERT_TRUE(environments.ok()) << environments.error().message();
  ASSERT_EQ(environments->size(), 2u);
  EXPECT_EQ(DisplayNames(*environments), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ((*environments)[1].identity, Identity("orv_environment", {{"id", envB}}));
  ASSERT_TRUE((*environments)[0].objectPresent);
  EXPECT_EQ(Str((*environments)[0].object, "id"), envA);
  // The service's field is aws_iam_role_arn and the attribute is aws_iam_role, so this also checks
  // the mapping between the two names.
  EXPECT_EQ(Str((*environments)[0].object, "aws_iam_role"), "arn:aws:iam::1:role/alpha");

  auto licences = List("orv_license", json::object());
  ASSERT_TRUE(licences.ok());
  ASSERT_EQ(licences->size(), 1u);
  EXPECT_EQ((*licences)[0].identity, Identity("orv_license", {{"id", licence}}));
  // includeObject is false by default, so the event carries the identity alone.
  EXPECT_FALSE((*licences)[0].objectPresent);
  EXPECT_EQ(DiagnosticsText((*licences)[0].diagnostics), "");

  auto all = List("orv_cluster", {{"environment_id", envA}}, true);
  ASSERT_TRUE(all.ok());
  // Both clusters named "dup" get their id added, not just the later one, while "solo" stays bare.
  // Without the filter the destroyed cluster is still listed.
  EXPECT_EQ(DisplayNames(*all), (std::vector<std::string>{"dup (" + destroyed + ")", "dup (" + live + ")", "solo"}));
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].identity, Identity("orv_cluster", {{"environment_id", envA}, {"id", live}}));
  EXPECT_EQ(Str((*all)[1].object, "environment_id"), envA);
  EXPECT_EQ(Str((*all)[1].object, "vertica_version"), "12.0.4");
  // The cluster was made with a password, yet the listed object holds null for it.
  EXPECT_TRUE((*all)[1].object.attribute("database_master_password").isNull());

  // With the destroyed cluster filtered out only one "dup" remains, and it loses its suffix: names
  // are compared among the records that are listed, not all that exist.
  auto active = List("orv_cluster", {{"environment_id", envA}, {"only_show_active", true}});
  ASSERT_TRUE(active.ok());
  EXPECT_EQ(DisplayNames(*active), (std::vector<std::string>{"dup", "solo"}));
  auto limited = List("orv_cluster", {{"environment_id", envA}}, false, 2);
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited->size(), 2u);
  // An environment without clusters gives an empty listing and no error, unlike the unknown
  // environment in the failure test.
  auto none = List("orv_cluster", {{"environment_id", envB}});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // A listed object imports by the identity the listing gave.
  const std::string listedIdentity = orv::tf::EncodeJson((*all)[2].identity, IdentityType("orv_cluster"));
  auto imported = host_->Import("solo", "orv_cluster", "", listedIdentity);
  ASSERT_TRUE(imported.ok() && imported->ok());
  EXPECT_EQ(Str(imported->state, "id"), solo);
}

// A list call that fails ends the stream with one error event; a configuration
// the service could never answer is refused before any call.
TEST_P(IdentityAndListTest, ListFailuresAndInvalidConfiguration) {
  // The message in the body is what the test looks for in the diagnostics, to show that the
  // service's own reason reaches the user.
  Fault({{"method", "GET"}, {"path", "/v1/environments"}, {"times", 1}, {"status", 403},
         {"body", R"({"message":"not allowed here"})"}, {"content_type", "application/json"}});
  auto failed = List("orv_environment", nullptr);
  // The failed listing is still an answered call; the error sits in its single event, which has no
  // identity.
  ASSERT_TRUE(failed.ok()) << failed.error().message();
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_TRUE(HasErrors((*failed)[0].diagnostics));
  EXPECT_NE(DiagnosticsText((*failed)[0].diagnostics).find("not allowed here"), std::string::npos)
      << DiagnosticsText((*failed)[0].diagnostics);
  EXPECT_TRUE((*failed)[0].identity.isNull());

  // A non-empty id is valid configuration, so this failure comes from the listing and not from
  // validation.
  auto missing = List("orv_cluster", {{"environment_id", "no-such-environment"}});
  ASSERT_TRUE(missing.ok());
  ASSERT_EQ(missing->size(), 1u);
  EXPECT_TRUE(HasErrors((*missing)[0].diagnostics));

  auto empty = ValidateList("orv_cluster", {{"environment_id", ""}});
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(HasErrors(*empty));
  // The diagnostic's path has the one step environment_id, so a host can point at the attribute at
  // fault.
  ASSERT_EQ((*empty)[0].attribute.size(), 1u);
  EXPECT_EQ((*empty)[0].attribute[0].name, "environment_id");
  // The same configuration is refused by the list call too, so the check does not depend on the
  // host validating first.
  auto refused = List("orv_cluster", {{"environment_id", ""}});
  ASSERT_TRUE(refused.ok());
  ASSERT_EQ(refused->size(), 1u);
  EXPECT_TRUE(HasErrors((*refused)[0].diagnostics));
  // No environment "e" exists, yet this passes: validation looks at the form of the id, not at
  // whether it can be found.
  auto valid = ValidateList("orv_cluster", {{"environment_id", "e"}});
  ASSERT_TRUE(valid.ok());
  EXPECT_FALSE(HasErrors(*valid));
  // ListConfig cannot be used here, as it looks the type up in the schema; an empty object type
  // takes its place.
  auto notAList = host_->client().ValidateListResourceConfig("orv_nothing", Value::Null(Type::Object({})));
  ASSERT_TRUE(notAList.ok());
  EXPECT_NE(DiagnosticsText(*notAList).find("Unknown list resource type"), std::string::npos);
}

// The suffix becomes v5 or v6, so a failure's test name shows its protocol.
INSTANTIATE_TEST_SUITE_P(Protocols, IdentityAndListTest, ::testing::Values(5, 6),
                         [](const ::testing::TestParamInfo<int>& info) { return "v" + std::to_string(info.param); });

}  // namespace
