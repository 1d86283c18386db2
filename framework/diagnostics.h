// What a callback or a check tells the host besides its result: errors and
// warnings, each optionally tied to an attribute, as the protocol carries them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "framework/value.h"

namespace orv::tf {

struct Diagnostic {
  bool warning = false;
  std::string summary;
  std::string detail;
  AttributePath attribute;
};

// Callbacks return these. A callback that fails with an Error returns it as
// it is: the error becomes one error diagnostic whose summary is its text, so
// a callback written against Status needs no change to return diagnostics.
class Diagnostics : public std::vector<Diagnostic> {
 public:
  using std::vector<Diagnostic>::vector;
  Diagnostics() = default;
  Diagnostics(Error error) { addError(error.message()); }  // NOLINT(google-explicit-constructor)
  Diagnostics(const Status& status) {                       // NOLINT(google-explicit-constructor)
    if (!status.ok()) addError(status.error().message());
  }

  void addError(std::string summary, std::string detail = {}, AttributePath attribute = {}) {
    push_back(Diagnostic{false, std::move(summary), std::move(detail), std::move(attribute)});
  }
  void addWarning(std::string summary, std::string detail = {}, AttributePath attribute = {}) {
    push_back(Diagnostic{true, std::move(summary), std::move(detail), std::move(attribute)});
  }
  void append(Diagnostics more) {
    for (Diagnostic& d : more) push_back(std::move(d));
  }
  bool hasError() const {
    for (const Diagnostic& d : *this) {
      if (!d.warning) return true;
    }
    return false;
  }
  // Ok, or the first error's summary as an Error.
  Status status() const {
    for (const Diagnostic& d : *this) {
      if (!d.warning) return Error(d.summary);
    }
    return Ok();
  }
};

// The path of a top-level attribute.
inline AttributePath AttributeNamed(std::string name) {
  return {{PathStep::Kind::Attribute, std::move(name), 0}};
}

}  // namespace orv::tf
