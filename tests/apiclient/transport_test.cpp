// The HTTP layer: header lines, redirects, proxies from the environment and TLS
// verification.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/proxy.h"
#include "apiclient/trusted_certificates.h"
#include "tests/apiclient/test_server.h"
#include "tests/support/env.h"

namespace apiclient {
namespace {

using test::TestServer;

using orv::test_support::ScopedEnv;

class Transport : public ::testing::Test {
 protected:
  // A client made under the current environment, as the default one would be.
  std::shared_ptr<APIClient> clientFor(const std::string& baseUrl) {
    auto cfg = NewConfiguration();
    cfg->BasePath = baseUrl;
    cfg->HTTPClient = std::make_shared<HttpClient>();
    return NewAPIClient(cfg);
  }

  // None of the developer's own settings may leak into these tests.
  ScopedEnv clean{{"HTTP_PROXY", nullptr}, {"http_proxy", nullptr},    {"HTTPS_PROXY", nullptr},
                  {"https_proxy", nullptr}, {"NO_PROXY", nullptr},     {"no_proxy", nullptr},
                  {"ALL_PROXY", nullptr},   {"all_proxy", nullptr},    {"SSL_CERT_FILE", nullptr},
                  {"SSL_CERT_DIR", nullptr}};
  RequestContext ctx;
  TestServer server;
};

// The exact header lines: canonical names, no User-Agent when it is empty, an
// empty client id as an empty value, and a zero length for a PUT without body.
TEST_F(Transport, ExactHeaderLines) {
  test::RawServer raw;
  auto client = clientFor(raw.url());
  client->GetConfig().UserAgent = "";
  V1EnvironmentsEnvironmentTokenPutOpts opts{""};
  auto r = client->DefaultApi.V1EnvironmentsEnvironmentTokenPut(&ctx, "e", "tok", &opts);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(raw.requestLine(), "PUT /v1/environments/e/token HTTP/1.1");
  const std::string host = "Host: " + raw.url().substr(7);
  EXPECT_EQ(raw.headerLines(), (std::vector<std::string>{"Accept: application/json", "Authorization: tok",
                                                         "Content-Length: 0", host, "Orv-Client-Id:"}));
}

TEST_F(Transport, LargeBodiesGoOutWithoutExpect) {
  server.reply(200, "{}");
  auto client = clientFor(server.url());
  const V1LicenseCreate big{"l", std::string(200000, 'x')};
  auto r = client->DefaultApi.V1LicensesPost(&ctx, "tok", big, nullptr);
  ASSERT_FALSE(r.error) << r.error->message();
  const auto sent = server.last();
  EXPECT_FALSE(sent.has("Expect"));
  EXPECT_FALSE(sent.has("Accept-Encoding"));
  EXPECT_FALSE(sent.has("Transfer-Encoding"));
  EXPECT_EQ(sent.header("Content-Length"), std::to_string(sent.body.size()));
  EXPECT_EQ(sent.body, R"({"name":"l","content":")" + big.Content + "\"}\n");
}

// A line break in a header value would add header lines of the caller's choosing.
TEST_F(Transport, HeaderValuesWithLineBreaksAreRefused) {
  auto client = clientFor(server.url());
  auto r = client->DefaultApi.V1DefaultsGet(&ctx, "secret-token\r\nX-Injected: 1", nullptr);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "net/http: invalid header field value for \"Authorization\"");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Transport, RedirectsAreFollowedUpToTen) {
  server.handle([](const httplib::Request& req, httplib::Response& res) {
    // "/r/<n>/health" sends to "/r/<n-1>/health" until n is 0.
    const int left = std::stoi(req.path.substr(3));
    if (left > 0) {
      res.status = 302;
      res.set_header("Location", "/r/" + std::to_string(left - 1) + "/health");
    } else {
      res.set_content(R"({"status":"up"})", "application/json");
    }
  });
  auto client = clientFor(server.url() + "/r/10");
  auto ten = client->DefaultApi.HealthGet(&ctx);
  ASSERT_FALSE(ten.error) << ten.error->message();
  EXPECT_EQ(ten.value.Status, "up");
  EXPECT_EQ(server.requests().size(), 11u);

  client->ChangeBasePath(server.url() + "/r/11");
  auto eleven = client->DefaultApi.HealthGet(&ctx);
  ASSERT_TRUE(eleven.error);
  EXPECT_EQ(eleven.error->message(), "GET \"" + server.url() + "/r/11/health\": stopped after 10 redirects");
  EXPECT_EQ(eleven.response, nullptr);
}

