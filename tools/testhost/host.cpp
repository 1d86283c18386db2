/*
 * Drives a provider plugin through create, update, replace, delete, import and data reads, and
 * holds the resulting instances in memory by address. Start must succeed first, since later calls
 * look types up in the schemas it fetches. Apply is the full cycle: it validates, refreshes what
 * is stored, then hands over to PlanAndApply, which may call Destroy and itself for a replacement.
 * Failures travel three ways: a call that could not be completed is the Result's error, the
 * provider's own diagnostics go into the Outcome, and breaches of protocol rules pile up in
 * violations_ without stopping the operation.
 */
#include "tools/testhost/host.h"

#include "framework/codec.h"

namespace testhost {

using orv::Error;

// The plugin must be in place before client() is used, and both schema sets are fetched once and
// kept for the host's lifetime. A failure at any step returns its error and the partly built host
// is destroyed on the way out.
Result<std::unique_ptr<TestHost>> TestHost::Start(const LaunchOptions& options) {
  auto plugin = PluginProcess::Launch(options);
  if (!plugin.ok()) return plugin.takeError();
  std::unique_ptr<TestHost> host(new TestHost());
  host->plugin_ = std::move(*plugin);
  auto schema = host->client().GetSchema();
  if (!schema.ok()) return schema.takeError();
  host->schema_ = std::move(*schema);
  auto identities = host->client().GetResourceIdentitySchemas();
  if (!identities.ok()) return identities.takeError();
  host->identitySchemas_ = std::move(*identities);
  return host;
}

// Returns nothing for a type without an identity schema, which callers turn into a null pointer
// for the client. When the type has one but no identity is stored yet, as after PutRawState, the
// argument still exists and carries a null of the identity type.
std::optional<IdentityArgument> TestHost::IdentityFor(const std::string& type, const Value& identity) const {
  auto it = identitySchemas_.find(type);
  if (it == identitySchemas_.end()) return std::nullopt;
  const Type identityType = it->second.objectType();
  return IdentityArgument{identityType, identity.isNull() ? Value::Null(identityType) : identity};
}

// The host's rules for identities: every object of a type that declares one
// comes back with one, wholly known but in the plan of a create or a
// replacement, and an existing object's never changes.
void TestHost::CheckIdentity(const std::string& address, const std::string& type, const Value& before,
                             const Value& after, bool mayChange, bool mayBeUnknown, const char* what) {
  if (!identitySchemas_.count(type)) return;
  // A missing identity is reported once; returning here keeps the later comparisons from adding a
  // second violation for the same cause.
  if (after.isNull()) {
    violations_.push_back(address + ": no identity in the " + what);
    return;
  }
  if (!mayBeUnknown && !after.isWhollyKnown()) {
    violations_.push_back(address + ": Provider produced invalid identity: unknown values in the " + what);
  }
  // A null or partly unknown earlier identity sets nothing to hold the new one to, so a first
  // identity is accepted. With a stored identity of id "a", an answer of id "b" is recorded unless
  // the caller allows a change.
  if (!mayChange && before.isWhollyKnown() && !before.isNull() && before != after) {
    violations_.push_back(address + ": Provider produced different identity in the " + what);
  }
}

// Doubles as the check that the provider has the type. CheckPlan and CheckWriteOnlyNull look the
// type up with at(), which throws on a missing key, so callers must have passed through here
// first.
Result<Type> TestHost::StateType(const std::string& type, bool dataSource) const {
  const auto& map = dataSource ? schema_.dataSources : schema_.resources;
  auto it = map.find(type);
  if (it == map.end()) return Error("the provider has no type " + type);
  return it->second.objectType();
}

Result<Value> TestHost::ConfigValue(const std::string& type, const std::string& json, bool dataSource) const {
  auto stateType = StateType(type, dataSource);
  if (!stateType.ok()) return stateType.takeError();
  orv::tf::JsonDecodeOptions options;
  // Lets a test's JSON name just the attributes it cares about instead of spelling out the whole
  // object.
  options.allowMissingAttributes = true;
  return orv::tf::DecodeJson(json, *stateType, options);
}

Result<Diagnostics> TestHost::Configure() {
  // The provider is configured with an object that sets no attributes. Validation errors come back
  // as the result, and Configure is then not called.
  Value config = Value::ObjectOf(schema_.provider.objectType(), {});
  auto validated = client().ValidateProviderConfig(config);
  if (!validated.ok() || HasErrors(*validated)) return validated;
  return client().Configure(config);
}

namespace {

// The host's proposal: configured values, and for computed attributes left
// unset, the prior value.
Value ProposedNewState(const BlockSchemaInfo& schema, const Value& prior, const Value& config) {
  Value proposed = config;
  for (const auto& [name, attr] : schema.attributes) {
    // An unset attribute that isn't computed stays null, so removing it from the configuration is
    // proposed as a removal. For a computed one, a prior id of "a1" and no configured id propose
    // "a1", while a configured "b" wins over a prior "a".
    if (config.attribute(name).isNull() && attr.computed) {
      proposed.setAttribute(name, prior.isKnown() ? prior.attribute(name) : Value::Null(attr.type));
    }
  }
  return proposed;
}

bool IsReplacing(const std::vector<orv::tf::AttributePath>& paths, const Value& prior, const Value& planned) {
  for (const auto& path : paths) {
    // Being listed is not enough: the value must also differ between prior and planned. If "name"
    // is listed, "a" to "b" replaces the object and "a" to "a" does not. Paths of more than one
    // step are not considered.
    if (path.size() == 1 && prior.attribute(path[0].name) != planned.attribute(path[0].name)) return true;
  }
  return false;
}

}  // namespace

// The host's rules for a plan: a configured value is planned as configured
// (or as the prior value it equals); only a computed attribute may be given
// a value the configuration left unset.
void TestHost::CheckPlan(const std::string& address, const std::string& type, const Value& prior,
                         const Value& config, const PlanResult& plan) {
  if (plan.legacyTypeSystem) violations_.push_back(address + ": the plan asks for the legacy type system's tolerance");
  const BlockSchemaInfo& schema = schema_.resources.at(type);
  CheckWriteOnlyNull(address, type, plan.planned, "plan");
  for (const auto& [name, attr] : schema.attributes) {
    // A purely computed attribute is the provider's to fill in, so there is no configured value to
    // compare it with.
    if (attr.computed && !attr.optional) continue;
    if (attr.writeOnly) continue;  // planned null, whatever the configuration holds
    const Value& planned = plan.planned.attribute(name);
    const Value& configured = config.attribute(name);
    const Value& stored = prior.isKnown() ? prior.attribute(name) : Value();
    if (planned == configured) continue;
    // Accepts a provider that keeps the stored spelling of an equal value: configured "A", stored
    // "a", planned "a" passes, planned "c" does not. The test on configured stops an old value
    // from surviving here once the configuration drops it.
    if (planned == stored && !stored.isNull() && !configured.isNull()) continue;
    // Reached by attributes that are both optional and computed: left unset, they may be planned
    // with whatever the provider chooses.
    if (configured.isNull() && attr.computed) continue;
    violations_.push_back(address + ": Provider produced invalid plan: planned value for " +
                          (attr.computed ? "attribute " : "non-computed attribute ") + name +
                          " differs from the configuration");
  }
}

// A write-only value never comes back from the provider: not in a plan, an
// applied state or a read.
void TestHost::CheckWriteOnlyNull(const std::string& address, const std::string& type, const Value& value,
                                  const char* what) {
  // A value that is unknown as a whole has no attributes to look into.
  if (!value.isKnown()) return;
  for (const auto& [name, attr] : schema_.resources.at(type).attributes) {
    if (attr.writeOnly && !value.attribute(name).isNull()) {
      violations_.push_back(address + ": Write-only attribute set: the provider returned a value for " + name +
                            " in its " + what);
    }
  }
}

// Compares what the provider returned with what it planned. A null planned value together with
// destroying set covers deletion, where the expectations are reversed: the state must end up null.
void TestHost::CheckApplied(const std::string& address, const Value& planned, const StateResult& applied,
                            bool destroying) {
  if (applied.legacyTypeSystem) {
    violations_.push_back(address + ": the apply asks for the legacy type system's tolerance");
  }
  if (!applied.present && !destroying) violations_.push_back(address + ": the provider returned no new state");
  if (!applied.state.isWhollyKnown()) violations_.push_back(address + ": unknown values left after apply");
  if (!HasErrors(applied.diagnostics)) {
    if (destroying && !applied.state.isNull()) violations_.push_back(address + ": non-null state after destroy");
    if (!destroying && applied.state.isNull()) {
      violations_.push_back(address + ": Provider returned invalid result object after apply");
    }
  }
  // With errors the host skips this check: the errors explain the difference.
  if (!destroying && !HasErrors(applied.diagnostics) && planned.isKnown() && applied.state.isKnown()) {
    for (const auto& [name, value] : planned.members()) {
      // A planned unknown may become anything, so just the wholly known members are held to their
      // plan. With name "a" and id unknown planned, a result of name "a" and id "7" passes, but
      // name "b" is recorded.
      if (value.isWhollyKnown() && applied.state.attribute(name) != value) {
        violations_.push_back(address + ": Provider produced inconsistent result after apply: " + name);
      }
    }
  }
}

// Seeds an instance as if an earlier run had stored it, replacing one already at the address. Its
// decoded state and identity stay unset until Refresh passes the raw JSON through the provider's
// upgrade.
void TestHost::PutRawState(const std::string& address, const std::string& type, const std::string& rawJson,
                           const std::string& privateData, bool tainted, int64_t schemaVersion) {
  ResourceInstance instance;
  instance.type = type;
  instance.privateData = privateData;
  instance.tainted = tainted;
  instance.schemaVersion = schemaVersion;
  state_[address] = instance;
  rawStates_[address] = rawJson;
}

Result<Outcome> TestHost::Refresh(const std::string& address) {
  auto it = state_.find(address);
  if (it == state_.end()) return Error("no instance at " + address);
  ResourceInstance& instance = it->second;
  auto stateType = StateType(instance.type);
  if (!stateType.ok()) return stateType.takeError();
  Outcome outcome;
  outcome.action = "read";
  // Raw JSON from PutRawState takes precedence over the decoded state, so the provider sees it
  // exactly as given, together with its recorded schema version. Otherwise the current state is
  // encoded afresh.
  std::string raw = rawStates_.count(address) ? rawStates_[address] : orv::tf::EncodeJson(instance.state, *stateType);
  auto upgraded = client().UpgradeResourceState(instance.type, *stateType, instance.schemaVersion, raw);
  if (!upgraded.ok()) return upgraded.takeError();
  if (HasErrors(upgraded->diagnostics)) {
    outcome.diagnostics = upgraded->diagnostics;
    outcome.state = instance.state;
    return outcome;
  }
  // Dropped only once the upgrade has succeeded, so a failed upgrade can be retried from the same
  // JSON. From here on the decoded state is the source, which is why the version moves to the
  // schema's current one.
  rawStates_.erase(address);
  instance.schemaVersion = schema_.resourceVersions[instance.type];
  if (!upgraded->state.isWhollyKnown()) violations_.push_back(address + ": unknown values after upgrade");
  instance.state = upgraded->state;
  auto identity = IdentityFor(instance.type, instance.identity);
  auto read = client().ReadResource(instance.type, *stateType, instance.state, instance.privateData,
                                    identity ? &*identity : nullptr);
  if (!read.ok()) return read.takeError();
  outcome.diagnostics = read->diagnostics;
  if (HasErrors(read->diagnostics)) {
    outcome.state = instance.state;  // a failed refresh keeps the stored state
    return outcome;
  }
  if (!read->state.isWhollyKnown()) violations_.push_back(address + ": unknown values after read");
  CheckWriteOnlyNull(address, instance.type, read->state, "read");
  if (read->state.isNull()) {
    // This ends the life of the instance reference, so the outcome is built from stateType and not
    // from the instance.
    state_.erase(it);  // gone at the service: dropped from state
    outcome.state = Value::Null(*stateType);
    return outcome;
  }
  // Reading an existing object must neither change its identity nor leave it unknown, hence both
  // flags are false.
  CheckIdentity(address, instance.type, instance.identity, read->identity, false, false, "read");
  instance.state = read->state;
  instance.privateData = read->privateData;
  instance.identity = read->identity;
  outcome.state = instance.state;
  return outcome;
}

// A null prior means a create, and action then names the outcome. A non-null prior is expected to
// point at the stored, freshly refreshed instance; its state and private data are copied first
// because Destroy erases that instance during a replacement.
Result<Outcome> TestHost::PlanAndApply(const std::string& address, const std::string& type, const Value& config,
                                       ResourceInstance* prior, const std::string& action) {
  auto stateType = StateType(type);
  if (!stateType.ok()) return stateType.takeError();
  Value priorState = prior ? prior->state : Value::Null(*stateType);
  std::string priorPrivate = prior ? prior->privateData : std::string();
  const auto priorIdentity = IdentityFor(type, prior ? prior->identity : Value());
  Outcome outcome;
  auto plan = client().PlanResourceChange(type, *stateType, priorState,
                                          ProposedNewState(schema_.resources.at(type), priorState, config), config,
                                          priorPrivate, priorIdentity ? &*priorIdentity : nullptr);
  if (!plan.ok()) return plan.takeError();
  if (HasErrors(plan->diagnostics)) {
    outcome.action = action;
    outcome.diagnostics = plan->diagnostics;
    outcome.state = priorState;
    return outcome;
  }
  CheckPlan(address, type, priorState, config, *plan);
  const bool replacing = prior && IsReplacing(plan->requiresReplace, priorState, plan->planned);
  if (priorIdentity) {
    // An update may neither change the identity nor leave it unknown, a create may leave it
    // unknown, and a replacement may do both, since the new object gets its own.
    CheckIdentity(address, type, priorIdentity->value, plan->plannedIdentity, replacing, replacing || !prior,
                  "plan");
  }
  if (replacing) {
    // The old object goes first, and a failed delete is returned as it is, so no second object is
    // created beside one that still exists.
    auto destroyed = Destroy(address);
    if (!destroyed.ok() || !destroyed->ok()) return destroyed;
    // The first plan was made against the old object, so a new one is made with no prior and old
    // computed values are not carried over. The recursion ends there, because a null prior can
    // never count as replacing.
    auto created = PlanAndApply(address, type, config, nullptr, "replace");
    return created;
  }
  // Nothing to change, so the provider gets no apply call and the stored instance is left as it
  // was.
  if (prior && plan->planned == priorState) {
    outcome.action = "no-op";
    outcome.state = priorState;
    return outcome;
  }
  outcome.action = prior ? "update" : action;
  const auto plannedIdentity = IdentityFor(type, plan->plannedIdentity);
  auto applied = client().ApplyResourceChange(type, *stateType, priorState, plan->planned, config,
                                              plan->plannedPrivate, plannedIdentity ? &*plannedIdentity : nullptr);
  if (!applied.ok()) return applied.takeError();
  CheckApplied(address, plan->planned, *applied, false);
  if (plannedIdentity && !applied->state.isNull()) {
    // The planned identity is now the one to match. Parts planned as unknown make the comparison
    // drop out, but the applied identity itself must be wholly known.
    CheckIdentity(address, type, plannedIdentity->value, applied->identity, false, false, "applied state");
  }
  CheckWriteOnlyNull(address, type, applied->state, "applied state");
  outcome.diagnostics = applied->diagnostics;
  bool failed = HasErrors(applied->diagnostics);
  if (applied->state.isNull()) {
    // Nothing came back: a failed update keeps what was stored.
    outcome.state = priorState;
    if (!prior) state_.erase(address);
    return outcome;
  }
  ResourceInstance& instance = state_[address];
  instance.type = type;
  instance.state = applied->state;
  instance.privateData = applied->privateData;
  instance.schemaVersion = schema_.resourceVersions[type];
  // The mark makes the next Apply destroy and recreate the object. A failed update that returned a
  // state is stored without it, so the next Apply plans from that state.
  instance.tainted = failed && !prior;  // a create that failed after recording its object
  instance.identity = applied->identity;
  outcome.state = applied->state;
  return outcome;
}

// Imports by id, or by identity when identityJson is not empty. The provider's import answer is
// passed on to a read, and it is the read's result that gets stored; until both have succeeded,
// state_ is untouched.
Result<Outcome> TestHost::Import(const std::string& address, const std::string& type, const std::string& id,
                                 const std::string& identityJson) {
  auto stateType = StateType(type);
  if (!stateType.ok()) return stateType.takeError();
  Outcome outcome;
  outcome.action = "import";
  std::optional<IdentityArgument> identity = IdentityFor(type, Value());
  if (!identityJson.empty()) {
    if (!identity) return Error("the provider declares no identity for " + type);
    auto value = orv::tf::DecodeJson(identityJson, identity->type);
    if (!value.ok()) return value.takeError();
    identity->value = std::move(*value);
  }
  auto imported = client().ImportResourceState(type, *stateType, id, identity ? &*identity : nullptr);
  if (!imported.ok()) return imported.takeError();
  outcome.diagnostics = imported->diagnostics;
  if (HasErrors(imported->diagnostics) || !imported->present) return outcome;
  if (identity) {
    CheckIdentity(address, type, identity->value, imported->identity, false, false, "import");
    // The read gets the identity the import returned, which is also what the read's own answer is
    // then checked against.
    identity->value = imported->identity;
  }
  auto read = client().ReadResource(type, *stateType, imported->state, imported->privateData,
                                    identity ? &*identity : nullptr);
  if (!read.ok()) return read.takeError();
  outcome.diagnostics.append(read->diagnostics);
  // A null state means the read found no object, so nothing is stored even though there may be no
  // error diagnostics.
  if (HasErrors(read->diagnostics) || read->state.isNull()) return outcome;
  if (identity) CheckIdentity(address, type, identity->value, read->identity, false, false, "read after import");
  ResourceInstance& instance = state_[address];
  instance.type = type;
  instance.state = read->state;
  instance.privateData = read->privateData;
  instance.schemaVersion = schema_.resourceVersions[type];
  instance.identity = read->identity;
  outcome.state = read->state;
  return outcome;
}

Result<Outcome> TestHost::Apply(const std::string& address, const std::string& type, const std::string& configJson) {
  auto config = ConfigValue(type, configJson);
  if (!config.ok()) return config.takeError();
  // Validation comes before any stored instance is touched, so a rejected configuration leaves the
  // state as it was.
  auto validated = client().ValidateResourceConfig(type, *config);
  if (!validated.ok()) return validated.takeError();
  if (HasErrors(*validated)) {
    Outcome outcome;
    outcome.action = "validate";
    outcome.diagnostics = *validated;
    return outcome;
  }
  auto it = state_.find(address);
  if (it != state_.end()) {
    auto refreshed = Refresh(address);
    if (!refreshed.ok() || !refreshed->ok()) return refreshed;
    // Refresh may have erased the entry, which would leave the old iterator dangling. If the
    // object is gone at the service, this lookup finds nothing and the call goes on as a create.
    it = state_.find(address);
  }
  if (it != state_.end() && it->second.tainted) {
    // A tainted object is deleted without planning against it, so its values have no influence on
    // the new one.
    auto destroyed = Destroy(address);
    if (!destroyed.ok() || !destroyed->ok()) return destroyed;
    return PlanAndApply(address, type, *config, nullptr, "replace");
  }
  return PlanAndApply(address, type, *config, it == state_.end() ? nullptr : &it->second, "create");
}

// Works from the stored state without refreshing it first. Deletion is an apply whose planned
// state and configuration are both null.
Result<Outcome> TestHost::Destroy(const std::string& address) {
  auto it = state_.find(address);
  if (it == state_.end()) return Error("no instance at " + address);
  ResourceInstance& instance = it->second;
  auto stateType = StateType(instance.type);
  if (!stateType.ok()) return stateType.takeError();
  Outcome outcome;
  outcome.action = "delete";
  auto applied = client().ApplyResourceChange(instance.type, *stateType, instance.state, Value::Null(*stateType),
                                              Value::Null(*stateType), instance.privateData);
  if (!applied.ok()) return applied.takeError();
  CheckApplied(address, Value::Null(*stateType), *applied, true);
  outcome.diagnostics = applied->diagnostics;
  if (HasErrors(applied->diagnostics)) {
    outcome.state = instance.state;  // the object stays in state
    return outcome;
  }
  state_.erase(it);
  outcome.state = Value::Null(*stateType);
  return outcome;
}

Result<Outcome> TestHost::ReadData(const std::string& type, const std::string& configJson) {
  auto config = ConfigValue(type, configJson, true);
  if (!config.ok()) return config.takeError();
  // Needs no check of its own: ConfigValue has already made the same lookup and would have
  // returned its error.
  auto stateType = StateType(type, true);
  Outcome outcome;
  outcome.action = "read";
  auto validated = client().ValidateDataSourceConfig(type, *config);
  if (!validated.ok()) return validated.takeError();
  if (HasErrors(*validated)) {
    outcome.diagnostics = *validated;
    return outcome;
  }
  auto read = client().ReadDataSource(type, *stateType, *config);
  if (!read.ok()) return read.takeError();
  outcome.diagnostics = read->diagnostics;
  // Data sources have no address here, so violations carry the type instead, and the result is
  // handed back without being stored.
  if (!read->state.isWhollyKnown()) violations_.push_back(type + ": unknown values after read");
  outcome.state = read->state;
  return outcome;
}

}  // namespace testhost
