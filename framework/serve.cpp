#include "framework/serve.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <openssl/crypto.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <sstream>
#include <string>

#include "base/base64.h"
#include "base/clock.h"
#include "base/log.h"
#include "framework/grpc_provider.h"
#include "framework/orphan.h"
#include "framework/provider_server.h"
#include "framework/tls_cert.h"
#include "proto/health.grpc.pb.h"
#include "proto/plugin.grpc.pb.h"

namespace orv::tf {
namespace {

constexpr int kMaxMessageBytes = 256 << 20;

const char kNotAPluginNotice[] =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// Ends the process when the host asks for it.
class ShutdownLatch {
 public:
  void request() {
    std::lock_guard<std::mutex> lock(mutex_);
    requested_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return requested_; });
  }
  // Waits up to `timeout`; true once shutdown was requested.
  bool waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requested_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
};

class Controller final : public plugin::GRPCController::Service {
 public:
  explicit Controller(ShutdownLatch& latch) : latch_(latch) {}
  grpc::Status Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) override {
    latch_.request();
    return grpc::Status::OK;
  }

 private:
  ShutdownLatch& latch_;
};

// The host reads our output through this stream; everything we write goes to
// standard error, so the stream stays open and quiet until the call ends.
class Stdio final : public plugin::GRPCStdio::Service {
 public:
  explicit Stdio(ShutdownLatch& latch) : latch_(latch) {}
  grpc::Status StreamStdio(grpc::ServerContext* context, const plugin::Empty*,
                           grpc::ServerWriter<plugin::StdioData>*) override {
    while (!context->IsCancelled()) {
      if (latch_.waitFor(std::chrono::seconds(1))) break;
    }
    return grpc::Status::OK;
  }

 private:
  ShutdownLatch& latch_;
};

// The host opens the broker stream; this provider brokers no connections.
class Broker final : public plugin::GRPCBroker::Service {
 public:
  grpc::Status StartStream(grpc::ServerContext*,
                           grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) override {
    plugin::ConnInfo info;
    while (stream->Read(&info)) {
    }
    return grpc::Status::OK;
  }
};

// The health check the launcher makes: the whole server ("") and "plugin"
// serve. gRPC's own health service is a callback service, whose completion
// queue starts a thread for every two cores before the first call; this one
// answers on the server's threads.
class Health final : public grpc::health::v1::Health::Service {
 public:
  grpc::Status Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest* request,
                     grpc::health::v1::HealthCheckResponse* response) override {
    if (!request->service().empty() && request->service() != "plugin") {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
    }
    response->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
};

// The socket the host dials. The plugin binds it itself so that it can print
// the handshake line at once; gRPC's server, whose TLS set-up takes several
// milliseconds, is handed each connection once it is ready. Until then the
// host's connection waits in the listen queue.
struct Listener {
  std::string network;  // "unix" or "tcp"
  std::string address;  // as the handshake line shows it
  std::string directory;  // private directory of a unix socket, removed at exit
  int fd = -1;

  void remove() const {
    if (directory.empty()) return;
    unlink(address.c_str());
    rmdir(directory.c_str());
  }
};

// The plugin's way out once it serves: what is still in flight is cut off,
// and nothing needs unwinding.
[[noreturn]] void End(const Listener& listener, int status) {
  listener.remove();
  std::fflush(stderr);
  _exit(status);
}

constexpr int kListenBacklog = 64;

Result<Listener> UnixListener() {
  const char* base = std::getenv("PLUGIN_UNIX_SOCKET_DIR");
  if (!base || !*base) base = std::getenv("TMPDIR");
  if (!base || !*base) base = "/tmp";
  std::string templ = std::string(base) + "/plugin-orv-XXXXXX";
  // mkdtemp makes the directory private (0700).
  if (!mkdtemp(templ.data())) return Error(std::string("cannot create a socket directory: ") + std::strerror(errno));
  Listener l;
  l.network = "unix";
  l.directory = templ;
  l.address = templ + "/plugin.sock";
  sockaddr_un addr{};
  if (l.address.size() >= sizeof addr.sun_path) {
    rmdir(templ.c_str());
    return Error("socket path is too long");
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, l.address.c_str(), l.address.size() + 1);
  l.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0 || bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(l.fd, kListenBacklog) != 0) {
    const std::string why = std::strerror(errno);
    if (l.fd >= 0) close(l.fd);
    l.remove();
    return Error("cannot listen on " + l.address + ": " + why);
  }
  return l;
}

Result<Listener> TcpListener() {
  long minPort = 10000, maxPort = 25000;
  if (const char* v = std::getenv("PLUGIN_MIN_PORT")) minPort = std::strtol(v, nullptr, 10);
  if (const char* v = std::getenv("PLUGIN_MAX_PORT")) maxPort = std::strtol(v, nullptr, 10);
  if (minPort <= 0 || maxPort > 65535 || minPort > maxPort) return Error("invalid plugin port range");
  for (long port = minPort; port <= maxPort; ++port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;  // a port whose last connections are still in TIME_WAIT is free
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, kListenBacklog) == 0) {
      Listener l;
      l.network = "tcp";
      l.address = "127.0.0.1:" + std::to_string(port);
      l.fd = fd;
      return l;
    }
    close(fd);
  }
  return Error("no free port between PLUGIN_MIN_PORT and PLUGIN_MAX_PORT");
}

