#include "provider/provider_config.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "apiclient/configuration.h"
#include "apiclient/http_client.h"
#include "config/config.h"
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
  // Request paths are appended to the address: a query or a fragment in it
  // would swallow them.
  const std::string shown = apiclient::RedactUrl(url);
  for (const auto& [mark, part] : {std::pair{'?', "a query"}, std::pair{'#', "a fragment"}}) {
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
  if (configured) return configured;
  if (const char* value = std::getenv(variable.c_str())) return std::string(value);
  return std::nullopt;
}

}  // namespace

orv::Result<Credentials> getCredentials(const ProviderSettings& settings) {
  const std::string tokenVar = config::EnvPrefix() + "TOKEN";
  const std::string clientVar = config::EnvPrefix() + "CLIENT_ID";
  const std::optional<std::string> token = Setting(settings.token, tokenVar);
  const std::optional<std::string> clientID = Setting(settings.clientId, clientVar);
  if (!token || !clientID) {
    return orv::Error("token or clientID not provided via " + tokenVar + " or " + clientVar + " env variable");
  }
  return Credentials{*token, *clientID};
}

orv::Result<std::shared_ptr<const Config>> providerConfigure(const ProviderSettings& settings) {
  const std::string urlVar = config::EnvPrefix() + "URL";
  orv::log::Print("[INFO] Building auth structure");
  auto credentials = getCredentials(settings);
  if (!credentials.ok()) {
    orv::log::Print("no credentials found!");
    return std::move(credentials).takeError();
  }
  std::string baseURL = Setting(settings.url, urlVar).value_or("");
  if (auto usable = CheckServiceAddress(baseURL, settings.url ? "url" : urlVar); !usable.ok()) {
    orv::log::Print(usable.error().message());
    return usable.takeError();
  }

  std::shared_ptr<apiclient::Configuration> cfg = apiclient::NewConfiguration();
  if (baseURL.empty()) baseURL = ProductionApiBaseURL();
  cfg->BasePath = baseURL;
  cfg->UserAgent = std::string("terraform-provider-") + config::ProviderName + "/" + config::ProviderVersion + "/" +
                   kLanguageTag + "/" + cfg->UserAgent;

  auto out = std::make_shared<Config>();
  out->apiBaseURL = baseURL;
  out->token = credentials->token;
  out->clientID = credentials->clientID;
  out->apiClient = apiclient::NewAPIClient(std::move(cfg));
  return std::shared_ptr<const Config>(std::move(out));
}

orv::tf::Diagnostics validateProviderSettings(const orv::tf::Value& config) {
  const orv::tf::Value& url = config.attribute("url");
  if (!url.isKnown() || url.isNull()) return {};
  const std::string& text = url.asString();
  std::string why;
  if (text.empty()) return {};  // the production API
  if (auto unusable = apiclient::UnusableServiceUrl(text)) {
    why = "The url \"" + apiclient::RedactUrl(text) + "\" cannot be used: " + *unusable + ".";
  } else if (auto address = CheckServiceAddress(text, "url"); !address.ok()) {
    why = address.error().message() + ".";
  } else {
    return {};
  }
  return {orv::tf::Diagnostic{false, "Invalid url", std::move(why), {{orv::tf::PathStep::Kind::Attribute, "url", 0}}}};
}

}  // namespace provider
