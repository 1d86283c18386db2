// How every callback calls the service: a read's context ends on Stop, a
// write's never does; the configured token goes as "Authorization" and the
// client id in the operation's options; a failed call is reported through
// unwrapAPIError.
#pragma once

#include "apiclient/api_default.h"
#include "apiclient/codec.h"
#include "framework/log.h"
#include "provider/api_error.h"
#include "provider/provider_config.h"

namespace provider {

// The context of a write (POST, PATCH, PUT, DELETE): it carries nothing and
// never ends, so a write in flight when the host calls Stop is let finish and
// its result (a new cluster's id, say) is still recorded.
const apiclient::RequestContext& EmptyContext();

// The context of a read (GET): it ends when the host calls Stop, so a read in
// flight is abandoned and its call fails with the Stop error. It owns the
// stop signal it watches, so a detached poll may outlive the callback.
apiclient::RequestContext ReadContext(const orv::tf::InstanceData& data);

// The text of a read abandoned because the host called Stop.
inline constexpr const char* kStoppedByHost = "the host asked the provider to stop";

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

// The id in a create's answer. An answer without one (an empty body, no
// "id", an empty "id") cannot be recorded: an error that names the operation,
// logged as one plain line.
orv::Result<std::string> CreatedId(std::string id, std::string_view operation);

// Runs the read that ends a create or an update. A failed read there keeps
// the id, so the host records the object (tainted after a create) instead of
// losing one that exists at the service.
orv::Status ReadKeepingId(orv::Status (*read)(orv::tf::InstanceData&, const orv::tf::ProviderMeta&),
                          orv::tf::InstanceData& data, const orv::tf::ProviderMeta& meta);

// The HTTP response as one log line: status, protocol and headers only.
void LogResponse(const apiclient::ApiResult<auto>& result) {
  if (result.response) orv::log::Print(result.response->String());
}

}  // namespace provider
