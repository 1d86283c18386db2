#include "tools/orv_local/service.h"

#include <dirent.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>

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
thread_local bool t_close_after = false;  // the answer leaves part of the request unread

void BeginRequestState() {
  t_started = std::chrono::steady_clock::now();
  t_answered = false;
  t_cut = false;
  t_recorded = false;
  t_close_after = false;
}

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
// Ends the connection that `req` came on. After an answer, it first drains
// what the client still sends, so that the client gets to read the answer.
void CutConnection(const httplib::Request& req, bool answered = false) {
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
      if (answered) DrainAfterAnswer(static_cast<int>(fd));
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
    case 408:
      return "the request was not received in time";
    case 413:
      return "the request body is larger than the limit of " + std::to_string(max_body) + " bytes";
    case 414:
      return "the request target is too long";
    case 415:
      return "the request body's encoding is not supported";
    case 431:
      return "the request header fields are too large";
    default:
      return "the request failed with status " + std::to_string(status);
  }
}

std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

Request ToRequest(const httplib::Request& req, std::string body) {
  Request request;
  request.method = req.method;
  request.target = req.target;
  request.body = std::move(body);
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

// Marks an answer that leaves part of the request unread: the connection ends after it.
void EndAfterAnswer(httplib::Response& res) {
  res.set_header("Connection", "close");
  t_close_after = true;
  if (ClientStream* stream = BoundedServer::Current()) stream->CloseAfterAnswer();
}

// How a request's body is framed. A non-empty `problem` refuses the request:
// an ambiguous framing is how requests get smuggled past a front end.
struct Framing {
  bool has_body = false;
  std::uint64_t length = 0;
  std::string problem;
};

Framing FramingOf(const httplib::Request& req) {
  Framing framing;
  std::optional<std::string> length;
  for (auto [it, end] = req.headers.equal_range("Content-Length"); it != end; ++it) {
    if (length && *length != it->second) {
      framing.problem = "the request has conflicting Content-Length headers";
      return framing;
    }
    length = it->second;
  }
  const size_t codings = req.get_header_value_count("Transfer-Encoding");
  if (codings > 0) {
    if (codings > 1 || strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") != 0) {
      framing.problem = "the only transfer coding accepted is chunked";
    } else if (length) {
      framing.problem = "a request must not have both Content-Length and Transfer-Encoding";
    }
    framing.has_body = true;
    return framing;
  }
  if (length) {
    if (length->empty() || length->size() > 18 ||
        length->find_first_not_of("0123456789") != std::string::npos) {
      framing.problem = "Content-Length must be a decimal number";
      return framing;
    }
    framing.length = std::stoull(*length);
    framing.has_body = framing.length > 0;
  }
  return framing;
}

// The methods whose bodies the library reads; others' bodies stay unread.
bool ReadsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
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
  read_limits_ = options.read_limits;

  if (options.tls) {
    auto identity = options.tls_cert_path.empty()
                        ? MakeSelfSigned(options.tls_names)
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
    server_ = std::make_unique<BoundedServer>(read_limits_, [this] {
      BeginRequestState();
      board_->Begun();
    });
  }
  admin_ = std::make_unique<BoundedServer>(read_limits_, BeginRequestState);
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

  auto serve = [this, admin](const httplib::Request& req, std::string body,
                             httplib::Response& res) {
    const Request request = ToRequest(req, std::move(body));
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
      if (ClientStream* stream = BoundedServer::Current()) {
        stream->Cut();
      } else {
        CutConnection(req);
      }
      return;
    }
    Apply(reply, res);
  };
  auto answer = [](const Reply& reply, httplib::Response& res) {
    Apply(reply, res);
    t_answered = true;
    EndAfterAnswer(res);
  };
  // Answers, before any body is read, what must not send one: a bad framing, a
  // body over the limit, or a request without the credentials it needs (so a
  // stranger's upload is never read). True when answered.
  auto refuse = [this, admin, serve, answer](const httplib::Request& req,
                                            httplib::Response& res) {
    const Framing framing = FramingOf(req);
    if (!framing.problem.empty()) {
      answer(ErrorReply(400, framing.problem), res);
      return true;
    }
    if (!framing.has_body) return false;
    const Request head = ToRequest(req, "");
    if (!(admin ? api_->TokenValid(head) : api_->Admitted(head))) {
      serve(req, "", res);  // the answer it gets without its body: 401, 403, 404 or 405
      EndAfterAnswer(res);
      return true;
    }
    if (framing.length > max_body_bytes_) {
      answer(ErrorReply(413, StatusMessage(413, max_body_bytes_)), res);
      return true;
    }
    if (req.is_multipart_form_data()) {
      answer(ErrorReply(415, "the request body must be sent as application/json"), res);
      return true;
    }
    return false;
  };

  server.set_expect_100_continue_handler(
      [refuse](const httplib::Request& req, httplib::Response& res) {
        return refuse(req, res) ? res.status : 100;
      });

  // A request without a body is answered here, before the library would look
  // for one; so is one whose body the library would leave unread.
  server.set_pre_routing_handler([serve, refuse](const httplib::Request& req,
                                                 httplib::Response& res) {
    if (ClientStream* stream = BoundedServer::Current()) {
      stream->BeginBody();
    } else {
      BeginRequestState();
    }
    bool known = false;
    for (const char* method : kMethods) known = known || req.method == method;
    if (!known) {
      Apply(ErrorReply(405, "method " + req.method + " is not supported"), res);
      t_answered = true;
      EndAfterAnswer(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (refuse(req, res)) return httplib::Server::HandlerResponse::Handled;
    const bool has_body = FramingOf(req).has_body;
    if (has_body && ReadsBody(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    serve(req, "", res);
    if (has_body) EndAfterAnswer(res);
    return httplib::Server::HandlerResponse::Handled;
  });

  // Bodies are read here, never beyond the limit, however they are framed.
  const size_t max_body = max_body_bytes_;
  const httplib::Server::HandlerWithContentReader with_body =
      [serve, max_body](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& read) {
        std::string body;
        bool too_large = false;
        const bool complete = read([&](const char* data, size_t size) {
          too_large = size > max_body - body.size();
          if (!too_large) body.append(data, size);
          return !too_large;
        });
        if (complete) {
          serve(req, std::move(body), res);
          return;
        }
        const ClientStream* stream = BoundedServer::Current();
        const int status = too_large ? 413
                           : stream != nullptr && stream->failure() == ReadFailure::kTimedOut
                               ? 408
                               : 400;
        Apply(ErrorReply(status, status == 400 ? "the request body is malformed"
                                               : StatusMessage(status, max_body)),
              res);
        t_answered = true;
        EndAfterAnswer(res);
      };
  const std::string any = "[\\s\\S]*";
  server.Post(any, with_body);
  server.Put(any, with_body);
  server.Patch(any, with_body);
  server.Delete(any, with_body);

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

  // The library's own refusals (bad request line or header, a read cut short)
  // get the same JSON error record as every other answer. "Handled" also makes
  // the library give a Content-Length to answers written before routing.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [max_body](const httplib::Request&, httplib::Response& res) {
        if (t_answered) return httplib::Server::HandlerResponse::Handled;
        if (const ClientStream* stream = BoundedServer::Current()) {
          switch (stream->failure()) {
            case ReadFailure::kTimedOut:
              res.status = 408;
              break;
            case ReadFailure::kTargetTooLong:
              res.status = 414;
              break;
            case ReadFailure::kHeadTooLarge:
              res.status = 431;
              break;
            case ReadFailure::kNone:
            case ReadFailure::kClosed:
              break;
          }
        }
        Apply(ErrorReply(res.status, StatusMessage(res.status, max_body)), res);
        t_answered = true;
        EndAfterAnswer(res);
        return httplib::Server::HandlerResponse::Handled;
      }));

  server.set_logger([this, admin](const httplib::Request& req, const httplib::Response& res) {
    const bool cut = t_cut;
    const bool recorded = t_recorded;
    const bool close_after = t_close_after;
    const auto started = t_started;
    BeginRequestState();  // the next request on this worker starts clean
    if (cut) return;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1fms", ms);
    log::Printv(admin ? "admin " : "", req.method, " ", LogPath(req.target), " ",
                std::to_string(res.status), " ", duration);
    if (!admin && !recorded) {
      board_->Record(RequestRecord{req.method, req.target, HeaderNames(req.headers), res.status});
    }
    // Without our own connection loop (TLS), the connection is ended by hand.
    if (close_after && BoundedServer::Current() == nullptr) CutConnection(req, /*answered=*/true);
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
