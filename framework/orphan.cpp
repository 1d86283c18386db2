#include "framework/orphan.h"

#include <unistd.h>

namespace orv::tf {

RequestsInFlight::Scope::Scope(RequestsInFlight& requests) : requests_(requests) {
  std::lock_guard<std::mutex> lock(requests_.mutex_);
  if (requests_.count_++ == 0) requests_.idle_->reset();
}

RequestsInFlight::Scope::~Scope() {
  std::lock_guard<std::mutex> lock(requests_.mutex_);
  if (--requests_.count_ == 0) requests_.idle_->ring();
}

RequestsInFlight::RequestsInFlight(Sleeper& sleeper) : sleeper_(sleeper), idle_(sleeper.newWakeup()) {
  idle_->ring();
}

bool RequestsInFlight::waitUntilIdle(TimePoint deadline, const Clock& clock) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (count_ == 0) return true;
    }
    if (clock.now() >= deadline) return false;
    sleeper_.sleepUntil(deadline, *idle_);
  }
}

bool AwaitOrphaned(const Orphaning& how, RequestsInFlight& requests, const Clock& clock, Sleeper& sleeper) {
  const std::shared_ptr<Wakeup> never = sleeper.newWakeup();
  while (!how.hostGone()) sleeper.sleepUntil(clock.now() + how.checkEvery, *never);
  how.stop();
  return requests.waitUntilIdle(clock.now() + how.grace, clock);
}

// The parent's pid changing is the one sign of its end that every kernel gives,
// whoever adopts us: init or the nearest subreaper. It is compared with the
// parent at start, not with 1, since the host may itself be process 1 in a
// container. PR_SET_PDEATHSIG fires when the host's thread that started us
// ends, which a host's runtime may do while the host lives on; a pidfd needs
// Linux 5.3 and may be filtered out. A look a second costs nothing.
std::function<bool()> ParentGone() {
  const pid_t parent = getppid();
  return [parent] { return getppid() != parent; };
}

}  // namespace orv::tf
