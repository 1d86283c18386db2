// A loopback HTTP(S) server for the client tests: listens on 127.0.0.1 on a
// port of the system's choosing, records every request and answers through a
// replaceable handler.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace apiclient::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // the raw request target, as sent
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  int remotePort = 0;

  // All values of a header, matching its name exactly as sent.
  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : headers) {
      if (key == name) out.push_back(value);
    }
    return out;
  }
  bool has(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return true;
      }
    }
    return false;
  }
  std::string header(const std::string& name) const {
    auto v = values(name);
    return v.empty() ? std::string() : v.front();
  }
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class TestServer {
 public:
  // A plain HTTP server, or an HTTPS one with the given PEM files.
  explicit TestServer(const std::string& certFile = "", const std::string& keyFile = "")
      : server_(certFile.empty() ? std::unique_ptr<httplib::Server>(new httplib::Server)
                                 : std::unique_ptr<httplib::Server>(
                                       new httplib::SSLServer(certFile.c_str(), keyFile.c_str()))),
        scheme_(certFile.empty() ? "http" : "https") {
    server_->set_keep_alive_max_count(1000);
    server_->set_keep_alive_timeout(1);
    server_->set_tcp_nodelay(true);
    // Route handlers (unlike a pre-routing one) see the request body.
    auto route = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server_->Get(".*", route).Post(".*", route).Put(".*", route).Patch(".*", route).Delete(".*", route)
        .Options(".*", route);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only ends a loop that has started.
    while (!server_->is_running()) std::this_thread::yield();
  }

  ~TestServer() {
    server_->stop();
    thread_.join();
  }

  std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  void handle(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }

  // Answers every request with this status, body and content type (none
  // when empty).
  void reply(int status, std::string body, std::string contentType = "application/json") {
    handle([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.body = body;
      if (!contentType.empty()) res.set_header("Content-Type", contentType);
    });
  }

  // (for the routes) records the request and answers it.
  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r{req.method, req.target, req.body, {}, req.remote_port};
    for (const auto& [key, value] : req.headers) {
      if (key != "REMOTE_ADDR" && key != "REMOTE_PORT" && key != "LOCAL_ADDR" && key != "LOCAL_PORT") {
        r.headers.emplace_back(key, value);
      }
    }
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(std::move(r));
      handler = handler_;
    }
    if (handler) {
      handler(req, res);
    } else {
      res.status = 200;
      res.set_content("{}", "application/json");
    }
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  RecordedRequest last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.empty() ? RecordedRequest{} : requests_.back();
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
};

// A TCP listener on 127.0.0.1 with the given backlog, on `port`, or on a port
// of the system's choosing (written to `port`) when it is 0.
inline int ListenOnLoopback(int backlog, int& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int reuse = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, backlog);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return listener;
}

// A one-shot server that keeps the request exactly as it arrived (header lines
// with empty values included) and answers 200 with "{}".
class RawServer {
 public:
  RawServer() {
    listener_ = ListenOnLoopback(1, port_);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends a pending accept
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The request's header lines (without the request line), sorted, once it has arrived.
  std::vector<std::string> headerLines() {
    if (thread_.joinable()) thread_.join();
    std::vector<std::string> lines;
    const auto end = raw_.find("\r\n\r\n");
    std::size_t at = raw_.find("\r\n") + 2;
    while (end != std::string::npos && at < end + 2) {
      const auto next = raw_.find("\r\n", at);
      lines.push_back(raw_.substr(at, next - at));
      at = next + 2;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  std::string requestLine() {
    if (thread_.joinable()) thread_.join();
    return raw_.substr(0, raw_.find("\r\n"));
  }

 private:
  void serveOne() {
    const int conn = ::accept(listener_, nullptr, nullptr);
    if (conn < 0) return;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || raw_.size() < need) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw_.append(buf, static_cast<std::size_t>(n));
      const auto end = raw_.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        std::size_t length = 0;
        const auto cl = raw_.find("\r\nContent-Length: ");
        if (cl != std::string::npos && cl < end) length = std::stoul(raw_.substr(cl + 18));
        need = end + 4 + length;
      }
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(conn);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string raw_;
};

// A server that answers its first request (keep-alive) and then takes every
// later request in full and closes the connection without an answer, as a
// service does that dies after acting on a request. It counts the requests it
// took, by request line.
class AnswerOnceServer {
 public:
  AnswerOnceServer() {
    listener_ = ListenOnLoopback(8, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~AnswerOnceServer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends a pending accept
    thread_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const int conn : connections_) ::shutdown(conn, SHUT_RDWR);
    }
    for (auto& t : connectionThreads_) t.join();
    for (const int conn : connections_) ::close(conn);
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // How many requests with this request line ("POST /x HTTP/1.1") arrived.
  int count(const std::string& requestLine) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const auto& line) { return line.first == requestLine; }));
  }

  // The client's port of the first request with this request line (0 if none came).
  int clientPort(const std::string& requestLine) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [line, port] : lines_) {
      if (line == requestLine) return port;
    }
    return 0;
  }

 private:
  void serve() {
    for (;;) {
      const int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.push_back(conn);
      connectionThreads_.emplace_back([this, conn] { serveConnection(conn); });
    }
  }

  // Each connection on a thread of its own: a client may hold one open while
  // it sends on another.
  void serveConnection(int conn) {
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    ::getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    const int clientPort = ntohs(peer.sin_port);
    std::string buffered;
    for (;;) {
      std::string request;
      if (!readRequest(conn, buffered, request)) break;
      bool answer = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(request.substr(0, request.find("\r\n")), clientPort);
        answer = !answered_;
        answered_ = true;
      }
      if (!answer) break;  // took it in full; the answer never comes
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::shutdown(conn, SHUT_RDWR);
  }

  // One whole request (head and Content-Length body) from the connection.
  static bool readRequest(int conn, std::string& buffered, std::string& request) {
    char buf[4096];
    std::size_t need = std::string::npos;
    for (;;) {
      const auto end = buffered.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        std::size_t length = 0;
        const auto cl = buffered.find("\r\nContent-Length: ");
        if (cl != std::string::npos && cl < end) length = std::stoul(buffered.substr(cl + 18));
        need = end + 4 + length;
      }
      if (need != std::string::npos && buffered.size() >= need) {
        request = buffered.substr(0, need);
        buffered.erase(0, need);
        return true;
      }
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return false;
      buffered.append(buf, static_cast<std::size_t>(n));
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  bool answered_ = false;
  std::vector<int> connections_;  // closed when the server goes
  std::vector<std::thread> connectionThreads_;
  std::vector<std::pair<std::string, int>> lines_;  // request line, client port
};

// A listener that accepts connections and never says a word: a TLS client's
// handshake hangs on it.
class SilentServer {
 public:
  SilentServer() {
    listener_ = ListenOnLoopback(8, port_);
  }
  ~SilentServer() {
    for (const int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  int port() const { return port_; }

  // Fills the listener's queue of unaccepted connections, so that the kernel
  // drops further connection attempts and a client's connect hangs.
  void refuseToConnect() {
    ::close(listener_);
    listener_ = ListenOnLoopback(0, port_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    for (int i = 0; i < 3; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace apiclient::test
