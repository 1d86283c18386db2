// Plan, apply, read, upgrade, timeouts and Stop through the real plugin
// protocol, with the test provider's small resources.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "framework/codec.h"
#include "tests/support/values.h"
#include "tests/support/wait.h"
#include "tools/testhost/host.h"

namespace {

using testhost::HasErrors;
using testhost::TestHost;
using orv::test_support::Str;
using orv::tf::Value;

class LifecycleTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    testhost::LaunchOptions options;
    options.pluginPath = ORV_TEST_PROVIDER_PATH;
    options.hostVersions = {GetParam()};
    char log[] = "/tmp/orv-lifecycle-log-XXXXXX";
    const int fd = mkstemp(log);
    ASSERT_GE(fd, 0);
    close(fd);
    logPath = log;
    options.stderrPath = logPath;
    auto started = TestHost::Start(options);
    ASSERT_TRUE(started.ok()) << started.error().message();
    host = std::move(*started);
    ASSERT_EQ(host->plugin().handshake().protocolVersion, GetParam());
    auto configured = host->Configure();
    ASSERT_TRUE(configured.ok() && !HasErrors(*configured));
  }

  // Every plan and apply holds to the real host's rules, but for the
  // findings a scenario provokes on purpose.
  void TearDown() override {
    if (host) {
      EXPECT_EQ(host->violations(), expectedViolations);
    }
    host.reset();
    if (!logPath.empty()) std::remove(logPath.c_str());
  }


  // Imports `id` as the host does (ImportResourceState, then ReadResource of
  // what it gave) and gives the diagnostics of the read.
  std::string ImportedReadDiagnostics(const std::string& type, const std::string& id) {
    auto stateType = host->StateType(type);
    EXPECT_TRUE(stateType.ok());
    if (!stateType.ok()) return {};
    auto imported = host->client().ImportResourceState(type, *stateType, id);
    EXPECT_TRUE(imported.ok() && !HasErrors(imported->diagnostics));
    if (!imported.ok()) return {};
    auto read = host->client().ReadResource(type, *stateType, imported->state, imported->privateData);
    EXPECT_TRUE(read.ok());
    return read.ok() ? testhost::DiagnosticsText(read->diagnostics) : std::string();
  }

  testhost::Outcome Apply(const std::string& address, const std::string& type, const std::string& json) {
    auto outcome = host->Apply(address, type, json);
    EXPECT_TRUE(outcome.ok()) << outcome.error().message();
    return outcome.ok() ? *outcome : testhost::Outcome{};
  }


  std::unique_ptr<TestHost> host;
  std::vector<std::string> expectedViolations;
  std::string logPath;  // the plugin's
};

// Defaults fill unset optional attributes; computed ones are unknown in the
// plan of a create and known after apply.
TEST_P(LifecycleTest, CreatePlansDefaultsAndUnknownComputedValues) {
  auto type = host->StateType("test_thing");
  auto config = host->ConfigValue("test_thing", R"({"name":"a"})");
  ASSERT_TRUE(type.ok() && config.ok());
  auto plan = host->client().PlanResourceChange("test_thing", *type, Value::Null(*type), *config, *config, "");
  ASSERT_TRUE(plan.ok());
  EXPECT_FALSE(HasErrors(plan->diagnostics));
  EXPECT_FALSE(plan->legacyTypeSystem);
  EXPECT_EQ(plan->planned.attribute("size"), Value::Int(3));
  EXPECT_EQ(plan->planned.attribute("enabled"), Value::Bool(true));
  EXPECT_TRUE(plan->planned.attribute("computed_value").isUnknown());
  EXPECT_TRUE(plan->planned.attribute("id").isUnknown());
  EXPECT_TRUE(plan->planned.attribute("note").isNull());

  auto created = Apply("test_thing.a", "test_thing", R"({"name":"a"})");
  ASSERT_TRUE(created.ok()) << testhost::DiagnosticsText(created.diagnostics);
  EXPECT_EQ(Str(created.state, "id"), "thing-a");
  EXPECT_EQ(Str(created.state, "computed_value"), "created 30m0s");

  // With every optional attribute configured, plan and apply match the configuration.
  auto configured = Apply("test_thing.b", "test_thing", R"({"name":"b","size":3,"enabled":true,"note":"n"})");
  ASSERT_TRUE(configured.ok()) << testhost::DiagnosticsText(configured.diagnostics);
}

