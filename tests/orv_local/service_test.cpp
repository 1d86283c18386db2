// Service-wide behaviour: open endpoints, OPTIONS, routing errors, limits,
// persistence, concurrency and TLS.
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/pem.h>

#include <set>
#include <thread>

#include "tests/orv_local/support.h"

namespace orv::local::testing {
namespace {

using ServiceWideTest = ServiceTest;

TEST_F(ServiceWideTest, HealthAndDocumentationNeedNoCredentials) {
  Answer health = Send("GET", "/health", "", false);
  EXPECT_EQ(health.status, 200);
  // The extra parentheses keep the macro from splitting the braced value at its comma.
  EXPECT_EQ(health.Json(), (json{{"status", "ok"}}));
  Answer docs = Send("GET", "/documentation", "", false);
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.content_type, "application/json");
  EXPECT_TRUE(docs.Json()["endpoints"].is_array());
  // The counterpart to the open paths: the same call without credentials is refused under /v1.
  EXPECT_EQ(Send("GET", "/v1/defaults", "", false).status, 401);
}

TEST_F(ServiceWideTest, DefaultsAndInit) {
  const json defaults = Send("GET", "/v1/defaults").Json();
  EXPECT_TRUE(defaults["vertica"]["versions"].is_array());
  EXPECT_TRUE(defaults["vertica"]["tool_commands"][0].contains("operation"));
  EXPECT_NE(std::find(defaults["aws"]["instance_types"].begin(),
                      defaults["aws"]["instance_types"].end(), "m4.large"),
            defaults["aws"]["instance_types"].end());
  const json init = Send("GET", "/v1/environments/init").Json();
  // The URL has to carry the address the service really listens on, port included.
  EXPECT_EQ(init["instructions_url"], service_->base_url() + "/documentation");
  EXPECT_FALSE(init["template"].get<std::string>().empty());
}

// OPTIONS answers every path (placeholders included) with the allowed methods.
TEST_F(ServiceWideTest, OptionsListAllowedMethods) {
  // The allow lists are JSON arrays, which compare in order, so the sequence of the methods is
  // checked too. Two strings in braces still make an array; the library builds an object only when
  // each element is itself a pair.
  struct Case {
    const char* path;
    json allow;
  };
  // No environment, cluster or licence exists in this test, so e1, c1 and l1 show that OPTIONS
  // answers by route without looking up a record. %7B and %7D are encoded braces: the path then
  // holds a literal {environment}.
  const Case cases[] = {
      {"/v1/environments", {"GET", "POST", "OPTIONS"}},
      {"/v1/environments/e1", {"GET", "DELETE", "OPTIONS"}},
      {"/v1/environments/e1/token", {"PUT", "OPTIONS"}},
      {"/v1/environments/e1/clusters", {"GET", "POST", "OPTIONS"}},
      {"/v1/environments/e1/clusters/c1", {"GET", "PATCH", "DELETE", "OPTIONS"}},
      {"/v1/environments/%7Benvironment%7D/clusters/%7Bcluster%7D/command", {"POST", "OPTIONS"}},
      {"/v1/environments/%7Benvironment%7D/clusters/%7Bcluster%7D/command/%7Bcommand%7D",
       {"GET", "OPTIONS"}},
      {"/v1/client/token", {"PUT", "OPTIONS"}},
      {"/v1/licenses", {"GET", "POST", "OPTIONS"}},
      {"/v1/licenses/l1", {"GET", "DELETE", "OPTIONS"}},
      {"/v1/defaults", {"GET", "OPTIONS"}},
      {"/health", {"GET", "OPTIONS"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = Send("OPTIONS", c.path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.Json(), (json{{"allow", c.allow}}));
  }
}

TEST_F(ServiceWideTest, RoutingAndTransportErrorsAnswerWithErrorRecords) {
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    std::string content_type;
    int status;
  };
  // The oversized body is 1 MiB plus one byte. The long path is still routed and ends as an
  // unknown licence, hence 404.
  const Case cases[] = {
      {"unknown path", "GET", "/v2/nothing", "", "", 404},
      {"wrong method", "PUT", "/v1/licenses", "{}", "application/json", 405},
      {"unsupported method", "TRACE", "/v1/licenses", "", "", 405},
      {"text body", "POST", "/v1/licenses", "name=x", "text/plain", 415},
      {"oversized body", "POST", "/v1/licenses", std::string((1 << 20) + 1, ' '), "application/json", 413},
      {"long path", "GET", "/v1/licenses/" + std::string(6000, 'x'), "", "", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers = {{"Authorization", kToken}, {"Orv-Client-Id", kClientId}};
    // Cases with an empty content type send no such header of their own.
    if (!c.content_type.empty()) headers.emplace("Content-Type", c.content_type);
    Answer a = SendWith(c.method, c.path, headers, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_FALSE(a.Message().empty()) << a.body;
  }
  Answer wrong = Send("DELETE", "/v1/licenses");
  EXPECT_EQ(wrong.status, 405);
  auto allow = wrong.headers.find("Allow");
  ASSERT_NE(allow, wrong.headers.end());
  EXPECT_EQ(allow->second, "GET, POST, OPTIONS");
  // None of the refused requests may have stored a licence.
  EXPECT_EQ(Send("GET", "/v1/licenses").Json(), json::array());
}

// Everything committed is there after a restart on the same database file.
TEST_F(ServiceWideTest, RestartKeepsEverything) {
  const std::string env = CreateEnvironment("persisted");
  const std::string licence = CreateLicense("kept");
  json body = ClusterBody();
  body["license_id"] = licence;
  const std::string cluster = CreateCluster(env, body);
  // The cluster is destroyed before the restart, so that its final state, and not just its
  // creation, has to survive.
  ASSERT_EQ(Send("DELETE", ClusterPath(env, cluster)).status, 202);
  // The whole record is kept for comparison, so a field that changed or got lost over the restart
  // shows up.
  const json before = Send("GET", ClusterPath(env, cluster)).Json();
  Restart();
  EXPECT_EQ(Send("GET", "/v1/environments/" + env).Json()["name"], "persisted");
  EXPECT_EQ(Send("GET", "/v1/licenses/" + licence).Json()["name"], "kept");
  EXPECT_EQ(Send("GET", ClusterPath(env, cluster)).Json(), before);
  EXPECT_EQ(before["latest_event"]["cluster"]["state"], 900);
}

// Concurrent creations lose nothing, and exactly one of many racing for a name wins.
TEST_F(ServiceWideTest, ConcurrentCreationsAreSafe) {
  constexpr int kThreads = 6;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  // Sized before the threads start, so the outer vector never moves and each thread appends to its
  // own list without a lock.
  std::vector<std::vector<int>> statuses(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "env-" + std::to_string(t) + "-" + std::to_string(i);
        statuses[t].push_back(Send("POST", "/v1/environments", json{{"name", name}}.dump()).status);
        statuses[t].push_back(Send("POST", "/v1/environments", json{{"name", "contested"}}.dump()).status);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int created = 0;
  int conflicts = 0;
  for (const auto& list : statuses) {
    for (int status : list) {
      // A status other than 201 or 409 adds to neither sum, so it makes the totals below fall
      // short.
      created += status == 201;
      conflicts += status == 409;
    }
  }
  // The 6 threads send 30 unique names and 30 times "contested": 30 + 1 requests create a record
  // and the other 29 conflict.
  EXPECT_EQ(created, kThreads * kEach + 1);
  EXPECT_EQ(conflicts, kThreads * kEach - 1);
  const json all = Send("GET", "/v1/environments").Json();
  std::set<std::string> names;
  for (const json& env : all) names.insert(env["name"].get<std::string>());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach + 1));
  // A name stored twice would shrink the set below the list's 31 records.
  EXPECT_EQ(names.size(), all.size());
}

TEST_F(ServiceWideTest, RefusesNonLoopbackAndMissingCredentials) {
  // Both attempts work on copies of the options, so the fixture's own service and settings stay as
  // they are.
  ServiceOptions remote = options_;
  remote.host = "0.0.0.0";
  auto refused = Service::Start(remote);
  ASSERT_FALSE(refused.ok());
  // The refusal has to name the option that permits such a host.
  EXPECT_NE(refused.error().message().find("--allow-remote"), std::string::npos);
  ServiceOptions anonymous = options_;
  anonymous.token.clear();
  EXPECT_FALSE(Service::Start(anonymous).ok());
}

// The body limit to the byte, on either listener: a body of exactly the limit
// is read and served, one byte more is refused.
TEST_F(ServiceWideTest, BodyLimitIsExactOnBothListeners) {
  // The sizes and statuses below rest on a limit of 1048576 bytes, so a changed default in the
  // fixture stops the test here.
  ASSERT_EQ(options_.max_body_bytes, size_t{1} << 20);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    options_.tls = tls;
    // The service starts anew on the same database file, so licences from the plain round are
    // still there in the TLS round. The client is made afterwards, because address and certificate
    // path belong to the new service.
    Restart();
    httplib::Client client(service_->base_url());
    if (tls) {
      // The certificate is self-signed, so it serves as its own authority.
      client.set_ca_cert_path(service_->cert_path().c_str());
      client.enable_server_certificate_verification(true);
    }
    client.set_read_timeout(30);
    const httplib::Headers headers = {{"Authorization", kToken}, {"Orv-Client-Id", kClientId}};
    for (const auto& [over, status] : {std::pair{size_t{0}, 201}, std::pair{size_t{1}, 413}}) {
      SCOPED_TRACE("limit + " + std::to_string(over));
      // The name differs for each listener and size; a repeated one would be answered with 409
      // instead of 201.
      const std::string head = json{{"name", std::string(tls ? "tls-" : "plain-") + std::to_string(over)}}.dump();
      // Drops the closing brace of the dumped object and opens a content string in its place,
      // which the suffix later closes. For "plain-0" the prefix has 29 bytes and the suffix 2, so
      // at the limit 1048576 - 31 = 1048545 filler bytes are needed.
      const std::string prefix = head.substr(0, head.size() - 1) + ",\"content\":\"";
      const std::string suffix = "\"}";
      const std::string body =
          prefix + std::string(options_.max_body_bytes + over - prefix.size() - suffix.size(), 'x') + suffix;
      ASSERT_EQ(body.size(), options_.max_body_bytes + over);
      auto answer = client.Post("/v1/licenses", headers, body, "application/json");
      // A refused body must still get a readable answer, not just a broken connection.
      ASSERT_TRUE(answer) << httplib::to_string(answer.error());
      EXPECT_EQ(answer->status, status) << answer->body.substr(0, 200);
    }
  }
}

// With TLS the service writes its self-signed certificate next to the database;
// a client that trusts that file connects to 127.0.0.1 with verification on.
TEST_F(ServiceWideTest, ServesTlsWithGeneratedCertificate) {
  options_.tls = true;
  Restart();
  ASSERT_EQ(service_->base_url().rfind("https://127.0.0.1:", 0), 0u);
  EXPECT_EQ(service_->cert_path(), options_.db_path + ".cert.pem");
  httplib::SSLClient client("127.0.0.1", std::stoi(service_->base_url().substr(18)));
  client.set_ca_cert_path(service_->cert_path().c_str());
  client.enable_server_certificate_verification(true);
  auto health = client.Get("/health");
  ASSERT_TRUE(health) << httplib::to_string(health.error());
  EXPECT_EQ(health->status, 200);

  FILE* file = std::fopen(service_->cert_path().c_str(), "r");
  ASSERT_NE(file, nullptr);
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  // Closed before the result is checked, because a failed ASSERT leaves the test at once.
  std::fclose(file);
  ASSERT_NE(cert, nullptr);
  // These functions return 1 for a match, 0 for none and a negative number on error, so the result
  // is compared with 1 and not just taken as true.
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  // The key still belongs to the certificate and is released with it; it must not be freed
  // separately or used after X509_free.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  X509_free(cert);
}

}  // namespace
}  // namespace orv::local::testing
