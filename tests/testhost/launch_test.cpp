// What a plugin started by the test host sees of this process's environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "tests/support/env.h"
#include "tools/testhost/plugin_client.h"

namespace {

using orv::test_support::ScopedEnv;

// The environment of process `pid`, "NAME=value" each.
std::set<std::string> EnvironmentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::set<std::string> entries;
  for (std::string entry; std::getline(in, entry, '\0');) entries.insert(entry);
  return entries;
}

// The runner's proxy settings do not reach a plugin started for a test, while
// the rest of the environment and a proxy the test sets itself do; a host that
// passes them on, as the real host does, passes them all.
TEST(LaunchTest, ProxyVariablesReachThePluginOnlyWhenPassedOn) {
  const std::string proxy = "http://127.0.0.1:9";
  ScopedEnv environment;
  for (const char* name : testhost::kProxyVariables) environment.Set(name, proxy);
  environment.Set("ORV_LAUNCH_TEST_MARKER", "passed-on");
  for (bool passedOn : {false, true}) {
    SCOPED_TRACE(passedOn ? "passed on" : "cleared");
    testhost::LaunchOptions options;
    options.pluginPath = ORV_TEST_PROVIDER_PATH;
    options.inheritProxyVariables = passedOn;
    options.environment["ORV_LAUNCH_TEST_SET"] = "by the test";
    if (!passedOn) options.environment["https_proxy"] = "http://127.0.0.1:8";
    auto plugin = testhost::PluginProcess::Launch(options);
    ASSERT_TRUE(plugin.ok()) << plugin.error().message();
    const std::set<std::string> seen = EnvironmentOf((*plugin)->pid());
    ASSERT_FALSE(seen.empty()) << "the plugin's environment could not be read";
    EXPECT_EQ(seen.count("ORV_LAUNCH_TEST_MARKER=passed-on"), 1u);
    EXPECT_EQ(seen.count("ORV_LAUNCH_TEST_SET=by the test"), 1u);
    for (const char* name : testhost::kProxyVariables) {
      const bool setByTest = !passedOn && name == std::string("https_proxy");
      EXPECT_EQ(seen.count(name + ("=" + proxy)), passedOn ? 1u : 0u) << name;
      EXPECT_EQ(seen.count(name + std::string("=http://127.0.0.1:8")), setByTest ? 1u : 0u) << name;
    }
  }
}

}  // namespace
