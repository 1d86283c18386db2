/*
 * Runs StateWaiter against scripted refresh functions and checks when a wait ends, after how many
 * refreshes and with what outcome. Most cases are rows of a table: a row's settings and steps
 * become a waiter and a Script, the wait runs on a FakeClock, and the counters, the virtual time
 * and the result are then compared with the row. The test and the refresh share the Script, so its
 * counters stay readable after the wait has returned, even if a refresh is still running. Separate
 * tests cover an abandoned refresh, two waits sharing one clock, and waits in real time.
 */
#include "framework/state_waiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/log.h"
#include "base/testing/fake_time.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// One scripted refresh: what it reports and how much virtual time it takes.
struct Step {
  const char* state = "SCHEDULED";
  const char* error = nullptr;  // a refresh error with this text
  bool found = true;            // false: an empty result
  Duration takes{0};
};

// The detail of a refresh's own error, which the wait must return unchanged.
struct RefreshFailed : ErrorDetail {
  // Checked in the table test to prove that the detail object itself comes through, not only the
  // message text.
  int code = 42;
};

// The steps of a refresh function, the last one repeated forever.
struct Script {
  explicit Script(std::vector<Step> s) : steps(std::move(s)) {}
  // Must hold at least one step: Scripted subtracts 1 from a position capped by the size, which
  // would wrap around for an empty list.
  const std::vector<Step> steps;
  // Atomic because a refresh can still be running apart from the wait while the test reads the
  // counters. The gap between the two counters is the number of refreshes in progress.
  std::atomic<int> calls{0};     // refreshes started
  std::atomic<int> returned{0};  // refreshes that returned
};

// A refresh that plays `script`; its result is the number of the call.
std::function<RefreshResult<int>()> Scripted(FakeClock& clock, std::shared_ptr<Script> script) {
  // The script is captured as a shared pointer, so a refresh that outlives its waiter still has
  // valid steps and counters.
  return [&clock, script] {
    const int n = ++script->calls;
    // Calls count from 1 and stop advancing at the last step: with two steps, call 1 plays index
    // 0, and call 5 gives min(5, 2) - 1 = 1.
    const Step& step = script->steps[std::min<size_t>(n, script->steps.size()) - 1];
    // The call is already counted as started but not as returned, so a wait that ends during this
    // sleep sees calls ahead of returned.
    if (step.takes > Duration::zero()) clock.sleepFor(step.takes);
    RefreshResult<int> r;
    if (step.found) r.result = n;
    // The state is filled in for an empty result too. The row without targets has only 'DELETING'
    // pending, and its empty results carry 'SCHEDULED', yet it must succeed: the waiter has to go
    // by the missing result, not by the state.
    r.state = step.state;
    if (step.error != nullptr) r.error = Error(step.error, RefreshFailed{});
    ++script->returned;
    return r;
  };
}

// The settings of a wait; the defaults are those of a cluster creation.
struct Settings {
  std::vector<std::string> pending = {"SCHEDULED"};
  std::vector<std::string> target = {"COMPLETED", "READY"};
  Duration delay = 15s;
  // Zero, or 180s and more, makes the waiter use its own growing pause instead of a fixed
  // interval.
  Duration poll = 15s;
  // A refresh due exactly at the timeout is not started. At 15s steps, 30 minutes have 120 slots,
  // the last one on the timeout itself, which leaves 119 refreshes.
  Duration timeout = 30min;
  // Raises the growing pause from its start: 2s gives pauses of 2s, 4s and 8s, then 10s because
  // the cap applies before 16s, so the fifth refresh comes at 24s.
  Duration minTimeout = 0s;
  // Target states needed in a row. With 3, a steady READY ends the wait at 15s + 15s + 15s = 45s;
  // a pending state in between starts the count again.
  int occurrences = 3;
  // The wait fails when the empty results in a row exceed this number, not when they reach it:
  // with 20, the 21st fails, at 15s + 20 * 15s = 315s.
  int notFoundChecks = 20;
};

