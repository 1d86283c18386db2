#include "tests/orv_local/support.h"

#include <cstdlib>
#include <filesystem>

namespace orv::local::testing {
namespace {

Answer Perform(const std::string& base_url, const std::string& method, const std::string& path,
               const httplib::Headers& headers, const std::string& body) {
  httplib::Client client(base_url);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  client.set_url_encode(false);  // paths are sent exactly as the tests write them
  httplib::Request request;
  request.method = method;
  request.path = path;
  request.headers = headers;
  request.body = body;
  if (!body.empty() && !request.has_header("Content-Type")) {
    request.set_header("Content-Type", "application/json");
  }
  Answer answer;
  auto result = client.send(request);
  if (!result) return answer;
  answer.status = result->status;
  answer.body = result->body;
  answer.content_type = result->get_header_value("Content-Type");
  answer.headers = result->headers;
  return answer;
}

}  // namespace

std::string Answer::Message() const {
  const json parsed = Json();
  return parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()
             ? parsed["message"].get<std::string>()
             : "<no message in: " + body + ">";
}

std::vector<std::string> Answer::Keys() const {
  std::vector<std::string> keys;
  const auto parsed = nlohmann::ordered_json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    for (const auto& item : parsed.items()) keys.push_back(item.key());
  }
  return keys;
}

json ClusterBody(const std::string& name) {
  return json{{"name", name},
              {"node_count", 3},
              {"storage_size", 50},
              {"aws_instance_type", "m4.large"},
              {"vertica_version", "12.0.4"},
              {"use_aws_spot_instances", false},
              {"enable_backups", true},
              {"aws_vpc_id", "vpc-1"},
              {"aws_subnet_id", "subnet-1"},
              {"aws_region", "eu-west-1"},
              {"database_name", "warehouse"},
              {"database_master_password", "hunter2-secret"}};
}

void ServiceTest::SetUp() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/orv-local-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  db_dir_ = pattern;
  options_.db_path = db_dir_ + "/service.db";
  options_.token = kToken;
  options_.client_id = kClientId;
  options_.phase_us = 0;
  options_.threads = 8;
  options_.clock = [this] { return now_us_.load(); };
  Restart();
}

void ServiceTest::TearDown() {
  service_.reset();
  std::error_code ignored;
  if (!db_dir_.empty()) std::filesystem::remove_all(db_dir_, ignored);
}

void ServiceTest::Restart() {
  service_.reset();
  auto started = Service::Start(options_);
  ASSERT_TRUE(started.ok()) << started.error().message();
  service_ = std::move(*started);
}

Answer ServiceTest::Send(const std::string& method, const std::string& path,
                         const std::string& body, bool authenticated) {
  httplib::Headers headers;
  if (authenticated) headers = {{"Authorization", kToken}, {"Orv-Client-Id", kClientId}};
  return SendWith(method, path, headers, body);
}

Answer ServiceTest::SendWith(const std::string& method, const std::string& path,
                             const httplib::Headers& headers, const std::string& body) {
  return Perform(service_->base_url(), method, path, headers, body);
}

Answer ServiceTest::Admin(const std::string& method, const std::string& path, const json& body) {
  return Perform(service_->admin_url(), method, path, {{"Authorization", kToken}},
                 body.is_null() ? "" : body.dump());
}

std::string ServiceTest::CreateEnvironment(const std::string& name) {
  Answer a = Send("POST", "/v1/environments", json{{"name", name}}.dump());
  EXPECT_EQ(a.status, 201) << a.body;
  return a.Json().value("id", "");
}

std::string ServiceTest::CreateCluster(const std::string& env, const json& body) {
  Answer a = Send("POST", "/v1/environments/" + env + "/clusters", body.dump());
  EXPECT_EQ(a.status, 201) << a.body;
  return a.Json().value("id", "");
}

std::string ServiceTest::CreateLicense(const std::string& name) {
  Answer a = Send("POST", "/v1/licenses",
                  json{{"name", name}, {"content", "LICENCE-BODY-" + name}}.dump());
  EXPECT_EQ(a.status, 201) << a.body;
  return a.Json().value("id", "");
}

}  // namespace orv::local::testing
