// The process-wide pseudo-random generator, seeded at start with the current
// time in whole seconds; safe for concurrent use.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace provider {

// A generator seeded with a time in whole seconds: processes that start in
// the same second draw the same values.
class RandomSource {
 public:
  explicit RandomSource(std::int64_t seedSeconds) : engine_(static_cast<std::uint64_t>(seedSeconds)) {}
  // A value drawn uniformly from 0 to 2^63 - 1.
  std::int64_t NextNonNegative();

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;
};

// A value drawn from the process's generator, seeded with its start time.
std::int64_t RandomNonNegative();

}  // namespace provider
