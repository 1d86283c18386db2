#include "apiclient/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <tuple>

#include "apiclient/proxy.h"
#include "apiclient/trusted_certificates.h"
#include "base/ascii.h"
#include "base/display_text.h"

namespace apiclient {
namespace {

using orv::EqualFoldAscii;

constexpr long kMaxRedirects = 10;

bool IsTokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// A field value may not carry control characters other than tab: a line
// break would end the header and start another one.
bool IsValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool GlobalInit() {
  // curl_global_init is not thread-safe: a function-local static runs it once.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}


size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  ReadHeaderLine(*static_cast<ApiResponse*>(user), std::string_view(data, size * count));
  return size * count;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Where a URL points: lower-case scheme and host (IPv6 in brackets), and the
// port, the scheme's default one when the URL names none.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> OriginOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Origin origin;
  for (auto [part, field, flags] : {std::tuple{CURLUPART_SCHEME, &origin.scheme, 0u},
                                    std::tuple{CURLUPART_HOST, &origin.host, 0u},
                                    std::tuple{CURLUPART_PORT, &origin.port, static_cast<unsigned>(CURLU_DEFAULT_PORT)}}) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    *field = text;
    curl_free(text);
    std::transform(field->begin(), field->end(), field->begin(), [](unsigned char c) { return std::tolower(c); });
  }
  return origin;
}

// Requests that may ride a connection that has carried others: reads without
// a body. Everything else gets a connection of its own.
bool IsPlainRead(const std::string& method, bool hasBody) {
  return !hasBody && (method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE");
}

// Credentials that stay with the origin they were meant for.
bool IsCredential(std::string_view name) {
  return EqualFoldAscii(name, "Authorization") || EqualFoldAscii(name, "Orv-Client-Id") ||
         EqualFoldAscii(name, "Cookie") || EqualFoldAscii(name, "Cookie2") || EqualFoldAscii(name, "Www-Authenticate");
}

// One request of a redirect chain.
struct Hop {
  std::string method;
  std::string url;
  bool https = false;
  std::optional<std::string> body;
  bool credentials = true;  // false once the chain has left the first origin
};

// What a transfer's callbacks know and decide.
struct Transfer {
  CURL* handle = nullptr;
  ApiResponse* response = nullptr;
  std::size_t maxAnswerBytes = 0;
  const std::function<bool()>* cancelled = nullptr;
  bool https = false;
  std::chrono::milliseconds tlsHandshakeTimeout{0};
  std::optional<std::chrono::steady_clock::time_point> connectedAt;  // when TCP was first seen connected
  int sends = 0;
  // A read's stall limit (zero: none), and when its byte count last moved.
  std::chrono::milliseconds stallLimit{0};
  curl_off_t bytesSeen = -1;
  std::chrono::steady_clock::time_point movedAt;
  enum class Abort { kNone, kCancelled, kResend, kTlsTimeout, kTooLarge, kStalled } abort = Abort::kNone;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->response->Body.size() + size * count > transfer->maxAnswerBytes) {
    transfer->abort = Transfer::Abort::kTooLarge;
    return 0;  // ends the transfer
  }
  transfer->response->Body.append(data, size * count);
  return size * count;
}

// The scheme and authority of a URL as written, "https://host:port": the key
// of its idle connections. Cheap, as it runs for every request.
std::string_view OriginKey(std::string_view url) {
  const auto start = url.find("://");
  if (start == std::string_view::npos) return url;
  return url.substr(0, url.find_first_of("/?#", start + 3));
}

std::string SizeText(std::size_t bytes) {
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Called once the connection is ready, right before the request goes out, and
// again if libcurl wants to send it once more on a new connection after the
// first one died. The second time is refused: the request went out already.
int OnRequestReady(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  if (++transfer->sends == 1) return CURL_PREREQFUNC_OK;
  transfer->abort = Transfer::Abort::kResend;
  return CURL_PREREQFUNC_ABORT;
}

// Called about once a second while nothing moves, more often otherwise.
int OnProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->cancelled && *transfer->cancelled && (*transfer->cancelled)()) {
    transfer->abort = Transfer::Abort::kCancelled;
    return 1;
  }
  // Once the request went out, any byte of the answer (its head included) is progress.
  if (transfer->stallLimit.count() > 0 && transfer->sends > 0) {
    long headBytes = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_HEADER_SIZE, &headBytes);
    const curl_off_t bytes = downloaded + uploaded + headBytes;
    const auto now = std::chrono::steady_clock::now();
    if (bytes != transfer->bytesSeen) {
      transfer->bytesSeen = bytes;
      transfer->movedAt = now;
    } else if (now - transfer->movedAt >= transfer->stallLimit) {
      transfer->abort = Transfer::Abort::kStalled;
      return 1;
    }
  }
  // Until the request goes out, a connected https transfer is in its
  // handshake. libcurl reports the connect time only once TLS is done too, but
  // the local port as soon as TCP is connected.
  if (transfer->https && transfer->sends == 0 && transfer->tlsHandshakeTimeout.count() > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (!transfer->connectedAt) {
      long localPort = 0;
      curl_easy_getinfo(transfer->handle, CURLINFO_LOCAL_PORT, &localPort);
      if (localPort != 0) transfer->connectedAt = now;
    } else if (now - *transfer->connectedAt > transfer->tlsHandshakeTimeout) {
      transfer->abort = Transfer::Abort::kTlsTimeout;
      return 1;
    }
  }
  return 0;
}

