#include "tools/orv_local/store.h"

#include <algorithm>
#include <chrono>

#include "tools/orv_local/secrets.h"

namespace orv::local {
namespace {

// IF NOT EXISTS makes this harmless on a database that already has the tables, but it also means
// that an edited column list does not reach such a database. Cluster names have no UNIQUE
// constraint because a destroyed cluster keeps its row while its name becomes free again;
// CreateCluster checks for clashes instead. license_id has no foreign key, since it may be empty
// and a destroyed cluster may outlive its licence. events.seq grows with each insert and settles
// the order of events with equal due times.
constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS meta(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS environments(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  aws_iam_role_arn TEXT NOT NULL,
  token_sha256 TEXT NOT NULL,
  created_us INTEGER NOT NULL,
  updated_us INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS licenses(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  content TEXT NOT NULL,
  created_us INTEGER NOT NULL,
  updated_us INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS clusters(
  id TEXT PRIMARY KEY,
  environment_id TEXT NOT NULL REFERENCES environments(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  node_count INTEGER NOT NULL,
  storage_size INTEGER NOT NULL,
  aws_instance_type TEXT NOT NULL,
  vertica_version TEXT NOT NULL,
  use_aws_spot_instances INTEGER NOT NULL,
  enable_backups INTEGER NOT NULL,
  aws_vpc_id TEXT NOT NULL,
  aws_subnet_id TEXT NOT NULL,
  aws_region TEXT NOT NULL,
  enable_eon_mode INTEGER NOT NULL,
  database_name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  license_id TEXT NOT NULL,
  source_database_config TEXT NOT NULL,
  protected_delete INTEGER NOT NULL,
  additional_configuration TEXT NOT NULL,
  endpoint TEXT NOT NULL,
  operation TEXT NOT NULL,
  created_us INTEGER NOT NULL,
  updated_us INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS clusters_by_environment ON clusters(environment_id);
CREATE TABLE IF NOT EXISTS events(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  cluster_id TEXT NOT NULL REFERENCES clusters(id) ON DELETE CASCADE,
  due_us INTEGER NOT NULL,
  state INTEGER NOT NULL,
  message TEXT NOT NULL,
  description TEXT NOT NULL,
  available INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS events_by_cluster ON events(cluster_id, due_us, seq);
CREATE TABLE IF NOT EXISTS commands(
  id TEXT PRIMARY KEY,
  cluster_id TEXT NOT NULL REFERENCES clusters(id) ON DELETE CASCADE,
  action TEXT NOT NULL,
  command TEXT NOT NULL,
  created_us INTEGER NOT NULL);
)sql";

// The meta row under this key holds a digest of the token, not the token itself.
constexpr char kClientTokenKey[] = "client_token_sha256";
// Who issued the stored client token: a start of the service, or a renewal.
constexpr char kClientTokenOriginKey[] = "client_token_origin";
// StoredClientToken compares with this exact text; another value, such as the "start" that
// SetClientToken writes, reads as not renewed.
constexpr char kRenewedOrigin[] = "renewed";

// The state of a cluster's latest due event, 0 without one; ?2 is now.
#define ORV_LATEST_STATE                                                              \
  "COALESCE((SELECT e.state FROM events e WHERE e.cluster_id = c.id AND e.due_us <= ?2" \
  " ORDER BY e.due_us DESC, e.seq DESC LIMIT 1), 0)"

// The order here must match ReadCluster, which reads by position, so a new column has to be added
// at the same place in both. The query must name the clusters table c.
#define ORV_CLUSTER_COLUMNS                                                               \
  "c.id, c.environment_id, c.name, c.node_count, c.storage_size, c.aws_instance_type, "   \
  "c.vertica_version, c.use_aws_spot_instances, c.enable_backups, c.aws_vpc_id, "         \
  "c.aws_subnet_id, c.aws_region, c.enable_eon_mode, c.database_name, c.password_hash, "  \
  "c.license_id, c.source_database_config, c.protected_delete, c.additional_configuration, " \
  "c.endpoint, c.operation, c.created_us, c.updated_us"

// Turns the current row of a query over ORV_CLUSTER_COLUMNS into a Cluster. The running index ties
// the order of these statements to the macro: swapping two lines swaps two fields without an error
// where their types agree. The latest event and has_been_ready are not columns and stay unset
// until FillTimeline runs.
Cluster ReadCluster(const Statement& row) {
  Cluster c;
  int i = 0;
  c.id = row.Text(i++);
  c.environment_id = row.Text(i++);
  c.settings.name = row.Text(i++);
  c.settings.node_count = static_cast<int>(row.Int(i++));
  c.settings.storage_size = static_cast<int>(row.Int(i++));
  c.settings.aws_instance_type = row.Text(i++);
  c.settings.vertica_version = row.Text(i++);
  c.settings.use_aws_spot_instances = row.Flag(i++);
  c.settings.enable_backups = row.Flag(i++);
  c.settings.aws_vpc_id = row.Text(i++);
  c.settings.aws_subnet_id = row.Text(i++);
  c.settings.aws_region = row.Text(i++);
  c.settings.enable_eon_mode = row.Flag(i++);
  c.settings.database_name = row.Text(i++);
  c.settings.password_hash = row.Text(i++);
  c.settings.license_id = row.Text(i++);
  c.settings.source_database_config = row.Text(i++);
  c.settings.protected_delete = row.Flag(i++);
  c.settings.additional_configuration = row.Text(i++);
  c.endpoint = row.Text(i++);
  c.operation = row.Text(i++);
  c.created_us = row.Int(i++);
  c.updated_us = row.Int(i++);
  return c;
}

// Expects id, name, role, created and updated in that order. The queries that use it leave out
// token_sha256, so the digest does not travel with an Environment.
Environment ReadEnvironment(const Statement& row) {
  return Environment{row.Text(0), row.Text(1), row.Text(2), row.Int(3), row.Int(4)};
}

// Expects id, name, created and updated in that order; the licence content is not selected by the
// queries that use it.
License ReadLicense(const Statement& row) {
  return License{row.Text(0), row.Text(1), row.Int(2), row.Int(3)};
}

// The events of one piece of work, relative to its start.
std::vector<Event> Schedule(const std::string& operation, std::int64_t start,
                            std::int64_t phase) {
  // Deletion takes one phase and has two events: with start 100 and phase 10, scheduled at 100 and
  // destroyed at 110.
  if (operation == "delete") {
    return {
        {start, kStateScheduled, "DELETE_STARTED", "The cluster's deletion was scheduled", false},
        {start + phase, kStateDestroyed, "DESTROYED", "The cluster and its resources were removed",
         false},
    };
  }
  // An operation other than "delete" or "create" gets the wording of an update.
  const bool create = operation == "create";
  // With start 100 and phase 10 the events fall due at 100, 110 and 120, and only the last marks
  // the database as available. With phase 0 all three are due at 100, and readers depend on the
  // insertion order of this list to pick the ready event as the latest. The scheduled event must
  // stay first, because callers take front() for their answer.
  return {
      {start, kStateScheduled, create ? "CREATE_STARTED" : "UPDATE_STARTED",
       create ? "The cluster's creation was scheduled" : "The cluster's change was scheduled",
       false},
      {start + phase, kStateCompleted, kResourcesCompleted,
       "The cluster's cloud resources are in place", false},
      {start + 2 * phase, kStateReady, "CLUSTER_READY",
       "The database is up and accepts connections", true},
  };
}

// Keeps caller-supplied text from swelling error messages: 64 bytes pass unchanged, while 65 bytes
// become the first 64 plus three dots.
std::string Clip(const std::string& text) {
  return text.size() <= 64 ? text : text.substr(0, 64) + "...";
}

// Builds the kNotFound error shared by the lookups; what is the bare noun, such as "cluster", and
// the id is clipped.
Error NotFound(const char* what, const std::string& id) {
  return Fail(Problem::kNotFound, std::string(what) + " \"" + Clip(id) + "\" not found");
}

}  // namespace

// Wall-clock time in microseconds since the Unix epoch. It is not monotonic and can step when the
// system clock is set.
std::int64_t SystemNowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {
struct StoreProblem : orv::ErrorDetail {
  explicit StoreProblem(Problem p) : problem(p) {}
  Problem problem;
};
}  // namespace

Error Fail(Problem problem, std::string message) { return Error(std::move(message), StoreProblem(problem)); }

Problem ProblemOf(const Error& error) {
  const StoreProblem* detail = error.detailAs<StoreProblem>();
  return detail != nullptr ? detail->problem : Problem::kInternal;
}

// The tables are created before the store is returned, so a caller gets either a store with its
// schema in place or an error. Migrate needs no lock here because no other thread can know the
// store yet.
Result<std::unique_ptr<Store>> Store::Open(const std::string& path, Clock clock,
                                           std::int64_t phase_us) {
  auto db = Database::Open(path);
  if (!db) return std::move(db).takeError();
  std::unique_ptr<Store> store(new Store(std::move(*db), std::move(clock), phase_us));
  ORV_RETURN_IF_ERROR(store->Migrate());
  return store;
}

// Tells whether the query yields a row for its single parameter; the row's content is not read,
// hence the SELECT 1 in the callers.
Result<bool> Store::Exists(const char* sql, const std::string& value) {
  auto stmt = db_->Prepare(sql);
  if (!stmt) return std::move(stmt).takeError();
  return stmt->Bind(value).Step();
}

// Values are bound in argument order, so queries with numbered parameters must number them to
// match: the second argument is ?2, which ORV_LATEST_STATE takes as now. A query without a row
// counts as 0.
template <typename... Values>
Result<std::int64_t> Store::Count(const char* sql, const Values&... values) {
  auto stmt = db_->Prepare(sql);
  if (!stmt) return std::move(stmt).takeError();
  auto row = stmt->Bind(values...).Step();
  if (!row) return std::move(row).takeError();
  return *row ? stmt->Int(0) : 0;
}

// Runs a query and converts its rows with read, which sees the statement while it stands on the
// row and must copy out what it needs before the next Step. An empty value means the query has no
// parameter, as in the lists of environments and licences. A failure midway drops the rows
// gathered so far and returns the error.
template <typename T>
Result<std::vector<T>> Store::Collect(const char* sql, T (*read)(const Statement&),
                                      const std::string& value) {
  auto stmt = db_->Prepare(sql);
  if (!stmt) return std::move(stmt).takeError();
  if (!value.empty()) stmt->Bind(value);
  std::vector<T> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return std::move(row).takeError();
    if (!*row) return out;
    out.push_back(read(*stmt));
  }
}

// Looks up a single row by id. A missing row becomes a kNotFound error naming what, and so stays
// distinct from a database error, which is passed on as it is.
template <typename T>
Result<T> Store::FindOne(const char* sql, T (*read)(const Statement&), const std::string& id,
                         const char* what) {
  auto stmt = db_->Prepare(sql);
  if (!stmt) return std::move(stmt).takeError();
  auto row = stmt->Bind(id).Step();
  if (!row) return std::move(row).takeError();
  if (!*row) return NotFound(what, id);
  return read(*stmt);
}

// Checks first so that a duplicate is reported as kConflict and not as a failed UNIQUE constraint.
// The caller runs it in the same transaction as its insert. what carries its article, giving for
// example: an environment named "x" already exists.
Status Store::RequireFreeName(const char* sql, const std::string& name, const std::string& what) {
  auto taken = Exists(sql, name);
  if (!taken) return std::move(taken).takeError();
  if (*taken) return Fail(Problem::kConflict, what + " named \"" + Clip(name) + "\" already exists");
  return Ok();
}

// Refuses the deletion while clusters still depend on the row. users_sql must take the id as ?1
// and the current time as ?2. The count completes the refusal text, as in: environment "x" still
// holds 2 cluster(s) that are not destroyed. The check and the delete belong in one transaction,
// which the callers open.
Status Store::DeleteUnlessUsed(const char* users_sql, const char* delete_sql,
                               const std::string& id, const std::string& refusal) {
  auto users = Count(users_sql, id, Now());
  if (!users) return std::move(users).takeError();
  if (*users > 0) {
    return Fail(Problem::kBadInput,
                refusal + std::to_string(*users) + " cluster(s) that are not destroyed");
  }
  auto remove = db_->Prepare(delete_sql);
  if (!remove) return std::move(remove).takeError();
  return remove->Bind(id).Run();
}

// Creates the schema in one transaction, so a failure partway does not commit half of the tables.
Status Store::Migrate() {
  Transaction tx(*db_);
  ORV_RETURN_IF_ERROR(tx.Begin());
  ORV_RETURN_IF_ERROR(db_->Exec(kSchema));
  return tx.Commit();
}

// Rows may arrive in either order, so each is recognised by its key. A missing row leaves the
// matching field at its default, which is how a database without a stored token reads.
Result<Store::ClientToken> Store::StoredClientToken() {
  std::lock_guard lock(mutex_);
  auto stmt = db_->Prepare("SELECT key, value FROM meta WHERE key IN (?, ?)");
  if (!stmt) return std::move(stmt).takeError();
  stmt->Bind(kClientTokenKey, kClientTokenOriginKey);
  ClientToken token;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return std::move(row).takeError();
    if (!*row) return token;
    if (stmt->Text(0) == kClientTokenKey) {
      token.digest = stmt->Text(1);
    } else {
      token.renewed = stmt->Text(1) == kRenewedOrigin;
    }
  }
}

// Writes the digest and its origin in one transaction, so that a reader cannot pair a new digest
// with the old origin. The upsert covers both the first store and a replacement.
Status Store::SetClientToken(const ClientToken& token) {
  std::lock_guard lock(mutex_);
  Transaction tx(*db_);
  ORV_RETURN_IF_ERROR(tx.Begin());
  for (const auto& [key, value] : {std::pair<std::string, std::string>{kClientTokenKey, token.digest},
                                   {kClientTokenOriginKey, token.renewed ? kRenewedOrigin : "start"}}) {
    auto stmt = db_->Prepare(
        "INSERT INTO meta(key, value) VALUES(?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!stmt) return std::move(stmt).takeError();
    ORV_RETURN_IF_ERROR(stmt->Bind(key, value).Run());
  }
  return tx.Commit();
}

// The id is made before the lock is taken, so a failure there leaves the database untouched. One
// reading of the clock fills both timestamps, and the returned value is built from the inserted
// data without a second query.
Result<Environment> Store::CreateEnvironment(const std::string& name, const std::string& role,
                                             const std::string& token_digest) {
  auto id = NewUuid();
  if (!id) return std::move(id).takeError();
  std::lock_guard lock(mutex_);
  const std::int64_t now = Now();
  Transaction tx(*db_);
  ORV_RETURN_IF_ERROR(tx.Begin());
  ORV_RETURN_IF_ERROR(
      RequireFreeName("SELECT 1 FROM environments WHERE name = ?", name, "an environment"));
  auto insert = db_->Prepare(
      "INSERT INTO environments(id, name, aws_iam_role_arn, token_sha256, created_us, updated_us)"
      " VALUES(?, ?, ?, ?, ?, ?)");
  if (!insert) return std::move(insert).takeError();
  ORV_RETURN_IF_ERROR(insert->Bind(*id, name, role, token_digest, now, now).Run());
  ORV_RETURN_IF_ERROR(tx.Commit());
  return Environment{*id, name, role, now, now};
}

// The rowid rises with inserts, so the list comes in order of creation.
Result<std::vector<Environment>> Store::ListEnvironments() {
  std::lock_guard lock(mutex_);
  return Collect(
      "SELECT id, name, aws_iam_role_arn, created_us, updated_us FROM environments ORDER BY rowid",
      &ReadEnvironment);
}

Result<Environment> Store::GetEnvironment(const std::string& id) {
  std::lock_guard lock(mutex_);
  return FindOne(
      "SELECT id, name, aws_iam_role_arn, created_us, updated_us FROM environments WHERE id = ?",
      &ReadEnvironment, id, "environment");
}

// Fails with kNotFound for an unknown environment. It takes no lock; its callers already hold
// mutex_.
Status Store::RequireEnvironment(const std::string& id) {
  auto found = Exists("SELECT 1 FROM environments WHERE id = ?", id);
  if (!found) return std::move(found).takeError();
  if (!*found) return NotFound("environment", id);
  return Ok();
}

// Clusters whose latest due event is 900, the destroyed state, do not block the deletion, and the
// schema's cascades cover their rows, events and commands. A cluster under deletion still blocks:
// deleted at 100 with phase 10, it counts at 105 and no longer at 110.
Status Store::DeleteEnvironment(const std::string& id) {
  std::lock_guard lock(mutex_);
  Transaction tx(*db_);
  ORV_RETURN_IF_ERROR(tx.Begin());
  ORV_RETURN_IF_ERROR(RequireEnvironment(id));
  ORV_RETURN_IF_ERROR(DeleteUnlessUsed(
      "SELECT COUNT(*) FROM clusters c WHERE c.environment_id = ?1 AND " ORV_LATEST_STATE " <> 900",
      "DELETE FROM environments WHERE id = ?", id,
      "environment \"" + Clip(id) + "\" still holds "));
  return tx.Commit();
}

// The existence check is needed because an UPDATE that matches no row succeeds, and an unknown id
// would pass for a change.
Status Store::SetEnvironmentToken(const std::string& id, const std::string& token_digest) {
  std::lock_guard lock(mutex_);
  Transaction tx(*db_);
  ORV_RETURN_IF_ERROR(tx.Begin());
  ORV_RETURN_IF_ERROR(RequireEnvironment(id));
  auto stmt =
      db_->Prepare("UPDATE environments SET token_sha256 = ?, updated_us = ? WHERE id = ?");
  if (!stmt) return std::move(stmt).takeError();
  ORV_RETURN_IF_ERROR(stmt->Bind(token_digest, Now(), id).Run());
  return tx.Commit();
}

// Follows the same steps as CreateEnvironment. The content is stored but not returned, as License
// carries only the id, name and times.
Result<License> Store::CreateLicense(const std::string& name, const std::string& content) {
  auto id = NewUuid();
  if (!id) return std::move(id).takeError();
  std::lock_guard lock(mutex_);
  const std::int64_t now = Now();
  Transaction tx(*db_);
  ORV_RETURN_IF_ERROR(tx.Begin());
  ORV_RETURN_IF_ERROR(RequireFreeName("SELECT 1 FROM licenses WHERE name = ?", name, "a licence"));
  auto insert = db_->Prepare(
      "INSERT INTO licenses(id, name, content, created_us, updated_us) VALUES(?, ?, ?, ?, ?)");
  if (!insert) return std::move(insert).takeError();
  ORV_RETURN_IF_ERROR(insert->Bind(*id, name, content, now, now).Run());
  ORV_RETURN_IF_ERROR(tx.Commit());
  return License{*id, name, now, now};
}

Result<std::vector<License>> Store::ListLicenses() {
  std::lock_guard lock(mutex_);
  return Collect("SELECT id, name, created_us, updated_us FROM licenses ORDER BY rowid",
                 &ReadLicense);
}

Result<License> Store::GetLicense(const std::string& id) {
  std::lock_guard lock(mutex_);
  return FindOne("SELECT id, name, created_us, updated_us FROM licenses WHERE id = ?",
                 &ReadLicense, id, "licence");
}

// Destroyed clusters may still name the licence, so their license_id can point to a row that is
// gone.
Status Store::DeleteLicense(const std::string& id) {
  std::lock_guard lock(mutex_);
  Transaction tx(*db_);
  ORV_RETURN_IF_ERROR(tx.Begin());
  auto found = Exists("SELECT 1 FROM licenses WHERE id = ?", id);
  if (!found) return std::move(found).takeError();
  if (!*found) return NotFound("licence", id);
  ORV_RETURN_IF_ERROR(DeleteUnlessUsed(
      "SELECT COUNT(*) FROM clusters c WHERE c.license_id = ?1 AND " ORV_LATEST_STATE " <> 900",
      "DELETE FROM licenses WHERE id = ?", id, "licence \"" + Clip(id) + "\" is used by "));
  // The checkpoint has to follow the commit, since it cannot work on changes still open in this
  // transaction. If it fails, the caller gets an error although the licence is already deleted.
  ORV_RETURN_IF_ERROR(tx.Commit());
  // The write-ahead log still holds the page images written when the licence was stored.
  return db_->Checkpoint();
}

// Inserts one event for the cluster and leaves seq to the database, so among events with the same
// due time the one written last ranks as latest.
Status Store::WriteEvent(const std::string& cluster_id, const Event& event) {
  auto stmt = db_->Prepare(
      "INSERT INTO events(cluster_id, due_us, state, message, description, available)"
      " VALUES(?, ?, ?, ?, ?, ?)");
  if (!stmt) return std::move(stmt).takeError();
  return stmt->Bind(cluster_id, event.time_us, event.state, event.message, event.description,
                    event.available)
      .Run();
}

// Replaces what is still to come with the events of new work, while past events stay as history.
// With phase 10, a cluster created at 100 and updated at 115 loses its ready event at 120 and
// gains events at 115, 125 and 135. Without the delete, the old event at 120 would show the
// cluster as ready in the middle of the update. Needs an open transaction and an existing cluster
// row.
Status Store::StartWork(const std::string& cluster_id, const std::string& operation,
                        std::int64_t now) {
  auto drop = db_->Prepare("DELETE FROM events WHERE cluster_id = ? AND due_us > ?");
  if (!drop) return std::move(drop).takeError();
  ORV_RETURN_IF_ERROR(drop->Bind(cluster_id, now).Run());
  for (const Event& event : Schedule(operation, now, phase_us_)) {
    ORV_RETURN_IF_ERROR(WriteEvent(cluster_id, event));
  }
  auto mark = db_->Prepare("UPDATE clusters SET operation = ? WHERE id = ?");
  if (!mark) return std::move(mark).takeError();
  return mark->Bind(operation, cluster_id).Run();
}

// Fills the fields that depend on time. Ordering by due time and then by seq makes the later
// insert win a tie, so with phase 0 the ready event outranks the scheduled one of the same
// instant. latest stays empty when no event is due yet.
Status Store::FillTimeline(Cluster& cluster, std::int64_t now) {
  auto latest = db_->Prepare(
      "SELECT due_us, state, message, description, available FROM events"
      " WHERE cluster_id = ? AND due_us <= ? ORDER BY due_us DESC, seq DESC LIMIT 1");
  if (!latest) return std::move(latest).takeError();
  auto row = latest->Bind(cluster.id, now).Step();
  if (!row) return std::move(row).takeError();
  cluster.latest.reset();
  if (*row) {
    cluster.latest = Event{latest->Int(0), static_cast<int>(latest->Int(1)), latest->Text(2),
                           latest->Text(3), latest->Flag(4)};
  }
  // Looks through all due events, not just the latest, so the flag stays true during a later
  // update: StartWork removes only events still ahead. The literal 500 must agree with
  // kStateReady, which RecordEvent uses for the same flag.
  auto ready = db_->Prepare(
      "SELECT EXISTS(SELECT 1 FROM events WHERE cluster_id = ? AND due_us <= ? AND state = 500)");
  if (!ready) return std::move(ready).takeError();
  auto flag = ready->Bind(cluster.id, now).Step();
  if (!flag) return std::move(flag).takeError();
  cluster.has_been_ready = *flag && ready->Flag(0);
  return Ok();
}

// Checks the environment first, so an unknown environment and an unknown cluster give different
// messages. The query matches both ids, so a cluster asked for under another environment is not
// found. The caller passes now, so that its own decisions and the loaded state refer to one
// instant.
Result<Cluster> Store::LoadCluster(const std::string& environment_id, const std::string& id,
                                   std::int64_t now) {
  ORV_RETURN_IF_ERROR(RequireEnvironment(environment_id));
  auto stmt = db_->Prepare("SELECT " ORV_CLUSTER_COLUMNS
                           " FROM clusters c WHERE c.environment_id = ? AND c.id = ?");
  if (!stmt) return std::move(stmt).takeError();
  auto row = stmt->Bind(environment_id, id).Step();
  if (!row) return std::move(row).takeError();
  if (!*row) return NotFound("cluster", id);
  Cluster cluster = ReadCluster(*stmt);
  ORV_RETURN_IF_ERROR(FillTimeline(cluster, now));
  return cluster;
}

Result<Cluster> Store::CreateCluster(const std::string& environment_id, const ClusterSettings& settings) {
  auto id = NewUuid();
  if (!id) return std::move(id).takeError();
  std::lock_guard lock(mutex_);
  const std::int64_t now = Now();
  Transaction tx(*db_);
  ORV_RETURN_IF_ERROR(tx.Begin());
  ORV_RETURN_IF_ERROR(RequireEnvironment(environment_id));
  // An empty license_id means no licence and is accepted. An unknown one is kBadInput and not
  // kNotFound, because the fault lies in the settings and not in the addressed resource.
  if (!settings.license_id.empty()) {
    auto found = Exists("SELECT 1 FROM licenses WHERE id = ?", settings.license_id);
    if (!found) return std::move(found).takeError();
    if (!*found) {
      return Fail(Problem::kBadInput,
                  "license_id \"" + Clip(settings.license_id) + "\" names no uploaded licence");
    }
  }
  // The numbering is deliberate: ORV_LATEST_STATE claims ?2 for the time, so the name is ?3 and
  // the arguments follow that order. Destroyed clusters are left out, which frees their names for
  // reuse.
  auto clash = Count("SELECT COUNT(*) FROM clusters c WHERE c.environment_id = ?1 AND c.name = ?3 AND "
                      ORV_LATEST_STATE " <> 900", environment_id, now, settings.name);
  if (!clash) return std::move(clash).takeError();
  if (*clash > 0) {
    return Fail(Problem::kConflict, "a cluster named \"" + Clip(settings.name) +
                                        "\" already exists in this environment");
  }
  // Built from the first 8 characters of the id: one starting with 1a2b3c4d gives
  // cluster-1a2b3c4d.db.orv.local:5433.
  const std::string endpoint = "cluster-" + id->substr(0, 8) + ".db.orv.local:5433";
  // The operation is the literal 'create' in the middle of VALUES, so the endpoint is followed
  // directly by the two timestamps in Bind. A new column has to be placed alike in the column
  // list, VALUES and Bind.
  auto insert = db_->Prepare(
      "INSERT INTO clusters(id, environment_id, name, node_count, storage_size, aws_instance_type,"
      " vertica_version, use_aws_spot_instances, enable_backups, aws_vpc_id, aws_subnet_id,"
      " aws_region, enable_eon_mode, database_name, password_hash, license_id,"
      " source_database_config, protected_delete, additional_configuration, endpoint, operation,"
      " created_us, updated_us)"
      " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'create', ?, ?)");
  if (!insert) return std::move(insert).takeError();
  ORV_RETURN_IF_ERROR(
      insert
          ->Bind(*id, environment_id, settings.name, settings.node_count, settings.storage_size,
                 settings.aws_instance_type, settings.vertica_version, settings.use_aws_spot_instances,
                 settings.enable_backups, settings.aws_vpc_id, settings.aws_subnet_id, settings.aws_region,
                 settings.enable_eon_mode, settings.database_name, settings.password_hash, settings.license_id,
                 settings.source_database_config, settings.protected_delete,
                 settings.additional_configuration, endpoint, now, now)
          .Run());
  // Must come after the insert, because events refer to the cluster row by foreign key.
  ORV_RETURN_IF_ERROR(StartWork(*id, "create", now));
  ORV_RETURN_IF_ERROR(tx.Commit());
  // The creation answer shows the work as just scheduled, whatever the phase length.
  Cluster cluster{*id, environment_id, settings, now, now, "create", endpoint, std::nullopt, false};
  // The first scheduled event is used here and not a reload: with phase 0 a reload would already
  // find the cluster ready.
  cluster.latest = Schedule("create", now, phase_us_).front();
  return cluster;
}

Result<std::vector<Cluster>> Store::ListClusters(const std::string& environment_id) {
  std::lock_guard lock(mutex_);
  const std::int64_t now = Now();
  ORV_RETURN_IF_ERROR(RequireEnvironment(environment_id));
  auto out = Collect("SELECT " ORV_CLUSTER_COLUMNS
                     " FROM clusters c WHERE c.environment_id = ? ORDER BY c.rowid",
                     &ReadCluster, environment_id);
  if (!out) return std::move(out).takeError();
  // One value of now serves the whole list, so its clusters are shown at the same instant.
  for (Cluster& cluster : *out) ORV_RETURN_IF_ERROR(FillTimeline(cluster, now));
  return out;
}

Result<Cluster> Store::GetCluster(const std::string& environment_id, const std::string& id) {
  std::lock_guard lock(mutex_);
  return LoadCluster(environment_id, id, Now());
}

// Changes only the node count and the deletion protection, and then schedules an update. The
// cluster is loaded inside the transaction so that the state checked is the state changed.
Result<Cluster> Store::UpdateCluster(const std::string& environment_id, const std::string& id,
                                     const ClusterChange& change) {
  std::lock_guard lock(mutex_);
  const std::int64_t now = Now();
  Transaction tx(*db_);
  ORV_RETURN_IF_ERROR(tx.Begin());
  auto cluster = LoadCluster(environment_id, id, now);
  if (!cluster) return std::move(cluster).takeError();
  // The operation is tested as well because a cluster whose deletion has begun is not destroyed
  // until its second event falls due.
  if (cluster->destroyed() || cluster->operation == "delete") {
    return Fail(Problem::kBadInput, "cluster \"" + Clip(id) + "\" is being deleted or destroyed");
  }
  // Only the scheduled state blocks. Once the resources event is due, a change is accepted
  // although the ready event may still lie ahead; StartWork then drops that event.
  if (cluster->state() == kStateScheduled) {
    return Fail(Problem::kBadInput,
                "cluster \"" + Clip(id) + "\" is busy with earlier work; try again when it is done");
  }
  // A field absent from the change keeps its stored value.
  cluster->settings.node_count = change.node_count.value_or(cluster->settings.node_count);
  cluster->settings.protected_delete =
      change.protected_delete.value_or(cluster->settings.protected_delete);
  auto stmt = db_->Prepare(
      "UPDATE clusters SET node_count = ?, protected_delete = ?, updated_us = ? WHERE id = ?");
  if (!stmt) return std::move(stmt).takeError();
  ORV_RETURN_IF_ERROR(
      stmt->Bind(cluster->settings.node_count, cluster->settings.protected_delete, now, id).Run());
  ORV_RETURN_IF_ERROR(StartWork(id, "update", now));
  ORV_RETURN_IF_ERROR(tx.Commit());
  cluster->updated_us = now;
  cluster->operation = "update";
  cluster->latest = Schedule("update", now, phase_us_).front();
  return cluster;
}

// Does not remove the row: it schedules the deletion, and the cluster stays readable after it is
// destroyed. Unlike an update, it is accepted while earlier work is still scheduled, and StartWork
// discards the rest of that work.
Result<Cluster> Store::DeleteCluster(const std::string& environment_id, const std::string& id) {
  std::lock_guard lock(mutex_);
  const std::int64_t now = Now();
  Transaction tx(*db_);
  ORV_RETURN_IF_ERROR(tx.Begin());
  auto cluster = LoadCluster(environment_id, id, now);
  if (!cluster) return std::move(cluster).takeError();
  if (cluster->destroyed()) {
    return Fail(Problem::kBadInput, "cluster \"" + Clip(id) + "\" is already destroyed");
  }
  if (cluster->operation == "delete") {
    return Fail(Problem::kBadInput, "cluster \"" + Clip(id) + "\" is already being deleted");
  }
  if (cluster->settings.protected_delete) {
    return Fail(Problem::kBadInput,
                "cluster \"" + Clip(id) +
                    "\" is protected against deletion; set protected_delete to false first");
  }
  ORV_RETURN_IF_ERROR(StartWork(id, "delete", now));
  ORV_RETURN_IF_ERROR(tx.Commit());
  cluster->operation = "delete";
  cluster->latest = Schedule("delete", now, phase_us_).front();
  return cluster;
}

// Puts a given event on the timeline as of now, replacing the time it came with. Events still
// ahead are dropped, so the injected state lasts until new work or another event follows, and is
// not overtaken by the earlier schedule. The cluster's operation is left as it was.
Result<Cluster> Store::RecordEvent(const std::string& environment_id, const std::string& id,
                                   Event event) {
  std::lock_guard lock(mutex_);
  std::int64_t now = Now();
  Transaction tx(*db_);
  ORV_RETURN_IF_ERROR(tx.Begin());
  auto cluster = LoadCluster(environment_id, id, now);
  if (!cluster) return std::move(cluster).takeError();
  // Never before the event it follows, even if the clock stepped back.
  if (cluster->latest) now = std::max(now, cluster->latest->time_us);
  event.time_us = now;
  auto drop = db_->Prepare("DELETE FROM events WHERE cluster_id = ? AND due_us > ?");
  if (!drop) return std::move(drop).takeError();
  ORV_RETURN_IF_ERROR(drop->Bind(id, now).Run());
  ORV_RETURN_IF_ERROR(WriteEvent(id, event));
  ORV_RETURN_IF_ERROR(tx.Commit());
  cluster->latest = event;
  cluster->has_been_ready = cluster->has_been_ready || event.state == kStateReady;
  return cluster;
}

// Records a command for a ready cluster and returns its new id. Nothing is executed: the text is
// only stored, and GetCommand derives the progress from created_us. A cluster in another state is
// refused with kConflict.
Result<std::string> Store::StartCommand(const std::string& environment_id,
                                        const std::string& cluster_id, const std::string& action,
                                        const std::string& command) {
  auto id = NewUuid();
  if (!id) return std::move(id).takeError();
  std::lock_guard lock(mutex_);
  const std::int64_t now = Now();
  Transaction tx(*db_);
  ORV_RETURN_IF_ERROR(tx.Begin());
  auto cluster = LoadCluster(environment_id, cluster_id, now);
  if (!cluster) return std::move(cluster).takeError();
  if (cluster->state() != kStateReady) {
    return Fail(Problem::kConflict, "cluster \"" + Clip(cluster_id) +
                                        "\" is not ready to run commands (status " +
                                        std::to_string(cluster->state()) + ")");
  }
  auto insert = db_->Prepare(
      "INSERT INTO commands(id, cluster_id, action, command, created_us) VALUES(?, ?, ?, ?, ?)");
  if (!insert) return std::move(insert).takeError();
  ORV_RETURN_IF_ERROR(insert->Bind(*id, cluster_id, action, command, now).Run());
  ORV_RETURN_IF_ERROR(tx.Commit());
  return *id;
}

// The cluster must exist in the environment but need not be ready any more, so a command can still
// be followed after the state changes. Matching on cluster_id hides commands that belong to other
// clusters.
Result<CommandStatus> Store::GetCommand(const std::string& environment_id,
                                        const std::string& cluster_id, const std::string& id) {
  std::lock_guard lock(mutex_);
  const std::int64_t now = Now();
  auto cluster = LoadCluster(environment_id, cluster_id, now);
  if (!cluster) return std::move(cluster).takeError();
  auto stmt = db_->Prepare("SELECT action, created_us FROM commands WHERE id = ? AND cluster_id = ?");
  if (!stmt) return std::move(stmt).takeError();
  auto row = stmt->Bind(id, cluster_id).Step();
  if (!row) return std::move(row).takeError();
  if (!*row) return NotFound("command", id);
  // The status follows from elapsed time and is not stored. Created at 100 with phase 10, a
  // command is RUNNING at 109 and COMPLETED from 110; with phase 0 it is complete as soon as the
  // clock reads 100.
  if (now < stmt->Int(1) + phase_us_) return CommandStatus{id, "RUNNING", ""};
  return CommandStatus{id, "COMPLETED", stmt->Text(0) + " command finished"};
}

}  // namespace orv::local
