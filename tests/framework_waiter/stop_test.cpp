#include "base/stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace orv {
namespace {

using std::chrono::steady_clock;

// A thread blocked until a far deadline returns as soon as the signal is
// cancelled; an uncancelled signal lets a deadline that has passed return.
TEST(StopSignalTest, CancelWakesSleeperAndDeadlineEndsSleep) {
  StopSignal signal;
  EXPECT_FALSE(signal.waitUntil(steady_clock::now()));

  bool woke = false;
  std::thread sleeper([&] { woke = signal.waitUntil(steady_clock::now() + std::chrono::hours(1)); });
  signal.cancel();
  sleeper.join();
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
