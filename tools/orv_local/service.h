// The local orv service: the REST API listener, the admin (fault injection)
// listener on loopback, and the database they share. Tests start it in-process
// on port 0; the orv-local executable wraps it with a command line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "tools/orv_local/connection.h"
#include "tools/orv_local/listener.h"
#include "tools/orv_local/store.h"

namespace orv::local {

class Api;
class Board;

struct ServiceOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  std::string admin_host = "127.0.0.1";
  int admin_port = 0;
  bool allow_remote = false;  // permit a listen address off the loopback
  std::string db_path;        // empty: a fresh temporary database, removed at the end
  std::string token;          // the client's API token
  std::string client_id;
  std::int64_t phase_us = 0;  // length of each phase of cluster work
  bool tls = false;
  std::string tls_cert_path;  // with tls_key_path: serve this identity instead of a new one
  std::string tls_key_path;
  std::vector<std::string> tls_names;  // further DNS names of the self-signed certificate
  Clock clock;                // empty: the system clock
  size_t threads = 16;
  size_t max_body_bytes = 1 << 20;
  ReadLimits read_limits;  // both listeners; its body limit is max_body_bytes
};

// Splits "host:port" or "[v6]:port".
Result<std::pair<std::string, int>> ParseListenAddress(const std::string& text);
bool IsLoopbackHost(const std::string& host);

class Service {
 public:
  static Result<std::unique_ptr<Service>> Start(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& base_url() const { return base_url_; }
  const std::string& admin_url() const { return admin_url_; }
  const std::string& db_path() const { return db_path_; }
  // Where the served certificate was written (empty without TLS).
  const std::string& cert_path() const { return cert_path_; }

  // Stops both listeners and waits for them; also done by the destructor.
  void Stop();

 private:
  Service() = default;
  Status Setup(ServiceOptions options);
  void Configure(httplib::Server& server, bool admin);
  // Whether a request with this head may send a body that is then read.
  enum class BodyCheck { kRead, kNone, kBadFraming, kNotAdmitted, kTooLarge, kNotJson };
  BodyCheck CheckBody(const Request& head, bool admin) const;

  std::string temp_dir_;
  std::string db_path_;
  std::string cert_path_;
  std::string base_url_;
  std::string admin_url_;
  size_t max_body_bytes_ = 0;
  ReadLimits read_limits_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Board> board_;
  std::unique_ptr<Api> api_;
  std::unique_ptr<BoundedServer> server_;
  std::unique_ptr<BoundedServer> admin_;
};

}  // namespace orv::local
