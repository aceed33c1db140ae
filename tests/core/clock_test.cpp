#include "core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/wall_clock_hold.h"

namespace {

using namespace std::chrono_literals;

// The real time in whole seconds, read as the system clock reads it: std::time reads a coarser
// clock that can still show the second before one the precise clock has already entered.
std::int64_t real_seconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

TEST(Clock, SystemClockReadsRealTimeInEveryUnit) {
  core::Clock& clock = core::system_clock();
  const std::int64_t before = real_seconds();
  const std::int64_t seconds = clock.unix_seconds();
  const std::int64_t millis = clock.unix_millis();
  const std::int64_t after = real_seconds();
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_GE(millis / 1000, seconds);
  EXPECT_LE(millis / 1000, after);

  const std::uint64_t first = clock.monotonic_ns();
  const core::Instant a = clock.now();
  const core::Instant b = clock.now();
  EXPECT_LE(a, b);
  EXPECT_GE(clock.monotonic_ns(), first);
}

// A held wall clock: every wall reading of the system clock is the held time, in every unit,
// while monotonic time goes on; once the hold ends the real time is back, and the next hold may
// start.
TEST(Clock, AWallClockHoldHoldsOnlyTheWallTime) {
  core::Clock& clock = core::system_clock();
  const std::int64_t real = real_seconds();
  const core::Instant before = clock.now();
  for (const std::int64_t held_ms : {std::int64_t{1'704'067'200'123}, real * 1000 + 5000}) {
    {
      const core::WallClockHold hold{core::WallTime(std::chrono::milliseconds(held_ms))};
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(clock.unix_millis(), held_ms);
        EXPECT_EQ(clock.unix_seconds(), held_ms / 1000);
        std::this_thread::sleep_for(2ms);
      }
      EXPECT_GT(clock.now(), before);
    }
    EXPECT_GE(clock.unix_seconds(), real);
    EXPECT_LE(clock.unix_seconds(), real_seconds());
  }
}

