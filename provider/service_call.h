// How every callback calls the service. A callback names the operation and
// the values that differ (path values, then the body); this layer adds the
// provider's configuration, the token as "Authorization", the client id in
// the operation's options and the request context, and reports a failure
// once, through unwrapAPIError and one plain log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "apiclient/api_default.h"
#include "apiclient/client.h"
#include "apiclient/codec.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/stop.h"
#include "provider/api_error.h"
#include "framework/diagnostics.h"
#include "framework/instance_data.h"
#include "provider/provider_config.h"

namespace provider {

using Api = apiclient::DefaultApiService;

// The context of a write (POST, PATCH, PUT, DELETE): a write in flight when
// the host calls Stop is let finish, so that its result (a new cluster's id,
// say) is still recorded, but for kWriteGraceAfterStop at most; then it is
// abandoned, and its error says that the service may have acted on it.
apiclient::RequestContext WriteContext(const orv::tf::Instance& instance);
inline constexpr std::chrono::seconds kWriteGraceAfterStop{30};

// A read (GET): its request context ends when the host calls Stop, so a read
// in flight is abandoned and its call fails with the Stop error. It owns the
// stop signal it watches, so a detached poll may outlive the callback.
struct ReadCall {
  apiclient::RequestContext context;
  std::shared_ptr<orv::StopSignal> stop;  // ends a back-off between attempts at once
  std::optional<orv::TimePoint> deadline;  // no attempt is put off past it: a wait's end
};
ReadCall ReadContext(const orv::tf::Instance& instance);

// What a read's failed attempt leads to.
enum class NextAttempt { kNone, kAgain, kStopped };

// A read's attempts: one that meets no answer or a transient status (429,
// 502, 503, 504) is sent again after a back-off, up to config.maxRetries
// times. Anything but a GET, and any other answer, is final.
class ReadRetries {
 public:
  ReadRetries(const ConfiguredProvider& config, const ReadCall& call) : config_(config), call_(call) {}

  // After an attempt that failed: logs it and sleeps out the back-off when
  // another attempt follows.
  NextAttempt AfterFailure(std::string_view method, std::string_view path, bool sent,
                           const apiclient::ApiResponse* response, const orv::Error& error);

 private:
  const ConfiguredProvider& config_;
  const ReadCall& call_;
  int64_t failed_ = 0;
};

// The pause after failed attempt `failedAttempt` (1 for the first): the
// service's Retry-After when it gave one, but never under kShortestRetryPause,
// else about 1 s doubling per attempt up to 30 s, spread by `jitter` (in
// [0, 1)) over 80 % to 120 % of it.
orv::Duration RetryDelay(int64_t failedAttempt, std::optional<orv::Duration> retryAfter, double jitter);
inline constexpr std::chrono::seconds kLongestRetryAfter{60};
inline constexpr std::chrono::seconds kShortestRetryPause{1};

// The pause an answer's Retry-After asks for, in seconds or as an HTTP date
// (counted from the answer's Date), at most kLongestRetryAfter; nullopt when
// it has none that can be read.
std::optional<orv::Duration> RetryAfter(const apiclient::ApiResponse& response);

// The text of a read abandoned because the host called Stop.
inline constexpr const char* kStoppedByHost = "the host asked the provider to stop";

// A fresh options record with OrvClientId set to the client id.
template <class Opts>
Opts ClientOptions(const ConfiguredProvider& config) {
  Opts options;
  options.OrvClientId = config.clientID;
  return options;
}

// Calls `operation` once with `values` (its path values, then its body if it
// takes one), the configured token and the client id's options. Nothing is
// logged.
template <class T, class... Params, class... Values>
apiclient::ApiResult<T> Invoke(const ConfiguredProvider& config, const apiclient::RequestContext& context,
                               apiclient::ApiResult<T> (Api::*operation)(const apiclient::RequestContext*, Params...),
                               const Values&... values) {
  using ParamList = std::tuple<Params...>;
  constexpr std::size_t kParams = sizeof...(Params);
  static_assert(kParams == sizeof...(Values) + 2, "pass the path values and the body; the token and options are added");
  using Opts = std::remove_cvref_t<std::remove_pointer_t<std::tuple_element_t<kParams - 1, ParamList>>>;
  constexpr bool kTakesBody = !std::is_same_v<std::remove_cvref_t<std::tuple_element_t<kParams - 2, ParamList>>,
                                              std::string>;
  const Opts options = ClientOptions<Opts>(config);
  Api& api = config.apiClient->DefaultApi;
  if constexpr (kTakesBody) {
    const auto all = std::tie(values...);
    return [&]<std::size_t... Path>(std::index_sequence<Path...>) {
      return (api.*operation)(&context, std::get<Path>(all)..., config.token, std::get<sizeof...(Path)>(all),
                              &options);
    }(std::make_index_sequence<sizeof...(Values) - 1>{});
  } else {
    return (api.*operation)(&context, values..., config.token, &options);
  }
}

// Sends a read, `attempt()` once per attempt, retried as ReadRetries says;
// only the attempts sent again are logged. Stop in a back-off fails it with
// the Stop error.
template <class Attempt>
auto Retried(const ConfiguredProvider& config, const ReadCall& call, const Attempt& attempt) {
  ReadRetries retries(config, call);
  for (;;) {
    auto result = attempt();
    if (!result.error) return result;
    switch (retries.AfterFailure(result.method, result.path, result.sent, result.response.get(), *result.error)) {
      case NextAttempt::kAgain:
        continue;
      case NextAttempt::kStopped:
        result.error = orv::Error(kStoppedByHost);
        result.response.reset();
        return result;
      case NextAttempt::kNone:
        return result;
    }
  }
}

// Calls a read's `operation` as Invoke above does, retried (see Retried).
template <class T, class... Params, class... Values>
apiclient::ApiResult<T> Invoke(const ConfiguredProvider& config, const ReadCall& call,
                               apiclient::ApiResult<T> (Api::*operation)(const apiclient::RequestContext*, Params...),
                               const Values&... values) {
  return Retried(config, call, [&] { return Invoke(config, call.context, operation, values...); });
}

// What a failed call's error carries besides its text.
struct FailedCall : orv::ErrorDetail {
  long httpStatus = 0;  // 0: no answer arrived
  bool outcomeUnknown = false;  // a write that went out unanswered: the service may have acted on it
  std::string successBody;  // a success answer's body that could not be decoded
};

// A create, as its messages name it: the operation, and the object as the
// user would look for it at the service ("an environment named \"x\"").
struct CreateCall {
  std::string_view operation;
  std::string what;
};

// The error of a create that failed. When the service answered success but
// its answer cannot be decoded, the new object's id is still read from it if
// it can be, and recorded: the host keeps the object (tainted) rather than
// lose one that exists. When it cannot, or when no answer came, the error
// says that the service may have made the object and what to check before
// the next apply. Other errors are returned as they are.
orv::Error CreateFailed(orv::tf::Instance& instance, orv::Error error, const CreateCall& create);

// Whether a call failed because the service answered 404.
bool AnsweredNotFound(const orv::Error& error);

// A successful call's answer, with the ways callbacks log it.
template <class T>
struct Answer {
  T value{};
  std::shared_ptr<apiclient::ApiResponse> response;

