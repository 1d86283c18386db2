// orv-local-load: many client threads create, read and delete environments and
// clusters at once against a local service, then check that no record was lost
// or duplicated. Bounded in rounds and in time; loopback targets only.
#include <httplib.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/orv_local/secrets.h"
#include "tools/orv_local/service.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Filled in by main before any client thread starts and left unchanged from then on, so the
// workers read it without a lock.
struct Settings {
  std::string url;
  std::string token;
  std::string client_id;
  std::string ca_cert;
  int threads = 8;
  int rounds = 25;
  double max_seconds = 60;
};

// Shared by all workers: the counters are atomic, and the mutex guards only the list. main prints
// the list without the lock, once the threads are joined.
struct Totals {
  std::atomic<long> requests{0};
  std::atomic<long> unexpected{0};
  std::atomic<long long> max_latency_us{0};
  std::mutex mutex;
  std::vector<std::string> problems;  // the first few, for the report

  void Problem(const std::string& text) {
    // Counted before the cap applies: 25 problems give a count of 25 but only ten texts.
    ++unexpected;
    std::lock_guard lock(mutex);
    if (problems.size() < 10) problems.push_back(text);
  }
};

// Each client thread builds its own worker, and so its own client; main builds one more for the
// final checks. Settings and totals are held by reference and must outlive the worker.
class Worker {
 public:
  Worker(const Settings& settings, Totals& totals) : settings_(settings), totals_(totals),
      client_(settings.url) {
    client_.set_keep_alive(true);
    client_.set_tcp_nodelay(true);
    // Both limits are in seconds. A call that exceeds one has no result, so Call returns -1 and
    // Expect records a problem.
    client_.set_connection_timeout(5);
    client_.set_read_timeout(30);
    if (!settings.ca_cert.empty()) client_.set_ca_cert_path(settings.ca_cert.c_str());
  }

  // Sends one request; counts it and records its latency. Status -1: no answer.
  std::pair<int, json> Call(const std::string& method, const std::string& path,
                            const json& body = nullptr) {
    httplib::Request request;
    request.method = method;
    request.path = path;
    request.headers = {{"Authorization", settings_.token}, {"Orv-Client-Id", settings_.client_id}};
    if (!body.is_null()) {
      request.body = body.dump();
      request.set_header("Content-Type", "application/json");
    }
    const auto start = Clock::now();
    auto result = client_.send(request);
    const long long us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    ++totals_.requests;
    // Raises the shared maximum without a lock. A failed exchange reloads seen: with us at 900 and
    // seen at 400, another thread storing 700 makes this one try again against 700, while a stored
    // 950 ends the loop.
    long long seen = totals_.max_latency_us.load();
    while (us > seen && !totals_.max_latency_us.compare_exchange_weak(seen, us)) {
    }
    if (!result) return {-1, nullptr};
    // Exceptions are off, so a body that is not JSON becomes a discarded value, which is neither
    // an object nor an array and fails the callers' type checks.
    return {result->status, json::parse(result->body, nullptr, false)};
  }

  // Calls and checks the status against the expected ones.
  json Expect(std::initializer_list<int> statuses, const std::string& method,
              const std::string& path, const json& body = nullptr) {
    // An unexpected status is recorded here and turned into null, so callers only test the type
    // before going on. No caller lists -1, so a missing answer is recorded too.
    auto [status, answer] = Call(method, path, body);
    for (int s : statuses) {
      if (s == status) return answer;
    }
    totals_.Problem(method + " " + path + " answered " + std::to_string(status));
    return nullptr;
  }

