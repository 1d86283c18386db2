// StateWaiter: polls a refresh function until the object it watches reaches a
// target state, with the host platform's timing, counting and error texts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/stop.h"

namespace orv {

// What one call of a refresh function reports about the object it watches.
template <class T>
struct RefreshResult {
  std::optional<T> result;     // the object; empty when it was not found
  std::string state;           // the object's state name
  std::optional<Error> error;  // a failed refresh
};

// Why the waiter itself ended a wait: the detail of its error
// (Error::detailAs<WaitFailed>()). A refresh's own error is returned unchanged.
enum class WaitFailure { kTimeout, kUnexpectedState, kNotFound, kInterrupted };
struct WaitFailed : ErrorDetail {
  explicit WaitFailed(WaitFailure why) : kind(why) {}
  WaitFailure kind;
};

// The settings of one wait, with the host platform's meanings.
//
// Timing: the timeout counts from the start of WaitForState. The first refresh
// runs after delay; each later one pollInterval after the previous one ended
// when 0 < pollInterval < 180s, otherwise after a backoff that starts at 100ms,
// doubles while no target state is being counted, and stays within
// [minTimeout, 10s]. The refresh function runs on a task of its own, one call at a time.
//
// Outcome of each refresh, in this order:
//  - an error ends the wait with exactly that error;
//  - an empty result with no target counts as reaching the target; an empty
//    result otherwise is "not found", and more than notFoundChecks of them in
//    a row end the wait with "couldn't find resource (N retries)";
//  - a state in target counts one occurrence, and continuousTargetOccurrences of
//    them end the wait successfully; a state in pending resets the count; any
//    other state ends the wait with "unexpected state ..." (only when pending
//    is not empty; otherwise it is waited on).
//
// When the timeout passes no further refresh starts. A refresh still running
// gets 30 seconds of grace: reaching the target in it is a success; anything
// else ends the wait with the timeout error at once, with that refresh's
// state and error. When stop cancels, the wait ends at once with an
// "interrupted ..." error, also in the grace period; a refresh still running
// then finishes on its own and its result is dropped. The refresh function must therefore
// own what it uses (capture by value or by shared pointer).
struct WaitSettings {
  std::vector<std::string> pending;
  std::vector<std::string> target;
  Duration timeout{0};
  Duration delay{0};
  Duration pollInterval{0};
  Duration minTimeout{0};
  int notFoundChecks = 20;              // 0 or less: 20
  int continuousTargetOccurrences = 1;  // 0 or less: 1
  std::shared_ptr<StopSignal> stop;     // null: the wait cannot be interrupted
};

namespace detail {
// What the wait itself judges of one refresh: the object's value stays with
// the typed waiter below.
struct RefreshOutcome {
  bool found = false;
  std::string state;
  std::optional<Error> error;
};
// Runs one wait; ok once the target is reached.
Status RunWait(const WaitSettings& settings, std::function<RefreshOutcome()> refresh, Clock& clock,
               Sleeper& sleeper);
}  // namespace detail

template <class T>
class StateWaiter : public WaitSettings {
 public:
  StateWaiter() : StateWaiter(SteadyClock(), RealSleeper()) {}
  // `clock` and `sleeper` must outlive every WaitForState call.
  StateWaiter(Clock& clock, Sleeper& sleeper) : clock_(&clock), sleeper_(&sleeper) {}

  std::function<RefreshResult<T>()> refresh;

  // Runs the wait; on success the object of the last refresh (none when the
  // target was its absence).
  Result<std::optional<T>> WaitForState() const {
    if (!refresh) return Error("StateWaiter has no refresh function");
    // Written by each refresh on its task. The wait succeeds only right after
    // the refresh that decided it, and starts none after it, so on success the
    // slot holds that refresh's object; a refresh abandoned by a failed wait
    // writes into the slot it shares, unread.
    struct Latest {
      std::mutex mutex;
      std::optional<T> object;
    };
    auto latest = std::make_shared<Latest>();
    auto outcome = detail::RunWait(
        *this,
        [refresh = refresh, latest]() -> detail::RefreshOutcome {
          RefreshResult<T> r = refresh();
          detail::RefreshOutcome judged{r.result.has_value(), std::move(r.state), std::move(r.error)};
          std::lock_guard<std::mutex> lock(latest->mutex);
          latest->object = std::move(r.result);
          return judged;
        },
        *clock_, *sleeper_);
    if (!outcome.ok()) return outcome.takeError();
    std::lock_guard<std::mutex> lock(latest->mutex);
    return std::move(latest->object);
  }

 private:
  Clock* clock_;
  Sleeper* sleeper_;
};

// The grace period that a refresh running at the timeout gets to finish.
inline constexpr Duration kRefreshGracePeriod = std::chrono::seconds(30);

}  // namespace orv
