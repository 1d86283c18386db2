// The list resources that `terraform query` reads: each finds the objects of
// its type with the service's list and hands them over as a read would store
// them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "framework/model.h"
#include "provider/service_call.h"

namespace provider {

// The name a listed object is shown by: its name, with its id where the
// listing holds that name more than once, or its id alone when it has none.
template <class Record>
std::vector<std::string> DisplayNames(const std::vector<Record>& records) {
  std::map<std::string, int> uses;
  for (const auto& record : records) ++uses[record.Name];
  std::vector<std::string> names;
  names.reserve(records.size());
  for (const auto& record : records) {
    if (record.Name.empty()) {
      names.push_back(record.Id);
    } else {
      names.push_back(uses[record.Name] > 1 ? record.Name + " (" + record.Id + ")" : record.Name);
    }
  }
  return names;
}

// Hands each record of a list answer to the host, as `toModel` reads it into
// a model; stops when the host wants no more. A failed list is the error.
template <class Model, class Record, class ToModel>
orv::tf::Diagnostics ListRecords(orv::Result<Answer<std::vector<Record>>> answer, const ToModel& toModel,
                                 const orv::tf::Found<Model>& found) {
  if (!answer.ok()) return answer.takeError();
  answer->LogResponse();
  const std::vector<Record>& records = answer->value;
  const std::vector<std::string> names = DisplayNames(records);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].Id.empty()) {
      // Nothing could import it: an identity needs the id.
      orv::log::Print("[WARN] The service listed a record without an id; it is left out of the listing");
      continue;
    }
    Model model{};
    toModel(model, records[i]);
    if (!found(model, records[i].Id, names[i])) break;
  }
  return orv::Ok();
}

}  // namespace provider
