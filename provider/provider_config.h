// The provider's configuration: credentials and the service API client.
#pragma once

#include <memory>
#include <string>

#include "apiclient/client.h"
#include "base/result.h"
#include "framework/schema.h"
#include "base/clock.h"

namespace provider {

struct Config {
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

orv::Result<orv::tf::ProviderMeta> providerConfigure(orv::tf::InstanceData& providerBlock);

// The Config that the framework hands to callbacks, or an error when the
// provider has not been configured.
orv::Result<std::shared_ptr<const Config>> ConfigFrom(const orv::tf::ProviderMeta& meta);

// The service's production API base URL (a build setting).
const char* ProductionApiBaseURL();

}  // namespace provider