// The stop signal may be null, for a wait that nothing interrupts.
StateWaiter<int> MakeWaiter(FakeClock& clock, const Settings& s, std::shared_ptr<Script> script,
                       std::shared_ptr<StopSignal> stop) {
  StateWaiter<int> w(clock, clock);
  w.pending = s.pending;
  w.target = s.target;
  w.delay = s.delay;
  w.pollInterval = s.poll;
  w.timeout = s.timeout;
  w.minTimeout = s.minTimeout;
  w.continuousTargetOccurrences = s.occurrences;
  w.notFoundChecks = s.notFoundChecks;
  w.refresh = Scripted(clock, std::move(script));
  w.stop = std::move(stop);
  return w;
}

const char kCreateTimeout30m[] =
    "timeout while waiting for state to become 'COMPLETED, READY' (last state: 'SCHEDULED', "
    "timeout: 30m0s)";
// Without a last state, for a stop that comes before any refresh has returned.
const char kInterrupted[] =
    "interrupted while waiting for state to become 'COMPLETED, READY': the host asked the "
    "provider to stop";
// For a stop after a refresh has returned 'SCHEDULED'. A later refresh that is still running adds
// nothing to the text, even if it would have given READY.
const char kInterruptedScheduled[] =
    "interrupted while waiting for state to become 'COMPLETED, READY': the host asked the "
    "provider to stop (last state: 'SCHEDULED')";

// Members with an initializer can be left out of a row. A row has to name the others, because
// elapsed and calls would otherwise silently be expected as zero.
struct Case {
  const char* name;
  std::vector<Step> steps;
  Settings settings{};
  // The time decides which phase is interrupted: 20s falls between the refreshes at 15s and 30s,
  // so one has started, while 40s falls inside the second, which began at 30s and would take an
  // hour.
  std::optional<Duration> stopAt{};  // Stop at this virtual time
  // Expected: the error text (null: success with the last call's result), the
  // kind of a waiter's own error, the virtual time at the end, the refreshes.
  const char* error = nullptr;
  // Left empty beside an error text, it means that the error must be the refresh's own and carry
  // RefreshFailed.
  std::optional<WaitFailure> kind{};
  Duration elapsed;
  // Counts refreshes started, including one that the wait gave up on. On success it is also the
  // expected value, since a scripted refresh returns its call number.
  int calls;
  const char* logLine = nullptr;  // a log entry that must appear
};

// Refreshes start at 15s, 30s and 45s, so a third one that takes 20s is still running at the
// timeout and returns at 65s, inside the 30s grace period. One that takes 50s would return at 95s,
// so the wait gives up at 90s.
const Settings kOneMinute{.timeout = 1min};
// No delay and no poll interval: the first refresh runs at 0s and the growing pause sets the rest
// of the schedule.
const Settings kBackoff{.delay = 0s, .poll = 0s, .occurrences = 1};

