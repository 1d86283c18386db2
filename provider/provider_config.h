// The provider's configuration: credentials and the service API client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apiclient/client.h"
#include "base/result.h"
#include "framework/model.h"
#include "base/clock.h"
#include "provider/attribute_schemas.h"
#include "provider/offer.h"

namespace provider {

inline constexpr int64_t kDefaultMaxRetries = 3;
// The most a configuration may ask for: with back-offs up to 30 s, a read
// then gives up within about four minutes.
inline constexpr int64_t kMaxRetriesCap = 10;

// The provider as configured: credentials, the service API client and what
// every callback shares. Read-only once configure has returned.
struct ConfiguredProvider : std::enable_shared_from_this<ConfiguredProvider> {
  std::string apiBaseURL;
  std::string token;
  std::string clientID;
  std::shared_ptr<apiclient::APIClient> apiClient;
  // The time that the cluster waits see; tests put a virtual clock here.
  orv::Clock* clock = &orv::SteadyClock();
  orv::Sleeper* sleeper = &orv::RealSleeper();
  // How many times a read is sent again after a transient failure.
  int64_t maxRetries = kDefaultMaxRetries;
  // Draws a back-off's jitter in [0, 1); unset: at random. Tests fix it.
  std::function<double()> jitter;
  // What the service offers new clusters, read when a plan first needs it.
  std::shared_ptr<OfferCache> offer = std::make_shared<OfferCache>();
};

// The provider block's settings. Each one set (even to the empty text) wins
// over its environment variable; an unset one is read from the environment.
struct ProviderSettings {
  std::optional<std::string> token;
  std::optional<std::string> clientId;
  std::optional<std::string> url;
  std::optional<int64_t> maxRetries;

  static auto Fields();
  // `url` must be usable, and `max_retries` a whole number from 0 to 10.
  static std::vector<orv::tf::Check<ProviderSettings>> Checks();
};

struct Credentials {
  std::string token;
  std::string clientID;
};
// The token and client id: the block's, else the environment's.
orv::Result<Credentials> getCredentials(const ProviderSettings& settings);

// Refuses a service address that requests cannot be built from (read by the
// client's own parser: an http or https URL with a host), or one with a query
// or a fragment, naming where the address came from (`source`: "url",
// "ORV_URL"); a password in it is shown as "xxxxx".
orv::Status CheckServiceAddress(std::string_view url, std::string_view source);

inline auto ProviderSettings::Fields() {
  using orv::tf::Attribute;
  return std::tuple{
      Attribute("token", &ProviderSettings::token,
                {.optional = true,
                 .sensitive = true,
                 .description = Markdown("Your API token, sent as `Authorization` with every request. Unset: "
                                         "`ORV_TOKEN`.")}),
      Attribute("client_id", &ProviderSettings::clientId,
                {.optional = true,
                 .sensitive = true,
                 .description = Markdown("Your client id, sent as `Orv-Client-Id` with every request. Unset: "
                                         "`ORV_CLIENT_ID`.")}),
      Attribute("url", &ProviderSettings::url,
                {.optional = true,
                 .description = Markdown("Base URL of the service's API, `http` or `https` with a host, without a "
                                         "query or fragment. Unset: `ORV_URL`; empty: the production API.")}),
      Attribute("max_retries", &ProviderSettings::maxRetries,
                {.optional = true,
                 .description = Markdown("How many times a read (a poll, a refresh, an import) is sent again after "
                                         "it met no answer, stalled for 30 s or was answered 429, 502, 503 or 504; "
                                         "a whole number from 0 to 10. Writes are never sent again. Unset: "
                                         "`ORV_MAX_RETRIES`, else 3.")}),
  };
}

orv::Result<std::shared_ptr<const ConfiguredProvider>> providerConfigure(const ProviderSettings& settings);

// The service's production API base URL (a build setting).
const char* ProductionApiBaseURL();

}  // namespace provider
