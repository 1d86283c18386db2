#include "provider/service_call.h"

#include "base/stop.h"

namespace provider {

const apiclient::RequestContext& EmptyContext() {
  static const apiclient::RequestContext empty{};
  return empty;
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
  return orv::Error(unwrapped.message(), FailedCall{response ? response->StatusCode : 0});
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
