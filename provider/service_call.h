// How every callback calls the service: an empty request context that never
// ends, the configured token as "Authorization" and the client id in the
// operation's options; a failed call is reported through unwrapAPIError.
#pragma once

#include "apiclient/api_default.h"
#include "apiclient/codec.h"
#include "framework/log.h"
#include "provider/api_error.h"
#include "provider/provider_config.h"

namespace provider {

// The context every callback passes: it carries nothing and never ends.
const apiclient::RequestContext& EmptyContext();

// A fresh options record with OrvClientId set to the client id.
template <class Opts>
Opts ClientOptions(const Config& config) {
  Opts options;
  options.OrvClientId = config.clientID;
  return options;
}

// The unwrapped error of a failed call, logged as one plain line; none on success.
template <class T>
std::optional<orv::Error> ReportedFailure(const apiclient::ApiResult<T>& result) {
  if (!result.error) return std::nullopt;
  orv::Error error = unwrapAPIError(*result.error);
  orv::log::Print(error.message());
  return error;
}

// The HTTP response as one log line: status, protocol and headers only.
void LogResponse(const apiclient::ApiResult<auto>& result) {
  if (result.response) orv::log::Print(result.response->String());
}

}  // namespace provider
