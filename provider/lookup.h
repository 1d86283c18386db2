// What the data sources share: their definition, the choice between a
// look-up by id and one by name, the look-up by name in a list the service
// returns, and the reading of a list.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "framework/model.h"
#include "framework/schema.h"
#include "provider/provider.h"
#include "provider/provider_config.h"

namespace provider {

// How a data source finds its object: by "id" or by "name", exactly one set.
enum class LookUp { kById, kByName };

// Which look-up the configured values ask for; an error when both or neither
// are set.
orv::Result<LookUp> ChosenLookUp(const std::optional<std::string>& id, const std::optional<std::string>& name);

// The look-up's rule as validation says it, before any plan.
orv::tf::ExactlyOneTexts LookUpRule();

// A data source that picks one object declares this check beside its `id`
// and `name`. A value not yet known is left to the read.
template <class Model>
orv::tf::Check<Model> PicksOne(std::optional<std::string> Model::*id, std::optional<std::string> Model::*name) {
  return orv::tf::ExactlyOneOf(id, name, LookUpRule());
}

// What a name look-up looks for, for its errors: "environment", and where
// ("" or " in environment <id>").
struct LookedFor {
  std::string kind;
  std::string plural;
  std::string where;
};

// The error of a name that the objects with these `ids` carry: none, or
// more than one.
orv::Error NameMatchError(const LookedFor& lookedFor, const std::string& name, const std::vector<std::string>& ids);

// The one record of `records` named `name`: nothing else is guessed.
template <class Record>
orv::Result<Record> OneNamed(std::vector<Record> records, const std::string& name, const LookedFor& lookedFor) {
  std::vector<std::string> ids;
  std::optional<Record> found;
  for (Record& record : records) {
    if (record.Name != name) continue;
    ids.push_back(record.Id);
    found = std::move(record);
  }
  if (ids.size() != 1) return NameMatchError(lookedFor, name, ids);
  return std::move(*found);
}

// A data source over the service's objects, which its own read fills.
template <class Model>
ResourceDefinition DataSourceOf(std::string description,
                                orv::Status (*read)(Model&, orv::tf::Instance&, const ConfiguredProvider&)) {
  return orv::tf::Define(orv::tf::Resource<Model, ConfiguredProvider>{
      .description = orv::tf::Description{std::move(description), orv::tf::DescriptionKind::Markdown},
      .read = read,
  });
}

// The record that the configured id or name picks: `byId()` reads it by its
// id, `all()` lists those to pick the name from. The answer is logged.
template <class ById, class All>
auto PickRecord(const std::optional<std::string>& id, const std::optional<std::string>& name,
                const LookedFor& lookedFor, const ById& byId, const All& all)
    -> orv::Result<std::remove_cvref_t<decltype(byId()->value)>> {
  auto lookUp = ChosenLookUp(id, name);
  if (!lookUp.ok()) return lookUp.takeError();
  if (*lookUp == LookUp::kById) {
    auto answer = byId();
    if (!answer.ok()) return answer.takeError();
    answer->LogResponse();
    return std::move(answer->value);
  }
  auto answer = all();
  if (!answer.ok()) return answer.takeError();
  answer->LogResponse();
  return OneNamed(std::move(answer->value), *name, lookedFor);
}

// A list's answer as the data source's elements, each made by `convert`, in
// the service's order. The answer is logged.
template <class Answer, class Item, class Convert>
orv::Status ListInto(orv::Result<Answer> answer, std::vector<Item>& items, const Convert& convert) {
  if (!answer.ok()) return answer.takeError();
  answer->LogResponse();
  items.clear();
  for (const auto& record : answer->value) items.push_back(convert(record));
  return orv::Ok();
}

}  // namespace provider