// Hands every connection the host opens to the gRPC server. It runs until the
// process ends and owns what it uses: a copy of the listener and a share of
// the acceptor. If the socket itself fails, the plugin ends (status 1) rather
// than live on where the host can no longer reach it.
void AcceptConnections(Listener listener, std::shared_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor) {
  const bool tcp = listener.network == "tcp";
  for (;;) {
    int fd = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      switch (errno) {
        case EINTR:
        case ECONNABORTED:
        // A new connection's pending network error, which Linux reports here.
        case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
        case EHOSTUNREACH: case ENETUNREACH: case EPERM:
          continue;
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        default:
          log::Print(std::string("[ERROR] cannot accept connections: ") + std::strerror(errno));
          End(listener, 1);
      }
    }
    if (tcp) {
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters connection;
    connection.listener_fd = listener.fd;
    connection.fd = fd;
    acceptor->HandleNewConnection(&connection);
  }
}

void WriteStdout(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

int Serve(const std::function<ProviderDefinition()>& provider) {
  const char* cookie = std::getenv(kMagicCookieKey);
  if (!cookie || std::strcmp(cookie, kMagicCookieValue) != 0) {
    std::fputs(kNotAPluginNotice, stderr);
    return 1;
  }
  // The host stamps each line and takes its level from its leading tag.
  log::SetFormat(log::Format::kForHost);
  // Taken first, so that a host that dies while we start is seen as gone.
  const std::function<bool()> hostGone = ParentGone();
  // The host forwards interrupts as Stop and Shutdown calls.
  signal(SIGINT, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);

  const int version = NegotiateProtocolVersion(std::getenv("PLUGIN_PROTOCOL_VERSIONS"));
  const char* clientCert = std::getenv("PLUGIN_CLIENT_CERT");
  const bool mutualTls = clientCert && *clientCert;

  // Only what the handshake line names comes before it: the socket and our
  // certificate. The host's first call waits in the socket's queue while the
  // gRPC server is set up.
  const char* network = std::getenv("ORV_PLUGIN_LISTEN");
  Result<Listener> listener = (network && std::strcmp(network, "tcp") == 0) ? TcpListener() : UnixListener();
  if (!listener.ok()) listener = TcpListener();
  if (!listener.ok()) {
    log::Print("[ERROR] " + listener.error().message());
    return 1;
  }
  auto fail = [&](const std::string& message) {
    log::Print("[ERROR] " + message);
    listener->remove();
    return 1;
  };
  std::optional<Certificate> certificate;
  std::string certificateField;
  if (mutualTls) {
    auto made = GenerateLocalhostCertificate("terraform-provider-orv");
    if (!made.ok()) return fail(made.error().message());
    certificate = std::move(*made);
    certificateField = Base64Encode(certificate->certificateDer, Base64Padding::kWithout);
  }
  WriteStdout("1|" + std::to_string(version) + "|" + listener->network + "|" + listener->address + "|grpc|" +
              certificateField + "\n");

  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (mutualTls) {
    // Checked before gRPC reads it: only the host's own certificate is trusted.
    if (Status checked = CheckHostCertificate(clientCert); !checked.ok()) return fail(checked.error().message());
    grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = clientCert;
    options.pem_key_cert_pairs.push_back({certificate->privateKeyPem, certificate->certificatePem});
    credentials = grpc::SslServerCredentials(options);
    // gRPC keeps its own copy of the key; ours are wiped.
    OPENSSL_cleanse(options.pem_key_cert_pairs[0].private_key.data(), options.pem_key_cert_pairs[0].private_key.size());
    OPENSSL_cleanse(certificate->privateKeyPem.data(), certificate->privateKeyPem.size());
    certificate.reset();
  }

  grpc_init();
  ProviderServer core(provider());
  ShutdownLatch shutdown;
  RequestsInFlight requests(RealSleeper());
  auto providerService = MakeProviderService(version, core, requests);
  Controller controller(shutdown);
  Stdio stdio(shutdown);
  Broker broker;
  Health health;

  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor =
      builder.experimental().AddExternalConnectionAcceptor(
          grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, credentials);
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  builder.RegisterService(providerService.get());
  builder.RegisterService(&controller);
  builder.RegisterService(&stdio);
  builder.RegisterService(&broker);
  builder.RegisterService(&health);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return fail("cannot serve on " + listener->address);
  std::thread(AcceptConnections, *listener, acceptor).detach();
  // A killed host sends no Shutdown: its plugin stops its own work, lets a
  // write in flight finish, and ends. Serve never returns from here on, so
  // what the task refers to lives as long as the process.
  const Status watching = RealSleeper().startTask([&core, &requests, hostGone, listener = *listener] {
    const bool idle = AwaitOrphaned({hostGone, [&core] { core.stop(); }}, requests, SteadyClock(), RealSleeper());
    log::Print(idle ? "[WARN] the host is gone; the plugin ends"
                    : "[WARN] the host is gone; the plugin ends with a request still in flight");
    End(listener, idle ? 0 : 1);
  });
  if (!watching.ok()) log::Print("[WARN] the plugin will not notice its host's end: " + watching.error().message());

  shutdown.wait();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  End(*listener, 0);
}

}  // namespace orv::tf
