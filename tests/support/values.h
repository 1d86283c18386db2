// Reading a resource's state in tests.
#pragma once

#include <string>

#include "framework/value.h"

namespace orv::test_support {

// The string attribute `name` of `state`; "<null>" when it is null, unknown or
// not a string, so that a comparison fails with a readable value.
inline std::string Str(const orv::tf::Value& state, const std::string& name) {
  const auto& v = state.attribute(name);
  return v.isKnown() && v.type() == orv::tf::Type::String() ? v.asString() : "<null>";
}

}  // namespace orv::test_support
