/*
 * Starts a plugin process, reads its one-line handshake, and talks to it over gRPC in protocol 5
 * or 6. Launch spawns the binary, parses the line, drains the rest of standard output on a thread,
 * builds the channel from the handshake and picks the client for the version named there. The
 * client turns typed values into msgpack requests and decodes the answers with the types its
 * caller passes in. A failed call or an undecodable answer comes back as an Error, while what the
 * plugin itself reports mostly travels as diagnostics inside a successful result. The process
 * object owns the pid, the pipe and the thread, and its destructor ends them in that order of
 * need.
 */
#include "tools/testhost/plugin_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "framework/codec.h"
#include "framework/serve.h"
#include "base/base64.h"
#include "framework/tls_cert.h"
#include "proto/health.grpc.pb.h"
#include "proto/plugin.grpc.pb.h"
#include "proto/tfplugin5.grpc.pb.h"
#include "proto/tfplugin6.grpc.pb.h"

extern char** environ;

namespace testhost {

using orv::Error;
using orv::tf::AttributePath;
using orv::tf::PathStep;

// Attributes and nested blocks end up side by side in one object type, and nested blocks recurse.
// A block with attribute "name" and nested block "timeouts" holding "create" gives an object of
// name and timeouts, where timeouts is itself an object of create. Attributes go in first and
// emplace keeps the first entry, so an attribute wins over a block of the same name.
Type BlockSchemaInfo::objectType() const {
  std::map<std::string, Type> attrs;
  for (const auto& [name, a] : attributes) attrs.emplace(name, a.type);
  for (const auto& [name, b] : blocks) attrs.emplace(name, b.objectType());
  return Type::Object(std::move(attrs));
}

Type IdentitySchemaInfo::objectType() const {
  std::map<std::string, Type> attrs;
  for (const auto& [name, a] : attributes) attrs.emplace(name, a.type);
  return Type::Object(std::move(attrs));
}

// Joins the diagnostics with newlines and leaves none at the end. A warning with summary "a" and
// detail "b" reads "Warning: a: b"; with an empty detail it stops after the summary. No
// diagnostics give an empty string. Attribute paths are left out.
std::string DiagnosticsText(const Diagnostics& diagnostics) {
  std::string out;
  for (const auto& d : diagnostics) {
    if (!out.empty()) out += "\n";
    out += d.warning ? "Warning: " : "Error: ";
    out += d.summary;
    if (!d.detail.empty()) out += ": " + d.detail;
  }
  return out;
}

// Whatever is not marked as a warning counts as an error. An empty list has no errors.
bool HasErrors(const Diagnostics& diagnostics) {
  for (const auto& d : diagnostics) {
    if (!d.warning) return true;
  }
  return false;
}

// Splits the line at '|' into core version, protocol version, network, address, protocol and
// certificate. The first four are required; the last two keep the defaults of Handshake when they
// are missing. The protocol version is not judged here, as Launch decides which ones it has a
// client for. A core version that is not a number becomes 0 through atoi and is refused by the
// check against 1.
Result<Handshake> ParseHandshake(const std::string& line) {
  std::vector<std::string> parts;
  std::stringstream in(line);
  std::string part;
  while (std::getline(in, part, '|')) parts.push_back(part);
  // getline yields no field after a final separator, so the empty one is added by hand. It matters
  // for the count: six fields followed by '|' must make seven and be refused below, not pass as
  // six.
  if (!line.empty() && line.back() == '|') parts.push_back("");
  if (parts.size() < 4) return Error("Unrecognized remote plugin message: " + line);
  Handshake h;
  h.coreVersion = std::atoi(parts[0].c_str());
  h.protocolVersion = std::atoi(parts[1].c_str());
  h.network = parts[2];
  h.address = parts[3];
  if (parts.size() > 4) h.protocol = parts[4];
  if (parts.size() > 5) h.serverCertificate = parts[5];
  if (parts.size() > 6) return Error("unexpected multiplexing field in the handshake: " + line);
  if (h.coreVersion != 1) return Error("Incompatible core API version with plugin: " + line);
  if (h.network != "unix" && h.network != "tcp") return Error("Unknown address type: " + h.network);
  if (h.protocol != "grpc") return Error("Unsupported plugin protocol: " + h.protocol);
  return h;
}

namespace {

// Wire helpers shared by both protocol versions ---------------------------------

template <typename PbDiagnostics>
Diagnostics FromPb(const PbDiagnostics& pb) {
  Diagnostics out;
  for (const auto& d : pb) {
    orv::tf::Diagnostic diag;
    // The severity is compared with the WARNING constant of the message's own class, which lets
    // one template serve both protocol versions. Any other severity, an unset one included, is
    // treated as an error.
    diag.warning = d.severity() == std::remove_reference_t<decltype(d)>::WARNING;
    diag.summary = d.summary();
    diag.detail = d.detail();
    // The path is rebuilt step by step in its order. A step carries one selector at most, so at
    // most one of the three branches adds something, and a step without a selector adds nothing.
    for (const auto& step : d.attribute().steps()) {
      if (step.has_attribute_name()) diag.attribute.push_back({PathStep::Kind::Attribute, step.attribute_name(), 0});
      if (step.has_element_key_string())
        diag.attribute.push_back({PathStep::Kind::StringKey, step.element_key_string(), 0});
      if (step.has_element_key_int()) diag.attribute.push_back({PathStep::Kind::IntKey, {}, step.element_key_int()});
    }
    out.push_back(std::move(diag));
  }
  return out;
}

// The value is encoded before the message is touched, so a value that does not encode returns its
// error and sets no bytes. Callers give up on the request then and send nothing.
template <typename PbDynamicValue>
Status ToPb(PbDynamicValue* out, const Value& value, const Type& type) {
  auto bytes = orv::tf::EncodeMsgpack(value, type);
  if (!bytes.ok()) return bytes.error();
  out->set_msgpack(*bytes);
  return orv::Ok();
}

// Decodes a dynamic value in whichever of its two encodings the plugin used, trying msgpack first.
// An absent field and a field with both encodings empty both become a null of the wanted type, so
// callers that must tell these apart have to look at the presence flag themselves.
template <typename PbDynamicValue>
Result<Value> FromPb(bool present, const PbDynamicValue& pb, const Type& type) {
  if (!present) return Value::Null(type);
  if (!pb.msgpack().empty()) return orv::tf::DecodeMsgpack(pb.msgpack(), type);
  if (!pb.json().empty()) return orv::tf::DecodeJson(pb.json(), type);
  return Value::Null(type);
}

// Works on the block messages of both protocols and calls itself for nested blocks. The first
// attribute type that does not parse ends the whole conversion, also from deep inside, and the
// error names that attribute.
template <typename PbBlock>
Result<BlockSchemaInfo> FromPbBlock(const PbBlock& pb) {
  BlockSchemaInfo block;
  block.description = pb.description();
  block.markdown = pb.description_kind() == 1;
  for (const auto& a : pb.attributes()) {
    auto type = Type::FromJson(a.type());
    if (!type.ok()) return Error("attribute " + a.name() + ": " + type.error().message());
    AttributeSchemaInfo info;
    info.type = *type;
    info.required = a.required();
    info.optional = a.optional();
    info.computed = a.computed();
    info.sensitive = a.sensitive();
    info.writeOnly = a.write_only();
    info.description = a.description();
    info.markdown = a.description_kind() == 1;  // the protocol's StringKind MARKDOWN
    block.attributes.emplace(a.name(), std::move(info));
  }
  for (const auto& b : pb.block_types()) {
    auto nested = FromPbBlock(b.block());
    if (!nested.ok()) return nested;
    block.blocks.emplace(b.type_name(), std::move(*nested));
  }
  return block;
}

// Sets a ResourceIdentityData field; a null identity is not sent.
template <typename MutableIdentity>
Status IdentityToPb(MutableIdentity mutableIdentity, const IdentityArgument* identity) {
  // The caller passes a function instead of a pointer because a protobuf mutable accessor creates
  // the field when it is called. Taking the pointer up front would make the plugin see an identity
  // that is present but empty. Returning before the call leaves the field absent.
  if (!identity || identity->value.isNull()) return orv::Ok();
  return ToPb(mutableIdentity()->mutable_identity_data(), identity->value, identity->type);
}

// A ResourceIdentityData field as sent; null when absent or not asked for.
template <typename PbIdentityData>
Result<Value> IdentityFromPb(bool present, const PbIdentityData& pb, const Type* type) {
  // Without a type there is nothing to decode against, so an identity that the plugin sent anyway
  // is ignored here instead of failing the call.
  if (!type) return Value();
  return FromPb(present && pb.has_identity_data(), pb.identity_data(), *type);
}

// The numeric gRPC code comes before the message, so UNAVAILABLE from ReadResource reads
// "ReadResource failed: 14 ...". The method name is the caller's label, which is the same for both
// protocol versions even where the RPC is named differently.
Error RpcError(const char* method, const grpc::Status& status) {
  return Error(std::string(method) + " failed: " + std::to_string(status.error_code()) + " " +
               status.error_message());
}

// A gRPC client context serves a single call, so each request needs a new one. The deadline is an
// absolute time: it leaves room for slow applies, yet a plugin that never answers still ends in an
// error.
std::unique_ptr<grpc::ClientContext> Context() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::hours(2));
  return ctx;
}

