// One client connection of a listener, plain or TLS, on a non-blocking socket.
// The listener's poller fills it while the client sends (handshake, head,
// body read ahead) and a worker reads from it as the HTTP layer's stream; each
// phase of a request has its own deadline, so slow clients cannot hold the
// workers.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/orv_local/framing.h"

namespace orv::local {

struct ReadLimits {
  // From a TLS connection's first byte to the end of its handshake.
  std::chrono::milliseconds handshake_timeout{5000};
  // From a request's first byte to the end of its head.
  std::chrono::milliseconds head_timeout{1000};
  // From the end of the head to the end of the body.
  std::chrono::milliseconds body_timeout{10000};
  // How long a connection may wait for the first byte of its next request.
  std::chrono::milliseconds idle_timeout{2000};
  std::chrono::milliseconds write_timeout{10000};
  size_t max_head_bytes = 64 * 1024;
  // A body's data with its chunk extensions; the service sets it to its body limit.
  size_t max_body_bytes = 1 << 20;
  // What the poller may hold of bodies read ahead for the workers, in all.
  size_t read_ahead_bytes = 16 << 20;
};

// Why reading the current request stopped before its end.
enum class ReadFailure {
  kNone,
  kTimedOut,
  kTargetTooLong,
  kHeadTooLarge,
  kBadChunk,      // a chunk-size line over its limit or malformed
  kBodyTooLarge,  // a chunked body's data and extensions over the limit
  kClosed,
};

// How a request's body is framed.
enum class BodyFraming { kNone, kLength, kChunked };

class ClientStream final : public httplib::Stream {
 public:
  // Takes the socket (and the TLS session, when not null).
  ClientStream(socket_t sock, SSL* tls, const ReadLimits& limits);
  ~ClientStream() override;
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  // What a step that must not block still waits for.
  enum class Wait { kNone, kRead, kWrite, kEnded };

  // --- The poller's side: steps that never block.
  // Moves the TLS handshake on; kNone once it is done (at once without TLS).
  Wait Handshake();
  // Reads what has arrived, up to about `max_bytes` more; kNone when some came.
  Wait ReadAvailable(size_t max_bytes);
  // Bytes received that no request has taken yet.
  size_t buffered() const { return buffer_.size() - begin_; }
  // Whether bytes are in hand that the socket will not signal again.
  bool HasPending() const { return buffered() > 0 || (tls_ != nullptr && SSL_has_pending(tls_) == 1); }
  // A new request: its head is scanned from the next unread byte.
  void BeginRequest(std::chrono::steady_clock::time_point deadline);
  // Scans the buffered bytes of the head; its state after them.
  HeadScanner::State ScanHead();
  // The complete head's text.
  std::string_view Head() const;
  // The body is read next: its deadline starts, and a chunked one is followed.
  void BeginBody(BodyFraming framing, std::uint64_t length = 0);
  // Whether the whole body (by the framing given to BeginBody) is buffered.
  bool BodyBuffered() const;
  void Fail(ReadFailure failure) { failure_ = failure; }
  // After an answer that left part of the request unread: the sending half
  // ends; the poller then reads and drops what the client still sends.
  void EndSending();
  // Reads and drops what has arrived; false once the client has closed.
  bool Discard(size_t& budget);

  // --- The worker's side.
  // The answer leaves part of the request unread: the connection ends after it.
  void CloseAfterAnswer() { close_after_answer_ = true; }
  bool close_after_answer() const { return close_after_answer_; }
  bool Ending() const { return close_after_answer_ || failure_ != ReadFailure::kNone; }
  ReadFailure failure() const { return failure_; }
  // Ends the connection at once, with no answer.
  void Cut();
  // Wakes a worker blocked on this connection: the listener stops.
  void Shutdown();

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

 private:
  // One non-blocking read or write: bytes moved, 0 at the peer's end, -1 when
  // it would block (want_ says on what), -2 on an error.
  ssize_t ReceiveSome(char* ptr, size_t size);
  // A TLS call that moved nothing, as ReceiveSome counts it.
  ssize_t TlsStalled(int result);
  template <typename Io>
  ssize_t SocketIo(Io io, Wait blocked);
  ssize_t SendSome(const char* ptr, size_t size);
  bool WaitFor(Wait want, std::chrono::steady_clock::time_point deadline) const;
  // Blocks until more bytes arrive or the deadline passes; false (with
  // failure_ set) when none came.
  bool Fill();
  // Accounts newly buffered bytes to the current part of the request.
  void Scan();
  void Compact();

  socket_t sock_;
  SSL* tls_;
  bool tls_broken_ = false;  // a fatal TLS error, or close_notify sent
  ReadLimits limits_;
  Wait want_ = Wait::kRead;
  std::chrono::steady_clock::time_point deadline_;
  std::string buffer_;
  size_t begin_ = 0;    // the next byte the HTTP layer reads
  size_t scanned_ = 0;  // bytes up to here are accounted for, and may be read
  size_t head_end_ = 0;
  enum class Part { kHead, kHeadDone, kPlain, kChunked, kBodyDone } part_ = Part::kHead;
  HeadScanner head_;
  std::optional<ChunkedFraming> chunks_;
  BodyFraming body_ = BodyFraming::kNone;
  std::uint64_t body_length_ = 0;
  bool body_started_ = false;
  bool close_after_answer_ = false;
  ReadFailure failure_ = ReadFailure::kNone;
  std::string remote_ip_;
  int remote_port_ = -1;
  std::string local_ip_;
  int local_port_ = -1;
};

}  // namespace orv::local
