/*
 * Answers the plugin protocol's gRPC calls for versions 5 and 6 by passing them to one shared
 * ProviderServer. Macros write the handlers: each opens a RequestsInFlight scope, hands the
 * request to an adapter function or straight to the core, and returns an OK status. What the core
 * finds wrong thus travels as diagnostics inside the answer, not as a failed gRPC status. The two
 * service classes differ in method and message names and hold only references, and
 * MakeProviderService picks one of them.
 */
#include "framework/grpc_provider.h"

#include "framework/grpc_adapter.h"
#include "proto/tfplugin5.grpc.pb.h"
#include "proto/tfplugin6.grpc.pb.h"

namespace orv::tf {
namespace {

using grpc::ServerContext;
using grpc::Status;

// The RPCs whose names and messages are the same in both versions.
#define ORV_SAME_RPC(Method, Pkg, Message, Call)                                         \
  Status Method(ServerContext*, const Pkg::Message::Request* request,                    \
                Pkg::Message::Response* response) override {                            \
    const RequestsInFlight::Scope inFlight(requests_);                                   \
    Call;                                                                                \
    return Status::OK;                                                                   \
  }

// Expands inside a service class that has members named core_ and requests_. Pkg picks the
// protobuf package, so each adapter call here must compile against the messages of both versions.
// ListResource is written out because it streams events through a writer instead of filling one
// response, so ORV_SAME_RPC's signature does not fit; it must take the in-flight scope itself, and
// holds it until the whole stream has been written. The (void)request casts keep handlers that
// ignore their request free of unused-parameter warnings.
#define ORV_SHARED_RPCS(Pkg)                                                                               \
  ORV_SAME_RPC(GetMetadata, Pkg, ProviderMetadata, (void)request; adapter::GetMetadata(core_, response))         \
  ORV_SAME_RPC(GetResourceIdentitySchemas, Pkg, GetResourceIdentitySchemas,                                \
               (void)request; adapter::GetResourceIdentitySchemas(core_, response))                         \
  ORV_SAME_RPC(UpgradeResourceIdentity, Pkg, UpgradeResourceIdentity,                                      \
               adapter::UpgradeResourceIdentity(core_, *request, response))                                 \
  ORV_SAME_RPC(UpgradeResourceState, Pkg, UpgradeResourceState,                                            \
               adapter::UpgradeResourceState(core_, *request, response))                                    \
  ORV_SAME_RPC(ReadResource, Pkg, ReadResource, adapter::ReadResource(core_, *request, response))           \
  ORV_SAME_RPC(PlanResourceChange, Pkg, PlanResourceChange,                                                \
               adapter::PlanResourceChange(core_, *request, response))                                      \
  ORV_SAME_RPC(ApplyResourceChange, Pkg, ApplyResourceChange,                                              \
               adapter::ApplyResourceChange(core_, *request, response))                                     \
  ORV_SAME_RPC(ImportResourceState, Pkg, ImportResourceState,                                              \
               adapter::ImportResourceState(core_, *request, response))                                     \
  ORV_SAME_RPC(ReadDataSource, Pkg, ReadDataSource, adapter::ReadDataSource(core_, *request, response))        \
  ORV_SAME_RPC(ValidateListResourceConfig, Pkg, ValidateListResourceConfig,                                \
               adapter::FillDiagnostics(response->mutable_diagnostics(),                                    \
                                        core_.validateListResourceConfig(                                   \
                                            request->type_name(),                                           \
                                            adapter::Wire(request->has_config(), request->config()))))      \
  Status ListResource(ServerContext*, const Pkg::ListResource::Request* request,                           \
                      grpc::ServerWriter<Pkg::ListResource::Event>* writer) override {                     \
    const RequestsInFlight::Scope inFlight(requests_);                                                      \
    adapter::ListResource(core_, *request, writer);                                                         \
    return Status::OK;                                                                                      \
  }

// Validation answers only with diagnostics.
#define ORV_VALIDATE_RPC(Method, Pkg, Message, CoreCall)                                       \
  ORV_SAME_RPC(Method, Pkg, Message,                                                           \
               adapter::FillDiagnostics(response->mutable_diagnostics(),                       \
                                        CoreCall(adapter::Wire(request->has_config(), request->config()))))

// Version 5 of the service. Its own method names lead to the same core calls as version 6's, so a
// change of behaviour belongs in the core or the adapter, while a change here reaches one protocol
// only.
class ProviderV5 final : public tfplugin5::Provider::Service {
 public:
  // Neither argument is copied or owned: both must outlive the service and any call still running
  // on it.
  ProviderV5(ProviderServer& core, RequestsInFlight& requests) : core_(core), requests_(requests) {}