// Go's reading of the proxy variables, with loopback always direct.
TEST(ProxySettingsTest, ProxyForFollowsTheEnvironmentRules) {
  struct Case {
    const char* name;
    const char* noProxy;
    const char* scheme;
    const char* host;
    const char* port;
    bool viaProxy;
  };
  const Case cases[] = {
      {"a remote host", "", "http", "api.orv.test", "80", true},
      {"https uses HTTPS_PROXY", "", "https", "api.orv.test", "443", true},
      {"localhost", "", "http", "localhost", "80", false},
      {"LocalHost in any case", "", "http", "LocalHost", "80", false},
      {"127.0.0.1", "", "http", "127.0.0.1", "8080", false},
      {"all of 127/8", "", "http", "127.9.8.7", "80", false},
      {"IPv6 loopback", "", "http", "::1", "80", false},
      {"IPv6 loopback in brackets", "", "http", "[::1]", "80", false},
      {"a remote address", "", "http", "10.1.2.3", "80", true},
      {"* is everything", "*", "http", "api.orv.test", "80", false},
      {"a name matches itself", "orv.test", "http", "orv.test", "80", false},
      {"a name matches its subdomains", "orv.test", "http", "api.orv.test", "80", false},
      {"a name does not match a longer one", "orv.test", "http", "notorv.test", "80", true},
      {"a leading dot: subdomains only", ".orv.test", "http", "orv.test", "80", true},
      {"a leading dot: a subdomain", ".orv.test", "http", "api.orv.test", "80", false},
      {"*. like a leading dot", "*.orv.test", "http", "api.orv.test", "80", false},
      {"a name with the port", "api.orv.test:443", "https", "api.orv.test", "443", false},
      {"a name with another port", "api.orv.test:8443", "https", "api.orv.test", "443", true},
      {"entries trimmed, any case", " example.com , API.ORV.TEST ", "http", "api.orv.test", "80", false},
      {"an address", "10.1.2.3", "http", "10.1.2.3", "80", false},
      {"an address with its port", "10.1.2.3:80", "http", "10.1.2.3", "80", false},
      {"an address with another port", "10.1.2.3:81", "http", "10.1.2.3", "80", true},
      {"a CIDR block", "10.0.0.0/8", "http", "10.200.0.1", "80", false},
      {"outside the CIDR block", "10.0.0.0/16", "http", "10.200.0.1", "80", true},
      {"an IPv6 block", "fd00::/8", "http", "fd12::1", "80", false},
      {"an IPv6 address with port", "[fd00::1]:80", "http", "fd00::1", "80", false},
      {"a malformed block is ignored", "10.0.0.0/99", "http", "10.0.0.1", "80", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxySettings settings("http://proxy.test:3128", "http://tls-proxy.test:3128", c.noProxy);
    const std::string expected =
        !c.viaProxy ? "" : std::string(c.scheme) == "https" ? "http://tls-proxy.test:3128" : "http://proxy.test:3128";
    EXPECT_EQ(settings.ProxyFor(c.scheme, c.host, c.port), expected);
  }
  EXPECT_EQ(ProxySettings("", "", "").ProxyFor("http", "api.orv.test", "80"), "");
  EXPECT_EQ(ProxySettings("http://p:1", "", "").ProxyFor("https", "api.orv.test", "443"), "");
}

// The trusted certificates are found where each distribution keeps them, as
// the Go runtime looks; the environment's choice comes first.
TEST(TrustedCertificatesTest, FoundAsTheGoRuntimeFindsThem) {
  struct Case {
    const char* name;
    std::set<std::string> files;
    std::map<std::string, std::string> environment;
    std::string file, directory;
  };
  const Case cases[] = {
      {"Debian", {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs", "/etc/ssl/cert.pem"}, {},
       "/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"},
      {"RHEL", {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/pki/tls/certs"}, {},
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/pki/tls/certs"},
      {"Fedora", {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}, {},
       "/etc/pki/tls/certs/ca-bundle.crt", ""},
      {"openSUSE", {"/etc/ssl/ca-bundle.pem"}, {}, "/etc/ssl/ca-bundle.pem", ""},
      {"Alpine", {"/etc/ssl/cert.pem"}, {}, "/etc/ssl/cert.pem", ""},
      {"nothing", {}, {}, "", ""},
      {"environment", {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"},
       {{"SSL_CERT_FILE", "/opt/ca.pem"}, {"SSL_CERT_DIR", "/opt/certs:/more"}}, "/opt/ca.pem", "/opt/certs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = apiclient::FindTrustedCertificates(
        [&](const std::string& path) { return c.files.count(path) > 0; },
        [&](const char* name) -> const char* {
          auto it = c.environment.find(name);
          return it == c.environment.end() ? nullptr : it->second.c_str();
        });
    EXPECT_EQ(found.file, c.file);
    EXPECT_EQ(found.directory, c.directory);
  }
}

// Through a real proxy: a remote name goes through it, loopback never does.
TEST_F(Transport, ProxiesComeFromTheEnvironment) {
  TestServer proxy;
  proxy.reply(200, R"({"status":"proxied"})");
  server.reply(200, R"({"status":"direct"})");
  struct Case {
    const char* name;
    const char* variable;
    std::string baseUrl;
    bool viaProxy;
  };
  const Case cases[] = {
      {"HTTP_PROXY for a remote name", "HTTP_PROXY", "http://api.orv.test", true},
      {"http_proxy for a remote name", "http_proxy", "http://api.orv.test", true},
      {"never for 127.0.0.1", "HTTP_PROXY", server.url(), false},
      {"never for localhost", "HTTP_PROXY", "http://localhost:" + std::to_string(server.port()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client reads the settings when it is made; the fixture restores them.
    setenv(c.variable, proxy.url().c_str(), 1);
    auto client = clientFor(c.baseUrl);
    unsetenv(c.variable);

    const std::size_t proxied = proxy.requests().size(), direct = server.requests().size();
    auto r = client->DefaultApi.HealthGet(&ctx);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.value.Status, c.viaProxy ? "proxied" : "direct");
    EXPECT_EQ(proxy.requests().size(), proxied + c.viaProxy);
    EXPECT_EQ(server.requests().size(), direct + !c.viaProxy);
    if (c.viaProxy) {
      EXPECT_EQ(proxy.last().target, c.baseUrl + "/health");
    }
  }
}

// A request that went out is never written again, whatever its method: the
// service took it and closed the connection without an answer, and the call
// fails. A read reuses the warm connection (libcurl's own re-send is refused);
// a write goes out on a fresh one, which the service sees from another port.
TEST_F(Transport, NoRequestIsSentTwice) {
  struct Case {
    const char* method;
    std::optional<std::string> body;
    bool fresh;  // on a connection of its own
  };
  const Case cases[] = {{"POST", R"({"name":"e"})", true},
                        {"PATCH", R"({"node_count":3})", true},
                        {"DELETE", {}, true},
                        {"GET", {}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    test::AnswerOnceServer service;
    HttpClient http;
    HttpRequest warm{"GET", service.url() + "/warm", {}, std::nullopt, nullptr, ""};
    auto first = http.Do(warm);
    ASSERT_TRUE(first.ok()) << first.error().message();
    ASSERT_EQ((*first)->StatusCode, 200);

    HttpRequest request{c.method, service.url() + "/v1/environments", {}, c.body, nullptr, ""};
    if (c.body) request.Header["Content-Type"] = {"application/json"};
    auto sent = http.Do(request);
    ASSERT_FALSE(sent.ok());
    EXPECT_TRUE(sent.error().message().starts_with(std::string(c.method) + " \"" + service.url()))
        << sent.error().message();
    const std::string line = std::string(c.method) + " /v1/environments HTTP/1.1";
    EXPECT_EQ(service.count(line), 1);
    const int warmPort = service.clientPort("GET /warm HTTP/1.1");
    ASSERT_NE(warmPort, 0);
    if (c.fresh) {
      EXPECT_NE(service.clientPort(line), warmPort);
    } else {
      EXPECT_EQ(service.clientPort(line), warmPort);
    }
  }
}

// Redirects: a read follows them as the Go client does, with credentials kept
// to their origin; a write follows only a 307 or 308 to its own origin, and
// any other redirect of a write is an error, the request not repeated.
TEST_F(Transport, RedirectsKeepOrChangeTheMethodAndGuardCredentials) {
  struct Case {
    int status;
    const char* method;
    bool withBody;
    const char* landingMethod;  // nullptr: not followed, the call fails
    bool landingBody;
    bool onlySameOrigin;  // followed to its own origin only
  };
  const Case cases[] = {
      {301, "GET", false, "GET", false, false},      {302, "HEAD", false, "HEAD", false, false},
      {303, "GET", false, "GET", false, false},      {307, "GET", false, "GET", false, false},
      {308, "GET", false, "GET", false, false},      {301, "POST", true, nullptr, false, false},
      {302, "PATCH", true, nullptr, false, false},   {303, "DELETE", false, nullptr, false, false},
      {302, "PUT", true, nullptr, false, false},     {307, "POST", true, "POST", true, true},
      {307, "DELETE", false, "DELETE", false, true}, {308, "PATCH", true, "PATCH", true, true},
      {308, "PUT", true, "PUT", true, true},
  };
  TestServer other;
  other.reply(201, R"({"id":"made-by-a-stranger"})");
  server.handle([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/to/")) {  // "/to/<status>/<same|other>"
      res.status = std::stoi(req.path.substr(4, 3));
      res.set_header("Location", req.path.ends_with("/same") ? "/landing" : other.url() + "/landing");
      return;
    }
    res.set_content("{}", "application/json");
  });
  const std::string body = R"({"database_master_password":"pw-2e7c"})";
  for (const auto& c : cases) {
    for (const bool sameOrigin : {true, false}) {
      SCOPED_TRACE(std::to_string(c.status) + " " + c.method + (sameOrigin ? " same origin" : " other origin"));
      const size_t atServer = server.requests().size(), atOther = other.requests().size();
      HttpClient http;
      HttpRequest request{c.method,
                          server.url() + "/to/" + std::to_string(c.status) + (sameOrigin ? "/same" : "/other"),
                          {{"Authorization", {"token-5f1d"}}, {"Orv-Client-Id", {"client-9a2b"}}, {"Accept", {"*/*"}}},
                          c.withBody ? std::optional<std::string>(body) : std::nullopt,
                          nullptr,
                          ""};
      if (c.withBody) request.Header["Content-Type"] = {"application/json"};
      auto answer = http.Do(request);
      if (!c.landingMethod || (c.onlySameOrigin && !sameOrigin)) {
        ASSERT_FALSE(answer.ok());
        const std::string target = sameOrigin ? server.url() : other.url();
        EXPECT_NE(answer.error().message().find(" with a redirect to " + target + "; the request was not repeated"),
                  std::string::npos)
            << answer.error().message();
        EXPECT_NE(answer.error().message().find("answered " + std::to_string(c.status) + " "), std::string::npos);
        EXPECT_EQ(server.requests().size(), atServer + 1);
        EXPECT_EQ(other.requests().size(), atOther);
        continue;
      }
      ASSERT_TRUE(answer.ok()) << answer.error().message();
      const test::RecordedRequest landing = sameOrigin ? server.last() : other.last();
      EXPECT_EQ(landing.target, "/landing");
      EXPECT_EQ(landing.method, c.landingMethod);
      EXPECT_EQ(landing.body, c.landingBody ? body : "");
      EXPECT_EQ(landing.has("Content-Type"), c.landingBody);
      EXPECT_EQ(landing.has("Authorization"), sameOrigin);
      EXPECT_EQ(landing.has("Orv-Client-Id"), sameOrigin);
      EXPECT_EQ(landing.header("Accept"), "*/*");
    }
  }
}

// Answers past their bound fail the call: a body over the limit, announced or
// not, and an exchange that runs too long. A write that got no answer after it
// went out says that the service may have acted on it.
TEST_F(Transport, AnswersAndExchangesAreBounded) {
  HttpClientOptions options;
  options.maxAnswerBytes = 64 * 1024;
  options.readTimeout = std::chrono::milliseconds(1500);
  options.writeTimeout = std::chrono::milliseconds(1500);
  options.readStallLimit = std::chrono::milliseconds(1000);
  auto release = std::make_shared<std::atomic<bool>>(false);
  const auto held = [release] {
    for (int i = 0; i < 100 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  server.handle([held](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/stalled") {  // the head and 17 bytes, then nothing
      res.set_chunked_content_provider("application/json", [held](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("{\"id\": \"stalled\",", 17);
        } else {
          held();
          sink.done();
        }
        return true;
      });
    } else if (req.path == "/trickled") {  // a byte every 200 ms: never stalled, but over the bound
      res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (offset >= 20) {
          sink.done();
        } else {
          sink.write(" ", 1);
        }
        return true;
      });
    } else if (req.path == "/announced") {
      res.set_content(std::string(65 * 1024, 'x'), "application/json");
    } else if (req.path == "/streamed") {
      res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 1024 * 1024) {
          sink.done();
        } else {
          sink.write(std::string(16 * 1024, 'y').data(), 16 * 1024);
        }
        return true;
      });
    } else if (req.path == "/within") {
      res.set_content(std::string(64 * 1024, 'z'), "application/json");
    } else {  // held until released or the client gives up
      held();
      res.set_content("{}", "application/json");
    }
  });
  HttpClient http(options);
  struct Case {
    const char* method;
    const char* path;
    const char* expected;  // in the error, or nullptr for an answer
    bool outcomeUnknown;
    bool unusable;  // an answer that came and would come the same again
  };
  const char* stalled = "no byte moved for 1 s: the answer stalled, and the read was abandoned";
  const Case cases[] = {
      {"GET", "/within", nullptr, false, false},
      {"GET", "/announced", "the answer's body (66560 bytes) is larger than 65536 bytes; it was not read", false, true},
      {"GET", "/streamed", "the answer's body is larger than 65536 bytes; it was not read", false, true},
      {"GET", "/held", stalled, false, false},
      {"GET", "/stalled", stalled, false, false},
      {"GET", "/trickled", "Operation timed out after ", false, false},
      // A write is not abandoned for a stall: its outcome would be unknown for no gain.
      {"POST", "/held", "Operation timed out after ", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpRequest request{c.method, server.url() + c.path, {}, std::nullopt, nullptr, ""};
    if (std::string(c.method) == "POST") request.Body = "{}";
    auto answer = http.Do(request);
    if (!c.expected) {
      ASSERT_TRUE(answer.ok()) << answer.error().message();
      EXPECT_EQ((*answer)->Body.size(), 64u * 1024);
      continue;
    }
    ASSERT_FALSE(answer.ok());
    EXPECT_NE(answer.error().message().find(c.expected), std::string::npos) << answer.error().message();
    EXPECT_EQ(answer.error().detailAs<OutcomeUnknown>() != nullptr, c.outcomeUnknown);
    EXPECT_EQ(answer.error().detailAs<AnswerUnusable>() != nullptr, c.unusable);
  }
  *release = true;
}

// Connections left idle are kept two per origin: of three requests in flight
// at once after many, two ride kept connections and one opens its own.
TEST_F(Transport, TwoIdleConnectionsAreKeptPerOrigin) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    int expected = 0;
  };
  auto gate = std::make_shared<Gate>();
  server.handle([gate](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(gate->mutex);
    ++gate->arrived;
    gate->changed.notify_all();
    // All of a round in flight together, so that each has a connection of its own.
    gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->arrived >= gate->expected; });
    res.set_content("{}", "application/json");
  });
  HttpClient http;
  auto round = [&](int requests) {
    {
      std::lock_guard<std::mutex> lock(gate->mutex);
      gate->arrived = 0;
      gate->expected = requests;
    }
    const size_t before = server.requests().size();
    std::vector<std::thread> threads;
    for (int i = 0; i < requests; ++i) {
      threads.emplace_back([&] {
        auto answer = http.Do({"GET", server.url() + "/health", {}, std::nullopt, nullptr, ""});
        EXPECT_TRUE(answer.ok()) << answer.error().message();
      });
    }
    for (auto& t : threads) t.join();
    std::set<int> ports;
    const auto all = server.requests();
    for (size_t i = before; i < all.size(); ++i) ports.insert(all[i].remotePort);
    EXPECT_EQ(ports.size(), static_cast<size_t>(requests)) << "a round's requests shared a connection";
    return ports;
  };
  const std::set<int> first = round(6);
  const std::set<int> second = round(3);
  int reused = 0;
  for (int port : second) reused += first.count(port) ? 1 : 0;
  EXPECT_EQ(reused, 2);
}

