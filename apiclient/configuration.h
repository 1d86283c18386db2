// The client's configuration, the server URL templates and the request context
// through which a caller attaches authorisation values to one request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/http_client.h"
#include "base/result.h"

namespace apiclient {

struct ServerVariable {
  std::string Description;
  std::string DefaultValue;            // used when the caller gives no value
  std::vector<std::string> EnumValues;  // allowed values; empty allows any
};

struct ServerConfiguration {
  std::string Url;  // "{name}" stands for the variable's value
  std::string Description;
  std::map<std::string, ServerVariable> Variables;
};

struct Configuration {
  std::string BasePath;  // prefix of every operation's URL
  std::string Host;      // when set, replaces the host (and port) of every URL
  std::string Scheme;    // when set, replaces the scheme of every URL
  std::map<std::string, std::string> DefaultHeader;
  std::string UserAgent;
  bool Debug = false;  // dump every request and response to the log
  std::vector<ServerConfiguration> Servers;
  std::shared_ptr<HttpClient> HTTPClient;

  // Stores `value` under `name`, replacing a value under exactly that name.
  void AddDefaultHeader(const std::string& name, const std::string& value);

  // The URL of server `index` with its variables filled in.
  orv::Result<std::string> ServerUrl(int index, const std::map<std::string, std::string>& variables) const;

  static constexpr std::string_view kName = "Configuration";
  static constexpr auto fields() {
    using R = Configuration;
    return std::tuple{field(&R::BasePath, "BasePath", "basePath", kOmitEmpty),
                      field(&R::Host, "Host", "host", kOmitEmpty),
                      field(&R::Scheme, "Scheme", "scheme", kOmitEmpty),
                      field(&R::DefaultHeader, "DefaultHeader", "defaultHeader", kOmitEmpty),
                      field(&R::UserAgent, "UserAgent", "userAgent", kOmitEmpty),
                      field(&R::Debug, "Debug", "debug", kOmitEmpty)};
  }
};

// The built-in API address, the "User-Agent" of this client, one server entry,
// an empty header map and no HTTP client (NewAPIClient supplies the default).
std::shared_ptr<Configuration> NewConfiguration();

// ---- Request context ------------------------------------------------------------

// HTTP basic authentication.
struct BasicAuth {
  std::string UserName;
  std::string Password;

  static constexpr std::string_view kName = "BasicAuth";
  static constexpr auto fields() {
    return std::tuple{field(&BasicAuth::UserName, "UserName", "userName", kOmitEmpty),
                      field(&BasicAuth::Password, "Password", "password", kOmitEmpty)};
  }
};

// An API key; sent as "Prefix Key", or "Key" alone when Prefix is empty.
struct APIKey {
  std::string Key;
  std::string Prefix;

  static constexpr std::string_view kName = "APIKey";
  static constexpr auto fields() {
    return std::tuple{field(&APIKey::Key, "Key", ""), field(&APIKey::Prefix, "Prefix", "")};
  }
};

// What an OAuth 2.0 token source hands out.
struct OAuth2Token {
  std::string AccessToken;
  std::string TokenType;  // "" and any case of "bearer" are sent as "Bearer"
};

// Names of the values a request context carries.
struct contextKey {
  std::string_view name;
  std::string String() const { return "auth " + std::string(name); }
};

inline constexpr contextKey TokenSourceContextKey{"token"};        // RequestContext::tokenSource
inline constexpr contextKey BasicAuthContextKey{"basic"};          // RequestContext::basicAuth
inline constexpr contextKey AccessTokenContextKey{"accesstoken"};  // RequestContext::accessToken
inline constexpr contextKey APIKeyContextKey{"apikey"};            // RequestContext::apiKey

// The caller's request context. A default-made context carries nothing and
// never ends.
struct RequestContext {
  std::function<orv::Result<OAuth2Token>()> tokenSource;
  std::optional<apiclient::BasicAuth> basicAuth;
  std::optional<std::string> accessToken;
  std::optional<apiclient::APIKey> apiKey;
  // When set and true, the context has ended and its exchange is abandoned.
  std::function<bool()> done;
  // Why the exchange was abandoned, in the error it ends with; empty means
  // "context canceled".
  std::string doneReason;
};

}  // namespace apiclient
