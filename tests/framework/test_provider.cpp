// A plugin with small resources whose behaviour each test picks through the
// configured values; it exercises the framework through the real protocol.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/duration.h"
#include "framework/serve.h"
#include "framework/state_waiter.h"

namespace {

using orv::Error;
using orv::Ok;
using orv::Status;
using orv::tf::AttributeSchema;
using orv::tf::InstanceData;
using orv::tf::ProviderMeta;
using orv::tf::ValueType;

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

// Waits until the host's Stop (or an hour) with the real waiter.
Status WaitForStop(InstanceData& data) {
  orv::StateWaiter waiter;
  waiter.Pending = {"PENDING"};
  waiter.Target = {"DONE"};
  waiter.Refresh = [] { return orv::RefreshResult{1, "PENDING", std::nullopt}; };
  waiter.Timeout = std::chrono::hours(1);
  waiter.Delay = std::chrono::milliseconds(10);
  waiter.PollInterval = std::chrono::seconds(1);
  waiter.Stop = data.stopSignal();
  auto result = waiter.WaitForState();
  if (!result.ok()) return result.error();
  return Ok();
}

Status Create(InstanceData& data, const ProviderMeta&) {
  const std::string name = data.GetString("name");
  if (name == "noid") return Ok();
  data.SetId("thing-" + name);
  if (name == "fail-after-id") return Error("the service failed after creating thing-fail-after-id");
  if (name.rfind("wait", 0) == 0) {
    Status waited = WaitForStop(data);
    if (!waited.ok()) return waited;
  }
  if (name.rfind("meet-", 0) == 0) {
    Status met = Meeting().Meet(std::atoi(name.c_str() + 5));
    if (!met.ok()) return met;
  }
  // Services often answer an unset text as the empty text.
  if (name == "zero-note") (void)data.SetString("note", "");
  return data.SetString("computed_value", "created " + orv::FormatDuration(data.Timeout("create")));
}

Status Read(InstanceData& data, const ProviderMeta&) {
  const std::string note = data.GetString("note");
  if (note == "vanish") data.SetId("");
  if (note == "read-error") return Error("the service could not read " + data.Id());
  return Ok();
}

Status Update(InstanceData& data, const ProviderMeta&) {
  if (data.GetString("note") == "update-error") {
    (void)data.SetString("computed_value", "partly updated");
    return Error("the service refused the change");
  }
  return data.SetString("computed_value", "updated");
}

Status Delete(InstanceData& data, const ProviderMeta&) {
  if (data.GetString("note") == "undeletable") return Error("the service refused to delete " + data.Id());
  return Ok();
}

orv::tf::ProviderDefinition TestProvider() {
  orv::tf::ProviderDefinition def;
  orv::tf::ResourceDefinition thing;
  thing.attributes = {
      {"name", AttributeSchema{.type = ValueType::String, .required = true, .forceNew = true,
                               .description = {"Name of the thing."}}},
      {"size", AttributeSchema{.type = ValueType::Int, .optional = true, .defaultValue = orv::tf::Value::Int(3),
                               .description = {"Size, `3` unless set.", orv::tf::DescriptionKind::Markdown}}},
      {"enabled", AttributeSchema{.type = ValueType::Bool, .optional = true,
                                  .defaultValue = orv::tf::Value::Bool(true)}},
      {"note", AttributeSchema{.type = ValueType::String, .optional = true}},
      {"secret", AttributeSchema{.type = ValueType::String, .optional = true, .sensitive = true}},
      {"computed_value", AttributeSchema{.type = ValueType::String, .computed = true}},
  };
  thing.create = Create;
  thing.read = Read;
  thing.update = Update;
  thing.del = Delete;
  thing.timeouts = {{"create", std::chrono::minutes(30)}};
  thing.description = {"A thing for **tests**.", orv::tf::DescriptionKind::Markdown};
  def.resources.emplace("test_thing", thing);

  orv::tf::ResourceDefinition fixed;
  fixed.attributes = {
      {"label", AttributeSchema{.type = ValueType::String, .required = true}},
      {"note", AttributeSchema{.type = ValueType::String, .optional = true, .notReadBack = true}},
  };
  fixed.create = [](InstanceData& data, const ProviderMeta&) {
    data.SetId("fixed-" + data.GetString("label"));
    return Ok();
  };
  // The label is read back from the id; the note never is. "fixed-missing" is unknown.
  fixed.read = [](InstanceData& data, const ProviderMeta&) -> Status {
    if (data.Id() == "fixed-missing") return Error("404 Not Found");
    return data.SetString("label", data.Id().substr(std::string("fixed-").size()));
  };
  fixed.del = [](InstanceData&, const ProviderMeta&) { return Ok(); };
  fixed.import = [](const std::string& importId, InstanceData& data) -> Status {
    if (importId.rfind("fixed-", 0) != 0) return Error("Unexpected import id \"" + importId + "\": expected fixed-<label>");
    return orv::tf::ImportById(importId, data);
  };
  def.resources.emplace("test_fixed", fixed);

  def.description = {"The framework's test provider."};
  def.configure = [](InstanceData&) -> orv::Result<ProviderMeta> { return ProviderMeta(std::string("configured")); };
  return def;
}

}  // namespace

int main() { return orv::tf::Serve(TestProvider); }
