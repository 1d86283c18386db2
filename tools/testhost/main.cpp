// orv-testhost: starts a provider plugin as the host does and drives it.
//
//   orv-testhost --plugin PATH [--protocol 5|6] schema
//   orv-testhost --plugin PATH [--protocol 5|6] read-data TYPE CONFIG_JSON
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framework/codec.h"
#include "tools/testhost/host.h"

namespace {

int Usage() {
  std::fputs(
      "usage: orv-testhost --plugin PATH [--protocol 5|6] schema\n"
      "       orv-testhost --plugin PATH [--protocol 5|6] read-data TYPE CONFIG_JSON\n",
      stderr);
  return 2;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "Error: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  testhost::LaunchOptions options;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--plugin" && i + 1 < argc) {
      options.pluginPath = argv[++i];
    } else if (arg == "--protocol" && i + 1 < argc) {
      options.hostVersions = {std::atoi(argv[++i])};
    } else {
      args.push_back(arg);
    }
  }
  if (options.pluginPath.empty() || args.empty()) return Usage();

  auto host = testhost::TestHost::Start(options);
  if (!host.ok()) return Fail(host.error().message());
  if (args[0] == "schema") {
    for (const auto& [name, block] : (*host)->schema().resources) std::printf("resource %s\n", name.c_str());
    for (const auto& [name, block] : (*host)->schema().dataSources) std::printf("data source %s\n", name.c_str());
    return 0;
  }
  if (args[0] == "read-data" && args.size() == 3) {
    auto configured = (*host)->Configure();
    if (!configured.ok()) return Fail(configured.error().message());
    if (testhost::HasErrors(*configured)) return Fail(testhost::DiagnosticsText(*configured));
    auto read = (*host)->ReadData(args[1], args[2]);
    if (!read.ok()) return Fail(read.error().message());
    if (!read->ok()) return Fail(testhost::DiagnosticsText(read->diagnostics));
    auto type = (*host)->StateType(args[1], true);
    std::printf("%s\n", orv::tf::EncodeJson(read->state, *type).c_str());
    return 0;
  }
  return Usage();
}