// The two versions differ only in names: traits map them.
#define ORV_COMMON_TRAITS(Pkg)                                         \
  using Stub = Pkg::Provider::Stub;                                    \
  using Schema = Pkg::GetProviderSchema;                               \
  using Upgrade = Pkg::UpgradeResourceState;                           \
  using Read = Pkg::ReadResource;                                      \
  using Plan = Pkg::PlanResourceChange;                                \
  using Apply = Pkg::ApplyResourceChange;                              \
  using Import = Pkg::ImportResourceState;                             \
  using ReadData = Pkg::ReadDataSource;                                \
  using IdentitySchemas = Pkg::GetResourceIdentitySchemas;             \
  using UpgradeIdentity = Pkg::UpgradeResourceIdentity;                \
  using List = Pkg::ListResource;                                      \
  using ValidateList = Pkg::ValidateListResourceConfig;                \
  static std::unique_ptr<Stub> NewStub(std::shared_ptr<grpc::Channel> c) { return Pkg::Provider::NewStub(c); }

// Names the protocol 5 messages and wraps the RPCs whose method names differ from protocol 6. RPCs
// with the same name in both are called on the stub directly and need no wrapper. A wrapper added
// here needs its twin with the same name in V6, or the client template stops compiling for that
// version.
struct V5 {
  ORV_COMMON_TRAITS(tfplugin5)
  using ValidateProvider = tfplugin5::PrepareProviderConfig;
  using ValidateResource = tfplugin5::ValidateResourceTypeConfig;
  using ValidateData = tfplugin5::ValidateDataSourceConfig;
  using ConfigureMsg = tfplugin5::Configure;
  using StopMsg = tfplugin5::Stop;
  static grpc::Status GetSchema(Stub& s, grpc::ClientContext* c, const Schema::Request& r, Schema::Response* o) {
    return s.GetSchema(c, r, o);
  }
  static grpc::Status ValidateProviderCall(Stub& s, grpc::ClientContext* c, const ValidateProvider::Request& r,
                                           ValidateProvider::Response* o) {
    return s.PrepareProviderConfig(c, r, o);
  }
  static grpc::Status ValidateResourceCall(Stub& s, grpc::ClientContext* c, const ValidateResource::Request& r,
                                           ValidateResource::Response* o) {
    return s.ValidateResourceTypeConfig(c, r, o);
  }
  static grpc::Status ValidateDataCall(Stub& s, grpc::ClientContext* c, const ValidateData::Request& r,
                                       ValidateData::Response* o) {
    return s.ValidateDataSourceConfig(c, r, o);
  }
  static grpc::Status ConfigureCall(Stub& s, grpc::ClientContext* c, const ConfigureMsg::Request& r,
                                    ConfigureMsg::Response* o) {
    return s.Configure(c, r, o);
  }
  static grpc::Status StopCall(Stub& s, grpc::ClientContext* c, const StopMsg::Request& r, StopMsg::Response* o) {
    return s.Stop(c, r, o);
  }
};

// The protocol 6 counterpart of V5, with the same alias and function names so that the client
// template can use either one unchanged.
struct V6 {
  ORV_COMMON_TRAITS(tfplugin6)
  using ValidateProvider = tfplugin6::ValidateProviderConfig;
  using ValidateResource = tfplugin6::ValidateResourceConfig;
  using ValidateData = tfplugin6::ValidateDataResourceConfig;
  using ConfigureMsg = tfplugin6::ConfigureProvider;
  using StopMsg = tfplugin6::StopProvider;
  static grpc::Status GetSchema(Stub& s, grpc::ClientContext* c, const Schema::Request& r, Schema::Response* o) {
    return s.GetProviderSchema(c, r, o);
  }
  static grpc::Status ValidateProviderCall(Stub& s, grpc::ClientContext* c, const ValidateProvider::Request& r,
                                           ValidateProvider::Response* o) {
    return s.ValidateProviderConfig(c, r, o);
  }
  static grpc::Status ValidateResourceCall(Stub& s, grpc::ClientContext* c, const ValidateResource::Request& r,
                                           ValidateResource::Response* o) {
    return s.ValidateResourceConfig(c, r, o);
  }
  static grpc::Status ValidateDataCall(Stub& s, grpc::ClientContext* c, const ValidateData::Request& r,
                                       ValidateData::Response* o) {
    return s.ValidateDataResourceConfig(c, r, o);
  }
  static grpc::Status ConfigureCall(Stub& s, grpc::ClientContext* c, const ConfigureMsg::Request& r,
                                    ConfigureMsg::Response* o) {
    return s.ConfigureProvider(c, r, o);
  }
  static grpc::Status StopCall(Stub& s, grpc::ClientContext* c, const StopMsg::Request& r, StopMsg::Response* o) {
    return s.StopProvider(c, r, o);
  }
};

