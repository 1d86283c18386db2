// The HTTP layer: header lines, redirects, proxies from the environment and TLS
// verification.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "tests/apiclient/test_server.h"

namespace apiclient {
namespace {

using test::TestServer;

// Sets (or, for a null value, unsets) environment variables for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<std::string, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        setenv(name.c_str(), value, 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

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

struct ProxyCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;  // "{proxy}" stands for the proxy's URL
  bool viaProxy;
};

TEST_F(Transport, ProxiesComeFromTheEnvironment) {
  TestServer proxy;
  proxy.reply(200, R"({"status":"proxied"})");
  server.reply(200, R"({"status":"direct"})");
  const ProxyCase cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", "{proxy}"}}, true},
      {"http_proxy", {{"http_proxy", "{proxy}"}}, true},
      {"NO_PROXY names the host", {{"HTTP_PROXY", "{proxy}"}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"no_proxy names the host", {{"HTTP_PROXY", "{proxy}"}, {"no_proxy", "example.com,127.0.0.1"}}, false},
      {"NO_PROXY names another host", {{"HTTP_PROXY", "{proxy}"}, {"NO_PROXY", "example.com"}}, true},
      {"HTTPS_PROXY is for https URLs only", {{"HTTPS_PROXY", "{proxy}"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client reads the settings when it is made; the fixture restores them.
    for (const auto& [name, value] : c.env) setenv(name.c_str(), (value == "{proxy}" ? proxy.url() : value).c_str(), 1);
    auto client = clientFor(server.url());
    for (const auto& [name, value] : c.env) unsetenv(name.c_str());

    const std::size_t proxied = proxy.requests().size(), direct = server.requests().size();
    auto r = client->DefaultApi.HealthGet(&ctx);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.value.Status, c.viaProxy ? "proxied" : "direct");
    EXPECT_EQ(proxy.requests().size(), proxied + c.viaProxy);
    EXPECT_EQ(server.requests().size(), direct + !c.viaProxy);
    if (c.viaProxy) {
      EXPECT_EQ(proxy.last().target, server.url() + "/health");
    }
  }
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

}  // namespace
}  // namespace apiclient