// In the doubling row, eight refreshes have seven pauses between them: 200ms up to 6400ms, then
// 10s where doubling would give 12800ms, 22.6s in all. In the row that counts a target, the pause
// after the first READY stays at 200ms, so the end is at 400ms; a doubled pause would give 600ms.
const Case kCases[] = {
    {.name = "three target states in a row",
     .steps = {{.state = "READY"}},
     .elapsed = 45s,
     .calls = 3},
    {.name = "a pending state sets the count back",
     .steps = {{"COMPLETED"}, {"COMPLETED"}, {"SCHEDULED"}, {"READY"}, {"READY"}, {"READY"}},
     .elapsed = 90s,
     .calls = 6},
    {.name = "a refresh error ends the wait with that error",
     .steps = {{"SCHEDULED"}, {.state = "", .error = "cluster exploded"}},
     .error = "cluster exploded",
     .elapsed = 30s,
     .calls = 2},
    {.name = "an error beside a target state still ends the wait",
     .steps = {{"READY"}, {.state = "READY", .error = "boom"}},
     .error = "boom",
     .elapsed = 30s,
     .calls = 2},
    {.name = "a state neither pending nor target",
     .steps = {{"SCHEDULED"}, {"FAILED"}},
     .error = "unexpected state 'FAILED', wanted target 'COMPLETED, READY'. last error: %!s(<nil>)",
     .kind = WaitFailure::kUnexpectedState,
     .elapsed = 30s,
     .calls = 2},
    {.name = "without pending states any other state is waited on",
     .steps = {{"STARTING"}, {"STARTING"}, {"READY"}},
     .settings = {.pending = {}, .occurrences = 1},
     .elapsed = 45s,
     .calls = 3},
    {.name = "more empty results in a row than the not-found checks",
     .steps = {{.found = false}},
     .error = "couldn't find resource (21 retries)",
     .kind = WaitFailure::kNotFound,
     .elapsed = 15s + 20 * 15s,
     .calls = 21},
    {.name = "a found result sets the not-found count back",
     .steps = {{.found = false}, {.found = false}, {"SCHEDULED"}, {.found = false},
               {.found = false}, {"READY"}},
     .settings = {.occurrences = 1, .notFoundChecks = 2},
     .elapsed = 90s,
     .calls = 6},
    {.name = "an empty result reaches a wait without targets",
     .steps = {{"DELETING"}, {.found = false}, {.found = false}},
     .settings = {.pending = {"DELETING"}, .target = {}, .occurrences = 2},
     .elapsed = 45s,
     .calls = 3},
    {.name = "timeout after 30 minutes in a pending state",
     .steps = {{"SCHEDULED"}},
     .error = kCreateTimeout30m,
     .kind = WaitFailure::kTimeout,
     .elapsed = 30min,
     .calls = 119,
     .logLine = "[WARN] WaitForState timeout after 30m0s"},
    {.name = "timeout after an hour",
     .steps = {{"SCHEDULED"}},
     .settings = {.timeout = 1h},
     .error = "timeout while waiting for state to become 'COMPLETED, READY' (last state: "
              "'SCHEDULED', timeout: 1h0m0s)",
     .kind = WaitFailure::kTimeout,
     .elapsed = 1h,
     .calls = 239},
    {.name = "timeout before any refresh has returned a state",
     .steps = {{"SCHEDULED"}},
     .settings = {.timeout = 10s},
     .error = "timeout while waiting for state to become 'COMPLETED, READY' (timeout: 10s)",
     .kind = WaitFailure::kTimeout,
     .elapsed = 10s,
     .calls = 0},
    {.name = "timeout of a wait without targets",
     .steps = {{"DELETING"}},
     .settings = {.pending = {"DELETING"}, .target = {}, .timeout = 1min},
     .error = "timeout while waiting for resource to be gone (last state: 'DELETING', "
              "timeout: 1m0s)",
     .kind = WaitFailure::kTimeout,
     .elapsed = 1min,
     .calls = 3},
    {.name = "a target reached in the grace period counts",
     .steps = {{"READY"}, {"READY"}, {.state = "READY", .takes = 20s}},
     .settings = kOneMinute,
     .elapsed = 65s,
     .calls = 3,
     .logLine = "[WARN] WaitForState starting 30s refresh grace period"},
    {.name = "a refresh that outlasts the grace period",
     .steps = {{"SCHEDULED"}, {"SCHEDULED"}, {.state = "READY", .takes = 50s}},
     .settings = kOneMinute,
     .error = "timeout while waiting for state to become 'COMPLETED, READY' (last state: "
              "'SCHEDULED', timeout: 1m0s)",
     .kind = WaitFailure::kTimeout,
     .elapsed = 90s,
     .calls = 3,
     .logLine = "[ERROR] WaitForState exceeded refresh grace period"},
    {.name = "a non-final state in the grace period ends the wait at once",
     .steps = {{"READY"}, {"SCHEDULED"}, {.state = "COMPLETED", .takes = 20s}},
     .settings = kOneMinute,
     .error = "timeout while waiting for state to become 'COMPLETED, READY' (last state: "
              "'COMPLETED', timeout: 1m0s)",
     .kind = WaitFailure::kTimeout,
     .elapsed = 65s,
     .calls = 3},
    {.name = "an error in the grace period is appended to the timeout",
     .steps = {{"SCHEDULED"}, {"SCHEDULED"},
               {.state = "FAILED", .error = "cluster exploded", .takes = 20s}},
     .settings = kOneMinute,
     .error = "timeout while waiting for state to become 'COMPLETED, READY' (last state: "
              "'FAILED', timeout: 1m0s): cluster exploded",
     .kind = WaitFailure::kTimeout,
     .elapsed = 65s,
     .calls = 3},
    {.name = "an error without a state in the grace period",
     .steps = {{"SCHEDULED"}, {"SCHEDULED"},
               {.state = "", .error = "connection reset", .takes = 20s}},
     .settings = kOneMinute,
     .error = "timeout while waiting for state to become 'COMPLETED, READY' (timeout: 1m0s): "
              "connection reset",
     .kind = WaitFailure::kTimeout,
     .elapsed = 65s,
     .calls = 3},
    {.name = "without a poll interval the pause doubles from 200ms up to 10s",
     .steps = {{"SCHEDULED"}, {"SCHEDULED"}, {"SCHEDULED"}, {"SCHEDULED"}, {"SCHEDULED"},
               {"SCHEDULED"}, {"SCHEDULED"}, {"READY"}},
     .settings = kBackoff,
     .elapsed = 200ms + 400ms + 800ms + 1600ms + 3200ms + 6400ms + 10s,
     .calls = 8},
    {.name = "the pause is at least the minimum timeout",
     .steps = {{"SCHEDULED"}, {"SCHEDULED"}, {"SCHEDULED"}, {"SCHEDULED"}, {"READY"}},
     .settings = {.delay = 0s, .poll = 0s, .minTimeout = 2s, .occurrences = 1},
     .elapsed = 2s + 4s + 8s + 10s,
     .calls = 5},
    {.name = "the pause does not grow while a target is counted",
     .steps = {{"SCHEDULED"}, {"READY"}, {"READY"}},
     .settings = {.delay = 0s, .poll = 0s, .occurrences = 2},
     .elapsed = 400ms,
     .calls = 3},
    {.name = "a poll interval of 180s or more is not used",
     .steps = {{"SCHEDULED"}, {"READY"}},
     .settings = {.delay = 0s, .poll = 180s, .occurrences = 1},
     .elapsed = 200ms,
     .calls = 2},
    {.name = "stop before the first refresh",
     .steps = {{"SCHEDULED"}},
     .stopAt = 0s,
     .error = kInterrupted,
     .kind = WaitFailure::kInterrupted,
     .elapsed = 0s,
     .calls = 0},
    {.name = "stop during the delay",
     .steps = {{"SCHEDULED"}},
     .stopAt = 5s,
     .error = kInterrupted,
     .kind = WaitFailure::kInterrupted,
     .elapsed = 5s,
     .calls = 0},
    {.name = "stop during a poll interval",
     .steps = {{"SCHEDULED"}},
     .stopAt = 20s,
     .error = kInterruptedScheduled,
     .kind = WaitFailure::kInterrupted,
     .elapsed = 20s,
     .calls = 1},
    {.name = "stop while a refresh runs",
     .steps = {{"SCHEDULED"}, {.state = "READY", .takes = 1h}},
     .stopAt = 40s,
     .error = kInterruptedScheduled,
     .kind = WaitFailure::kInterrupted,
     .elapsed = 40s,
     .calls = 2},
    {.name = "stop in the grace period",
     .steps = {{"SCHEDULED"}, {"SCHEDULED"}, {.state = "READY", .takes = 50s}},
     .settings = kOneMinute,
     .stopAt = 70s,
     .error = kInterruptedScheduled,
     .kind = WaitFailure::kInterrupted,
     .elapsed = 70s,
     .calls = 3},
};

