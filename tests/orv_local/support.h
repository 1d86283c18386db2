// Runs the local service in-process on loopback port 0 and talks to it over
// HTTP, for the orv-local tests.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/orv_local/service.h"

namespace orv::local::testing {

using nlohmann::json;

inline constexpr char kToken[] = "test-token-5f1c";
inline constexpr char kClientId[] = "4711";

struct Answer {
  int status = -1;  // -1: no answer (connection failed or cut)
  std::string body;
  std::string content_type;
  httplib::Headers headers;
  json Json() const { return json::parse(body, nullptr, false); }
  std::string Message() const;
  // The members of the answer object in the order they were written.
  std::vector<std::string> Keys() const;
};

// One HTTP call to a service's listener; over https it trusts `ca_cert`.
Answer Call(const std::string& base_url, const std::string& method, const std::string& path,
            const httplib::Headers& headers = {}, const std::string& body = "", const std::string& ca_cert = "");

// A raw loopback connection, for the clients an HTTP library will not play:
// malformed, duplicated, slow or unending requests.
class RawConnection {
 public:
  // `base_url` is "http://127.0.0.1:PORT", or "https://127.0.0.1:PORT" for a
  // TLS session (the service's certificate unchecked: the client is the
  // stranger here); `handshake` false keeps even that one plain TCP.
  explicit RawConnection(const std::string& base_url, bool handshake = true);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `data`; false once the service has closed the connection.
  bool Send(const std::string& data);
  // Reads one answer (its body by Content-Length); status -1 when none came in time.
  Answer Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the service ends the connection within `timeout`; what it sends first is dropped.
  bool EndsWithin(std::chrono::milliseconds timeout);

 private:
  // One read of what the service sent; 0 at its end, -1 on an error or when the time is up.
  ssize_t ReadSome(char* buffer, size_t size, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* tls_ = nullptr;
  std::string pending_;
};

// The orv-local executable as a child process, for what only a process of its
// own shows: its peak memory. Its database and log go to `dir`.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& dir, bool tls);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool running() const { return !admin_url_.empty(); }
  const std::string& base_url() const { return base_url_; }
  const std::string& admin_url() const { return admin_url_; }
  std::string cert_path() const { return db_path_ + ".cert.pem"; }
  std::string Log() const;
  // Its peak resident memory (VmHWM) in KiB; -1 when it cannot be read.
  long PeakKib() const;
  // Stops it with SIGTERM; its exit status (128 + the signal when one ended it).
  int Stop();

 private:
  pid_t pid_ = -1;
  std::string db_path_;
  std::string log_path_;
  std::string base_url_;
  std::string admin_url_;
};

// The text of an HTTP/1.1 request; `body` gets a Content-Length unless the headers frame it.
std::string RawRequest(const std::string& method, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body = "");
// One chunk of a chunked body.
std::string Chunk(const std::string& data);

// A minimal valid cluster creation body; tests change single members.
json ClusterBody(const std::string& name = "analytics");

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts (or restarts) the service with the fixture's options.
  void Restart();

  Answer Send(const std::string& method, const std::string& path, const std::string& body = "",
              bool authenticated = true);
  Answer SendWith(const std::string& method, const std::string& path,
                  const httplib::Headers& headers, const std::string& body = "");
  Answer Admin(const std::string& method, const std::string& path, const json& body = nullptr);
  // Whether the service has begun reading `count` requests (its admin count)
  // within `limit`.
  bool BegunReaches(std::uint64_t count, std::chrono::seconds limit);

  // Shortcuts that expect success and return the new record's id.
  std::string CreateEnvironment(const std::string& name);
  std::string CreateCluster(const std::string& env, const json& body = ClusterBody());
  std::string CreateLicense(const std::string& name);
  std::string ClusterPath(const std::string& env, const std::string& cluster) const {
    return "/v1/environments/" + env + "/clusters/" + cluster;
  }

  // The fixture's clock, in microseconds; steps only when a test moves it.
  std::atomic<std::int64_t> now_us_{1'700'000'000'000'000};
  ServiceOptions options_;
  std::string db_dir_;
  std::unique_ptr<Service> service_;
};

}  // namespace orv::local::testing
