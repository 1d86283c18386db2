// The request pipeline without a network: configuration, request building,
// body encoding, content types and parameter texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "apiclient/client.h"

namespace apiclient {
namespace {

// Exercises the client's building blocks by calling them directly and comparing exact results, so
// no request is sent. The first tests cover the shared configuration and the stateless helpers
// that pick content types, render parameters, and encode or decode bodies. The PrepareRequest
// tests then run those pieces together through prepareRequest, which turns a path, headers, query,
// form, body and context into an HttpRequest or an error. That fixture shares one configuration
// and one header map between calls, and prepareRequest can write the content type back into the
// map, so tests reassign it when they need a fresh start.
TEST(Configuration, NewConfigurationAndClient) {
  auto cfg = NewConfiguration();
  EXPECT_TRUE(cfg->BasePath.starts_with("https://"));
  EXPECT_FALSE(cfg->BasePath.ends_with("/"));
  EXPECT_EQ(cfg->UserAgent, "OpenAPI-Generator/0.17.0/cpp");
  EXPECT_TRUE(cfg->Host.empty() && cfg->Scheme.empty() && cfg->DefaultHeader.empty() && !cfg->Debug);
  ASSERT_EQ(cfg->Servers.size(), 1u);
  EXPECT_EQ(cfg->Servers[0].Url, cfg->BasePath + "/");
  EXPECT_EQ(cfg->Servers[0].Description, "No description provided");
  EXPECT_EQ(cfg->HTTPClient, nullptr);
  // Only the base path and user agent appear: the empty fields are left out, and so is Servers,
  // although it holds one entry.
  EXPECT_EQ(*ToJson(*cfg), R"({"basePath":")" + cfg->BasePath + R"(","userAgent":"OpenAPI-Generator/0.17.0/cpp"})");

  auto client = NewAPIClient(cfg);
  EXPECT_EQ(cfg->HTTPClient, DefaultHttpClient());  // set in the configuration itself
  EXPECT_EQ(&client->GetConfig(), cfg.get());         // shared, not copied
  EXPECT_EQ(client->DefaultApi.client, client.get());
  client->ChangeBasePath("http://other");
  EXPECT_EQ(cfg->BasePath, "http://other");

  // Names are stored exactly as given: the second "X-A" overwrites the first, while "x-a" is an
  // entry of its own. Names are brought to one spelling only when a request is built.
  cfg->AddDefaultHeader("X-A", "1");
  cfg->AddDefaultHeader("X-A", "2");
  cfg->AddDefaultHeader("x-a", "3");
  EXPECT_EQ(cfg->DefaultHeader, (std::map<std::string, std::string>{{"X-A", "2"}, {"x-a", "3"}}));
}

TEST(Configuration, ServerUrl) {
  auto cfg = NewConfiguration();
  // The number at the end is the highest valid index, size minus one: 0 for the single default
  // server, and -1 for a configuration without servers.
  EXPECT_EQ(cfg->ServerUrl(-1, {}).error().message(), "Index -1 out of range 0");
  EXPECT_EQ(*cfg->ServerUrl(0, {}), cfg->BasePath + "/");

  Configuration none;
  EXPECT_EQ(none.ServerUrl(0, {}).error().message(), "Index 0 out of range -1");

  Configuration templated;
  // In each variable the second member is the default and the third lists the allowed values. An
  // empty list allows any value, which is why "h" is accepted as a host below.
  templated.Servers.push_back({"{scheme}://{host}:{port}/{host}", "", {
      {"scheme", {"", "https", {}}},
      {"host", {"", "localhost", {}}},
      {"port", {"", "443", {"80", "443"}}},
  }});
  // Both {host} places are filled, the unknown variable is ignored, and scheme and port fall back
  // to their defaults.
  EXPECT_EQ(*templated.ServerUrl(0, {{"host", "h"}, {"unknown", "x"}}), "https://h:443/h");
  EXPECT_EQ(*templated.ServerUrl(0, {{"port", "80"}}), "https://localhost:80/localhost");
  EXPECT_EQ(templated.ServerUrl(0, {{"port", "81"}}).error().message(),
            "The variable port in the server URL has invalid value 81. Must be [80 443]");
}

TEST(Support, SelectHeadersAndContains) {
  EXPECT_EQ(selectHeaderAccept({}), "");
  // A JSON type wins wherever it stands in the list and comes back in lower case. Without one,
  // Accept joins the whole list with commas, whereas Content-Type takes the first entry, since a
  // body has just one type.
  EXPECT_EQ(selectHeaderAccept({"text/plain", "APPLICATION/JSON"}), "application/json");
  EXPECT_EQ(selectHeaderAccept({"text/plain", "application/xml"}), "text/plain,application/xml");
  EXPECT_EQ(selectHeaderContentType({}), "");
  EXPECT_EQ(selectHeaderContentType({"text/plain", "Application/Json"}), "application/json");
  EXPECT_EQ(selectHeaderContentType({"text/plain", "application/xml"}), "text/plain");
  EXPECT_TRUE(contains({"a", "B"}, "b"));
  // Whole entries are compared, ignoring case; a shared prefix is not a match.
  EXPECT_FALSE(contains({"a"}, "ab"));
}

TEST(Support, ParameterToString) {
  const std::vector<std::string> ab{"a", "b"};
  EXPECT_EQ(parameterToString(ab, "csv"), "a,b");
  EXPECT_EQ(parameterToString(ab, "ssv"), "a b");
  EXPECT_EQ(parameterToString(ab, "tsv"), "a\tb");
  EXPECT_EQ(parameterToString(ab, "pipes"), "a|b");
  EXPECT_EQ(parameterToString(ab, ""), "ab");
  // Spaces inside an element turn into the delimiter too, and brackets are trimmed from the ends
  // of the joined text: "x y" and "[z]" give x,y,[z. The inner "[" survives because it is not at
  // an end.
  EXPECT_EQ(parameterToString(std::vector<std::string>{"x y", "[z]"}, "csv"), "x,y,[z");
  // The collection format applies to lists only, so a single string keeps its space even with csv.
  EXPECT_EQ(parameterToString(std::string("a b"), "csv"), "a b");
  EXPECT_EQ(parameterToString(42, ""), "42");
  EXPECT_EQ(parameterToString(true, ""), "true");

  using namespace std::chrono;
  const sys_seconds t = sys_days{2024y / March / 5} + 7h + 8min + 9s;
  EXPECT_EQ(parameterToString(t, ""), "2024-03-05T07:08:09Z");
  // The time point is in UTC and the offset only shifts how it is shown: 07:08:09 less 150 minutes
  // is 04:38:09, written with -02:30.
  EXPECT_EQ(parameterToString(ZonedTime{t, -150min}, ""), "2024-03-05T04:38:09-02:30");
}

TEST(Support, ContentPatternsSearchInAnyCase) {
  // The pattern may match anywhere in the text, so "x-application/jsonx" passes. A "+json" suffix
  // counts only after "vnd." and at least one character, with no ';' between, which rules out
  // "application/problem+json".
  const std::pair<const char*, bool> json[] = {
      {"application/json", true}, {"APPLICATION/JSON; charset=utf-8", true}, {"text/json", true},
      {"application/vnd.orv.v1+json", true}, {"application/vnd.a;b+json", false}, {"application/vnd.+json", false},
      {"application/problem+json", false}, {"x-application/jsonx", true}, {"text/plain", false}, {"", false}};
  for (const auto& [type, match] : json) {
    SCOPED_TRACE(type);
    EXPECT_EQ(jsonContentPattern.MatchString(type), match);
  }
  EXPECT_TRUE(xmlContentPattern.MatchString("Text/XML; charset=utf-8"));
  EXPECT_TRUE(xmlContentPattern.MatchString("application/xml"));
  EXPECT_FALSE(xmlContentPattern.MatchString("application/atom+xml"));
}

TEST(Support, SetBody) {
  const V1EnvironmentCreate record{"n", ""};
  const std::string text = "raw text";
  std::istringstream stream("streamed");
  // The JSON form ends in a newline and omits the empty second field; the XML form below keeps
  // that field as an empty element.
  EXPECT_EQ(*setBody(Body::Of(record), "application/json; charset=utf-8"), "{\"name\":\"n\"}\n");
  EXPECT_EQ(*setBody(Body::Of(record), "text/xml"), "<V1EnvironmentCreate><Name>n</Name><AwsIamRoleArn></AwsIamRoleArn></V1EnvironmentCreate>");
  EXPECT_EQ(*setBody(Body::Of(text), "application/json"), "raw text");  // texts are sent as they are
  EXPECT_EQ(*setBody(Body::Of(&text), "application/json"), "raw text");
  EXPECT_EQ(*setBody(Body::Stream(stream), "text/plain"), "streamed");
  // An empty encoded body is refused with the same message as a value that the content type cannot
  // carry.
  EXPECT_EQ(setBody(Body::Of(std::string()), "text/plain").error().message(), "Invalid body type text/plain\n");
  EXPECT_EQ(setBody(Body::Of(record), "text/plain").error().message(), "Invalid body type text/plain\n");
  EXPECT_EQ(setBody(Body::Of(FreeFormObject{}), "application/xml").error().message(), "xml: unsupported type object");
}

TEST(Support, DetectContentType) {
  const std::string text = "hello";
  // The array also holds a terminating zero byte, so the span below is one shorter than sizeof to
  // pass only the intended bytes.
  const char png[] = "\x89PNG\r\n\x1a\n....";
  const char binary[] = {'a', '\x01', 'b'};
  EXPECT_EQ(detectContentType(Body::Of(V1EnvironmentCreate{})), "application/json; charset=utf-8");
  EXPECT_EQ(detectContentType(Body::Of(FreeFormObject{})), "application/json; charset=utf-8");
  EXPECT_EQ(detectContentType(Body::Of(std::vector<std::string>{})), "application/json; charset=utf-8");
  // The kind of value decides here, not its content: a pointer to a string counts as JSON, the
  // string itself as plain text.
  EXPECT_EQ(detectContentType(Body::Of(&text)), "application/json; charset=utf-8");
  EXPECT_EQ(detectContentType(Body::Of(text)), "text/plain; charset=utf-8");
  EXPECT_EQ(detectContentType(Body::Of(5)), "text/plain; charset=utf-8");
  EXPECT_EQ(detectContentType(Body::Bytes(std::span<const char>(png, sizeof png - 1))), "image/png");
  EXPECT_EQ(detectContentType(Body::Bytes(binary)), "application/octet-stream");
  // Text bodies are not inspected, so markup stays text/plain. The same kind of content given as
  // bytes is inspected, past leading spaces and in any letter case, and is found to be HTML.
  EXPECT_EQ(detectContentType(Body::Text("  <html><body>")), "text/plain; charset=utf-8");
  const char html[] = "  <HTML><body>";
  EXPECT_EQ(detectContentType(Body::Bytes(std::span<const char>(html, sizeof html - 1))), "text/html; charset=utf-8");
}

TEST(Decode, ByContentType) {
  // The preset Id shows whether a decode wrote to the target.
  V1LicenseResponse target{"keep", "", "", ""};
  // An empty payload succeeds before the content type matters, even for types that are refused
  // once there is content, and leaves the target as it was.
  for (const char* type : {"application/json", "text/html", ""}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(decode(target, "", type).ok());
    EXPECT_EQ(target.Id, "keep");
  }
  EXPECT_EQ(decode(target, R"({"id":"x"})", "text/html").error().message(), "undefined response type");
  EXPECT_EQ(decode(target, R"({"id":"x"})", "").error().message(), "undefined response type");
  ASSERT_TRUE(decode(target, R"({"id":"x"})", "Application/JSON;charset=utf-8").ok());
  EXPECT_EQ(target.Id, "x");
  // A string target takes the payload verbatim, so it needs no recognised content type.
  std::string asText;
  ASSERT_TRUE(decode(asText, "<anything>", "").ok());
  EXPECT_EQ(asText, "<anything>");
}

// Holds a client and its configuration, with a shorthand for building a POST request. Nothing
// listens at the base path, and nothing needs to, because requests are only built.
class PrepareRequest : public ::testing::Test {
 protected:
  PrepareRequest() : client(NewAPIClient(cfg)) { cfg->BasePath = "http://127.0.0.1:9"; }

