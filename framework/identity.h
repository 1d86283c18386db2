// Resource identity: the attributes that name an object for good, which hosts
// from Terraform 1.12 keep beside the state and check on every answer.
#pragma once

#include <string>

#include "framework/diagnostics.h"
#include "framework/instance_data.h"
#include "framework/provider_server.h"
#include "framework/schema.h"
#include "framework/value.h"

namespace orv::tf::internal {

// The identity of an object in a state: its identifying attributes, each
// unknown while the state's is.
Value IdentityOf(const ResourceDefinition& def, const Value& state);
// The identity to send beside a state: none ("") when the type declares none
// or the object is gone.
std::string IdentityFor(const ResourceDefinition& def, const Value& state, Diagnostics& diags);
// Whether a read's object has the identity the host stored for it; an error
// diagnostic when it has not.
bool SameIdentity(const ResourceDefinition& def, const WireValue& stored, const Value& read, Diagnostics& diags);
// Sets the instance's identifying attributes and id from an import's
// identity; each must be a non-empty text.
bool ImportByIdentity(const ResourceDefinition& def, const std::string& typeName, const WireValue& wire,
                      InstanceData& data, Diagnostics& diags);

}  // namespace orv::tf::internal
