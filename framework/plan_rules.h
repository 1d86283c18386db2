// The checks of a configuration and the rules of a plan and its apply that the
// framework applies to every resource type, before and after its callbacks.
#pragma once

#include <string>
#include <vector>

#include "framework/diagnostics.h"
#include "framework/provider_server.h"
#include "framework/schema.h"
#include "framework/value.h"

namespace orv::tf {

// Int attributes hold whole numbers within their declared range; values not
// known yet are checked when they are.
void CheckWholeNumbers(const std::vector<std::pair<std::string, AttributeSchema>>& attributes, const Value& config,
                       Diagnostics& diags);
// A write-only attribute is refused when the host cannot keep it out of the
// plan and the state; where the host can, the attribute whose value would be
// stored gets a pointer to its write-only alternative.
void CheckWriteOnly(const ResourceDefinition& def, const Value& config, const HostCapabilities& host,
                    Diagnostics& diags);
// Write-only values are never planned, stored or returned.
void ClearWriteOnly(const ResourceDefinition& def, Value& object);
// Runs the resource's plan hook, if it has one; false when it refused the plan.
bool RunPlanHook(const ResourceDefinition& def, const PlannedChange& change, const ProviderMeta& meta,
                 Diagnostics& diagnostics);
// A difference of stored values only: the service heard (or will hear) the
// same either way, so an apply records it without a call. A value the service
// takes at creation only changes nothing there afterwards; a null and its
// type's zero value are sent alike; a value the service never returns was
// unknown since the import, and the configuration is taken as the object's;
// a value moved to its write-only alternative leaves the state and changes
// nothing at the service.
bool StoredOnlyChange(const AttributeSchema& schema, const Value& before, const Value& after, bool imported,
                      const Value& config = Value());
// The state after a create or an update: what the plan knew, as planned (the
// host holds the provider to it); what it left unknown, from the callback.
// A callback value that differs from a known planned one is logged, by name
// only, and the next refresh reads it.
Value AppliedState(const ResourceDefinition& def, const Type& type, const std::string& typeName,
                   const Value& planned, const InstanceData& data);

}  // namespace orv::tf