// A changed force-new attribute replaces the object; an updatable one updates it
// in place; no change plans the prior state unchanged.
TEST_P(LifecycleTest, ReplacementUpdateAndNoOp) {
  ASSERT_TRUE(Apply("t", "test_thing", R"({"name":"a","note":"x"})").ok());
  auto updated = Apply("t", "test_thing", R"({"name":"a","note":"y"})");
  EXPECT_EQ(updated.action, "update");
  EXPECT_EQ(Str(updated.state, "computed_value"), "updated");
  EXPECT_EQ(Str(updated.state, "id"), "thing-a");

  auto unchanged = Apply("t", "test_thing", R"({"name":"a","note":"y"})");
  EXPECT_EQ(unchanged.action, "no-op");

  auto type = host->StateType("test_thing");
  const Value prior = host->state().at("t").state;
  auto config = host->ConfigValue("test_thing", R"({"name":"b","note":"y"})");
  auto plan = host->client().PlanResourceChange("test_thing", *type, prior, *config, *config, "");
  ASSERT_TRUE(plan.ok());
  std::vector<std::string> replaced;
  for (const auto& path : plan->requiresReplace) replaced.push_back(path[0].name);
  EXPECT_EQ(replaced, (std::vector<std::string>{"name", "id"}));

  auto replaced_outcome = Apply("t", "test_thing", R"({"name":"b","note":"y"})");
  EXPECT_EQ(replaced_outcome.action, "replace");
  EXPECT_EQ(Str(replaced_outcome.state, "id"), "thing-b");
}

// An unset attribute that the service reports as the empty text stays null in
// state, so the next plan has no change; a real change still updates. A value
// the service answers other than planned leaves the planned one in state.
TEST_P(LifecycleTest, StateKeepsWhatThePlanKnew) {
  auto created = Apply("z", "test_thing", R"({"name":"zero-note"})");
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(Str(created.state, "note"), "<null>");
  EXPECT_EQ(Apply("z", "test_thing", R"({"name":"zero-note"})").action, "no-op");
  auto noted = Apply("z", "test_thing", R"({"name":"zero-note","note":"set"})");
  EXPECT_EQ(noted.action, "update");
  EXPECT_EQ(Str(noted.state, "computed_value"), "updated");

  auto other = Apply("o", "test_thing", R"({"name":"other-size","size":7})");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.state.attribute("size"), Value::Int(7));
  EXPECT_EQ(Apply("o", "test_thing", R"({"name":"other-size","size":7})").action, "no-op");
}

// A computed value is unknown in the plan of an update that calls the
// service, and kept from state when nothing changes.
TEST_P(LifecycleTest, ComputedValuesUnknownOnlyWhenAnUpdateRuns) {
  ASSERT_TRUE(Apply("t", "test_thing", R"({"name":"a","note":"x"})").ok());
  auto type = host->StateType("test_thing");
  const Value prior = host->state().at("t").state;
  auto config = host->ConfigValue("test_thing", R"({"name":"a","note":"y"})");
  ASSERT_TRUE(type.ok() && config.ok());
  Value proposed = *config;
  proposed.setAttribute("computed_value", prior.attribute("computed_value"));
  proposed.setAttribute("id", prior.attribute("id"));
  auto plan = host->client().PlanResourceChange("test_thing", *type, prior, proposed, *config, "");
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->planned.attribute("computed_value").isUnknown());
  EXPECT_EQ(plan->planned.attribute("id"), prior.attribute("id"));

  auto same = host->ConfigValue("test_thing", R"({"name":"a","note":"x"})");
  Value unchanged = *same;
  unchanged.setAttribute("computed_value", prior.attribute("computed_value"));
  unchanged.setAttribute("id", prior.attribute("id"));
  auto noChange = host->client().PlanResourceChange("test_thing", *type, prior, unchanged, *same, "");
  ASSERT_TRUE(noChange.ok());
  EXPECT_EQ(noChange->planned, prior);
}

