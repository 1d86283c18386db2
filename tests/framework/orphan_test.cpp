// An orphaned plugin's end: when it stops its work, how long it waits for a
// request in flight, and how it sees its parent go.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include "base/testing/fake_time.h"
#include "framework/orphan.h"

namespace {

using namespace std::chrono_literals;
using orv::Duration;
using orv::tf::RequestsInFlight;

TEST(OrphanTest, StopsWhenTheHostIsGoneAndWaitsForTheRequestInFlight) {
  constexpr Duration kNever = Duration::max();
  struct Case {
    const char* name;
    Duration requestEnds;  // kNever: not before the grace runs out
    Duration expectedEnd;
    bool expectedIdle;
  };
  // The host is gone at 5.5 s; the plugin looks once a second, so it sees that at 6 s.
  const Case cases[] = {
      {"no request in flight", 0s, 6s, true},
      {"a request that ends before the host", 3s, 6s, true},
      {"a write that ends after the host", 12s, 12s, true},
      {"a write that outlasts the grace", kNever, 36s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orv::testing::FakeClock clock;
    RequestsInFlight requests(clock);
    std::optional<RequestsInFlight::Scope> request;
    if (c.requestEnds > 0s) request.emplace(requests);
    if (c.requestEnds != kNever) clock.at(c.requestEnds, [&] { request.reset(); });
    std::atomic<bool> gone{false};
    clock.at(5500ms, [&] { gone = true; });
    int stops = 0;
    Duration stoppedAt{};
    const orv::tf::Orphaning how{[&] { return gone.load(); },
                                 [&] {
                                   ++stops;
                                   stoppedAt = clock.elapsed();
                                 }};

    const bool idle = orv::tf::AwaitOrphaned(how, requests, clock, clock);
    EXPECT_EQ(idle, c.expectedIdle);
    EXPECT_EQ(clock.elapsed(), c.expectedEnd);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(stoppedAt, 6s);
    request.reset();
  }
}

// A child that outlives its parent sees it gone; the grandchild reports
// through a pipe whether it saw the parent first alive, then gone.
TEST(OrphanTest, ParentGoneOnceTheParentEnds) {
  int report[2], release[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    if (fork() == 0) {
      const auto gone = orv::tf::ParentGone();
      char seen = gone() ? 'x' : 'a';
      (void)!write(release[1], "r", 1);  // the parent may end now
      for (int i = 0; i < 1000 && !gone(); ++i) usleep(10000);
      if (seen == 'a' && gone()) seen = 'g';
      (void)!write(report[1], &seen, 1);
      _exit(0);
    }
    close(release[1]);  // so that a grandchild that died unseen lets the read end
    char go;
    (void)!read(release[0], &go, 1);
    _exit(0);
  }
  close(report[1]);
  close(release[1]);
  close(release[0]);
  int status = 0;
  ASSERT_EQ(waitpid(parent, &status, 0), parent);
  char seen = 0;
  ASSERT_EQ(read(report[0], &seen, 1), 1);
  close(report[0]);
  EXPECT_EQ(seen, 'g') << "a: the parent's end went unseen; x: the parent looked gone from the start";
}

}  // namespace
