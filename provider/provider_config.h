// The provider's configuration: credentials and the service API client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apiclient/client.h"
#include "base/result.h"
#include "framework/model.h"
#include "base/clock.h"

namespace provider {

struct Config : std::enable_shared_from_this<Config> {
  std::string apiBaseURL;
  std::string token;
  std::string clientID;
  std::shared_ptr<apiclient::APIClient> apiClient;
  // The time that the cluster waits see; tests put a virtual clock here.
  orv::Clock* clock = &orv::SteadyClock();
  orv::Sleeper* sleeper = &orv::RealSleeper();

  // Builds a new Config from the environment; this one is neither read nor changed.
  orv::Result<std::shared_ptr<const Config>> Client() const;
};

struct Credentials {
  std::string token;
  std::string clientID;
};
orv::Result<Credentials> getCredentials();

// Refuses a service address with a query or a fragment, naming the part and
// where the address came from (`source`, "ORV_URL").
orv::Status CheckServiceAddress(std::string_view url, std::string_view source);

// The provider block's settings (none yet: the environment configures the provider).
struct ProviderSettings {
  static auto Fields() { return std::tuple<>{}; }
};

orv::Result<std::shared_ptr<const Config>> providerConfigure(const ProviderSettings& settings);

// The service's production API base URL (a build setting).
const char* ProductionApiBaseURL();

}  // namespace provider