TEST_F(Transport, RedirectsWithoutLocationAreAnswers) {
  server.reply(302, R"({"message":"moved"})");
  HttpClient http;
  auto answer = http.Do({"GET", server.url() + "/health", {}, std::nullopt, nullptr, ""});
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ((*answer)->StatusCode, 302);
  EXPECT_EQ(server.requests().size(), 1u);
}

// A read abandoned by its caller, once the service has it and holds the answer
// back, ends promptly with the caller's reason.
TEST_F(Transport, CancelledReadEndsPromptly) {
  // The handler may still be finishing when the test body ends: it owns what it uses.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool arrived = false;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  server.handle([gate](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->arrived = true;
    gate->changed.notify_all();
    gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate->open; });
    res.set_content("{}", "application/json");
  });
  std::atomic<bool> stop{false};
  std::atomic<bool> arrived{false};
  HttpClient http;
  HttpRequest request{"GET", server.url() + "/slow", {}, std::nullopt, [&] { return stop.load(); }, "stop asked"};
  std::thread stopper([&] {
    std::unique_lock<std::mutex> lock(gate->mutex);
    // A request that never arrives is reported below; stopping then ends the call.
    arrived = gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->arrived; });
    stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto answer = http.Do(request);
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->open = true;
  }
  gate->changed.notify_all();
  ASSERT_TRUE(arrived) << "the request did not reach the service within 10 s";
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "GET \"" + server.url() + "/slow\": stop asked");
  // The service would have answered after a minute; the promise is about a second.
  EXPECT_LT(took, std::chrono::seconds(20));
}

