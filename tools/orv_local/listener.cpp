#include "tools/orv_local/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/log.h"

namespace orv::local {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

thread_local ClientStream* t_current = nullptr;

// What a client that is refused mid-request may still send before the close:
// a close with unread data would reset the answer away before the client read it.
constexpr size_t kMaxDrainBytes = 4 << 20;
constexpr milliseconds kDrainTime{1000};
// When the process is out of descriptors, accepting pauses this long.
constexpr milliseconds kAcceptPause{100};
constexpr int kBacklog = 512;
// What the poller reads of one connection before it looks at the bytes again.
constexpr size_t kReadStep = 16 * 1024;
constexpr milliseconds kReturnsTakenWithin{100};

}  // namespace

struct BoundedServer::Connection {
  Connection(socket_t sock, SSL* tls, const ReadLimits& limits) : stream(sock, tls, limits) {}

  ClientStream stream;
  Phase phase = Phase::kNew;
  bool registered = false;  // with epoll; armed for one event at a time
  bool woken = false;       // an event came while a worker had it (under returned_mutex_)
  Timers::iterator timer;
  bool timed = false;
  size_t served = 0;
  size_t reserved = 0;  // read-ahead bytes held for its body
  size_t drain_budget = 0;
};

BoundedServer::BoundedServer(ReadLimits limits, ListenerHooks hooks, SSL_CTX* tls)
    : limits_(limits), hooks_(std::move(hooks)), tls_(tls) {
  if (tls_ != nullptr) SSL_CTX_up_ref(tls_);
}

BoundedServer::~BoundedServer() {
  Stop();
  if (svr_sock_ != INVALID_SOCKET) {
    ::close(svr_sock_);
    svr_sock_ = INVALID_SOCKET;
  }
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

ClientStream* BoundedServer::Current() { return t_current; }

Result<int> BoundedServer::Bind(const std::string& host, int port) {
  int bound = port;
  if (port == 0) {
    bound = bind_to_any_port(host);
    if (bound <= 0) return Error("cannot listen on " + host + ":0");
  } else if (!bind_to_port(host, port)) {
    return Error("cannot listen on " + host + ":" + std::to_string(port));
  }
  // The library listens with a backlog of 5, so a burst of connections would
  // see dropped SYNs and one-second retransmits.
  const socket_t sock = svr_sock_;
  if (::listen(sock, kBacklog) != 0 || ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK) != 0) {
    return Error("cannot listen on " + host + ":" + std::to_string(bound));
  }
  return bound;
}

Status BoundedServer::Start() {
  if (svr_sock_ == INVALID_SOCKET) return Error("the listener is not bound");
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0) return Error("cannot set up the listener's poller");
  epoll_event listen_event{EPOLLIN, {.ptr = nullptr}};
  epoll_event wake_event{EPOLLIN, {.ptr = &wake_}};
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, svr_sock_, &listen_event) != 0 ||
      epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake_event) != 0) {
    return Error("cannot set up the listener's poller");
  }
  workers_.reset(new_task_queue());
  poller_ = std::thread([this] { Poll(); });
  return Ok();
}

void BoundedServer::Stop() {
  if (!poller_.joinable()) return;
  stopping_ = true;
  Wake();
  poller_.join();
}

ConnectionCounts BoundedServer::Counts() const {
  ConnectionCounts counts;
  counts.accepted = accepted_.load();
  counts.handshaking = handshaking_.load();
  counts.waiting = waiting_.load();
  counts.reading = reading_.load();
  counts.serving = serving_.load();
  counts.draining = draining_.load();
  return counts;
}

void BoundedServer::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