  // Passes the fixture's header map, which the call may change. The last three arguments, left
  // empty here, are the field name, file name and content of a file held in memory.
  orv::Result<HttpRequest> prepare(const std::string& path, const Body* body = nullptr,
                                   const Values& query = {}, const Values& form = {},
                                   const RequestContext* ctx = nullptr) {
    return client->prepareRequest(ctx, path, "POST", body, headers, query, form, "", "", {});
  }

  // Must stay declared before client: members are initialised in declaration order, and the
  // constructor passes cfg to NewAPIClient.
  std::shared_ptr<Configuration> cfg = NewConfiguration();
  std::shared_ptr<APIClient> client;
  // Keeps its content between prepare calls in one test, including a content type that an earlier
  // call wrote into it.
  std::map<std::string, std::string> headers;
};

TEST_F(PrepareRequest, QueryIsMergedAndSorted) {
  // Keys are sorted, but values of one key keep their order, those in the URL before those passed
  // in: a gives 1, 0, 3. The existing %2F is not decoded into a slash, while braces and the space
  // are escaped. A space is %20 in the path but '+' in the query.
  auto req = prepare("http://h/p%2Fq/{x} y?b=2&a=1&a=0", nullptr, {{"a", {"3"}}, {"c d", {"e&f"}}});
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->Url, "http://h/p%2Fq/%7Bx%7D%20y?a=1&a=0&a=3&b=2&c+d=e%26f");
  // A '?' with nothing after it is dropped.
  EXPECT_EQ(prepare("http://h/p?").value().Url, "http://h/p");
}

TEST_F(PrepareRequest, HostAndSchemeOverrides) {
  // The Host override replaces the port along with the name, so ":1" does not survive.
  cfg->Host = "example.net:8443";
  cfg->Scheme = "https";
  EXPECT_EQ(prepare("http://h:1/p").value().Url, "https://example.net:8443/p");
}

TEST_F(PrepareRequest, MalformedUrls) {
  EXPECT_EQ(prepare("://x").error().message(), "parse \"://x\": missing protocol scheme");
  EXPECT_EQ(prepare("http://h/%zz").error().message(), "parse \"http://h/%zz\": invalid URL escape \"%zz\"");
  EXPECT_EQ(prepare("http://h:x1/").error().message(), "parse \"http://h:x1/\": invalid port \":x1\" after host");
  // The message repeats the URL, so the password is masked in it.
  EXPECT_EQ(prepare("http://u:pw@h:x1/").error().message(),
            "parse \"http://u:xxxxx@h:x1/\": invalid port \":x1\" after host");
  EXPECT_EQ(prepare("http://h/\n").error().message(),
            "parse \"http://h/\n\": net/url: invalid control character in URL");
  // A password that a malformed URL turns into a port, or that holds a '?' or
  // a '/', is shown nowhere: not in the URL, not as the part refused.
  EXPECT_EQ(prepare("http://u:pw?x@h/").error().message(), "parse \"http://u:xxxxx@h/\": invalid port after host");
  EXPECT_EQ(prepare("http://u:a/b@h/").error().message(), "parse \"http://u:xxxxx@h/\": invalid port after host");
  // A host's escapes stand only for a non-ASCII name's bytes or an IPv6 zone's '%'.
  EXPECT_EQ(prepare("http://user%39/").error().message(), "parse \"http://user%39/\": invalid URL escape \"%39\"");
  EXPECT_EQ(prepare("http://h%W1/").error().message(), "parse \"http://h%W1/\": invalid URL escape \"%W1\"");
  EXPECT_TRUE(prepare("http://b%C3%BCcher.example/").ok());
  EXPECT_TRUE(prepare("http://[fe80::1%25eth0]:8/").ok());
}

// The service address as requests are built from it: what no request could
// use is refused with the client parser's own text.
TEST(ServiceUrl, UnusableAddressesAreNamed) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"http://127.0.0.1:1/api", std::nullopt},
      {"HTTPS://Example.com", std::nullopt},
      {"http:/127.0.0.1:1", "it has no host"},
      {"http://", "it has no host"},
      {"ftp://h/", "its scheme is \"ftp\"; it must be http or https"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"127.0.0.1:1", "its scheme is \"\"; it must be http or https"},
  };
  for (const auto& [url, why] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(UnusableServiceUrl(url), why);
  }
  // The parts stay as written: the host keeps its brackets, the port its leading zero and the path
  // its escape. The user information is not part of the hostname.
  auto parts = ReadUrl("http://u:p@[::1]:08/a%20b");
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ((std::vector<std::string>{parts->scheme, parts->hostname, parts->port, parts->path}),
            (std::vector<std::string>{"http", "[::1]", "08", "/a%20b"}));
}