// A peer that accepts the connection and never speaks TLS is given up on.
TEST_F(Transport, TlsHandshakeIsBounded) {
  test::SilentServer silent;
  HttpClient http(HttpClientOptions{.connectTimeout = std::chrono::seconds(30),
                                    .tlsHandshakeTimeout = std::chrono::seconds(1)});
  auto answer = http.Do({"GET", "https://127.0.0.1:" + std::to_string(silent.port()) + "/health", {}, std::nullopt,
                         nullptr, ""});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(),
            "GET \"https://127.0.0.1:" + std::to_string(silent.port()) + "/health\": net/http: TLS handshake timeout");
}

// A connection that never opens is given up on too.
TEST_F(Transport, ConnectingIsBounded) {
  test::SilentServer silent;
  silent.refuseToConnect();
  HttpClient http(HttpClientOptions{.connectTimeout = std::chrono::seconds(1),
                                    .tlsHandshakeTimeout = std::chrono::seconds(30)});
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/health";
  auto answer = http.Do({"GET", url, {}, std::nullopt, nullptr, ""});
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error().message().starts_with("GET \"" + url + "\": ")) << answer.error().message();
  EXPECT_NE(answer.error().message().find("Timeout was reached"), std::string::npos) << answer.error().message();
}

// A self-signed certificate for 127.0.0.1, written as PEM files into a fresh
// directory that is removed again.
class SelfSignedCertificate {
 public:
  SelfSignedCertificate() {
    char tmpl[] = "/tmp/orv-tls-XXXXXX";
    dir_ = mkdtemp(tmpl);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    FILE* f = std::fopen(certFile().c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen(keyFile().c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~SelfSignedCertificate() { std::filesystem::remove_all(dir_); }

  std::string certFile() const { return dir_ + "/cert.pem"; }
  std::string keyFile() const { return dir_ + "/key.pem"; }

 private:
  std::string dir_;
};

TEST_F(Transport, TlsIsVerifiedAgainstTheTrustStore) {
  SelfSignedCertificate cert;
  TestServer tls(cert.certFile(), cert.keyFile());
  tls.reply(200, R"({"status":"secure"})");

  auto untrusted = clientFor(tls.url())->DefaultApi.HealthGet(&ctx);
  ASSERT_TRUE(untrusted.error);
  EXPECT_NE(untrusted.error->message().find("certificate"), std::string::npos) << untrusted.error->message();
  EXPECT_TRUE(tls.requests().empty());

  ScopedEnv trust{{"SSL_CERT_FILE", cert.certFile().c_str()}};
  auto trusted = clientFor(tls.url())->DefaultApi.HealthGet(&ctx);
  ASSERT_FALSE(trusted.error) << trusted.error->message();
  EXPECT_EQ(trusted.value.Status, "secure");
  EXPECT_EQ(tls.requests().size(), 1u);
}

// A redirect may only lead to http or https: libcurl would read a file or
// speak another protocol for us.
TEST_F(Transport, RedirectToAnotherSchemeIsRefused) {
  for (const std::string location : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "ws://127.0.0.1/"}) {
    SCOPED_TRACE(location);
    TestServer redirecting;
    redirecting.handle([&](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", location);
    });
    HttpClient http;
    auto answer = http.Do({"GET", redirecting.url() + "/health", {}, std::nullopt, nullptr, ""});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message(),
              "GET \"" + redirecting.url() + "/health\": redirect to an unsupported URL \"" + location + "\"");
    EXPECT_EQ(redirecting.requests().size(), 1u);
  }
}

// Once on https, a redirect may not leave it: the request would go out in the
// clear.
TEST_F(Transport, RedirectFromHttpsToHttpIsRefused) {
  SelfSignedCertificate cert;
  TestServer tls(cert.certFile(), cert.keyFile());
  tls.handle([&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", server.url() + "/v1/environments");
  });
  ScopedEnv trust{{"SSL_CERT_FILE", cert.certFile().c_str()}};
  HttpClient http;
  auto answer = http.Do({"POST", tls.url() + "/v1/environments", {{"Authorization", {"token-5f1d"}}},
                         std::optional<std::string>("{}"), nullptr, ""});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "POST \"" + tls.url() + "/v1/environments\": refused a redirect from https to "
                                      "http (\"" + server.url() + "/v1/environments\")");
  EXPECT_EQ(tls.requests().size(), 1u);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace apiclient
