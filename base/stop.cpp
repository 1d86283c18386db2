/*
 * Delivers a cancellation both to threads blocked on the condition variable and to subscribed
 * callbacks, with one mutex per signal ordering it against subscribing and unsubscribing. The
 * broadcaster hands out a shared current signal and replaces it on each stop.
 */
#include "base/stop.h"

#include <utility>

namespace orv {

void StopSignal::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  changed_.notify_all();
  for (auto& [id, callback] : callbacks_) callback();
  callbacks_.clear();
}

bool StopSignal::cancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

bool StopSignal::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate covers a signal cancelled before the wait as well as spurious wakeups; at the
  // deadline its value is the result.
  return changed_.wait_until(lock, deadline, [this] { return cancelled_; });
}

StopSignal::Subscription StopSignal::subscribe(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) {
    callback();
    return {};
  }
  const uint64_t id = nextId_++;
  callbacks_.emplace(id, std::move(callback));
  return Subscription(this, id);
}

void StopSignal::unsubscribe(uint64_t id) {
  // Waits for a cancel() in progress, which holds this mutex while callbacks run. Erasing an id
  // that cancel() has already cleared does nothing.
  std::lock_guard<std::mutex> lock(mutex_);
  callbacks_.erase(id);
}

StopSignal::Subscription::Subscription(Subscription&& other) noexcept
    : signal_(std::exchange(other.signal_, nullptr)), id_(std::exchange(other.id_, 0)) {}

StopSignal::Subscription& StopSignal::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Without this, the callback held so far would stay registered with no owner to remove it.
    reset();
    signal_ = std::exchange(other.signal_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

StopSignal::Subscription::~Subscription() { reset(); }

void StopSignal::Subscription::reset() {
  if (signal_ != nullptr) signal_->unsubscribe(id_);
  signal_ = nullptr;
  id_ = 0;
}

StopBroadcaster::StopBroadcaster() : current_(std::make_shared<StopSignal>()) {}

std::shared_ptr<StopSignal> StopBroadcaster::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

void StopBroadcaster::stopAll() {
  std::shared_ptr<StopSignal> stopped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap precedes the cancel, so requests starting meanwhile get the fresh signal.
    stopped = std::exchange(current_, std::make_shared<StopSignal>());
  }
  stopped->cancel();
}

}  // namespace orv
