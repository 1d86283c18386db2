/*
 * Runs two HTTP listeners, one for the API and one for administration, over one shared store, API
 * object and board. Setup validates the options, opens the store, builds and configures both
 * listeners, binds them and only then starts them. For each request, CheckBody decides from the
 * head alone whether the body may be read; a refusal is answered at once, and the rest reaches the
 * API or the board through the serve lambda in Configure. Thread-local flags carry the outcome
 * from those handlers to the library's error handler and logger, which run later on the same
 * worker.
 */
#include "tools/orv_local/service.h"

#include <strings.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/ascii.h"
#include "base/log.h"
#include "tools/orv_local/admin.h"
#include "tools/orv_local/api.h"
#include "tools/orv_local/secrets.h"
#include "tools/orv_local/tls.h"

namespace orv::local {
namespace {

// Per-request state of the worker thread that serves the request.
thread_local std::chrono::steady_clock::time_point t_started;
thread_local bool t_answered = false;  // our handler wrote the answer, keep it as is
// Set when the reply asks for the connection to be dropped without an answer; the logger then
// stays silent, as the cut has been logged already.
thread_local bool t_cut = false;
thread_local bool t_recorded = false;  // the request is already in the board's list

// Runs both as a listener hook and at the end of the logger, so flags of one request cannot leak
// into the next one on the same worker.
void BeginRequestState() {
  t_started = std::chrono::steady_clock::now();
  t_answered = false;
  t_cut = false;
  t_recorded = false;
}

constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
// The HTTP library puts these into the request's header list itself. They are filtered out
// wherever headers are passed on, so that only what arrived on the wire is seen.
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

// The request path for a log line: printable, without the query, bounded.
std::string LogPath(const std::string& target) {
  std::string out;
  // Without a '?' the find gives npos and the whole target is kept. Replacing control characters
  // stops a request from breaking the log into false lines; a space is replaced too, so "/a b?x=1"
  // is logged as "/a?b".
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

// The status that answers a request whose reading stopped for `failure`; 0 when it has none of its own.
int FailureStatus(ReadFailure failure) {
  switch (failure) {
    case ReadFailure::kTimedOut:
      return 408;
    case ReadFailure::kTargetTooLong:
      return 414;
    case ReadFailure::kHeadTooLarge:
      return 431;
    case ReadFailure::kBadChunk:
      return 400;
    case ReadFailure::kBodyTooLarge:
      return 413;
    // Callers take 0 as "no better status known" and keep their own choice.
    case ReadFailure::kNone:
    case ReadFailure::kClosed:
      return 0;
  }
  return 0;
}

std::string UrlHost(const std::string& host) {
  // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" becomes
  // "[::1]".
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
  // Setting the body directly avoids sending a Content-Type header when the reply names none.
  if (reply.content_type.empty()) {
    res.body = reply.body;
  } else {
    res.set_content(reply.body, reply.content_type.c_str());
  }
}

// Marks an answer that leaves part of the request unread: the connection ends after it.
void EndAfterAnswer(httplib::Response& res) {
  // Both steps are needed: the header tells the client, and the stream mark makes the listener
  // close. On a connection kept open, the unread body bytes would be taken for the next request.
  res.set_header("Connection", "close");
  if (ClientStream* stream = BoundedServer::Current()) stream->CloseAfterAnswer();
}

// How a request's body is framed. A non-empty `problem` refuses the request:
// an ambiguous framing is how requests get smuggled past a front end.
struct Framing {
  bool has_body = false;
  bool chunked = false;
  std::uint64_t length = 0;
  std::string problem;
};

Framing FramingOf(const Request& head) {
  Framing framing;
  std::optional<std::string> length;
  size_t codings = 0;
  std::string coding;
  for (const auto& [name, value] : head.headers) {
    if (EqualFoldAscii(name, "Content-Length")) {
      // Repeated headers are tolerated when their texts are identical. The comparison is textual,
      // so "5" and "05" conflict.
      if (length && *length != value) {
        framing.problem = "the request has conflicting Content-Length headers";
        return framing;
      }
      length = value;
    } else if (EqualFoldAscii(name, "Transfer-Encoding")) {
      ++codings;
      coding = value;
    }
  }
  // Any Transfer-Encoding settles the framing here, so a Content-Length beside it is refused and
  // never used. The length stays 0 for chunked bodies, whose size is not known in advance.
  if (codings > 0) {
    if (codings > 1 || !EqualFoldAscii(coding, "chunked")) {
      framing.problem = "the only transfer coding accepted is chunked";
    } else if (length) {
      framing.problem = "a request must not have both Content-Length and Transfer-Encoding";
    }
    framing.has_body = true;
    framing.chunked = true;
    return framing;
  }
  if (length) {
    // At most 18 digits always fit in 64 bits, so the conversion below cannot throw. Signs, spaces
    // and lists such as "5, 5" fail the digit test.
    if (length->empty() || length->size() > 18 ||
        length->find_first_not_of("0123456789") != std::string::npos) {
      framing.problem = "Content-Length must be a decimal number";
      return framing;
    }
    framing.length = std::stoull(*length);
    // A Content-Length of 0 counts as having no body, so such a request is served without a read.
    framing.has_body = framing.length > 0;
  }
  return framing;
}

bool KnownMethod(const std::string& method) {
  for (const char* known : kMethods) {
    if (method == known) return true;
  }
  return false;
}

// The methods whose bodies the library reads; others' bodies stay unread.
bool ReadsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

Result<std::pair<std::string, int>> ParseListenAddress(const std::string& text) {
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:8080" the "]:" is found at 4, which gives the host "::1" and the port "8080".
    const size_t close = text.find("]:");
    if (close == std::string::npos) return Error("listen address must be [host]:port: " + text);
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon splits the text, so an unbracketed "::1:80" still gives host "::1" and port
    // 80.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return Error("listen address must be host:port: " + text);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // The order matters: the length and digit tests run first, so std::stoi sees at most 99999 and
  // cannot throw.
  if (host.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    return Error("listen address must be host:port with a port from 0 to 65535: " + text);
  }
  return std::make_pair(host, std::stoi(port));
}

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// When Setup fails, the half-built service is destroyed on return; the destructor copes with
// members that were never set and removes a temporary directory already made.
Result<std::unique_ptr<Service>> Service::Start(ServiceOptions options) {
  std::unique_ptr<Service> service(new Service());
  ORV_RETURN_IF_ERROR(service->Setup(std::move(options)));
  return service;
}

// The option checks come first, so a refused configuration leaves nothing on disk and no port
// taken.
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
  // There is no override here: --allow-remote covers the API address only.
  if (!IsLoopbackHost(options.admin_host)) {
    return Error("the admin listener must use a loopback address, not " + options.admin_host);
  }
  // Comparing the two emptiness tests is true exactly when one path is given without the other.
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
    // mkdtemp writes the final name over the X's, so it needs the string's own mutable buffer.
    if (mkdtemp(pattern.data()) == nullptr) return Error("cannot make a temporary directory");
    // Set only once the directory exists, because the destructor deletes whatever this names with
    // all its contents. A database path given by the user never ends up here.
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
  // The separate body limit overrides the one inside the read limits, so the listener and the
  // handlers below enforce the same number.
  read_limits_.max_body_bytes = max_body_bytes_;

