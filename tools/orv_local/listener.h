// A listener whose connections wait in one poller thread, never in a worker:
// the poller owns every connection while its client is to send (TLS
// handshake, idle keep-alive, a request's head, and a body the service will
// read), and hands it to a worker only once the request is in. The worker
// answers through the HTTP layer and gives the connection back. So a client
// that sends nothing, or sends slowly, holds no worker.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "tools/orv_local/connection.h"
#include "tools/orv_local/http_types.h"

namespace orv::local {

// A body the poller reads ahead of the worker: the service will read it.
struct BodyPlan {
  BodyFraming framing = BodyFraming::kNone;
  std::uint64_t length = 0;
};

// A listener's connections by what they wait for, and how many it accepted.
struct ConnectionCounts {
  std::uint64_t accepted = 0;
  std::uint64_t handshaking = 0;  // TLS handshake under way
  std::uint64_t waiting = 0;      // for a request's first byte
  std::uint64_t reading = 0;      // a request's head or body, in the poller
  std::uint64_t serving = 0;      // with a worker
  std::uint64_t draining = 0;     // answered; what the client still sends is dropped
};

struct ListenerHooks {
  // On the poller, when a request's first byte is in.
  std::function<void()> on_first_byte;
  // On the worker, before it reads a request.
  std::function<void()> on_request;
  // On the poller, with a complete head: the body to read ahead, if any.
  std::function<BodyPlan(const Request& head)> plan_body;
};

class BoundedServer : public httplib::Server {
 public:
  // `tls`: serve TLS with this context (the listener takes a reference of its own).
  BoundedServer(ReadLimits limits, ListenerHooks hooks, SSL_CTX* tls = nullptr);
  ~BoundedServer() override;

  // Listens on host:port (0 picks a free port); the port.
  Result<int> Bind(const std::string& host, int port);
  // Starts the poller and the workers (new_task_queue).
  Status Start();
  // Ends every connection and waits for the poller and the workers.
  void Stop();

  ConnectionCounts Counts() const;

  // The connection that the calling worker serves; null outside one.
  static ClientStream* Current();

 private:
  enum class Phase { kNew, kHandshaking, kWaiting, kReadingHead, kReadingBody, kServing, kDraining, kGone };
  enum class Outcome { kKeep, kDrain, kClose };
  struct Connection;
  using Timers = std::multimap<std::chrono::steady_clock::time_point, Connection*>;

  void Poll();
  void Accept();
  void OnReady(Connection* c);
  // Takes what the client sent as far as it goes without blocking.
  void Advance(Connection* c);
  bool PlanBody(Connection* c);
  // Takes the connection out of the poller's watch, into `next`.
  void Release(Connection* c, Phase next);
  void Dispatch(Connection* c);
  void Serve(Connection* c);
  void TakeReturned();
  void Expire();
  void Destroy(Connection* c);
  void Watch(Connection* c, ClientStream::Wait want);
  void Unwatch(Connection* c);
  void SetDeadline(Connection* c, std::chrono::steady_clock::time_point deadline);
  void ClearDeadline(Connection* c);
  void SetPhase(Connection* c, Phase phase);
  std::atomic<std::uint64_t>* Counter(Phase phase);
  void Wake();

  ReadLimits limits_;
  ListenerHooks hooks_;
  SSL_CTX* tls_ = nullptr;
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd: workers gave connections back, or Stop
  std::atomic<bool> stopping_{false};
  std::thread poller_;
  std::unique_ptr<httplib::TaskQueue> workers_;

  // The poller's own.
  std::map<Connection*, std::unique_ptr<Connection>> connections_;
  std::vector<std::unique_ptr<Connection>> ended_;  // destroyed this turn, freed at its end
  Timers timers_;
  size_t read_ahead_ = 0;  // bytes of bodies reserved for reading ahead
  std::chrono::steady_clock::time_point accept_resumes_{};
  bool accept_paused_ = false;

  std::mutex returned_mutex_;
  std::vector<std::pair<Connection*, Outcome>> returned_;

  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> handshaking_{0};
  std::atomic<std::uint64_t> waiting_{0};
  std::atomic<std::uint64_t> reading_{0};
  std::atomic<std::uint64_t> serving_{0};
  std::atomic<std::uint64_t> draining_{0};
};

}  // namespace orv::local
