// Operation timeouts: declared by a resource type, set in its "timeouts"
// block, and carried from plan to apply in the private data.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "framework/diagnostics.h"
#include "framework/schema.h"
#include "framework/value.h"

namespace orv::tf {

// The instance's timeouts: declared defaults, overridden by the configuration.
// A timeout must be longer than zero; one shorter than any wait gets a warning.
std::map<std::string, std::chrono::nanoseconds> ConfiguredTimeouts(const ResourceDefinition& def,
                                                                   const Value& timeoutsBlock, Diagnostics& diags);

std::string EncodeTimeoutsPrivate(const std::map<std::string, std::chrono::nanoseconds>& timeouts);
// The timeouts a plan stored; declared defaults for the others.
std::map<std::string, std::chrono::nanoseconds> DecodeTimeoutsPrivate(const ResourceDefinition& def,
                                                                      const std::string& privateData);

}  // namespace orv::tf
