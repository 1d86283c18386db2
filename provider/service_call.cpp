/*
 * Builds the stop-aware contexts of reads and writes, decides whether a failed GET is sent again
 * and after what pause, and shapes failures into errors that callbacks can inspect. A read passes
 * each failed attempt to ReadRetries::AfterFailure; a write is sent once. Either way a final
 * failure goes through ReportFailure, which attaches the FailedCall detail. AnsweredNotFound and
 * CreateFailed depend on that detail, so they work only on errors that have been through it.
 */
#include "provider/service_call.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <iomanip>
#include <locale>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/stop.h"
#include "provider/random.h"

namespace provider {

apiclient::RequestContext WriteContext(const orv::tf::Instance& instance) {
  apiclient::RequestContext context;
  std::shared_ptr<orv::StopSignal> stop = instance.stopSignal();
  // Without a stop signal the context keeps its defaults and no grace applies.
  if (!stop) return context;
  // The transfer asks about once a second, on the thread that sends the
  // write: the grace counts from the first time it sees the stop.
  context.done = [stop = std::move(stop), seen = std::optional<std::chrono::steady_clock::time_point>()]() mutable {
    if (!stop->cancelled()) return false;
    const auto now = std::chrono::steady_clock::now();
    // Set once and kept in the closure, so later polls measure from the same moment: a stop first
    // seen at second 10 lets the write run until second 40.
    if (!seen) seen = now;
    return now - *seen >= kWriteGraceAfterStop;
  };
  context.doneReason = std::string(kStoppedByHost) + ", and the request did not end within " +
                       std::to_string(kWriteGraceAfterStop.count()) + " s of it: it was abandoned";
  return context;
}

ReadCall ReadContext(const orv::tf::Instance& instance) {
  ReadCall call;
  if (std::shared_ptr<orv::StopSignal> stop = instance.stopSignal()) {
    // The lambda copies the pointer, so this must stay ahead of the move below; after it, the
    // lambda would hold null and crash when polled.
    call.context.done = [stop] { return stop->cancelled(); };
    call.context.doneReason = kStoppedByHost;
    call.stop = std::move(stop);
  }
  return call;
}

namespace {

// A 500 is not in the set, so it ends a read at the first attempt.
bool TransientStatus(long status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// "1.2 s"
std::string Seconds(orv::Duration d) {
  // Cut, not rounded: 1290 ms gives 12 tenths, shown as "1.2 s".
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since 1970.
std::optional<int64_t> HttpDate(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  // The classic locale makes the English day and month names parse whatever the process's global
  // locale is.
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S GMT");
  if (in.fail()) return std::nullopt;
  // timegm takes the fields as UTC; mktime would shift them by the local time zone.
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

std::optional<orv::Duration> RetryAfter(const apiclient::ApiResponse& response) {
  const std::string value = response.HeaderValue("Retry-After");
  if (value.empty()) return std::nullopt;
  int64_t seconds = 0;
  // Only plain digits count as seconds. "-5" or "1.5" goes to the date branch, fails to parse
  // there and yields nullopt.
  if (value.find_first_not_of("0123456789") == std::string::npos) {
    // Longer than the longest pause taken: no need to read all its digits.
    seconds = value.size() > 6 ? kLongestRetryAfter.count() : std::stoll(value);
  } else {
    const std::optional<int64_t> at = HttpDate(value);
    // Both times come from the answer, so an error in the local clock cancels out. A Date of
    // 08:49:37 with a Retry-After of 08:50:07 gives 30 s; a date already past gives 0.
    const std::optional<int64_t> sent = HttpDate(response.HeaderValue("Date"));
    if (!at || !sent) return std::nullopt;
    seconds = std::max<int64_t>(*at - *sent, 0);
  }
  return std::chrono::seconds(std::min<int64_t>(seconds, kLongestRetryAfter.count()));
}

orv::Duration RetryDelay(int64_t failedAttempt, std::optional<orv::Duration> retryAfter, double jitter) {
  // The service's own pause is used without jitter or doubling; a Retry-After of 0 becomes 1 s.
  if (retryAfter) return std::max<orv::Duration>(*retryAfter, kShortestRetryPause);
  constexpr int64_t kLongestDoubling = 5;  // 32 s, cut to 30 s
  // Clamping the exponent also keeps the shift below from overflowing at high attempt numbers.
  // Attempt 3 means 2 doublings, so 4 s: jitter 0 makes it 3.2 s, jitter 0.5 leaves 4 s. From
  // attempt 6 on the base is 30 s.
  const int64_t doublings = std::clamp<int64_t>(failedAttempt - 1, 0, kLongestDoubling);
  const std::chrono::milliseconds base = std::min<std::chrono::milliseconds>(
      std::chrono::seconds(1) * (int64_t{1} << doublings), std::chrono::seconds(30));
  const double spread = 0.8 + 0.4 * std::clamp(jitter, 0.0, 1.0);
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(base.count()) * spread));
}

NextAttempt ReadRetries::AfterFailure(std::string_view method, std::string_view path, bool sent,
                                      const apiclient::ApiResponse* response, const orv::Error& error) {
  ++failed_;
  // Only a GET that went out and met no answer or a transient one is sent again;
  // an answer that came but could not be used would come the same again.
  if (method != "GET" || !sent || (response && !TransientStatus(response->StatusCode)) ||
      error.detailAs<apiclient::AnswerUnusable>()) {
    return NextAttempt::kNone;
  }
  if (call_.context.done && call_.context.done()) return NextAttempt::kNone;  // the read itself was stopped
  // With maxRetries 3, failures 1 to 3 may lead to another attempt and the fourth is final; with 0
  // the first one is.
  if (failed_ > config_.maxRetries) return NextAttempt::kNone;
  // The test keeps the + 1 from overflowing when maxRetries is the largest int64_t.
  const int64_t attempts = config_.maxRetries < INT64_MAX ? config_.maxRetries + 1 : INT64_MAX;
  const std::string failure = std::string(method) + " " + std::string(path) + ": attempt " +
                              std::to_string(failed_) + " of " + std::to_string(attempts) + " failed (" +
                              (response ? response->Status : unwrapAPIError(error).message()) + ")";
  const double jitter = config_.jitter ? config_.jitter()
                                       : static_cast<double>(RandomNonNegative() % 1'000'000) / 1'000'000.0;
  const orv::Duration delay = RetryDelay(failed_, response ? RetryAfter(*response) : std::nullopt, jitter);
  const orv::TimePoint next = config_.clock->now() + delay;
  // Checked before sleeping, so no time is spent on a pause whose next attempt would start too
  // late.
  if (call_.deadline && next > *call_.deadline) {
    orv::log::Print("[WARN] " + failure + "; no other fits in the wait's time left");
    return NextAttempt::kNone;
  }
  orv::log::Print("[WARN] " + failure + "; the next in " + Seconds(delay));
  std::shared_ptr<orv::Wakeup> wakeup = config_.sleeper->newWakeup();
  // Declared outside the if so that the subscription lasts through the sleep. The callback holds
  // its own reference to the wakeup.
  orv::StopSignal::Subscription onStop;
  if (call_.stop) onStop = call_.stop->subscribe([wakeup] { wakeup->ring(); });
  config_.sleeper->sleepUntil(next, *wakeup);
  // The sleep can end by time or by the stop's ring, so the signal is asked again to tell them
  // apart.
  if (call_.stop && call_.stop->cancelled()) return NextAttempt::kStopped;
  return NextAttempt::kAgain;
}

bool AnsweredNotFound(const orv::Error& error) {
  const FailedCall* failed = error.detailAs<FailedCall>();
  return failed && failed->httpStatus == 404;
}

orv::Error ReportFailure(const orv::Error& error, const apiclient::ApiResponse* response) {
  orv::Error unwrapped = unwrapAPIError(error);
  orv::log::Print(unwrapped.message());
  FailedCall failed;
  failed.httpStatus = response ? response->StatusCode : 0;
  // Read from the original error, before its detail is replaced by the FailedCall built here.
  failed.outcomeUnknown = error.detailAs<apiclient::OutcomeUnknown>() != nullptr;
  // An error with a 2xx status means the answer could not be used; its body is kept so
  // CreateFailed can look for an id. A null response gives status 0, so it is never dereferenced
  // here.
  if (failed.httpStatus / 100 == 2) failed.successBody = response->Body;
  return orv::Error(unwrapped.message(), std::move(failed));
}

namespace {

// The "id" member of an answer that did not decode as its record, if it can
// still be read: the first JSON value of the body (a second one after it is
// ignored), an object whose "id" is a text that names an object.
std::optional<std::string> IdStillReadable(const std::string& body) {
  std::istringstream in(body);
  nlohmann::json answer;
  try {
    in >> answer;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!answer.is_object()) return std::nullopt;
  const auto id = answer.find("id");
  // A numeric id, as in {"id": 7}, is refused as well as a missing one.
  if (id == answer.end() || !id->is_string() || !apiclient::NamesAnObject(id->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  return id->get<std::string>();
}

std::string CheckBeforeNextApply(const std::string& what) {
  return "Before the next apply, check at the service whether " + what +
         " exists: if it does, import it rather than create another";
}

}  // namespace

orv::Error CreateFailed(orv::tf::Instance& instance, orv::Error error, const CreateCall& create) {
  const FailedCall* failed = error.detailAs<FailedCall>();
  if (!failed) return error;
  // Tested before the status: a write without an answer has status 0, and the 2xx check below
  // would return it without the advice.
  if (failed->outcomeUnknown) {
    return orv::Error(error.message() + ". " + CheckBeforeNextApply(create.what), *failed);
  }
  if (failed->httpStatus / 100 != 2) return error;
  if (std::optional<std::string> id = IdStillReadable(failed->successBody)) {
    instance.SetId(*id);
    std::string text = error.message() + ". " + std::string(create.operation) +
                       ": the service answered that it created the object, with the id \"" + *id +
                       "\", but the rest of its answer cannot be read: the object is recorded under that id, "
                       "and the next apply replaces it; check it at the service";
    orv::log::Print(text);
    return orv::Error(std::move(text), *failed);
  }
  return orv::Error(error.message() + ". " + std::string(create.operation) +
                        ": the service answered that it created the object, but no id can be read from its "
                        "answer. " + CheckBeforeNextApply(create.what),
                    *failed);
}

orv::Status SetCreatedId(orv::tf::Instance& instance, std::string id, const CreateCall& create) {
  if (id.empty()) {
    orv::Error error(std::string(create.operation) + ": the service's answer carries no id");
    orv::log::Print(error.message());
    return error;
  }
  // Comes before SetId so that an unusable id never reaches the instance, where later requests
  // would pick it up.
  if (!apiclient::NamesAnObject(id)) {
    orv::Error error(std::string(create.operation) + ": the service's answer carries the id \"" + id +
                     "\", which no request can use, so nothing is recorded. " + CheckBeforeNextApply(create.what));
    orv::log::Print(error.message());
    return error;
  }
  instance.SetId(std::move(id));
  return orv::Ok();
}

}  // namespace provider
