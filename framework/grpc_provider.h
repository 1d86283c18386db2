// The provider service of each protocol version, over the shared core.
#pragma once

#include <memory>

#include <grpcpp/grpcpp.h>

#include "framework/orphan.h"
#include "framework/provider_server.h"

namespace orv::tf {

// The gRPC service for protocol `version` (5 or 6); each call counts in `requests` while it runs.
std::unique_ptr<grpc::Service> MakeProviderService(int version, ProviderServer& core, RequestsInFlight& requests);

}  // namespace orv::tf
