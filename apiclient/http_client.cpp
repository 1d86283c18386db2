#include "apiclient/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace apiclient {
namespace {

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

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The first of the variables that is set and not empty.
std::string GetenvAny(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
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

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<ApiResponse*>(user)->Body.append(data, size * count);
  return size * count;
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<ApiResponse*>(user);
  const std::string_view line = TrimOws(std::string_view(data, size * count));
  if (line.starts_with("HTTP/")) {  // a new response (after a redirect or 1xx)
    r->Header.clear();
    r->Body.clear();
    const auto space = line.find(' ');
    r->Proto = std::string(line.substr(0, space));
    r->Status = space == std::string_view::npos ? "" : std::string(TrimOws(line.substr(space + 1)));
  } else if (!line.empty() && (data[0] == ' ' || data[0] == '\t') && !r->Header.empty()) {
    r->Header.back().second.append(" ").append(line);  // folded continuation line
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    r->Header.emplace_back(CanonicalHeaderKey(TrimOws(line.substr(0, colon))),
                           std::string(TrimOws(line.substr(colon + 1))));
  }
  return size * count;
}

int OnProgress(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(cancelled))() ? 1 : 0;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

}  // namespace

struct HttpClient::Impl {
  bool initialised = false;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex poolMutex;
  std::vector<CURL*> pool;  // idle transfer handles, each with its connections
  std::string httpProxy, httpsProxy, noProxy, caFile, caDir;

  CURL* acquire() {
    {
      std::lock_guard<std::mutex> lock(poolMutex);
      if (!pool.empty()) {
        CURL* h = pool.back();
        pool.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* h) {
    curl_easy_reset(h);  // keeps the handle's live connections
    std::lock_guard<std::mutex> lock(poolMutex);
    pool.push_back(h);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<Impl*>(self)->locks[data].unlock(); }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  impl_->initialised = GlobalInit();
  impl_->httpProxy = GetenvAny({"HTTP_PROXY", "http_proxy"});
  impl_->httpsProxy = GetenvAny({"HTTPS_PROXY", "https_proxy"});
  impl_->noProxy = GetenvAny({"NO_PROXY", "no_proxy"});
  impl_->caFile = GetenvAny({"SSL_CERT_FILE"});
  impl_->caDir = GetenvAny({"SSL_CERT_DIR"});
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
  for (CURL* h : impl_->pool) curl_easy_cleanup(h);
  if (impl_->share) curl_share_cleanup(impl_->share);
}

orv::Result<std::shared_ptr<ApiResponse>> HttpClient::Do(const HttpRequest& req) const {
  const std::string label = req.Method + " \"" + RedactUrl(req.Url) + "\"";
  if (!IsToken(req.Method)) return orv::Error("net/http: invalid method \"" + req.Method + "\"");
  const auto schemeEnd = req.Url.find("://");
  const std::string scheme = schemeEnd == std::string::npos ? "" : req.Url.substr(0, schemeEnd);
  const bool https = EqualFold(scheme, "https");
  if (!https && !EqualFold(scheme, "http")) {
    return orv::Error(label + ": unsupported protocol scheme \"" + scheme + "\"");
  }
  if (!impl_->initialised) return orv::Error(label + ": the HTTP layer could not be initialised");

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
    if (!IsToken(name)) return orv::Error("net/http: invalid header field name \"" + name + "\"");
    // The layer itself writes these from the request line, URL and body.
    if (EqualFold(name, "Host") || EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
        EqualFold(name, "Trailer")) {
      continue;
    }
    const bool userAgent = EqualFold(name, "User-Agent");
    for (const auto& value : values) {
      if (!IsValidHeaderValue(value)) return orv::Error("net/http: invalid header field value for \"" + name + "\"");
    }
    for (const auto& value : values) {
      if (userAgent && value.empty()) break;  // only the first value, and none when empty
      add(value.empty() ? name + ";" : name + ": " + value);
      if (userAgent) break;
    }
    accept = accept || EqualFold(name, "Accept");
    contentType = contentType || EqualFold(name, "Content-Type");
    expect = expect || EqualFold(name, "Expect");
  }
  // Lines that curl would otherwise add on its own.
  if (!accept) add("Accept:");
  if (!contentType) add("Content-Type:");
  if (!expect) add("Expect:");

  if (req.Cancelled && req.Cancelled()) return orv::Error(label + ": context canceled");
  CURL* h = impl_->acquire();
  if (!h) return orv::Error(label + ": out of transfer handles");
  auto response = std::make_shared<ApiResponse>();
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_URL, req.Url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROXY, (https ? impl_->httpsProxy : impl_->httpProxy).c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, impl_->noProxy.c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!impl_->caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, impl_->caFile.c_str());
  if (!impl_->caDir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, impl_->caDir.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, response.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, response.get());
  if (req.Cancelled) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &req.Cancelled);
  }

  // Content-Length: the body's length; POST and PUT without a body announce 0.
  const bool announceEmpty = req.Method == "POST" || req.Method == "PUT";
  if (req.Method == "GET" && !req.Body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (req.Method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    if (req.Body || announceEmpty) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body ? req.Body->size() : 0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body ? req.Body->data() : "");
    }
  }

  const CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  impl_->release(h);
  if (rc != CURLE_OK) {
    std::string why;
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      why = "context canceled";
    } else if (rc == CURLE_TOO_MANY_REDIRECTS) {
      why = "stopped after " + std::to_string(kMaxRedirects) + " redirects";
    } else {
      why = errorText[0] ? errorText : curl_easy_strerror(rc);
    }
    return orv::Error(label + ": " + why);
  }
  response->StatusCode = code;
  return response;
}

std::string ApiResponse::HeaderValue(std::string_view name) const {
  for (const auto& [key, value] : Header) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

std::string ApiResponse::String() const {
  std::map<std::string, std::vector<std::string>> grouped;
  for (const auto& [key, value] : Header) grouped[key].push_back(value);
  std::string out = "&{Status:" + Status + " StatusCode:" + std::to_string(StatusCode) + " Proto:" + Proto +
                    " Header:map[";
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
  const auto authorityEnd = std::min(url.find_first_of("/?#", start + 3), url.size());
  const auto at = url.rfind('@', authorityEnd);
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
