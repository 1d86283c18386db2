/*
 * Starts the service for tests, either inside the test process or as a child process, and talks to
 * it over HTTP or over a raw socket. Fixture requests run through one call helper, which turns
 * each result into an Answer; raw connections build the same Answer from the bytes they read. The
 * fixture makes a fresh directory, fills in the options and starts the service from them, so a
 * test that changes an option must restart the service for it to count. Waits on sockets and on
 * the child's output share one deadline helper, which keeps partial reads from extending the total
 * time.
 */
#include "tests/orv_local/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/http.h"
#include "tests/support/wait.h"

namespace orv::local::testing {
namespace {

// Negative once the deadline has passed, and 0 for less than a millisecond. Callers must check for
// this before poll, which takes a negative timeout as waiting forever.
std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

}  // namespace

Answer Call(const std::string& base_url, const std::string& method, const std::string& path,
            const httplib::Headers& headers, const std::string& body, const std::string& ca_cert) {
  auto result = test_support::HttpCall(base_url, method, path, headers, body, ca_cert);
  Answer answer;
  answer.status = result.status;
  answer.body = std::move(result.body);
  answer.headers = std::move(result.headers);
  // Without the header content_type keeps its default.
  if (auto type = answer.headers.find("Content-Type"); type != answer.headers.end()) answer.content_type = type->second;
  return answer;
}

std::string Answer::Message() const {
  const json parsed = Json();
  // Without a string message the body itself is returned inside a marker, so a failed comparison
  // prints what came instead.
  return parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()
             ? parsed["message"].get<std::string>()
             : "<no message in: " + body + ">";
}

std::vector<std::string> Answer::Keys() const {
  std::vector<std::string> keys;
  // The ordered variant keeps the keys as they were sent, where plain json would sort them. With
  // exceptions off, an unreadable body parses to a discarded value and gives an empty list.
  const auto parsed = nlohmann::ordered_json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    for (const auto& item : parsed.items()) keys.push_back(item.key());
  }
  return keys;
}

