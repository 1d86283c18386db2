/*
 * Decides whether a request goes through a proxy, and through which one. The constructor splits
 * the exception list at commas and sorts its entries into a match-everything flag, address rules
 * and domain rules; the queries afterwards only read them. ProxyFor picks the proxy by scheme,
 * then lets bypasses overrule it for the host and port. Addresses of both families are held as 16
 * bytes, so one prefix comparison serves both.
 */
#include "apiclient/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace apiclient {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes an unsigned char because tolower is undefined for negative values, which a
  // non-ASCII byte can be as a plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.front())) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n", s.back())) s.remove_suffix(1);
  return s;
}

// An IPv4 or IPv6 address in text form; IPv4 comes back IPv4-mapped.
std::optional<std::array<uint8_t, 16>> ParseIp(std::string_view text) {
  const std::string s(text);
  std::array<uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool IsMappedV4(const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

bool IsLoopback(const std::array<uint8_t, 16>& a) {
  if (IsMappedV4(a)) return a[12] == 127;
  static constexpr std::array<uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a == kV6Loopback;
}

bool SamePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// "host:port", "[v6]:port" -> host and port; anything else -> the whole text
// as host and no port (so "::1" and "example.com" stay whole).
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view entry) {
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close != std::string_view::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
      return {entry.substr(1, close - 1), entry.substr(close + 2)};
    }
    return {entry, {}};
  }
  const auto colon = entry.find(':');
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) return {entry, {}};
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

}  // namespace

std::string FirstSetVariable(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

ProxySettings::ProxySettings(std::string httpProxy, std::string httpsProxy, std::string_view noProxy)
    : httpProxy_(std::move(httpProxy)), httpsProxy_(std::move(httpsProxy)) {
  std::size_t start = 0;
  // The last entry has no comma, so comma becomes the size and start ends one past it, which stops
  // the loop. An empty list or a trailing comma yields one empty entry, skipped below.
  while (start <= noProxy.size()) {
    const auto comma = std::min(noProxy.find(',', start), noProxy.size());
    const std::string entry = Lower(Trim(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") {
      bypassAll_ = true;
      continue;
    }
    if (const auto slash = entry.find('/'); slash != std::string::npos) {  // a CIDR block
      const auto address = ParseIp(std::string_view(entry).substr(0, slash));
      char* end = nullptr;
      const long bits = std::strtol(entry.c_str() + slash + 1, &end, 10);
      const long limit = address && IsMappedV4(*address) ? 32 : 128;
      // A block with a bad address, no digits, trailing text or a length out of range is dropped
      // without an error, and never becomes a domain rule.
      if (address && end && *end == '\0' && slash + 1 < entry.size() && bits >= 0 && bits <= limit) {
        ipRules_.push_back({*address, static_cast<int>(bits + (limit == 32 ? 96 : 0)), ""});
      }
      continue;
    }
    auto [host, port] = SplitHostPort(entry);
    if (host.empty()) continue;
    // "[::1]" without a port comes back whole from SplitHostPort; ParseIp needs it without
    // brackets.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (const auto address = ParseIp(host)) {
      ipRules_.push_back({*address, 128, std::string(port)});
      continue;
    }
    // "*.example.com" and ".example.com" become the same rule, for subdomains only; "example.com"
    // gets the dot added below and also matches itself.
    if (host.starts_with("*.")) host.remove_prefix(1);
    DomainRule rule;
    rule.matchesItself = host.front() != '.';
    rule.suffix = rule.matchesItself ? "." + std::string(host) : std::string(host);
    rule.port = std::string(port);
    domainRules_.push_back(std::move(rule));
  }
}

ProxySettings ProxySettings::FromEnvironment() {
  return ProxySettings(FirstSetVariable({"HTTP_PROXY", "http_proxy"}), FirstSetVariable({"HTTPS_PROXY", "https_proxy"}),
                       FirstSetVariable({"NO_PROXY", "no_proxy"}));
}

std::string ProxySettings::ProxyFor(std::string_view scheme, std::string_view host, std::string_view port) const {
  const std::string lowerScheme = Lower(scheme);
  // Schemes other than http and https get an empty proxy, hence a direct connection.
  const std::string& proxy = lowerScheme == "https" ? httpsProxy_ : lowerScheme == "http" ? httpProxy_ : "";
  if (proxy.empty() || bypasses(host, port)) return {};
  return proxy;
}

// Looks at the scheme alone: a host that the exceptions cover still gets "" from ProxyFor when
// this is true.
bool ProxySettings::Configured(std::string_view scheme) const {
  const std::string lowerScheme = Lower(scheme);
  return lowerScheme == "https" ? !httpsProxy_.empty() : lowerScheme == "http" && !httpProxy_.empty();
}

bool ProxySettings::bypasses(std::string_view rawHost, std::string_view port) const {
  std::string host = Lower(Trim(rawHost));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  const auto address = ParseIp(host);
  if (address && IsLoopback(*address)) return true;
  if (bypassAll_) return true;
  auto portMatches = [&](const std::string& rulePort) { return rulePort.empty() || rulePort == port; };
  if (address) {
    for (const auto& rule : ipRules_) {
      if (SamePrefix(rule.address, *address, rule.prefixBits) && portMatches(rule.port)) return true;
    }
  }
  for (const auto& rule : domainRules_) {
    // The suffix keeps its leading dot, so ".example.com" matches "api.example.com" but not
    // "badexample.com". Dropping the dot gives the name itself.
    const bool suffix = host.size() >= rule.suffix.size() && host.ends_with(rule.suffix);
    const bool itself = rule.matchesItself && host == std::string_view(rule.suffix).substr(1);
    if ((suffix || itself) && portMatches(rule.port)) return true;
  }
  return false;
}

}  // namespace apiclient
