#include "provider/random.h"

#include <ctime>
#include <limits>

namespace provider {
namespace {

RandomSource& Process() {
  static RandomSource generator(static_cast<std::int64_t>(std::time(nullptr)));
  return generator;
}

// Seed during start-up so that the seed is the start time.
[[maybe_unused]] RandomSource& kSeeded = Process();

}  // namespace

std::int64_t RandomSource::NextNonNegative() {
  std::uniform_int_distribution<std::int64_t> range(0, std::numeric_limits<std::int64_t>::max());
  std::lock_guard<std::mutex> lock(mutex_);
  return range(engine_);
}

std::int64_t RandomNonNegative() { return Process().NextNonNegative(); }

}  // namespace provider
