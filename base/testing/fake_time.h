// Virtual time for tests of waits: a Clock and a Sleeper in one, in which a
// 30-minute wait takes no real time and ends at an exact virtual instant.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace orv::testing {

// Virtual time moves only while every participant is blocked in it, and then
// jumps to the earliest deadline among the sleeping participants and the
// scheduled actions. Participants are the threads that run waits against this
// clock (`waiters` of them, counted from construction until they call leave())
// and the tasks started through startTask (from their start to their end).
// So a refresh task and its wait never race: a task that returns at once
// returns at the instant it started, and one that calls sleepFor takes exactly
// that much virtual time.
//
// The destructor ends every virtual sleep still pending (abandoned refresh
// tasks return from sleepFor) and joins every task it started.
class FakeClock final : public Clock, public Sleeper {
 public:
  explicit FakeClock(int waiters = 1);
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  TimePoint now() const override;
  std::shared_ptr<Wakeup> newWakeup() override;
  void sleepUntil(TimePoint deadline, Wakeup& wakeup) override;
  Status startTask(std::function<void()> task) override;

  // Virtual time since construction.
  Duration elapsed() const;
  // Blocks the calling participant for `d` of virtual time.
  void sleepFor(Duration d);
  // Runs `action` once virtual time reaches `when` (as elapsed() counts), on
  // the participant that moves time there; meant for a Stop in mid-wait.
  void at(Duration when, std::function<void()> action);
  // The calling waiter thread is done with this clock.
  void leave();

 private:
  class FakeWakeup;
  struct Sleep {
    TimePoint deadline;
    const FakeWakeup* wakeup;  // null for sleepFor
    bool woken = false;
  };

  void block(std::unique_lock<std::mutex>& lock, TimePoint deadline, const FakeWakeup* wakeup);
  void advance(std::unique_lock<std::mutex>& lock);
  void wake(Sleep& sleep);
  void ring(FakeWakeup& wakeup, bool rung);

  const TimePoint start_{};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  TimePoint now_{};
  int active_;  // participants not blocked in virtual time
  bool shuttingDown_ = false;
  std::list<Sleep*> sleeps_;
  std::multimap<TimePoint, std::function<void()>> actions_;
  std::vector<std::thread> tasks_;
};

}  // namespace orv::testing
