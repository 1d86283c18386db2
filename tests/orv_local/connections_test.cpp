// Connections that wait: clients that send nothing, or send slowly, hold no
// worker on either listener, and no line of a request grows past its limit;
// a connection that the client reuses is still served.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "tests/orv_local/support.h"
#include "tests/support/wait.h"

namespace orv::local::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr auto kHealthBound = seconds(1);
constexpr long kPeakBoundKib = 64 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's own memory counts toward the process's: only what the clients add is bounded.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const Headers kCredentials = {{"Authorization", kToken}, {"Orv-Client-Id", kClientId}};

json Connections(const std::string& admin_url) {
  return Call(admin_url, "GET", "/admin/connections", {{"Authorization", kToken}}).Json();
}

// One listener's count of connections in a phase, or of those it accepted.
std::uint64_t Count(const json& counts, const char* listener, const char* phase) {
  if (!counts.is_object() || !counts.contains(listener) || !counts[listener].is_object()) return 0;
  return counts[listener].value(phase, 0ull);
}

// The connections of one listener that wait in its poller, without a worker.
std::uint64_t Held(const json& counts, const char* listener) {
  std::uint64_t held = 0;
  for (const char* phase : {"handshaking", "waiting", "reading"}) held += Count(counts, listener, phase);
  return held;
}

// Client threads, stopped and joined however the test ends.
struct Senders {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  void Join() {
    stop = true;
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }
  ~Senders() { Join(); }
};

// Whether both listeners of the service come to hold at least these many connections.
bool HoldsWithin(const std::string& admin_url, std::uint64_t api, std::uint64_t admin) {
  return test_support::WaitUntil(
      [&] {
        const json counts = Connections(admin_url);
        return Held(counts, "api") >= api && Held(counts, "admin") >= admin;
      },
      seconds(20));
}

// An answer on a fresh connection, and how long it took.
struct Timed {
  int status = -1;
  milliseconds took{0};
};

Timed TimedGet(const std::string& base_url, const std::string& path, const std::string& ca_cert,
               const httplib::Headers& headers = {}) {
  httplib::Client client(base_url);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  if (!ca_cert.empty()) {
    client.set_ca_cert_path(ca_cert.c_str());
    client.enable_server_certificate_verification(true);
  }
  const auto start = std::chrono::steady_clock::now();
  auto result = client.Get(path, headers);
  Timed timed;
  timed.took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  if (result) timed.status = result->status;
  return timed;
}

std::string ChunkedHead() {
  return RawRequest("POST", "/v1/licenses",
                    {{"Authorization", kToken},
                     {"Orv-Client-Id", kClientId},
                     {"Content-Type", "application/json"},
                     {"Transfer-Encoding", "chunked"}});
}