void BoundedServer::Poll() {
  std::vector<epoll_event> events(256);
  while (!stopping_) {
    int timeout = 0;
    auto next = timers_.empty() ? steady_clock::time_point::max() : timers_.begin()->first;
    if (accept_paused_) next = std::min(next, accept_resumes_);
    const auto left = std::chrono::ceil<milliseconds>(next - steady_clock::now()).count();
    // Workers give kept connections back without waking the poller; it takes
    // them at its next turn, which comes at least this often.
    timeout = static_cast<int>(std::clamp<long long>(left, 0, kReturnsTakenWithin.count()));
    const int ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
    if (ready < 0 && errno != EINTR) {
      log::Printv("the listener's poller failed: errno ", std::to_string(errno));
      break;
    }
    for (int i = 0; i < ready; ++i) {
      void* tag = events[static_cast<size_t>(i)].data.ptr;
      if (tag == nullptr) {
        Accept();
      } else if (tag == &wake_) {
        TakeReturned();
      } else {
        OnReady(static_cast<Connection*>(tag));
      }
    }
    TakeReturned();
    Expire();
    ended_.clear();
  }

  // Wakes the workers' connections, lets the workers end, then closes everything.
  ::close(svr_sock_);
  svr_sock_ = INVALID_SOCKET;
  for (auto& [c, owned] : connections_) {
    if (c->phase == Phase::kServing) c->stream.Shutdown();
  }
  if (workers_) workers_->shutdown();
  {
    std::lock_guard lock(returned_mutex_);
    returned_.clear();
  }
  while (!connections_.empty()) Destroy(connections_.begin()->first);
  ended_.clear();
  // The poller and the eventfd close with the listener: Stop may still be waking it.
}

void BoundedServer::Accept() {
  for (;;) {
    const int sock = accept4(svr_sock_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (sock < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The connection waits in the backlog; accepting again at once would spin.
        epoll_ctl(epoll_, EPOLL_CTL_DEL, svr_sock_, nullptr);
        accept_paused_ = true;
        accept_resumes_ = steady_clock::now() + kAcceptPause;
      }
      return;
    }
    const int on = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL* session = nullptr;
    if (tls_ != nullptr) {
      session = SSL_new(tls_);
      if (session == nullptr || SSL_set_fd(session, sock) != 1) {
        SSL_free(session);
        ::close(sock);
        continue;
      }
      SSL_set_accept_state(session);
    }
    auto owned = std::make_unique<Connection>(sock, session, limits_);
    Connection* c = owned.get();
    connections_.emplace(c, std::move(owned));
    ++accepted_;
    const auto now = steady_clock::now();
    if (tls_ != nullptr) {
      SetPhase(c, Phase::kHandshaking);
      SetDeadline(c, now + limits_.handshake_timeout);
    } else {
      SetPhase(c, Phase::kWaiting);
      SetDeadline(c, now + limits_.idle_timeout);
    }
    Watch(c, ClientStream::Wait::kRead);
  }
}

void BoundedServer::OnReady(Connection* c) {
  switch (c->phase) {
    case Phase::kHandshaking: {
      const ClientStream::Wait want = c->stream.Handshake();
      if (want == ClientStream::Wait::kEnded) return Destroy(c);
      if (want != ClientStream::Wait::kNone) return Watch(c, want);
      SetPhase(c, Phase::kWaiting);
      SetDeadline(c, steady_clock::now() + limits_.idle_timeout);
      return Advance(c);
    }
    case Phase::kWaiting:
    case Phase::kReadingHead:
    case Phase::kReadingBody:
      return Advance(c);
    case Phase::kDraining:
      if (!c->stream.Discard(c->drain_budget)) return Destroy(c);
      return Watch(c, ClientStream::Wait::kRead);
    case Phase::kServing: {
      // Its worker re-armed it before giving it back: it is taken with what came.
      std::lock_guard lock(returned_mutex_);
      c->woken = true;
      return;
    }
    case Phase::kNew:
    case Phase::kGone:
      return;
  }
}