// Collects the log entries written during a test, so that a row can require one of them.
class StateWaiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink([this](std::string_view entry) {
      // Some tests run waits on threads of their own, so entries may arrive from outside the
      // test's thread.
      std::lock_guard<std::mutex> lock(mutex_);
      log_.emplace_back(entry);
    });
  }
  // The sink captures this fixture, so it must be removed before the fixture is destroyed.
  void TearDown() override { log::SetSink(nullptr); }

  bool logged(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(log_.begin(), log_.end(),
                       [&](const std::string& e) { return e.find(text) != std::string::npos; });
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> log_;
};

// Each scripted refresh sequence ends at the exact virtual time, after the
// exact number of refreshes, with the exact outcome.
TEST_F(StateWaiterTest, ScriptedRefreshSequences) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clock, signal and script are new for each row, so virtual time and the counters start from
    // zero.
    FakeClock clock;
    auto stop = std::make_shared<StopSignal>();
    if (c.stopAt) clock.at(*c.stopAt, [stop] { stop->cancel(); });
    auto script = std::make_shared<Script>(c.steps);

    // The waiter is a temporary and is gone after this line, while an abandoned refresh may still
    // be running.
    auto result = MakeWaiter(clock, c.settings, script, stop).WaitForState();

    // Compared as text, so that a failure prints readable durations.
    EXPECT_EQ(FormatDuration(clock.elapsed()), FormatDuration(c.elapsed));
    EXPECT_EQ(script->calls, c.calls);
    if (c.logLine != nullptr) {
      EXPECT_TRUE(logged(c.logLine)) << c.logLine;
    }
    if (c.error == nullptr) {
      // A failed ASSERT leaves the whole test, so the rows after this one do not run.
      ASSERT_TRUE(result.ok()) << result.error().message();
      // The step that the last refresh played, found with the same cap as in Scripted: three calls
      // on a single step give index 0.
      const bool found = c.steps[std::min<size_t>(c.calls, c.steps.size()) - 1].found;
      if (found) {
        ASSERT_TRUE(result->has_value());
        // The first star opens the Result, the second the optional value. Equality with the call
        // count shows that the value comes from the last refresh, not an earlier one.
        EXPECT_EQ(**result, c.calls);
      } else {
        // A wait without targets succeeds with no value, because the resource is gone.
        EXPECT_FALSE(result->has_value());
      }
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.error);
    if (c.kind) {
      ASSERT_NE(result.error().detailAs<WaitFailed>(), nullptr);
      EXPECT_EQ(result.error().detailAs<WaitFailed>()->kind, *c.kind);
    } else {
      // The refresh's own error, unchanged.
      ASSERT_NE(result.error().detailAs<RefreshFailed>(), nullptr);
      EXPECT_EQ(result.error().detailAs<RefreshFailed>()->code, 42);
    }
  }
}

