// Costs of the client's hot paths: building a request, encoding a cluster
// creation, decoding a cluster answer and a long list of them (time, and the
// memory it takes beyond the answer's body), and GETs over a reused loopback
// connection.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "apiclient/client.h"

// The heap in use and its peak, counted by this program's allocations.
namespace heap {
std::atomic<int64_t> inUse{0};
std::atomic<int64_t> peak{0};
void Add(int64_t bytes) {
  const int64_t now = inUse.fetch_add(bytes) + bytes;
  for (int64_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
  }
}
}  // namespace heap

void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  heap::Add(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  heap::Add(-static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace apiclient {
namespace {

V1ClusterCreate SampleCreate() {
  V1ClusterCreate c;
  c.Name = "analytics-main";
  c.NodeCount = 3;
  c.StorageSize = 500;
  c.AwsInstanceType = "r5.4xlarge";
  c.VerticaVersion = "12.0.4-0";
  c.EnableBackups = true;
  c.AwsVpcId = "vpc-0a1b2c3d4e5f67890";
  c.AwsSubnetId = "subnet-0a1b2c3d4e5f67890";
  c.AwsRegion = "eu-west-1";
  c.EnableEonMode = true;
  c.DatabaseName = "analytics";
  c.DatabaseMasterPassword = "correct horse battery staple";
  c.LicenseId = "lic-42";
  return c;
}

const char kClusterAnswer[] =
    R"({"id":"c-0a1b2c3d","name":"analytics-main","node_count":3,"storage_size":500,"aws_region":"eu-west-1",)"
    R"("created_at":"2024-03-05T07:08:09Z","updated_at":"2024-03-05T07:18:09Z","enable_backups":true,)"
    R"("aws_vpc_id":"vpc-0a1b2c3d4e5f67890","aws_subnet_id":"subnet-0a1b2c3d4e5f67890",)"
    R"("aws_instance_type":"r5.4xlarge","vertica_version":"12.0.4-0","use_aws_spot_instances":false,)"
    R"("database_name":"analytics","database_endpoint":"analytics.example:5433","enable_eon_mode":true,)"
    R"("available":true,"last_availability_check":"2024-03-05T07:20:00Z","latest_event":{"time":)"
    R"("2024-03-05T07:18:09Z","cluster":{"state":500},"detail":{"message":"RESOURCES_COMPLETED",)"
    R"("description":"All resources are ready"}},"license_id":"lic-42","protected_delete":false})";

void BM_PrepareRequest(benchmark::State& state) {
  auto cfg = NewConfiguration();
  auto client = NewAPIClient(cfg);
  const V1ClusterCreate body = SampleCreate();
  const Body view = Body::Of(body);
  for (auto _ : state) {
    std::map<std::string, std::string> headers{{"Content-Type", "application/json"},
                                               {"Accept", "application/json"},
                                               {"Authorization", "token"},
                                               {"Orv-Client-Id", "client"}};
    auto req = client->prepareRequest(nullptr, cfg->BasePath + "/v1/environments/env-1/clusters", "POST", &view,
                                      headers, {}, {}, "", "", {});
    benchmark::DoNotOptimize(req);
  }
}
BENCHMARK(BM_PrepareRequest);

void BM_EncodeClusterCreate(benchmark::State& state) {
  const V1ClusterCreate body = SampleCreate();
  for (auto _ : state) {
    auto bytes = setBody(Body::Of(body), "application/json");
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeClusterCreate);

void BM_DecodeClusterResponse(benchmark::State& state) {
  for (auto _ : state) {
    V1ClusterResponse r;
    auto status = decode(r, kClusterAnswer, "application/json");
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sizeof kClusterAnswer - 1));
}
BENCHMARK(BM_DecodeClusterResponse);

// A list of 20 000 clusters, as an account with many answers it. Reported:
// the heap the decoding takes at its peak beyond the body and the decoded
// list themselves, as a multiple of the body's size (a tree of the whole
// list took several times the body).
void BM_DecodeClusterList(benchmark::State& state) {
  constexpr int kClusters = 20000;
  std::string body = "[";
  for (int i = 0; i < kClusters; ++i) body += (i ? "," : "") + std::string(kClusterAnswer);
  body += "]";
  int64_t extraPeak = 0, listBytes = 0;
  for (auto _ : state) {
    const int64_t before = heap::inUse.load();
    heap::peak.store(before);
    std::vector<V1ClusterResponse> decoded;
    auto status = decode(decoded, body, "application/json");
    if (!status.ok() || decoded.size() != kClusters) state.SkipWithError("the list did not decode");
    listBytes = heap::inUse.load() - before;  // what the decoded list keeps
    extraPeak = heap::peak.load() - before - listBytes;
    benchmark::DoNotOptimize(decoded);
  }
  state.counters["body_MB"] = static_cast<double>(body.size()) / (1 << 20);
  state.counters["list_MB"] = static_cast<double>(listBytes) / (1 << 20);
  state.counters["extra_peak_MB"] = static_cast<double>(extraPeak) / (1 << 20);
  state.counters["extra_peak_per_body"] = static_cast<double>(extraPeak) / static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeClusterList)->Unit(benchmark::kMillisecond)->Iterations(3);

// Cluster reads, and cluster changes, one after another over the loopback
// interface. A read reuses the connection the first one opened; a change
// (PATCH) opens a fresh connection each time, so that it is never written
// twice.
template <bool kWrite>
void BM_Sequential(benchmark::State& state) {
  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1u << 30);
  server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kClusterAnswer, "application/json");
  });
  server.Patch(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kClusterAnswer, "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  {
    auto cfg = NewConfiguration();
    cfg->BasePath = "http://127.0.0.1:" + std::to_string(port);
    cfg->HTTPClient = std::make_shared<HttpClient>();
    auto client = NewAPIClient(cfg);
    RequestContext ctx;
    for (auto _ : state) {
      if constexpr (kWrite) {
        V1EnvironmentsEnvironmentClustersClusterPatchOpts opts{"client"};
        V1ClusterUpdate change;
        change.NodeCount = 3;
        auto r = client->DefaultApi.V1EnvironmentsEnvironmentClustersClusterPatch(&ctx, "c-0a1b2c3d", "env-1",
                                                                                   "token", change, &opts);
        if (r.error) state.SkipWithError(r.error->message().c_str());
        benchmark::DoNotOptimize(r);
      } else {
        V1EnvironmentsEnvironmentClustersClusterGetOpts opts{"client"};
        auto r = client->DefaultApi.V1EnvironmentsEnvironmentClustersClusterGet(&ctx, "c-0a1b2c3d", "env-1", "token",
                                                                                 &opts);
        if (r.error) state.SkipWithError(r.error->message().c_str());
        benchmark::DoNotOptimize(r);
      }
    }
  }
  server.stop();
  thread.join();
}
void BM_SequentialGets(benchmark::State& state) { BM_Sequential<false>(state); }
void BM_SequentialPatches(benchmark::State& state) { BM_Sequential<true>(state); }
BENCHMARK(BM_SequentialGets)->UseRealTime();
BENCHMARK(BM_SequentialPatches)->UseRealTime();

}  // namespace
}  // namespace apiclient

BENCHMARK_MAIN();