  TlsContext tls;
  if (options.tls) {
    auto identity = options.tls_cert_path.empty()
                        ? MakeSelfSigned(options.tls_names)
                        : LoadTlsIdentity(options.tls_cert_path, options.tls_key_path);
    if (!identity) return std::move(identity).takeError();
    // A self-signed certificate is written beside the database. It disappears with the temporary
    // directory, but stays on disk when --db was given.
    cert_path_ = options.tls_cert_path.empty() ? db_path_ + ".cert.pem" : options.tls_cert_path;
    if (options.tls_cert_path.empty()) {
      ORV_RETURN_IF_ERROR(WriteCertificatePem(*identity, cert_path_));
    }
    auto context = MakeServerContext(*identity);
    if (!context) return std::move(context).takeError();
    tls = std::move(*context);
  }
  // Builds the hook through which a listener learns, from the head alone, how to read a body. The
  // default plan is returned unless CheckBody allows the read; the admin flag selects which
  // credentials that check asks for.
  auto plan = [this](bool admin) {
    return [this, admin](const Request& head) {
      BodyPlan plan;
      if (CheckBody(head, admin) != BodyCheck::kRead) return plan;
      const Framing framing = FramingOf(head);
      plan.framing = framing.chunked ? BodyFraming::kChunked : BodyFraming::kLength;
      plan.length = framing.length;
      return plan;
    };
  };
  server_ = std::make_unique<BoundedServer>(
      read_limits_, ListenerHooks{[this] { board_->Begun(); }, BeginRequestState, plan(false)}, tls.get());
  // The admin listener gets no TLS context and does not report to the board when a request begins,
  // which is why its URL below is plain http.
  admin_ = std::make_unique<BoundedServer>(read_limits_, ListenerHooks{nullptr, BeginRequestState, plan(true)});
  const size_t threads = options.threads;
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  admin_->new_task_queue = [] { return new httplib::ThreadPool(4); };
  Configure(*server_, false);
  Configure(*admin_, true);

