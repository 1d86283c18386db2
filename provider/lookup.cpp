/*
 * Settles whether an object is looked up by id or by name, and words the refusals. Validation
 * (LookUpRule) and the read (ChosenLookUp) build on the same three texts, so both state one rule.
 * NameMatchError serves OneNamed, which calls it whenever the number of matches is not one.
 */
#include "provider/lookup.h"

#include <algorithm>

#include "base/display_text.h"

namespace provider {

namespace {

constexpr const char* kLookUpRule = "Exactly one of \"id\" and \"name\" must be set";
constexpr const char* kBoth = "both are set: give the object's id or its name, not both";
constexpr const char* kNeither = "neither is set: give the object's id or its name";

// Several matches name this many of their ids at most.
constexpr std::size_t kIdsShown = 5;

}  // namespace

// A text that is set but empty counts as set: id "" with no name gives kById.
orv::Result<LookUp> ChosenLookUp(const std::optional<std::string>& id, const std::optional<std::string>& name) {
  if (id && name) return orv::Error(std::string(kLookUpRule) + "; " + kBoth);
  if (!id && !name) return orv::Error(std::string(kLookUpRule) + "; " + kNeither);
  return id ? LookUp::kById : LookUp::kByName;
}

orv::tf::ExactlyOneTexts LookUpRule() {
  // The read's texts, as sentences of their own.
  const auto sentence = [](std::string why) {
    // Works only on a text that starts with a lowercase ASCII letter, as kBoth and kNeither do:
    // 'n' becomes 'N'.
    why.front() = static_cast<char>(why.front() - 'a' + 'A');
    return why + ".";
  };
  return {.summary = kLookUpRule, .neither = sentence(kNeither), .both = sentence(kBoth)};
}

orv::Error NameMatchError(const LookedFor& lookedFor, const std::string& name, const std::vector<std::string>& ids) {
  std::string text = "found " + std::to_string(ids.size()) + " " +
                     (ids.size() == 1 ? lookedFor.kind : lookedFor.plural) + " named \"" + orv::QuoteServiceText(name) +
                     "\"" + lookedFor.where + "; a look-up by name needs exactly one";
  if (ids.empty()) return orv::Error(std::move(text));
  text += ": give the id of one of them (";
  // With 7 ids the first 5 are quoted and the text then ends in ", ...)".
  for (std::size_t i = 0; i < std::min(ids.size(), kIdsShown); ++i) {
    text += (i ? ", " : "") + orv::QuoteServiceText(ids[i]);
  }
  text += ids.size() > kIdsShown ? ", ...)" : ")";
  return orv::Error(std::move(text));
}

}  // namespace provider
