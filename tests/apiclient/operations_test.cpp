// The operations against a loopback server: the requests they send and how
// they turn each kind of answer into results.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "apiclient/client.h"
#include "base/log.h"
#include "provider/api_error.h"
#include "tests/apiclient/test_server.h"

namespace apiclient {
namespace {

using test::RecordedRequest;
using test::TestServer;

// What a call gave, in a form that does not depend on the result type.
struct Outcome {
  std::optional<orv::Error> error;
  std::shared_ptr<ApiResponse> response;
  std::string value;  // the result's record dump
};

template <class T>
Outcome outcome(const ApiResult<T>& r) {
  return {r.error, r.response, Dump(r.value)};
}

using Call = std::function<Outcome(DefaultApiService&, const RequestContext*)>;

template <class Opts>
const Opts* withClientId() {
  static const Opts opts = [] {
    Opts o;
    o.OrvClientId = "cid";
    return o;
  }();
  return &opts;
}

const std::string kToken = "tok";

class Operations : public ::testing::Test {
 protected:
  Operations() {
    cfg->BasePath = server.url();
    cfg->HTTPClient = std::make_shared<HttpClient>();  // its connections close before the server stops
    client = NewAPIClient(cfg);
  }

  Outcome run(const Call& call) { return call(client->DefaultApi, &ctx); }

