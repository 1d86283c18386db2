// Clients that break the rules on purpose or by accident: oversized and
// unending bodies, strangers' uploads, slow heads, malformed or ambiguous
// requests. Each is played over a raw loopback socket.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "tests/orv_local/support.h"

namespace orv::local::testing {
namespace {

using HostileClientsTest = ServiceTest;
using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kCredentials = {{"Authorization", kToken}, {"Orv-Client-Id", kClientId}};

Headers With(Headers headers, const Headers& more) {
  headers.insert(headers.end(), more.begin(), more.end());
  return headers;
}

void ExpectErrorRecord(const Answer& a, int status) {
  EXPECT_EQ(a.status, status) << a.body;
  EXPECT_EQ(a.content_type, "application/json");
  const json parsed = a.Json();
  ASSERT_TRUE(parsed.is_object()) << a.body;
  ASSERT_TRUE(parsed.contains("message")) << a.body;
  EXPECT_FALSE(parsed["message"].get<std::string>().empty());
}

// The answer comes while most of the body is still unsent: the service
// neither waits for nor reads a body it refuses, however it is framed.
TEST_F(HostileClientsTest, RefusedBodiesAreAnsweredBeforeTheyEnd) {
  const std::string licence = json{{"name", "big"}, {"content", std::string(64 << 10, 'x')}}.dump();
  struct Case {
    const char* name;
    const char* path;  // on the admin listener when it starts with /admin
    Headers headers;
    size_t chunks_sent;  // 64 KiB chunks sent before waiting for the answer
    int status;
  };
  const Headers chunked = {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}};
  const Headers huge_length = {{"Content-Type", "application/json"}, {"Content-Length", "52428800"}};
  const Case cases[] = {
      {"chunked beyond the limit", "/v1/licenses", With(kCredentials, chunked), 17, 413},
      {"length beyond the limit", "/v1/licenses", With(kCredentials, huge_length), 0, 413},
      {"stranger's chunked upload", "/v1/licenses", chunked, 1, 401},
      {"stranger's long upload", "/v1/licenses", huge_length, 0, 401},
      {"stranger expecting 100-continue", "/v1/licenses",
       With(huge_length, {{"Expect", "100-continue"}}), 0, 401},
      {"wrong client id", "/v1/licenses",
       With({{"Authorization", kToken}, {"Orv-Client-Id", "9"}}, chunked), 1, 403},
      {"stranger's upload to an open path", "/health", chunked, 1, 405},
      {"stranger's upload to no path", "/v1/nowhere", chunked, 1, 404},
      {"admin chunked beyond the limit", "/admin/faults", With({{"Authorization", kToken}}, chunked),
       17, 413},
      {"admin stranger's upload", "/admin/faults", chunked, 1, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool admin = std::string(c.path).rfind("/admin", 0) == 0;
    RawConnection connection(admin ? service_->admin_url() : service_->base_url());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.Send(RawRequest("POST", c.path, c.headers)));
    for (size_t i = 0; i < c.chunks_sent; ++i) {
      if (!connection.Send(Chunk(licence.substr(0, 64 << 10)))) break;
    }
    ExpectErrorRecord(connection.Receive(), c.status);
  }
  EXPECT_EQ(Send("GET", "/v1/licenses").Json(), json::array());
  EXPECT_EQ(Admin("GET", "/admin/faults").Json()["faults"], json::array());

