// How a failed service call is reported to the host.
#pragma once

#include "base/result.h"

namespace provider {

// An error carrying the service's Error record becomes a plain error with the
// record's message, or with the HTTP status text ("500 Internal Server Error")
// when that message is empty; any other error is returned unchanged.
orv::Error unwrapAPIError(const orv::Error& err);

}  // namespace provider