// Hostile clients of one kind, played against the executable on each listener:
// while the test holds them open, /health answers within its bound, and the
// service's peak memory stays within its bound.
TEST(WaitingClientsTest, HoldNoWorkerAndLittleMemory) {
  // A TLS record header that announces a ClientHello of 512 bytes, then its start.
  const std::string hello = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(500, 'r');
  const std::string body_head = RawRequest(
      "POST", "/v1/licenses",
      {{"Authorization", kToken}, {"Orv-Client-Id", kClientId}, {"Content-Type", "application/json"},
       {"Content-Length", "4096"}});
  struct Case {
    const char* name;
    size_t clients;
    bool handshake;       // over TLS: the clients finish their handshake first
    std::string opening;  // sent at once
    std::string trickle;  // then one byte to each client per tick
    bool flood = false;   // instead: 300 MiB of the trickle's first byte, as fast as it goes
  };
  const Case cases[] = {
      {"idle", 64, false, "", ""},
      {"trickled handshake", 40, false, "", hello},
      {"trickled head", 40, true, "", "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(500, 's')},
      {"trickled body", 40, true, body_head, "{\"name\":\"" + std::string(500, 'b')},
      {"giant chunk extension", 2, true, ChunkedHead() + "2;x=", "e", true},
  };
  const char* tmp = std::getenv("TMPDIR");
  for (const bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tls ? "TLS, " : "plain, ") + c.name);
      std::string dir = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/orv-local-waiting-XXXXXX";
      ASSERT_NE(mkdtemp(dir.data()), nullptr);
      {
        ServiceProcess service(dir, tls);
        ASSERT_TRUE(service.running()) << service.Log();
        const long baseline = kSanitized ? service.PeakKib() : 0;
        std::vector<std::unique_ptr<RawConnection>> clients;
        for (size_t i = 0; i < c.clients; ++i) {
          clients.push_back(std::make_unique<RawConnection>(service.base_url(), c.handshake));
          ASSERT_TRUE(clients.back()->connected());
          ASSERT_TRUE(c.opening.empty() || clients.back()->Send(c.opening));
        }
        Senders senders;
        if (c.flood) {
          for (auto& client : clients) {
            senders.threads.emplace_back([&, connection = client.get()] {
              const std::string piece(1 << 20, c.trickle[0]);
              for (int i = 0; i < 300 && !senders.stop && connection->Send(piece); ++i) {
              }
            });
          }
        } else if (!c.trickle.empty()) {
          senders.threads.emplace_back([&] {
            for (size_t at = 0; at < c.trickle.size() && !senders.stop; ++at) {
              for (auto& client : clients) client->Send(c.trickle.substr(at, 1));
              std::this_thread::sleep_for(milliseconds(50));  // the pace of a slow client
            }
          });
        }
        // The service has every client in hand, in the phase their bytes put
        // them in (a flood's are gone once refused).
        const char* phase = c.flood ? "accepted"
                            : c.trickle.empty() ? nullptr
                            : tls && !c.handshake ? "handshaking"
                                                  : "reading";
        const bool held = phase == nullptr
                              ? HoldsWithin(service.admin_url(), c.clients, 0)
                              : test_support::WaitUntil(
                                    [&] {
                                      return Count(Connections(service.admin_url()), "api", phase) >= c.clients;
                                    },
                                    seconds(20));
        EXPECT_TRUE(held) << "the service did not come to hold " << c.clients << " clients";
        const Timed health = TimedGet(service.base_url(), "/health", tls ? service.cert_path() : "");
        EXPECT_EQ(health.status, 200);
        EXPECT_LT(health.took, kHealthBound);
        senders.Join();
        const long peak = service.PeakKib();
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak - baseline, kPeakBoundKib) << "peak memory " << peak << " KiB";
        EXPECT_EQ(service.Stop(), 0) << service.Log();
        EXPECT_EQ(service.Log().find(kToken), std::string::npos);
      }
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }
}

using ConnectionsTest = ServiceTest;

// 200 connections that send nothing, on the API listener and on the admin
// listener at once, leave both answering within the bound.
TEST_F(ConnectionsTest, IdleConnectionsOnEachListenerHoldNoWorker) {
  constexpr size_t kIdle = 200;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    options_.tls = tls;
    Restart();
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (size_t i = 0; i < kIdle; ++i) {
      idle.push_back(std::make_unique<RawConnection>(service_->base_url(), false));
      idle.push_back(std::make_unique<RawConnection>(service_->admin_url()));
      ASSERT_TRUE(idle[idle.size() - 2]->connected() && idle.back()->connected());
    }
    ASSERT_TRUE(HoldsWithin(service_->admin_url(), kIdle, kIdle));
    const Timed health = TimedGet(service_->base_url(), "/health", tls ? service_->cert_path() : "");
    EXPECT_EQ(health.status, 200);
    EXPECT_LT(health.took, kHealthBound);
    const Timed admin = TimedGet(service_->admin_url(), "/admin/requests", "", {{"Authorization", kToken}});
    EXPECT_EQ(admin.status, 200);
    EXPECT_LT(admin.took, kHealthBound);
  }
}