// Without an update callback every configurable attribute forces replacement.
TEST_P(LifecycleTest, DefinitionWithoutUpdateReplacesOnAnyChange) {
  ASSERT_TRUE(Apply("f", "test_fixed", R"({"label":"one","note":"x"})").ok());
  auto changed = Apply("f", "test_fixed", R"({"label":"one","note":"y"})");
  EXPECT_EQ(changed.action, "replace");
  EXPECT_TRUE(changed.ok());
}

// Import as the host runs it: ImportResourceState, then ReadResource with the
// private data it returned, then plans against the configuration.
TEST_P(LifecycleTest, ImportReadsTheObjectAndTakesUnreadValuesFromTheConfiguration) {
  auto type = host->StateType("test_fixed");
  ASSERT_TRUE(type.ok());
  auto imported = host->client().ImportResourceState("test_fixed", *type, "fixed-one");
  ASSERT_TRUE(imported.ok()) << imported.error().message();
  EXPECT_FALSE(HasErrors(imported->diagnostics)) << testhost::DiagnosticsText(imported->diagnostics);
  EXPECT_EQ(Str(imported->state, "id"), "fixed-one");
  EXPECT_EQ(Str(imported->state, "label"), "<null>");

  auto read = host->client().ReadResource("test_fixed", *type, imported->state, imported->privateData);
  ASSERT_TRUE(read.ok() && !HasErrors(read->diagnostics));
  EXPECT_EQ(Str(read->state, "label"), "one");
  EXPECT_EQ(Str(read->state, "note"), "<null>");

  auto plan = [&](const std::string& json, const Value& prior, const std::string& priorPrivate) {
    auto config = host->ConfigValue("test_fixed", json);
    EXPECT_TRUE(config.ok());
    auto planned = host->client().PlanResourceChange("test_fixed", *type, prior, *config, *config, priorPrivate);
    EXPECT_TRUE(planned.ok() && !HasErrors(planned->diagnostics));
    std::vector<std::string> replaced;
    if (planned.ok()) {
      for (const auto& path : planned->requiresReplace) replaced.push_back(path[0].name);
    }
    return std::tuple{planned.ok() ? planned->planned : Value(), replaced,
                      planned.ok() ? planned->plannedPrivate : std::string()};
  };
  using Names = std::vector<std::string>;
  // The note was never read: the configuration's is planned, as the host
  // requires, and the apply records it without a call (test_fixed has no
  // update callback, so a call would fail).
  auto config = host->ConfigValue("test_fixed", R"({"label":"one","note":"kept"})");
  auto [same, sameReplaced, samePrivate] = plan(R"({"label":"one","note":"kept"})", read->state, read->privateData);
  EXPECT_EQ(Str(same, "note"), "kept");
  EXPECT_EQ(Str(same, "id"), "fixed-one");
  EXPECT_EQ(sameReplaced, Names{});
  auto recorded = host->client().ApplyResourceChange("test_fixed", *type, read->state, same, *config, samePrivate);
  ASSERT_TRUE(recorded.ok());
  EXPECT_FALSE(HasErrors(recorded->diagnostics)) << testhost::DiagnosticsText(recorded->diagnostics);
  EXPECT_EQ(recorded->state, same);
  auto [after, afterReplaced, afterPrivate] = plan(R"({"label":"one","note":"kept"})", recorded->state,
                                                   recorded->privateData);
  EXPECT_EQ(after, recorded->state) << "nothing left to change";
  // A read-back attribute that differs still replaces the object.
  auto [other, otherReplaced, otherPrivate] = plan(R"({"label":"two","note":"kept"})", read->state, read->privateData);
  EXPECT_EQ(otherReplaced, (Names{"label", "id"}));
  EXPECT_EQ(Str(other, "note"), "kept");

  // An object that was created, not imported, replaces on the same change.
  ASSERT_TRUE(Apply("c", "test_fixed", R"({"label":"one"})").ok());
  const auto& created = host->state().at("c");
  auto [createdPlan, createdReplaced, createdPrivate] =
      plan(R"({"label":"one","note":"kept"})", created.state, created.privateData);
  EXPECT_EQ(createdReplaced, (Names{"note", "id"}));

  // An id of the wrong form, and one the service doesn't know: errors naming it, no state.
  auto malformed = host->client().ImportResourceState("test_fixed", *type, "one");
  ASSERT_TRUE(malformed.ok());
  EXPECT_FALSE(malformed->present);
  EXPECT_EQ(testhost::DiagnosticsText(malformed->diagnostics),
            "Error: Unexpected import id \"one\": expected fixed-<label>");
  EXPECT_EQ(ImportedReadDiagnostics("test_fixed", "fixed-missing"),
            "Error: 404 Not Found: Nothing was imported: test_fixed \"fixed-missing\" could not be read at the "
            "service.");
  auto empty = host->client().ImportResourceState("test_fixed", *type, "");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(HasErrors(empty->diagnostics));
}

