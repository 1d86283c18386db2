// The service's persistent state in SQLite: environments, licences, clusters
// with their event history, commands, and the client token's digest.
//
// Cluster work is recorded as a timeline: starting an operation writes all of
// its events at once, each with the time at which it becomes due (start, start
// plus one phase, plus two phases). A read shows the events that are due, so
// the state follows from timestamps alone and a phase of zero makes every
// later read see the operation finished. Starting new work drops the events of
// the previous operation that were not due yet.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "tools/orv_local/db.h"

namespace orv::local {

// Microseconds since the Unix epoch.
using Clock = std::function<std::int64_t()>;
std::int64_t SystemNowMicros();

// Why a store operation failed; carried as the detail of the Error.
enum class Problem { kBadInput, kNotFound, kConflict, kInternal };
Error Fail(Problem problem, std::string message);
// The problem of an error made by Fail, kInternal for any other.
Problem ProblemOf(const Error& error);

// Status codes of a cluster's events.
inline constexpr int kStateScheduled = 100;
inline constexpr int kStateCompleted = 200;
inline constexpr int kStateReady = 500;
inline constexpr int kStateFailed = 800;
inline constexpr int kStateDestroyed = 900;
inline constexpr char kResourcesCompleted[] = "RESOURCES_COMPLETED";

struct Environment {
  std::string id;
  std::string name;
  std::string aws_iam_role_arn;
  std::int64_t created_us = 0;
  std::int64_t updated_us = 0;
};

struct License {
  std::string id;
  std::string name;
  std::int64_t created_us = 0;
  std::int64_t updated_us = 0;
};

struct Event {
  std::int64_t time_us = 0;
  int state = 0;
  std::string message;
  std::string description;
  bool available = false;
};

// What a creation asks for; the password arrives already hashed.
struct ClusterSettings {
  std::string name;
  int node_count = 0;
  int storage_size = 0;
  std::string aws_instance_type;
  std::string vertica_version;
  bool use_aws_spot_instances = false;
  bool enable_backups = false;
  std::string aws_vpc_id;
  std::string aws_subnet_id;
  std::string aws_region;
  bool enable_eon_mode = false;
  std::string database_name;
  std::string password_hash;
  std::string license_id;
  std::string source_database_config;
  bool protected_delete = false;
  std::string additional_configuration;
};

struct Cluster {
  std::string id;
  std::string environment_id;
  ClusterSettings settings;
  std::int64_t created_us = 0;
  std::int64_t updated_us = 0;
  std::string operation;      // "create", "update" or "delete": the latest work started
  std::string endpoint;       // published only once the cluster has been up
  std::optional<Event> latest;  // the latest due event
  bool has_been_ready = false;  // some due event reported status 500

  int state() const { return latest ? latest->state : 0; }
  bool destroyed() const { return state() == kStateDestroyed; }
};

struct ClusterChange {
  std::optional<int> node_count;
  std::optional<bool> protected_delete;
};

struct CommandStatus {
  std::string id;
  std::string status;  // "RUNNING" until one phase has passed, then "COMPLETED"
  std::string output;
};

class Store {
 public:
  static Result<std::unique_ptr<Store>> Open(const std::string& path, Clock clock,
                                             std::int64_t phase_us);

  std::int64_t Now() const { return clock_(); }

  // The client token's digest (empty when none is stored yet), and whether
  // PUT /v1/client/token issued it rather than a start of the service.
  struct ClientToken {
    std::string digest;
    bool renewed = false;
  };
  Result<ClientToken> StoredClientToken();
  Status SetClientToken(const ClientToken& token);

  Result<Environment> CreateEnvironment(const std::string& name, const std::string& role,
                                        const std::string& token_digest);
  Result<std::vector<Environment>> ListEnvironments();
  Result<Environment> GetEnvironment(const std::string& id);
  // Refuses while the environment holds a cluster that is not destroyed.
  Status DeleteEnvironment(const std::string& id);
  Status SetEnvironmentToken(const std::string& id, const std::string& token_digest);

  Result<License> CreateLicense(const std::string& name, const std::string& content);
  Result<std::vector<License>> ListLicenses();
  Result<License> GetLicense(const std::string& id);
  // Refuses while a cluster that is not destroyed refers to the licence.
  Status DeleteLicense(const std::string& id);

  Result<Cluster> CreateCluster(const std::string& environment_id, const ClusterSettings& settings);
  Result<std::vector<Cluster>> ListClusters(const std::string& environment_id);
  Result<Cluster> GetCluster(const std::string& environment_id, const std::string& id);
  Result<Cluster> UpdateCluster(const std::string& environment_id, const std::string& id,
                                const ClusterChange& change);
  Result<Cluster> DeleteCluster(const std::string& environment_id, const std::string& id);
  // Makes `event` the cluster's latest event now, dropping work not yet due.
  Result<Cluster> RecordEvent(const std::string& environment_id, const std::string& id,
                              Event event);

  // Starts a command on a cluster that is up; returns the command's id.
  Result<std::string> StartCommand(const std::string& environment_id,
                                   const std::string& cluster_id, const std::string& action,
                                   const std::string& command);
  Result<CommandStatus> GetCommand(const std::string& environment_id,
                                   const std::string& cluster_id, const std::string& id);

 private:
  Store(std::unique_ptr<Database> db, Clock clock, std::int64_t phase_us)
      : db_(std::move(db)), clock_(std::move(clock)), phase_us_(phase_us) {}

  Status Migrate();
  // True when the single-parameter query `sql` finds a row.
  Result<bool> Exists(const char* sql, const std::string& value);
  // The first column of the query's first row, as a number.
  template <typename... Values>
  Result<std::int64_t> Count(const char* sql, const Values&... values);
  template <typename T>
  Result<std::vector<T>> Collect(const char* sql, T (*read)(const Statement&),
                                 const std::string& value = "");
  // Deletes the row `id` unless `users_sql` (?1 the id, ?2 now) counts live clusters using it.
  Status DeleteUnlessUsed(const char* users_sql, const char* delete_sql, const std::string& id,
                          const std::string& refusal);
  // The row `id` found by `sql`, or a not-found error naming `what`.
  template <typename T>
  Result<T> FindOne(const char* sql, T (*read)(const Statement&), const std::string& id,
                    const char* what);
  // Fails with a conflict when `sql` finds `name` already taken.
  Status RequireFreeName(const char* sql, const std::string& name, const std::string& what);
  Status RequireEnvironment(const std::string& id);
  Result<Cluster> LoadCluster(const std::string& environment_id, const std::string& id,
                              std::int64_t now);
  Status FillTimeline(Cluster& cluster, std::int64_t now);
  // Drops events not yet due and writes the events of a new piece of work.
  Status StartWork(const std::string& cluster_id, const std::string& operation,
                   std::int64_t now);
  Status WriteEvent(const std::string& cluster_id, const Event& event);

  std::mutex mutex_;
  std::unique_ptr<Database> db_;
  Clock clock_;
  std::int64_t phase_us_;
};

}  // namespace orv::local
