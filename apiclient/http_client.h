// The HTTP layer: one request in, one response out. It reports only failures to
// talk (connection, TLS, redirects, cancellation); any status it receives,
// 4xx and 5xx included, is an answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace apiclient {

// Header names to their values, in the order they are added.
using HeaderValues = std::map<std::string, std::vector<std::string>>;

struct HttpRequest {
  std::string Method;
  std::string Url;
  HeaderValues Header;
  std::optional<std::string> Body;  // absent: no body
  // When set and true, the exchange is abandoned.
  std::function<bool()> Cancelled;
  // The abandoned exchange's error text; empty means "context canceled".
  std::string CancelReason;
};

struct ApiResponse {
  long StatusCode = 0;
  std::string Status;  // "404 Not Found"
  std::string Proto;   // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> Header;  // canonical names
  std::string Body;

  // The first value of the named header (any letter case), or "".
  std::string HeaderValue(std::string_view name) const;
  // One line for logs: status, protocol and headers; never the body.
  std::string String() const;
};

struct HttpClientOptions {
  // Bounds on opening a connection (TCP, and the TLS handshake on top of it);
  // zero means unbounded.
  std::chrono::milliseconds connectTimeout{30'000};
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  // Bounds on a whole exchange, far beyond any sane answer: a service that
  // holds an answer back cannot hold the caller forever. A caller that must
  // end one sooner sets HttpRequest::Cancelled.
  std::chrono::milliseconds readTimeout{5 * 60'000};
  std::chrono::milliseconds writeTimeout{10 * 60'000};
  // The largest answer body read; a larger one fails the call.
  std::size_t maxAnswerBytes = 16 << 20;
  // A read whose request went out and that then moves no byte for this long
  // fails: a peer that stalls mid-answer holds it no longer. Writes are left
  // to writeTimeout, as abandoning one leaves its outcome unknown.
  std::chrono::milliseconds readStallLimit{30'000};
};

// The error detail of an answer that arrived but cannot be used (too large):
// asking again gets the same, so the call is not repeated.
struct AnswerUnusable : orv::ErrorDetail {};

// The error detail of a write that failed after its request went out: the
// service may have acted on it.
struct OutcomeUnknown : orv::ErrorDetail {};

// An HTTP/1.1 client over libcurl, safe for concurrent use. Connections are
// kept per transfer handle and handles are pooled, so a sequence of reads
// reuses its connection; DNS answers and TLS sessions are shared.
//
// Every request is written at most once. A request that is not a plain read
// (anything but GET, HEAD, OPTIONS or TRACE without a body) is a write: it
// goes out on a fresh connection, and no request whose bytes went out is sent
// again when its connection dies: the call fails instead, with the detail
// OutcomeUnknown, since the service may have acted on it.
//
// Redirects are followed up to 10 in a row. A read's 301, 302 and 303 stay a
// read (a HEAD stays HEAD, anything else becomes GET without a body); 307 and
// 308 keep method and body. A write follows only a 307 or 308 to its own
// origin: any other redirect of a write fails the call unrepeated. A redirect
// that leaves the origin (scheme, host, port) of the request does not carry
// its credentials there; one from https to http is refused.
//
// At most two idle connections per origin are kept for later requests.
//
// Settings read from the environment when the client is made: proxies (see
// ProxySettings) and the trusted certificates (FindTrustedCertificates).
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  orv::Result<std::shared_ptr<ApiResponse>> Do(const HttpRequest& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client, made on first use.
std::shared_ptr<HttpClient> DefaultHttpClient();


// The URL with the password of its user information, if any, shown as "xxxxx".
std::string RedactUrl(std::string_view url);

// Reads one line of an answer's head, as received (line break included): a
// status line starts a new answer, a header line adds a header, a folded line
// continues the last header; anything else is ignored.
void ReadHeaderLine(ApiResponse& response, std::string_view line);

// "content-type" -> "Content-Type"; names with characters outside the HTTP
// token set are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace apiclient
