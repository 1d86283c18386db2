/*
 * Moves bytes between a socket, with or without TLS, and one string buffer, and hands out only
 * bytes whose place in the request has been checked. Received bytes are appended, Scan moves
 * scanned_ over them according to part_, and read copies out from begin_ up to scanned_, blocking
 * in Fill when that range is empty. BeginRequest resets this state for a new request, and
 * BeginBody must follow the finished head, as reading stops there until the framing is known. The
 * offsets keep begin_ <= scanned_ <= buffer_.size().
 */
#include "tools/orv_local/connection.h"

#include <netdb.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace orv::local {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr size_t kReadChunk = 16 * 1024;
// Read bytes are dropped from the front of the buffer once this many gather there.
constexpr size_t kCompactAt = 32 * 1024;
// An empty buffer keeps no more room than this between requests.
constexpr size_t kIdleCapacity = 16 * 1024;

// Rounds up, so 0.3 ms left counts as 1 ms and a result of zero or less means the deadline has
// truly come.
milliseconds Until(steady_clock::time_point deadline) {
  return std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
}

void AddressOf(bool peer, socket_t sock, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int got = peer ? getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                       : getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (got != 0) return;
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, service,
                  sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

int ClampToInt(size_t size) { return static_cast<int>(std::min<size_t>(size, INT_MAX)); }

}  // namespace

ClientStream::ClientStream(socket_t sock, SSL* tls, const ReadLimits& limits)
    : sock_(sock), tls_(tls), limits_(limits), head_(limits.max_head_bytes) {
  AddressOf(true, sock_, remote_ip_, remote_port_);
  AddressOf(false, sock_, local_ip_, local_port_);
}

ClientStream::~ClientStream() {
  if (tls_ != nullptr) {
    // A close_notify where the session is still sound; it is never waited for.
    if (!tls_broken_ && SSL_is_init_finished(tls_)) {
      ERR_clear_error();
      SSL_shutdown(tls_);
    }
    ERR_clear_error();
    SSL_free(tls_);
  }
  ::close(sock_);
}

// Must run right after the failed call, on the same thread, as SSL_get_error also looks at that
// thread's error queue; hence the ERR_clear_error before each call. want_ follows what TLS needs
// and not the direction of the call: a read may have to wait until the socket can be written.
ssize_t ClientStream::TlsStalled(int result) {
  switch (SSL_get_error(tls_, result)) {
    case SSL_ERROR_WANT_READ:
      want_ = Wait::kRead;
      return -1;
    case SSL_ERROR_WANT_WRITE:
      want_ = Wait::kWrite;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    default:
      tls_broken_ = true;
      ERR_clear_error();
      return -2;
  }
}

template <typename Io>
ssize_t ClientStream::SocketIo(Io io, Wait blocked) {
  for (;;) {
    const ssize_t moved = io();
    if (moved >= 0) return moved;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -2;
    want_ = blocked;
    return -1;
  }
}

ssize_t ClientStream::ReceiveSome(char* ptr, size_t size) {
  if (tls_ == nullptr) {
    return SocketIo([&] { return ::recv(sock_, ptr, size, MSG_DONTWAIT); }, Wait::kRead);
  }
  ERR_clear_error();
  const int got = SSL_read(tls_, ptr, ClampToInt(size));
  return got > 0 ? got : TlsStalled(got);
}

ssize_t ClientStream::SendSome(const char* ptr, size_t size) {
  if (size == 0) return 0;
  if (tls_ == nullptr) {
    return SocketIo([&] { return ::send(sock_, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL); }, Wait::kWrite);
  }
  ERR_clear_error();
  const int sent = SSL_write(tls_, ptr, ClampToInt(size));
  if (sent > 0) return sent;
  const ssize_t stalled = TlsStalled(sent);
  return stalled == 0 ? -2 : stalled;  // no writing after the peer's close_notify
}