// Only the port is taken from the URL; the connection goes to the loopback address. With handshake
// false an https URL gets a bare TCP connection, over which a test can send what it likes.
RawConnection::RawConnection(const std::string& base_url, bool handshake) {
  const size_t colon = base_url.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(base_url.substr(colon + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // -1 marks the connection as unusable: sending and reading check for it, and the destructor
    // does not close the descriptor twice.
    fd_ = -1;
  }
  if (fd_ < 0 || !handshake || base_url.rfind("https://", 0) != 0) return;
  // Plain sends suppress the signal per call, but SSL_write has no such flag, so it is ignored for
  // the whole process.
  std::signal(SIGPIPE, SIG_IGN);  // a TLS write to a closed connection
  context_ = SSL_CTX_new(TLS_client_method());
  tls_ = context_ != nullptr ? SSL_new(context_) : nullptr;
  // On failure only the socket is closed here; the TLS objects are left to the destructor.
  if (tls_ == nullptr || SSL_set_fd(tls_, fd_) != 1 || SSL_connect(tls_) != 1) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  // SSL_free does not close a descriptor set with SSL_set_fd, so the socket is closed on its own.
  // No TLS closing message is sent first.
  if (tls_ != nullptr) SSL_free(tls_);
  if (context_ != nullptr) SSL_CTX_free(context_);
  if (fd_ >= 0) ::close(fd_);
}

// One call may take only part of the data, so it repeats until all is handed over. False means
// that the connection is unusable or broke on the way; some bytes may have gone out by then.
bool RawConnection::Send(const std::string& data) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < data.size()) {
    // SSL_write takes its length as an int, hence the cap of 1 GiB for each call.
    const ssize_t n = tls_ != nullptr
                          ? SSL_write(tls_, data.data() + sent, static_cast<int>(std::min<size_t>(data.size() - sent, 1 << 30)))
                          : ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

// Returns the number of bytes read, 0 when the peer has closed in order, and -1 on a timeout or an
// error.
ssize_t RawConnection::ReadSome(char* buffer, size_t size, std::chrono::steady_clock::time_point deadline) {
  // Bytes that are already decrypted no longer show on the socket, so poll could wait in vain for
  // them.
  const bool buffered = tls_ != nullptr && SSL_pending(tls_) > 0;
  pollfd entry{fd_, POLLIN, 0};
  const auto left = Left(deadline);
  if (!buffered && (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)) return -1;
  if (tls_ == nullptr) return ::recv(fd_, buffer, size, 0);
  // A record may come in parts: the socket's own timeout bounds the wait for the rest.
  const auto rest = std::max<long>(1, Left(deadline).count());
  // A timeout of zero would mean no limit, hence the minimum of 1 ms above. 2500 ms become 2 s and
  // 500000 us.
  timeval timeout{rest / 1000, (rest % 1000) * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const int got = SSL_read(tls_, buffer, static_cast<int>(size));
  if (got > 0) return got;
  return SSL_get_error(tls_, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

// Reads one answer and leaves any bytes after it in pending_ for the next call, so several answers
// on one connection can be taken in turn. A timeout, an error or an early close gives a default
// Answer.
Answer RawConnection::Receive(std::chrono::milliseconds timeout) {
  Answer answer;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t head_end = std::string::npos;
  size_t body_length = 0;
  bool closed = false;
  for (;;) {
    // The head is parsed once, when its blank line has arrived; later rounds only wait for the
    // body.
    if (head_end == std::string::npos && (head_end = pending_.find("\r\n\r\n")) != std::string::npos) {
      // Keeps the line break of the last header, so that every line in the loop below has an end
      // to find.
      const std::string head = pending_.substr(0, head_end + 2);
      // The status stands at positions 9 to 11, as in "HTTP/1.1 200", so a shorter head cannot
      // hold one.
      if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return answer;
      size_t line = head.find("\r\n") + 2;
      while (line < head.size()) {
        const size_t end = head.find("\r\n", line);
        const size_t colon = head.find(':', line);
        // A line without a colon is skipped: the next colon, if there is one, lies beyond its end.
        if (colon < end) {
          const size_t value = head.find_first_not_of(' ', colon + 1);
          answer.headers.emplace(head.substr(line, colon - line), head.substr(value, end - value));
        }
        line = end + 2;
      }
      auto length = answer.headers.find("Content-Length");
      // Only Content-Length tells the size of a body; without it the body counts as empty.
      body_length = length == answer.headers.end() ? 0 : std::stoul(length->second);
      answer.status = std::stoi(head.substr(9, 3));
    }
    // The 4 is the blank line's "\r\n\r\n". With head_end 100 and a body of 15 bytes, 119 bytes
    // must be there.
    if (head_end != std::string::npos && pending_.size() >= head_end + 4 + body_length) {
      answer.body = pending_.substr(head_end + 4, body_length);
      pending_.erase(0, head_end + 4 + body_length);
      auto type = answer.headers.find("Content-Type");
      if (type != answer.headers.end()) answer.content_type = type->second;
      return answer;
    }
    // Checked after the parsing, so an answer completed by the last bytes still counts. An
    // incomplete one is dropped whole, including a status already read.
    if (closed || fd_ < 0) return Answer();
    char buffer[65536];
    const ssize_t n = ReadSome(buffer, sizeof buffer, deadline);
    if (n < 0) return Answer();
    if (n == 0) {
      closed = true;
    } else {
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }
}

// Reads and discards until the peer ends the connection; one that was never connected counts as
// ended.
bool RawConnection::EndsWithin(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  for (;;) {
    const ssize_t n = fd_ < 0 ? 0 : ReadSome(buffer, sizeof buffer, deadline);
    if (n == 0) return true;
    // Time left over means the read failed rather than timed out. Over TLS that counts as an end,
    // on a plain socket it does not.
    if (n < 0) return tls_ != nullptr && Left(deadline).count() > 0;  // a TLS session reset at its end
  }
}

// Headers go out in the given order and with their duplicates, which a header map might not allow,
// so tests can send conflicting ones.
std::string RawRequest(const std::string& method, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body) {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool framed = false;
  for (const auto& [name, value] : headers) {
    text += name + ": " + value + "\r\n";
    // A caller who sets the framing keeps it even when it contradicts the body; the names are
    // matched in exactly this spelling.
    framed = framed || name == "Content-Length" || name == "Transfer-Encoding";
  }
  if (!framed && !body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

std::string Chunk(const std::string& data) {
  char size[32];
  // The size is in hexadecimal: ten bytes start with "a". Empty data gives "0\r\n\r\n", which ends
  // a chunked body.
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
  // mkdtemp replaces the X characters in place. db_dir_ is set only afterwards, so that after a
  // failure TearDown has nothing to remove.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  db_dir_ = pattern;
  options_.db_path = db_dir_ + "/service.db";
  options_.token = kToken;
  options_.client_id = kClientId;
  options_.phase_us = 0;
  options_.threads = 8;
  // The service's time comes from now_us_ and stands still until a test changes it. The lambda
  // holds this fixture, so the service must not outlive it.
  options_.clock = [this] { return now_us_.load(); };
  Restart();
}

void ServiceTest::TearDown() {
  // The service goes first, as its database lies in the directory being removed.
  service_.reset();
  std::error_code ignored;
  if (!db_dir_.empty()) std::filesystem::remove_all(db_dir_, ignored);
}

void ServiceTest::Restart() {
  // The old service is destroyed before a new one opens the same database file.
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
  return Call(service_->base_url(), method, path, headers, body, service_->cert_path());
}

Answer ServiceTest::Admin(const std::string& method, const std::string& path, const json& body) {
  // The admin listener gets the token but no client id. A null body is sent as an empty one, since
  // dump would write the word null.
  return Call(service_->admin_url(), method, path, {{"Authorization", kToken}},
                 body.is_null() ? "" : body.dump());
}

bool ServiceTest::BegunReaches(std::uint64_t count, std::chrono::seconds limit) {
  return test_support::WaitUntil(
      [&] {
        // A missing count becomes null and fails the type check, so polling simply goes on until
        // the limit.
        const json begun = Admin("GET", "/admin/requests").Json().value("begun", json());
        return begun.is_number_unsigned() && begun.get<std::uint64_t>() >= count;
      },
      limit);
}

std::string ServiceTest::CreateEnvironment(const std::string& name) {
  Answer a = Send("POST", "/v1/environments", json{{"name", name}}.dump());
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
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


// Starts the executable and waits for it to print its two addresses. If a step fails, both URLs
// stay empty.
ServiceProcess::ServiceProcess(const std::string& dir, bool tls)
    : db_path_(dir + "/child.db"), log_path_(dir + "/child.log") {
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child, which gets only the copy made
  // as its standard output. The parent closes its write end after the spawn, so that a child that
  // dies early shows as the end of the pipe.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {ORV_LOCAL_EXECUTABLE, "--db", db_path_};
  if (tls) args.emplace_back("--tls");
  // The credentials go by the environment, out of the process list.
  std::vector<std::string> environment = {std::string("ORV_TOKEN=") + kToken,
                                          std::string("ORV_CLIENT_ID=") + kClientId};
  // A sanitizer's settings hold for the child as for the tests.
  for (const char* name : {"TMPDIR", "ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  // The pointers refer into the strings of args, which must not change until the spawn is done;
  // the same holds for envp.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The child's environment is just this list, nothing else is inherited. argv[0] is used as a
  // path, without a search.
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    pid_ = -1;
    ::close(out[0]);
    return;
  }
  // The first two lines name the listeners.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // One read may bring half a line or both lines, so line breaks are counted. The loop also ends
  // at the deadline or when the child closes its output.
  while (std::count(text.begin(), text.end(), '\n') < 2) {
    pollfd entry{out[0], POLLIN, 0};
    const auto left = Left(deadline);
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  constexpr std::string_view kListening = "listening on ";
  constexpr std::string_view kAdmin = "admin on ";
  const size_t first_end = text.find('\n');
  if (first_end == std::string::npos || text.rfind(kListening, 0) != 0) return;
  // If the second line has no end yet, the length is huge and substr stops at the end of the text.
  const std::string second = text.substr(first_end + 1, text.find('\n', first_end + 1) - first_end - 1);
  if (second.rfind(kAdmin, 0) != 0) return;
  base_url_ = text.substr(kListening.size(), first_end - kListening.size());
  admin_url_ = second.substr(kAdmin.size());
}

ServiceProcess::~ServiceProcess() { Stop(); }

// Returns the exit code, or 128 plus the signal number, so a killed child gives 137. Without a
// running child, as on a second call, it returns -1.
int ServiceProcess::Stop() {
  // kill with 0 or -1 would reach a whole group of processes instead of one child.
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  const bool ended = test_support::WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                                             std::chrono::seconds(20));
  // A child that ignores SIGTERM for 20 s is killed and still waited for, so no zombie is left.
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ServiceProcess::Log() const { return test_support::FileText(log_path_); }

// Must be called before Stop, which clears pid_; without a readable entry the result is -1.
long ServiceProcess::PeakKib() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // atol skips the blanks after the label and stops before the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace orv::local::testing
