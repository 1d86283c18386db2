#include "tests/orv_local/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/http.h"
#include "tests/support/wait.h"

namespace orv::local::testing {
namespace {

Answer Perform(const std::string& base_url, const std::string& method, const std::string& path,
               const httplib::Headers& headers, const std::string& body) {
  auto result = test_support::HttpCall(base_url, method, path, headers, body);
  Answer answer;
  answer.status = result.status;
  answer.body = std::move(result.body);
  answer.headers = std::move(result.headers);
  if (auto type = answer.headers.find("Content-Type"); type != answer.headers.end()) answer.content_type = type->second;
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

RawConnection::RawConnection(const std::string& base_url) {
  const size_t colon = base_url.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(base_url.substr(colon + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(const std::string& data) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < data.size()) {
    const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

Answer RawConnection::Receive(std::chrono::milliseconds timeout) {
  Answer answer;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t head_end = std::string::npos;
  size_t body_length = 0;
  bool closed = false;
  for (;;) {
    if (head_end == std::string::npos && (head_end = pending_.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = pending_.substr(0, head_end + 2);
      if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return answer;
      size_t line = head.find("\r\n") + 2;
      while (line < head.size()) {
        const size_t end = head.find("\r\n", line);
        const size_t colon = head.find(':', line);
        if (colon < end) {
          const size_t value = head.find_first_not_of(' ', colon + 1);
          answer.headers.emplace(head.substr(line, colon - line), head.substr(value, end - value));
        }
        line = end + 2;
      }
      auto length = answer.headers.find("Content-Length");
      body_length = length == answer.headers.end() ? 0 : std::stoul(length->second);
      answer.status = std::stoi(head.substr(9, 3));
    }
    if (head_end != std::string::npos && pending_.size() >= head_end + 4 + body_length) {
      answer.body = pending_.substr(head_end + 4, body_length);
      pending_.erase(0, head_end + 4 + body_length);
      auto type = answer.headers.find("Content-Type");
      if (type != answer.headers.end()) answer.content_type = type->second;
      return answer;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{fd_, POLLIN, 0};
    if (closed || fd_ < 0 || left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
      Answer none;
      return none;
    }
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed = true;
    } else {
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }
}

std::string RawRequest(const std::string& method, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body) {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool framed = false;
  for (const auto& [name, value] : headers) {
    text += name + ": " + value + "\r\n";
    framed = framed || name == "Content-Length" || name == "Transfer-Encoding";
  }
  if (!framed && !body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

std::string Chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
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

bool ServiceTest::BegunReaches(std::uint64_t count, std::chrono::seconds limit) {
  return test_support::WaitUntil(
      [&] {
        const json begun = Admin("GET", "/admin/requests").Json().value("begun", json());
        return begun.is_number_unsigned() && begun.get<std::uint64_t>() >= count;
      },
      limit);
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
