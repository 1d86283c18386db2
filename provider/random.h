// The process-wide pseudo-random generator, seeded at start with the current
// time in whole seconds; safe for concurrent use.
#pragma once

#include <cstdint>

namespace provider {

// A value drawn uniformly from 0 to 2^63 - 1.
int64_t RandomNonNegative();

}  // namespace provider
