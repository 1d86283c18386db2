#include "provider/random.h"

#include <ctime>
#include <limits>
#include <mutex>
#include <random>

namespace provider {
namespace {

struct Generator {
  std::mutex mutex;
  std::mt19937_64 engine{static_cast<uint64_t>(std::time(nullptr))};
};

Generator& Process() {
  static Generator generator;
  return generator;
}

// Seed during start-up so that the seed is the start time.
[[maybe_unused]] Generator& kSeeded = Process();

}  // namespace

int64_t RandomNonNegative() {
  Generator& g = Process();
  std::uniform_int_distribution<int64_t> range(0, std::numeric_limits<int64_t>::max());
  std::lock_guard<std::mutex> lock(g.mutex);
  return range(g.engine);
}

}  // namespace provider