// One implementation for both protocols, with V supplying the message types and the calls that
// differ. Requests, responses and contexts are locals of each method and the members do not change
// after construction. As a gRPC stub may be shared between threads, Stop can go out while another
// call is still waiting; a cached request or context as a member would break that.
template <typename V>
class ProtocolClientImpl final : public ProtocolClient {
 public:
  ProtocolClientImpl(std::shared_ptr<grpc::Channel> channel, bool writeOnlyAttributesAllowed)
      : stub_(V::NewStub(std::move(channel))), writeOnlyAttributesAllowed_(writeOnlyAttributesAllowed) {}

  // Converts the provider, resource, data source and list resource schemas, and gives up at the
  // first one that does not parse, so a caller never gets a partial set. Errors the plugin reports
  // stay in the diagnostics of a successful result and have to be checked there.
  Result<SchemaResult> GetSchema() override {
    typename V::Schema::Request request;
    typename V::Schema::Response response;
    auto ctx = Context();
    grpc::Status status = V::GetSchema(*stub_, ctx.get(), request, &response);
    if (!status.ok()) return RpcError("GetProviderSchema", status);
    SchemaResult result;
    auto provider = FromPbBlock(response.provider().block());
    if (!provider.ok()) return provider.takeError();
    result.provider = std::move(*provider);
    for (const auto& [name, schema] : response.resource_schemas()) {
      auto block = FromPbBlock(schema.block());
      if (!block.ok()) return std::move(block).takeError();
      result.resources.emplace(name, std::move(*block));
      // The version is kept beside the block because FromPbBlock sees only the block message,
      // while the version sits on the schema around it.
      result.resourceVersions[name] = schema.version();
    }
    for (const auto& [name, schema] : response.data_source_schemas()) {
      auto block = FromPbBlock(schema.block());
      if (!block.ok()) return std::move(block).takeError();
      result.dataSources.emplace(name, std::move(*block));
    }
    for (const auto& [name, schema] : response.list_resource_schemas()) {
      auto block = FromPbBlock(schema.block());
      if (!block.ok()) return std::move(block).takeError();
      result.listResources.emplace(name, std::move(*block));
    }
    result.schemaOptional = response.server_capabilities().get_provider_schema_optional();
    result.diagnostics = FromPb(response.diagnostics());
    return result;
  }

  // Shared body of the validate calls: Msg selects the messages, call performs the RPC and name
  // labels a failure. The config is encoded with its own type, so the caller must pass a value
  // already typed to the schema. Only the diagnostics of the answer are returned.
  template <typename Msg, typename Call>
  Result<Diagnostics> Validate(const char* name, Call call, const std::string* type, const Value& config,
                               const std::string* raw = nullptr) {
    typename Msg::Request request;
    typename Msg::Response response;
    // The test is made at compile time for each message type. A request without a type name, such
    // as the provider's, drops this branch, which would otherwise not compile.
    if constexpr (requires { request.set_type_name(""); }) {
      if (type) request.set_type_name(*type);
    }
    // Only some validate requests carry client capabilities. When the option is off the field is
    // not created at all, so the plugin sees it absent instead of set to false.
    if constexpr (requires { request.mutable_client_capabilities(); }) {
      if (writeOnlyAttributesAllowed_) request.mutable_client_capabilities()->set_write_only_attributes_allowed(true);
    }
    // Raw bytes go out exactly as given and config is then ignored. That allows sending a
    // configuration which the encoder would not produce or would refuse.
    if (raw) {
      request.mutable_config()->set_msgpack(*raw);
    } else if (Status s = ToPb(request.mutable_config(), config, config.type()); !s.ok()) {
      return s.error();
    }
    auto ctx = Context();
    grpc::Status status = call(*stub_, ctx.get(), request, &response);
    if (!status.ok()) return RpcError(name, status);
    return FromPb(response.diagnostics());
  }

  Result<Diagnostics> ValidateProviderConfig(const Value& config) override {
    return Validate<typename V::ValidateProvider>("ValidateProviderConfig", V::ValidateProviderCall, nullptr,
                                                  config);
  }
  Result<Diagnostics> ValidateResourceConfig(const std::string& type, const Value& config) override {
    return Validate<typename V::ValidateResource>("ValidateResourceConfig", V::ValidateResourceCall, &type, config);
  }
  // The empty Value only fills the parameter: with the msgpack pointer set, Validate does not
  // encode it.
  Result<Diagnostics> ValidateResourceRaw(const std::string& type, const std::string& msgpack) override {
    return Validate<typename V::ValidateResource>("ValidateResourceConfig", V::ValidateResourceCall, &type,
                                                  Value(), &msgpack);
  }
  Result<Diagnostics> ValidateDataSourceConfig(const std::string& type, const Value& config) override {
    return Validate<typename V::ValidateData>("ValidateDataSourceConfig", V::ValidateDataCall, &type, config);
  }
  Result<Diagnostics> Configure(const Value& config) override {
    typename V::ConfigureMsg::Request request;
    typename V::ConfigureMsg::Response response;
    request.set_terraform_version("1.9.0");
    if (Status s = ToPb(request.mutable_config(), config, config.type()); !s.ok()) return s.error();
    auto ctx = Context();
    grpc::Status status = V::ConfigureCall(*stub_, ctx.get(), request, &response);
    if (!status.ok()) return RpcError("ConfigureProvider", status);
    return FromPb(response.diagnostics());
  }

  // The stored JSON may have the shape of an older schema, so it is passed on without being parsed
  // here. Only the answer is decoded, with stateType, which therefore has to be the type of the
  // current schema and not that of the given version.
  Result<StateResult> UpgradeResourceState(const std::string& type, const Type& stateType, int64_t version,
                                           const std::string& rawJson) override {
    typename V::Upgrade::Request request;
    typename V::Upgrade::Response response;
    request.set_type_name(type);
    request.set_version(version);
    request.mutable_raw_state()->set_json(rawJson);
    auto ctx = Context();
    grpc::Status status = stub_->UpgradeResourceState(ctx.get(), request, &response);
    if (!status.ok()) return RpcError("UpgradeResourceState", status);
    return Finish(response.has_upgraded_state(), response.upgraded_state(), stateType, response.diagnostics());
  }

