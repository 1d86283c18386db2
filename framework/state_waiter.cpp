/*
 * Drives one wait as a loop: sleep until a refresh is due, run it on its own task, sleep until it
 * ends, then judge its outcome and either finish or choose the next pause. The counters and the
 * backoff belong to the waiting thread alone. A task shares just its RefreshCall and the wakeup
 * with that thread, and the stop signal rings the same wakeup, so a single sleep can be ended by
 * time, stop or a finished refresh.
 */
#include "framework/state_waiter.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/duration.h"
#include "base/log.h"

namespace orv {
namespace {

constexpr Duration kFirstBackoff = std::chrono::milliseconds(100);
constexpr Duration kMaxBackoff = std::chrono::seconds(10);
constexpr Duration kMaxPollInterval = std::chrono::seconds(180);

// t + d, held at the end of time instead of overflowing.
TimePoint Later(TimePoint t, Duration d) {
  // A negative duration counts as zero, so the result is never earlier than `t`.
  if (d <= Duration::zero()) return t;
  // Compares with the time that is left, because computing `t + d` first could already overflow.
  if (d > TimePoint::max() - t) return TimePoint::max();
  return t + d;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

bool Contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// The refresh in flight: written once by its task, read by the wait. Shared,
// so that a task that outlives its wait writes into memory it still owns.
struct RefreshCall {
  // Guards `done` and `result` while the task may still write them.
  std::mutex mutex;
  bool done = false;
  detail::RefreshOutcome result;

  bool finished() {
    std::lock_guard<std::mutex> lock(mutex);
    return done;
  }
};

enum class Verdict { kWaiting, kReached, kFailed };

// The state of one WaitForState call.
class Wait {
 public:
  Wait(const WaitSettings& conf, std::function<detail::RefreshOutcome()> refresh, Clock& clock, Sleeper& sleeper)
      : conf_(conf),
        refresh_(std::move(refresh)),
        clock_(clock),
        sleeper_(sleeper),
        notFoundChecks_(conf.notFoundChecks > 0 ? conf.notFoundChecks : 20),
        wantedOccurrences_(conf.continuousTargetOccurrences > 0 ? conf.continuousTargetOccurrences : 1),
        wakeup_(sleeper.newWakeup()) {}

  Status run();

 private:
  bool stopped() const { return conf_.stop != nullptr && conf_.stop->cancelled(); }
  // Sleeps until the time reaches `until`, stop, or the end of `call` when
  // there is one.
  void pause(TimePoint until, RefreshCall* call);
  Verdict judge(const detail::RefreshOutcome& r, Error& failure);
  Duration nextPause();

  void logTimeout() const {
    log::Printv("[WARN] WaitForState timeout after ", FormatDuration(conf_.timeout));
  }
  std::string awaited() const;
  Error timeoutError(const std::optional<Error>& lastError) const;
  Error interruptedError() const;

  // Held by reference, so the settings must outlive run(). Nothing that can outlive the wait may
  // use them through this object.
  const WaitSettings& conf_;
  const std::function<detail::RefreshOutcome()> refresh_;
  Clock& clock_;
  Sleeper& sleeper_;
  const int notFoundChecks_;
  const int wantedOccurrences_;
  // Shared because a refresh task may ring it after this object is gone.
  std::shared_ptr<Wakeup> wakeup_;
  TimePoint deadline_;
  std::string lastState_;
  int occurrences_ = 0;
  int notFound_ = 0;
  Duration backoff_ = kFirstBackoff;
};

std::string Wait::awaited() const {
  if (conf_.target.empty()) return "resource to be gone";
  return "state to become '" + Join(conf_.target) + "'";
}

// `lastError` is passed only for a refresh that failed during the grace period. Parts with nothing
// to say are left out: with no target, no state seen and no timeout set, the text is just "timeout
// while waiting for resource to be gone".
Error Wait::timeoutError(const std::optional<Error>& lastError) const {
  std::vector<std::string> items;
  if (!lastState_.empty()) items.push_back("last state: '" + lastState_ + "'");
  if (conf_.timeout > Duration::zero()) items.push_back("timeout: " + FormatDuration(conf_.timeout));
  std::string text = "timeout while waiting for " + awaited();
  if (!items.empty()) text += " (" + Join(items) + ")";
  if (lastError.has_value()) text += ": " + lastError->message();
  return Error(std::move(text), WaitFailed(WaitFailure::kTimeout));
}

Error Wait::interruptedError() const {
  std::string text = "interrupted while waiting for " + awaited() +
                     ": the host asked the provider to stop";
  if (!lastState_.empty()) text += " (last state: '" + lastState_ + "')";
  log::Printv("[WARN] WaitForState: ", text);
  return Error(std::move(text), WaitFailed(WaitFailure::kInterrupted));
}

// Does not tell which condition ended the sleep; the caller checks again, and the order of its
// checks decides which one wins.
void Wait::pause(TimePoint until, RefreshCall* call) {
  // Reset before looking: a ring that comes later ends the sleep, and what an
  // earlier one announced (stop, a finished refresh, a late ring of a refresh
  // already seen) is either visible below or of no concern.
  for (;;) {
    wakeup_->reset();
    if (stopped() || (call != nullptr && call->finished()) || clock_.now() >= until) return;
    sleeper_.sleepUntil(until, *wakeup_);
  }
}

// Updates the counters as it judges, so it must run exactly once per refresh. `failure` is set
// only together with kFailed.
Verdict Wait::judge(const detail::RefreshOutcome& r, Error& failure) {
  if (r.error.has_value()) {
    failure = *r.error;
    return Verdict::kFailed;
  }
  if (!r.found) {
    if (conf_.target.empty()) {
      return ++occurrences_ >= wantedOccurrences_ ? Verdict::kReached : Verdict::kWaiting;
    }
    // The comparison is strict: with a limit of 20, twenty misses in a row are tolerated and the
    // 21st fails, reporting "21 retries".
    if (++notFound_ > notFoundChecks_) {
      failure = Error("couldn't find resource (" + std::to_string(notFound_) + " retries)",
                      WaitFailed(WaitFailure::kNotFound));
      return Verdict::kFailed;
    }
    return Verdict::kWaiting;
  }
  // Any found object ends the run of misses. A miss, in contrast, leaves `occurrences_` alone, so
  // target states seen before and after it add up.
  notFound_ = 0;
  bool known = false;
  if (Contains(conf_.target, r.state)) {
    known = true;
    if (++occurrences_ >= wantedOccurrences_) return Verdict::kReached;
  }
  // Not an `else`: a state listed in both lists is counted above and then reset here, so it
  // reaches the target only when one occurrence is enough.
  if (Contains(conf_.pending, r.state)) {
    known = true;
    occurrences_ = 0;
  }
  if (!known && !conf_.pending.empty()) {
    // The last error is the refresh's, nil here; shown as the platform prints nil.
    failure = Error("unexpected state '" + r.state + "', wanted target '" + Join(conf_.target) +
                        "'. last error: %!s(<nil>)",
                    WaitFailed(WaitFailure::kUnexpectedState));
    return Verdict::kFailed;
  }
  return Verdict::kWaiting;
}

Duration Wait::nextPause() {
  if (conf_.pollInterval > Duration::zero() && conf_.pollInterval < kMaxPollInterval) {
    return conf_.pollInterval;
  }
  // Doubles before use. With no target state counted and no `minTimeout`, the pauses are 200ms,
  // 400ms, 800ms and so on to 6.4s, and then 10s, as 12.8s is over the cap. Once an occurrence is
  // counted the doubling stops. The test against half the maximum prevents overflow.
  if (occurrences_ == 0) backoff_ = backoff_ < Duration::max() / 2 ? backoff_ * 2 : Duration::max();
  if (backoff_ < conf_.minTimeout) {
    backoff_ = conf_.minTimeout;
  } else if (backoff_ > kMaxBackoff) {
    backoff_ = kMaxBackoff;
  }
  return backoff_;
}

Status Wait::run() {
  const TimePoint start = clock_.now();
  // With a timeout of zero the deadline is the start itself, and the wait times out without a
  // single refresh.
  deadline_ = Later(start, conf_.timeout);
  StopSignal::Subscription stopWatch;
  if (conf_.stop != nullptr) {
    // Captures the wakeup, not `this`. A stop that came before the subscription is not missed,
    // since pause() asks the signal itself before sleeping.
    stopWatch = conf_.stop->subscribe([wakeup = wakeup_] { wakeup->ring(); });
  }
  log::Printv("[DEBUG] Waiting for state to become: [", Join(conf_.target), "]");

  TimePoint nextRefresh = Later(start, conf_.delay);
  for (;;) {
    // A delay beyond the timeout does not prolong the wait: with a 60s delay and a 30s timeout it
    // ends after 30s, having refreshed nothing.
    pause(std::min(nextRefresh, deadline_), nullptr);
    if (stopped()) return interruptedError();
    if (clock_.now() >= deadline_) {
      logTimeout();
      return timeoutError(std::nullopt);
    }

    auto call = std::make_shared<RefreshCall>();
    // The task gets its own copies and no reference to this object, because run() may return while
    // the refresh is still going. If the task cannot be started, that error ends the wait.
    ORV_RETURN_IF_ERROR(sleeper_.startTask([call, wakeup = wakeup_, refresh = refresh_] {
      detail::RefreshOutcome result = refresh();
      {
        std::lock_guard<std::mutex> lock(call->mutex);
        call->result = std::move(result);
        call->done = true;
      }
      // Must follow `done = true`: a ring sent earlier could wake pause() to find the call
      // unfinished, and it would go back to sleep with no further ring coming from this task.
      wakeup->ring();
    }));

    // Wait for the refresh; past the timeout it gets the grace period.
    bool inGrace = false;
    TimePoint until = deadline_;
    for (;;) {
      pause(until, call.get());
      // Comes before the stop and time checks, so a refresh that has finished is judged even if
      // stop or the deadline arrived meanwhile.
      if (call->finished()) break;
      if (stopped()) return interruptedError();
      if (inGrace) {
        log::Print("[ERROR] WaitForState exceeded refresh grace period");
        return timeoutError(std::nullopt);
      }
      logTimeout();
      log::Printv("[WARN] WaitForState starting ", FormatDuration(kRefreshGracePeriod),
                  " refresh grace period");
      inGrace = true;
      // Counted from the deadline, not from now. With a 10 minute timeout the first pass ends at
      // 10:00 and the second gives up at 10:30.
      until = Later(deadline_, kRefreshGracePeriod);
    }
    // Read without the lock: finished() saw `done` under the mutex, and the task does not touch
    // `result` after setting it.
    detail::RefreshOutcome r = std::move(call->result);
    lastState_ = r.state;
    Error failure;
    switch (judge(r, failure)) {
      case Verdict::kReached:
        return Ok();
      case Verdict::kFailed:
        // Past the deadline the refresh's error is wrapped in the timeout error, so the caller
        // sees kTimeout; before it, the error is returned unchanged.
        if (inGrace) return timeoutError(failure);
        return failure;
      case Verdict::kWaiting:
        if (inGrace) return timeoutError(std::nullopt);
        break;
    }
    nextRefresh = Later(clock_.now(), nextPause());
  }
}

}  // namespace

Status detail::RunWait(const WaitSettings& settings, std::function<RefreshOutcome()> refresh, Clock& clock,
                       Sleeper& sleeper) {
  return Wait(settings, std::move(refresh), clock, sleeper).run();
}

}  // namespace orv