// A refresh abandoned after the grace period finishes later on its own; its
// result goes nowhere and it touches nothing that the wait owned.
TEST_F(StateWaiterTest, AbandonedRefreshFinishesLater) {
  FakeClock clock;
  auto script = std::make_shared<Script>(
      std::vector<Step>{{"SCHEDULED"}, {"SCHEDULED"}, {.state = "READY", .takes = 50s}});
  {
    auto result = MakeWaiter(clock, kOneMinute, script, nullptr).WaitForState();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().detailAs<WaitFailed>()->kind, WaitFailure::kTimeout);
  }
  // The wait gave up at 90s, but the third refresh, started at 45s, sleeps until 95s.
  EXPECT_EQ(script->returned, 2);

  // Moves the time from 90s to 100s, past the 95s at which the abandoned refresh returns.
  clock.sleepFor(10s);
  EXPECT_EQ(FormatDuration(clock.elapsed()), "1m40s");
  EXPECT_EQ(script->returned, 3);
}

// Two waits on one virtual timeline: one whose refresh hangs and that Stop
// ends, and one that succeeds meanwhile on its own schedule.
TEST_F(StateWaiterTest, TwoWaitsAtOnceAreIndependent) {
  FakeClock clock(2);
  auto fast = std::make_shared<Script>(std::vector<Step>{{"READY"}});
  // With the 10s delay and poll given below, the first refresh runs at 10s and the second starts
  // at 20s and hangs, so the stop at 30s meets it in progress.
  auto stuck = std::make_shared<Script>(
      std::vector<Step>{{"SCHEDULED"}, {.state = "READY", .takes = 1h}});
  auto stopFast = std::make_shared<StopSignal>();
  auto stopStuck = std::make_shared<StopSignal>();
  clock.at(30s, [stopStuck] { stopStuck->cancel(); });

  struct Outcome {
    // The outer optional is empty until the thread stores its outcome; the inner one is the value
    // of the wait itself.
    std::optional<Result<std::optional<int>>> result;
    Duration elapsed{};
  };
  Outcome a;
  Outcome b;
  const auto run = [&clock](StateWaiter<int> waiter, Outcome& out) {
    return std::thread([&clock, waiter = std::move(waiter), &out] {
      out.result.emplace(waiter.WaitForState());
      // Read before leave(), while this thread still takes part in the shared clock.
      out.elapsed = clock.elapsed();
      clock.leave();
    });
  };
  std::thread ta = run(MakeWaiter(clock, {}, fast, stopFast), a);
  std::thread tb = run(MakeWaiter(clock, {.delay = 10s, .poll = 10s}, stuck, stopStuck), b);
  // Both joins must come before the outcomes are read: the threads write them through references
  // and without a lock.
  ta.join();
  tb.join();

  ASSERT_TRUE(a.result->ok()) << a.result->error().message();
  EXPECT_EQ(a.result->value(), 3);
  EXPECT_EQ(FormatDuration(a.elapsed), "45s");
  ASSERT_FALSE(b.result->ok());
  EXPECT_EQ(b.result->error().message(), kInterruptedScheduled);
  EXPECT_EQ(FormatDuration(b.elapsed), "30s");
  EXPECT_FALSE(stopFast->cancelled());
}

