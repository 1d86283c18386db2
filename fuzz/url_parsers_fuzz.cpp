// Fuzzes the two URL parsers against each other. Requests are built by the
// client's own parser (which gives the exact texts of its refusals) and sent
// by libcurl, which parses the URL again; the proxy and redirect rules read
// it with libcurl's URL API. For a service address that both accept, both
// must agree on where it leads: host, port and path.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "apiclient/client.h"

namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The bytes a path stands for: escaped or not, the same request target.
std::string Unescaped(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && Hex(path[i + 1]) >= 0 && Hex(path[i + 2]) >= 0) {
      out += static_cast<char>(Hex(path[i + 1]) * 16 + Hex(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out.empty() ? "/" : out;
}

// A host as the network sees it, given unescaped (libcurl gives it so): an
// IPv6 or IPv4 address in one canonical form (libcurl writes "[::0]" as
// "[::]", and "0x7f.1" as "127.0.0.1", as its resolver would read them
// anyway), a name in lower case. An IPv6 zone ("[fe80::1%eth0]") names the
// interface, not the address: libcurl gives it apart from the host.
std::string Canonical(std::string host) {
  if (host.starts_with("[")) {
    if (const std::size_t zone = host.find('%'); zone != std::string::npos) host.erase(zone, host.size() - zone - 1);
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr address{};
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) == 1 &&
        inet_ntop(AF_INET6, &address, text, sizeof text)) {
      return "[" + std::string(text) + "]";
    }
    return Lower(host);
  }
  in_addr address{};
  if (inet_aton(host.c_str(), &address) == 1 && inet_ntop(AF_INET, &address, text, sizeof text)) return text;
  return Lower(host);
}

std::string WithoutLeadingZeros(std::string port) {
  while (port.size() > 1 && port.front() == '0') port.erase(0, 1);
  return port;
}

std::string Part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  std::string out;
  if (curl_url_get(url, part, &text, 0) == CURLUE_OK && text) out = text;
  curl_free(text);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;
  auto ours = apiclient::ReadUrl(text);
  if (!ours.ok() || apiclient::UnusableServiceUrl(text)) return 0;
  std::unique_ptr<CURLU, UrlFree> theirs(curl_url());
  if (!theirs || curl_url_set(theirs.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) return 0;
  std::string ourHost = ours->hostname;
  // In an IPv6 literal, a '%' starts the zone (escaped or not), before any unescaping.
  if (ourHost.starts_with("[")) {
    if (const std::size_t zone = ourHost.find('%'); zone != std::string::npos) ourHost.erase(zone, ourHost.size() - zone - 1);
  } else if (!ourHost.empty()) {
    ourHost = Unescaped(ourHost);
  }
  if (Canonical(ourHost) != Canonical(Part(theirs.get(), CURLUPART_HOST))) __builtin_trap();
  if (WithoutLeadingZeros(ours->port) != WithoutLeadingZeros(Part(theirs.get(), CURLUPART_PORT))) __builtin_trap();
  if (Unescaped(ours->path) != Unescaped(Part(theirs.get(), CURLUPART_PATH))) __builtin_trap();
  return 0;
}