  // The HTTP response as one log line: status, protocol and headers only.
  void LogResponse() const {
    if (response) orv::log::Print(response->String());
  }
  // The record in the service client's dump form.
  void LogDump() const { orv::log::Print(apiclient::Dump(value)); }
  // The record as indented JSON without the members named in `leaveOut`;
  // a record that cannot be written is an error, logged as one plain line.
  orv::Status LogJson(std::span<const std::string_view> leaveOut = {}) const {
    auto json = apiclient::ToIndentedJson(value, leaveOut);
    if (!json.ok()) {
      orv::log::Print(json.error().message());
      return json.takeError();
    }
    orv::log::Print(*json);
    return orv::Ok();
  }
};

// A failed call as the host is told of it: unwrapped, logged as one plain
// line, with the HTTP status as the error's FailedCall detail.
orv::Error ReportFailure(const orv::Error& error, const apiclient::ApiResponse* response);

template <class T>
orv::Result<Answer<T>> Reported(apiclient::ApiResult<T>&& result) {
  if (result.error) return ReportFailure(*result.error, result.response.get());
  return Answer<T>{std::move(result.value), std::move(result.response)};
}

// A write from a callback (see WriteContext).
template <class Operation, class... Values>
auto Write(const orv::tf::Instance& instance, const ConfiguredProvider& config, Operation operation, const Values&... values) {
  return Reported(Invoke(config, WriteContext(instance), operation, values...));
}

// A read from a callback (see ReadContext): a data source's, or a refresh's below.
template <class Operation, class... Values>
auto Read(const orv::tf::Instance& instance, const ConfiguredProvider& config, Operation operation, const Values&... values) {
  return Reported(Invoke(config, ReadContext(instance), operation, values...));
}

// The read of a refresh. A failed one clears the id and returns the error, so
// the host keeps the state it had.
template <class Operation, class... Values>
auto Refresh(orv::tf::Instance& instance, const ConfiguredProvider& config, Operation operation, const Values&... values) {
  auto answer = Read(instance, config, operation, values...);
  if (!answer.ok()) instance.SetId("");
  return answer;
}

// Records the id in a create's answer. An answer without one (an empty body,
// no "id", an empty "id") cannot be recorded: an error that names the
// operation, logged as one plain line. Nor can "." or "..", which no request
// could use: the error also says what to check, as CreateFailed does.
orv::Status SetCreatedId(orv::tf::Instance& instance, std::string id, const CreateCall& create);

// Runs the read that ends a create or an update. A failed read there keeps
// the id, so the host records the object (tainted after a create) instead of
// losing one that exists at the service; so does a read that finds the object
// gone, which is an error here: it was just written.
template <class Model>
orv::Status ReadKeepingId(orv::tf::Diagnostics (*read)(Model&, orv::tf::Instance&, const ConfiguredProvider&), Model& model,
                          orv::tf::Instance& instance, const ConfiguredProvider& config) {
  const std::string id = instance.Id();
  const orv::tf::Diagnostics diagnostics = read(model, instance, config);
  const bool gone = instance.Id().empty();
  instance.SetId(id);
  for (const orv::tf::Diagnostic& d : diagnostics) {
    if (!d.warning) return orv::Error(d.summary);
  }
  if (gone) return orv::Error(instance.TypeName() + " \"" + id + "\" is gone at the service right after it was written");
  return orv::Ok();
}

}  // namespace provider