void BoundedServer::Advance(Connection* c) {
  for (;;) {
    if (c->phase == Phase::kWaiting && c->stream.buffered() > 0) {
      const auto deadline = steady_clock::now() + limits_.head_timeout;
      SetPhase(c, Phase::kReadingHead);
      SetDeadline(c, deadline);
      c->stream.BeginRequest(deadline);
      if (hooks_.on_first_byte) hooks_.on_first_byte();
    }
    if (c->phase == Phase::kReadingHead) {
      switch (c->stream.ScanHead()) {
        case HeadScanner::State::kMore:
          break;
        case HeadScanner::State::kDone:
          if (!PlanBody(c)) return Dispatch(c);
          break;
        case HeadScanner::State::kTargetTooLong:
        case HeadScanner::State::kHeadTooLarge:
          return Dispatch(c);
      }
    }
    if (c->phase == Phase::kReadingBody &&
        (c->stream.BodyBuffered() || c->stream.failure() != ReadFailure::kNone ||
         c->stream.buffered() > c->reserved + limits_.max_head_bytes)) {
      // Also when it outgrows what was reserved (a chunked body's framing):
      // the worker reads the rest.
      return Dispatch(c);
    }
    const ClientStream::Wait want = c->stream.ReadAvailable(kReadStep);
    if (want == ClientStream::Wait::kNone) continue;
    if (want == ClientStream::Wait::kEnded) {
      if (c->phase == Phase::kWaiting) return Destroy(c);
      // A request cut short: the worker answers what came, as the HTTP layer reads it.
      c->stream.Fail(ReadFailure::kClosed);
      return Dispatch(c);
    }
    return Watch(c, want);
  }
}

bool BoundedServer::PlanBody(Connection* c) {
  if (!hooks_.plan_body) return false;
  const BodyPlan plan = hooks_.plan_body(ParseHead(c->stream.Head()));
  if (plan.framing == BodyFraming::kNone) return false;
  const size_t need = plan.framing == BodyFraming::kLength ? static_cast<size_t>(plan.length)
                                                            : limits_.max_body_bytes;
  if (need > limits_.read_ahead_bytes - read_ahead_) return false;  // the worker reads it
  read_ahead_ += need;
  c->reserved = need;
  c->stream.BeginBody(plan.framing, plan.length);
  SetPhase(c, Phase::kReadingBody);
  SetDeadline(c, steady_clock::now() + limits_.body_timeout);
  return true;
}

void BoundedServer::Release(Connection* c, Phase next) {
  ClearDeadline(c);
  read_ahead_ -= c->reserved;
  c->reserved = 0;
  SetPhase(c, next);
}

void BoundedServer::Dispatch(Connection* c) {
  Release(c, Phase::kServing);
  workers_->enqueue([this, c] { Serve(c); });
}

void BoundedServer::Serve(Connection* c) {
  ClientStream& stream = c->stream;
  t_current = &stream;
  if (hooks_.on_request) hooks_.on_request();
  bool closed_by_client = false;
  const bool last = ++c->served >= keep_alive_max_count_;
  const bool answered = process_request(stream, last, closed_by_client, nullptr);
  t_current = nullptr;
  Outcome outcome = Outcome::kKeep;
  if (!answered || closed_by_client || last || stream.Ending() || stopping_) {
    // A client still sending gets to read its refusal first; one that timed
    // out or went away gets no such grace.
    const ReadFailure failure = stream.failure();
    outcome = stream.close_after_answer() && failure != ReadFailure::kTimedOut && failure != ReadFailure::kClosed
                  ? Outcome::kDrain
                  : Outcome::kClose;
  }
  // A kept connection is armed for its next request before it is given back,
  // and the poller takes it at its next turn: no wake-up for each answer.
  // While a worker has it no one else closes it, so its descriptor is still its own.
  if (outcome == Outcome::kKeep) {
    epoll_event event{EPOLLIN | EPOLLONESHOT, {.ptr = c}};
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, stream.socket(), &event) != 0) outcome = Outcome::kClose;
  }
  bool wake = outcome != Outcome::kKeep || stream.HasPending();
  {
    std::lock_guard lock(returned_mutex_);
    returned_.emplace_back(c, outcome);
    wake = wake || c->woken;
  }
  if (wake) Wake();
}

