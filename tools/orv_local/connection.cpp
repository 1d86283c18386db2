#include "tools/orv_local/connection.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace orv::local {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

thread_local ClientStream* t_current = nullptr;

// What a client that is refused mid-request may still send before the close.
constexpr size_t kMaxDrainBytes = 4 << 20;
constexpr milliseconds kDrainTime{1000};
// How often a wait for the next request looks whether the listener stopped.
constexpr milliseconds kStopCheck{100};
// Within the library's own limit on a line of the head (8192 bytes with its line end).
constexpr size_t kMaxLineBytes = 8190;

int PollFor(socket_t sock, short events, milliseconds timeout) {
  pollfd entry{sock, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long>(0, timeout.count())));
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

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

}  // namespace

ClientStream::ClientStream(socket_t sock, const ReadLimits& limits)
    : sock_(sock), limits_(limits) {
  AddressOf(true, sock_, remote_ip_, remote_port_);
  AddressOf(false, sock_, local_ip_, local_port_);
}

bool ClientStream::AwaitRequest(const std::function<bool()>& running) {
  in_head_ = true;
  in_first_line_ = true;
  head_bytes_ = 0;
  line_bytes_ = 0;
  if (begin_ == end_) {
    const auto idle_end = steady_clock::now() + limits_.idle_timeout;
    for (;;) {
      if (!running()) return false;
      const milliseconds left = Until(idle_end);
      if (left.count() <= 0) return false;
      const int ready = PollFor(sock_, POLLIN, std::min(left, kStopCheck));
      if (ready < 0) return false;
      if (ready > 0) break;
    }
  }
  deadline_ = steady_clock::now() + limits_.head_timeout;
  return true;
}

void ClientStream::BeginBody() {
  in_head_ = false;
  deadline_ = steady_clock::now() + limits_.body_timeout;
}

void ClientStream::Cut() {
  ::shutdown(sock_, SHUT_RDWR);
  failure_ = ReadFailure::kClosed;
}

void DrainAfterAnswer(socket_t sock) {
  ::shutdown(sock, SHUT_WR);
  const auto drain_end = steady_clock::now() + kDrainTime;
  size_t drained = 0;
  char sink[4096];
  while (drained < kMaxDrainBytes && Until(drain_end).count() > 0 &&
         PollFor(sock, POLLIN, Until(drain_end)) > 0) {
    const ssize_t got = ::recv(sock, sink, sizeof sink, 0);
    if (got <= 0) break;
    drained += static_cast<size_t>(got);
  }
}

void ClientStream::Close() {
  if (close_after_answer_ && failure_ == ReadFailure::kNone) DrainAfterAnswer(sock_);
  ::shutdown(sock_, SHUT_RDWR);
  ::close(sock_);
}

bool ClientStream::WaitReadable() const {
  const milliseconds left = Until(deadline_);
  return left.count() > 0 && PollFor(sock_, POLLIN, left) > 0;
}

bool ClientStream::is_readable() const { return begin_ < end_ || WaitReadable(); }

bool ClientStream::is_writable() const {
  return PollFor(sock_, POLLOUT, limits_.write_timeout) > 0;
}

bool ClientStream::Fill() {
  for (;;) {
    const ssize_t got = ::recv(sock_, buffer_, sizeof buffer_, MSG_DONTWAIT);
    if (got > 0) {
      begin_ = 0;
      end_ = static_cast<size_t>(got);
      return true;
    }
    if (got == 0) {
      failure_ = ReadFailure::kClosed;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      failure_ = ReadFailure::kClosed;
      return false;
    }
    if (!WaitReadable()) {
      failure_ = Until(deadline_).count() > 0 ? ReadFailure::kClosed : ReadFailure::kTimedOut;
      return false;
    }
  }
}

size_t ClientStream::AccountHead(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    ++line_bytes_;
    if (++head_bytes_ > limits_.max_head_bytes || line_bytes_ > kMaxLineBytes) {
      if (in_first_line_) {
        // Ends the overlong request line here, so that the library answers it
        // instead of reading on; the answer's status says why.
        failure_ = ReadFailure::kTargetTooLong;
        buffer_[begin_ + i] = '\n';
        return i + 1;
      }
      failure_ = ReadFailure::kHeadTooLarge;
      return i;
    }
    if (data[i] == '\n') {
      in_first_line_ = false;
      line_bytes_ = 0;
    }
  }
  return size;
}

ssize_t ClientStream::read(char* ptr, size_t size) {
  if (failure_ != ReadFailure::kNone) return -1;
  if (begin_ == end_ && !Fill()) return -1;
  size_t count = std::min(size, end_ - begin_);
  if (in_head_) {
    count = AccountHead(buffer_ + begin_, count);
    if (count == 0) return -1;
  }
  std::copy_n(buffer_ + begin_, count, ptr);
  begin_ += count;
  return static_cast<ssize_t>(count);
}

ssize_t ClientStream::write(const char* ptr, size_t size) {
  for (;;) {
    const ssize_t sent = ::send(sock_, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !is_writable()) return -1;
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

ClientStream* BoundedServer::Current() { return t_current; }

bool BoundedServer::process_and_close_socket(socket_t sock) {
  ClientStream stream(sock, limits_);
  t_current = &stream;
  const auto running = [this] { return svr_sock_ != INVALID_SOCKET; };
  for (size_t served = 0; served < keep_alive_max_count_ && stream.AwaitRequest(running);
       ++served) {
    if (on_request_) on_request_();
    bool closed_by_client = false;
    const bool last = served + 1 == keep_alive_max_count_;
    if (!process_request(stream, last, closed_by_client, nullptr) || closed_by_client ||
        stream.Ending()) {
      break;
    }
  }
  t_current = nullptr;
  stream.Close();
  return true;
}

}  // namespace orv::local
