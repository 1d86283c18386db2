/*
 * Builds the client's starting configuration and turns a server's URL template into a usable URL.
 * ServerUrl fills in a copy of the template, so the configuration stays unchanged and the same
 * entry can be resolved again with other values.
 */
#include "apiclient/configuration.h"

#include <algorithm>

#ifndef ORV_PRODUCTION_API_URL
#error "ORV_PRODUCTION_API_URL must name the service's production API address"
#endif

namespace apiclient {
namespace {

constexpr std::string_view kBuiltinApiUrl = ORV_PRODUCTION_API_URL;
constexpr std::string_view kUserAgent = "OpenAPI-Generator/0.17.0/cpp";

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a value containing its own placeholder is not
  // expanded again. `from` must not be empty.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::shared_ptr<Configuration> NewConfiguration() {
  auto cfg = std::make_shared<Configuration>();
  cfg->BasePath = std::string(kBuiltinApiUrl);
  cfg->UserAgent = std::string(kUserAgent);
  cfg->Servers.push_back(ServerConfiguration{std::string(kBuiltinApiUrl) + "/", "No description provided", {}});
  return cfg;
}

void Configuration::AddDefaultHeader(const std::string& name, const std::string& value) {
  DefaultHeader[name] = value;
}

orv::Result<std::string> Configuration::ServerUrl(int index, const std::map<std::string, std::string>& variables) const {
  const long count = static_cast<long>(Servers.size());
  if (index < 0 || index >= count) {
    // With no servers, index 0 gives "Index 0 out of range -1".
    return orv::Error("Index " + std::to_string(index) + " out of range " + std::to_string(count - 1));
  }
  const ServerConfiguration& server = Servers[static_cast<std::size_t>(index)];
  std::string url = server.Url;
  // Only variables the server declares are visited: other names in `variables` are ignored, and
  // undeclared placeholders stay in the URL.
  for (const auto& [name, variable] : server.Variables) {
    const std::string placeholder = "{" + name + "}";
    const auto given = variables.find(name);
    if (given == variables.end()) {
      // The default is not checked against EnumValues.
      ReplaceAll(url, placeholder, variable.DefaultValue);
      continue;
    }
    const auto& allowed = variable.EnumValues;
    // An empty string counts as given, so a non-empty list must contain it.
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), given->second) == allowed.end()) {
      return orv::Error("The variable " + name + " in the server URL has invalid value " + given->second +
                        ". Must be " + Dump(allowed));
    }
    ReplaceAll(url, placeholder, given->second);
  }
  return url;
}

}  // namespace apiclient