TEST_F(PrepareRequest, HeadersAreCanonicalisedAndUserAgentAdded) {
  headers = {{"orv-client-id", "c"}, {"x-MIXED-case", "v"}, {"Content-Type", "application/json"}};
  // An empty user agent is still added, as a header with an empty value.
  cfg->UserAgent = "";
  // Default headers are appended, not substituted: once both spellings become "Orv-Client-Id", the
  // caller's "c" comes first, then "second".
  cfg->DefaultHeader = {{"x-default", "d"}, {"Orv-Client-Id", "second"}};
  auto req = prepare("http://h/p");
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->Header, (HeaderValues{{"Orv-Client-Id", {"c", "second"}},
                                       {"X-Mixed-Case", {"v"}},
                                       {"Content-Type", {"application/json"}},
                                       {"User-Agent", {""}},
                                       {"X-Default", {"d"}}}));
}

TEST_F(PrepareRequest, BodyTakesItsDetectedContentType) {
  const V1ClusterUpdate update{2, true};
  const Body body = Body::Of(update);
  auto req = prepare("http://h/p", &body);
  ASSERT_TRUE(req.ok());
  // The detected type is written back into the caller's map, not just into the request.
  EXPECT_EQ(headers["Content-Type"], "application/json; charset=utf-8");
  EXPECT_EQ(req->Body, "{\"node_count\":2,\"protected_delete\":true}\n");

  // A type the caller has set takes precedence over detection, so the record fails to encode as
  // plain text.
  headers = {{"Content-Type", "text/plain"}};
  EXPECT_EQ(prepare("http://h/p", &body).error().message(), "Invalid body type text/plain\n");
}

