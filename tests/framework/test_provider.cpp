// A plugin with small resources whose behaviour each test picks through the
// configured values; it exercises the framework through the real protocol.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "base/duration.h"
#include "framework/model.h"
#include "framework/serve.h"
#include "framework/state_waiter.h"

namespace {

using orv::Error;
using orv::Ok;
using orv::Status;
using orv::tf::Attribute;
using orv::tf::AttributeSchema;
using orv::tf::Instance;

// What configure hands to every callback.
struct Settings {
  std::string label;
};

struct NoBlock {
  static auto Fields() { return std::tuple<>{}; }
};

struct Thing {
  std::string name;
  int64_t size = 0;
  bool enabled = false;
  std::optional<std::string> note;
  std::optional<std::string> secret;
  std::string computedValue;

  static auto Fields() {
    return std::tuple{
        Attribute("name", &Thing::name, AttributeSchema{.required = true, .forceNew = true,
                                                        .description = {"Name of the thing."}}),
        Attribute("size", &Thing::size,
                  AttributeSchema{.optional = true,
                                  .description = {"Size, `3` unless set.", orv::tf::DescriptionKind::Markdown}},
                  3),
        Attribute("enabled", &Thing::enabled, AttributeSchema{.optional = true}, true),
        Attribute("note", &Thing::note, AttributeSchema{.optional = true}),
        Attribute("secret", &Thing::secret, AttributeSchema{.optional = true, .sensitive = true}),
        Attribute("computed_value", &Thing::computedValue, AttributeSchema{.computed = true}),
    };
  }
};

// A thing whose label is read back from its id, and whose note never is.
struct Fixed {
  std::string label;
  std::optional<std::string> note;

  static auto Fields() {
    return std::tuple{
        Attribute("label", &Fixed::label, AttributeSchema{.required = true}),
        Attribute("note", &Fixed::note, AttributeSchema{.optional = true, .notReadBack = true}),
    };
  }
};

// A thing with plan rules: an endpoint that updates keep, a counter that
// they change, a note only recorded, a lock that the plan hook refuses to
// change on an existing thing. One named "gone" is gone at its first read.
struct Ruled {
  std::string name;
  std::optional<int64_t> size;
  std::optional<std::string> note;
  std::optional<std::string> lock;
  std::string endpoint;
  std::string updates;

  static auto Fields() {
    return std::tuple{
        Attribute("name", &Ruled::name, AttributeSchema{.required = true, .forceNew = true}),
        Attribute("size", &Ruled::size, AttributeSchema{.optional = true}),
        Attribute("note", &Ruled::note, AttributeSchema{.optional = true, .changeRecordedOnly = true}),
        Attribute("lock", &Ruled::lock, AttributeSchema{.optional = true}),
        Attribute("endpoint", &Ruled::endpoint, AttributeSchema{.computed = true, .keepsStateValue = true}),
        Attribute("updates", &Ruled::updates, AttributeSchema{.computed = true}),
    };
  }
};

orv::tf::Diagnostics RefuseLockChange(const orv::tf::PlanOf<Ruled>& change, const Settings* settings) {
  orv::tf::Diagnostics diagnostics;
  if (!settings) diagnostics.addWarning("The plan hook ran before configure");
  if (!change.creating && !change.replacing && change.changes(&Ruled::lock)) {
    diagnostics.addError("Cannot change the lock", "An existing thing keeps its lock.",
                         orv::tf::AttributeNamed("lock"));
  }
  return diagnostics;
}

// Holds each create named "meet-<count>-<i>" until <count> such creates are
// in their callbacks at once, so they succeed only if they overlap. A minute
// bounds the wait, so that callbacks run one at a time fail instead of hanging.
class Rendezvous {
 public:
  Status Meet(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    met_.notify_all();
    if (met_.wait_for(lock, std::chrono::minutes(1), [&] { return arrived_ >= count; })) return Ok();
    return Error("only " + std::to_string(arrived_) + " of " + std::to_string(count) +
                 " callbacks were running at once");
  }

