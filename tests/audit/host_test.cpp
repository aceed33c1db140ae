/*
 * Checks AuditHost, which hands out runs under request identities, mostly on a fake clock so that
 * each limit is met to the millisecond. A run is started with begin, polled with current and ended
 * by destroying it; cancel and close_all make current fail without ending it. The host also
 * remembers identities it has seen, which is why a reused or already cancelled one is refused and
 * why its table can fill up.
 */
#include <gtest/gtest.h>

#include <thread>

#include "audit/terminal_audit_host.h"
#include "core/clock.h"
#include "core/uuid.h"

namespace {

using namespace terminal_audit;
using namespace std::chrono_literals;

// The zero padding to twelve digits keeps the text in full UUID form: id(7) ends in 000000000007.
std::string id(int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

TEST(AuditHost, RequestIdentityForms) {
  for (const char* ok : {"00000000-0000-4000-8000-000000000001", "00000000-0000-0000-0000-000000000000"})
    EXPECT_TRUE(request_id(ok)) << ok;
  for (const char* bad : {"00000000-0000-4000-8000-00000000000A", "{00000000-0000-4000-8000-000000000001}",
                          "urn:uuid:00000000-0000-4000-8000-000000000001",
                          "00000000000040008000000000000001", ""}) {
    ASSERT_FALSE(request_id(bad)) << bad;
    EXPECT_EQ(request_id(bad).error(), kInvalidRequest);
  }
}

TEST(AuditHost, TwoActiveRunsAndRetention) {
  core::FakeClock clock;
  AuditHost host(clock);
  auto a = host.begin(id(1));
  auto b = host.begin(id(2));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(host.begin(id(3)).error(), kRefused);
  { auto released = std::move(*a); }
  auto c = host.begin(id(3));
  ASSERT_TRUE(c);
  // The retired identity stays refused until 600 whole seconds after its start.
  clock.advance(599s + 999ms);
  EXPECT_EQ(host.begin(id(1)).error(), kRefused);
  clock.advance(1ms);
  // Dropping the run in c frees a slot. With b and c both held, the limit of two would refuse the
  // next begin whatever its identity.
  c = std::unexpected(std::string());
  auto again = host.begin(id(1));
  EXPECT_TRUE(again) << again.error();
}

TEST(AuditHost, RunTimeLimitAndCancel) {
  core::FakeClock clock;
  AuditHost host(clock);
  auto run = *host.begin(id(1));
  // The limit is inclusive: at exactly 300 s the run is still current, and one millisecond later
  // it is cancelled.
  clock.advance(300s);
  EXPECT_TRUE(run.current());
  clock.advance(1ms);
  EXPECT_EQ(run.current().error(), kCancelled);

  auto other = *host.begin(id(2));
  ASSERT_TRUE(host.cancel(id(2)));
  EXPECT_EQ(other.current().error(), kCancelled);
  // The expired run and the cancelled one both still count, because a slot is freed by destroying
  // the run object.
  EXPECT_EQ(host.active(), 2u);

  // Cancelled before it started: refused later.
  ASSERT_TRUE(host.cancel(id(9)));
  EXPECT_EQ(host.begin(id(9)).error(), kRefused);
}

TEST(AuditHost, SixtyFourEntries) {
  core::FakeClock clock;
  AuditHost host(clock);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(host.cancel(id(i)));
  EXPECT_EQ(host.size(), 64u);
  EXPECT_EQ(host.begin(id(100)).error(), kRefused);
  EXPECT_EQ(host.cancel(id(100)).error(), kCapacity);
  // id(5) already has an entry, so cancelling it again needs no room in the full table.
  EXPECT_TRUE(host.cancel(id(5)));
  clock.advance(600s);
  EXPECT_TRUE(host.begin(id(100)));
}

TEST(AuditHost, CloseAll) {
  AuditHost host;
  auto run = *host.begin(id(1));
  host.close_all();
  EXPECT_EQ(host.begin(id(2)).error(), kWindowClosed);
  EXPECT_TRUE(host.cancel(id(3)));
  EXPECT_EQ(run.current().error(), kCancelled);
  EXPECT_EQ(current(host, 4, 4).error(), kChanged);
  AuditHost open;
  EXPECT_TRUE(current(open, 4, 4));
  EXPECT_EQ(current(open, 5, 4).error(), kChanged);
}

// close_all racing with runs starting, checking and ending on other threads.
TEST(AuditHost, CloseAllRaces) {
  AuditHost host;
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) {
        auto run = host.begin(id(t * 1000 + i));
        if (run) (void)run->current();
        (void)host.cancel(id(t * 1000 + i + 500));
      }
    });
  go = true;
  host.close_all();
  for (auto& th : threads) th.join();
  EXPECT_TRUE(host.closed());
  // Each run dies at the end of its loop pass, so none is left after the joins.
  EXPECT_EQ(host.active(), 0u);
}

}  // namespace
