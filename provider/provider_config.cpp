/*
 * Turns the provider block and the environment into the ConfiguredProvider that the callbacks
 * share. Validation (ProviderSettings::Checks) runs the address and retry rules on values known
 * early, and providerConfigure applies the same rules again to the values it finally uses. The
 * block's value wins over the environment variable throughout.
 */
#include "provider/provider_config.h"

#include <charconv>
#include <cstdlib>
#include <system_error>
#include <string_view>
#include <utility>

#include "apiclient/configuration.h"
#include "apiclient/http_client.h"
#include "naming/naming.h"
#include "base/log.h"

#ifndef ORV_PRODUCTION_API_URL
#error "ORV_PRODUCTION_API_URL must name the service's production API address"
#endif

namespace provider {

const char* ProductionApiBaseURL() { return ORV_PRODUCTION_API_URL; }

namespace {
// The implementation language, as the client's default user agent ends with it.
constexpr const char* kLanguageTag = "cpp";
}  // namespace

orv::Status CheckServiceAddress(std::string_view url, std::string_view source) {
  // The messages below quote this redacted form and not url itself.
  const std::string shown = apiclient::RedactUrl(url);
  // Read as every request is built from it.
  if (auto unusable = apiclient::UnusableServiceUrl(std::string(url))) {
    return orv::Error(std::string(source) + " \"" + shown + "\" cannot be used: " + *unusable);
  }
  // Request paths are appended to the address: a query or a fragment in it
  // would swallow them.
  for (const auto& [mark, part] : {std::pair{'?', "a query"}, std::pair{'#', "a fragment"}}) {
    // The query is looked for first, so an address ending in "/a?b#c" is refused as having a
    // query, with "?b#c" quoted.
    if (const auto at = shown.find(mark); at != std::string::npos) {
      return orv::Error(std::string(source) + " \"" + shown + "\" has " + part + " (\"" + shown.substr(at) +
                        "\"); the service's address may have neither a query nor a fragment");
    }
  }
  return orv::Ok();
}

namespace {

// The block's value when set, else the environment variable's; nullopt when
// neither is.
std::optional<std::string> Setting(const std::optional<std::string>& configured, const std::string& variable) {
  // Presence decides, not content: an empty text in the block hides the variable, and a variable
  // that is set but empty is returned as "".
  if (configured) return configured;
  if (const char* value = std::getenv(variable.c_str())) return std::string(value);
  return std::nullopt;
}

// What max_retries may be, as its refusals say.
const std::string kMaxRetriesRule = "a whole number from 0 to " + std::to_string(kMaxRetriesCap);

// Used by CheckMaxRetries and by MaxRetries, so validation and configure accept the same range,
// both ends included.
bool UsableMaxRetries(int64_t n) { return n >= 0 && n <= kMaxRetriesCap; }

// The block's max_retries, else the variable's, else the default.
orv::Result<int64_t> MaxRetries(const ProviderSettings& settings) {
  // Checked here although validation has the same rule, because validation passes over a value
  // that is not known yet.
  if (settings.maxRetries) {
    if (!UsableMaxRetries(*settings.maxRetries)) {
      return orv::Error("max_retries is " + std::to_string(*settings.maxRetries) + ": it must be " + kMaxRetriesRule);
    }
    return *settings.maxRetries;
  }
  const std::string variable = naming::EnvPrefix() + "MAX_RETRIES";
  const char* value = std::getenv(variable.c_str());
  if (!value) return kDefaultMaxRetries;
  const std::string_view text(value);
  int64_t n = 0;
  // from_chars accepts no leading space or plus sign and stops at the first character that is not
  // part of the number. For "3x" it gives 3 with end before the x, which is why end is compared
  // with the end of the text.
  const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), n);
  // A variable set to the empty text is refused and not treated as unset.
  if (text.empty() || problem != std::errc() || end != text.data() + text.size() || !UsableMaxRetries(n)) {
    return orv::Error(variable + " is \"" + std::string(text.substr(0, 32)) + (text.size() > 32 ? "…" : "") +
                      "\": it must be " + kMaxRetriesRule);
  }
  return n;
}

}  // namespace