std::string OriginText(const Origin& origin) { return origin.scheme + "://" + origin.host + ":" + origin.port; }

// The status line's text when it has one, else the code alone.
std::string ShownStatus(const ApiResponse& response) {
  return response.Status.empty() ? std::to_string(response.StatusCode) : orv::QuoteServiceText(response.Status);
}

bool IsFollowedRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

// Why one request of a chain got no answer.
struct Failure {
  std::string text;
  bool outcomeUnknown = false;  // a write that went out: the service may have acted on it
  bool answerUnusable = false;  // an answer that came but cannot be used: asking again gets the same
};

// Idle transfer handles kept per origin; each keeps at most one connection.
constexpr std::size_t kIdlePerOrigin = 2;

struct HttpClient::Impl {
  HttpClientOptions options;
  bool initialised = false;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex poolMutex;
  std::map<std::string, std::vector<CURL*>, std::less<>> pool;  // by origin key: idle handles
  ProxySettings proxies = ProxySettings::FromEnvironment();
  std::string caFile, caDir;

  CURL* acquire(std::string_view origin) {
    {
      std::lock_guard<std::mutex> lock(poolMutex);
      if (auto idle = pool.find(origin); idle != pool.end() && !idle->second.empty()) {
        CURL* h = idle->second.back();
        idle->second.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  // Keeps the handle, and its connection, when its origin has room for it.
  void release(CURL* h, std::string_view origin) {
    curl_easy_reset(h);  // keeps the handle's live connection
    {
      std::lock_guard<std::mutex> lock(poolMutex);
      auto idle = pool.find(origin);
      if (idle == pool.end()) idle = pool.emplace(std::string(origin), std::vector<CURL*>{}).first;
      if (idle->second.size() < kIdlePerOrigin) {
        idle->second.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  // Sends one request of a chain; why it got no answer, if it got none.
  std::optional<Failure> perform(CURL* h, const HttpRequest& request, const Hop& hop, ApiResponse& response) const;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<Impl*>(self)->locks[data].unlock(); }
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->initialised = GlobalInit();
  const TrustedCertificates trusted = FindTrustedCertificates();
  impl_->caFile = trusted.file;
  impl_->caDir = trusted.directory;
  if (!impl_->initialised) return;
  impl_->share = curl_share_init();
  if (impl_->share) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpClient::~HttpClient() {
  for (auto& [origin, handles] : impl_->pool) {
    for (CURL* h : handles) curl_easy_cleanup(h);
  }
  if (impl_->share) curl_share_cleanup(impl_->share);
}

std::optional<Failure> HttpClient::Impl::perform(CURL* h, const HttpRequest& req, const Hop& hop,
                                                     ApiResponse& response) const {
  Slist headers;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  bool accept = false, contentType = false, expect = false;
  for (const auto& [name, values] : req.Header) {
    // The layer itself writes these from the request line, URL and body.
    if (EqualFoldAscii(name, "Host") || EqualFoldAscii(name, "Content-Length") ||
        EqualFoldAscii(name, "Transfer-Encoding") || EqualFoldAscii(name, "Trailer")) {
      continue;
    }
    if (!hop.credentials && IsCredential(name)) continue;
    // A body dropped by a redirect takes its type along.
    if (!hop.body && EqualFoldAscii(name, "Content-Type") && req.Body) continue;
    const bool userAgent = EqualFoldAscii(name, "User-Agent");
    for (const auto& value : values) {
      if (userAgent && value.empty()) break;  // only the first value, and none when empty
      add(value.empty() ? name + ";" : name + ": " + value);
      if (userAgent) break;
    }
    accept = accept || EqualFoldAscii(name, "Accept");
    contentType = contentType || EqualFoldAscii(name, "Content-Type");
    expect = expect || EqualFoldAscii(name, "Expect");
  }
  // Lines that curl would otherwise add on its own.
  if (!accept) add("Accept:");
  if (!contentType) add("Content-Type:");
  if (!expect) add("Expect:");

  const bool write = !IsPlainRead(hop.method, hop.body.has_value());
  Transfer transfer;
  transfer.handle = h;
  transfer.response = &response;
  transfer.maxAnswerBytes = options.maxAnswerBytes;
  transfer.cancelled = req.Cancelled ? &req.Cancelled : nullptr;
  transfer.https = hop.https;
  transfer.tlsHandshakeTimeout = options.tlsHandshakeTimeout;
  if (!write) transfer.stallLimit = options.readStallLimit;
  // Parsing the URL costs more than the rest of the request's set-up: only
  // when a proxy might be used.
  std::string proxy;
  if (proxies.Configured(hop.https ? "https" : "http")) {
    if (const auto origin = OriginOf(hop.url)) proxy = proxies.ProxyFor(origin->scheme, origin->host, origin->port);
  }

  char errorText[CURL_ERROR_SIZE] = {0};  // a pooled handle comes reset
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by Do, by its own rules
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" is a direct connection, whatever the environment says
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>((write ? options.writeTimeout : options.readTimeout).count()));
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxAnswerBytes));
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);  // a peer that vanished is noticed
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  if (!caDir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, caDir.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &OnRequestReady);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  if (write) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);

  // Content-Length: the body's length; POST and PUT without a body announce 0.
  const bool announceEmpty = hop.method == "POST" || hop.method == "PUT";
  if (hop.method == "GET" && !hop.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (hop.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    if (hop.body || announceEmpty) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body ? hop.body->size() : 0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body ? hop.body->data() : "");
    }
  }