// A client that keeps its connection is served on it request after request,
// pipelined requests included, until the idle timeout ends it.
TEST_F(ConnectionsTest, KeepAliveConnectionsAreReused) {
  options_.read_limits.idle_timeout = milliseconds(500);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    options_.tls = tls;
    Restart();
    httplib::Client client(service_->base_url());
    client.set_keep_alive(true);
    client.set_read_timeout(10);
    if (tls) {
      client.set_ca_cert_path(service_->cert_path().c_str());
      client.enable_server_certificate_verification(true);
    }
    const httplib::Headers headers = {{"Authorization", kToken}, {"Orv-Client-Id", kClientId}};
    for (int i = 0; i < 5; ++i) {
      auto created = client.Post("/v1/environments", headers, json{{"name", std::string(tls ? "tls-" : "plain-") + std::to_string(i)}}.dump(),
                                 "application/json");
      ASSERT_TRUE(created);
      EXPECT_EQ(created->status, 201);
      auto listed = client.Get("/v1/environments", headers);
      ASSERT_TRUE(listed);
      EXPECT_EQ(listed->status, 200);
      EXPECT_EQ(listed->get_header_value("Keep-Alive"), "timeout=1, max=1000");
    }
    EXPECT_EQ(Count(Admin("GET", "/admin/connections").Json(), "api", "accepted"), 1u);

    RawConnection pipelined(service_->base_url());
    ASSERT_TRUE(pipelined.Send(RawRequest("GET", "/health", {}) + RawRequest("GET", "/health", {})));
    EXPECT_EQ(pipelined.Receive().status, 200);
    EXPECT_EQ(pipelined.Receive().status, 200);
    EXPECT_EQ(Count(Admin("GET", "/admin/connections").Json(), "api", "accepted"), 2u);
    EXPECT_TRUE(pipelined.EndsWithin(seconds(10)));
  }
}

// Chunk-size lines, their extensions and trailers count toward the limits as
// they arrive: a line over 8 KiB is refused with 400 and the connection ends.
TEST_F(ConnectionsTest, ChunkLinesAreHeldToTheirLimits) {
  const std::string body = json{{"name", "chunked"}, {"content", "c"}}.dump();
  auto with_extension = [](const std::string& data, size_t line_bytes) {
    std::string line = Chunk(data).substr(0, Chunk(data).find("\r\n")) + ";x=";
    line += std::string(line_bytes - line.size(), 'e');
    return line + "\r\n" + data + "\r\n";
  };
  std::string over_the_body_limit;
  for (int i = 0; i < 140; ++i) over_the_body_limit += with_extension("{", 8000);
  struct Case {
    const char* name;
    std::string chunks;
    int status;
  };
  const Case cases[] = {
      {"a line of 8 KiB", with_extension(body, 8192) + Chunk(""), 201},
      {"a line over 8 KiB", with_extension(body, 8193) + Chunk(""), 400},
      {"a trailer over 8 KiB", Chunk(body) + "0\r\nX-Trailer: " + std::string(9000, 't') + "\r\n\r\n", 400},
      {"extensions beyond the body limit", over_the_body_limit + Chunk(""), 413},
      {"a size in another notation", "0x" + Chunk(body) + Chunk(""), 400},
  };
  for (const bool tls : {false, true}) {
    options_.tls = tls;
    Restart();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tls ? "TLS, " : "plain, ") + c.name);
      RawConnection connection(service_->base_url());
      ASSERT_TRUE(connection.connected());
      connection.Send(ChunkedHead() + c.chunks);
      const Answer answer = connection.Receive();
      EXPECT_EQ(answer.status, c.status) << answer.body;
      EXPECT_TRUE(c.status == 201 || connection.EndsWithin(seconds(10)));
    }
    EXPECT_EQ(Send("GET", "/v1/licenses").Json().size(), 1u);
    for (const json& licence : Send("GET", "/v1/licenses").Json()) {
      Send("DELETE", "/v1/licenses/" + licence.value("id", ""));
    }
  }
}

}  // namespace
}  // namespace orv::local::testing