  Result<StateResult> ReadResource(const std::string& type, const Type& stateType, const Value& current,
                                   const std::string& privateData, const IdentityArgument* identity) override {
    typename V::Read::Request request;
    typename V::Read::Response response;
    request.set_type_name(type);
    if (Status s = ToPb(request.mutable_current_state(), current, stateType); !s.ok()) return s.error();
    request.set_private_(privateData);
    // The identity argument does two jobs: its value is sent and its type decodes the identity
    // that comes back. With a null value nothing is sent, yet the answer is still decoded, which
    // is how a first identity can be received. A null pointer turns off both.
    if (Status s = IdentityToPb([&] { return request.mutable_current_identity(); }, identity); !s.ok()) {
      return s.error();
    }
    auto ctx = Context();
    grpc::Status status = stub_->ReadResource(ctx.get(), request, &response);
    if (!status.ok()) return RpcError("ReadResource", status);
    // Private data is an opaque string that the caller has to hand back on the next call, so it is
    // copied as it came. It is set only on a decoded result, since there is no object to hold it
    // otherwise.
    auto result = Finish(response.has_new_state(), response.new_state(), stateType, response.diagnostics());
    if (result.ok()) result->privateData = response.private_();
    return WithIdentity(std::move(result), response.has_new_identity(), response.new_identity(), identity);
  }

  Result<PlanResult> PlanResourceChange(const std::string& type, const Type& stateType, const Value& prior,
                                        const Value& proposed, const Value& config,
                                        const std::string& priorPrivate,
                                        const IdentityArgument* priorIdentity) override {
    typename V::Plan::Request request;
    typename V::Plan::Response response;
    request.set_type_name(type);
    // Prior state, proposed state and config are all encoded with the resource's one state type. A
    // create has a null prior and a destroy has null proposed and config values; these are still
    // encoded and sent, so the fields are present in the request.
    for (auto [field, value] : {std::pair{request.mutable_prior_state(), &prior},
                                std::pair{request.mutable_proposed_new_state(), &proposed},
                                std::pair{request.mutable_config(), &config}}) {
      if (Status s = ToPb(field, *value, stateType); !s.ok()) return s.error();
    }
    request.set_prior_private(priorPrivate);
    if (Status s = IdentityToPb([&] { return request.mutable_prior_identity(); }, priorIdentity); !s.ok()) {
      return s.error();
    }
    auto ctx = Context();
    grpc::Status status = stub_->PlanResourceChange(ctx.get(), request, &response);
    if (!status.ok()) return RpcError("PlanResourceChange", status);
    PlanResult result;
    // A plan without a planned state becomes a null of the state type. This also happens when the
    // plugin reports errors and plans nothing, so the diagnostics should be looked at before the
    // value.
    auto planned = FromPb(response.has_planned_state(), response.planned_state(), stateType);
    if (!planned.ok()) return planned.takeError();
    result.planned = std::move(*planned);
    for (const auto& path : response.requires_replace()) {
      AttributePath p;
      for (const auto& step : path.steps()) p.push_back({PathStep::Kind::Attribute, step.attribute_name(), 0});
      result.requiresReplace.push_back(std::move(p));
    }
    result.plannedPrivate = response.planned_private();
    result.legacyTypeSystem = response.legacy_type_system();
    result.diagnostics = FromPb(response.diagnostics());
    // The planned identity can only be decoded when the caller supplied the identity type, even if
    // the prior identity itself is null.
    auto identity = IdentityFromPb(response.has_planned_identity(), response.planned_identity(),
                                   priorIdentity ? &priorIdentity->type : nullptr);
    if (!identity.ok()) return identity.takeError();
    result.plannedIdentity = std::move(*identity);
    return result;
  }

  // The planned state, private data and identity should be those that PlanResourceChange returned,
  // as the plugin relies on them to carry out what it planned. Errors during the apply arrive as
  // diagnostics next to the new state, so a partly made object is not lost to the caller.
  Result<StateResult> ApplyResourceChange(const std::string& type, const Type& stateType, const Value& prior,
                                          const Value& planned, const Value& config,
                                          const std::string& plannedPrivate,
                                          const IdentityArgument* plannedIdentity) override {
    typename V::Apply::Request request;
    typename V::Apply::Response response;
    request.set_type_name(type);
    for (auto [field, value] : {std::pair{request.mutable_prior_state(), &prior},
                                std::pair{request.mutable_planned_state(), &planned},
                                std::pair{request.mutable_config(), &config}}) {
      if (Status s = ToPb(field, *value, stateType); !s.ok()) return s.error();
    }
    request.set_planned_private(plannedPrivate);
    if (Status s = IdentityToPb([&] { return request.mutable_planned_identity(); }, plannedIdentity); !s.ok()) {
      return s.error();
    }
    auto ctx = Context();
    grpc::Status status = stub_->ApplyResourceChange(ctx.get(), request, &response);
    if (!status.ok()) return RpcError("ApplyResourceChange", status);
    auto result = Finish(response.has_new_state(), response.new_state(), stateType, response.diagnostics());
    if (result.ok()) {
      result->privateData = response.private_();
      result->legacyTypeSystem = response.legacy_type_system();
    }
    return WithIdentity(std::move(result), response.has_new_identity(), response.new_identity(), plannedIdentity);
  }

  // Sends the id together with the identity, if there is one. The first imported object is the one
  // returned, and its type must be the type asked for, because its state is decoded with that
  // type's schema.
  Result<StateResult> ImportResourceState(const std::string& type, const Type& stateType, const std::string& id,
                                          const IdentityArgument* identity) override {
    typename V::Import::Request request;
    typename V::Import::Response response;
    request.set_type_name(type);
    request.set_id(id);
    if (Status s = IdentityToPb([&] { return request.mutable_identity(); }, identity); !s.ok()) return s.error();
    auto ctx = Context();
    grpc::Status status = stub_->ImportResourceState(ctx.get(), request, &response);
    if (!status.ok()) return RpcError("ImportResourceState", status);
    // An answer without objects is not a failed call. The diagnostics are handed on, as they
    // normally say why nothing was found, and no state is decoded.
    if (response.imported_resources().empty()) {
      StateResult result;
      result.diagnostics = FromPb(response.diagnostics());
      return result;
    }
    const auto& imported = response.imported_resources(0);
    if (imported.type_name() != type) return Error("imported object of type \"" + imported.type_name() + "\"");
    auto result = Finish(imported.has_state(), imported.state(), stateType, response.diagnostics());
    if (result.ok()) result->privateData = imported.private_();
    return WithIdentity(std::move(result), imported.has_identity(), imported.identity(), identity);
  }