TEST_F(PrepareRequest, FormsAndBodiesExcludeEachOther) {
  const Body body = Body::Text("payload");
  headers = {{"Content-Type", "multipart/form-data"}};
  EXPECT_EQ(prepare("http://h/p", &body, {}, {{"k", {"v"}}}).error().message(),
            "Cannot specify postBody and multipart form at the same time.");
  EXPECT_EQ(prepare("http://h/p", &body).value().Body, "payload");  // no form values: body unchanged

  headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  EXPECT_EQ(prepare("http://h/p", &body, {}, {{"k", {"v"}}}).error().message(),
            "Cannot specify postBody and x-www-form-urlencoded form at the same time.");
  // Each value of a repeated key becomes its own pair, and a space becomes '+'.
  EXPECT_EQ(prepare("http://h/p", nullptr, {}, {{"k", {"a b", "c"}}}).value().Body, "k=a+b&k=c");
}

TEST_F(PrepareRequest, MultipartFormWithFieldsAndFiles) {
  // A writable array, because mkstemp replaces the X's in place with the name it chose.
  char path[] = "/tmp/orv-upload-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "file-content";
  headers = {{"Content-Type", "multipart/form-data"}};
  // A leading '@' marks a form key whose values are paths of files to upload; the '@' is not part
  // of the field name sent.
  auto req = client->prepareRequest(nullptr, "http://h/p", "POST", nullptr, headers, {},
                                    {{"name", {"value"}}, {"@upload", {path}}}, "extra", "/dir/given.txt", "bytes");
  // The file can go now because its content is already in the built body. Removing it before the
  // assertions means a failed one leaves nothing behind.
  std::remove(path);
  ASSERT_TRUE(req.ok());
  // The boundary is not known beforehand, so it is read from the header that the call updated, and
  // the expected body is built around it.
  const std::string type = headers["Content-Type"];
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary="));
  const std::string boundary = type.substr(type.find('=') + 1);
  // Drops the five characters of "/tmp/", since only the last path component is sent as the file
  // name.
  const std::string leaf = std::string(path).substr(5);
  // The upload comes before "name", in key order, as '@' sorts before 'n'. The in-memory file
  // comes last, its name cut from "/dir/given.txt" to "given.txt".
  EXPECT_EQ(*req->Body,
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"" + leaf +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\nfile-content\r\n--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nvalue\r\n--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"extra\"; filename=\"given.txt\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\nbytes\r\n--" + boundary + "--\r\n");

  // The header map still holds the multipart type from the first call. One file that cannot be
  // opened fails the whole request, with the system's reason.
  auto missing = client->prepareRequest(nullptr, "http://h/p", "POST", nullptr, headers, {},
                                        {{"@f", {"/nonexistent/file"}}}, "", "", {});
  EXPECT_EQ(missing.error().message(), "open /nonexistent/file: No such file or directory");
}

