// A plugin whose host is gone. A killed host calls neither Stop nor Shutdown;
// its plugin, handed to another parent, would serve on where no one can reach
// it and leave its socket behind.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace orv::tf {

// Counts the provider's requests in flight, so that an orphaned plugin can let
// a write finish before it ends. Thread-safe.
class RequestsInFlight {
 public:
  // Counts one request while it lives.
  class Scope {
   public:
    explicit Scope(RequestsInFlight& requests);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    RequestsInFlight& requests_;
  };

  // `sleeper` is the one waitUntilIdle sleeps on.
  explicit RequestsInFlight(Sleeper& sleeper);

  // Blocks until no request is in flight or `clock` reaches `deadline`;
  // returns whether none is.
  bool waitUntilIdle(TimePoint deadline, const Clock& clock);

 private:
  Sleeper& sleeper_;
  std::mutex mutex_;
  int count_ = 0;
  std::shared_ptr<Wakeup> idle_;  // rung while count_ is 0
};

// How the plugin notices that its host is gone, and how long it then waits.
struct Orphaning {
  std::function<bool()> hostGone;  // asked every `checkEvery`
  std::function<void()> stop;      // the host's Stop: ends waits and reads; writes run on
  Duration checkEvery = std::chrono::seconds(1);
  Duration grace = std::chrono::seconds(30);  // the longest a write in flight is waited for
};

// Returns once the host is gone and, after `stop`, no request is in flight,
// or `grace` after the host was found gone. Returns whether none is in flight.
bool AwaitOrphaned(const Orphaning& how, RequestsInFlight& requests, const Clock& clock, Sleeper& sleeper);

// Whether the process that was this one's parent when this was called is gone.
std::function<bool()> ParentGone();

}  // namespace orv::tf
