#include "tools/orv_local/service.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "tools/orv_local/admin.h"
#include "tools/orv_local/api.h"
#include "tools/orv_local/tls.h"

namespace orv::local {
namespace {

// Per-request state of the worker thread that serves the request.
thread_local std::chrono::steady_clock::time_point t_started;
thread_local bool t_answered = false;  // our handler wrote the answer, keep it as is
thread_local bool t_cut = false;
thread_local bool t_recorded = false;  // the request is already in the board's list

constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
constexpr const char* kAddedHeaders[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

bool IsAddedHeader(const std::string& name) {
  for (const char* added : kAddedHeaders) {
    if (name == added) return true;
  }
  return false;
}

// The names of the headers the client sent, never their values.
std::vector<std::string> HeaderNames(const httplib::Headers& headers) {
  std::vector<std::string> names;
  for (const auto& header : headers) {
    if (!IsAddedHeader(header.first)) names.push_back(header.first);
  }
  return names;
}

int PortOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return -1;
}

// Shuts the server side of the request's connection, so that it closes with no answer.
void CutConnection(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    if (PortOf(local) == req.local_port && PortOf(peer) == req.remote_port) {
      shutdown(static_cast<int>(fd), SHUT_RDWR);
      break;
    }
  }
  closedir(dir);
}

// The request path for a log line: printable, without the query, bounded.
std::string LogPath(const std::string& target) {
  std::string out;
  for (char c : target.substr(0, target.find('?')).substr(0, 300)) {
    out.push_back(c >= 0x21 && c < 0x7f ? c : '?');
  }
  return out;
}

std::string StatusMessage(int status, size_t max_body) {
  switch (status) {
    case 400:
      return "malformed HTTP request";
    case 404:
      return "no such path";
    case 405:
      return "method not allowed";
    case 413:
      return "the request body is larger than the limit of " + std::to_string(max_body) + " bytes";
    case 414:
      return "the request target is too long";
    default:
      return "the request failed with status " + std::to_string(status);
  }
}

std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

Request ToRequest(const httplib::Request& req) {
  Request request;
  request.method = req.method;
  request.target = req.target;
  request.body = req.body;
  for (const auto& [name, value] : req.headers) {
    if (!IsAddedHeader(name)) request.headers.emplace_back(name, value);
  }
  return request;
}

void Apply(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (reply.content_type.empty()) {
    res.body = reply.body;
  } else {
    res.set_content(reply.body, reply.content_type.c_str());
  }
}

// The library listens with a backlog of 5, so a burst of connections sees
// dropped SYNs and one-second retransmits; listen() again raises the backlog.
struct ListenBacklog : httplib::Server {
  static void Raise(httplib::Server& server, int backlog) {
    const socket_t sock = (server.*(&ListenBacklog::svr_sock_)).load();
    if (sock != INVALID_SOCKET) ::listen(sock, backlog);
  }
};

}  // namespace

Result<std::pair<std::string, int>> ParseListenAddress(const std::string& text) {
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos) return Error("listen address must be [host]:port: " + text);
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return Error("listen address must be host:port: " + text);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    return Error("listen address must be host:port with a port from 0 to 65535: " + text);
  }
  return std::make_pair(host, std::stoi(port));
}

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

Result<std::unique_ptr<Service>> Service::Start(ServiceOptions options) {
  std::unique_ptr<Service> service(new Service());
  ORV_RETURN_IF_ERROR(service->Setup(std::move(options)));
  return service;
}

