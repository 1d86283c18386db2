// How a failed service call is reported to the host.
#pragma once

#include "base/result.h"

namespace provider {

// An error carrying the service's Error record becomes a plain error with the
// record's message, or with the HTTP status text ("500 Internal Server Error")
// when that message is empty; an answer that could not be read becomes its
// decoding error with the answer's status and content type. The service's
// text is quoted safe to show (see QuoteServiceText). Any other error is
// returned unchanged.
orv::Error unwrapAPIError(const orv::Error& err);

}  // namespace provider