TEST_F(PrepareRequest, ContextAuthorisation) {
  headers = {{"Authorization", "raw"}};
  // A context without credentials leaves the caller's own header alone.
  RequestContext empty;
  EXPECT_EQ(prepare("http://h/p", nullptr, {}, {}, &empty).value().Header["Authorization"],
            std::vector<std::string>{"raw"});

  // With both set, the header gets two values, Basic before Bearer, and the caller's "raw" is
  // gone. The Basic value is the Base64 form of "user:pa:ss"; the colon in the password is not
  // escaped.
  RequestContext both;
  both.basicAuth = BasicAuth{"user", "pa:ss"};
  both.accessToken = "at";
  EXPECT_EQ(prepare("http://h/p", nullptr, {}, {}, &both).value().Header["Authorization"],
            (std::vector<std::string>{"Basic dXNlcjpwYTpzcw==", "Bearer at"}));

  // A missing token type means Bearer, known types get their standard spelling whatever their
  // case, and others such as "DPoP" pass through unchanged.
  const std::pair<const char*, const char*> types[] = {
      {"", "Bearer"}, {"BEARER", "Bearer"}, {"mac", "MAC"}, {"Basic", "Basic"}, {"DPoP", "DPoP"}};
  for (const auto& [type, word] : types) {
    SCOPED_TRACE(type);
    RequestContext oauth;
    // The capture makes a std::string copy, so the closure owns its token type.
    oauth.tokenSource = [type = std::string(type)]() -> orv::Result<OAuth2Token> { return OAuth2Token{"tok", type}; };
    EXPECT_EQ(prepare("http://h/p", nullptr, {}, {}, &oauth).value().Header["Authorization"],
              std::vector<std::string>{std::string(word) + " tok"});
  }

  // A token source that fails stops the request from being built, and its error is returned
  // unchanged.
  RequestContext failing;
  failing.tokenSource = []() -> orv::Result<OAuth2Token> { return orv::Error("token source down"); };
  EXPECT_EQ(prepare("http://h/p", nullptr, {}, {}, &failing).error().message(), "token source down");
}

}  // namespace
}  // namespace apiclient
