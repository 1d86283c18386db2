// Environments, their tokens, the client token and authentication.
#include <mutex>

#include "base/log.h"
#include "tests/orv_local/support.h"

namespace orv::local::testing {
namespace {

using EnvironmentsTest = ServiceTest;

// The create answer has the record's members in order and a fresh token that
// no later answer repeats.
TEST_F(EnvironmentsTest, CreateReadListDelete) {
  Answer created = Send("POST", "/v1/environments",
                        json{{"name", "prod"}, {"aws_iam_role_arn", "arn:aws:iam::1:role/x"}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.content_type, "application/json");
  const json record = created.Json();
  // The keys are compared as a vector, so their order counts and an extra or missing member fails
  // the test.
  EXPECT_EQ(created.Keys(), (std::vector<std::string>{"id", "name", "client_id", "api_token",
                                            "aws_iam_role_arn", "created_at", "updated_at"}));
  // The client id comes back as a JSON number: the string "4711" would not compare equal here.
  EXPECT_EQ(record["client_id"], 4711);
  const std::string token = record["api_token"];
  // The 68 characters include the four of the "orv_" prefix that RenewsEnvironmentToken checks,
  // which leaves 64 after it.
  EXPECT_EQ(token.size(), 68u);
  const std::string id = record["id"];

  Answer read = Send("GET", "/v1/environments/" + id);
  ASSERT_EQ(read.status, 200);
  // Equality of the whole object also proves what is absent: a read that still carried api_token
  // or client_id would fail here.
  EXPECT_EQ(read.Json(), (json{{"id", id}, {"name", "prod"},
                               {"aws_iam_role_arn", "arn:aws:iam::1:role/x"},
                               {"created_at", record["created_at"]},
                               {"updated_at", record["updated_at"]}}));
  Answer list = Send("GET", "/v1/environments");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.Json().size(), 1u);
  EXPECT_EQ(list.Json()[0]["id"], id);
  // The search runs over the raw body, so the token would be found under whatever member name it
  // appeared.
  EXPECT_EQ(list.body.find(token), std::string::npos);

  Answer removed = Send("DELETE", "/v1/environments/" + id);
  EXPECT_EQ(removed.status, 200);
  EXPECT_TRUE(removed.Json().is_object());
  EXPECT_EQ(Send("GET", "/v1/environments/" + id).status, 404);
  // Deleting is not repeatable: the first DELETE answers 200, and a second one finds nothing and
  // answers 404 like the read before it.
  EXPECT_EQ(Send("DELETE", "/v1/environments/" + id).status, 404);
}

TEST_F(EnvironmentsTest, DuplicateNameConflictsAndStoresNothing) {
  CreateEnvironment("shared");
  Answer again = Send("POST", "/v1/environments", json{{"name", "shared"}}.dump());
  EXPECT_EQ(again.status, 409);
  // The message quotes the name that clashed, and the list below still has one entry, so the
  // refused request left no second record behind.
  EXPECT_EQ(again.Message(), "an environment named \"shared\" already exists");
  EXPECT_EQ(Send("GET", "/v1/environments").Json().size(), 1u);
}

// Bad bodies get 400 with a message naming the problem, and store nothing.
TEST_F(EnvironmentsTest, RejectsBadBodies) {
  struct Case {
    const char* name;
    const char* body;
    const char* message;
  };
  // A missing name and a null one share a message, while an empty string has its own. A wrong type
  // is refused for the optional role as well as for the name.
  static const Case kCases[] = {
      {"not json", "{\"name\":", "the request body is not valid JSON"},
      {"array", "[1,2]", "the request body must be a JSON object"},
      {"missing name", "{\"aws_iam_role_arn\":\"arn:x\"}", "\"name\" is required"},
      {"null name", "{\"name\":null}", "\"name\" is required"},
      {"empty name", "{\"name\":\"\"}", "\"name\" must not be empty"},
      {"number name", "{\"name\":5}", "\"name\" must be a string"},
      {"role not text", "{\"name\":\"a\",\"aws_iam_role_arn\":true}",
       "\"aws_iam_role_arn\" must be a string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The body goes out as written in the table, without a pass through json, because the first
    // case could not be parsed.
    Answer a = Send("POST", "/v1/environments", c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.Message(), c.message);
  }
  // 256 characters are too many for a name. Only the status is checked here, not the wording.
  Answer long_name =
      Send("POST", "/v1/environments", json{{"name", std::string(256, 'n')}}.dump());
  EXPECT_EQ(long_name.status, 400);
  // Eight requests were refused by now, the seven of the table and the long name, and the list
  // must still be an empty array.
  EXPECT_EQ(Send("GET", "/v1/environments").Json(), json::array());
}

// Path values arrive query-escaped: "+" is a space and %2F a slash inside one id.
TEST_F(EnvironmentsTest, DecodesEscapedPathValues) {
  // An unknown route could give 404 too, so the message is the real check: it shows that the whole
  // of "a b/c" reached the lookup as one id. Were %2F decoded before the path is split, the id
  // would end at the slash.
  Answer a = Send("GET", "/v1/environments/a+b%2Fc");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.Message(), "environment \"a b/c\" not found");
  // "zz" is not a pair of hex digits, so the request is refused as malformed with 400 instead of
  // being looked up and answered with 404.
  Answer bad = Send("GET", "/v1/environments/%zz");
  EXPECT_EQ(bad.status, 400);
  // A base URL ending in "/" gives a doubled slash; it still reaches the endpoint.
  EXPECT_EQ(Send("GET", "//v1/environments").status, 200);
}

// The token is judged before the client id: a request with neither header gets 401, and 403
// appears only once the token is right and the id is missing or wrong.
TEST_F(EnvironmentsTest, AuthenticationFailures) {
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  // The Authorization header holds the bare token. With "Bearer " in front, even the right token
  // counts as a wrong one.
  const Case cases[] = {
      {"no headers", {}, 401},
      {"empty token", {{"Authorization", ""}, {"Orv-Client-Id", kClientId}}, 401},
      {"wrong token", {{"Authorization", "nope"}, {"Orv-Client-Id", kClientId}}, 401},
      {"bearer scheme", {{"Authorization", std::string("Bearer ") + kToken}, {"Orv-Client-Id", kClientId}}, 401},
      {"no client id", {{"Authorization", kToken}}, 403},
      {"wrong client id", {{"Authorization", kToken}, {"Orv-Client-Id", "4712"}}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body would be valid for a create, so the headers alone cause the refusal, and the empty
    // list at the end shows that nothing was stored.
    Answer a = SendWith("POST", "/v1/environments", c.headers, json{{"name", "x"}}.dump());
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_FALSE(a.Message().empty());
    // Several cases do send the real token, so an error that echoed the header back would be
    // caught here.
    EXPECT_EQ(a.body.find(kToken), std::string::npos);
  }
  EXPECT_EQ(Send("GET", "/v1/environments").Json(), json::array());
}

TEST_F(EnvironmentsTest, RenewsEnvironmentToken) {
  Answer created = Send("POST", "/v1/environments", json{{"name", "e"}}.dump());
  const std::string id = created.Json()["id"];
  Answer renewed = Send("PUT", "/v1/environments/" + id + "/token");
  ASSERT_EQ(renewed.status, 200);
  const std::string token = renewed.Json()["api_token"];
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(token.rfind("orv_", 0), 0u);
  EXPECT_NE(token, created.Json()["api_token"]);
  EXPECT_EQ(Send("PUT", "/v1/environments/missing/token").status, 404);
}

// A renewed client token replaces the old one, also after a restart.
TEST_F(EnvironmentsTest, ClientTokenRenewalReplacesOldToken) {
  Answer renewed = Send("PUT", "/v1/client/token");
  ASSERT_EQ(renewed.status, 200);
  const std::string fresh = renewed.Json()["token"];
  ASSERT_FALSE(fresh.empty());
  // Send still presents the token from before the renewal, so its 401 shows that the old one
  // stopped working at once, without a restart.
  EXPECT_EQ(Send("GET", "/v1/environments").status, 401);
  const httplib::Headers with_fresh = {{"Authorization", fresh}, {"Orv-Client-Id", kClientId}};
  EXPECT_EQ(SendWith("GET", "/v1/environments", with_fresh).status, 200);
  // The service starts again with its options unchanged, so the token given at start is the old
  // one. The renewed token in the database has to win over it.
  Restart();
  EXPECT_EQ(SendWith("GET", "/v1/environments", with_fresh).status, 200);
  EXPECT_EQ(Send("GET", "/v1/environments").status, 401);
}

// Started again on its database with another token: a token that an earlier
// start gave makes way for it, a renewed one stays. The log says which, and
// names neither token.
TEST_F(EnvironmentsTest, RestartWithAnotherToken) {
  const std::string other = "other-token-9a7c";
  struct Case {
    const char* name;
    bool renew_first;
    const char* logged;
  };
  const Case cases[] = {
      {"token given at an earlier start", false,
       "the client token stored in this database was replaced by the one given at start"},
      {"token renewed by a request", true, "the client token in this database was renewed by PUT /v1/client/token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous pass left the other token in the options. The first start of each case needs
    // kToken again, because Send authenticates with it.
    options_.token = kToken;
    // Each case has its own database, started.db or renewed.db, so a token stored by one cannot
    // decide the outcome of the other.
    options_.db_path = db_dir_ + "/" + (c.renew_first ? "renewed" : "started") + ".db";
    Restart();
    std::string renewed;
    if (c.renew_first) {
      Answer answer = Send("PUT", "/v1/client/token");
      ASSERT_EQ(answer.status, 200);
      renewed = answer.Json()["token"];
    }
    std::mutex mutex;
    std::string log;
    // The sink is set after the first start and the renewal, so the log holds only what the second
    // start writes. Entries may come from several threads, hence the lock.
    log::SetSink([&](std::string_view entry) {
      std::lock_guard lock(mutex);
      log.append(entry);
    });
    options_.token = other;
    Restart();
    // The sink refers to the local mutex and string, so it must be removed before they go out of
    // scope. After this the log is read without the lock.
    log::SetSink(nullptr);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(log.find(other), std::string::npos);
    EXPECT_EQ(log.find(kToken), std::string::npos);
    // The first case renews nothing, and searching for an empty string succeeds at position 0, so
    // it has to be let through before the search.
    EXPECT_TRUE(renewed.empty() || log.find(renewed) == std::string::npos);

    // Without a renewal the other token is valid and kToken is refused. After one, the renewed
    // token is valid and the other is refused, although it was given at this very start.
    const std::string valid = c.renew_first ? renewed : other;
    EXPECT_EQ(SendWith("GET", "/v1/environments", {{"Authorization", valid}, {"Orv-Client-Id", kClientId}}).status, 200);
    const std::string refused = c.renew_first ? other : kToken;
    EXPECT_EQ(SendWith("GET", "/v1/environments", {{"Authorization", refused}, {"Orv-Client-Id", kClientId}}).status,
              401);
  }
}

}  // namespace
}  // namespace orv::local::testing