void BoundedServer::TakeReturned() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(wake_, &count, sizeof count);
  std::vector<std::pair<Connection*, Outcome>> returned;
  std::vector<bool> woken;
  {
    std::lock_guard lock(returned_mutex_);
    returned.swap(returned_);
    for (const auto& entry : returned) {
      woken.push_back(entry.first->woken);
      entry.first->woken = false;
    }
  }
  const auto now = steady_clock::now();
  for (size_t i = 0; i < returned.size(); ++i) {
    const auto& [c, outcome] = returned[i];
    if (stopping_ || outcome == Outcome::kClose) {
      Destroy(c);
    } else if (outcome == Outcome::kDrain) {
      c->stream.EndSending();
      c->drain_budget = kMaxDrainBytes;
      SetPhase(c, Phase::kDraining);
      SetDeadline(c, now + kDrainTime);
      Watch(c, ClientStream::Wait::kRead);
    } else {
      SetPhase(c, Phase::kWaiting);
      SetDeadline(c, now + limits_.idle_timeout);
      // Armed by its worker: only what already came needs taking here.
      if (woken[i] || c->stream.HasPending()) Advance(c);
    }
  }
}

void BoundedServer::Expire() {
  const auto now = steady_clock::now();
  if (accept_paused_ && now >= accept_resumes_) {
    epoll_event listen_event{EPOLLIN, {.ptr = nullptr}};
    accept_paused_ = epoll_ctl(epoll_, EPOLL_CTL_ADD, svr_sock_, &listen_event) != 0;
    if (accept_paused_) accept_resumes_ = now + kAcceptPause;
  }
  while (!timers_.empty() && timers_.begin()->first <= now) {
    Connection* c = timers_.begin()->second;
    ClearDeadline(c);
    if (c->phase == Phase::kReadingHead || c->phase == Phase::kReadingBody) {
      c->stream.Fail(ReadFailure::kTimedOut);  // the worker answers 408
      Dispatch(c);
    } else {
      Destroy(c);
    }
  }
}

void BoundedServer::Destroy(Connection* c) {
  Unwatch(c);
  Release(c, Phase::kGone);
  // Freed after the poller's turn: an event of this turn may still name it.
  auto owned = connections_.find(c);
  ended_.push_back(std::move(owned->second));
  connections_.erase(owned);
}

void BoundedServer::Watch(Connection* c, ClientStream::Wait want) {
  epoll_event event{(want == ClientStream::Wait::kWrite ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT, {.ptr = c}};
  if (epoll_ctl(epoll_, c->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->stream.socket(), &event) != 0) {
    return Destroy(c);
  }
  c->registered = true;
}

void BoundedServer::Unwatch(Connection* c) {
  if (!c->registered) return;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, c->stream.socket(), nullptr);
  c->registered = false;
}

void BoundedServer::SetDeadline(Connection* c, steady_clock::time_point deadline) {
  ClearDeadline(c);
  c->timer = timers_.emplace(deadline, c);
  c->timed = true;
}

void BoundedServer::ClearDeadline(Connection* c) {
  if (!c->timed) return;
  timers_.erase(c->timer);
  c->timed = false;
}

std::atomic<std::uint64_t>* BoundedServer::Counter(Phase phase) {
  switch (phase) {
    case Phase::kHandshaking:
      return &handshaking_;
    case Phase::kWaiting:
      return &waiting_;
    case Phase::kReadingHead:
    case Phase::kReadingBody:
      return &reading_;
    case Phase::kServing:
      return &serving_;
    case Phase::kDraining:
      return &draining_;
    case Phase::kNew:
    case Phase::kGone:
      return nullptr;
  }
  return nullptr;
}

void BoundedServer::SetPhase(Connection* c, Phase phase) {
  if (auto* counter = Counter(c->phase)) --*counter;
  if (auto* counter = Counter(phase)) ++*counter;
  c->phase = phase;
}

}  // namespace orv::local
