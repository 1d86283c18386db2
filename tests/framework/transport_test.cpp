// The launch handshake, mutual TLS, the side services and hostile input, with
// the plugin started exactly as the host's launcher starts it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/codec.h"
#include "framework/serve.h"
#include "tools/testhost/host.h"

namespace {

using testhost::HasErrors;
using testhost::LaunchOptions;
using testhost::PluginProcess;

LaunchOptions Options(std::vector<int> versions = {5, 6}) {
  LaunchOptions options;
  options.pluginPath = ORV_TEST_PROVIDER_PATH;
  options.hostVersions = std::move(versions);
  return options;
}

std::unique_ptr<PluginProcess> Launch(const LaunchOptions& options) {
  auto launched = PluginProcess::Launch(options);
  EXPECT_TRUE(launched.ok()) << launched.error().message();
  return launched.ok() ? std::move(*launched) : nullptr;
}

TEST(NegotiationTest, HighestSharedVersionInAnyOrder) {
  struct Case {
    const char* offered;
    int expected;
  } cases[] = {{"5,6", 6}, {"6,5", 6}, {"5", 5}, {"6", 6}, {"4,5", 5}, {"7,6", 6}, {"4", 5}, {"", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    EXPECT_EQ(orv::tf::NegotiateProtocolVersion(c.offered), c.expected);
  }
  EXPECT_EQ(orv::tf::NegotiateProtocolVersion(nullptr), 5);
}

// The handshake line over a unix socket in a private directory, with the
// server certificate; nothing else on standard output; Shutdown ends the process.
TEST(HandshakeTest, UnixSocketWithMutualTls) {
  auto plugin = Launch(Options({6, 5}));
  ASSERT_TRUE(plugin);
  const auto& h = plugin->handshake();
  EXPECT_EQ(h.coreVersion, 1);
  EXPECT_EQ(h.protocolVersion, 6);
  EXPECT_EQ(h.network, "unix");
  EXPECT_EQ(h.protocol, "grpc");
  EXPECT_GT(h.serverCertificate.size(), 50u);
  EXPECT_EQ(h.serverCertificate.find('='), std::string::npos);
  struct stat dir {};
  ASSERT_EQ(stat(h.address.substr(0, h.address.rfind('/')).c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);

  // The launcher asks for "plugin"; "" is the server as a whole.
  for (const char* service : {"plugin", ""}) {
    auto health = plugin->HealthServing(service);
    ASSERT_TRUE(health.ok()) << health.error().message();
    EXPECT_TRUE(*health) << service;
  }
  auto unknown = plugin->HealthServing("grpc.reflection.v1.ServerReflection");
  ASSERT_FALSE(unknown.ok());
  // NOT_FOUND is status 5.
  EXPECT_NE(unknown.error().message().find("failed: 5 unknown service"), std::string::npos) << unknown.error().message();

  ASSERT_TRUE(plugin->Shutdown().ok());
  // The plugin ends by itself: it gives calls in flight a fifth of a second,
  // where the host would wait 2 s before killing it. The bound only turns a
  // hang into a failure, as a busy machine under sanitizers may take longer.
  auto exit = plugin->WaitExit(std::chrono::seconds(15));
  ASSERT_TRUE(exit.ok()) << exit.error().message();
  EXPECT_EQ(*exit, 0) << "killed instead of ending by itself";
  EXPECT_EQ(plugin->extraStdout(), "");
  EXPECT_NE(access(h.address.c_str(), F_OK), 0) << "socket left behind";
}

// Only the host's own certificate gets service: the same call over TLS is
// refused without a client certificate or with another one, and plaintext is
// refused.
TEST(HandshakeTest, OnlyTheHostCertificateIsServed) {
  auto plugin = Launch(Options());
  ASSERT_TRUE(plugin);
  struct Case {
    const char* name;
    PluginProcess::Credentials credentials;
    bool served;
  } cases[] = {{"host certificate", PluginProcess::Credentials::Expected, true},
               {"TLS without a client certificate", PluginProcess::Credentials::NoClientCertificate, false},
               {"other certificate", PluginProcess::Credentials::OtherCertificate, false},
               {"plaintext", PluginProcess::Credentials::Plaintext, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = plugin->CanCall(c.credentials);
    ASSERT_TRUE(served.ok()) << served.error().message();
    EXPECT_EQ(*served, c.served);
  }
}

// Without PLUGIN_CLIENT_CERT the plugin speaks plaintext; TCP stays on loopback
// within the offered port range.
TEST(HandshakeTest, PlaintextOverTcp) {
  LaunchOptions options = Options({5});
  options.mutualTls = false;
  options.environment["ORV_PLUGIN_LISTEN"] = "tcp";
  options.environment["PLUGIN_MIN_PORT"] = "20000";
  options.environment["PLUGIN_MAX_PORT"] = "30000";
  auto plugin = Launch(options);
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->handshake().network, "tcp");
  EXPECT_EQ(plugin->handshake().serverCertificate, "");
  const std::string& address = plugin->handshake().address;
  ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u);
  int port = std::atoi(address.substr(10).c_str());
  EXPECT_GE(port, 20000);
  EXPECT_LE(port, 30000);
  auto schema = plugin->client().GetSchema();
  ASSERT_TRUE(schema.ok()) << schema.error().message();
  EXPECT_TRUE(schema->resources.count("test_thing"));
}

// The handshake line goes out before the host's certificate is read; a
// garbled one still never reaches gRPC: the plugin names it and ends, and
// leaves no socket behind.
TEST(HandshakeTest, GarbledHostCertificateEndsThePlugin) {
  char directory[] = "/tmp/orv-garbled-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  auto run = testhost::RunWithoutHost(ORV_TEST_PROVIDER_PATH,
                                      {{orv::tf::kMagicCookieKey, orv::tf::kMagicCookieValue},
                                       {"PLUGIN_PROTOCOL_VERSIONS", "5,6"},
                                       {"PLUGIN_CLIENT_CERT", "-----BEGIN CERTIFICATE-----\nnot base64!\n"
                                                              "-----END CERTIFICATE-----\n"},
                                       {"PLUGIN_UNIX_SOCKET_DIR", directory}});
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->exitStatus, 1);
  EXPECT_EQ(run->stdoutText.rfind("1|6|unix|", 0), 0u) << run->stdoutText;
  EXPECT_NE(run->stderrText.find("[ERROR] PLUGIN_CLIENT_CERT is not a PEM certificate"), std::string::npos)
      << run->stderrText;
  EXPECT_EQ(rmdir(directory), 0) << "the plugin left its socket directory in " << directory;
}

