// Translation between the protocol messages and the core's values. The
// messages of protocol versions 5 and 6 share field names, so one template
// serves both.
#pragma once

#include <grpcpp/grpcpp.h>

#include "base/display_text.h"
#include "framework/provider_server.h"

namespace orv::tf::adapter {

// Copies both encodings without choosing between them. When the field is absent they stay
// untouched and only `present` tells, so the core can distinguish a missing value from one that
// was sent empty.
template <typename PbDynamicValue>
WireValue Wire(bool present, const PbDynamicValue& value) {
  WireValue wire;
  wire.present = present;
  if (present) {
    wire.msgpack = value.msgpack();
    wire.json = value.json();
  }
  return wire;
}

// An identity as it crossed the wire: ResourceIdentityData, whose
// identity_data is the value.
template <typename PbIdentityData>
WireValue IdentityWire(bool present, const PbIdentityData& identity) {
  // Present only if both the outer message and the value inside it were sent. Reading
  // identity_data() when it is unset is fine: protobuf then returns a default instance, which Wire
  // does not read.
  return Wire(present && identity.has_identity_data(), identity.identity_data());
}

// Appends one protocol step for each path step, in the same order. An attribute followed by an
// integer key, for example, becomes a step with attribute_name and then one with element_key_int.
// A new PathStep kind needs a case here, or its step goes out with no selector.
template <typename PbPath>
void FillPath(PbPath* out, const AttributePath& path) {
  for (const auto& step : path) {
    auto* s = out->add_steps();
    switch (step.kind) {
      case PathStep::Kind::Attribute: s->set_attribute_name(step.name); break;
      case PathStep::Kind::StringKey: s->set_element_key_string(step.name); break;
      case PathStep::Kind::IntKey: s->set_element_key_int(step.index); break;
    }
  }
}

// Appends to the list and clears nothing. The message type is deduced from Add() because each
// protocol version has its own Diagnostic class with its own severity values.
template <typename PbRepeatedDiagnostics>
void FillDiagnostics(PbRepeatedDiagnostics* out, const Diagnostics& diags) {
  using PbDiagnostic = typename std::remove_pointer_t<decltype(out->Add())>;
  for (const auto& d : diags) {
    auto* pb = out->Add();
    pb->set_severity(d.warning ? PbDiagnostic::WARNING : PbDiagnostic::ERROR);
    // Line breaks are ours to place; every other control character, and
    // any byte outside UTF-8 (the host refuses the message), is shown escaped.
    pb->set_summary(orv::EscapeControls(d.summary, true));
    pb->set_detail(orv::EscapeControls(d.detail, true));
    // mutable_attribute() would create the field, so a diagnostic about no particular attribute
    // must not reach it; the host would see an empty path instead of none.
    if (!d.attribute.empty()) FillPath(pb->mutable_attribute(), d.attribute);
  }
}

// Sets a message's description and description_kind.
template <typename PbMessage>
void FillDescription(PbMessage* out, const Description& description) {
  out->set_description(description.text);
  // The protocol's StringKind: PLAIN = 0, MARKDOWN = 1.
  using PbKind = decltype(out->description_kind());
  // Each protocol version has its own enum type, so the number is cast to whatever type the getter
  // of this message returns.
  out->set_description_kind(description.kind == DescriptionKind::Markdown ? PbKind(1) : PbKind(0));
}

// Calls itself for nested blocks and ends at blocks that have none. Attributes and nested blocks
// keep the order they have in BlockInfo.
template <typename PbBlock>
void FillBlock(PbBlock* out, const BlockInfo& block) {
  using PbNested = typename std::remove_pointer_t<decltype(out->add_block_types())>;
  FillDescription(out, block.description);
  for (const auto& a : block.attributes) {
    auto* pb = out->add_attributes();
    pb->set_name(a.name);
    FillDescription(pb, a.description);
    // The type goes out as the text that the schema info already holds; nothing is encoded here.
    pb->set_type(a.typeJson);
    pb->set_required(a.required);
    pb->set_optional(a.optional);
    pb->set_computed(a.computed);
    pb->set_sensitive(a.sensitive);
    pb->set_write_only(a.writeOnly);
  }
  for (const auto& nested : block.blocks) {
    auto* pb = out->add_block_types();
    pb->set_type_name(nested.typeName);
    // Every nested block is announced with single nesting, whatever its type name; another nesting
    // mode would need a field to carry it from BlockInfo to here.
    pb->set_nesting(PbNested::SINGLE);
    FillBlock(pb->mutable_block(), *nested.block);
  }
}

template <typename PbSchema>
void FillSchema(PbSchema* out, const SchemaInfo& info) {
  out->set_version(info.version);
  FillBlock(out->mutable_block(), info.block);
}

// Sets only the msgpack form. Callers pass the result of a mutable_ accessor, which creates the
// field, so they test for an empty encoding first; otherwise the host would receive a value that
// is present but has no bytes.
template <typename PbDynamicValue>
void SetMsgpack(PbDynamicValue* out, const std::string& msgpack) {
  out->set_msgpack(msgpack);
}

// Fills an identity field from its encoding, which is empty when there is none.
template <typename Message, typename MutableIdentity>
void SetIdentity(Message* message, MutableIdentity mutableIdentity, const std::string& msgpack) {
  // The accessor comes as a member pointer because the identity field has a different name in each
  // response. It is called only after the test, so that an empty encoding leaves the field unset.
  if (!msgpack.empty()) (message->*mutableIdentity)()->mutable_identity_data()->set_msgpack(msgpack);
}

// Fills the response maps by type name; operator[] inserts the entry that FillSchema then writes
// into.
template <typename Response>
void GetProviderSchema(const ProviderServer& core, Response* response) {
  FillSchema(response->mutable_provider(), core.providerSchema());
  for (const auto& [name, info] : core.resourceSchemas()) {
    FillSchema(&(*response->mutable_resource_schemas())[name], info);
  }
  for (const auto& [name, info] : core.dataSourceSchemas()) {
    FillSchema(&(*response->mutable_data_source_schemas())[name], info);
  }
  for (const auto& [name, info] : core.listResourceSchemas()) {
    FillSchema(&(*response->mutable_list_resource_schemas())[name], info);
  }
  // Tells the host that it may call other methods without asking for this schema first.
  // GetMetadata sets the same flag, so the host learns it from whichever call it makes.
  response->mutable_server_capabilities()->set_get_provider_schema_optional(true);
}

template <typename Response>
void GetMetadata(const ProviderServer& core, Response* response) {
  response->mutable_server_capabilities()->set_get_provider_schema_optional(true);
  for (const auto& name : core.resourceTypes()) response->add_resources()->set_type_name(name);
  for (const auto& name : core.dataSourceTypes()) response->add_data_sources()->set_type_name(name);
}

// An identity schema is a flat list of attributes with no blocks, so FillSchema does not fit. Only
// the text of a description is sent here, not its kind.
template <typename Response>
void GetResourceIdentitySchemas(const ProviderServer& core, Response* response) {
  for (const auto& [name, info] : core.identitySchemas()) {
    auto& schema = (*response->mutable_identity_schemas())[name];
    schema.set_version(info.version);
    for (const auto& attribute : info.attributes) {
      auto* pb = schema.add_identity_attributes();
      pb->set_name(attribute.name);
      pb->set_type(attribute.typeJson);
      pb->set_required_for_import(attribute.requiredForImport);
      pb->set_description(attribute.description.text);
    }
  }
}

template <typename Request, typename Response>
void UpgradeResourceIdentity(const ProviderServer& core, const Request& request, Response* response) {
  auto result = core.upgradeResourceIdentity(request.type_name(), request.version(), request.raw_identity().json());
  SetIdentity(response, &Response::mutable_upgraded_identity, result.identity);
  FillDiagnostics(response->mutable_diagnostics(), result.diagnostics);
}

// A host that sends no capabilities message counts as one that does not allow write-only
// attributes.
template <typename Request>
HostCapabilities CapabilitiesOf(const Request& request) {
  HostCapabilities host;
  host.writeOnlyAttributes =
      request.has_client_capabilities() && request.client_capabilities().write_only_attributes_allowed();
  return host;
}

template <typename Request, typename Response>
void UpgradeResourceState(const ProviderServer& core, const Request& request, Response* response) {
  // Of a state in the old flatmap form only its existence is passed on, not its entries; the core
  // gets the JSON form and a flag.
  auto result = core.upgradeResourceState(request.type_name(), request.version(), request.raw_state().json(),
                                          request.raw_state().flatmap_size() > 0);
  if (!result.state.empty()) SetMsgpack(response->mutable_upgraded_state(), result.state);
  FillDiagnostics(response->mutable_diagnostics(), result.diagnostics);
}

template <typename Request, typename Response>
void ReadResource(ProviderServer& core, const Request& request, Response* response) {
  // The trailing underscore in private_() and set_private_() comes from protobuf, which adds it
  // because private is a C++ keyword.
  auto result = core.readResource(request.type_name(), Wire(request.has_current_state(), request.current_state()),
                                  request.private_(),
                                  IdentityWire(request.has_current_identity(), request.current_identity()));
  // An empty encoding means that there is no state to send, and the field stays unset. Diagnostics
  // are filled in either case.
  if (!result.newState.empty()) SetMsgpack(response->mutable_new_state(), result.newState);
  response->set_private_(result.privateData);
  SetIdentity(response, &Response::mutable_new_identity, result.newIdentity);
  FillDiagnostics(response->mutable_diagnostics(), result.diagnostics);
}

template <typename Request, typename Response>
void PlanResourceChange(ProviderServer& core, const Request& request, Response* response) {
  auto result = core.planResourceChange(
      request.type_name(), Wire(request.has_prior_state(), request.prior_state()),
      Wire(request.has_proposed_new_state(), request.proposed_new_state()),
      Wire(request.has_config(), request.config()), request.prior_private());
  if (!result.plannedState.empty()) SetMsgpack(response->mutable_planned_state(), result.plannedState);
  // Each path becomes its own entry, so several attributes can each call for replacement.
  for (const auto& path : result.requiresReplace) FillPath(response->add_requires_replace(), path);
  response->set_planned_private(result.plannedPrivate);
  SetIdentity(response, &Response::mutable_planned_identity, result.plannedIdentity);
  FillDiagnostics(response->mutable_diagnostics(), result.diagnostics);
}

template <typename Request, typename Response>
void ApplyResourceChange(ProviderServer& core, const Request& request, Response* response) {
  auto result = core.applyResourceChange(
      request.type_name(), Wire(request.has_prior_state(), request.prior_state()),
      Wire(request.has_planned_state(), request.planned_state()), Wire(request.has_config(), request.config()),
      request.planned_private());
  // The state is sent whenever the core returns one, even next to error diagnostics, so the host
  // can record what a failed change left behind.
  if (!result.newState.empty()) SetMsgpack(response->mutable_new_state(), result.newState);
  response->set_private_(result.privateData);
  SetIdentity(response, &Response::mutable_new_identity, result.newIdentity);
  FillDiagnostics(response->mutable_diagnostics(), result.diagnostics);
}

template <typename Request, typename Response>
void ImportResourceState(const ProviderServer& core, const Request& request, Response* response) {
  auto result = core.importResourceState(request.type_name(), request.id(),
                                         IdentityWire(request.has_identity(), request.identity()));
  // At most one imported resource is answered. Without a state no entry is added at all, and the
  // private data and identity are dropped with it; the diagnostics alone then tell the host what
  // happened.
  if (!result.state.empty()) {
    auto* imported = response->add_imported_resources();
    imported->set_type_name(request.type_name());
    SetMsgpack(imported->mutable_state(), result.state);
    imported->set_private_(result.privateData);
    using Imported = std::remove_pointer_t<decltype(imported)>;
    SetIdentity(imported, &Imported::mutable_identity, result.identity);
  }
  FillDiagnostics(response->mutable_diagnostics(), result.diagnostics);
}

template <typename Request, typename Response>
void ReadDataSource(ProviderServer& core, const Request& request, Response* response) {
  auto result = core.readDataSource(request.type_name(), Wire(request.has_config(), request.config()));
  if (!result.state.empty()) SetMsgpack(response->mutable_state(), result.state);
  FillDiagnostics(response->mutable_diagnostics(), result.diagnostics);
}

// The stream's events, each as it is found; it ends when the listing does.
template <typename Request, typename Event>
void ListResource(ProviderServer& core, const Request& request, grpc::ServerWriter<Event>* writer) {
  // The callback borrows `writer` by reference to this call's parameter, so the core must not keep
  // it beyond the call.
  core.listResource(request.type_name(), Wire(request.has_config(), request.config()),
                    request.include_resource_object(), request.limit(), [&](ProviderServer::ListEvent found) {
                      // A fresh message for each result, so that no identity, object or diagnostic
                      // carries over from the one before.
                      Event event;
                      SetIdentity(&event, &Event::mutable_identity, found.identity);
                      event.set_display_name(orv::EscapeControls(found.displayName, false));
                      // Here an optional decides, not an empty string as in the other responses:
                      // the object is set exactly when the core supplied one.
                      if (found.object) SetMsgpack(event.mutable_resource_object(), *found.object);
                      FillDiagnostics(event.mutable_diagnostic(), found.diagnostics);
                      // Write returns false once the stream can take no more messages; handing
                      // that back is how the core learns that the host has gone.
                      return writer->Write(event);
                    });
}

}  // namespace orv::tf::adapter