  const CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  response.StatusCode = code;
  if (rc == CURLE_OK) return std::nullopt;
  // A write whose bytes went out and whose answer never came may have been
  // acted on: say so, whatever ended it.
  const bool wentOut = write && transfer.sends > 0;
  const auto failed = [&](std::string text) {
    if (wentOut && transfer.abort != Transfer::Abort::kResend) text += "; the request went out, so the service may "
                                                                       "have acted on it";
    return Failure{std::move(text), wentOut};
  };
  switch (transfer.abort) {
    case Transfer::Abort::kCancelled:
      return failed(req.CancelReason.empty() ? "context canceled" : req.CancelReason);
    case Transfer::Abort::kResend:
      return failed("the connection was lost after the request went out; it is not sent again, as the service may "
                    "have acted on it");
    case Transfer::Abort::kTlsTimeout:
      return failed("net/http: TLS handshake timeout");
    case Transfer::Abort::kTooLarge: {
      Failure tooLarge = failed("the answer's body is larger than " + SizeText(options.maxAnswerBytes) +
                                "; it was not read");
      tooLarge.answerUnusable = true;
      return tooLarge;
    }
    case Transfer::Abort::kStalled:
      return failed("no byte moved for " + std::to_string(options.readStallLimit.count() / 1000) +
                    " s: the answer stalled, and the read was abandoned");
    case Transfer::Abort::kNone:
      break;
  }
  if (rc == CURLE_FILESIZE_EXCEEDED) {  // refused on its announced length
    const std::string announced = response.HeaderValue("Content-Length");
    Failure tooLarge = failed("the answer's body (" + (announced.empty() ? "of unknown size" : announced + " bytes") +
                              ") is larger than " + SizeText(options.maxAnswerBytes) + "; it was not read");
    tooLarge.answerUnusable = true;
    return tooLarge;
  }
  return failed(errorText[0] ? errorText : curl_easy_strerror(rc));
}

