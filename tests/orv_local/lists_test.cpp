// The list routes: records in the order they were made, whatever their ids,
// and the admin faults on them.
#include <functional>

#include "tests/orv_local/support.h"

namespace orv::local::testing {
namespace {

class ListsTest : public ServiceTest {
 protected:
  // The ids of a list's records, in the answer's order.
  std::vector<std::string> Ids(const std::string& path) {
    Answer a = Send("GET", path);
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> ids;
    for (const json& record : a.Json()) ids.push_back(record.value("id", ""));
    return ids;
  }
};

struct ListRoute {
  const char* what;
  std::string path;
  std::function<std::string(const std::string& name)> create;  // the new record's id
  std::string itemPath;                                        // a record's path is this and its id
  bool deletedStays;                                           // a destroyed cluster stays listed
};

// Six records (random ids, one clock instant), the second deleted, then one
// more: the list answers them in the order they were made.
TEST_F(ListsTest, RecordsComeInTheOrderTheyWereMade) {
  const std::string env = CreateEnvironment("holder");
  const ListRoute routes[] = {
      {"environments", "/v1/environments", [&](const std::string& n) { return CreateEnvironment(n); },
       "/v1/environments/", false},
      {"licences", "/v1/licenses", [&](const std::string& n) { return CreateLicense(n); }, "/v1/licenses/", false},
      {"clusters", "/v1/environments/" + env + "/clusters",
       [&](const std::string& n) { return CreateCluster(env, ClusterBody(n)); },
       "/v1/environments/" + env + "/clusters/", true},
  };
  for (const ListRoute& route : routes) {
    SCOPED_TRACE(route.what);
    std::vector<std::string> made = Ids(route.path);  // the clusters' environment is listed too
    for (int i = 0; i < 6; ++i) made.push_back(route.create(std::string(route.what) + "-" + std::to_string(i)));
    const std::string second = made[made.size() - 5];
    ASSERT_EQ(Send("DELETE", route.itemPath + second).status / 100, 2);
    if (!route.deletedStays) std::erase(made, second);
    made.push_back(route.create(std::string(route.what) + "-late"));
    EXPECT_EQ(Ids(route.path), made);
  }
}

// A fault on a list's path replaces its next answer, a query after the path
// included; the answer after it is the service's own.
TEST_F(ListsTest, FaultsReplaceListAnswers) {
  const std::string env = CreateEnvironment("holder");
  const std::string clusters = "/v1/environments/" + env + "/clusters";
  const std::string injected = R"([{"id":"x","name":"twin"},{"id":"y","name":"twin"}])";
  struct Case {
    std::string faultPath;
    std::string request;
  } cases[] = {{"/v1/environments", "/v1/environments"},
               {"/v1/licenses", "/v1/licenses"},
               {clusters, clusters + "?only_show_active=true"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_EQ(Admin("POST", "/admin/faults",
                    {{"method", "GET"},
                     {"path", c.faultPath},
                     {"status", 200},
                     {"body", injected},
                     {"content_type", "application/json"}})
                  .status,
              201);
    Answer replaced = Send("GET", c.request);
    EXPECT_EQ(replaced.status, 200);
    EXPECT_EQ(replaced.body, injected);
    Answer own = Send("GET", c.request);
    EXPECT_EQ(own.status, 200);
    EXPECT_NE(own.body, injected);
  }
}

}  // namespace
}  // namespace orv::local::testing
