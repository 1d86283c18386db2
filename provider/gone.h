// Objects deleted outside Terraform. A refresh drops an object from the state
// only when the service confirms that it is gone: its read answered 404 and a
// list that the service answered holds no record of it. A 404 alone (a wrong
// url, a proxy, a service that is being deployed) confirms nothing, and no
// other failure ever drops anything.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "framework/diagnostics.h"
#include "framework/instance_data.h"
#include "provider/service_call.h"

namespace provider {

// Whether the list that `operation` with `values` gives holds a record for
// which `holds` is true; the list's error when the service did not answer it
// with a list (an error status, or a body that is not the service's JSON).
template <class Holds, class Operation, class... Values>
orv::Result<bool> ListHolds(const orv::tf::Instance& instance, const ConfiguredProvider& config, const Holds& holds,
                            Operation operation, const Values&... values) {
  auto answer = Read(instance, config, operation, values...);
  if (!answer.ok()) return answer.takeError();
  return std::any_of(answer->value.begin(), answer->value.end(), holds);
}

// What a list that confirms a 404 shows, for the messages below.
inline constexpr std::string_view kNotListed = "its read answered 404 and the service's list does not hold it";

// Whether a record's id is `id`.
inline auto WithId(const std::string& id) {
  return [&id](const auto& record) { return record.Id == id; };
}

// Whether the list confirms a 404: it was answered and holds no such record.
inline bool ConfirmsGone(const orv::Result<bool>& listed) { return listed.ok() && !*listed; }

// Whether the list that `listOperation` gives confirms that no object `id` exists.
template <class ListOperation>
bool ListedAbsent(const orv::tf::Instance& instance, const ConfiguredProvider& config, const std::string& id,
                  ListOperation listOperation) {
  return ConfirmsGone(ListHolds(instance, config, WithId(id), listOperation));
}

// The refresh's verdict on an object confirmed gone: the instance's id is
// cleared (the host drops it from the state and plans it anew), one line is
// logged, and the user is warned. `evidence` says what the service showed.
orv::tf::Diagnostics GoneOutsideTerraform(orv::tf::Instance& instance, const std::string& id,
                                          std::string_view evidence);

// A delete of an object confirmed gone is done; logs why.
void LogDeletedAlready(const orv::tf::Instance& instance, std::string_view evidence);

// A refresh whose read of object `id` failed with `error`: the object is
// dropped (as GoneOutsideTerraform) when the read answered 404 and the list
// confirms it; otherwise the read's error stands.
template <class ListOperation>
orv::tf::Diagnostics RefreshFailed(orv::Error error, orv::tf::Instance& instance, const ConfiguredProvider& config,
                                   const std::string& id, ListOperation listOperation) {
  if (AnsweredNotFound(error) && ListedAbsent(instance, config, id, listOperation)) {
    return GoneOutsideTerraform(instance, id, kNotListed);
  }
  return error;
}

// A delete that failed with `error`: done, when it answered 404 and the list
// confirms the object gone; otherwise the error stands.
template <class ListOperation>
orv::Status DeleteFailed(orv::Error error, const orv::tf::Instance& instance, const ConfiguredProvider& config,
                         ListOperation listOperation) {
  if (!AnsweredNotFound(error) || !ListedAbsent(instance, config, instance.Id(), listOperation)) return error;
  LogDeletedAlready(instance, kNotListed);
  return orv::Ok();
}

}  // namespace provider