  // A chunked body within the limit is read and served as any other.
  RawConnection connection(service_->base_url());
  const std::string body = json{{"name", "chunked"}, {"content", "c"}}.dump();
  ASSERT_TRUE(connection.Send(RawRequest("POST", "/v1/licenses", With(kCredentials, chunked)) +
                              Chunk(body.substr(0, 10)) + Chunk(body.substr(10)) + Chunk("")));
  EXPECT_EQ(connection.Receive().status, 201);
}

// More clients than workers send their heads one line a second; the service
// gives each a bounded time, so others are still served while they dribble.
TEST_F(HostileClientsTest, SlowClientsCannotStarveTheWorkers) {
  const size_t slow_count = options_.threads + 2;
  constexpr int kDribbleLines = 20;  // one a second: far longer than any bound asserted here
  ASSERT_EQ(Admin("DELETE", "/admin/requests").status, 200);  // counts from here
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (size_t i = 0; i < slow_count; ++i) {
    slow.push_back(std::make_unique<RawConnection>(service_->base_url()));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    for (int line = 0; line < kDribbleLines && !stop; ++line) {
      for (auto& connection : slow) connection->Send("X-Slow-" + std::to_string(line) + ": 1\r\n");
      for (int tick = 0; tick < 10 && !stop; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  });
  // Every worker holds a slow client before the health check competes for one.
  ASSERT_TRUE(BegunReaches(options_.threads, std::chrono::seconds(10)))
      << "the service did not start reading " << options_.threads << " slow requests within 10 s";
  const auto start = std::chrono::steady_clock::now();
  Answer health = Send("GET", "/health", "", false);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(health.status, 200);
  EXPECT_LT(waited, std::chrono::seconds(kDribbleLines / 2));
  for (auto& connection : slow) ExpectErrorRecord(connection->Receive(), 408);
  stop = true;
  dribbler.join();
}

// Requests the HTTP layer refuses carry the same JSON error record as every
// other answer, also on a connection that was served before.
TEST_F(HostileClientsTest, ProtocolErrorsCarryErrorRecords) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"unknown method", "BOGUS /health HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad request line", "GET\r\nHost: x\r\n\r\n", 400},
      {"unsupported method", "TRACE /health HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"long target", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"endless target", "GET /" + std::string(200 << 10, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"huge header", "GET /health HTTP/1.1\r\nX-Big: " + std::string(200 << 10, 'b') + "\r\n\r\n",
       431},
      {"conflicting lengths",
       RawRequest("POST", "/v1/licenses", With(kCredentials, {{"Content-Length", "2"}, {"Content-Length", "3"}}),
                  "{}"),
       400},
      {"length and chunked",
       RawRequest("POST", "/v1/licenses",
                  With(kCredentials, {{"Content-Length", "7"}, {"Transfer-Encoding", "chunked"}}),
                  Chunk("{}") + Chunk("")),
       400},
      {"unknown transfer coding",
       RawRequest("POST", "/v1/licenses", With(kCredentials, {{"Transfer-Encoding", "gzip"}}), "{}"), 400},
      {"length not a number",
       RawRequest("POST", "/v1/licenses", With(kCredentials, {{"Content-Length", "2x"}}), "{}"), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(service_->base_url());
    ASSERT_TRUE(connection.Send(RawRequest("GET", "/health", {})));
    ASSERT_EQ(connection.Receive().status, 200);
    connection.Send(c.request);
    ExpectErrorRecord(connection.Receive(), c.status);
  }
  EXPECT_EQ(Send("GET", "/v1/licenses").Json(), json::array());
}

// Only application/json bodies are read as JSON; credentials count once.
TEST_F(HostileClientsTest, ReadsOnlyWhatIsUnambiguous) {
  struct Case {
    const char* name;
    Headers headers;
    int status;
  };
  const Case cases[] = {
      {"json", With(kCredentials, {{"Content-Type", "application/json"}}), 201},
      {"json with parameters", With(kCredentials, {{"Content-Type", "application/json ; charset=UTF-8"}}), 201},
      {"json in capitals", With(kCredentials, {{"Content-Type", "Application/JSON"}}), 201},
      {"jsonp", With(kCredentials, {{"Content-Type", "application/jsonp"}}), 415},
      {"json patch", With(kCredentials, {{"Content-Type", "application/json-patch+json"}}), 415},
      {"no content type", kCredentials, 415},
      {"token twice", With(kCredentials, {{"Authorization", kToken}, {"Content-Type", "application/json"}}),
       400},
      {"client id twice",
       With(kCredentials, {{"Orv-Client-Id", kClientId}, {"Content-Type", "application/json"}}), 400},
  };
  int created = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(service_->base_url());
    const std::string body = json{{"name", c.name}, {"content", "x"}}.dump();
    ASSERT_TRUE(connection.Send(RawRequest("POST", "/v1/licenses", c.headers, body)));
    const Answer a = connection.Receive();
    if (c.status == 201) {
      EXPECT_EQ(a.status, 201) << a.body;
      ++created;
    } else {
      ExpectErrorRecord(a, c.status);
    }
  }
  EXPECT_EQ(Send("GET", "/v1/licenses").Json().size(), static_cast<size_t>(created));
}

}  // namespace
}  // namespace orv::local::testing