  // Two methods below do not follow the common pattern. GetSchema's messages are named
  // GetProviderSchema, hence the separate Method and Message arguments. PrepareProviderConfig also
  // sends the configuration back unchanged, even when validation found errors; a request without
  // one leaves prepared_config unset.
  ORV_SHARED_RPCS(tfplugin5)
  ORV_SAME_RPC(GetSchema, tfplugin5, GetProviderSchema, (void)request; adapter::GetProviderSchema(core_, response))
  ORV_SAME_RPC(PrepareProviderConfig, tfplugin5, PrepareProviderConfig,
               adapter::FillDiagnostics(response->mutable_diagnostics(),
                                        core_.validateProviderConfig(
                                            adapter::Wire(request->has_config(), request->config())));
               if (request->has_config()) *response->mutable_prepared_config() = request->config())
  ORV_VALIDATE_RPC(ValidateResourceTypeConfig, tfplugin5, ValidateResourceTypeConfig,
                   [&](const WireValue& w) {
                     // The lambda runs at once, within the handler, so capturing request by
                     // reference is sound. It exists to add the type name and the host's
                     // capabilities to the one value that ORV_VALIDATE_RPC passes.
                     return core_.validateResourceConfig(request->type_name(), w, adapter::CapabilitiesOf(*request));
                   })
  ORV_VALIDATE_RPC(ValidateDataSourceConfig, tfplugin5, ValidateDataSourceConfig,
                   [&](const WireValue& w) { return core_.validateDataSourceConfig(request->type_name(), w); })
  ORV_VALIDATE_RPC(Configure, tfplugin5, Configure, [&](const WireValue& w) { return core_.configure(w); })
  ORV_SAME_RPC(Stop, tfplugin5, Stop, (void)request; (void)response; core_.stop())

 private:
  ProviderServer& core_;
  // A scope on this counter is the first statement of each handler, so the call is counted before
  // the core sees it and until the handler is left, also by an exception. Stop is counted like the
  // others.
  RequestsInFlight& requests_;
};

// Version 6 of the service. Its provider validation answers with diagnostics alone and has no
// prepared configuration to return, so it fits ORV_VALIDATE_RPC where version 5 needs a body of
// its own.
class ProviderV6 final : public tfplugin6::Provider::Service {
 public:
  ProviderV6(ProviderServer& core, RequestsInFlight& requests) : core_(core), requests_(requests) {}

  ORV_SHARED_RPCS(tfplugin6)
  ORV_SAME_RPC(GetProviderSchema, tfplugin6, GetProviderSchema,
               (void)request; adapter::GetProviderSchema(core_, response))
  ORV_VALIDATE_RPC(ValidateProviderConfig, tfplugin6, ValidateProviderConfig,
                   [&](const WireValue& w) { return core_.validateProviderConfig(w); })
  ORV_VALIDATE_RPC(ValidateResourceConfig, tfplugin6, ValidateResourceConfig,
                   [&](const WireValue& w) {
                     return core_.validateResourceConfig(request->type_name(), w, adapter::CapabilitiesOf(*request));
                   })
  ORV_VALIDATE_RPC(ValidateDataResourceConfig, tfplugin6, ValidateDataResourceConfig,
                   [&](const WireValue& w) { return core_.validateDataSourceConfig(request->type_name(), w); })
  ORV_VALIDATE_RPC(ConfigureProvider, tfplugin6, ConfigureProvider,
                   [&](const WireValue& w) { return core_.configure(w); })
  ORV_SAME_RPC(StopProvider, tfplugin6, StopProvider, (void)request; (void)response; core_.stop())

 private:
  ProviderServer& core_;
  RequestsInFlight& requests_;
};

}  // namespace

// The caller owns the returned service, but not what it refers to. The version is expected to come
// from NegotiateProtocolVersion, which yields only 5 or 6: a host list of "5,6" gives 6 and so
// ProviderV6, while a null list gives 5.
std::unique_ptr<grpc::Service> MakeProviderService(int version, ProviderServer& core, RequestsInFlight& requests) {
  if (version == 6) return std::make_unique<ProviderV6>(core, requests);
  // Any number other than 6 ends here, so a further protocol version needs its own branch above.
  return std::make_unique<ProviderV5>(core, requests);
}

}  // namespace orv::tf
