// Where waits read the time, and how they pass it and start their tasks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/result.h"

namespace orv {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// Where a wait reads the time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// Ends a sleep early: rung when a refresh finishes and on Stop. Stays rung
// until reset. Made by a Sleeper and used only with that sleeper.
class Wakeup {
 public:
  virtual ~Wakeup() = default;
  virtual void ring() = 0;
  virtual void reset() = 0;
};

// How a wait passes time and runs its refresh task. The real one sleeps on
// condition variables and gives each task a detached thread; the one in
// base/testing/fake_time.h runs in virtual time.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual std::shared_ptr<Wakeup> newWakeup() = 0;
  // Blocks until the time reaches `deadline` or `wakeup` rings (at once when
  // it has rung already). `wakeup` comes from this sleeper's newWakeup().
  virtual void sleepUntil(TimePoint deadline, Wakeup& wakeup) = 0;
  // Runs `task` on a thread of its own; the caller does not wait for it.
  virtual Status startTask(std::function<void()> task) = 0;
};

// The process's steady clock, and a sleeper in real time. Both live as long
// as the process.
Clock& SteadyClock();
Sleeper& RealSleeper();

}  // namespace orv
