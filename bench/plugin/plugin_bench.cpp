// The real plugin as the host sees it: start-up to the handshake line with
// mutual TLS, resident memory after configure, and a data-source read's
// round trip through the test host.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "tools/testhost/host.h"

namespace {

testhost::LaunchOptions Options() {
  testhost::LaunchOptions options;
  options.pluginPath = ORV_PLUGIN_PATH;
  options.environment = {{"ORV_TOKEN", "bench-token"}, {"ORV_CLIENT_ID", "bench-client"}};
  return options;
}

void BM_StartToHandshake(benchmark::State& state) {
  for (auto _ : state) {
    auto plugin = testhost::PluginProcess::Launch(Options());
    if (!plugin.ok()) {
      state.SkipWithError(plugin.error().message().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>((*plugin)->startToHandshake()).count());
    state.PauseTiming();
    plugin->reset();  // shuts the plugin down
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToHandshake)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200)
    ->Repetitions(3)->ReportAggregatesOnly(true)->ComputeStatistics("min", [](const std::vector<double>& v) {
      return *std::min_element(v.begin(), v.end());
    });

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
