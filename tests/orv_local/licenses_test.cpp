// Licences: stored with their content, which no answer ever shows.
#include <fstream>
#include <iterator>

#include "tests/orv_local/support.h"

namespace orv::local::testing {
namespace {

using LicensesTest = ServiceTest;

// The marker text goes in once and is then searched for in whole answer bodies, so a leak shows
// whichever field carried it.
TEST_F(LicensesTest, UploadReadListDeleteNeverEchoContent) {
  Answer created = Send("POST", "/v1/licenses",
                        json{{"name", "site licence"}, {"content", "SECRET-LICENCE-TEXT"}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const json record = created.Json();
  // Keys() keeps the order of the answer, so this fixes the exact fields as well as their
  // sequence; an added "content" field would fail here.
  EXPECT_EQ(created.Keys(), (std::vector<std::string>{"id", "name", "created_at", "updated_at"}));
  const std::string id = record["id"];
  const std::string path = "/v1/licenses/" + id;
  struct Expected {
    const char* what;
    Answer answer;
    int status;
  };
  // Both GET requests run while this array is filled, before the record is deleted further down.
  const Expected answers[] = {
      {"create", created, 201}, {"read", Send("GET", path), 200}, {"list", Send("GET", "/v1/licenses"), 200}};
  for (const auto& [what, a, status] : answers) {
    SCOPED_TRACE(what);
    EXPECT_EQ(a.status, status) << a.body;
    EXPECT_EQ(a.body.find("SECRET-LICENCE-TEXT"), std::string::npos);
  }
  EXPECT_EQ(Send("GET", path).Json(), record);
  EXPECT_EQ(Send("GET", "/v1/licenses").Json(), json::array({record}));
  EXPECT_EQ(Send("DELETE", path).status, 200);
  EXPECT_EQ(Send("GET", path).status, 404);
  // A repeated DELETE finds no record and answers 404, not a second 200.
  EXPECT_EQ(Send("DELETE", path).status, 404);
}

TEST_F(LicensesTest, RejectsDuplicatesAndBadBodies) {
  CreateLicense("one");
  EXPECT_EQ(Send("POST", "/v1/licenses", json{{"name", "one"}, {"content", "x"}}.dump()).status, 409);
  EXPECT_EQ(Send("POST", "/v1/licenses", json{{"name", "two"}}.dump()).Message(),
            "\"content\" is required");
  EXPECT_EQ(Send("POST", "/v1/licenses", json{{"name", "two"}, {"content", 1}}.dump()).status, 400);
  // Only "one" is stored: neither the duplicate nor the two bad bodies left a record behind.
  EXPECT_EQ(Send("GET", "/v1/licenses").Json().size(), 1u);
}

// Deleted licence contents are overwritten, in the database file and in its write-ahead log.
TEST_F(LicensesTest, DeletedContentLeavesTheDatabaseFiles) {
  const std::string marker = "LICENCE-CONTENT-MARKER-7d3a";
  // The marker stands at both ends of a 3054-byte content, so overwriting only its beginning or
  // only its end would still be found.
  const std::string content = marker + std::string(3000, 'q') + marker;
  auto files_hold_marker = [&] {
    std::string bytes;
    // A file that does not exist adds no bytes, since its stream yields nothing.
    for (const std::string& path : {options_.db_path, options_.db_path + "-wal"}) {
      std::ifstream file(path, std::ios::binary);
      bytes.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return bytes.find(marker) != std::string::npos;
  };
  Answer created = Send("POST", "/v1/licenses", json{{"name", "gone"}, {"content", content}}.dump());
  ASSERT_EQ(created.status, 201);
  CreateLicense("kept");
  // Shows that the search can find the content at all; without it the check after the DELETE could
  // pass for the wrong reason.
  ASSERT_TRUE(files_hold_marker());
  EXPECT_EQ(Send("DELETE", "/v1/licenses/" + created.Json()["id"].get<std::string>()).status, 200);
  // The service is still running and was not restarted, so the content must be gone by the time
  // the DELETE has answered.
  EXPECT_FALSE(files_hold_marker());
  EXPECT_EQ(Send("GET", "/v1/licenses").Json().size(), 1u);
}

// A licence used by a live cluster stays until that cluster is destroyed.
TEST_F(LicensesTest, InUseLicenceCannotBeDeleted) {
  const std::string licence = CreateLicense("used");
  const std::string env = CreateEnvironment("env");
  json body = ClusterBody();
  body["license_id"] = licence;
  const std::string cluster = CreateCluster(env, body);
  EXPECT_EQ(Send("GET", ClusterPath(env, cluster)).Json()["license_id"], licence);
  Answer refused = Send("DELETE", "/v1/licenses/" + licence);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.Message().find("is used by 1 cluster"), std::string::npos);
  // The licence is free once this DELETE has answered 202; nothing waits between the two requests.
  ASSERT_EQ(Send("DELETE", ClusterPath(env, cluster)).status, 202);
  EXPECT_EQ(Send("DELETE", "/v1/licenses/" + licence).status, 200);
}

}  // namespace
}  // namespace orv::local::testing