  // One round: a private environment with one cluster, made, read and removed,
  // plus one attempt at an environment name that every thread races for.
  void Round(const std::string& run, int thread, int round, const Clock::time_point deadline) {
    // Unique to the thread and round, such as "load-run-t0-r3", so creating it must give 201 and a
    // 409 is a problem.
    const std::string own = run + "-t" + std::to_string(thread) + "-r" + std::to_string(round);
    json env = Expect({201}, "POST", "/v1/environments", json{{"name", own}});
    // One thread should get 201 and the rest 409. The answer is dropped: main later finds these
    // environments by name and deletes them.
    Expect({201, 409}, "POST", "/v1/environments",
           json{{"name", run + "-contested-" + std::to_string(round)}});
    if (!env.is_object()) return;
    const std::string clusters = "/v1/environments/" + env.value("id", "") + "/clusters";
    json cluster = Expect({201}, "POST", clusters, ClusterBody(own));
    if (!cluster.is_object()) return;
    const std::string path = clusters + "/" + cluster.value("id", "");
    Expect({200}, "GET", path);
    json list = Expect({200}, "GET", clusters);
    if (!list.is_array() || list.size() != 1 || list[0].value("id", "") != cluster.value("id", "")) {
      totals_.Problem("cluster list of " + own + " is not exactly its one cluster");
    }
    Expect({202}, "DELETE", path);
    // With zero-length phases the first read already sees the cluster destroyed.
    for (;;) {
      json seen = Expect({200}, "GET", path);
      if (!seen.is_object()) return;
      if (seen["latest_event"]["cluster"].value("state", 0) == 900) break;
      // This is the whole run's deadline, not the round's: with 60 seconds allowed, a round that
      // starts at second 59 has about one second left. It is tested after a read, so at least one
      // read always follows the delete.
      if (Clock::now() > deadline) {
        totals_.Problem("cluster of " + own + " was not destroyed in time");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Reached only once the cluster was seen destroyed. The earlier returns that follow the
    // environment's creation leave it in place, and main's final listing then counts it as
    // inconsistent.
    Expect({200}, "DELETE", "/v1/environments/" + env.value("id", ""));
  }

  static json ClusterBody(const std::string& name) {
    return json{{"name", name}, {"node_count", 3}, {"storage_size", 100},
                {"aws_instance_type", "m4.large"}, {"vertica_version", "12.0.4"},
                {"use_aws_spot_instances", false}, {"enable_backups", true},
                {"aws_vpc_id", "vpc-load"}, {"aws_subnet_id", "subnet-load"},
                {"aws_region", "eu-west-1"}, {"database_name", "load"},
                {"database_master_password", "load-password"}};
  }

 private:
  const Settings& settings_;
  Totals& totals_;
  httplib::Client client_;
};

bool LoopbackUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  std::string host = url.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  // An IPv6 address has colons of its own, so it ends at the bracket: "[::1]:8080" has "]" at 4,
  // and substr(1, 3) gives "::1". Other hosts lose what follows the last colon, or nothing if
  // there is none.
  if (!host.empty() && host.front() == '[') {
    host = host.substr(1, host.find(']') - 1);
  } else {
    host = host.substr(0, host.rfind(':'));
  }
  return orv::local::IsLoopbackHost(host);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Load test for the local orv service (loopback only)."};
  Settings settings;
  app.add_option("--url", settings.url,
                 "the service's base URL (default: start one in-process with zero-length phases)");
  app.add_option("--token", settings.token, "API token (default: $ORV_TOKEN)");
  app.add_option("--client-id", settings.client_id, "client id (default: $ORV_CLIENT_ID)");
  app.add_option("--ca-cert", settings.ca_cert, "PEM certificate to trust for https");
  app.add_option("--threads", settings.threads, "client threads")->check(CLI::Range(1, 64));
  app.add_option("--rounds", settings.rounds, "rounds per thread")->check(CLI::Range(1, 10000));
  app.add_option("--max-seconds", settings.max_seconds, "stop starting rounds after this long")
      ->check(CLI::Range(1.0, 3600.0));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (settings.token.empty() && std::getenv("ORV_TOKEN") != nullptr) settings.token = std::getenv("ORV_TOKEN");
  if (settings.client_id.empty() && std::getenv("ORV_CLIENT_ID") != nullptr) {
    settings.client_id = std::getenv("ORV_CLIENT_ID");
  }

  std::unique_ptr<orv::local::Service> service;
  if (settings.url.empty()) {
    orv::local::ServiceOptions options;
    auto token = orv::local::NewToken();
    if (!token) {
      std::fprintf(stderr, "orv-local-load: %s\n", token.error().message().c_str());
      return 1;
    }
    // Replaces any token and client id given by option or environment, as the workers must send
    // what this new service was started with.
    options.token = settings.token = *token;
    options.client_id = settings.client_id = "1";
    options.threads = static_cast<size_t>(settings.threads) + 4;
    auto started = orv::local::Service::Start(options);
    if (!started) {
      std::fprintf(stderr, "orv-local-load: %s\n", started.error().message().c_str());
      return 1;
    }
    service = std::move(*started);
    settings.url = service->base_url();
    std::fprintf(stderr, "orv-local-load: started a service at %s\n", settings.url.c_str());
  }
  if (!LoopbackUrl(settings.url)) {
    std::fprintf(stderr, "orv-local-load: only loopback targets are allowed\n");
    return 2;
  }
  if (settings.token.empty() || settings.client_id.empty()) {
    std::fprintf(stderr, "orv-local-load: give --token and --client-id (or ORV_TOKEN, ORV_CLIENT_ID)\n");
    return 2;
  }

  // Marks this run's names, so that the checks below can tell them from others on the same
  // service. If no random id can be made, the prefix is the fixed "load-run".
  auto run_id = orv::local::RandomHex(4);
  const std::string run = "load-" + (run_id ? *run_id : std::string("run"));
  Totals totals;
  std::atomic<int> rounds_done{0};
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::milliseconds(static_cast<long long>(settings.max_seconds * 1000));
  std::vector<std::thread> threads;
  for (int t = 0; t < settings.threads; ++t) {
    // t is copied because the loop changes it; everything else is captured by reference and lives
    // past the joins.
    threads.emplace_back([&, t] {
      Worker worker(settings, totals);
      for (int r = 0; r < settings.rounds && Clock::now() < deadline; ++r) {
        worker.Round(run, t, r, deadline);
        ++rounds_done;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Read before the checker sends its own requests, so the printed rate covers the load alone.
  const long requests = totals.requests.load();

  // Checks: each contested name exists exactly once, no private environment is left.
  Worker checker(settings, totals);
  json all = checker.Expect({200}, "GET", "/v1/environments");
  long inconsistent = 0;
  std::map<std::string, int> names;
  std::vector<std::string> contested_ids;
  // A failed listing is treated as an empty array, so no contested name is found, which counts as
  // inconsistent if any round was done.
  for (const json& env : all.is_array() ? all : json::array()) {
    const std::string name = env.value("name", "");
    if (name.rfind(run + "-", 0) != 0) continue;
    ++names[name];
    if (name.find("-contested-") != std::string::npos) {
      contested_ids.push_back(env.value("id", ""));
    } else {
      ++inconsistent;  // a private environment that should have been removed
    }
  }
  int contested_rounds = 0;
  for (int r = 0; r < settings.rounds; ++r) {
    const auto found = names.find(run + "-contested-" + std::to_string(r));
    // A run stopped by the time limit may never reach the later rounds, so a name that is absent
    // is passed over here.
    if (found == names.end()) continue;
    ++contested_rounds;
    if (found->second != 1) ++inconsistent;
  }
  const int expected_contested = std::min(settings.rounds, rounds_done.load());
  if (contested_rounds < std::min(expected_contested, 1)) ++inconsistent;
  for (const std::string& id : contested_ids) checker.Expect({200}, "DELETE", "/v1/environments/" + id);

  std::printf("rounds: %d, requests: %ld in %.2f s\n", rounds_done.load(), requests, seconds);
  std::printf("requests per second: %.0f\n", seconds > 0 ? requests / seconds : 0.0);
  std::printf("largest latency: %.1f ms\n", totals.max_latency_us.load() / 1000.0);
  std::printf("unexpected answers: %ld, lost or duplicated records: %ld\n",
              totals.unexpected.load(), inconsistent);
  for (const std::string& problem : totals.problems) std::printf("  %s\n", problem.c_str());
  if (service) service->Stop();
  // The checker's calls count as well: a failed listing or clean-up delete also makes the exit
  // status 1.
  return totals.unexpected.load() == 0 && inconsistent == 0 ? 0 : 1;
}
