// The provider server's calls: each RPC's meaning on decoded values, with the
// framework's rules (framework/plan_rules.h), timeouts (framework/timeouts.h),
// private data (framework/private_data.h) and identities (framework/identity.h).
#include "framework/provider_server.h"

#include <algorithm>

#include "framework/codec.h"
#include "framework/identity.h"
#include "framework/plan_rules.h"
#include "framework/private_data.h"
#include "framework/server_support.h"
#include "framework/timeouts.h"

namespace orv::tf {

using namespace internal;  // NOLINT(google-build-using-namespace): the server's own helpers

namespace {

// The two stages of an import, kept in the private data: importResourceState writes the first, the
// first successful readResource replaces it with the second, and planResourceChange looks for the
// second to judge differences against the imported state.
constexpr const char* kImportReading = "reading";
constexpr const char* kImported = "imported";

}  // namespace

ProviderServer::ProviderServer(ProviderDefinition definition) : definition_(std::move(definition)) {}

SchemaInfo ProviderServer::providerSchema() const {
  SchemaInfo info;
  // BlockFor sees the attributes alone, so the provider's own description is added afterwards.
  info.block = BlockFor(definition_.attributes);
  info.block.description = definition_.description;
  return info;
}

std::map<std::string, SchemaInfo> ProviderServer::resourceSchemas() const {
  std::map<std::string, SchemaInfo> out;
  for (const auto& [name, def] : definition_.resources) out.emplace(name, SchemaFor(def));
  return out;
}

std::map<std::string, SchemaInfo> ProviderServer::dataSourceSchemas() const {
  std::map<std::string, SchemaInfo> out;
  for (const auto& [name, def] : definition_.dataSources) out.emplace(name, SchemaFor(def));
  return out;
}

std::vector<std::string> ProviderServer::resourceTypes() const {
  std::vector<std::string> out;
  for (const auto& [name, def] : definition_.resources) out.push_back(name);
  return out;
}

std::vector<std::string> ProviderServer::dataSourceTypes() const {
  std::vector<std::string> out;
  for (const auto& [name, def] : definition_.dataSources) out.push_back(name);
  return out;
}

// A configuration that cannot be decoded ends the check, since the later rules need a typed value.
// Otherwise the findings of the framework and of the callback are gathered together, so one run
// reports them all.
Diagnostics ProviderServer::validateProviderConfig(const WireValue& config) const {
  Diagnostics diags;
  auto value = DecodeWire(config, ProviderConfigType(definition_));
  if (!value.ok()) {
    diags.push_back(DecodeError("provider configuration", value.error()));
    return diags;
  }
  CheckWholeNumbers(definition_.attributes, *value, diags);
  if (definition_.validate) {
    for (Diagnostic& d : definition_.validate(*value)) diags.push_back(std::move(d));
  }
  // Runs last so that it also covers the paths in the callback's own diagnostics.
  DropSecretPaths(definition_.attributes, diags);
  return diags;
}

Diagnostics ProviderServer::validateResourceConfig(const std::string& typeName, const WireValue& config,
                                                   const HostCapabilities& host) const {
  Diagnostics diags;
  const ResourceDefinition* def = Find(definition_.resources, typeName);
  if (!def) return {UnknownType("resource", typeName)};
  auto value = DecodeWire(config, StateType(*def));
  if (!value.ok()) return {DecodeError("resource configuration", value.error())};
  CheckWholeNumbers(def->attributes, *value, diags);
  CheckWriteOnly(*def, *value, host, diags);
  // Called for its diagnostics; the timeouts it returns are not needed here. This is where its
  // warnings reach the user, because planResourceChange repeats the errors alone.
  if (!def->timeouts.empty()) ConfiguredTimeouts(*def, value->attribute(kTimeoutsBlock), diags);
  if (def->validate) {
    for (Diagnostic& d : def->validate(*value)) diags.push_back(std::move(d));
  }
  DropSecretPaths(def->attributes, diags);
  return diags;
}

Diagnostics ProviderServer::validateDataSourceConfig(const std::string& typeName, const WireValue& config) const {
  Diagnostics diags;
  const ResourceDefinition* def = Find(definition_.dataSources, typeName);
  if (!def) return {UnknownType("data source", typeName)};
  auto value = DecodeWire(config, StateType(*def));
  if (!value.ok()) return {DecodeError("data source configuration", value.error())};
  CheckWholeNumbers(def->attributes, *value, diags);
  if (def->validate) {
    for (Diagnostic& d : def->validate(*value)) diags.push_back(std::move(d));
  }
  return diags;
}

// Brings stored JSON state to the current schema: refuse what is newer, decode leniently, run the
// upgrade callback if the version is older, then encode. Each failure returns with a diagnostic
// and without a state.
ProviderServer::UpgradeResult ProviderServer::upgradeResourceState(const std::string& typeName, int64_t version,
                                                                   const std::string& rawJson,
                                                                   bool hasFlatmap) const {
  UpgradeResult result;
  const ResourceDefinition* def = FindOrReport(definition_.resources, "resource", typeName, result.diagnostics);
  if (!def) return result;
  // With no JSON there is nothing to decode. The older flatmap form is reported as an error; with
  // neither form the result goes back empty and without a diagnostic.
  if (rawJson.empty()) {
    if (hasFlatmap) {
      result.diagnostics.push_back(ErrorDiag("Unsupported state format",
                                             "This provider reads state written by Terraform 0.12 or later only."));
    }
    return result;
  }
  // With a schemaVersion of 2, a state of version 3 is refused here, version 1 goes on to
  // upgradeState below, and version 2 is decoded and encoded again without the callback.
  if (version > def->schemaVersion) {
    result.diagnostics.push_back(ErrorDiag("Unsupported state version",
                                           "The stored state has schema version " + std::to_string(version) +
                                               ", newer than this provider's " + std::to_string(def->schemaVersion) +
                                               "."));
    return result;
  }
  Type type = StateType(*def);
  JsonDecodeOptions options;
  // The stored state may predate the current schema, so attributes since removed are dropped and
  // attributes since added may be missing, instead of failing the decode.
  options.dropUnknownAttributes = true;
  options.allowMissingAttributes = true;
  auto value = DecodeJson(rawJson, type, options);
  if (!value.ok()) {
    result.diagnostics.push_back(DecodeError("stored state", value.error()));
    return result;
  }
  // The callback changes the decoded value in place and is given the stored version, so it has to
  // cover every step from there to the current one. A null state has nothing to upgrade.
  if (version < def->schemaVersion && def->upgradeState && !value->isNull()) {
    Status upgraded = def->upgradeState(version, *value);
    if (!upgraded.ok()) {
      result.diagnostics.push_back(ErrorDiag("Failed to upgrade the stored state", upgraded.error().message()));
      return result;
    }
  }
  result.state = EncodeOrNull(*value, type, result.diagnostics);
  return result;
}

// Decodes the configuration, hands it to the provider's callback as instance data with an empty
// id, and keeps the returned meta for later calls. When decoding or the callback fails, or there
// is no callback, meta_ stays as it was.
Diagnostics ProviderServer::configure(const WireValue& config) {
  Type type = ProviderConfigType(definition_);
  auto value = DecodeWire(config, type);
  if (!value.ok()) return {DecodeError("provider configuration", value.error())};
  Value::Map values;
  // A configuration that is not known as a whole has no members to take, so the callback then sees
  // the attribute types without values.
  if (value->isKnown()) values = value->members();
  std::map<std::string, Type> types;
  for (const auto& [name, schema] : definition_.attributes) types.emplace(name, AttributeType(schema));
  InstanceData data(std::move(types), std::move(values), "");
  if (!definition_.configure) return {};
  auto meta = definition_.configure(data);
  if (!meta.ok()) return {CallbackError(meta.error())};
  // The lock covers the assignment alone; the callback above has already finished, so calls to
  // meta() do not wait for it.
  std::lock_guard<std::mutex> lock(metaMutex_);
  meta_ = std::move(*meta);
  return {};
}

// Returned by value, so a caller uses its own copy after the lock is released, even if configure
// stores a new one meanwhile.
ProviderMeta ProviderServer::meta() const {
  std::lock_guard<std::mutex> lock(metaMutex_);
  return meta_;
}

// Refreshes one instance through the resource's read callback. There are three outcomes: an error
// keeps the stored state, an id emptied by the callback means the object is gone, and otherwise
// the state is rebuilt from the instance data. During an import the first two are failures of the
// import.
ProviderServer::ReadResult ProviderServer::readResource(const std::string& typeName, const WireValue& currentState,
                                                        const std::string& privateData,
                                                        const WireValue& currentIdentity) {
  ReadResult result;
  // Private data and identity start as received, so the early returns hand them back unchanged
  // unless a later step replaces them.
  result.privateData = privateData;
  if (currentIdentity.present) result.newIdentity = currentIdentity.msgpack;
  const ResourceDefinition* def = FindOrReport(definition_.resources, "resource", typeName, result.diagnostics);
  if (!def) return result;
  Type type = StateType(*def);
  auto current = DecodeWire(currentState, type);
  if (!current.ok()) {
    result.diagnostics.push_back(DecodeError("current state", current.error()));
    return result;
  }
  if (current->isNull()) {
    result.newState = kNullMsgpack;
    return result;
  }
  InstanceData data = InstanceFrom(*def, typeName, *current);
  data.SetTimeouts(DecodeTimeoutsPrivate(*def, privateData));
  data.SetStopSignal(stops_.current());
  const bool importing = ImportMarker(privateData) == kImportReading;
  // Taken before the read, because the callback reports a missing object by clearing the id and
  // the messages below still have to name it.
  const std::string id = data.Id();
  Diagnostics diagnostics = def->read ? def->read(data, meta()) : Diagnostics();
  if (diagnostics.hasError()) {
    // A failed read leaves the stored state as it was; an import fails whole.
    if (importing) {
      for (Diagnostic& d : diagnostics) {
        // Only errors without a detail get this text; warnings and errors that explain themselves
        // keep what the callback wrote.
        if (!d.warning && d.detail.empty()) {
          d.detail = "Nothing was imported: " + typeName + " \"" + id + "\" could not be read at the service.";
        }
      }
    }
    result.diagnostics = std::move(diagnostics);
    result.newState = EncodeOrNull(*current, type, result.diagnostics);
    // An identity the host sent was already copied above; without one, it is derived from the
    // stored state.
    if (!currentIdentity.present) result.newIdentity = IdentityFor(*def, *current, result.diagnostics);
    return result;
  }
  if (data.Id().empty()) {
    // The object is gone: the host drops the instance. An import of it fails:
    // there is nothing to bring under Terraform.
    if (importing) {
      result.diagnostics.addError("Cannot import a missing object",
                                  "Nothing was imported: " + typeName + " \"" + id +
                                      "\" does not exist at the service. Check the id, or let Terraform create "
                                      "the object.");
    } else {
      result.diagnostics = std::move(diagnostics);
    }
    result.newState = kNullMsgpack;
    // The identity copied at the start must go too, or the result would name an object that it
    // reports as absent.
    result.newIdentity.clear();
    return result;
  }
  result.diagnostics = std::move(diagnostics);
  // The marker moves from "reading" to "imported", so later refreshes count as ordinary ones,
  // where a missing object is dropped without an error.
  if (importing) result.privateData = WithImportMarker(privateData, kImported);
  // The timeouts come from the current state, since they are the user's settings and not something
  // the service returns.
  const Value read = StateFrom(*def, type, data, TimeoutsOf(*def, *current));
  // When the identity differs, the stored state is returned instead of the one just read, and
  // newIdentity still holds the identity the host sent.
  if (def->identity && currentIdentity.present && !SameIdentity(*def, currentIdentity, read, result.diagnostics)) {
    result.newState = EncodeOrNull(*current, type, result.diagnostics);
    return result;
  }
  result.newState = EncodeOrNull(read, type, result.diagnostics);
  result.newIdentity = IdentityFor(*def, read, result.diagnostics);
  return result;
}

// Builds the planned value from the host's proposal, then takes one of three ways: a create, no
// change at all, or an update that may turn out to be a replacement or a change of stored values
// only. The private data returned here steers applyResourceChange.
ProviderServer::PlanResult ProviderServer::planResourceChange(const std::string& typeName,
                                                              const WireValue& priorState,
                                                              const WireValue& proposedNewState,
                                                              const WireValue& config,
                                                              const std::string& priorPrivate) {
  PlanResult result;
  const ResourceDefinition* def = FindOrReport(definition_.resources, "resource", typeName, result.diagnostics);
  if (!def) return result;
  Type type = StateType(*def);
  auto prior = DecodeWire(priorState, type);
  auto proposed = DecodeWire(proposedNewState, type);
  auto cfg = DecodeWire(config, type);
  for (const auto* decoded : {&prior, &proposed, &cfg}) {
    if (!decoded->ok()) {
      result.diagnostics.push_back(DecodeError("plan request", decoded->error()));
      return result;
    }
  }
  if (proposed->isNull()) {  // destroy
    result.plannedState = kNullMsgpack;
    // The prior private data is passed on because the apply of a destroy reads its timeouts from
    // there.
    result.plannedPrivate = priorPrivate;
    return result;
  }
  CheckWholeNumbers(def->attributes, *cfg, result.diagnostics);
  Diagnostics timeoutDiags;
  auto timeouts = ConfiguredTimeouts(*def, cfg->attribute(kTimeoutsBlock), timeoutDiags);
  for (Diagnostic& d : timeoutDiags) {
    if (!d.warning) result.diagnostics.push_back(std::move(d));  // the warnings were given at validation
  }
  DropSecretPaths(def->attributes, result.diagnostics);
  // Nothing is planned from a configuration that drew a diagnostic in the checks above;
  // plannedState stays unset.
  if (!result.diagnostics.empty()) return result;

  const bool creating = prior->isNull();
  // The marker matters only for an existing object. It lets StoredOnlyChange treat values that the
  // import could not learn differently from real edits.
  const bool imported = !creating && ImportMarker(priorPrivate) == kImported;
  const Value& configBlock = cfg->isKnown() ? cfg->attribute(kTimeoutsBlock) : Value();
  // The host's rules: a configured value is planned as configured; an unset
  // attribute is planned null unless it is computed, and only then may the
  // provider choose (its default, or unknown until the apply).
  Value planned = *proposed;
  for (const auto& [name, schema] : def->attributes) {
    const Value& configured = cfg->isKnown() ? cfg->attribute(name) : Value();
    // A configured value, including one not known yet, is left as the host proposed it. The
    // branches below handle unset attributes: a default wins over computed, so an unset attribute
    // with default 5 and prior value 7 is planned as 5.
    if (!configured.isNull()) continue;
    if (schema.defaultValue) {
      planned.setAttribute(name, *schema.defaultValue);
    } else if (schema.computed) {
      // On an update the proposed value stands for now; it may become unknown further down, once
      // it is clear that the service will be called.
      if (creating) planned.setAttribute(name, Value::Unknown(AttributeType(schema)));
    } else {
      planned.setAttribute(name, Value::Null(AttributeType(schema)));
    }
  }
  // Has to come before the comparison with the prior state, or a configured write-only value would
  // show up as a difference in every plan.
  ClearWriteOnly(*def, planned);
  if (!def->timeouts.empty()) planned.setAttribute(kTimeoutsBlock, configBlock);
  // Starts afresh from the timeouts, so the import marker does not survive a planned change. The
  // unchanged case below returns priorPrivate instead and keeps it.
  std::string plannedPrivate = EncodeTimeoutsPrivate(timeouts);

  if (creating) {
    planned.setAttribute(kIdAttribute, Value::Unknown(Type::String()));
    // A create has no list of changed attributes and is not a replacement, hence the empty list
    // and false.
    if (!RunPlanHook(*def, PlannedChange{*prior, *cfg, planned, {}, false}, meta(), result.diagnostics)) return result;
    result.plannedState = EncodeOrNull(planned, type, result.diagnostics);
    result.plannedIdentity = IdentityFor(*def, planned, result.diagnostics);
    result.plannedPrivate = std::move(plannedPrivate);
    return result;
  }

  // The id is set from the prior state before comparing, so it cannot count as a change by itself.
  planned.setAttribute(kIdAttribute, prior->attribute(kIdAttribute));
  // Nothing differs, timeouts included: the prior state and private data go back as they are, and
  // the plan hook is not run.
  if (planned == *prior) {
    result.plannedState = EncodeOrNull(*prior, type, result.diagnostics);
    result.plannedIdentity = IdentityFor(*def, *prior, result.diagnostics);
    result.plannedPrivate = priorPrivate;
    return result;
  }
  // Changes that the service needs to hear of, and those of stored values only.
  std::vector<std::string> changed;
  for (const auto& [name, schema] : def->attributes) {
    const Value& before = prior->attribute(name);
    const Value& after = planned.attribute(name);
    // A stored-only difference stays in the planned value but not in the changed list. If a tag
    // goes from null to "" and the rule treats the two as alike, the plan still records "" while
    // the list stays empty.
    if (before == after || StoredOnlyChange(schema, before, after, imported, *cfg)) continue;
    changed.push_back(name);
    // One such attribute is enough to replace the object; the path tells the host which attribute
    // caused it.
    if (IsForceNew(*def, schema)) result.requiresReplace.push_back(AttrPath(name));
  }
  const bool replacing = !result.requiresReplace.empty();
  if (!changed.empty()) {
    // What the service computes may change with the apply: known after it,
    // unless an in-place update leaves it as it is.
    for (const auto& [name, schema] : def->attributes) {
      const Value& configured = cfg->isKnown() ? cfg->attribute(name) : Value();
      // Take an unset computed attribute without a default that has keepsStateValue: an in-place
      // update leaves its prior value in the plan, but a replacement makes it unknown, since the
      // new object will have its own. Without keepsStateValue it becomes unknown in both cases.
      // Attributes with a default were settled above.
      if (schema.computed && configured.isNull() && !schema.defaultValue && (replacing || !schema.keepsStateValue)) {
        planned.setAttribute(name, Value::Unknown(AttributeType(schema)));
      }
    }
    if (replacing) {
      // The replacement gets a new id from its create, so the prior id must not remain as a known
      // planned value.
      planned.setAttribute(kIdAttribute, Value::Unknown(Type::String()));
      result.requiresReplace.push_back(AttrPath(kIdAttribute));
    }
  } else {
    // Reached when the planned value differs but no attribute needs a call, as with a change to
    // the timeouts block alone. The flag tells the apply to record the plan without calling
    // update.
    plannedPrivate = WithRecordOnly(plannedPrivate);
  }
  // The hook runs after the unknowns are set, so it sees the plan as the host will, along with the
  // changed names and whether the object is replaced.
  if (!RunPlanHook(*def, PlannedChange{*prior, *cfg, planned, changed, replacing}, meta(), result.diagnostics)) {
    return result;
  }
  result.plannedState = EncodeOrNull(planned, type, result.diagnostics);
  result.plannedIdentity = IdentityFor(*def, planned, result.diagnostics);
  result.plannedPrivate = std::move(plannedPrivate);
  return result;
}

// Carries out a plan. A null planned state means destroy, a record-only plan is stored without a
// callback, and otherwise the prior id decides between create and update. The returned state has
// to reflect what exists at the service even when the callback fails.
ProviderServer::ApplyResult ProviderServer::applyResourceChange(const std::string& typeName,
                                                                const WireValue& priorState,
                                                                const WireValue& plannedState,
                                                                const WireValue& config,
                                                                const std::string& plannedPrivate) {
  ApplyResult result;
  result.privateData = plannedPrivate;
  const ResourceDefinition* def = FindOrReport(definition_.resources, "resource", typeName, result.diagnostics);
  if (!def) return result;
  Type type = StateType(*def);
  auto prior = DecodeWire(priorState, type);
  auto planned = DecodeWire(plannedState, type);
  for (const auto* decoded : {&prior, &planned}) {
    if (!decoded->ok()) {
      result.diagnostics.push_back(DecodeError("apply request", decoded->error()));
      // The prior state is returned byte for byte, because it could not be used here and nothing
      // has been done to the object. An absent prior state is sent as an encoded null.
      result.newState = priorState.msgpack.empty() ? kNullMsgpack : priorState.msgpack;
      return result;
    }
  }
  ProviderMeta providerMeta = meta();
  auto timeouts = DecodeTimeoutsPrivate(*def, plannedPrivate);

  if (planned->isNull()) {  // destroy
    InstanceData data = InstanceFrom(*def, typeName, *prior);
    data.SetTimeouts(timeouts);
    data.SetStopSignal(stops_.current());
    // A resource without a delete callback counts as deleted at once: the empty diagnostics lead
    // to a null state.
    result.diagnostics = def->del ? def->del(data, providerMeta) : Diagnostics();
    // After a failed delete the prior state is kept, so Terraform still tracks the object and can
    // try again.
    result.newState =
        result.diagnostics.hasError() ? EncodeOrNull(*prior, type, result.diagnostics) : kNullMsgpack;
    return result;
  }

  InstanceData data = InstanceFrom(*def, typeName, *planned);
  // The id comes from the prior state, because in the plan of a create or a replacement it is
  // unknown. A create has a null prior state, which leaves the id empty and selects the create
  // callback below.
  data.SetId(InstanceFrom(*def, typeName, *prior).Id());
  if (!data.Id().empty() && RecordOnly(plannedPrivate)) {
    // The flag describes this one plan, so it is removed before the private data is stored; the
    // timeouts beside it stay.
    result.privateData = WithoutRecordOnly(plannedPrivate);
    Value recorded = *planned;
    ClearWriteOnly(*def, recorded);
    result.newState = EncodeOrNull(recorded, type, result.diagnostics);
    result.newIdentity = IdentityFor(*def, recorded, result.diagnostics);
    return result;
  }
  // Write-only values reach the apply in the configuration alone.
  if (std::any_of(def->attributes.begin(), def->attributes.end(), [](const auto& a) { return a.second.writeOnly; })) {
    auto cfg = DecodeWire(config, type);
    if (!cfg.ok()) {
      result.diagnostics.push_back(DecodeError("apply request", cfg.error()));
      result.newState = priorState.msgpack.empty() ? kNullMsgpack : priorState.msgpack;
      return result;
    }
    for (const auto& [name, schema] : def->attributes) {
      if (schema.writeOnly && cfg->isKnown()) (void)data.Set(name, cfg->attribute(name));
    }
  }
  data.SetTimeouts(timeouts);
  data.SetStopSignal(stops_.current());
  // An empty id means there is no object yet. The create callback is expected to set one, since
  // the check after the call takes a still empty id as no object.
  if (data.Id().empty()) {
    result.diagnostics = def->create ? def->create(data, providerMeta)
                                     : Diagnostics(Error("resource " + typeName + " cannot be created"));
  } else if (def->update) {
    result.diagnostics = def->update(data, providerMeta);
  } else {
    result.diagnostics = Error("doesn't support update");
  }
  const bool succeeded = !result.diagnostics.hasError();
  // A create that failed before setting an id leaves nothing to track. One that failed after
  // setting it goes on below, so the partly made object is kept in the state instead of being
  // lost.
  if (data.Id().empty()) {
    result.newState = kNullMsgpack;  // no object was recorded
    return result;
  }
  // After a failure the host checks nothing against the plan: the state is
  // what the callback knew.
  Value state = succeeded ? AppliedState(*def, type, typeName, *planned, data)
                          : StateFrom(*def, type, data, TimeoutsOf(*def, *planned));
  result.newState = EncodeOrNull(state, type, result.diagnostics);
  result.newIdentity = IdentityFor(*def, state, result.diagnostics);
  return result;
}

// Prepares an import without reading the attributes: the callback or the identity fills in what is
// needed to find the object, and the marker tells the following readResource that its failure, or
// a missing object, fails the import.
ProviderServer::ImportResult ProviderServer::importResourceState(const std::string& typeName,
                                                                  const std::string& id,
                                                                  const WireValue& identity) const {
  ImportResult result;
  const ResourceDefinition* def = FindOrReport(definition_.resources, "resource", typeName, result.diagnostics);
  if (!def) return result;
  if (!def->import) {
    result.diagnostics.push_back(
        ErrorDiag("resource " + typeName + " doesn't support import",
                  "The resource type " + typeName + " cannot be imported; declare it in the configuration instead."));
    return result;
  }
  Type type = StateType(*def);
  InstanceData data = InstanceFrom(*def, typeName, Value::Null(type));
  // The identity is used when no id was given. A non-empty id goes to the import callback even if
  // an identity came with it.
  if (id.empty() && identity.present && def->identity) {
    if (!ImportByIdentity(*def, typeName, identity, data, result.diagnostics)) return result;
  } else if (Status status = def->import(id, data); !status.ok()) {
    result.diagnostics.push_back(CallbackError(status.error()));
    return result;
  }
  // The host reads the object next, with the resource's own read.
  const Value state = StateFrom(*def, type, data, TimeoutsOf(*def, Value::Null(type)));
  result.state = EncodeOrNull(state, type, result.diagnostics);
  result.identity = IdentityFor(*def, state, result.diagnostics);
  // Starts from an empty blob, as a newly imported instance has no earlier private data to keep.
  result.privateData = WithImportMarker("", kImportReading);
  return result;
}

// An import callback for resources whose id alone is enough to read them. It sets the id and
// leaves every other attribute to the read that follows.
Status ImportById(const std::string& importId, Instance& instance) {
  if (importId.empty()) return Error("The import id is empty: give the object's id at the service.");
  instance.SetId(importId);
  return Ok();
}

// Reads a data source from its configuration alone: there is no prior state, private data or
// import stage. An error returns without a state, and a data source without a read callback gives
// back the configured values.
ProviderServer::DataSourceResult ProviderServer::readDataSource(const std::string& typeName,
                                                                const WireValue& config) {
  DataSourceResult result;
  const ResourceDefinition* def = FindOrReport(definition_.dataSources, "data source", typeName, result.diagnostics);
  if (!def) return result;
  Type type = StateType(*def);
  auto cfg = DecodeWire(config, type);
  if (!cfg.ok()) {
    result.diagnostics.push_back(DecodeError("data source configuration", cfg.error()));
    return result;
  }
  InstanceData data = InstanceFrom(*def, typeName, *cfg);
  data.SetStopSignal(stops_.current());
  result.diagnostics = def->read ? def->read(data, meta()) : Diagnostics();
  if (result.diagnostics.hasError()) return result;
  result.state = EncodeOrNull(StateFrom(*def, type, data, TimeoutsOf(*def, *cfg)), type, result.diagnostics);
  return result;
}

// Acts on the same stops_ from which the read, apply and data source calls take the signal they
// put into the instance data; a callback learns of the stop through that signal.
void ProviderServer::stop() { stops_.stopAll(); }

}  // namespace orv::tf
