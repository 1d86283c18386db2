// Which proxy a request goes through, from the environment, by the rules Go
// programs follow (so users' settings mean here what they mean for every other
// tool of the ecosystem): HTTPS_PROXY for https URLs, HTTP_PROXY for http
// URLs (either in lower case too), and NO_PROXY's exceptions. localhost and
// loopback addresses never go through a proxy.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace apiclient {

class ProxySettings {
 public:
  // The settings as given; empty texts mean "not set".
  ProxySettings(std::string httpProxy, std::string httpsProxy, std::string_view noProxy);
  // Read from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their lower-case forms).
  static ProxySettings FromEnvironment();

  // The proxy URL for a request to scheme://host:port, or "" for a direct
  // connection. `host` is a name or an IP address (IPv6 without brackets);
  // `port` is the URL's port, or the scheme's default port.
  std::string ProxyFor(std::string_view scheme, std::string_view host, std::string_view port) const;
  // Whether URLs of this scheme ("http", "https") have a proxy at all.
  bool Configured(std::string_view scheme) const;

 private:
  using Address = std::array<uint8_t, 16>;  // IPv4 held as IPv4-mapped IPv6
  struct IpRule {
    Address address{};
    int prefixBits = 128;  // 128 for a single address
    std::string port;      // empty: any port
  };
  struct DomainRule {
    std::string suffix;  // begins with "."
    bool matchesItself = false;  // "example.com" also matches "example.com"
    std::string port;
  };

  bool bypasses(std::string_view host, std::string_view port) const;

  std::string httpProxy_, httpsProxy_;
  bool bypassAll_ = false;
  std::vector<IpRule> ipRules_;
  std::vector<DomainRule> domainRules_;
};

// The value of the first of the environment variables that is set and not empty.
std::string FirstSetVariable(std::initializer_list<const char*> names);

}  // namespace apiclient