orv::Result<Credentials> getCredentials(const ProviderSettings& settings) {
  const std::string tokenVar = naming::EnvPrefix() + "TOKEN";
  const std::string clientVar = naming::EnvPrefix() + "CLIENT_ID";
  const std::optional<std::string> token = Setting(settings.token, tokenVar);
  const std::optional<std::string> clientID = Setting(settings.clientId, clientVar);
  // The two may come from different places, such as the token from the block and the client id
  // from the environment, but both have to be present.
  if (!token || !clientID) {
    return orv::Error("token or clientID not provided via " + tokenVar + " or " + clientVar + " env variable");
  }
  return Credentials{*token, *clientID};
}

// Credentials, address and retries are checked in that order before the client is built, so a
// refused configuration returns its first error and creates nothing.
orv::Result<std::shared_ptr<const ConfiguredProvider>> providerConfigure(const ProviderSettings& settings) {
  const std::string urlVar = naming::EnvPrefix() + "URL";
  orv::log::Print("[INFO] Building auth structure");
  auto credentials = getCredentials(settings);
  if (!credentials.ok()) {
    orv::log::Print("no credentials found!");
    return std::move(credentials).takeError();
  }
  // Unset in both places ends up as "", the same as an address that was set to the empty text.
  std::string baseURL = Setting(settings.url, urlVar).value_or("");
  // Empty: the production API.
  if (auto usable = baseURL.empty() ? orv::Ok() : CheckServiceAddress(baseURL, settings.url ? "url" : urlVar);
      !usable.ok()) {
    orv::log::Print(usable.error().message());
    return usable.takeError();
  }

  auto maxRetries = MaxRetries(settings);
  if (!maxRetries.ok()) {
    orv::log::Print(maxRetries.error().message());
    return maxRetries.takeError();
  }

  std::shared_ptr<apiclient::Configuration> cfg = apiclient::NewConfiguration();
  // Filled in after the check above, which therefore sees only an address that the user gave.
  if (baseURL.empty()) baseURL = ProductionApiBaseURL();
  cfg->BasePath = baseURL;
  // Puts the provider's own parts in front and keeps the client's agent last:
  // terraform-provider-<name>/<version>/cpp/<client's agent>.
  cfg->UserAgent = std::string("terraform-provider-") + naming::ProviderName + "/" + naming::ProviderVersion + "/" +
                   kLanguageTag + "/" + cfg->UserAgent;

  // Has to be owned by a shared_ptr: WaitForCluster locks weak_from_this() to keep the
  // configuration alive for its polls, and would get nothing from an object without such an owner.
  auto out = std::make_shared<ConfiguredProvider>();
  out->apiBaseURL = baseURL;
  out->token = credentials->token;
  out->clientID = credentials->clientID;
  out->maxRetries = *maxRetries;
  out->apiClient = apiclient::NewAPIClient(std::move(cfg));
  return std::shared_ptr<const ConfiguredProvider>(std::move(out));
}

namespace {

orv::tf::Diagnostics CheckMaxRetries(const orv::tf::Configured<ProviderSettings>& settings) {
  const auto* maxRetries = settings.known(&ProviderSettings::maxRetries);
  // Unknown and unset values pass, to be settled at configure. Of the known ones 0 and 10 pass,
  // while -1 and 11 are refused.
  if (maxRetries == nullptr || !*maxRetries || UsableMaxRetries(**maxRetries)) return {};
  orv::tf::Diagnostics refused;
  refused.addError("Invalid max_retries",
                   "The max_retries " + std::to_string(**maxRetries) + " must be " + kMaxRetriesRule + ".",
                   orv::tf::AttributeNamed(orv::tf::NameOf(&ProviderSettings::maxRetries)));
  return refused;
}

orv::tf::Diagnostics CheckUrl(const orv::tf::Configured<ProviderSettings>& settings) {
  const auto* url = settings.known(&ProviderSettings::url);
  if (url == nullptr || !*url || (*url)->empty()) return {};  // unset: ORV_URL; empty: the production API
  const std::string& text = **url;
  auto address = CheckServiceAddress(text, "url");
  if (address.ok()) return {};
  // The host would show the configuration's line with the diagnostic: not
  // when the url holds a password. The text names "url" either way.
  const bool holdsPassword = apiclient::RedactUrl(text) != text;
  orv::tf::Diagnostics refused;
  refused.addError("Invalid url", address.error().message() + ".",
                   holdsPassword ? orv::tf::AttributePath{}
                                 : orv::tf::AttributeNamed(orv::tf::NameOf(&ProviderSettings::url)));
  return refused;
}

}  // namespace

std::vector<orv::tf::Check<ProviderSettings>> ProviderSettings::Checks() { return {CheckUrl, CheckMaxRetries}; }

}  // namespace provider
