// Measures what waiting costs in CPU: many waits at once in real time, each
// polling a refresh that stays pending until the wait times out.
//
//   waiter_cpu_bench [waits] [poll seconds] [timeout seconds]   (200 1 5)

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "framework/state_waiter.h"

namespace {

using Seconds = std::chrono::duration<double>;

// User plus system time of the whole process, so the work of every waiter thread is counted along
// with that of main.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Sample {
  std::chrono::steady_clock::time_point at;
  double cpu;
};

Sample Now() { return {std::chrono::steady_clock::now(), CpuSeconds()}; }

// Divides by wall time and by the number of waits, so both must be above zero. With 200 waits,
// 0.008 s of CPU over 4 s of wall time prints 2 ms per second of waiting and 10 us per wait and
// second.
void Report(const char* what, const Sample& from, const Sample& to, int waits) {
  const double wall = Seconds(to.at - from.at).count();
  const double cpu = to.cpu - from.cpu;
  std::printf("%-22s wall %6.3f s  cpu %8.4f s  cpu per second of waiting %7.3f ms"
              "  (%.2f us per wait and second)\n",
              what, wall, cpu, 1e3 * cpu / wall, 1e6 * cpu / wall / waits);
}

}  // namespace

int main(int argc, char** argv) {
  const int waits = argc > 1 ? std::atoi(argv[1]) : 200;
  const int pollSeconds = argc > 2 ? std::atoi(argv[2]) : 1;
  const int timeoutSeconds = argc > 3 ? std::atoi(argv[3]) : 5;
  // atoi gives 0 for text that is no number, so such arguments end here too.
  if (waits <= 0 || pollSeconds <= 0 || timeoutSeconds <= 0) {
    std::fprintf(stderr, "usage: %s [waits] [poll seconds] [timeout seconds]\n", argv[0]);
    return 2;
  }
  orv::log::SetSink([](std::string_view) {});  // keep writing log entries out of the figure

  std::atomic<int> refreshes{0};
  std::atomic<int> timeouts{0};
  const Sample start = Now();
  std::vector<std::thread> threads;
  threads.reserve(waits);
  for (int i = 0; i < waits; ++i) {
    // The lambda holds references to locals of main; they stay valid because main joins every
    // thread before it returns.
    threads.emplace_back([&] {
      orv::StateWaiter<int> waiter;
      waiter.pending = {"SCHEDULED"};
      waiter.target = {"READY"};
      waiter.pollInterval = std::chrono::seconds(pollSeconds);
      waiter.timeout = std::chrono::seconds(timeoutSeconds);
      // The state reported is always the pending one and never the target, so a wait that works
      // ends only by its timeout.
      waiter.refresh = [&refreshes] {
        ++refreshes;
        return orv::RefreshResult<int>{1, "SCHEDULED", std::nullopt};
      };
      auto result = waiter.WaitForState();
      if (!result.ok() && result.error().detailAs<orv::WaitFailed>() != nullptr &&
          result.error().detailAs<orv::WaitFailed>()->kind == orv::WaitFailure::kTimeout) {
        ++timeouts;
      }
    });
  }
  // A window inside the waits, without starting and joining the threads.
  const Seconds margin(std::min(0.5, timeoutSeconds / 4.0));
  // Both ends count from start.at, so slow thread creation does not shift the window. A 5 s
  // timeout gives a margin of 0.5 s and a window from 0.5 to 4.5 s; a 1 s timeout gives 0.25 s and
  // a window from 0.25 to 0.75 s.
  std::this_thread::sleep_until(start.at + std::chrono::duration_cast<orv::Duration>(margin));
  const Sample windowStart = Now();
  std::this_thread::sleep_until(
      start.at + std::chrono::duration_cast<orv::Duration>(Seconds(timeoutSeconds) - margin));
  const Sample windowEnd = Now();
  for (auto& t : threads) t.join();
  const Sample end = Now();

  std::printf("%d waits, poll %d s, timeout %d s: %d refreshes, %d timeouts\n", waits, pollSeconds,
              timeoutSeconds, refreshes.load(), timeouts.load());
  Report("whole run", start, end, waits);
  Report("while waiting", windowStart, windowEnd, waits);
  // Fails the run if any wait ended other than by timeout, since its figures would then not
  // describe waiting alone.
  return timeouts.load() == waits ? 0 : 1;
}
