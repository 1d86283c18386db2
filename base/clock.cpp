/*
 * Implements the clock and the sleeper in real time. A sleeping thread waits on its wakeup's
 * condition variable until the deadline or a ring from another thread.
 */
#include "base/clock.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace orv {
namespace {

class SteadyClockImpl final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

class RealWakeup final : public Wakeup {
 public:
  void ring() override {
    std::lock_guard<std::mutex> lock(mutex_);
    rung_ = true;
    rang_.notify_all();
  }
  void reset() override {
    std::lock_guard<std::mutex> lock(mutex_);
    rung_ = false;
  }
  void sleepUntil(TimePoint deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate ignores spurious wakes and returns at once if ring came before the sleep, so
    // no ring is lost.
    rang_.wait_until(lock, deadline, [this] { return rung_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable rang_;
  bool rung_ = false;
};

class RealSleeperImpl final : public Sleeper {
 public:
  std::shared_ptr<Wakeup> newWakeup() override { return std::make_shared<RealWakeup>(); }
  void sleepUntil(TimePoint deadline, Wakeup& wakeup) override {
    // The cast is unchecked: a wakeup of another sleeper's type would be undefined behaviour.
    static_cast<RealWakeup&>(wakeup).sleepUntil(deadline);
  }
  Status startTask(std::function<void()> task) override {
    try {
      // The thread is never joined, so the task must keep alive whatever it uses.
      std::thread(std::move(task)).detach();
    } catch (const std::system_error& e) {
      return Error(std::string("cannot start a thread: ") + e.what());
    }
    return Ok();
  }
};

}  // namespace

Clock& SteadyClock() {
  static SteadyClockImpl clock;
  return clock;
}

Sleeper& RealSleeper() {
  static RealSleeperImpl sleeper;
  return sleeper;
}

}  // namespace orv
