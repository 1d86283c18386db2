// The real plugin end to end through the test host: its schema, its
// configuration from the environment and the demonstration data source.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "naming/naming.h"
#include "framework/codec.h"
#include "provider/random.h"
#include "tools/testhost/host.h"

namespace {

using testhost::HasErrors;
using testhost::TestHost;
using orv::tf::Value;

std::unique_ptr<TestHost> Start(int protocol, std::map<std::string, std::string> env,
                                std::vector<std::string> unset = {}) {
  testhost::LaunchOptions options;
  options.pluginPath = ORV_PLUGIN_PATH;
  options.hostVersions = {protocol};
  options.environment = std::move(env);
  options.unsetEnvironment = std::move(unset);
  if (!options.environment.contains("ORV_URL")) options.unsetEnvironment.push_back("ORV_URL");
  auto host = TestHost::Start(options);
  EXPECT_TRUE(host.ok()) << host.error().message();
  return host.ok() ? std::move(*host) : nullptr;
}

class SpineTest : public ::testing::TestWithParam<int> {};

TEST_P(SpineTest, SchemaListsTheDataSource) {
  auto host = Start(GetParam(), {});
  ASSERT_TRUE(host);
  EXPECT_EQ(host->plugin().handshake().protocolVersion, GetParam());
  EXPECT_FALSE(host->plugin().handshake().serverCertificate.empty());
  const auto& ds = host->schema().dataSources.at("orv_data_source");
  std::set<std::string> names;
  for (const auto& [name, attr] : ds.attributes) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"inputs", "outputs", "random", "has_computed_default", "id"}));
  EXPECT_EQ(ds.attributes.at("inputs").type, orv::tf::Type::Map(orv::tf::Type::String()));
  EXPECT_TRUE(ds.attributes.at("inputs").optional);
  EXPECT_TRUE(ds.attributes.at("outputs").computed);
  EXPECT_TRUE(ds.attributes.at("has_computed_default").optional && ds.attributes.at("has_computed_default").computed);
  // The provider block: three optional texts, the credentials among them sensitive, and a number.
  const auto& block = host->schema().provider.attributes;
  ASSERT_EQ(block.size(), 4u);
  ASSERT_TRUE(block.contains("max_retries"));
  EXPECT_TRUE(block.at("max_retries").optional);
  EXPECT_FALSE(block.at("max_retries").sensitive);
  EXPECT_EQ(block.at("max_retries").type, orv::tf::Type::Number());
  for (const auto& [name, sensitive] : {std::pair{"token", true}, {"client_id", true}, {"url", false}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(block.contains(name));
    EXPECT_TRUE(block.at(name).optional);
    EXPECT_FALSE(block.at(name).required);
    EXPECT_EQ(block.at(name).sensitive, sensitive);
    EXPECT_EQ(block.at(name).type, orv::tf::Type::String());
  }
}