  Result<std::map<std::string, IdentitySchemaInfo>> GetResourceIdentitySchemas() override {
    typename V::IdentitySchemas::Request request;
    typename V::IdentitySchemas::Response response;
    auto ctx = Context();
    grpc::Status status = stub_->GetResourceIdentitySchemas(ctx.get(), request, &response);
    // As the host: a plugin built before identities has none.
    if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED) return std::map<std::string, IdentitySchemaInfo>{};
    if (!status.ok()) return RpcError("GetResourceIdentitySchemas", status);
    // The return type has no room for diagnostics, so errors among them become the Error of the
    // call. Warnings alone do not stop the conversion and are dropped.
    if (HasErrors(FromPb(response.diagnostics()))) return Error(DiagnosticsText(FromPb(response.diagnostics())));
    std::map<std::string, IdentitySchemaInfo> schemas;
    for (const auto& [name, pb] : response.identity_schemas()) {
      IdentitySchemaInfo info;
      info.version = pb.version();
      for (const auto& a : pb.identity_attributes()) {
        auto type = Type::FromJson(a.type());
        if (!type.ok()) return Error("identity attribute " + a.name() + ": " + type.error().message());
        info.attributes[a.name()] =
            IdentityAttributeInfo{*type, a.required_for_import(), a.optional_for_import(), a.description()};
      }
      schemas.emplace(name, std::move(info));
    }
    return schemas;
  }

  // The counterpart of UpgradeResourceState for identities: raw JSON in the old shape goes out,
  // and the answer is decoded with the current identity type. Only the identity and the
  // diagnostics of the result are filled in.
  Result<StateResult> UpgradeResourceIdentity(const std::string& type, const Type& identityType, int64_t version,
                                              const std::string& rawJson) override {
    typename V::UpgradeIdentity::Request request;
    typename V::UpgradeIdentity::Response response;
    request.set_type_name(type);
    request.set_version(version);
    request.mutable_raw_identity()->set_json(rawJson);
    auto ctx = Context();
    grpc::Status status = stub_->UpgradeResourceIdentity(ctx.get(), request, &response);
    if (!status.ok()) return RpcError("UpgradeResourceIdentity", status);
    StateResult result;
    result.diagnostics = FromPb(response.diagnostics());
    auto identity = IdentityFromPb(response.has_upgraded_identity(), response.upgraded_identity(), &identityType);
    if (!identity.ok()) return identity.takeError();
    result.identity = std::move(*identity);
    return result;
  }

  // The RPC has the same name in both protocols, so a lambda takes the place of a wrapper in the
  // traits.
  Result<Diagnostics> ValidateListResourceConfig(const std::string& type, const Value& config) override {
    return Validate<typename V::ValidateList>(
        "ValidateListResourceConfig",
        [](typename V::Stub& s, grpc::ClientContext* c, const typename V::ValidateList::Request& r,
           typename V::ValidateList::Response* o) { return s.ValidateListResourceConfig(c, r, o); },
        &type, config);
  }

  // Collects the events of a server stream until the plugin ends it, the limit is reached or an
  // event carries an error. The event with the error is kept as the last one, so the caller can
  // see what went wrong.
  Result<std::vector<ListEvent>> ListResource(const std::string& type, const Value& config, bool includeObject,
                                              int64_t limit, const Type& stateType,
                                              const Type& identityType) override {
    typename V::List::Request request;
    request.set_type_name(type);
    if (Status s = ToPb(request.mutable_config(), config, config.type()); !s.ok()) return s.error();
    request.set_include_resource_object(includeObject);
    request.set_limit(limit);
    auto ctx = Context();
    auto reader = stub_->ListResource(ctx.get(), request);
    std::vector<ListEvent> events;
    typename V::List::Event pb;
    // The size is tested before the read, so the loop never takes an event beyond the limit. With
    // a limit of 2, two events end the loop and the extra read below finds the end of the stream;
    // a plugin that sends a third makes that read succeed and the call fail.
    while (static_cast<int64_t>(events.size()) < limit && reader->Read(&pb)) {
      ListEvent event;
      event.displayName = pb.display_name();
      event.diagnostics = FromPb(pb.diagnostic());
      auto identity = IdentityFromPb(pb.has_identity(), pb.identity(), &identityType);
      if (!identity.ok()) return identity.takeError();
      event.identity = std::move(*identity);
      // Presence is stored apart from the value because an object that was not sent also decodes
      // to a null.
      event.objectPresent = pb.has_resource_object();
      auto object = FromPb(event.objectPresent, pb.resource_object(), stateType);
      if (!object.ok()) return object.takeError();
      event.object = std::move(*object);
      // Must be worked out before the push, since the event is moved from there.
      const bool failed = HasErrors(event.diagnostics);
      events.push_back(std::move(event));
      if (failed) break;  // the host stops at the first error
    }
    // The plugin stops at the limit: an event beyond it is its fault, though
    // the host would not read it.
    if (static_cast<int64_t>(events.size()) == limit && reader->Read(&pb)) {
      ctx->TryCancel();
      (void)reader->Finish();
      return Error("ListResource sent more than the limit of " + std::to_string(limit) + " events");
    }
    // A stream left before its end is cancelled, as the host's context is.
    ctx->TryCancel();
    // Finish reports the final status, and after the cancel it need not wait for the rest of the
    // stream. CANCELLED is thus an expected outcome of leaving early, while any other failure is
    // still reported.
    grpc::Status status = reader->Finish();
    if (!status.ok() && status.error_code() != grpc::StatusCode::CANCELLED) return RpcError("ListResource", status);
    return events;
  }

  Result<StateResult> ReadDataSource(const std::string& type, const Type& stateType, const Value& config) override {
    typename V::ReadData::Request request;
    typename V::ReadData::Response response;
    request.set_type_name(type);
    if (Status s = ToPb(request.mutable_config(), config, stateType); !s.ok()) return s.error();
    auto ctx = Context();
    grpc::Status status = stub_->ReadDataSource(ctx.get(), request, &response);
    if (!status.ok()) return RpcError("ReadDataSource", status);
    return Finish(response.has_state(), response.state(), stateType, response.diagnostics());
  }

  Status Stop() override {
    typename V::StopMsg::Request request;
    typename V::StopMsg::Response response;
    auto ctx = Context();
    grpc::Status status = V::StopCall(*stub_, ctx.get(), request, &response);
    if (!status.ok()) return RpcError("StopProvider", status);
    return orv::Ok();
  }

 private:
  // Common ending of the calls that return a state. It records whether the field was sent at all,
  // because FromPb gives a null both for an absent field and for an explicit null. Private data
  // and identity sit elsewhere in each response, so the callers add them.
  template <typename PbDynamicValue, typename PbDiagnostics>
  Result<StateResult> Finish(bool present, const PbDynamicValue& value, const Type& type,
                             const PbDiagnostics& diagnostics) {
    StateResult result;
    result.present = present;
    auto state = FromPb(present, value, type);
    if (!state.ok()) return state.takeError();
    result.state = std::move(*state);
    result.diagnostics = FromPb(diagnostics);
    return result;
  }

  // Adds the identity that came back, decoded with the type of the one sent.
  template <typename PbIdentityData>
  static Result<StateResult> WithIdentity(Result<StateResult> result, bool present, const PbIdentityData& pb,
                                          const IdentityArgument* sent) {
    // A failed result passes through with its first error, and without an identity argument there
    // is no type to decode with, so the result stays as it was.
    if (!result.ok() || !sent) return result;
    auto identity = IdentityFromPb(present, pb, &sent->type);
    if (!identity.ok()) return identity.takeError();
    result->identity = std::move(*identity);
    return result;
  }

  std::unique_ptr<typename V::Stub> stub_;
  const bool writeOnlyAttributesAllowed_;
};

