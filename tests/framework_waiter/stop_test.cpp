#include "base/stop.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

namespace orv {
namespace {

using std::chrono::steady_clock;

// Whether thread `tid` of this process is blocked in a futex wait on a word
// within [begin, end): that is, asleep on a condition variable inside that object.
bool BlockedOnFutexWithin(pid_t tid, const void* begin, const void* end) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string address;
  if (!(in >> number >> address) || number != SYS_futex) return false;
  const auto word = static_cast<std::uintptr_t>(std::stoull(address, nullptr, 16));
  return word >= reinterpret_cast<std::uintptr_t>(begin) && word < reinterpret_cast<std::uintptr_t>(end);
}

// A thread asleep until a far deadline returns as soon as the signal is
// cancelled; an uncancelled signal lets a deadline that has passed return.
TEST(StopSignalTest, CancelWakesSleeperAndDeadlineEndsSleep) {
  StopSignal signal;
  EXPECT_FALSE(signal.waitUntil(steady_clock::now()));

  std::atomic<pid_t> sleeperId{0};
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    sleeperId = gettid();
    woke = signal.waitUntil(steady_clock::now() + std::chrono::hours(1));
  });
  // Cancel only once the sleeper sleeps, so that the cancel has to wake it.
  bool asleep = false;
  for (const auto giveUp = steady_clock::now() + std::chrono::minutes(1); !asleep && steady_clock::now() < giveUp;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    asleep = sleeperId != 0 && BlockedOnFutexWithin(sleeperId, &signal, &signal + 1);
  }
  EXPECT_FALSE(woke) << "returned before the cancel";
  signal.cancel();
  sleeper.join();
  ASSERT_TRUE(asleep) << "the sleeper never went to sleep on the signal";
  EXPECT_TRUE(woke);
  EXPECT_TRUE(signal.cancelled());
}

// Callbacks run once on cancel; one subscribed after the cancel runs at once;
// one whose subscription is gone never runs.
TEST(StopSignalTest, SubscriptionsRunOnceAndEndWithTheirHandle) {
  StopSignal signal;
  int kept = 0;
  int dropped = 0;
  auto keep = signal.subscribe([&] { ++kept; });
  { auto drop = signal.subscribe([&] { ++dropped; }); }
  StopSignal::Subscription moved = std::move(keep);

  signal.cancel();
  signal.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto after = signal.subscribe([&] { ++late; });
  EXPECT_EQ(late, 1);
}

// stopAll cancels the signal that requests in flight hold, and those that
// start afterwards get a fresh one.
TEST(StopBroadcasterTest, StopsRequestsInFlightOnly) {
  StopBroadcaster broadcaster;
  auto inFlight = broadcaster.current();
  EXPECT_EQ(broadcaster.current(), inFlight);

  broadcaster.stopAll();
  auto later = broadcaster.current();
  EXPECT_TRUE(inFlight->cancelled());
  ASSERT_NE(later, inFlight);
  EXPECT_FALSE(later->cancelled());

  broadcaster.stopAll();
  EXPECT_TRUE(later->cancelled());
}

}  // namespace
}  // namespace orv
