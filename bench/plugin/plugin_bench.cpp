// The real plugin as the host sees it: start-up to the handshake line with
// mutual TLS, resident memory after configure, and a data-source read's
// round trip through the test host.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "tools/testhost/host.h"

namespace {

// ORV_BENCH_PLUGIN names another plugin executable to time, such as an
// earlier build, against the same reference in the same run.
testhost::LaunchOptions Options() {
  testhost::LaunchOptions options;
  const char* other = std::getenv("ORV_BENCH_PLUGIN");
  options.pluginPath = other && *other ? other : ORV_PLUGIN_PATH;
  options.environment = {{"ORV_TOKEN", "bench-token"}, {"ORV_CLIENT_ID", "bench-client"}};
  return options;
}

// Start-up is read as a multiple of BM_StaticProgramFirstLine, timed the same
// way in the same run: machines differ several times in what starting a
// process costs.
template <class Start>
void TimeStarts(benchmark::State& state, Start start) {
  for (auto _ : state) {
    auto elapsed = start();
    if (!elapsed.ok()) {
      state.SkipWithError(elapsed.error().message().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*elapsed).count());
    // Untimed: this process's own gRPC threads finish with the last plugin
    // before the next start, so both cores are free for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void BM_StaticProgramFirstLine(benchmark::State& state) {
  testhost::LaunchOptions options = Options();
  options.pluginPath = ORV_REFERENCE_PATH;
  TimeStarts(state, [&] { return testhost::StartToFirstLineOf(options); });
}

void BM_StartToHandshake(benchmark::State& state) {
  TimeStarts(state, []() -> orv::Result<std::chrono::nanoseconds> {
    auto plugin = testhost::PluginProcess::Launch(Options());
    if (!plugin.ok()) return plugin.takeError();
    return (*plugin)->startToHandshake();  // the plugin is shut down untimed
  });
}

// What the host waits for in all: start-up, the mutual TLS connection and the
// first answer (the schema). Timed from before Launch, so it also counts the
// test host's own certificate, as a host makes one before it starts a plugin.
void BM_StartToFirstAnswer(benchmark::State& state) {
  TimeStarts(state, []() -> orv::Result<std::chrono::nanoseconds> {
    const auto started = std::chrono::steady_clock::now();
    auto plugin = testhost::PluginProcess::Launch(Options());
    if (!plugin.ok()) return plugin.takeError();
    auto schema = (*plugin)->client().GetSchema();
    if (!schema.ok()) return schema.takeError();
    return std::chrono::steady_clock::now() - started;
  });
}

double Minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_StaticProgramFirstLine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200)
    ->Repetitions(3)->ReportAggregatesOnly(true)->ComputeStatistics("min", Minimum);
BENCHMARK(BM_StartToHandshake)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200)
    ->Repetitions(3)->ReportAggregatesOnly(true)->ComputeStatistics("min", Minimum);
BENCHMARK(BM_StartToFirstAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100)
    ->Repetitions(3)->ReportAggregatesOnly(true)->ComputeStatistics("min", Minimum);

// The schemas a host from Terraform 1.12 asks a running plugin for, one
// after the other: the provider's schema, then the resources' identities.
void BM_ProviderSchemas(benchmark::State& state) {
  auto plugin = testhost::PluginProcess::Launch(Options());
  if (!plugin.ok()) {
    state.SkipWithError(plugin.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto schema = (*plugin)->client().GetSchema();
    auto identities = (*plugin)->client().GetResourceIdentitySchemas();
    if (!schema.ok() || !identities.ok()) {
      state.SkipWithError("a schema call failed");
      return;
    }
  }
}
BENCHMARK(BM_ProviderSchemas)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", Minimum);

void BM_DataSourceRead(benchmark::State& state) {
  auto host = testhost::TestHost::Start(Options());
  if (!host.ok() || !(*host)->Configure().ok()) {
    state.SkipWithError("cannot start the plugin");
    return;
  }
  auto rss = (*host)->plugin().ResidentBytes();
  for (auto _ : state) {
    auto read = (*host)->ReadData("orv_data_source", R"({"inputs":{"a":"b"}})");
    if (!read.ok() || !read->ok()) {
      state.SkipWithError("read failed");
      return;
    }
  }
  if (rss.ok()) state.counters["rss_after_configure_MB"] = static_cast<double>(*rss) / (1 << 20);
}
BENCHMARK(BM_DataSourceRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