// Process plumbing ----------------------------------------------------------------

std::vector<std::string> BuildEnvironment(const std::map<std::string, std::string>& extra,
                                          const std::vector<std::string>& unset) {
  // Layers three sources in a fixed order: this process's environment, then extra, then unset.
  // Later ones win, so a name in both extra and unset is missing in the child. The map keeps one
  // entry per name, which is what lets extra replace an inherited value instead of adding a second
  // one.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Only the first '=' separates name and value, so "A=b=c" gives A the value "b=c". Entries
    // without one are skipped.
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) env[k] = v;
  for (const auto& k : unset) env.erase(k);
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Adds to `unset` the proxy variables of this process that `extra` does not set.
void WithoutInheritedProxyVariables(const std::map<std::string, std::string>& extra, std::vector<std::string>& unset) {
  // BuildEnvironment removes unset names last, so a name that extra sets has to stay off the list
  // or its value would be lost.
  for (const char* name : kProxyVariables) {
    if (!extra.count(name)) unset.push_back(name);
  }
}

// Starts the binary at exactly this path, without a search through PATH and without arguments. The
// caller keeps its descriptors and must close its own copies. A negative stderrFd leaves the child
// with this process's standard error.
Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& env, int stdoutFd, int stderrFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 gives the child a copy without the close-on-exec flag. The pipe ends themselves are
  // opened with that flag, so just the standard descriptors survive into the plugin.
  posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  std::vector<char*> envp;
  // The array points into the strings of env, which must stay unchanged until posix_spawn returns.
  // The list has to end in a null pointer.
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself and need not set errno, so rc is what goes to
  // strerror.
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error("cannot start " + path + ": " + std::strerror(rc));
  return pid;
}