// The results of failed and odd callbacks, as the host must see them.
TEST_P(LifecycleTest, CallbackOutcomes) {
  // A create that records no id leaves nothing in state (and the host flags it).
  auto noid = Apply("n", "test_thing", R"({"name":"noid"})");
  EXPECT_FALSE(host->has("n"));
  EXPECT_EQ(host->violations(), std::vector<std::string>{"n: Provider returned invalid result object after apply"});
  expectedViolations = host->violations();

  // An error after the id was set returns that state with the error: tainted.
  auto failed = Apply("f", "test_thing", R"({"name":"fail-after-id"})");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(testhost::DiagnosticsText(failed.diagnostics),
            "Error: the service failed after creating thing-fail-after-id");
  ASSERT_TRUE(host->has("f"));
  EXPECT_TRUE(host->state().at("f").tainted);
  EXPECT_EQ(Str(host->state().at("f").state, "id"), "thing-fail-after-id");

  // An update error keeps what the callback wrote.
  ASSERT_TRUE(Apply("u", "test_thing", R"({"name":"u"})").ok());
  // The failed update changed computed_value too: the host lets its error explain that.
  auto badUpdate = Apply("u", "test_thing", R"({"name":"u","note":"update-error"})");
  EXPECT_FALSE(badUpdate.ok());
  EXPECT_EQ(Str(host->state().at("u").state, "computed_value"), "partly updated");

  // A failed delete keeps the prior state.
  ASSERT_TRUE(Apply("d", "test_thing", R"({"name":"d","note":"undeletable"})").ok());
  auto deleted = host->Destroy("d");
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(testhost::DiagnosticsText(deleted->diagnostics), "Error: the service refused to delete thing-d");
  EXPECT_TRUE(host->has("d"));

  // A successful delete removes the instance.
  auto gone = host->Destroy("u");
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(gone->ok());
  EXPECT_FALSE(host->has("u"));
}

// A read that clears the id drops the instance; a read error keeps the state.
TEST_P(LifecycleTest, ReadOutcomes) {
  ASSERT_TRUE(Apply("v", "test_thing", R"({"name":"v","note":"vanish"})").ok());
  auto vanished = host->Refresh("v");
  ASSERT_TRUE(vanished.ok());
  EXPECT_TRUE(vanished->ok());
  EXPECT_FALSE(host->has("v"));

  ASSERT_TRUE(Apply("r", "test_thing", R"({"name":"r","note":"read-error"})").ok());
  const Value before = host->state().at("r").state;
  auto failed = host->Refresh("r");
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(testhost::DiagnosticsText(failed->diagnostics), "Error: the service could not read thing-r");
  EXPECT_EQ(host->state().at("r").state, before);
}

