// Variables, references, ordering, and apply/destroy runs against the test
// provider with a state file kept between runs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/testhost/runner.h"

namespace {

using testhost::Configuration;
using testhost::HclValue;

// Parses under the fixed name "f.tf", which is why expected messages in the tables below start
// with positions such as f.tf:1:1. A parse failure is recorded without ending the test, and the
// caller carries on with an empty Configuration.
Configuration Parse(const std::string& text) {
  auto parsed = testhost::ParseConfiguration(text, "f.tf");
  EXPECT_TRUE(parsed.ok()) << parsed.error().message();
  return parsed.ok() ? *parsed : Configuration{};
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

struct VariableCase {
  const char* name;
  const char* config;
  std::vector<std::string> assignments;
  const char* expected;  // "v=<rendered>" or the start of the error
};

// Without a type in the declaration, the kind of the default decides how the assigned text is
// read: with default 3, "v=1.50" becomes a number and renders as 1.5, while without a default
// "v=12" stays the string "12". An assignment is split at its first equals sign, so "v=b=c" gives
// v the value b=c.
TEST(RunnerTest, ResolvesVariables) {
  const VariableCase cases[] = {
      {"default kept", "variable \"v\" {\n  default = 3\n}\n", {}, "3"},
      {"number by the default's kind", "variable \"v\" {\n  default = 3\n}\n", {"v=1.50"}, "1.5"},
      {"bool by the default's kind", "variable \"v\" {\n  default = false\n}\n", {"v=true"}, "true"},
      {"string without a default", "variable \"v\" {\n}\n", {"v=12"}, "\"12\""},
      {"the last assignment wins", "variable \"v\" {\n}\n", {"v=a", "v=b=c"}, "\"b=c\""},
      {"map by the default's kind", "variable \"v\" {\n  default = {}\n}\n", {"v={ a = 1 }"}, "{ \"a\" = 1 }"},
      {"not a number", "variable \"v\" {\n  default = 3\n}\n", {"v=x1"},
       "error: invalid value for the variable \"v\": a number is required"},
      {"not a bool", "variable \"v\" {\n  default = true\n}\n", {"v=yes"},
       "error: invalid value for the variable \"v\": true or false"},
      {"undeclared", "variable \"v\" {\n}\n", {"w=1"}, "error: a value was given for the undeclared variable \"w\""},
      {"required", "variable \"v\" {\n}\n", {}, "error: f.tf:1:1: no value for the required variable \"v\""},
      {"no equals sign", "variable \"v\" {\n}\n", {"v"}, "error: a --var argument must be NAME=VALUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = testhost::ResolveVariables(Parse(c.config), c.assignments);
    // at("v") needs an entry for v, so a row expected to succeed has to declare a variable of that
    // name.
    std::string got = resolved.ok() ? testhost::RenderValue(resolved->at("v")) : "error: " + resolved.error().message();
    // rfind with position 0 matches only at the start of the text, so a row may give just the
    // beginning of a long message.
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
    // A value given for a variable never shows in an error.
    if (!resolved.ok()) {
      // "x1" is the value assigned in the "not a number" row; its error has to name the variable
      // and the kind required without quoting that text.
      EXPECT_EQ(got.find("x1"), std::string::npos);
    }
  }
}

// The mark comes from the declaration of p; q has a default too but no sensitive argument, and
// shows that the mark does not spread between variables.
TEST(RunnerTest, SensitiveVariablesAreMarked) {
  auto resolved = testhost::ResolveVariables(
      Parse("variable \"p\" {\n  default = \"s\"\n  sensitive = true\n}\nvariable \"q\" {\n  default = \"t\"\n}\n"), {});
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  EXPECT_TRUE(resolved->at("p").sensitive);
  EXPECT_FALSE(resolved->at("q").sensitive);
}

struct ReferenceCase {
  const char* name;
  const char* value;
  const char* expected;  // rendered value, "sensitive " + value, or the start of the error
};

TEST(RunnerTest, ResolvesReferences) {
  testhost::Scope scope;
  HclValue secret;
  secret.kind = HclValue::Kind::String;
  secret.text = "s";
  secret.sensitive = true;
  HclValue id;
  id.kind = HclValue::Kind::String;
  id.text = "env-1";
  scope.variables["p"] = secret;
  // declared lists the addresses the configuration knows, objects the attributes of those already
  // applied. orv_cluster.main is put in declared alone, which is what separates "has not been
  // applied yet" from "undeclared resource".
  scope.declared = {"orv_environment.main", "orv_cluster.main", "data.orv_info.x"};
  scope.objects["orv_environment.main"]["id"] = id;
  scope.objects["data.orv_info.x"]["id"] = id;
  const ReferenceCase cases[] = {
      {"resource attribute", "orv_environment.main.id", "\"env-1\""},
      {"data source attribute", "data.orv_info.x.id", "\"env-1\""},
      {"sensitive variable", "var.p", "sensitive \"s\""},
      {"sensitivity spreads to the enclosing map", "{ a = [var.p] }", "sensitive { \"a\" = [\"s\"] }"},
      {"undeclared variable", "var.nope", "f.tf:1:1: reference to the undeclared variable \"nope\""},
      {"undeclared resource", "[1, orv_x.y.id]", "f.tf:1:5: reference to the undeclared resource \"orv_x.y\""},
      {"undeclared data source", "data.orv_x.y.id", "f.tf:1:1: reference to the undeclared data source"},
      {"not applied yet", "orv_cluster.main.id", "f.tf:1:1: orv_cluster.main has not been applied yet"},
      {"unknown attribute", "orv_environment.main.nope", "f.tf:1:1: orv_environment.main has no attribute \"nope\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto expr = testhost::ParseExpression(c.value, "f.tf");
    // Each value in the table has to parse, so the errors compared below come from Evaluate. Their
    // positions count from the start of the value: in "[1, orv_x.y.id]" the reference begins at
    // the fifth character, hence f.tf:1:5.
    ASSERT_TRUE(expr.ok()) << expr.error().message();
    auto value = testhost::Evaluate(*expr, scope, "f.tf");
    // RenderValue is expected to print a sensitive value in plain, as in "s"; the word "sensitive
    // " is put in front here, so one string checks both the value and its mark.
    std::string got = !value.ok() ? value.error().message()
                                  : (value->sensitive ? "sensitive " : "") + testhost::RenderValue(*value);
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
  }
}

struct OrderCase {
  const char* name;
  const char* config;
  const char* expected;  // the order, or the start of the error
};

TEST(RunnerTest, OrdersByReferences) {
  const OrderCase cases[] = {
      {"file order without references", "resource \"t\" \"b\" {\n}\nresource \"t\" \"a\" {\n}\n", "t.b t.a"},
      {"a dependency first, however declared",
       "resource \"t\" \"c\" {\n  x = t.b.id\n}\nresource \"t\" \"b\" {\n  x = data.d.a.id\n}\n"
       "data \"d\" \"a\" {\n}\nresource \"t\" \"z\" {\n}\n",
       "data.d.a t.b t.c t.z"},
      {"references inside nested blocks and maps count",
       "resource \"t\" \"c\" {\n  n {\n    x = { k = [t.b.id] }\n  }\n}\nresource \"t\" \"b\" {\n}\n", "t.b t.c"},
      {"a cycle", "resource \"t\" \"a\" {\n  x = t.b.id\n}\nresource \"t\" \"b\" {\n  x = t.a.id\n}\n",
       "f.tf:1:1: cycle: t.a -> t.b -> t.a"},
      {"a longer cycle behind a good start",
       "resource \"t\" \"z\" {\n}\nresource \"t\" \"a\" {\n  x = t.c.id\n}\nresource \"t\" \"b\" {\n  x = t.a.id\n}\n"
       "resource \"t\" \"c\" {\n  x = t.b.id\n}\n",
       "f.tf:3:1: cycle: t.a -> t.c -> t.b -> t.a"},
      {"a reference to itself", "resource \"t\" \"a\" {\n  x = t.a.id\n}\n", "f.tf:1:1: cycle: t.a -> t.a"},
      {"an undeclared resource", "resource \"t\" \"a\" {\n  x = t.b.id\n}\n",
       "f.tf:2:7: reference to the undeclared resource \"t.b\""},
      {"an undeclared variable in an output", "output \"o\" {\n  value = var.v\n}\n",
       "f.tf:2:11: reference to the undeclared variable \"v\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto order = testhost::ApplyOrder(Parse(c.config));
    std::string got = order.ok() ? Join(*order) : order.error().message();
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
  }
}

TEST(RunnerTest, DestroysDependentsFirst) {
  // The map leads from an object to those it depends on. With b on a, and c on b and a, c has to
  // go before b and b before a; d has no dependents in the list and comes first, reversing the
  // given order. The entry for x, which is not in the list, neither fails nor adds x to the
  // result.
  auto order = testhost::DestroyOrder({"a", "b", "c", "d"}, {{"b", {"a"}}, {"c", {"b", "a"}}, {"x", {"d"}}});
  ASSERT_TRUE(order.ok()) << order.error().message();
  EXPECT_EQ(Join(*order), "d c b a");
  // Two objects that depend on each other leave no valid first one to destroy, so an error is
  // expected instead of a partial order.
  auto cycle = testhost::DestroyOrder({"a", "b"}, {{"a", {"b"}}, {"b", {"a"}}});
  EXPECT_FALSE(cycle.ok());
}

// Runs of the runner against the test provider in a private directory.
class RunnerRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "orv-runner-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters in place, so it needs the string's
    // own writable buffer, and dir may be set only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    testhost::LaunchOptions options;
    options.pluginPath = ORV_TEST_PROVIDER_PATH;
    options.stderrPath = (dir / "plugin.log").string();
    launch = options;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Replaces the whole file. The stream is a temporary that closes at the end of the statement, so
  // the text is on disk before the next Do loads it.
  void Write(const std::string& text) { std::ofstream(dir / "main.tf") << text; }

  struct Run {
    // Stays -1 when Do returns early because the host or the configuration failed, which no test
    // can mistake for the 0 or 1 it expects from a command.
    int status = -1;
    std::string out, err;
  };
  // One command as one process of the CLI would run it: a fresh host each time.
  Run Do(const std::string& command, std::vector<std::string> assignments = {}) {
    Run run;
    // Host and options are locals, so what one call applied is known to the next only through the
    // state file.
    auto host = testhost::TestHost::Start(launch);
    EXPECT_TRUE(host.ok()) << host.error().message();
    if (!host.ok()) return run;
    std::string path = (dir / "main.tf").string();
    std::ostringstream out, err;
    testhost::RunOptions options;
    options.out = &out;
    options.err = &err;
    options.assignments = std::move(assignments);
    // Derived from the path of main.tf; State and StateMode below rely on the result being
    // terraform.tfstate.json in the same directory.
    options.statePath = testhost::DefaultStatePath(path);
    // show works from the state alone, so main.tf is not loaded for it.
    if (command == "show") {
      run.status = testhost::RunShow(**host, options);
    } else {
      auto config = testhost::LoadConfiguration(path);
      EXPECT_TRUE(config.ok()) << config.error().message();
      if (!config.ok()) return run;
      // Any command other than "show" and "apply" ends up as a destroy.
      run.status = command == "apply" ? testhost::RunApply(**host, *config, options)
                                      : testhost::RunDestroy(**host, *config, options);
    }
    run.out = out.str();
    run.err = err.str();
    // The message after << is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE((*host)->violations().empty()) << (*host)->violations().front();
    // Collected across all calls within one test, so a single search at the end covers both
    // streams of every command that got this far.
    all += run.out + run.err;
    return run;
  }

  std::string State() {
    // If the file cannot be opened, the result is an empty string and no failure is recorded here.
    std::ifstream in(dir / "terraform.tfstate.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  unsigned StateMode() {
    struct stat st {};
    EXPECT_EQ(stat((dir / "terraform.tfstate.json").c_str(), &st), 0);
    // Drops the file type bits that st_mode also carries: 0100600 becomes 0600. If stat fails, the
    // zeroed struct gives 0.
    return st.st_mode & 07777;
  }

  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  // Where `part` appears, for checking the order of lines.
  static std::size_t At(const std::string& text, const std::string& part) {
    std::size_t at = text.find(part);
    // npos is the largest size_t, so a missing right-hand text would satisfy EXPECT_LT by itself;
    // this check makes its absence a failure.
    EXPECT_NE(at, std::string::npos) << "missing: " << part << "\nin:\n" << text;
    return at;
  }

  std::filesystem::path dir;
  testhost::LaunchOptions launch;
  std::string all;  // everything printed, to look for the secret
};

// Has to be a text that nothing else prints, so that finding it in any output can only mean the
// value was shown.
constexpr const char* kSecret = "s3cr3t-a7f9-never-shown";

// Create, update in place on a changed variable, no-op, show and destroy,
// with the thing declared before the object it refers to.
TEST_F(RunnerRunTest, AppliesUpdatesAndDestroysThroughTheStateFile) {
  // The raw string is closed and reopened around kSecret to make it the default of var.secret.
  // From there it reaches both a resource attribute and an output, the two places where it could
  // be printed.
  Write(std::string(R"(terraform {
  required_providers {
    test = {
      source = "example/test"
    }
  }
}

provider "test" {}

variable "note" {
  default = "first"
}

variable "secret" {
  type      = string
  default   = ")") + kSecret + R"("
  sensitive = true
}

resource "test_thing" "main" {
  name   = test_fixed.base.label
  note   = var.note
  secret = var.secret
  timeouts {
    create = "10m"
  }
}

resource "test_fixed" "base" {
  label = "base"
}

output "thing_id" {
  value = test_thing.main.id
}

output "secret" {
  value     = var.secret
  sensitive = true
}
)");
  Run created = Do("apply");
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  // The dependency has to be finished, not just started, before the object that uses its label
  // begins.
  EXPECT_LT(At(created.out, "test_fixed.base: Creation complete after 0s [id=fixed-base]"),
            At(created.out, "test_thing.main: Creating..."));
  EXPECT_TRUE(Has(created.out, "Apply complete! Resources: 2 added, 0 changed, 0 destroyed."));
  EXPECT_TRUE(Has(created.out, "thing_id = \"thing-base\"\n"));
  EXPECT_TRUE(Has(created.out, "secret = <sensitive>\n"));
  EXPECT_EQ(StateMode(), 0600u);
  std::string state = State();
  // The line break and indentation are part of the match, so a change in the layout of the state's
  // JSON fails here too.
  EXPECT_TRUE(Has(state, "\"dependencies\": [\n            \"test_fixed.base\"")) << state;
  EXPECT_TRUE(Has(state, "\"private\": ")) << state;

  // Only note differs from the first run, so test_fixed.base is refreshed but not counted as
  // changed.
  Run updated = Do("apply", {"note=second"});
  ASSERT_EQ(updated.status, 0) << updated.out << updated.err;
  EXPECT_TRUE(Has(updated.out, "test_fixed.base: Refreshing state... [id=fixed-base]"));
  EXPECT_TRUE(Has(updated.out, "# test_thing.main will be updated in place"));
  EXPECT_TRUE(Has(updated.out, "test_thing.main: Modifying... [id=thing-base]"));
  EXPECT_TRUE(Has(updated.out, "Apply complete! Resources: 0 added, 1 changed, 0 destroyed."));
  EXPECT_EQ(StateMode(), 0600u);

  // The assignment has to be repeated: without it note would fall back to its default "first" and
  // the run would plan another update.
  Run unchanged = Do("apply", {"note=second"});
  ASSERT_EQ(unchanged.status, 0) << unchanged.out << unchanged.err;
  EXPECT_TRUE(Has(unchanged.out, "Apply complete! Resources: 0 added, 0 changed, 0 destroyed."));

  Run shown = Do("show");
  ASSERT_EQ(shown.status, 0) << shown.err;
  // The spaces belong to the expected text: names are padded so that the equals signs line up.
  EXPECT_TRUE(Has(shown.out, "secret         = (sensitive value)")) << shown.out;
  EXPECT_TRUE(Has(shown.out, "note           = \"second\"")) << shown.out;

  Run destroyed = Do("destroy");
  ASSERT_EQ(destroyed.status, 0) << destroyed.out << destroyed.err;
  // The reverse of creation: the dependent object has to be gone before the destruction of the one
  // it refers to begins.
  EXPECT_LT(At(destroyed.out, "test_thing.main: Destruction complete after"),
            At(destroyed.out, "test_fixed.base: Destroying... [id=fixed-base]"));
  EXPECT_TRUE(Has(destroyed.out, "Destroy complete! Resources: 2 destroyed."));
  EXPECT_EQ(StateMode(), 0600u);
  EXPECT_FALSE(Has(State(), kSecret));

  EXPECT_FALSE(Has(all, kSecret)) << all;
}

// A changed force-new attribute replaces; an object dropped from the
// configuration is destroyed.
TEST_F(RunnerRunTest, ReplacesAndDestroysOrphans) {
  Write("variable \"name\" {\n  default = \"a\"\n}\nresource \"test_thing\" \"t\" {\n  name = var.name\n}\n"
        "resource \"test_fixed\" \"f\" {\n  label = test_thing.t.id\n}\n");
  ASSERT_EQ(Do("apply").status, 0);
  // Renaming t gives it a new id, and f takes that id as its label, so f is replaced as well. A
  // replacement counts once as added and once as destroyed, which makes 2 added, 0 changed, 2
  // destroyed for two objects.
  Run replaced = Do("apply", {"name=b"});
  ASSERT_EQ(replaced.status, 0) << replaced.out << replaced.err;
  EXPECT_TRUE(Has(replaced.out, "# test_thing.t must be replaced"));
  EXPECT_TRUE(Has(replaced.out, "test_fixed.f: Creation complete after 0s [id=fixed-thing-b]"));
  EXPECT_TRUE(Has(replaced.out, "Apply complete! Resources: 2 added, 0 changed, 2 destroyed.")) << replaced.out;

  // The new configuration names neither t nor f, so both become orphans while g is created: 1
  // added, 2 destroyed.
  Write("resource \"test_fixed\" \"g\" {\n  label = \"g\"\n}\n");
  Run orphaned = Do("apply");
  ASSERT_EQ(orphaned.status, 0) << orphaned.out << orphaned.err;
  // The blocks that held the reference are gone from main.tf, so the order, f before t, has to
  // come from what the state file recorded.
  EXPECT_LT(At(orphaned.out, "test_fixed.f: Destruction complete"), At(orphaned.out, "test_thing.t: Destroying..."));
  EXPECT_TRUE(Has(orphaned.out, "Apply complete! Resources: 1 added, 0 changed, 2 destroyed."));
}

// A create that fails after recording its object leaves it tainted in the
// state file; the next run replaces it.
TEST_F(RunnerRunTest, TaintedObjectIsReplacedOnTheNextRun) {
  // This name makes the test provider fail once the object has its id, so there is something to
  // record although the apply ends with status 1.
  Write("resource \"test_thing\" \"t\" {\n  name = \"fail-after-id\"\n}\n");
  Run failed = Do("apply");
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(Has(failed.err, "Error: the service failed after creating thing-fail-after-id")) << failed.err;
  EXPECT_FALSE(Has(failed.out, "Apply complete!"));
  EXPECT_TRUE(Has(State(), "\"status\": \"tainted\""));

  // The name is unchanged, so the new create fails again and the status is 1 once more; what
  // counts is that the tainted object was destroyed first.
  Run again = Do("apply");
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(Has(again.out, "# test_thing.t is tainted, so must be replaced")) << again.out;
  EXPECT_TRUE(Has(again.out, "test_thing.t: Destruction complete after 0s"));
}

// Configuration errors stop the run before anything is applied.
TEST_F(RunnerRunTest, RefusesBeforeApplying) {
  // Each pair is a whole configuration and a part of the error it must give. In the last one the
  // resource itself is valid and only the output is wrong, so outputs too have to be checked
  // before anything is created.
  const std::pair<const char*, const char*> cases[] = {
      {"variable \"p\" {\n  default = \"x\"\n  sensitive = true\n}\noutput \"o\" {\n  value = var.p\n}\n",
       "output \"o\" refers to sensitive values"},
      {"resource \"test_thing\" \"t\" {\n  name = \"a\"\n  bogus = 1\n}\n", "an argument \"bogus\" is not expected"},
      {"resource \"test_thing\" \"t\" {\n  name = \"a\"\n  computed_value = \"x\"\n}\n", "cannot be set"},
      {"resource \"test_thing\" \"t\" {\n  name = \"a\"\n  size = \"big\"\n}\n", "a number is required"},
      {"resource \"test_none\" \"t\" {\n}\n", "the provider has no resource type \"test_none\""},
      {"resource \"test_thing\" \"t\" {\n  name = \"a\"\n}\noutput \"o\" {\n  value = test_thing.t.nope\n}\n",
       "test_thing.t has no attribute \"nope\""},
  };
  for (const auto& [config, error] : cases) {
    SCOPED_TRACE(config);
    Write(config);
    Run run = Do("apply");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Has(run.err, error)) << run.err;
    // The status alone would not show whether an object had been started before the error, so the
    // progress line is looked for as well.
    EXPECT_FALSE(Has(run.out, "Creating...")) << run.out;
  }
}

}  // namespace
