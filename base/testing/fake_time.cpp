/*
 * Simulates time by counting running participants in active_, guarded with the rest of the state
 * by one mutex. A participant that blocks lowers the count, and when it reaches zero a blocked
 * thread moves now_ to the next deadline or action. Rings, time moves and shutdown all end a sleep
 * through wake(), which raises the count again on the sleeper's behalf.
 */
#include "base/testing/fake_time.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace orv::testing {

class FakeClock::FakeWakeup final : public Wakeup {
 public:
  explicit FakeWakeup(FakeClock& clock) : clock_(clock) {}
  void ring() override { clock_.ring(*this, true); }
  void reset() override { clock_.ring(*this, false); }

 private:
  friend class FakeClock;
  FakeClock& clock_;
  bool rung_ = false;  // guarded by clock_.mutex_
};

FakeClock::FakeClock(int waiters) : now_(start_), active_(waiters) {}

FakeClock::~FakeClock() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shuttingDown_ = true;
    for (Sleep* sleep : sleeps_) wake(*sleep);
    changed_.notify_all();
    tasks.swap(tasks_);
  }
  // Joined without the mutex, because each ending task needs it to lower active_.
  for (auto& task : tasks) task.join();
}

TimePoint FakeClock::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

Duration FakeClock::elapsed() const { return now() - start_; }

std::shared_ptr<Wakeup> FakeClock::newWakeup() { return std::make_shared<FakeWakeup>(*this); }

void FakeClock::sleepUntil(TimePoint deadline, Wakeup& wakeup) {
  std::unique_lock<std::mutex> lock(mutex_);
  block(lock, deadline, &static_cast<const FakeWakeup&>(wakeup));
}

void FakeClock::sleepFor(Duration d) {
  std::unique_lock<std::mutex> lock(mutex_);
  block(lock, now_ + d, nullptr);
}

void FakeClock::at(Duration when, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  actions_.emplace(start_ + when, std::move(action));
}

void FakeClock::leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without this a finished waiter would count as running and hold time still; the notification
  // lets a blocked thread see the count reach zero.
  --active_;
  changed_.notify_all();
}

Status FakeClock::startTask(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shuttingDown_) return Error("the fake clock is shutting down");
  // Counted before the thread exists, so time cannot move between this call and the task's first
  // step. A failed start takes the count back.
  ++active_;
  try {
    tasks_.emplace_back([this, task = std::move(task)] {
      task();
      std::lock_guard<std::mutex> ended(mutex_);
      --active_;
      changed_.notify_all();
    });
  } catch (const std::system_error& e) {
    --active_;
    return Error(std::string("cannot start a thread: ") + e.what());
  }
  return Ok();
}

void FakeClock::block(std::unique_lock<std::mutex>& lock, TimePoint deadline,
                      const FakeWakeup* wakeup) {
  // A wakeup rung before the sleep begins ends it at once, so that ring is not lost.
  if (shuttingDown_ || now_ >= deadline || (wakeup != nullptr && wakeup->rung_)) return;
  Sleep sleep{deadline, wakeup};
  sleeps_.push_back(&sleep);
  --active_;
  changed_.notify_all();
  // Whoever ends this sleep (a ring, a move of time, the destructor) counts
  // this participant as running again before anyone else can move time.
  while (!sleep.woken) {
    // With sleeps until 10 and 30 and an action at 20, time goes to 10 and wakes the first
    // sleeper. Once that one blocks for longer or leaves, time goes to 20 for the action, then to
    // 30.
    if (active_ == 0) {
      advance(lock);
    } else {
      changed_.wait(lock);
    }
  }
  sleeps_.remove(&sleep);
}

void FakeClock::advance(std::unique_lock<std::mutex>& lock) {
  TimePoint next = TimePoint::max();
  for (const Sleep* sleep : sleeps_) {
    if (!sleep->woken) next = std::min(next, sleep->deadline);
  }
  if (!actions_.empty()) next = std::min(next, actions_.begin()->first);
  if (next == TimePoint::max()) {
    // Nothing in virtual time can end a sleep; only a ring from outside can.
    changed_.wait(lock);
    return;
  }
  // An action scheduled for 5 when time is already 10 runs at 10; time does not go back.
  now_ = std::max(now_, next);
  while (!actions_.empty() && actions_.begin()->first <= now_) {
    auto action = std::move(actions_.begin()->second);
    // Removed before the unlock, since the action may itself change actions_ through at().
    actions_.erase(actions_.begin());
    ++active_;  // the action runs as a participant: time stands still meanwhile
    lock.unlock();
    action();
    lock.lock();
    --active_;
  }
  for (Sleep* sleep : sleeps_) {
    if (sleep->deadline <= now_) wake(*sleep);
  }
  changed_.notify_all();
}

void FakeClock::wake(Sleep& sleep) {
  // A ring and a time move can reach the same sleep; counting it twice would keep active_ above
  // zero and stop time.
  if (sleep.woken) return;
  sleep.woken = true;
  ++active_;
}

void FakeClock::ring(FakeWakeup& wakeup, bool rung) {
  std::lock_guard<std::mutex> lock(mutex_);
  wakeup.rung_ = rung;
  // A reset only clears the flag; sleeps already woken stay woken.
  if (!rung) return;
  for (Sleep* sleep : sleeps_) {
    if (sleep->wakeup == &wakeup) wake(*sleep);
  }
  changed_.notify_all();
}

}  // namespace orv::testing
