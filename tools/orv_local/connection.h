// The plain-HTTP listener's connections: each request's head and body must
// arrive within their own deadlines, so that slow clients cannot hold the
// workers. The library's own loop bounds only each single read.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace orv::local {

struct ReadLimits {
  // From a request's first byte to the end of its head.
  std::chrono::milliseconds head_timeout{1000};
  // From the end of the head to the end of the body.
  std::chrono::milliseconds body_timeout{10000};
  // How long a connection may wait for the first byte of its next request.
  std::chrono::milliseconds idle_timeout{2000};
  std::chrono::milliseconds write_timeout{10000};
  size_t max_head_bytes = 64 * 1024;
};

// Ends the sending half after an answer that left part of the request unread,
// then reads and drops what the client still sends, for a bounded while: a
// close with unread data would reset the answer away before the client read it.
void DrainAfterAnswer(socket_t sock);

// Why reading the current request stopped before its end.
enum class ReadFailure { kNone, kTimedOut, kTargetTooLong, kHeadTooLarge, kClosed };

class ClientStream final : public httplib::Stream {
 public:
  ClientStream(socket_t sock, const ReadLimits& limits);
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  // Waits for the next request's first byte while `running`; false when none comes.
  bool AwaitRequest(const std::function<bool()>& running);
  // The head is read: the body's deadline starts.
  void BeginBody();
  // The answer leaves part of the request unread: the connection ends after it.
  void CloseAfterAnswer() { close_after_answer_ = true; }
  bool Ending() const { return close_after_answer_ || failure_ != ReadFailure::kNone; }
  ReadFailure failure() const { return failure_; }
  // Ends the connection at once, with no answer.
  void Cut();
  // Closes the socket. After a refusal that left a body unread, it first reads
  // on for a bounded while, so that the close does not reset the answer away
  // before the client has read it; a client that timed out gets no such grace.
  void Close();

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

 private:
  // Waits until the socket is readable or the deadline passes.
  bool WaitReadable() const;
  // Refills the buffer; false (with failure_ set) when no byte came.
  bool Fill();
  // Counts the head's bytes; may shorten `size` to end an overlong request line.
  size_t AccountHead(const char* data, size_t size);

  socket_t sock_;
  ReadLimits limits_;
  std::chrono::steady_clock::time_point deadline_;
  bool in_head_ = true;
  bool in_first_line_ = true;
  size_t head_bytes_ = 0;
  size_t line_bytes_ = 0;
  bool close_after_answer_ = false;
  ReadFailure failure_ = ReadFailure::kNone;
  char buffer_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
  std::string remote_ip_;
  int remote_port_ = -1;
  std::string local_ip_;
  int local_port_ = -1;
};

class BoundedServer : public httplib::Server {
 public:
  // `on_request` runs on the worker before each request is read.
  BoundedServer(ReadLimits limits, std::function<void()> on_request)
      : limits_(limits), on_request_(std::move(on_request)) {}

  // The connection that the calling worker serves; null outside one (and for TLS).
  static ClientStream* Current();

 private:
  bool process_and_close_socket(socket_t sock) override;

  ReadLimits limits_;
  std::function<void()> on_request_;
};

}  // namespace orv::local
