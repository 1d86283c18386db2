// What the provider server refuses before any callback runs, in process:
// stored state it cannot read (a newer schema version, the flatmap format
// of hosts before 0.12), and a callback asked for before the provider is
// configured.
#include <gtest/gtest.h>

#include "framework/codec.h"
#include "framework/model.h"
#include "framework/provider_server.h"

namespace {

using orv::tf::Attribute;
using orv::tf::AttributeSchema;
using orv::tf::Type;
using orv::tf::Value;

// Runs a provider with a single resource type in process and compares the server's diagnostics
// word for word. Server() builds a fresh, unconfigured server for each test, Text() flattens
// diagnostics into one string, and a shared counter shows whether a resource callback ran. The
// counter carries over between tests in one process, so the create that ends the last test must
// come after every check for zero.
struct Settings {};

struct Widget {
  std::string name;
  static auto Fields() { return std::tuple{Attribute("name", &Widget::name, AttributeSchema{.required = true})}; }
};

// Counts the callbacks that ran: none may, in these cases.
int callbacks = 0;

orv::tf::ProviderServer Server() {
  orv::tf::ProviderDefinition provider;
  // One lambda serves create, read and delete, so whichever of them runs is counted. The id it
  // sets is what a successful create leaves on the instance.
  const auto counted = [](Widget&, orv::tf::Instance& instance, const Settings&) -> orv::Status {
    ++callbacks;
    instance.SetId("w");
    return orv::Ok();
  };
  provider.resources.emplace("test_widget", orv::tf::Define(orv::tf::Resource<Widget, Settings>{
                                                .create = counted,
                                                .read = counted,
                                                .del = counted,
                                                .schemaVersion = 2,
                                            }).erased);
  // Configuring needs no input and succeeds, so the second test can lift the refusal just by
  // calling it.
  provider.configure = [](orv::tf::InstanceData&) -> orv::Result<orv::tf::ProviderMeta> {
    return orv::tf::ProviderMeta(std::make_shared<const Settings>());
  };
  return orv::tf::ProviderServer(std::move(provider));
}

// Warnings are included, so an empty result means no diagnostics at all. An empty detail still
// leaves its separator: "Error: summary: " and a newline.
std::string Text(const orv::tf::Diagnostics& diagnostics) {
  std::string out;
  for (const auto& d : diagnostics) out += (d.warning ? "Warning: " : "Error: ") + d.summary + ": " + d.detail + "\n";
  return out;
}

TEST(ServerEdgesTest, StoredStateItCannotReadIsRefused) {
  orv::tf::ProviderServer server = Server();
  struct Case {
    const char* name;
    int64_t version;
    std::string json;
    bool flatmap;
    std::string refusal;  // "" when the state is taken
  };
  // The resource declares schema version 2, so stored versions 2 and 1 are taken and 3 is refused.
  // No upgrade function is defined, and version 1 passes without one.
  const Case cases[] = {
      {"the current version", 2, R"({"id":"w","name":"a"})", false, ""},
      {"an older version", 1, R"({"id":"w","name":"a"})", false, ""},
      {"a newer version", 3, R"({"id":"w","name":"a"})", false,
       "Error: Unsupported state version: The stored state has schema version 3, newer than this provider's 2.\n"},
      {"flatmap, from a host before 0.12", 0, "", true,
       "Error: Unsupported state format: This provider reads state written by Terraform 0.12 or later only.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto upgraded = server.upgradeResourceState("test_widget", c.version, c.json, c.flatmap);
    EXPECT_EQ(Text(upgraded.diagnostics), c.refusal);
    // State must come back exactly when there is no refusal.
    EXPECT_EQ(upgraded.state.empty(), !c.refusal.empty());
  }
  EXPECT_EQ(callbacks, 0);
}

TEST(ServerEdgesTest, CallbacksBeforeConfigureAreRefused) {
  orv::tf::ProviderServer server = Server();
  const Type state = Type::Object({{"id", Type::String()}, {"name", Type::String()}});
  // The id is unknown in the plan but null in the configuration, as for a value the provider sets
  // during create.
  Value planned = Value::ObjectOf(state, {{"id", Value::Unknown(Type::String())}, {"name", Value::String("a")}});
  auto bytes = orv::tf::EncodeMsgpack(planned, state);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  auto config = orv::tf::EncodeMsgpack(
      Value::ObjectOf(state, {{"id", Value::Null(Type::String())}, {"name", Value::String("a")}}), state);
  ASSERT_TRUE(config.ok());
  // The single byte 0xc0 is msgpack's nil. As the prior state it means that nothing exists yet,
  // which makes the change a create.
  const std::string null(1, '\xc0');
  auto created = server.applyResourceChange("test_widget", {true, null, ""}, {true, *bytes, ""}, {true, *config, ""}, "");
  EXPECT_EQ(Text(created.diagnostics), "Error: the provider has not been configured: \n");
  EXPECT_EQ(created.newState, null) << "nothing is recorded";
  EXPECT_EQ(callbacks, 0);

  ASSERT_TRUE(server.configure({}).empty());
  // The same request now succeeds, which shows that only the missing configure call had stopped
  // it.
  auto configured =
      server.applyResourceChange("test_widget", {true, null, ""}, {true, *bytes, ""}, {true, *config, ""}, "");
  EXPECT_EQ(Text(configured.diagnostics), "");
  EXPECT_EQ(callbacks, 1);
}

}  // namespace