// In real time, Stop ends a wait whose refresh is blocked, and the refresh
// finishes afterwards on its own thread.
TEST_F(StateWaiterTest, RealTimeStopEndsWaitWithBlockedRefresh) {
  std::promise<void> started;
  std::promise<void> release;
  // A shared future can be copied into the refresh function, which a plain std::future does not
  // allow.
  std::shared_future<void> released = release.get_future().share();
  // Shared with the refresh, which may still be inside set_value() when the test has seen the
  // result and its locals go away.
  auto finished = std::make_shared<std::promise<void>>();
  auto stop = std::make_shared<StopSignal>();

  StateWaiter<int> waiter;
  waiter.pending = {"SCHEDULED"};
  waiter.target = {"READY"};
  waiter.timeout = 1h;
  waiter.stop = stop;
  waiter.refresh = [&started, released, finished] {
    // A promise can be set only once, so this refresh must not run a second time; the stop during
    // the first call ends the wait before that.
    started.set_value();
    released.wait();
    finished->set_value();
    return RefreshResult<int>{1, "READY", std::nullopt};
  };
  auto waiting = std::async(std::launch::async, [&waiter] { return waiter.WaitForState(); });
  // Makes sure that the refresh is running and blocked before the stop comes.
  started.get_future().wait();
  stop->cancel();
  // Has to return while the refresh is still blocked, as the release comes only afterwards. A wait
  // that joined its refresh would hang here.
  auto result = waiting.get();
  release.set_value();
  // Keeps the test's locals alive until the refresh has finished with `started`, which it holds by
  // reference.
  finished->get_future().wait();

  ASSERT_FALSE(result.ok());
  // No last state is named, since the only refresh had not returned when the stop came.
  EXPECT_EQ(result.error().message(),
            "interrupted while waiting for state to become 'READY': the host asked the "
            "provider to stop");
}

// In real time, a refresh that reaches the target at once ends the wait.
TEST_F(StateWaiterTest, RealTimeWaitWithoutPause) {
  StateWaiter<std::string> waiter;
  // Pending states, delay and poll interval keep the waiter's defaults; the refresh gives the
  // target state on its first call.
  waiter.target = {"READY"};
  waiter.timeout = 1h;
  waiter.refresh = [] { return RefreshResult<std::string>{std::string("cluster"), "READY", std::nullopt}; };
  auto result = waiter.WaitForState();
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->value(), "cluster");
}

}  // namespace
}  // namespace orv