 private:
  std::mutex mutex_;
  std::condition_variable met_;
  int arrived_ = 0;
};

Rendezvous& Meeting() {
  static Rendezvous meeting;
  return meeting;
}

// Waits until the host's Stop with the real waiter. Its timeout is short, so
// that a Stop that does not end it fails a test in seconds, not at ctest's limit.
Status WaitForStop(Instance& data) {
  orv::StateWaiter<int> waiter;
  waiter.pending = {"PENDING"};
  waiter.target = {"DONE"};
  waiter.refresh = [] { return orv::RefreshResult<int>{1, "PENDING", std::nullopt}; };
  waiter.timeout = std::chrono::seconds(20);
  waiter.delay = std::chrono::milliseconds(10);
  waiter.pollInterval = std::chrono::seconds(1);
  waiter.stop = data.stopSignal();
  auto result = waiter.WaitForState();
  if (!result.ok()) return result.error();
  return Ok();
}

Status Create(Thing& thing, Instance& instance, const Settings& settings) {
  if (settings.label != "configured") return Error("the provider's settings did not reach the callback");
  const std::string& name = thing.name;
  if (name == "noid") return Ok();
  instance.SetId("thing-" + name);
  if (name == "fail-after-id") return Error("the service failed after creating thing-fail-after-id");
  if (name.rfind("wait", 0) == 0) {
    Status waited = WaitForStop(instance);
    if (!waited.ok()) return waited;
  }
  if (name.rfind("meet-", 0) == 0) {
    Status met = Meeting().Meet(std::atoi(name.c_str() + 5));
    if (!met.ok()) return met;
  }
  // Services often answer an unset text as the empty text.
  if (name == "zero-note") thing.note = "";
  // A service that answers other than asked: the plan's value stands.
  if (name == "other-size") thing.size = thing.size + 1;
  thing.computedValue = "created " + orv::FormatDuration(instance.Timeout("create"));
  return Ok();
}

Status Read(Thing& thing, Instance& instance, const Settings&) {
  if (thing.note == "vanish") instance.SetId("");
  if (thing.note == "read-error") return Error("the service could not read " + instance.Id());
  return Ok();
}

Status Update(Thing& thing, Instance&, const Settings&) {
  if (thing.note == "update-error") {
    thing.computedValue = "partly updated";
    return Error("the service refused the change");
  }
  thing.computedValue = "updated";
  return Ok();
}

Status Delete(Thing& thing, Instance& instance, const Settings&) {
  if (thing.note == "undeletable") return Error("the service refused to delete " + instance.Id());
  return Ok();
}

// Version 0 stored an unset note as the empty text.
Status UpgradeUnsetNote(int64_t storedVersion, orv::tf::Value& state) {
  const orv::tf::Value& note = state.attribute("note");
  if (storedVersion == 0 && note.isKnown() && note.asString().empty()) {
    state.setAttribute("note", orv::tf::Value::Null(orv::tf::Type::String()));
  }
  return Ok();
}

orv::tf::ProviderDefinition TestProvider() {
  auto def = orv::tf::TypedProvider<Settings>::Of<NoBlock>(
      [](const NoBlock&) -> orv::Result<std::shared_ptr<const Settings>> {
        return std::make_shared<const Settings>(Settings{"configured"});
      });
  def.addResource("test_thing", orv::tf::Define(orv::tf::Resource<Thing, Settings>{
                                          .description = {"A thing for **tests**.", orv::tf::DescriptionKind::Markdown},
                                          .create = Create,
                                          .read = Read,
                                          .update = Update,
                                          .del = Delete,
                                          .timeouts = {{"create", std::chrono::minutes(30)}},
                                          .schemaVersion = 1,
                                          .upgradeState = UpgradeUnsetNote,
                                      }));
  def.addResource(
      "test_fixed",
      orv::tf::Define(orv::tf::Resource<Fixed, Settings>{
          .create = [](Fixed& fixed, Instance& instance, const Settings&) -> Status {
            instance.SetId("fixed-" + fixed.label);
            return Ok();
          },
          // "fixed-missing" is unknown.
          .read = [](Fixed& fixed, Instance& instance, const Settings&) -> Status {
            if (instance.Id() == "fixed-missing") return Error("404 Not Found");
            fixed.label = instance.Id().substr(std::string("fixed-").size());
            return Ok();
          },
          .del = [](Fixed&, Instance&, const Settings&) { return Ok(); },
          .import = [](const std::string& importId, Fixed& fixed, Instance& instance) -> Status {
            if (importId.rfind("fixed-", 0) != 0) {
              return Error("Unexpected import id \"" + importId + "\": expected fixed-<label>");
            }
            return orv::tf::ImportById(importId, fixed, instance);
          },
      }));

  def.addResource(
      "test_ruled",
      orv::tf::Define(orv::tf::Resource<Ruled, Settings>{
          .create = [](Ruled& ruled, Instance& instance, const Settings&) -> Status {
            instance.SetId("ruled-" + ruled.name);
            ruled.endpoint = "endpoint-" + ruled.name;
            ruled.updates = "0";
            return Ok();
          },
          .read = [](Ruled&, Instance& instance, const Settings&) -> orv::tf::Diagnostics {
            if (instance.Id() != "ruled-gone") return {};
            orv::tf::Diagnostics diagnostics;
            diagnostics.addWarning("Gone", instance.TypeName() + " \"" + instance.Id() + "\" is gone",
                                   orv::tf::AttributeNamed("name"));
            instance.SetId("");
            return diagnostics;
          },
          .update = [](Ruled& ruled, Instance&, const Settings&) -> Status {
            ruled.updates = std::to_string(std::stoi(ruled.updates.empty() ? "0" : ruled.updates) + 1);
            return Ok();
          },
          .del = [](Ruled&, Instance&, const Settings&) { return Ok(); },
          .import = orv::tf::ImportById<Ruled>,
          .modifyPlan = RefuseLockChange,
      }));

  def.setDescription({"The framework's test provider."});
  return std::move(def).take();
}

}  // namespace

int main() { return orv::tf::Serve(TestProvider); }