orv::Result<std::shared_ptr<ApiResponse>> HttpClient::Do(const HttpRequest& req) const {
  const std::string label = req.Method + " \"" + RedactUrl(req.Url) + "\"";
  if (!IsToken(req.Method)) return orv::Error("net/http: invalid method \"" + req.Method + "\"");
  const auto schemeEnd = req.Url.find("://");
  const std::string scheme = schemeEnd == std::string::npos ? "" : req.Url.substr(0, schemeEnd);
  if (!EqualFoldAscii(scheme, "https") && !EqualFoldAscii(scheme, "http")) {
    return orv::Error(label + ": unsupported protocol scheme \"" + scheme + "\"");
  }
  for (const auto& [name, values] : req.Header) {
    if (!IsToken(name)) return orv::Error("net/http: invalid header field name \"" + name + "\"");
    for (const auto& value : values) {
      if (!IsValidHeaderValue(value)) return orv::Error("net/http: invalid header field value for \"" + name + "\"");
    }
  }
  if (!impl_->initialised) return orv::Error(label + ": the HTTP layer could not be initialised");
  if (req.Cancelled && req.Cancelled()) {
    return orv::Error(label + ": " + (req.CancelReason.empty() ? "context canceled" : req.CancelReason));
  }

  Hop hop{req.Method, req.Url, EqualFoldAscii(scheme, "https"), req.Body, true};
  CURL* h = impl_->acquire(OriginKey(hop.url));
  if (!h) return orv::Error(label + ": out of transfer handles");
  struct Release {
    Impl* impl;
    CURL* handle;
    const Hop& last;  // the connection kept is the last hop's
    ~Release() { impl->release(handle, OriginKey(last.url)); }
  } release{impl_.get(), h, hop};

  std::optional<Origin> firstOrigin;  // parsed on the first redirect
  for (long redirects = 0;; ++redirects) {
    if (redirects > 0) curl_easy_reset(h);
    auto response = std::make_shared<ApiResponse>();
    if (auto failure = impl_->perform(h, req, hop, *response)) {
      if (failure->outcomeUnknown) return orv::Error(label + ": " + failure->text, OutcomeUnknown{});
      if (failure->answerUnusable) return orv::Error(label + ": " + failure->text, AnswerUnusable{});
      return orv::Error(label + ": " + failure->text);
    }
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    // A redirect without a Location is an answer like any other.
    if (!IsFollowedRedirect(response->StatusCode) || !location || !*location) return response;
    if (redirects == kMaxRedirects) {
      return orv::Error(label + ": stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    const std::string next = location;
    if (!firstOrigin) firstOrigin = OriginOf(req.Url);
    const std::optional<Origin> nextOrigin = OriginOf(next);
    if (!firstOrigin || !nextOrigin || (nextOrigin->scheme != "http" && nextOrigin->scheme != "https")) {
      return orv::Error(label + ": redirect to an unsupported URL \"" + RedactUrl(next) + "\"");
    }
    if (hop.https && nextOrigin->scheme != "https") {
      return orv::Error(label + ": refused a redirect from https to http (\"" + RedactUrl(next) + "\")");
    }
    // A write is repeated only where it was meant to go and as it was: a
    // stranger must not get its body (passwords, licence contents), nor may a
    // stranger's answer to a GET stand in for the write's.
    if (!IsPlainRead(req.Method, req.Body.has_value()) &&
        ((response->StatusCode != 307 && response->StatusCode != 308) || *nextOrigin != *firstOrigin)) {
      return orv::Error(label + ": the service answered " + ShownStatus(*response) + " with a redirect to " +
                        OriginText(*nextOrigin) + "; the request was not repeated there, as a write follows only " +
                        "a 307 or 308 to its own origin");
    }
    if (*nextOrigin != *firstOrigin) hop.credentials = false;
    if (response->StatusCode <= 303) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body.reset();
    }
    hop.url = next;
    hop.https = nextOrigin->scheme == "https";
  }
}

void ReadHeaderLine(ApiResponse& response, std::string_view raw) {
  const std::string_view line = TrimOws(raw);
  if (line.starts_with("HTTP/")) {  // a new response (after a redirect or 1xx)
    response.Header.clear();
    response.Body.clear();
    const auto space = line.find(' ');
    response.Proto = std::string(line.substr(0, space));
    response.Status = space == std::string_view::npos ? "" : std::string(TrimOws(line.substr(space + 1)));
  } else if (!line.empty() && (raw[0] == ' ' || raw[0] == '\t') && !response.Header.empty()) {
    response.Header.back().second.append(" ").append(line);  // folded continuation line
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    response.Header.emplace_back(CanonicalHeaderKey(TrimOws(line.substr(0, colon))),
                                 std::string(TrimOws(line.substr(colon + 1))));
  }
}

std::string ApiResponse::HeaderValue(std::string_view name) const {
  for (const auto& [key, value] : Header) {
    if (EqualFoldAscii(key, name)) return value;
  }
  return {};
}

std::string ApiResponse::String() const {
  std::map<std::string, std::vector<std::string>> grouped;
  for (const auto& [key, value] : Header) grouped[orv::QuoteServiceText(key)].push_back(orv::QuoteServiceText(value));
  std::string out = "&{Status:" + orv::QuoteServiceText(Status) + " StatusCode:" + std::to_string(StatusCode) +
                    " Proto:" + orv::QuoteServiceText(Proto) + " Header:map[";
  bool first = true;
  for (const auto& [key, values] : grouped) {
    if (!first) out += ' ';
    first = false;
    out += key + ":[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
    out += ']';
  }
  return out + "]}";
}

std::shared_ptr<HttpClient> DefaultHttpClient() {
  // Never destroyed: requests may still run on other threads while the
  // process exits.
  static auto* client = new std::shared_ptr<HttpClient>(std::make_shared<HttpClient>());
  return *client;
}

std::string RedactUrl(std::string_view url) {
  const auto start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  // The last '@' anywhere: a password may hold '/', '?' or '#', which a
  // parser would take for the authority's end (and then show the rest).
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const auto colon = url.find(':', start + 3);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

}  // namespace apiclient