TEST(Clock, UnixTimesFloorTowardsEarlierInstants) {
  struct Case {
    std::int64_t wall_ms;
    std::int64_t seconds;
  } cases[] = {{0, 0},   {999, 0},    {1000, 1},  {1'704'067'200'123, 1'704'067'200},
               {-1, -1}, {-1000, -1}, {-1001, -2}};
  for (const auto& c : cases) {
    core::FakeClock clock(core::WallTime(std::chrono::milliseconds(c.wall_ms)));
    EXPECT_EQ(clock.unix_seconds(), c.seconds) << c.wall_ms;
    EXPECT_EQ(clock.unix_millis(), c.wall_ms);
  }
}

TEST(Clock, DeadlineAfterSaturatesAndClampsNegativeDurations) {
  core::FakeClock clock;
  const core::Instant start = clock.now();
  EXPECT_EQ(clock.deadline_after(5s), start + 5s);
  EXPECT_EQ(clock.deadline_after(-5s), start);
  EXPECT_EQ(clock.deadline_after(core::Duration::max()), core::Instant::max());
}

TEST(FakeClock, AdvanceMovesBothClocksAndSetWallMovesOnlyWallTime) {
  core::FakeClock clock(core::WallTime(std::chrono::seconds(1000)));
  const core::Instant start = clock.now();
  const std::uint64_t start_ns = clock.monotonic_ns();
  EXPECT_GT(start_ns, 0u);

  clock.advance(1500ms);
  EXPECT_EQ(clock.now(), start + 1500ms);
  EXPECT_EQ(clock.monotonic_ns(), start_ns + 1'500'000'000u);
  EXPECT_EQ(clock.unix_millis(), 1'001'500);

  clock.set_wall(core::WallTime(std::chrono::seconds(50)));
  EXPECT_EQ(clock.unix_seconds(), 50);
  EXPECT_EQ(clock.now(), start + 1500ms);

  clock.advance_to(start);  // never backwards
  EXPECT_EQ(clock.now(), start + 1500ms);
}

TEST(FakeClock, SleeperWakesOnlyOnceTheClockReachesItsDeadline) {
  core::FakeClock clock;
  const core::Instant deadline = clock.now() + 300s;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_until(deadline);
    woke = true;
  });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(299s);
  EXPECT_FALSE(woke.load());
  EXPECT_EQ(clock.waiters(), 1u);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(FakeClock, AdvancingSleepModeMovesTheClockItself) {
  core::FakeClock clock(core::WallTime{}, core::FakeClock::Sleep::kAdvance);
  const core::Instant start = clock.now();
  // A polling loop (every 5 ms for up to 2 s) runs to its end without real waiting.
  int polls = 0;
  const core::Instant give_up = clock.deadline_after(2s);
  while (clock.now() < give_up) {
    ++polls;
    clock.sleep_for(5ms);
  }
  EXPECT_EQ(polls, 400);
  EXPECT_EQ(clock.now(), start + 2s);
}

TEST(FakeClock, ConditionWaitEndsByNotificationOrByDeadline) {
  core::FakeClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;

  struct Case {
    const char* name;
    bool notify;
    bool expect_ready;
  } cases[] = {{"notified", true, true}, {"deadline", false, false}};
  for (const auto& c : cases) {
    ready = false;
    const core::Instant deadline = clock.now() + 10s;
    std::atomic<int> result{-1};
    std::thread waiter([&] {
      std::unique_lock lock(mutex);
      result = clock.wait_until(lock, cv, deadline, [&] { return ready; }) ? 1 : 0;
    });
    ASSERT_TRUE(clock.wait_for_waiters(1)) << c.name;
    if (c.notify) {
      {
        std::lock_guard lock(mutex);
        ready = true;
      }
      cv.notify_all();
    } else {
      clock.advance(10s);
    }
    waiter.join();
    EXPECT_EQ(result.load(), c.expect_ready ? 1 : 0) << c.name;
  }
}

TEST(FakeClock, AlarmsFireInDeadlineOrderAndCalledOffAlarmsNever) {
  core::FakeClock clock;
  const core::Instant t0 = clock.now();
  std::vector<std::string> fired;
  auto late = clock.alarm_at(t0 + 3s, [&] { fired.push_back("late"); });
  auto early = clock.alarm_at(t0 + 1s, [&] { fired.push_back("early"); });
  auto off = clock.alarm_at(t0 + 2s, [&] { fired.push_back("off"); });
  EXPECT_EQ(clock.waiters(), 3u);
  off.cancel();
  EXPECT_EQ(clock.waiters(), 2u);

  clock.advance(5s);
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));

  // A deadline already passed fires on the spot.
  bool at_once = false;
  auto past = clock.alarm_at(t0, [&] { at_once = true; });
  EXPECT_TRUE(at_once);
}

TEST(Clock, SystemAlarmFiresAndCallingOffWaitsForARunningCallback) {
  core::Clock& clock = core::system_clock();
  std::mutex mutex;
  std::condition_variable cv;
  bool fired = false;
  auto alarm = clock.alarm_at(clock.now() + 1ms, [&] {
    std::lock_guard lock(mutex);
    fired = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return fired; }));
  }

  // Calling off an alarm whose callback is running returns only after the callback ended.
  std::atomic<bool> entered{false};
  std::atomic<bool> cancelling{false};
  std::atomic<bool> finished{false};
  auto busy = clock.alarm_at(clock.now(), [&] {
    entered = true;
    while (!cancelling) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  while (!entered) std::this_thread::yield();
  cancelling = true;
  busy.cancel();
  EXPECT_TRUE(finished.load());

  // An alarm called off before its deadline never runs.
  std::atomic<bool> never{false};
  auto far = clock.alarm_at(clock.now() + 1h, [&] { never = true; });
  far.cancel();
  EXPECT_FALSE(never.load());
}

}  // namespace