// Plan rules declared beside the attributes, and the resource's plan hook:
// an update plans a kept computed value as it is and another unknown; a
// change the service never receives is recorded without the update; the
// hook refuses a change on the attribute it names, but not a replacement.
TEST_P(LifecycleTest, PlanRulesAndHook) {
  auto created = Apply("r", "test_ruled", R"({"name":"a","size":1,"note":"x","lock":"l"})");
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(Str(created.state, "endpoint"), "endpoint-a");
  auto type = host->StateType("test_ruled");
  ASSERT_TRUE(type.ok());
  const Value prior = host->state().at("r").state;
  auto plan = [&](const std::string& json) {
    auto config = host->ConfigValue("test_ruled", json);
    EXPECT_TRUE(config.ok());
    Value proposed = *config;
    for (const char* computed : {"endpoint", "updates", "id"}) proposed.setAttribute(computed, prior.attribute(computed));
    auto planned = host->client().PlanResourceChange("test_ruled", *type, prior, proposed, *config, "");
    EXPECT_TRUE(planned.ok());
    return planned.ok() ? *planned : testhost::PlanResult{};
  };

  auto resized = plan(R"({"name":"a","size":2,"note":"x","lock":"l"})");
  EXPECT_FALSE(HasErrors(resized.diagnostics)) << testhost::DiagnosticsText(resized.diagnostics);
  EXPECT_EQ(Str(resized.planned, "endpoint"), "endpoint-a");
  EXPECT_TRUE(resized.planned.attribute("updates").isUnknown());

  auto relocked = plan(R"({"name":"a","size":1,"note":"x","lock":"m"})");
  ASSERT_EQ(relocked.diagnostics.size(), 1u);
  EXPECT_EQ(relocked.diagnostics[0].summary, "Cannot change the lock");
  EXPECT_EQ(orv::tf::PathToString(relocked.diagnostics[0].attribute), orv::tf::PathToString(orv::tf::AttributeNamed("lock")));
  auto replacedAndRelocked = plan(R"({"name":"b","size":1,"note":"x","lock":"m"})");
  EXPECT_FALSE(HasErrors(replacedAndRelocked.diagnostics));
  EXPECT_TRUE(replacedAndRelocked.planned.attribute("endpoint").isUnknown());

  auto noted = Apply("r", "test_ruled", R"({"name":"a","size":1,"note":"y","lock":"l"})");
  EXPECT_EQ(noted.action, "update");
  EXPECT_EQ(Str(noted.state, "note"), "y");
  EXPECT_EQ(Str(noted.state, "updates"), "0") << "the update callback ran for a recorded-only change";
  auto resizedApplied = Apply("r", "test_ruled", R"({"name":"a","size":2,"note":"y","lock":"l"})");
  EXPECT_EQ(Str(resizedApplied.state, "updates"), "1");
  EXPECT_EQ(Str(resizedApplied.state, "endpoint"), "endpoint-a");
}

// A read may return warnings, with attribute paths, beside its result; one
// that finds the object gone drops it with its warning, and an import of a
// gone object fails instead.
TEST_P(LifecycleTest, ReadWarningsAndGoneObjects) {
  ASSERT_TRUE(Apply("g", "test_ruled", R"({"name":"gone"})").ok());
  auto refreshed = host->Refresh("g");
  ASSERT_TRUE(refreshed.ok());
  EXPECT_FALSE(host->has("g"));
  ASSERT_EQ(refreshed->diagnostics.size(), 1u);
  EXPECT_TRUE(refreshed->diagnostics[0].warning);
  EXPECT_EQ(refreshed->diagnostics[0].detail, "test_ruled \"ruled-gone\" is gone");
  EXPECT_EQ(orv::tf::PathToString(refreshed->diagnostics[0].attribute), orv::tf::PathToString(orv::tf::AttributeNamed("name")));

  EXPECT_EQ(ImportedReadDiagnostics("test_ruled", "ruled-gone"),
            "Error: Cannot import a missing object: Nothing was imported: test_ruled \"ruled-gone\" does not exist "
            "at the service. Check the id, or let Terraform create the object.");
}