// Polls without blocking until the child ends or the time is up, and looks at least once even with
// a zero timeout. Success reaps the child: a second call for the same pid fails. After a timeout
// the process is still running and still has to be ended by someone.
Result<int> WaitPid(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // An exit gives its status, and death by a signal gives 128 plus the signal number as shells
    // do, so SIGKILL (9) yields 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return Error("waitpid failed");
    if (std::chrono::steady_clock::now() >= deadline) return Error("the plugin did not exit in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Reads until end of file, which a pipe reaches only when every copy of its write end is closed. A
// caller must therefore close its own write end first, and a child of the plugin that inherited
// the pipe can hold it open. A read cut short by a signal is tried again; another error ends the
// loop with what was read so far.
std::string ReadAllFd(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

// State that must keep its address, since the drain thread holds a reference to it. It lives on
// the heap behind the process object and may be freed only after that thread is joined.
struct PluginProcess::Impl {
  std::shared_ptr<grpc::Channel> channel;
  orv::tf::Certificate clientCertificate;
  // The plugin's certificate from the handshake in PEM form, used as the trust root. It stays
  // empty when the plugin offers no TLS.
  std::string serverPem;
  std::string target;
  int stdoutFd = -1;
  std::thread drain;
  std::mutex extraMutex;
  // Written once by the drain thread, under extraMutex, when standard output ends.
  std::string extra;
  // Set once the pid has been reaped. The system may then give the number to another process, so
  // it must not be signalled or waited for again.
  bool exited = false;

  // Builds a channel for the current target with the chosen credentials. Without TLS the choice
  // makes no difference and the channel is plain. Creating a channel does not connect, so refused
  // credentials show up on the first call and not here.
  Result<std::shared_ptr<grpc::Channel>> MakeChannel(PluginProcess::Credentials which, bool tls) {
    grpc::ChannelArguments args;
    // 256 << 20 is 268435456 bytes, or 256 MiB. gRPC otherwise refuses received messages above 4
    // MiB, which a large schema or state can exceed.
    args.SetMaxReceiveMessageSize(256 << 20);
    args.SetMaxSendMessageSize(256 << 20);
    std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
    if (tls && which != PluginProcess::Credentials::Plaintext) {
      grpc::SslCredentialsOptions options;
      // The certificate announced in the handshake is the one trusted root, so another server
      // listening on the same address is not accepted.
      options.pem_root_certs = serverPem;
      if (which == PluginProcess::Credentials::Expected) {
        options.pem_private_key = clientCertificate.privateKeyPem;
        options.pem_cert_chain = clientCertificate.certificatePem;
      } else if (which == PluginProcess::Credentials::OtherCertificate) {
        // A freshly made certificate is well formed but is not the one the plugin was given in its
        // environment, which lets a caller see whether the plugin tells them apart.
        auto other = orv::tf::GenerateLocalhostCertificate("stranger");
        if (!other.ok()) return other.takeError();
        options.pem_private_key = other->privateKeyPem;
        options.pem_cert_chain = other->certificatePem;
      }
      creds = grpc::SslCredentials(options);
      // The target is a socket path or an address, while the name to be checked in the certificate
      // is localhost. Without the override the check would use a name taken from the target.
      args.SetSslTargetNameOverride("localhost");
    }
    return grpc::CreateCustomChannel(target, creds, args);
  }
};

namespace {

// A process started as the host starts a plugin, up to its first output line.
struct Started {
  // The struct has no destructor, so whoever holds it must call End or take over both the pid and
  // stdoutFd, as Launch does.
  pid_t pid = -1;
  int stdoutFd = -1;
  std::string line;       // without its newline
  std::string afterLine;  // what followed it in the same read
  std::chrono::nanoseconds elapsed{};
  orv::tf::Certificate clientCertificate;
};

// Kills a started process and reaps it.
Result<int> End(const Started& started) {
  // The wait after SIGKILL is what keeps a zombie from staying behind. The result is normally 137,
  // or the process's own status if it had already ended by itself.
  close(started.stdoutFd);
  kill(started.pid, SIGKILL);
  return WaitPid(started.pid, std::chrono::seconds(10));
}

// Prepares the environment as a host does, spawns the plugin and collects output up to the first
// newline. The content of that line is not looked at, so the same function serves both Launch and
// the bare timing. On failure after the spawn the process is ended before the error is returned.
Result<Started> StartToFirstLine(const LaunchOptions& options) {
  Started started;
  std::map<std::string, std::string> env = options.environment;
  if (options.includeMagicCookie) env[orv::tf::kMagicCookieKey] = orv::tf::kMagicCookieValue;
  std::string versions;
  // Joins the versions with commas: {5, 6} becomes "5,6".
  for (int v : options.hostVersions) versions += (versions.empty() ? "" : ",") + std::to_string(v);
  env["PLUGIN_PROTOCOL_VERSIONS"] = versions;
  // emplace keeps a port that the caller's environment already sets, whereas the assignments for
  // the cookie, the versions and the client certificate replace the caller's values.
  env.emplace("PLUGIN_MIN_PORT", "10000");
  env.emplace("PLUGIN_MAX_PORT", "25000");
  if (options.mutualTls) {
    auto cert = orv::tf::GenerateLocalhostCertificate("testhost");
    if (!cert.ok()) return cert.takeError();
    started.clientCertificate = std::move(*cert);
    env["PLUGIN_CLIENT_CERT"] = started.clientCertificate.certificatePem;
  }
  std::vector<std::string> unset = options.unsetEnvironment;
  // A client certificate inherited from this process would make the plugin expect mutual TLS
  // although no key for it is at hand here, so the variable is removed.
  if (!options.mutualTls) unset.push_back("PLUGIN_CLIENT_CERT");
  if (!options.inheritProxyVariables) WithoutInheritedProxyVariables(options.environment, unset);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return Error("cannot make a pipe");
  int stderrFd = -1;
  if (!options.stderrPath.empty()) {
    // Opened for appending, so several launches can share one file without erasing each other's
    // output.
    stderrFd = open(options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (stderrFd < 0) return Error("cannot open " + options.stderrPath);
  }
  std::vector<std::string> childEnv = BuildEnvironment(env, unset);
  // The clock starts after the certificate and the environment are made, so the measured time
  // holds the spawn and the plugin's own start but not this preparation.
  const auto spawned = std::chrono::steady_clock::now();
  auto pid = Spawn(options.pluginPath, childEnv, pipeFds[1], stderrFd);
  // This copy of the write end must go, or the pipe would stay open after the plugin dies and the
  // read below would wait for the deadline instead of seeing the end of file.
  close(pipeFds[1]);
  if (stderrFd >= 0) close(stderrFd);
  if (!pid.ok()) {
    close(pipeFds[0]);
    return pid.takeError();
  }
  started.pid = *pid;
  started.stdoutFd = pipeFds[0];

  // A process that gives no line is not left behind.
  auto abandon = [&](const char* why) -> Result<Started> {
    (void)End(started);
    return Error(why);
  };
  std::string& line = started.line;
  auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
  // The line may arrive in pieces, so reads are appended until a newline is there. The time left
  // is worked out anew in each round, which keeps slow, partial output from extending the
  // deadline.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return abandon("timeout while waiting for plugin to start");
    pollfd pfd{started.stdoutFd, POLLIN, 0};
    // A timeout and an interrupted poll both go back to the top, where the deadline check decides
    // whether to go on.
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(started.stdoutFd, buf, sizeof buf);
    if (n <= 0) return abandon("plugin exited before we could connect");
    line.append(buf, static_cast<size_t>(n));
  }
  started.elapsed = std::chrono::steady_clock::now() - spawned;
  // The tail has to be copied before the line is cut. Reading "a\nb" leaves "b" here and "a" in
  // line; when the newline came last, the tail is empty.
  started.afterLine = line.substr(line.find('\n') + 1);
  line.resize(line.find('\n'));
  return started;
}

}  // namespace

// Measures a start without making a connection. The plugin is killed once its first line is there,
// and a failure to reap it is reported in place of the time.
Result<std::chrono::nanoseconds> StartToFirstLineOf(const LaunchOptions& options) {
  auto started = StartToFirstLine(options);
  if (!started.ok()) return started.takeError();
  auto ended = End(*started);
  if (!ended.ok()) return ended.takeError();
  return started->elapsed;
}

// Returns a process that is ready for calls, or an Error with nothing left running. Steps after
// the start can fail with a plain return, because the half-built object is destroyed on the way
// out and its destructor ends the plugin.
Result<std::unique_ptr<PluginProcess>> PluginProcess::Launch(const LaunchOptions& options) {
  std::unique_ptr<PluginProcess> process(new PluginProcess());
  process->impl_ = std::make_unique<Impl>();
  Impl& impl = *process->impl_;

  // The first line on standard output is the handshake.
  auto started = StartToFirstLine(options);
  if (!started.ok()) return started.takeError();
  // The pid and the descriptor are handed over before the first check that can fail, since Started
  // would not release them.
  process->pid_ = started->pid;
  impl.stdoutFd = started->stdoutFd;
  impl.clientCertificate = std::move(started->clientCertificate);
  process->startToHandshake_ = started->elapsed;
  const std::string& line = started->line;
  // Whatever followed the handshake line is output the host would drain.
  const std::string afterLine = started->afterLine;
  auto handshake = ParseHandshake(line);
  if (!handshake.ok()) return handshake.takeError();
  process->handshake_ = *handshake;

  // Standard output has to be read for as long as the plugin lives: once the pipe is full, a
  // plugin that prints more would block. The lock is taken only to store the text, not during the
  // long read.
  impl.drain = std::thread([&impl, afterLine] {
    std::string rest = afterLine + ReadAllFd(impl.stdoutFd);
    std::lock_guard<std::mutex> lock(impl.extraMutex);
    impl.extra = std::move(rest);
  });

  bool tls = !handshake->serverCertificate.empty();
  // Asking for mutual TLS and getting none is an error, so the connection does not quietly fall
  // back to plain text. The reverse is allowed: a certificate in the handshake turns on TLS even
  // when the option is off.
  if (options.mutualTls && !tls) return Error("the plugin did not offer TLS");
  if (tls) {
    // The handshake carries the certificate as base64 of its DER bytes, while gRPC takes its roots
    // as PEM.
    auto der = orv::Base64Decode(handshake->serverCertificate);
    if (!der.ok()) return der.takeError();
    auto pem = orv::tf::DerToPem(*der);
    if (!pem.ok()) return pem.takeError();
    impl.serverPem = std::move(*pem);
  }
  // gRPC knows a socket path by its prefix, so network unix with address /tmp/p.sock becomes
  // "unix:/tmp/p.sock". A tcp address is used as given.
  impl.target = handshake->network == "unix" ? "unix:" + handshake->address : handshake->address;
  auto channel = impl.MakeChannel(Credentials::Expected, tls);
  if (!channel.ok()) return channel.takeError();
  impl.channel = std::move(*channel);
  // The handshake names the version the plugin chose, and it selects the message set. Versions
  // other than 5 and 6 end here, including the 0 that a field without a number turns into.
  if (handshake->protocolVersion == 6) {
    process->client_ = std::make_unique<ProtocolClientImpl<V6>>(impl.channel, options.writeOnlyAttributesAllowed);
  } else if (handshake->protocolVersion == 5) {
    process->client_ = std::make_unique<ProtocolClientImpl<V5>>(impl.channel, options.writeOnlyAttributesAllowed);
  } else {
    return Error("Incompatible API version with plugin. Plugin version: " +
                 std::to_string(handshake->protocolVersion));
  }
  return process;
}

// Asks the plugin to stop, gives it two seconds and then kills it. If no channel was made, the
// request is skipped and just the wait and the kill remain. A process already reaped through
// WaitExit is left alone.
PluginProcess::~PluginProcess() {
  if (pid_ > 0 && !impl_->exited) {
    if (impl_->channel) (void)Shutdown();
    if (!WaitExit(std::chrono::milliseconds(2000)).ok()) {
      kill(pid_, SIGKILL);
      (void)WaitPid(pid_, std::chrono::milliseconds(2000));
    }
  }
  // The thread ends at end of file, so it is joined after the process is gone; joining earlier
  // could wait for as long as the plugin runs. The descriptor is closed last because the thread
  // reads from it.
  if (impl_ && impl_->drain.joinable()) impl_->drain.join();
  if (impl_ && impl_->stdoutFd >= 0) close(impl_->stdoutFd);
}

// Asks the standard gRPC health service about one service name. A status other than SERVING gives
// false, while a call that fails gives an Error.
Result<bool> PluginProcess::HealthServing(const std::string& service) {
  grpc::health::v1::Health::Stub stub(impl_->channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(service);
  grpc::health::v1::HealthCheckResponse response;
  const grpc::Status status = stub.Check(&ctx, request, &response);
  if (!status.ok()) return RpcError("Health.Check", status);
  return response.status() == grpc::health::v1::HealthCheckResponse::SERVING;
}

// Reads the resident size from the Linux proc file system, so it works only there and only while
// the process runs. A line "VmRSS: 20480 kB" gives 20480 * 1024 = 20971520 bytes; strtol skips the
// blanks and stops at the unit.
Result<long> PluginProcess::ResidentBytes() const {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "r");
  if (!f) return Error("cannot read the plugin's memory use");
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  // A process that has exited but is not yet reaped still has the status file but no VmRSS line,
  // so kb keeps its -1.
  if (kb < 0) return Error("no VmRSS line");
  return kb * 1024;
}

// Only sends the request; WaitExit tells when the process is really gone. UNAVAILABLE counts as
// success because the server may close the connection before its answer gets through.
Status PluginProcess::Shutdown() {
  auto stub = plugin::GRPCController::NewStub(impl_->channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  plugin::Empty request, response;
  grpc::Status status = stub->Shutdown(&ctx, request, &response);
  if (!status.ok() && status.error_code() != grpc::StatusCode::UNAVAILABLE) return RpcError("Shutdown", status);
  return orv::Ok();
}

// Marks the process as reaped only on success, so after a timeout the destructor still ends it.
// Once this has returned a status, a further call returns an Error.
Result<int> PluginProcess::WaitExit(std::chrono::milliseconds timeout) {
  auto result = WaitPid(pid_, timeout);
  if (result.ok()) impl_->exited = true;
  return result;
}

// Waits for the drain thread and so for the plugin to close its standard output. Call it after the
// plugin has been told to stop, or it blocks. Later calls find the thread joined and return the
// same text.
std::string PluginProcess::extraStdout() {
  if (impl_->drain.joinable()) impl_->drain.join();
  std::lock_guard<std::mutex> lock(impl_->extraMutex);
  return impl_->extra;
}

// Tries the plugin on a channel of its own, so the main client is not disturbed. Any failed call,
// a refused handshake or the five second deadline alike, gives false; an Error means that the
// channel could not be built.
Result<bool> PluginProcess::CanCall(Credentials credentials) {
  auto channel = impl_->MakeChannel(credentials, !handshake_.serverCertificate.empty());
  if (!channel.ok()) return channel.takeError();
  // A harmless call: the broker stream opens and closes at once.
  auto broker = plugin::GRPCBroker::NewStub(*channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  auto stream = broker->StartStream(&ctx);
  stream->WritesDone();
  grpc::Status status = stream->Finish();
  return status.ok();
}

// Runs the binary as a user would from a shell, adding no cookie, versions or ports of its own,
// and collects both outputs and the exit status. Variables of this process, a cookie included,
// still reach the plugin unless they are listed in unset.
Result<DirectRun> RunWithoutHost(const std::string& pluginPath, std::map<std::string, std::string> environment,
                                 std::vector<std::string> unset) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return Error("cannot make pipes");
  WithoutInheritedProxyVariables(environment, unset);
  auto pid = Spawn(pluginPath, BuildEnvironment(environment, unset), out[1], err[1]);
  // Both write ends are closed here before reading, as the two readers would otherwise never see
  // an end of file.
  close(out[1]);
  close(err[1]);
  if (!pid.ok()) return pid.takeError();
  DirectRun run;
  // The two pipes are read at the same time. Reading them in turn could hang: a plugin that fills
  // the error pipe stops there and never closes the output that is being waited for. The thread
  // writes only stderrText, and the join comes before run is used further.
  std::thread errReader([&] { run.stderrText = ReadAllFd(err[0]); });
  run.stdoutText = ReadAllFd(out[0]);
  errReader.join();
  close(out[0]);
  close(err[0]);
  // The limit covers the time between the closing of both outputs and the exit, as the reads above
  // return only once the outputs are closed.
  auto status = WaitPid(*pid, std::chrono::milliseconds(10000));
  if (!status.ok()) return status.takeError();
  run.exitStatus = *status;
  return run;
}

}  // namespace testhost