  // Both ports are bound before either listener starts, so a failure on the second leaves nothing
  // serving. Binding also turns port 0 into a real number, which the URLs need before the first
  // request is answered.
  auto port = server_->Bind(options.host, options.port);
  if (!port) return std::move(port).takeError();
  auto admin_port = admin_->Bind(options.admin_host, options.admin_port);
  if (!admin_port) return std::move(admin_port).takeError();
  base_url_ = std::string(options.tls ? "https://" : "http://") + UrlHost(options.host) + ":" +
              std::to_string(*port);
  admin_url_ = "http://" + UrlHost(options.admin_host) + ":" + std::to_string(*admin_port);
  api_->SetBaseUrl(base_url_);
  // The callback keeps raw pointers to both listeners, so the board must not call it once the
  // destructor has reset them.
  board_->SetConnectionCounts([api = server_.get(), admin = admin_.get()] {
    const auto counts = [](const BoundedServer& listener) {
      const ConnectionCounts c = listener.Counts();
      return Json{{"accepted", c.accepted}, {"handshaking", c.handshaking}, {"waiting", c.waiting},
                  {"reading", c.reading},   {"serving", c.serving},         {"draining", c.draining}};
    };
    return Json{{"api", counts(*api)}, {"admin", counts(*admin)}};
  });

  board_->SetPasswordCheck([store = store_.get()](const std::string& environment_id, const std::string& cluster_id,
                                                  const std::string& password) -> Result<bool> {
    // A failed lookup is returned as an error, distinct from false, which means that the cluster
    // exists but the password is wrong.
    auto cluster = store->GetCluster(environment_id, cluster_id);
    if (!cluster) return std::move(cluster).takeError();
    return PasswordMatches(password, cluster->settings.password_hash);
  });

  ORV_RETURN_IF_ERROR(server_->Start());
  return admin_->Start();
}

// Used by both the listener's plan and the refuse lambda, so the two agree about each request. The
// order of the tests is part of the behaviour: broken framing comes first, and credentials are
// checked before size and type, so a caller without them is told only that.
Service::BodyCheck Service::CheckBody(const Request& head, bool admin) const {
  const Framing framing = FramingOf(head);
  if (!framing.problem.empty()) return BodyCheck::kBadFraming;
  if (!framing.has_body) return BodyCheck::kNone;
  if (!(admin ? api_->TokenValid(head) : api_->Admitted(head))) return BodyCheck::kNotAdmitted;
  // A chunked body has length 0 here and always passes; its size is enforced while it is being
  // read.
  if (framing.length > max_body_bytes_) return BodyCheck::kTooLarge;
  // Compared as a prefix, because the boundary parameter follows the media type.
  if (head.Header("Content-Type").value_or("").rfind("multipart/form-data", 0) == 0) {
    return BodyCheck::kNotJson;
  }
  if (!KnownMethod(head.method) || !ReadsBody(head.method) || head.Header("Expect")) {
    return BodyCheck::kNone;  // answered without it, or read once the client is told to send it
  }
  return BodyCheck::kRead;
}

void Service::Configure(httplib::Server& server, bool admin) {
  server.set_payload_max_length(max_body_bytes_);
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000);
  // Only what the Keep-Alive header tells the client: the listener keeps the times.
  server.set_keep_alive_timeout(
      std::max<time_t>(1, std::chrono::ceil<std::chrono::seconds>(read_limits_.idle_timeout).count()));

