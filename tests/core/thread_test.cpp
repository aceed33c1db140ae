#include "core/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "core/sync.h"

namespace {

using namespace std::chrono_literals;

TEST(Thread, OsNamesAreCutToFifteenBytesOnACharacterBoundary) {
  struct Case {
    std::string name;
    std::string os;
  } cases[] = {
      {"", ""},
      {"terminal-reader", "terminal-reader"},  // exactly 15
      {"terminal-lifecycle", "terminal-lifecy"},
      {"orvex-review-expiry", "orvex-review-ex"},
      // "é" is two bytes at offsets 14 and 15: it is dropped whole.
      {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},
      // A three-byte character ending exactly at byte 15 is kept.
      {"abcdefghijkl\xE2\x82\xAC!", "abcdefghijkl\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::os_thread_name(c.name), c.os) << c.name;
}

TEST(Thread, RunsTheBodyUnderItsNameAndReportsAThrowingBody) {
  struct Case {
    const char* name;
    bool throws;
  } cases[] = {{"orvex-review-expiry", false}, {"terminal-writer", true}};
  for (const auto& c : cases) {
    std::string seen;
    auto thread = core::Thread::start(
        c.name,
        [&, throws = c.throws] {
          seen = core::current_thread_name();
          if (throws) throw std::runtime_error("boom");
        },
        "Terminal worker failed.");
    ASSERT_TRUE(thread.has_value()) << c.name;
    EXPECT_EQ(thread->name(), c.name);
    const core::Status joined = thread->join();
    EXPECT_EQ(seen, core::os_thread_name(c.name));
    if (c.throws) {
      ASSERT_FALSE(joined.has_value());
      EXPECT_EQ(joined.error(), "Terminal worker failed.");
    } else {
      EXPECT_TRUE(joined.has_value());
    }
    EXPECT_FALSE(thread->joinable());
  }
}

TEST(Thread, JoinUntilGivesUpAtTheDeadlineAndJoinsOnceTheBodyEnds) {
  core::FakeClock clock;
  core::CancelFlag stop;
  auto thread = core::Thread::start(
      "terminal-lifecycle",
      [&] { (void)stop.wait_until(core::system_clock(), core::Instant::max()); },
      "Terminal lifecycle failed.");
  ASSERT_TRUE(thread.has_value());

  const core::Instant deadline = clock.now() + 3s;
  std::optional<core::Status> first;
  std::thread joiner([&] { first = thread->join_until(clock, deadline); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(3s);
  joiner.join();
  EXPECT_FALSE(first.has_value());
  EXPECT_TRUE(thread->joinable());

  stop.raise();
  auto second = thread->join_until(clock, core::Instant::max());
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->has_value());
  EXPECT_FALSE(thread->joinable());
}

}  // namespace