// Stored state from an older schema: extra attributes dropped, missing ones
// null, and the resource's own upgrade run on what an older version wrote.
TEST_P(LifecycleTest, UpgradeOfOlderState) {
  host->PutRawState("old", "test_thing",
                    R"({"id":"thing-old","name":"old","size":5,"note":"","retired_attribute":"x","timeouts":null})");
  auto refreshed = host->Refresh("old");
  ASSERT_TRUE(refreshed.ok());
  EXPECT_TRUE(refreshed->ok()) << testhost::DiagnosticsText(refreshed->diagnostics);
  EXPECT_EQ(Str(refreshed->state, "name"), "old");
  EXPECT_EQ(refreshed->state.attribute("size"), Value::Int(5));
  EXPECT_TRUE(refreshed->state.attribute("note").isNull()) << "version 0 stored an unset note as the empty text";
  EXPECT_TRUE(refreshed->state.attribute("secret").isNull());

  host->PutRawState("current", "test_thing", R"({"id":"thing-current","name":"current","size":5,"note":""})", "",
                    false, /*schemaVersion=*/1);
  auto current = host->Refresh("current");
  ASSERT_TRUE(current.ok() && current->ok());
  EXPECT_EQ(Str(current->state, "note"), "") << "a current state is left as it is";
}

// A change of the timeouts alone is recorded: planned as configured, applied
// without a callback (its update would change computed_value).
TEST_P(LifecycleTest, TimeoutsOnlyChangeIsRecorded) {
  ASSERT_TRUE(Apply("t", "test_thing", R"({"name":"t"})").ok());
  auto longer = Apply("t", "test_thing", R"({"name":"t","timeouts":{"create":"2h"}})");
  ASSERT_TRUE(longer.ok()) << testhost::DiagnosticsText(longer.diagnostics);
  EXPECT_EQ(longer.action, "update");
  EXPECT_EQ(Str(longer.state, "computed_value"), "created 30m0s");
  EXPECT_EQ(Str(longer.state.attribute("timeouts"), "create"), "2h");
  EXPECT_EQ(Apply("t", "test_thing", R"({"name":"t","timeouts":{"create":"2h"}})").action, "no-op");
}

// Timeouts: a configured create timeout reaches the callback; a bad duration is
// refused at validation and plan; an undeclared operation is not accepted.
TEST_P(LifecycleTest, Timeouts) {
  auto created = Apply("t", "test_thing", R"({"name":"t","timeouts":{"create":"1h30m"}})");
  ASSERT_TRUE(created.ok()) << testhost::DiagnosticsText(created.diagnostics);
  EXPECT_EQ(Str(created.state, "computed_value"), "created 1h30m0s");

  auto bad = Apply("b", "test_thing", R"({"name":"b","timeouts":{"create":"soon"}})");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.action, "validate");
  EXPECT_NE(testhost::DiagnosticsText(bad.diagnostics).find("\"soon\" is not a valid duration"), std::string::npos);

  auto type = host->StateType("test_thing");
  auto config = host->ConfigValue("test_thing", R"({"name":"b","timeouts":{"create":"soon"}})");
  auto plan = host->client().PlanResourceChange("test_thing", *type, Value::Null(*type), *config, *config, "");
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(HasErrors(plan->diagnostics));

  EXPECT_FALSE(host->ConfigValue("test_thing", R"({"name":"b","timeouts":{"delete":"1m"}})").ok());
}