// Configuration needs both variables, set (even to the empty text) or not.
TEST_P(SpineTest, ConfigureNeedsTokenAndClientId) {
  const std::string missing = "token or clientID not provided via ORV_TOKEN or ORV_CLIENT_ID env variable";
  struct Case {
    const char* name;
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
    bool ok;
  } cases[] = {
      {"both set", {{"ORV_TOKEN", "tok"}, {"ORV_CLIENT_ID", "cid"}}, {}, true},
      {"both empty", {{"ORV_TOKEN", ""}, {"ORV_CLIENT_ID", ""}}, {}, true},
      {"token only", {{"ORV_TOKEN", "tok"}}, {"ORV_CLIENT_ID"}, false},
      {"client id only", {{"ORV_CLIENT_ID", "cid"}}, {"ORV_TOKEN"}, false},
      {"neither", {}, {"ORV_TOKEN", "ORV_CLIENT_ID"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = Start(GetParam(), c.set, c.unset);
    ASSERT_TRUE(host);
    auto diags = host->Configure();
    ASSERT_TRUE(diags.ok());
    if (c.ok) {
      EXPECT_FALSE(HasErrors(*diags)) << testhost::DiagnosticsText(*diags);
    } else {
      ASSERT_EQ(diags->size(), 1u);
      EXPECT_EQ((*diags)[0].summary, missing);
    }
  }
}

// Request paths go after the service's address: one with a query or a
// fragment would swallow them, so it is refused, with the part named.
TEST_P(SpineTest, ConfigureRefusesAnAddressWithAQueryOrFragment) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: configured
  } cases[] = {
      {"http://127.0.0.1:1/api", nullptr},
      {"http://127.0.0.1:1/api?x=1",
       "ORV_URL \"http://127.0.0.1:1/api?x=1\" has a query (\"?x=1\"); the service's address may have neither a "
       "query nor a fragment"},
      {"http://user:pw-7f3a@127.0.0.1:1/#top",
       "ORV_URL \"http://user:xxxxx@127.0.0.1:1/#top\" has a fragment (\"#top\"); the service's address may have "
       "neither a query nor a fragment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto host = Start(GetParam(), {{"ORV_TOKEN", "tok"}, {"ORV_CLIENT_ID", "cid"}, {"ORV_URL", c.url}}, {});
    ASSERT_TRUE(host);
    auto diags = host->Configure();
    ASSERT_TRUE(diags.ok());
    if (!c.error) {
      EXPECT_FALSE(HasErrors(*diags)) << testhost::DiagnosticsText(*diags);
      continue;
    }
    ASSERT_EQ(diags->size(), 1u);
    EXPECT_EQ((*diags)[0].summary, c.error);
  }
}

TEST_P(SpineTest, DataSourceEchoesInputsAndFillsDefaults) {
  auto host = Start(GetParam(), {{"ORV_TOKEN", "tok"}, {"ORV_CLIENT_ID", "cid"}});
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->Configure().ok());
  struct Case {
    const char* name;
    const char* config;
    const char* outputs;
    const char* computedDefault;
  } cases[] = {
      {"inputs echoed", R"({"inputs":{"a":"1","b":"two"}})", R"({"a":"1","b":"two"})", "default"},
      {"no inputs", R"({})", R"({})", "default"},
      {"empty default replaced", R"({"has_computed_default":""})", R"({})", "default"},
      {"configured value kept", R"({"has_computed_default":"mine"})", R"({})", "mine"},
  };
  std::set<std::string> randoms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = host->ReadData("orv_data_source", c.config);
    ASSERT_TRUE(read.ok());
    ASSERT_TRUE(read->ok()) << testhost::DiagnosticsText(read->diagnostics);
    const Value& state = read->state;
    EXPECT_EQ(state.attribute("id").asString(), "static");
    auto outputsType = orv::tf::Type::Map(orv::tf::Type::String());
    EXPECT_EQ(orv::tf::EncodeJson(state.attribute("outputs"), outputsType), c.outputs);
    EXPECT_EQ(state.attribute("has_computed_default").asString(), c.computedDefault);
    const std::string random = state.attribute("random").asString();
    ASSERT_FALSE(random.empty());
    EXPECT_NE(random[0], '-');
    EXPECT_TRUE(random == "0" || random[0] != '0');
    EXPECT_LE(random.size(), 19u);
    randoms.insert(random);
  }
  EXPECT_GT(randoms.size(), 1u);
  EXPECT_TRUE(host->violations().empty());
}

// The generator's seed is the start time in whole seconds: the same second,
// the same values.
TEST(SeedTest, SameSecondSameSequence) {
  provider::RandomSource a(1'700'000'000), b(1'700'000'000), later(1'700'000'001);
  for (int i = 0; i < 3; ++i) {
    const std::int64_t drawn = a.NextNonNegative();
    EXPECT_EQ(drawn, b.NextNonNegative());
    EXPECT_NE(drawn, later.NextNonNegative());
    EXPECT_GE(drawn, 0);
  }
}

// The plugin's first draw is the first draw of a generator seeded with a
// second between just before its start and just after its handshake, however
// long the start took.
TEST(SeedTest, PluginSeedsWithItsStartSecond) {
  using std::chrono::system_clock;
  const auto before = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  auto host = Start(6, {{"ORV_TOKEN", "t"}, {"ORV_CLIENT_ID", "c"}});
  const auto after = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  ASSERT_TRUE(host && host->Configure().ok());
  auto read = host->ReadData("orv_data_source", "{}");
  ASSERT_TRUE(read.ok() && read->ok());
  const std::string drawn = read->state.attribute("random").asString();
  std::vector<std::string> candidates;
  for (auto second = before; second <= after; second += std::chrono::seconds(1)) {
    candidates.push_back(std::to_string(provider::RandomSource(second.time_since_epoch().count()).NextNonNegative()));
  }
  EXPECT_NE(std::find(candidates.begin(), candidates.end(), drawn), candidates.end())
      << drawn << " is the first draw of no second from " << before.time_since_epoch().count() << " to "
      << after.time_since_epoch().count();
}

INSTANTIATE_TEST_SUITE_P(Protocols, SpineTest, ::testing::Values(5, 6),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

TEST(NamingTest, PrefixesFromTheProviderName) {
  struct Case {
    const char* name;
    const char* env;
    const char* type;
  } cases[] = {{"orv", "ORV_", "orv_"}, {"my-cloud", "MY_CLOUD_", "my_cloud_"}, {"A-b-C", "A_B_C_", "a_b_c_"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = naming::DerivePrefixes(c.name);
    EXPECT_EQ(p.env, c.env);
    EXPECT_EQ(p.type, c.type);
  }
  EXPECT_EQ(naming::EnvPrefix(), "ORV_");
  EXPECT_EQ(naming::TypePrefix(), "orv_");
}

}  // namespace