// An error or hang-up on the socket also counts as ready, so the caller's next read or write meets
// it. The time left is worked out anew after a signal, so interruptions do not stretch the
// deadline.
bool ClientStream::WaitFor(Wait want, steady_clock::time_point deadline) const {
  pollfd entry{sock_, static_cast<short>(want == Wait::kWrite ? POLLOUT : POLLIN), 0};
  for (;;) {
    const milliseconds left = Until(deadline);
    if (left.count() <= 0) return false;
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long>(left.count(), INT_MAX)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

ClientStream::Wait ClientStream::Handshake() {
  if (tls_ == nullptr) return Wait::kNone;
  ERR_clear_error();
  const int done = SSL_do_handshake(tls_);
  if (done == 1) return Wait::kNone;
  return TlsStalled(done) == -1 ? want_ : Wait::kEnded;
}

// The limit is tested before each read and not within it, so the total can pass it by almost one
// chunk: with max_bytes at 20000, two full reads bring 32768.
ClientStream::Wait ClientStream::ReadAvailable(size_t max_bytes) {
  size_t got = 0;
  while (got < max_bytes) {
    char chunk[kReadChunk];
    const ssize_t n = ReceiveSome(chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      got += static_cast<size_t>(n);
      // A short read took what had come: the socket signals again when more
      // does (bytes a TLS session already holds would not be signalled).
      if (static_cast<size_t>(n) < sizeof chunk && !(tls_ != nullptr && SSL_has_pending(tls_) == 1)) break;
      continue;
    }
    if (got > 0) break;  // an end or error shows again on the next read
    return n == -1 ? want_ : Wait::kEnded;
  }
  Scan();
  return Wait::kNone;
}

// Each offset moves back by the bytes erased. head_end_ may lie before begin_ and then stops at 0:
// with begin_ 300, scanned_ 500 and head_end_ 200, they become 0, 200 and 0.
void ClientStream::Compact() {
  if (begin_ == 0) return;
  buffer_.erase(0, begin_);
  scanned_ -= begin_;
  head_end_ -= std::min(head_end_, begin_);
  begin_ = 0;
}

void ClientStream::BeginRequest(steady_clock::time_point deadline) {
  Compact();
  if (buffer_.empty() && buffer_.capacity() > kIdleCapacity) std::string().swap(buffer_);
  part_ = Part::kHead;
  head_ = HeadScanner(limits_.max_head_bytes);
  chunks_.reset();
  // Bytes of the next request may already be here, and Scan may have passed them as part of a
  // plain body; going back to begin_ has them scanned as a head.
  scanned_ = begin_;
  head_end_ = begin_;
  body_ = BodyFraming::kNone;
  body_length_ = 0;
  body_started_ = false;
  close_after_answer_ = false;
  failure_ = ReadFailure::kNone;
  deadline_ = deadline;
  Scan();
}

// Feeds the scanners only what lies past scanned_, so repeated calls count no byte twice. When a
// scanner fails, scanned_ stays where it stopped, and the bytes before that can still be read.
void ClientStream::Scan() {
  switch (part_) {
    case Part::kHead: {
      scanned_ += head_.Feed(buffer_.data() + scanned_, buffer_.size() - scanned_);
      switch (head_.state()) {
        case HeadScanner::State::kMore:
          break;
        case HeadScanner::State::kDone:
          head_end_ = scanned_;
          part_ = Part::kHeadDone;
          break;
        case HeadScanner::State::kTargetTooLong:
          failure_ = ReadFailure::kTargetTooLong;
          break;
        case HeadScanner::State::kHeadTooLarge:
          failure_ = ReadFailure::kHeadTooLarge;
          break;
      }
      break;
    }
    case Part::kHeadDone:
      break;
    case Part::kPlain:
      scanned_ = buffer_.size();
      break;
    case Part::kChunked: {
      scanned_ += chunks_->Feed(buffer_.data() + scanned_, buffer_.size() - scanned_);
      switch (chunks_->state()) {
        case ChunkedFraming::State::kMore:
          break;
        case ChunkedFraming::State::kDone:
          part_ = Part::kBodyDone;
          break;
        case ChunkedFraming::State::kLineTooLong:
        case ChunkedFraming::State::kMalformed:
          failure_ = ReadFailure::kBadChunk;
          break;
        case ChunkedFraming::State::kTooLarge:
          failure_ = ReadFailure::kBodyTooLarge;
          break;
        case ChunkedFraming::State::kTrailersTooLarge:
          failure_ = ReadFailure::kHeadTooLarge;
          break;
      }
      break;
    }
    case Part::kBodyDone:
      break;
  }
}

HeadScanner::State ClientStream::ScanHead() {
  Scan();
  return head_.state();
}

// The view points into buffer_, so it holds only until the next read, receive or BeginRequest.
std::string_view ClientStream::Head() const {
  return std::string_view(buffer_).substr(begin_, head_end_ - std::min(head_end_, begin_));
}

void ClientStream::BeginBody(BodyFraming framing, std::uint64_t length) {
  if (!body_started_) {
    body_started_ = true;
    deadline_ = steady_clock::now() + limits_.body_timeout;
  }
  body_ = framing;
  body_length_ = length;
  if (framing == BodyFraming::kChunked) {
    part_ = Part::kChunked;
    // Head and trailers share one limit: with 65536 allowed and a head of 1000 bytes, 64536 remain
    // for the trailers.
    const size_t head_bytes = head_.bytes();
    chunks_.emplace(limits_.max_body_bytes,
                    limits_.max_head_bytes - std::min(head_bytes, limits_.max_head_bytes));
    // An earlier call with plain framing may have moved scanned_ to the buffer's end; chunks are
    // counted from the body's first unread byte.
    scanned_ = std::max(head_end_, begin_);
  } else {
    part_ = Part::kPlain;
  }
  Scan();
}

bool ClientStream::BodyBuffered() const {
  switch (body_) {
    case BodyFraming::kNone:
      return true;
    case BodyFraming::kLength:
      return buffer_.size() - std::min(buffer_.size(), head_end_) >= body_length_;
    case BodyFraming::kChunked:
      return part_ == Part::kBodyDone;
  }
  return true;
}

void ClientStream::EndSending() {
  if (tls_ != nullptr && !tls_broken_ && SSL_is_init_finished(tls_)) {
    ERR_clear_error();
    SSL_shutdown(tls_);
    ERR_clear_error();
  }
  tls_broken_ = true;  // the session is done with: no second close_notify
  ::shutdown(sock_, SHUT_WR);
}

bool ClientStream::Discard(size_t& budget) {
  char sink[kReadChunk];
  for (;;) {
    // Reads the raw socket even under TLS, as dropped bytes need no decrypting. The budget shrinks
    // across calls, and false also means that it is spent or that the socket failed.
    const ssize_t got = ::recv(sock_, sink, std::min(sizeof sink, budget), MSG_DONTWAIT);
    if (got > 0) {
      budget -= static_cast<size_t>(got);
      if (budget == 0) return false;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

void ClientStream::Cut() {
  ::shutdown(sock_, SHUT_RDWR);
  failure_ = ReadFailure::kClosed;
}

void ClientStream::Shutdown() { ::shutdown(sock_, SHUT_RDWR); }

bool ClientStream::Fill() {
  for (;;) {
    char chunk[kReadChunk];
    const ssize_t got = ReceiveSome(chunk, sizeof chunk);
    if (got > 0) {
      buffer_.append(chunk, static_cast<size_t>(got));
      Scan();
      return true;
    }
    if (got == 0 || got == -2) {
      failure_ = ReadFailure::kClosed;
      return false;
    }
    if (!WaitFor(want_, deadline_)) {
      // WaitFor gives false both for a passed deadline and for a failed poll; time still left
      // tells the second.
      failure_ = Until(deadline_).count() > 0 ? ReadFailure::kClosed : ReadFailure::kTimedOut;
      return false;
    }
  }
}

bool ClientStream::is_readable() const {
  // Bytes held here or in the TLS session would not wake poll, so they are looked at before
  // waiting.
  return begin_ < scanned_ || (tls_ != nullptr && SSL_has_pending(tls_) == 1) ||
         (failure_ == ReadFailure::kNone && WaitFor(Wait::kRead, deadline_));
}

bool ClientStream::is_writable() const {
  return WaitFor(Wait::kWrite, steady_clock::now() + limits_.write_timeout);
}

ssize_t ClientStream::read(char* ptr, size_t size) {
  // failure_ is looked at only when the checked range is empty, so bytes accepted before a failure
  // are still handed out. The loop repeats because a receive can add bytes that Scan does not
  // release, as when the first of them breaks a limit.
  while (begin_ == scanned_) {
    // Nothing is read past a head before its body's framing is known, nor
    // past the end of a chunked body.
    if (failure_ != ReadFailure::kNone || part_ == Part::kHeadDone || part_ == Part::kBodyDone) {
      return -1;
    }
    if (!Fill()) return -1;
  }
  const size_t count = std::min(size, scanned_ - begin_);
  std::copy_n(buffer_.data() + begin_, count, ptr);
  begin_ += count;
  if (begin_ >= kCompactAt || begin_ == buffer_.size()) Compact();
  return static_cast<ssize_t>(count);
}

ssize_t ClientStream::write(const char* ptr, size_t size) {
  const auto deadline = steady_clock::now() + limits_.write_timeout;
  for (;;) {
    // A retry passes the same pointer and length, which OpenSSL by default demands after a stalled
    // SSL_write.
    const ssize_t sent = SendSome(ptr, size);
    if (sent >= 0) return sent;
    if (sent == -2 || !WaitFor(want_, deadline)) return -1;
  }
}

void ClientStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = remote_ip_;
  port = remote_port_;
}

void ClientStream::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = local_ip_;
  port = local_port_;
}

}  // namespace orv::local