  TestServer server;
  std::shared_ptr<Configuration> cfg = NewConfiguration();
  std::shared_ptr<APIClient> client;
  RequestContext ctx;  // carries nothing, as the provider's does
};

struct RequestCase {
  const char* name;
  Call call;
  const char* method;
  const char* target;
  const char* body;  // "" for none
  bool authorization;
  bool clientId;
  const char* answer = "{}";
};

std::vector<RequestCase> RequestCases() {
  using A = DefaultApiService;
  using C = const RequestContext*;
  return {
      {"list environments", [](A& a, C c) { return outcome(a.V1EnvironmentsGet(c, kToken, withClientId<V1EnvironmentsGetOpts>())); },
       "GET", "/v1/environments", "", true, true, "[]"},
      {"create environment",
       [](A& a, C c) { return outcome(a.V1EnvironmentsPost(c, kToken, {"env", "arn:x"}, withClientId<V1EnvironmentsPostOpts>())); },
       "POST", "/v1/environments", "{\"name\":\"env\",\"aws_iam_role_arn\":\"arn:x\"}\n", true, true},
      {"init", [](A& a, C c) { return outcome(a.V1EnvironmentsInitGet(c, kToken, withClientId<V1EnvironmentsInitGetOpts>())); },
       "GET", "/v1/environments/init", "", true, true},
      {"environments options",
       [](A& a, C c) { return outcome(a.V1EnvironmentsOptions(c, kToken, withClientId<V1EnvironmentsOptionsOpts>())); },
       "OPTIONS", "/v1/environments", "", true, true},
      {"read environment with a blank and a slash in its id",
       [](A& a, C c) { return outcome(a.V1EnvironmentsEnvironmentGet(c, "a b/c", kToken, withClientId<V1EnvironmentsEnvironmentGetOpts>())); },
       "GET", "/v1/environments/a+b%2Fc", "", true, true},
      {"delete environment",
       [](A& a, C c) { return outcome(a.V1EnvironmentsEnvironmentDelete(c, "e", kToken, withClientId<V1EnvironmentsEnvironmentDeleteOpts>())); },
       "DELETE", "/v1/environments/e", "", true, true},
      {"environment options",
       [](A& a, C c) { return outcome(a.V1EnvironmentsEnvironmentOptions(c, "e", kToken, withClientId<V1EnvironmentsEnvironmentOptionsOpts>())); },
       "OPTIONS", "/v1/environments/e", "", true, true},
      {"renew environment token",
       [](A& a, C c) { return outcome(a.V1EnvironmentsEnvironmentTokenPut(c, "e", kToken, withClientId<V1EnvironmentsEnvironmentTokenPutOpts>())); },
       "PUT", "/v1/environments/e/token", "", true, true},
      {"environment token options",
       [](A& a, C c) { return outcome(a.V1EnvironmentsEnvironmentTokenOptions(c, "e", kToken, withClientId<V1EnvironmentsEnvironmentTokenOptionsOpts>())); },
       "OPTIONS", "/v1/environments/e/token", "", true, true},
      {"renew client token", [](A& a, C c) { return outcome(a.V1ClientTokenPut(c, kToken, withClientId<V1ClientTokenPutOpts>())); },
       "PUT", "/v1/client/token", "", true, true},
      {"client token options",
       [](A& a, C c) { return outcome(a.V1ClientTokenOptions(c, kToken, withClientId<V1ClientTokenOptionsOpts>())); },
       "OPTIONS", "/v1/client/token", "", true, true},
      {"list active clusters",
       [](A& a, C c) {
         V1EnvironmentsEnvironmentClustersGetOpts opts{"cid", "true"};
         return outcome(a.V1EnvironmentsEnvironmentClustersGet(c, "e", kToken, &opts));
       },
       "GET", "/v1/environments/e/clusters?only_show_active=true", "", true, true, "[]"},
      {"create cluster",
       [](A& a, C c) {
         V1ClusterCreate body;
         body.Name = "c";
         return outcome(a.V1EnvironmentsEnvironmentClustersPost(c, "e", kToken, body, withClientId<V1EnvironmentsEnvironmentClustersPostOpts>()));
       },
       "POST", "/v1/environments/e/clusters",
       "{\"name\":\"c\",\"node_count\":0,\"storage_size\":0,\"aws_instance_type\":\"\",\"vertica_version\":\"\","
       "\"use_aws_spot_instances\":false,\"enable_backups\":false,\"aws_vpc_id\":\"\",\"aws_subnet_id\":\"\","
       "\"aws_region\":\"\",\"database_name\":\"\",\"database_master_password\":\"\"}\n",
       true, true},
      {"clusters options",
       [](A& a, C c) { return outcome(a.V1EnvironmentsEnvironmentClustersOptions(c, "e", kToken, withClientId<V1EnvironmentsEnvironmentClustersOptionsOpts>())); },
       "OPTIONS", "/v1/environments/e/clusters", "", true, true},
      {"read cluster: the cluster id comes first and is escaped",
       [](A& a, C c) { return outcome(a.V1EnvironmentsEnvironmentClustersClusterGet(c, "cl/1", "env", kToken, withClientId<V1EnvironmentsEnvironmentClustersClusterGetOpts>())); },
       "GET", "/v1/environments/env/clusters/cl%2F1", "", true, true},
      {"read cluster with the arguments swapped addresses another path",
       [](A& a, C c) { return outcome(a.V1EnvironmentsEnvironmentClustersClusterGet(c, "env", "cl/1", kToken, withClientId<V1EnvironmentsEnvironmentClustersClusterGetOpts>())); },
       "GET", "/v1/environments/cl%2F1/clusters/env", "", true, true},
      {"change cluster",
       [](A& a, C c) { return outcome(a.V1EnvironmentsEnvironmentClustersClusterPatch(c, "cl", "e", kToken, {4, false}, withClientId<V1EnvironmentsEnvironmentClustersClusterPatchOpts>())); },
       "PATCH", "/v1/environments/e/clusters/cl", "{\"node_count\":4,\"protected_delete\":false}\n", true, true},
      {"delete cluster",
       [](A& a, C c) { return outcome(a.V1EnvironmentsEnvironmentClustersClusterDelete(c, "cl", "e", kToken, withClientId<V1EnvironmentsEnvironmentClustersClusterDeleteOpts>())); },
       "DELETE", "/v1/environments/e/clusters/cl", "", true, true},
      {"cluster options",
       [](A& a, C c) { return outcome(a.V1EnvironmentsEnvironmentClustersClusterOptions(c, "cl", "e", kToken, withClientId<V1EnvironmentsEnvironmentClustersClusterOptionsOpts>())); },
       "OPTIONS", "/v1/environments/e/clusters/cl", "", true, true},
      {"run command",
       [](A& a, C c) { return outcome(a.V1EnvironmentsEnvironmentClustersClusterCommandPost(c, "cl", "e", kToken, {"SELECT 1", "run"}, withClientId<V1EnvironmentsEnvironmentClustersClusterCommandPostOpts>())); },
       "POST", "/v1/environments/e/clusters/cl/command", "{\"command\":\"SELECT 1\",\"action\":\"run\"}\n", true, true},
      {"command options keep their placeholders",
       [](A& a, C c) { return outcome(a.V1EnvironmentsEnvironmentClustersClusterCommandOptions(c, kToken, withClientId<V1EnvironmentsEnvironmentClustersClusterCommandOptionsOpts>())); },
       "OPTIONS", "/v1/environments/%7Benvironment%7D/clusters/%7Bcluster%7D/command", "", true, true},
      {"check command",
       [](A& a, C c) { return outcome(a.V1EnvironmentsEnvironmentClustersClusterCommandCommandGet(c, "cl", "e", "cmd 1", kToken, withClientId<V1EnvironmentsEnvironmentClustersClusterCommandCommandGetOpts>())); },
       "GET", "/v1/environments/e/clusters/cl/command/cmd+1", "", true, true},
      {"command check options keep their placeholders",
       [](A& a, C c) { return outcome(a.V1EnvironmentsEnvironmentClustersClusterCommandCommandOptions(c, kToken, withClientId<V1EnvironmentsEnvironmentClustersClusterCommandCommandOptionsOpts>())); },
       "OPTIONS", "/v1/environments/%7Benvironment%7D/clusters/%7Bcluster%7D/command/%7Bcommand%7D", "", true, true},
      {"list licences", [](A& a, C c) { return outcome(a.V1LicensesGet(c, kToken, withClientId<V1LicensesGetOpts>())); },
       "GET", "/v1/licenses", "", true, true, "[]"},
      {"upload licence",
       [](A& a, C c) { return outcome(a.V1LicensesPost(c, kToken, {"l", "<content>"}, withClientId<V1LicensesPostOpts>())); },
       "POST", "/v1/licenses", "{\"name\":\"l\",\"content\":\"\\u003ccontent\\u003e\"}\n", true, true},
      {"licences options", [](A& a, C c) { return outcome(a.V1LicensesOptions(c, kToken, withClientId<V1LicensesOptionsOpts>())); },
       "OPTIONS", "/v1/licenses", "", true, true},
      {"read licence with a blank and non-ASCII in its id",
       [](A& a, C c) { return outcome(a.V1LicensesLicenseGet(c, "my lic\xc3\xa9", kToken, withClientId<V1LicensesLicenseGetOpts>())); },
       "GET", "/v1/licenses/my+lic%C3%A9", "", true, true},
      {"delete licence",
       [](A& a, C c) { return outcome(a.V1LicensesLicenseDelete(c, "l", kToken, withClientId<V1LicensesLicenseDeleteOpts>())); },
       "DELETE", "/v1/licenses/l", "", true, true},
      {"licence options",
       [](A& a, C c) { return outcome(a.V1LicensesLicenseOptions(c, "l", kToken, withClientId<V1LicensesLicenseOptionsOpts>())); },
       "OPTIONS", "/v1/licenses/l", "", true, true},
      {"defaults", [](A& a, C c) { return outcome(a.V1DefaultsGet(c, kToken, withClientId<V1DefaultsGetOpts>())); },
       "GET", "/v1/defaults", "", true, true},
      {"defaults options", [](A& a, C c) { return outcome(a.V1DefaultsOptions(c, kToken, withClientId<V1DefaultsOptionsOpts>())); },
       "OPTIONS", "/v1/defaults", "", true, true},
      {"health sends only Accept", [](A& a, C c) { return outcome(a.HealthGet(c)); }, "GET", "/health", "", false, false},
      {"health options", [](A& a, C c) { return outcome(a.HealthOptions(c, kToken)); }, "OPTIONS", "/health", "", true,
       false},
      {"documentation sends only Accept", [](A& a, C c) { return outcome(a.DocumentationGet(c)); }, "GET",
       "/documentation", "", false, false},
  };
}

// Method, exact target, body bytes and the headers of every operation.
TEST_F(Operations, EachOperationSendsItsRequest) {
  for (const auto& c : RequestCases()) {
    SCOPED_TRACE(c.name);
    server.reply(200, c.answer);
    const Outcome out = run(c.call);
    ASSERT_FALSE(out.error) << out.error->message();
    const RecordedRequest r = server.last();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.values("Accept"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(r.values("User-Agent"), std::vector<std::string>{"OpenAPI-Generator/0.17.0/cpp"});
    const bool hasBody = *c.body != '\0';
    EXPECT_EQ(r.values("Content-Type"), hasBody ? std::vector<std::string>{"application/json"} : std::vector<std::string>{});
    const bool postOrPut = r.method == "POST" || r.method == "PUT";
    EXPECT_EQ(r.has("Content-Length"), hasBody || postOrPut);
    if (r.has("Content-Length")) {
      EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    }
    EXPECT_EQ(r.values("Authorization"), c.authorization ? std::vector<std::string>{kToken} : std::vector<std::string>{});
    EXPECT_EQ(r.values("Orv-Client-Id"), c.clientId ? std::vector<std::string>{"cid"} : std::vector<std::string>{});
    EXPECT_FALSE(r.has("Expect"));
    EXPECT_FALSE(r.has("Accept-Encoding"));
    EXPECT_EQ(r.headers.size(), 3u + hasBody + (hasBody || postOrPut) + c.authorization + c.clientId)
        << "Host, Accept and User-Agent, and only the headers above";
  }
}

// No options and an unset client id send no header; an empty one is still sent.
TEST_F(Operations, ClientIdFollowsTheOptions) {
  server.reply(200, "[]");
  auto& api = client->DefaultApi;
  EXPECT_FALSE(api.V1EnvironmentsEnvironmentClustersGet(&ctx, "e", kToken, nullptr).error);
  EXPECT_FALSE(server.last().has("Orv-Client-Id"));
  EXPECT_EQ(server.last().target, "/v1/environments/e/clusters");

  V1EnvironmentsEnvironmentClustersGetOpts opts;
  EXPECT_FALSE(api.V1EnvironmentsEnvironmentClustersGet(&ctx, "e", kToken, &opts).error);
  EXPECT_FALSE(server.last().has("Orv-Client-Id"));

  // The recording server drops empty header values; this one keeps the lines as sent.
  test::RawServer raw;
  client->ChangeBasePath(raw.url());
  opts.OrvClientId = "";
  opts.OnlyShowActive = "";
  EXPECT_EQ(api.V1EnvironmentsEnvironmentClustersGet(&ctx, "e", kToken, &opts).error->message(),
            "json: cannot unmarshal object into value of type []V1ClusterResponse");
  EXPECT_EQ(raw.requestLine(), "GET /v1/environments/e/clusters?only_show_active= HTTP/1.1");
  const auto lines = raw.headerLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Orv-Client-Id:"), lines.end());
}

// An APIKey in the context wins over the argument, except where the operation ignores it.
TEST_F(Operations, ApiKeyInTheContextReplacesAuthorization) {
  server.reply(200, "{}");
  auto& api = client->DefaultApi;
  RequestContext keyed;
  keyed.apiKey = APIKey{"k", "Token"};
  EXPECT_FALSE(api.V1EnvironmentsEnvironmentGet(&keyed, "e", kToken, nullptr).error);
  EXPECT_EQ(server.last().values("Authorization"), std::vector<std::string>{"Token k"});

  keyed.apiKey->Prefix = "";
  EXPECT_FALSE(api.V1DefaultsGet(&keyed, kToken, nullptr).error);
  EXPECT_EQ(server.last().values("Authorization"), std::vector<std::string>{"k"});

  EXPECT_FALSE(api.V1EnvironmentsOptions(&keyed, kToken, nullptr).error);
  EXPECT_EQ(server.last().values("Authorization"), std::vector<std::string>{kToken});

  EXPECT_FALSE(api.HealthGet(&keyed).error);
  EXPECT_FALSE(server.last().has("Authorization"));
}

TEST_F(Operations, BasePathIsReadOnEveryCall) {
  server.reply(200, "{}");
  client->ChangeBasePath(server.url() + "/");
  EXPECT_FALSE(client->DefaultApi.V1DefaultsGet(&ctx, kToken, nullptr).error);
  EXPECT_EQ(server.last().target, "//v1/defaults");
  client->ChangeBasePath(server.url() + "/api");
  EXPECT_FALSE(client->DefaultApi.V1DefaultsGet(&ctx, kToken, nullptr).error);
  EXPECT_EQ(server.last().target, "/api/v1/defaults");
  // Braces in the base path are its own: only the operation's path takes ids.
  client->ChangeBasePath(server.url() + "/{environment}");
  EXPECT_FALSE(client->DefaultApi.V1EnvironmentsEnvironmentGet(&ctx, "e1", kToken, nullptr).error);
  EXPECT_EQ(server.last().target, "/%7Benvironment%7D/v1/environments/e1");
}

struct AnswerCase {
  const char* name;
  int status;
  std::string body;
  std::string contentType;
  Call call;
  std::string error;  // "" for success
  std::optional<std::string> model;  // the Error record's message, when one is attached
  std::string value = "";             // the result's dump, for successes
};

const Call kClusterGet = [](DefaultApiService& a, const RequestContext* c) {
  return outcome(a.V1EnvironmentsEnvironmentClustersClusterGet(c, "cl", "e", kToken, nullptr));
};
const Call kClusterPatch = [](DefaultApiService& a, const RequestContext* c) {
  return outcome(a.V1EnvironmentsEnvironmentClustersClusterPatch(c, "cl", "e", kToken, {1, true}, nullptr));
};
const Call kClusterDelete = [](DefaultApiService& a, const RequestContext* c) {
  return outcome(a.V1EnvironmentsEnvironmentClustersClusterDelete(c, "cl", "e", kToken, nullptr));
};
const Call kEnvironmentCreate = [](DefaultApiService& a, const RequestContext* c) {
  return outcome(a.V1EnvironmentsPost(c, kToken, {"env", ""}, nullptr));
};
const Call kLicenseList = [](DefaultApiService& a, const RequestContext* c) {
  return outcome(a.V1LicensesGet(c, kToken, nullptr));
};
const Call kLicenseRead = [](DefaultApiService& a, const RequestContext* c) {
  return outcome(a.V1LicensesLicenseGet(c, "l", kToken, nullptr));
};
const Call kHealth = [](DefaultApiService& a, const RequestContext* c) { return outcome(a.HealthGet(c)); };

// Every branch from an answer to the three results.
TEST_F(Operations, AnswersBecomeResults) {
  const std::string kGone = R"({"message":"gone"})";
  const std::string kEmptyCluster = Dump(V1ClusterResponse{});
  const AnswerCase cases[] = {
      {"success", 200, R"({"id":"c1","node_count":2})", "application/json", kClusterGet, "", std::nullopt,
       Dump(V1ClusterResponse{.Id = "c1", .NodeCount = 2})},
      {"success with an empty body", 204, "", "", kClusterDelete, "", std::nullopt, "map[]"},
      {"accepted with an empty body", 202, "", "application/json", kClusterDelete, "", std::nullopt, "map[]"},
      {"created, decoded like 200", 201, R"({"id":"env-1","api_token":"t"})", "application/json", kEnvironmentCreate,
       "", std::nullopt, Dump(V1EnvironmentCreate201{.Id = "env-1", .ApiToken = "t"})},
      {"free-form answer", 200, R"({"allow":["GET","OPTIONS"],"n":1})", "application/json",
       [](DefaultApiService& a, const RequestContext* c) { return outcome(a.V1LicensesOptions(c, kToken, nullptr)); },
       "", std::nullopt, "map[allow:[GET OPTIONS] n:1]"},
      {"list answer", 200, R"([{"id":"a"},{"id":"b"}])", "application/json", kLicenseList, "", std::nullopt,
       "[{a   } {b   }]"},
      {"success in a content type that is neither JSON nor XML", 200, "hello", "text/plain", kClusterGet,
       "undefined response type", std::nullopt, kEmptyCluster},
      {"success without a content type", 200, R"({"id":"x"})", "", kClusterGet, "undefined response type",
       std::nullopt, kEmptyCluster},
      {"success that does not decode keeps what was read", 200, R"({"id":"c1","node_count":"two"})",
       "application/json", kClusterGet,
       "json: cannot unmarshal string into field V1ClusterResponse.node_count of type int32", std::nullopt,
       Dump(V1ClusterResponse{.Id = "c1"})},
      {"404 is not an Error status for reading a cluster", 404, kGone, "application/json", kClusterGet,
       "404 Not Found", std::nullopt, kEmptyCluster},
      {"404 is an Error status for changing a cluster", 404, kGone, "application/json", kClusterPatch,
       "404 Not Found", "gone", kEmptyCluster},
      {"404 is an Error status for deleting a cluster", 404, kGone, "application/json", kClusterDelete,
       "404 Not Found", "gone", "map[]"},
      {"404 is not an Error status for listing licences", 404, kGone, "application/json", kLicenseList,
       "404 Not Found", std::nullopt, "[]"},
      {"404 is an Error status for reading a licence", 404, kGone, "application/json", kLicenseRead, "404 Not Found",
       "gone"},
      {"listed status with an empty body gives an empty Error", 401, "", "application/json", kEnvironmentCreate,
       "401 Unauthorized", ""},
      {"listed status in a foreign content type", 500, "<h1>oops</h1>", "text/html", kEnvironmentCreate,
       "undefined response type", std::nullopt},
      {"listed status with a body that does not decode", 409, "{", "application/json", kEnvironmentCreate,
       "unexpected end of JSON input", std::nullopt},
      {"unlisted status", 502, kGone, "application/json", kEnvironmentCreate, "502 Bad Gateway", std::nullopt},
      {"health: 503 is not listed", 503, kGone, "application/json", kHealth, "503 Service Unavailable",
       std::nullopt},
      {"health: 500 is listed", 500, kGone, "application/json", kHealth, "500 Internal Server Error", "gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply(c.status, c.body, c.contentType);
    const Outcome out = run(c.call);
    ASSERT_NE(out.response, nullptr);
    EXPECT_EQ(out.response->StatusCode, c.status);
    EXPECT_EQ(out.response->Body, c.body);
    if (!c.value.empty()) {
      EXPECT_EQ(out.value, c.value);
    }
    if (c.error.empty()) {
      EXPECT_FALSE(out.error) << out.error->message();
      continue;
    }
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), c.error);
    const auto* failure = out.error->detailAs<GenericOpenAPIError>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->Error(), c.error);
    EXPECT_EQ(failure->Body(), c.body);
    const auto& model = failure->Model();
    ASSERT_EQ(model.has_value(), c.model.has_value());
    if (model) {
      EXPECT_EQ(model->Message, *c.model);
    }
  }
}

// The service's message replaces the status text; other errors pass unchanged.
TEST_F(Operations, UnwrapApiError) {
  server.reply(404, R"({"message":"cluster not found"})");
  auto patched = client->DefaultApi.V1EnvironmentsEnvironmentClustersClusterPatch(&ctx, "cl", "e", kToken, {}, nullptr);
  ASSERT_TRUE(patched.error);
  const orv::Error plain = provider::unwrapAPIError(*patched.error);
  EXPECT_EQ(plain.message(), "cluster not found");
  EXPECT_EQ(plain.detailAs<GenericOpenAPIError>(), nullptr);

  auto read = client->DefaultApi.V1EnvironmentsEnvironmentClustersClusterGet(&ctx, "cl", "e", kToken, nullptr);
  ASSERT_TRUE(read.error);
  EXPECT_EQ(provider::unwrapAPIError(*read.error).message(), "404 Not Found");
  EXPECT_NE(provider::unwrapAPIError(*read.error).detailAs<GenericOpenAPIError>(), nullptr);
  EXPECT_EQ(provider::unwrapAPIError(orv::Error("transport")).message(), "transport");
  // A status line is the service's text too.
  const GenericOpenAPIError odd("", "500 \x1b[31mBoom", "500 \x1b[31mBoom", "");
  EXPECT_EQ(provider::unwrapAPIError(odd.ToError()).message(), "500 \\u001b[31mBoom");
}

// An error answer without a usable message is reported by its status, never
// as an empty text.
TEST_F(Operations, UnwrappedErrorsAreNeverEmpty) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* contentType;
    const char* expected;
  };
  const Case cases[] = {
      {"empty body", 500, "", "", "500 Internal Server Error"},
      {"empty object", 400, "{}", "application/json", "400 Bad Request"},
      {"empty message", 409, R"({"message":""})", "application/json", "409 Conflict"},
      {"null message", 404, R"({"message":null})", "application/json", "404 Not Found"},
      {"a message", 400, R"({"message":"name taken"})", "application/json", "name taken"},
      // What the service says is shown on one line, without control characters.
      {"a message with controls", 400, R"({"message":"bad\u001b[2J\u0007\nError: forged"})", "application/json",
       "bad\\u001b[2J\\u0007\\u000aError: forged"},
      // An answer that cannot be read says what it was.
      {"HTML", 400, "<h1>no</h1>", "text/html", "undefined response type (answer: 400 Bad Request, text/html)"},
      {"plain text", 409, "conflict", "text/plain", "undefined response type (answer: 409 Conflict, text/plain)"},
      {"a message that is not a text", 400, R"({"message":42})", "application/json",
       "json: cannot unmarshal number 42 into field Error.message of type string (answer: 400 Bad Request, "
       "application/json)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply(c.status, c.body, c.contentType);
    auto created = client->DefaultApi.V1EnvironmentsPost(&ctx, kToken, {}, nullptr);
    ASSERT_TRUE(created.error);
    EXPECT_EQ(provider::unwrapAPIError(*created.error).message(), c.expected);
  }
}

// A path value that names no object, or that a normalising proxy would walk
// to another one, is refused before anything is sent.
TEST_F(Operations, PathValuesThatNameNothingAreNotSent) {
  server.reply(200, "{}");
  for (const std::string id : {"", ".", ".."}) {
    SCOPED_TRACE("\"" + id + "\"");
    auto read = client->DefaultApi.V1EnvironmentsEnvironmentClustersClusterGet(&ctx, "cl", id, kToken, nullptr);
    ASSERT_TRUE(read.error);
    EXPECT_EQ(read.error->message(), "GET /v1/environments/{environment}/clusters/{cluster}: the environment id \"" +
                                         id + "\" names no object; the request was not sent");
  }
  EXPECT_TRUE(server.requests().empty());
  // Dots inside an id are an id like any other.
  auto read = client->DefaultApi.V1EnvironmentsEnvironmentClustersClusterGet(&ctx, "..cl", "e.1", kToken, nullptr);
  EXPECT_FALSE(read.error);
  EXPECT_EQ(server.last().target, "/v1/environments/e.1/clusters/..cl");
}

TEST_F(Operations, TransportFailuresHaveNoResponse) {
  std::string closed;
  {
    TestServer gone;
    closed = gone.url();
  }
  client->ChangeBasePath(closed);
  auto r = client->DefaultApi.V1DefaultsGet(&ctx, kToken, nullptr);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.response, nullptr);
  EXPECT_TRUE(r.error->message().starts_with("GET \"" + closed + "/v1/defaults\": ")) << r.error->message();
  EXPECT_EQ(r.error->detailAs<GenericOpenAPIError>(), nullptr);

  // A password in the base path never reaches an error text.
  client->ChangeBasePath("http://user:pw-secret@" + closed.substr(7));
  auto withPassword = client->DefaultApi.V1DefaultsGet(&ctx, kToken, nullptr);
  ASSERT_TRUE(withPassword.error);
  EXPECT_TRUE(withPassword.error->message().starts_with("GET \"http://user:xxxxx@127.0.0.1:"))
      << withPassword.error->message();

  client->ChangeBasePath("ftp://127.0.0.1:1");
  EXPECT_EQ(client->DefaultApi.V1DefaultsGet(&ctx, kToken, nullptr).error->message(),
            "GET \"ftp://127.0.0.1:1/v1/defaults\": unsupported protocol scheme \"ftp\"");
}

