// Stop: the host asks the provider to end its work in flight. Every request
// running at that moment is interrupted; requests that start later are not.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace orv {

// One round of Stop: once cancelled it stays cancelled. Thread-safe.
class StopSignal {
 public:
  class Subscription;

  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Cancels the signal: wakes every waitUntil and calls every subscribed
  // callback once. Later calls do nothing.
  void cancel();
  bool cancelled() const;

  // Blocks until `deadline` passes or the signal is cancelled, whichever comes
  // first, without spinning. Returns whether the signal is cancelled.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;

  // Calls `callback` when the signal is cancelled, or at once (on this thread)
  // when it is cancelled already. Callbacks run under the signal's lock: they
  // must be short and must not use this signal. Once the returned
  // subscription is gone, the callback is neither running nor called again.
  // The signal must outlive the subscription.
  [[nodiscard]] Subscription subscribe(std::function<void()> callback);

 private:
  void unsubscribe(uint64_t id);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
};

// Keeps a callback registered with a StopSignal while it lives. Move-only; an
// empty subscription (default-made or moved from) owns nothing.
class StopSignal::Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription();

 private:
  friend class StopSignal;
  Subscription(StopSignal* signal, uint64_t id) : signal_(signal), id_(id) {}
  void reset();

  StopSignal* signal_ = nullptr;
  uint64_t id_ = 0;
};

// The provider-wide source of stop signals. A request takes current() when it
// starts; stopAll() cancels that signal and installs a fresh one for the
// requests that come after. Thread-safe.
class StopBroadcaster {
 public:
  StopBroadcaster();

  std::shared_ptr<StopSignal> current() const;
  void stopAll();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<StopSignal> current_;
};

}  // namespace orv