// Validation tolerates unknown values; import is refused with a clear text.
TEST_P(LifecycleTest, ValidateUnknownsAndImport) {
  auto type = host->StateType("test_thing");
  Value config = *host->ConfigValue("test_thing", R"({"name":"x"})");
  config.setAttribute("size", Value::Unknown(orv::tf::Type::Number()));
  config.setAttribute("name", Value::Unknown(orv::tf::Type::String()));
  auto diags = host->client().ValidateResourceConfig("test_thing", config);
  ASSERT_TRUE(diags.ok());
  EXPECT_FALSE(HasErrors(*diags));

  auto imported = host->client().ImportResourceState("test_thing", *type, "thing-x");
  ASSERT_TRUE(imported.ok());
  EXPECT_FALSE(imported->present);
  EXPECT_EQ(testhost::DiagnosticsText(imported->diagnostics).rfind("Error: resource test_thing doesn't support import", 0), 0u);
}

// Stop ends a wait in flight promptly; the create returns with its id, so the
// host records the object (tainted) instead of orphaning it; later requests work.
TEST_P(LifecycleTest, StopInterruptsWaitsAndKeepsIds) {
  testhost::Outcome outcome;
  std::thread applying([&] {
    auto result = host->Apply("w", "test_thing", R"({"name":"wait"})");
    if (result.ok()) outcome = *result;
  });
  // Stop once the plugin's log shows the wait begun. Should the Stop not end
  // it, the wait's own bound (seconds) ends the apply and the checks below fail.
  const bool waiting = orv::test_support::WaitUntil(
      [&] { return orv::test_support::FileText(logPath).find("Waiting for state to become: [DONE]") != std::string::npos; },
      std::chrono::seconds(10));
  const orv::Status stopped = host->client().Stop();
  applying.join();
  ASSERT_TRUE(waiting) << "the create's wait did not begin within 10 s";
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_FALSE(outcome.ok());
  EXPECT_NE(testhost::DiagnosticsText(outcome.diagnostics).find("interrupted"), std::string::npos)
      << testhost::DiagnosticsText(outcome.diagnostics);
  ASSERT_TRUE(host->has("w"));
  EXPECT_EQ(Str(host->state().at("w").state, "id"), "thing-wait");
  EXPECT_TRUE(host->state().at("w").tainted);

  EXPECT_TRUE(Apply("after", "test_thing", R"({"name":"after"})").ok());
}

// Callbacks of different instances run at the same time: each create waits
// in its callback until all of them are there.
TEST_P(LifecycleTest, ConcurrentApplies) {
  constexpr int kCount = 50;
  auto type = host->StateType("test_thing");
  ASSERT_TRUE(type.ok());
  std::vector<std::string> failures(kCount, "not run");  // one per create, "" once it succeeded
  std::vector<std::thread> threads;
  for (int i = 0; i < kCount; ++i) {
    threads.emplace_back([&, i] {
      const std::string name = "meet-" + std::to_string(kCount) + "-" + std::to_string(i);
      auto config = host->ConfigValue("test_thing", R"({"name":")" + name + R"("})");
      if (!config.ok()) {
        failures[i] = config.error().message();
        return;
      }
      auto plan = host->client().PlanResourceChange("test_thing", *type, Value::Null(*type), *config, *config, "");
      if (!plan.ok() || HasErrors(plan->diagnostics)) {
        failures[i] = "plan: " + (plan.ok() ? testhost::DiagnosticsText(plan->diagnostics) : plan.error().message());
        return;
      }
      auto applied = host->client().ApplyResourceChange("test_thing", *type, Value::Null(*type), plan->planned,
                                                        *config, plan->plannedPrivate);
      if (!applied.ok() || HasErrors(applied->diagnostics)) {
        failures[i] =
            "apply: " + (applied.ok() ? testhost::DiagnosticsText(applied->diagnostics) : applied.error().message());
      } else if (Str(applied->state, "id") != "thing-" + name) {
        failures[i] = "apply: id " + Str(applied->state, "id");
      } else {
        failures[i] = "";
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(failures[i], "") << "create " << i;
}

INSTANTIATE_TEST_SUITE_P(Protocols, LifecycleTest, ::testing::Values(5, 6),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

}  // namespace