  // The one path to the API or the board. The other lambdas copy it, and it captures only this and
  // the admin flag, so the copies remain usable after Configure returns.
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
      // The response is left unfilled on purpose: after the cut there is no connection to send it
      // on.
      if (ClientStream* stream = BoundedServer::Current()) stream->Cut();
      return;
    }
    Apply(reply, res);
  };
  // For refusals made before the body was read, hence the forced close after the answer.
  auto answer = [](const Reply& reply, httplib::Response& res) {
    Apply(reply, res);
    t_answered = true;
    EndAfterAnswer(res);
  };
  // Answers, before any body is read, what must not send one: a bad framing, a
  // body over the limit, or a request without the credentials it needs (so a
  // stranger's upload is never read). True when answered.
  auto refuse = [this, admin, serve, answer](const httplib::Request& req, httplib::Response& res) {
    const Request head = ToRequest(req, "");
    switch (CheckBody(head, admin)) {
      case BodyCheck::kRead:
      case BodyCheck::kNone:
        return false;
      case BodyCheck::kBadFraming:
        answer(ErrorReply(400, FramingOf(head).problem), res);
        return true;
      case BodyCheck::kNotAdmitted:
        serve(req, "", res);  // the answer it gets without its body: 401, 403, 404 or 405
        // serve does not end the connection itself, so it has to be done here, where a body was
        // announced and is still unread.
        EndAfterAnswer(res);
        return true;
      case BodyCheck::kTooLarge:
        answer(ErrorReply(413, StatusMessage(413, max_body_bytes_)), res);
        return true;
      case BodyCheck::kNotJson:
        answer(ErrorReply(415, "the request body must be sent as application/json"), res);
        return true;
    }
    return false;
  };

  server.set_expect_100_continue_handler(
      [refuse](const httplib::Request& req, httplib::Response& res) {
        // Returning 100 lets the library invite the client to send its body. Any other status
        // becomes the final answer, and the body is not asked for.
        return refuse(req, res) ? res.status : 100;
      });

  // A request without a body is answered here, before the library would look
  // for one; so is one whose body the library would leave unread.
  server.set_pre_routing_handler([serve, refuse](const httplib::Request& req,
                                                 httplib::Response& res) {
    const Framing framing = FramingOf(ToRequest(req, ""));
    if (ClientStream* stream = BoundedServer::Current()) {
      // The stream has to know the framing before anything reads from it, so this precedes every
      // branch below.
      stream->BeginBody(framing.chunked ? BodyFraming::kChunked : BodyFraming::kLength, framing.length);
    }
    if (!KnownMethod(req.method)) {
      Apply(ErrorReply(405, "method " + req.method + " is not supported"), res);
      t_answered = true;
      EndAfterAnswer(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (refuse(req, res)) return httplib::Server::HandlerResponse::Handled;
    // Unhandled passes the request on to the routes registered below, which read the body and then
    // call serve.
    if (framing.has_body && ReadsBody(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    serve(req, "", res);
    // A body on a method such as GET is ignored, not refused, but its bytes are still in the
    // connection.
    if (framing.has_body) EndAfterAnswer(res);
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
          // The body never grows past the limit, so the subtraction cannot wrap, while adding the
          // sizes could. With a limit of 10 and 8 bytes held, a piece of 2 is accepted and one of
          // 3 is not.
          too_large = size > max_body - body.size();
          if (!too_large) body.append(data, size);
          // Returning false stops the read, so an oversized body also ends up in the incomplete
          // branch below.
          return !too_large;
        });
        if (complete) {
          serve(req, std::move(body), res);
          return;
        }
        const ClientStream* stream = BoundedServer::Current();
        const int failed = stream != nullptr ? FailureStatus(stream->failure()) : 0;
        // Our own limit takes precedence, then the reason the stream recorded, and 400 remains for
        // a body that broke off for neither reason.
        const int status = too_large ? 413 : failed != 0 ? failed : 400;
        Apply(ErrorReply(status, status == 400 ? "the request body is malformed"
                                               : StatusMessage(status, max_body)),
              res);
        t_answered = true;
        EndAfterAnswer(res);
      };
  // Matches line breaks as well, which a plain dot would not, so no path slips past the routes.
  const std::string any = "[\\s\\S]*";
  // These four routes must cover the same methods as ReadsBody; one named there without a route
  // here would be left unhandled and end as 404.
  server.Post(any, with_body);
  server.Put(any, with_body);
  server.Patch(any, with_body);
  server.Delete(any, with_body);

  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        // The details go to the log only, and the client gets a fixed text. Something thrown that
        // is not a std::exception keeps this default.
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
        // The library calls this for every error status, including the 401s or 404s that our
        // handlers wrote, and those must keep their own body.
        if (t_answered) return httplib::Server::HandlerResponse::Handled;
        if (const ClientStream* stream = BoundedServer::Current()) {
          // The stream knows why reading stopped, for example a timeout, so its status replaces
          // the library's more general one.
          if (const int status = FailureStatus(stream->failure()); status != 0) res.status = status;
        }
        Apply(ErrorReply(res.status, StatusMessage(res.status, max_body)), res);
        t_answered = true;
        EndAfterAnswer(res);
        return httplib::Server::HandlerResponse::Handled;
      }));

  server.set_logger([this, admin](const httplib::Request& req, const httplib::Response& res) {
    // The flags are copied first because the reset below clears them.
    const bool cut = t_cut;
    const bool recorded = t_recorded;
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
    // Catches requests that never got as far as serve's own record, such as refusals and malformed
    // requests, so none is listed twice.
    if (!admin && !recorded) {
      board_->Record(RequestRecord{req.method, req.target, HeaderNames(req.headers), res.status});
    }
  });
}

void Service::Stop() {
  // The pointers are null if Setup failed early. A normal shutdown comes through here twice, from
  // main and from the destructor, so stopping a listener again must do no harm.
  if (server_) server_->Stop();
  if (admin_) admin_->Stop();
}

Service::~Service() {
  // The listeners are stopped and freed first because their handlers use the API, the board and
  // the store. The store is closed before its directory is removed.
  Stop();
  server_.reset();
  admin_.reset();
  api_.reset();
  board_.reset();
  store_.reset();
  if (!temp_dir_.empty()) {
    std::error_code ignored;
    // The overload with an error code is used because an exception leaving a destructor would end
    // the process.
    std::filesystem::remove_all(temp_dir_, ignored);
  }
}

}  // namespace orv::local