TEST_F(Operations, EndedContextAbandonsTheExchange) {
  RequestContext ended;
  ended.done = [] { return true; };
  auto r = client->DefaultApi.V1DefaultsGet(&ended, kToken, nullptr);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->message().ends_with(": context canceled"));
  EXPECT_TRUE(server.requests().empty());
}

// With Debug on, both renderings are logged with every secret masked, while the
// server still receives the real values.
TEST_F(Operations, DebugLogMasksSecrets) {
  std::string log;
  orv::log::SetSink([&](std::string_view entry) { log.append(entry); });
  server.reply(200, R"({"id":"c1","api_token":"answer-secret","nested":{"Token":"nested-secret","list":["x"]}})");
  V1ClusterCreate body;
  body.DatabaseMasterPassword = "hunter2";
  V1EnvironmentsEnvironmentClustersPostOpts opts{"client-secret"};

  client->DefaultApi.V1EnvironmentsEnvironmentClustersPost(&ctx, "e", "token-secret", body, &opts);
  EXPECT_EQ(log, "") << "nothing is logged with Debug off";

  cfg->Debug = true;
  auto r = client->DefaultApi.V1EnvironmentsEnvironmentClustersPost(&ctx, "e", "token-secret", body, &opts);
  orv::log::SetSink(nullptr);
  ASSERT_FALSE(r.error) << r.error->message();
  for (const char* secret : {"hunter2", "token-secret", "client-secret", "answer-secret", "nested-secret"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " leaked into:\n" << log;
  }
  EXPECT_NE(log.find("POST /v1/environments/e/clusters HTTP/1.1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Authorization: ********\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\"database_master_password\":\"********\""), std::string::npos) << log;
  EXPECT_NE(log.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("api_token":"********","nested":{"Token":"********","list":["x"]})"), std::string::npos)
      << log;
  EXPECT_NE(server.last().body.find("\"database_master_password\":\"hunter2\""), std::string::npos);
  EXPECT_EQ(server.last().header("Authorization"), "token-secret");
}

TEST_F(Operations, ResponseRendersWithoutItsBody) {
  server.reply(404, R"({"message":"body text"})");
  auto r = client->DefaultApi.V1DefaultsGet(&ctx, kToken, nullptr);
  ASSERT_NE(r.response, nullptr);
  const std::string line = r.response->String();
  EXPECT_NE(line.find("Status:404 Not Found"), std::string::npos) << line;
  EXPECT_NE(line.find("Proto:HTTP/1.1"), std::string::npos) << line;
  EXPECT_NE(line.find("Content-Type:[application/json]"), std::string::npos) << line;
  EXPECT_EQ(line.find("body text"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST_F(Operations, SequentialCallsReuseTheConnection) {
  server.reply(200, "{}");
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(client->DefaultApi.V1DefaultsGet(&ctx, kToken, nullptr).error);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) EXPECT_EQ(r.remotePort, requests.front().remotePort);
}

// Many threads share one client; each gets the answer to its own request.
TEST_F(Operations, ConcurrentCallsOnOneClient) {
  server.handle([](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.path.substr(req.path.rfind('/') + 1);
    res.set_content(R"({"id":")" + id + R"(","node_count":)" + std::to_string(id.size()) + "}", "application/json");
  });
  constexpr int kThreads = 6, kCalls = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      V1EnvironmentsEnvironmentClustersClusterGetOpts opts{"cid"};
      for (int i = 0; i < kCalls; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto r = client->DefaultApi.V1EnvironmentsEnvironmentClustersClusterGet(&ctx, id, "e", kToken, &opts);
        if (r.error || r.value.Id != id || r.value.NodeCount != static_cast<int>(id.size())) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kCalls));
}

}  // namespace
}  // namespace apiclient