// Mutual TLS over loopback TCP: the same credentials on connections taken
// from the plugin's TCP listener.
TEST(HandshakeTest, MutualTlsOverTcp) {
  LaunchOptions options = Options({6});
  options.environment["ORV_PLUGIN_LISTEN"] = "tcp";
  auto plugin = Launch(options);
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->handshake().network, "tcp");
  EXPECT_FALSE(plugin->handshake().serverCertificate.empty());
  auto schema = plugin->client().GetSchema();
  ASSERT_TRUE(schema.ok()) << schema.error().message();
  EXPECT_TRUE(schema->resources.count("test_thing"));
  auto plaintext = plugin->CanCall(PluginProcess::Credentials::Plaintext);
  ASSERT_TRUE(plaintext.ok()) << plaintext.error().message();
  EXPECT_FALSE(*plaintext);
}

TEST(HandshakeTest, WithoutTheCookieThePluginRefusesToRun) {
  auto run = testhost::RunWithoutHost(ORV_TEST_PROVIDER_PATH, {}, {orv::tf::kMagicCookieKey});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->exitStatus, 1);
  EXPECT_EQ(run->stdoutText, "");
  EXPECT_EQ(run->stderrText,
            "This binary is a plugin. These are not meant to be executed directly.\n"
            "Please execute the program that consumes these plugins, which will\n"
            "load any plugins automatically\n");
  auto wrong = testhost::RunWithoutHost(ORV_TEST_PROVIDER_PATH, {{orv::tf::kMagicCookieKey, "wrong"}});
  ASSERT_TRUE(wrong.ok());
  EXPECT_EQ(wrong->exitStatus, 1);
}

// The schema as the host reads it: the framework's id, flags and the timeouts block.
TEST(SchemaTest, ResourceSchemaAsTheHostSeesIt) {
  auto plugin = Launch(Options());
  ASSERT_TRUE(plugin);
  auto schema = plugin->client().GetSchema();
  ASSERT_TRUE(schema.ok());
  EXPECT_TRUE(schema->schemaOptional);
  const auto& thing = schema->resources.at("test_thing");
  const auto& id = thing.attributes.at("id");
  EXPECT_TRUE(id.optional && id.computed && !id.required);
  EXPECT_EQ(id.type, orv::tf::Type::String());
  EXPECT_TRUE(thing.attributes.at("name").required);
  EXPECT_TRUE(thing.attributes.at("secret").sensitive);
  EXPECT_EQ(thing.attributes.at("size").type, orv::tf::Type::Number());
  EXPECT_TRUE(thing.attributes.at("computed_value").computed);
  ASSERT_TRUE(thing.blocks.count("timeouts"));
  EXPECT_EQ(thing.blocks.at("timeouts").attributes.size(), 1u);
  EXPECT_TRUE(thing.blocks.at("timeouts").attributes.at("create").optional);
  EXPECT_FALSE(schema->resources.at("test_fixed").blocks.count("timeouts"));
}

