#include "provider/service_call.h"

#include <mutex>
#include <optional>

#include "base/stop.h"

namespace provider {

apiclient::RequestContext WriteContext(const orv::tf::Instance& instance) {
  apiclient::RequestContext context;
  std::shared_ptr<orv::StopSignal> stop = instance.stopSignal();
  if (!stop) return context;
  // The transfer asks about once a second: the grace counts from the first
  // time it sees the stop.
  struct Grace {
    std::shared_ptr<orv::StopSignal> stop;
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> seen;
  };
  auto grace = std::make_shared<Grace>();
  grace->stop = std::move(stop);
  context.done = [grace] {
    if (!grace->stop->cancelled()) return false;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(grace->mutex);
    if (!grace->seen) grace->seen = now;
    return now - *grace->seen >= kWriteGraceAfterStop;
  };
  context.doneReason = std::string(kStoppedByHost) + ", and the request did not end within " +
                       std::to_string(kWriteGraceAfterStop.count()) + " s of it: it was abandoned";
  return context;
}

apiclient::RequestContext ReadContext(const orv::tf::Instance& instance) {
  apiclient::RequestContext context;
  if (std::shared_ptr<orv::StopSignal> stop = instance.stopSignal()) {
    context.done = [stop] { return stop->cancelled(); };
    context.doneReason = kStoppedByHost;
  }
  return context;
}

bool AnsweredNotFound(const orv::Error& error) {
  const FailedCall* failed = error.detailAs<FailedCall>();
  return failed && failed->httpStatus == 404;
}

orv::Error ReportFailure(const orv::Error& error, const apiclient::ApiResponse* response) {
  orv::Error unwrapped = unwrapAPIError(error);
  orv::log::Print(unwrapped.message());
  return orv::Error(unwrapped.message(), FailedCall{response ? response->StatusCode : 0,
                                                    error.detailAs<apiclient::OutcomeUnknown>() != nullptr});
}

orv::Error WithCreateCheck(orv::Error error, const std::string& what) {
  const FailedCall* failed = error.detailAs<FailedCall>();
  if (!failed || !failed->outcomeUnknown) return error;
  std::string text = error.message() + ". Before the next apply, check at the service whether " + what +
                     " exists: if it does, import it rather than create another";
  return orv::Error(std::move(text), *failed);
}

orv::Status SetCreatedId(orv::tf::Instance& instance, std::string id, std::string_view operation) {
  if (id.empty()) {
    orv::Error error(std::string(operation) + ": the service's answer carries no id");
    orv::log::Print(error.message());
    return error;
  }
  instance.SetId(std::move(id));
  return orv::Ok();
}

}  // namespace provider