Status Service::Setup(ServiceOptions options) {
  if (options.token.empty()) return Error("an API token is required (--token or ORV_TOKEN)");
  if (options.client_id.empty()) {
    return Error("a client id is required (--client-id or ORV_CLIENT_ID)");
  }
  if (options.phase_us < 0) return Error("the phase length must not be negative");
  if (!options.allow_remote && !IsLoopbackHost(options.host)) {
    return Error("refusing to listen on " + options.host +
                 ", which is not a loopback address (use --allow-remote to permit it)");
  }
  if (!IsLoopbackHost(options.admin_host)) {
    return Error("the admin listener must use a loopback address, not " + options.admin_host);
  }
  if (options.tls_cert_path.empty() != options.tls_key_path.empty()) {
    return Error("--tls-cert and --tls-key go together");
  }
  // A peer that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  db_path_ = options.db_path;
  if (db_path_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/orv-local-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return Error("cannot make a temporary directory");
    temp_dir_ = pattern;
    db_path_ = temp_dir_ + "/orv-local.db";
  }
  auto store = Store::Open(db_path_, options.clock ? options.clock : Clock(SystemNowMicros),
                           options.phase_us);
  if (!store) return std::move(store).takeError();
  store_ = std::move(*store);
  board_ = std::make_unique<Board>();
  auto api = Api::Create(*store_, *board_, options.token, options.client_id);
  if (!api) return std::move(api).takeError();
  api_ = std::move(*api);
  max_body_bytes_ = options.max_body_bytes;

  if (options.tls) {
    auto identity = options.tls_cert_path.empty()
                        ? MakeSelfSigned()
                        : LoadTlsIdentity(options.tls_cert_path, options.tls_key_path);
    if (!identity) return std::move(identity).takeError();
    cert_path_ = options.tls_cert_path.empty() ? db_path_ + ".cert.pem" : options.tls_cert_path;
    if (options.tls_cert_path.empty()) {
      ORV_RETURN_IF_ERROR(WriteCertificatePem(*identity, cert_path_));
    }
    auto tls_server =
        std::make_unique<httplib::SSLServer>(identity->cert.get(), identity->key.get());
    if (!tls_server->is_valid()) return Error("cannot set up the TLS listener");
    server_ = std::move(tls_server);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  admin_ = std::make_unique<httplib::Server>();
  const size_t threads = options.threads;
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  admin_->new_task_queue = [] { return new httplib::ThreadPool(4); };
  Configure(*server_, false);
  Configure(*admin_, true);

  auto bind = [](httplib::Server& server, const std::string& host, int port) -> Result<int> {
    if (port == 0) {
      const int chosen = server.bind_to_any_port(host);
      if (chosen <= 0) return Error("cannot listen on " + host + ":0");
      return chosen;
    }
    if (!server.bind_to_port(host, port)) {
      return Error("cannot listen on " + host + ":" + std::to_string(port));
    }
    return port;
  };
  auto port = bind(*server_, options.host, options.port);
  if (!port) return std::move(port).takeError();
  auto admin_port = bind(*admin_, options.admin_host, options.admin_port);
  if (!admin_port) return std::move(admin_port).takeError();
  ListenBacklog::Raise(*server_, 512);
  base_url_ = std::string(options.tls ? "https://" : "http://") + UrlHost(options.host) + ":" +
              std::to_string(*port);
  admin_url_ = "http://" + UrlHost(options.admin_host) + ":" + std::to_string(*admin_port);
  api_->SetBaseUrl(base_url_);

  server_thread_ = std::thread([this] { server_->listen_after_bind(); });
  admin_thread_ = std::thread([this] { admin_->listen_after_bind(); });
  // Stop() only takes effect on a running listener, so wait until both run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((!server_->is_running() || !admin_->is_running()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Ok();
}

void Service::Configure(httplib::Server& server, bool admin) {
  server.set_payload_max_length(max_body_bytes_);
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(2);
  server.set_read_timeout(10);
  server.set_write_timeout(10);

  auto handle = [this, admin](const httplib::Request& req, httplib::Response& res) {
    const Request request = ToRequest(req);
    const Reply reply =
        admin ? board_->Handle(request, [this](const Request& r) { return api_->TokenValid(r); })
              : api_->Handle(request);
    t_answered = true;
    if (!admin) {
      // Recorded before the answer leaves, so a client that got it also finds it listed.
      board_->Record(RequestRecord{request.method, request.target, HeaderNames(req.headers),
                                   reply.cut ? 0 : reply.status});
      t_recorded = true;
    }
    if (reply.cut) {
      t_cut = true;
      log::Printv(admin ? "admin " : "", req.method, " ", LogPath(req.target), " cut");
      CutConnection(req);
      return;
    }
    Apply(reply, res);
  };
  // A request without a Content-Length or chunked body has no body (RFC 9112); it is
  // answered here, before the library would wait for a body until the peer closes.
  server.set_pre_routing_handler([handle](const httplib::Request& req, httplib::Response& res) {
    t_started = std::chrono::steady_clock::now();
    t_answered = false;
    t_cut = false;
    t_recorded = false;
    bool known = false;
    for (const char* method : kMethods) known = known || req.method == method;
    if (!known) {
      Apply(ErrorReply(405, "method " + req.method + " is not supported"), res);
      res.set_header("Connection", "close");
      t_answered = true;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    handle(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });

  const std::string any = "[\\s\\S]*";
  server.Get(any, handle);
  server.Post(any, handle);
  server.Put(any, handle);
  server.Patch(any, handle);
  server.Delete(any, handle);
  server.Options(any, handle);

  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        std::string what = "unknown exception";
        try {
          if (error) std::rethrow_exception(error);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        log::Printv("internal error while answering: ", what);
        Apply(ErrorReply(500, "internal error; see the service's log"), res);
        t_answered = true;
      });

  const size_t max_body = max_body_bytes_;
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [max_body](const httplib::Request&, httplib::Response& res) {
        if (t_answered) return httplib::Server::HandlerResponse::Unhandled;
        Apply(ErrorReply(res.status, StatusMessage(res.status, max_body)), res);
        return httplib::Server::HandlerResponse::Handled;
      }));

  server.set_logger([this, admin](const httplib::Request& req, const httplib::Response& res) {
    if (t_cut) {
      t_cut = false;
      return;
    }
    const double ms = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now() - t_started)
                          .count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1fms", ms);
    log::Printv(admin ? "admin " : "", req.method, " ", LogPath(req.target), " ",
                std::to_string(res.status), " ", duration);
    if (!admin && !t_recorded) {
      board_->Record(RequestRecord{req.method, req.target, HeaderNames(req.headers), res.status});
    }
    t_recorded = false;
  });
}

void Service::Stop() {
  if (server_) server_->stop();
  if (admin_) admin_->stop();
  if (server_thread_.joinable()) server_thread_.join();
  if (admin_thread_.joinable()) admin_thread_.join();
}

Service::~Service() {
  Stop();
  server_.reset();
  admin_.reset();
  api_.reset();
  board_.reset();
  store_.reset();
  if (!temp_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(temp_dir_, ignored);
  }
}

}  // namespace orv::local