// Descriptions reach the host with their kind, at provider, resource,
// attribute and block level; the framework describes what it adds.
TEST(SchemaTest, DescriptionsWithTheirKinds) {
  auto plugin = Launch(Options());
  ASSERT_TRUE(plugin);
  auto schema = plugin->client().GetSchema();
  ASSERT_TRUE(schema.ok());
  EXPECT_EQ(schema->provider.description, "The framework's test provider.");
  EXPECT_FALSE(schema->provider.markdown);
  const auto& thing = schema->resources.at("test_thing");
  EXPECT_EQ(thing.description, "A thing for **tests**.");
  EXPECT_TRUE(thing.markdown);
  EXPECT_EQ(thing.attributes.at("name").description, "Name of the thing.");
  EXPECT_FALSE(thing.attributes.at("name").markdown);
  EXPECT_EQ(thing.attributes.at("size").description, "Size, `3` unless set.");
  EXPECT_TRUE(thing.attributes.at("size").markdown);
  EXPECT_EQ(thing.attributes.at("note").description, "");
  EXPECT_FALSE(thing.attributes.at("id").description.empty());
  const auto& timeouts = thing.blocks.at("timeouts");
  EXPECT_FALSE(timeouts.description.empty());
  EXPECT_NE(timeouts.attributes.at("create").description.find("30m0s"), std::string::npos)
      << timeouts.attributes.at("create").description;
}

// Hostile or mistaken input gets a diagnostic naming the problem, and the
// plugin keeps serving.
TEST(RobustnessTest, BadInputGetsDiagnostics) {
  auto plugin = Launch(Options());
  ASSERT_TRUE(plugin);
  auto& client = plugin->client();
  struct Case {
    const char* name;
    std::string type;
    std::string msgpack;
    const char* expected;
  } cases[] = {
      {"truncated msgpack", "test_thing", std::string("\x87\xa4name", 6), "invalid msgpack"},
      {"not msgpack at all", "test_thing", std::string("\xc1\xc1\xc1", 3), "invalid msgpack"},
      {"trailing bytes", "test_thing", std::string("\xc0\xc0", 2), "extra data"},
      {"wrong top-level type", "test_thing", std::string("\xa3" "abc", 4), "an object"},
      {"unknown resource type", "test_nothing", std::string("\xc0", 1), "no resource type named"},
      {"deep nesting", "test_thing", std::string(100000, '\x91'), "invalid msgpack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto diags = client.ValidateResourceRaw(c.type, c.msgpack);
    ASSERT_TRUE(diags.ok()) << diags.error().message();
    ASSERT_TRUE(HasErrors(*diags));
    EXPECT_NE(testhost::DiagnosticsText(*diags).find(c.expected), std::string::npos)
        << testhost::DiagnosticsText(*diags);
  }

  // A wrong attribute type names the attribute.
  auto schema = client.GetSchema();
  ASSERT_TRUE(schema.ok());
  orv::tf::Type type = schema->resources.at("test_thing").objectType();
  orv::tf::Value config = orv::tf::Value::ObjectOf(type, {{"name", orv::tf::Value::Bool(true)}});
  std::map<std::string, orv::tf::Type> wrongTypes = type.attributes();
  wrongTypes.insert_or_assign("name", orv::tf::Type::Bool());
  auto encoded = orv::tf::EncodeMsgpack(config, orv::tf::Type::Object(wrongTypes));
  ASSERT_TRUE(encoded.ok());
  auto diags = client.ValidateResourceRaw("test_thing", *encoded);
  ASSERT_TRUE(diags.ok());
  EXPECT_NE(testhost::DiagnosticsText(*diags).find("a string is required at name"), std::string::npos)
      << testhost::DiagnosticsText(*diags);

  // An unknown attribute name.
  wrongTypes.insert_or_assign("stranger", orv::tf::Type::String());
  auto extra = orv::tf::EncodeMsgpack(orv::tf::Value::ObjectOf(orv::tf::Type::Object(wrongTypes), {}),
                                      orv::tf::Type::Object(wrongTypes));
  diags = client.ValidateResourceRaw("test_thing", *extra);
  ASSERT_TRUE(diags.ok());
  EXPECT_TRUE(HasErrors(*diags));

  // A message far above gRPC's default 4 MiB limit is still read.
  orv::tf::Value big = orv::tf::Value::ObjectOf(type, {{"name", orv::tf::Value::String(std::string(8 << 20, 'x'))}});
  auto bigDiags = client.ValidateResourceConfig("test_thing", big);
  ASSERT_TRUE(bigDiags.ok()) << bigDiags.error().message();
  EXPECT_FALSE(HasErrors(*bigDiags));

  auto health = plugin->HealthServing();
  ASSERT_TRUE(health.ok());
  EXPECT_TRUE(*health);
}

}  // namespace
