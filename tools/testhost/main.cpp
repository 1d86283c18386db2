// orv-testhost: starts a provider plugin as the host does and drives it.
//
//   orv-testhost --plugin PATH [--protocol 5|6] schema
//   orv-testhost --plugin PATH [--protocol 5|6] read-data TYPE CONFIG_JSON
//   orv-testhost --plugin PATH [--protocol 5|6] apply CONFIG_FILE [--var NAME=VALUE]... [--state PATH]
//   orv-testhost --plugin PATH [--protocol 5|6] destroy CONFIG_FILE [--state PATH]
//   orv-testhost --plugin PATH [--protocol 5|6] show [--state PATH]
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "framework/codec.h"
#include "tools/testhost/config_file.h"
#include "tools/testhost/host.h"
#include "tools/testhost/runner.h"

namespace {

// Gives exit status 2 for a malformed command line, so a caller can tell it from a failed run, for
// which Fail gives 1.
int Usage() {
  std::fputs(
      "options: --plugin PATH (required), --protocol 5|6, --plugin-log FILE (the plugin's standard error)\n"
      "usage: orv-testhost --plugin PATH [--protocol 5|6] schema\n"
      "       orv-testhost --plugin PATH [--protocol 5|6] read-data TYPE CONFIG_JSON\n"
      "       orv-testhost --plugin PATH [--protocol 5|6] apply CONFIG_FILE [--var NAME=VALUE]... [--state PATH]\n"
      "       orv-testhost --plugin PATH [--protocol 5|6] destroy CONFIG_FILE [--state PATH]\n"
      "       orv-testhost --plugin PATH [--protocol 5|6] show [--state PATH]\n",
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
  options.inheritProxyVariables = true;  // as the real host does
  std::vector<std::string> args;
  std::vector<std::string> assignments;
  std::optional<std::string> statePath;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option is taken only when a value follows it. Otherwise it falls to the last branch and
    // is kept as a positional argument: `apply a.conf --state` leaves three entries in args, and
    // the count check below answers with the usage text.
    if (arg == "--plugin" && i + 1 < argc) {
      options.pluginPath = argv[++i];
    } else if (arg == "--plugin-log" && i + 1 < argc) {
      options.stderrPath = argv[++i];  // as the host, which shows the plugin's log only when asked
    } else if (arg == "--protocol" && i + 1 < argc) {
      // Replaces the offered versions rather than adding to them, so after `--protocol 5` the
      // plugin can choose version 5 only.
      options.hostVersions = {std::atoi(argv[++i])};
    } else if (arg == "--var" && i + 1 < argc) {
      assignments.push_back(argv[++i]);
    } else if (arg == "--state" && i + 1 < argc) {
      statePath = argv[++i];
    } else {
      args.push_back(arg);
    }
  }
  if (options.pluginPath.empty() || args.empty()) return Usage();
  const std::string& command = args[0];
  const bool withConfig = command == "apply" || command == "destroy";
  // apply and destroy need the command and its file, so two entries; show stands alone. The count
  // for read-data is checked where that command runs.
  if (withConfig ? args.size() != 2 : (command == "show" && args.size() != 1)) return Usage();
  // An option that the command would not use is refused, not ignored: --var belongs to apply,
  // --state to apply, destroy and show.
  if (!assignments.empty() && command != "apply") return Usage();
  if (statePath && !withConfig && command != "show") return Usage();

  // A configuration error is reported before the plugin starts.
  std::optional<testhost::Configuration> config;
  if (withConfig) {
    auto loaded = testhost::LoadConfiguration(args[1]);
    if (!loaded.ok()) return Fail(loaded.error().message());
    config = std::move(*loaded);
  }

  // From here a plugin process is running. `host` owns it, so each return below also ends the
  // plugin.
  auto host = testhost::TestHost::Start(options);
  if (!host.ok()) return Fail(host.error().message());
  if (command == "schema") {
    for (const auto& [name, block] : (*host)->schema().resources) std::printf("resource %s\n", name.c_str());
    for (const auto& [name, block] : (*host)->schema().dataSources) std::printf("data source %s\n", name.c_str());
    return 0;
  }
  if (command == "read-data" && args.size() == 3) {
    auto configured = (*host)->Configure();
    if (!configured.ok()) return Fail(configured.error().message());
    // An ok result means only that the call went through; the plugin's own errors come as
    // diagnostics. Warnings alone do not stop the command.
    if (testhost::HasErrors(*configured)) return Fail(testhost::DiagnosticsText(*configured));
    auto read = (*host)->ReadData(args[1], args[2]);
    if (!read.ok()) return Fail(read.error().message());
    if (!read->ok()) return Fail(testhost::DiagnosticsText(read->diagnostics));
    auto type = (*host)->StateType(args[1], true);
    std::printf("%s\n", orv::tf::EncodeJson(read->state, *type).c_str());
    return 0;
  }
  testhost::RunOptions run;
  run.out = &std::cout;
  run.err = &std::cerr;
  run.assignments = assignments;
  // An explicit --state wins. Without it, apply and destroy derive the path from the configuration
  // file, while show, which has no such file, uses a fixed name in the working directory.
  run.statePath = statePath ? *statePath : withConfig ? testhost::DefaultStatePath(args[1]) : "terraform.tfstate.json";
  if (command == "apply") return testhost::RunApply(**host, *config, run);
  if (command == "destroy") return testhost::RunDestroy(**host, *config, run);
  if (command == "show") return testhost::RunShow(**host, run);
  // Reached by an unknown command and by read-data with a wrong number of arguments.
  return Usage();
}
