#include "core/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A real-time bound for waits that only end early when the code under test is broken.
core::Instant generous() { return core::system_clock().deadline_after(30s); }

struct Jobs {
  std::map<std::string, int> running;
};

TEST(SyncMutex, OnlyAHolderThatUnwindsBreaksTheMutex) {
  struct Case {
    const char* name;
    std::function<void(core::Mutex<Jobs>&)> holder;
    bool breaks;
  } cases[] = {
      {"returns normally",
       [](core::Mutex<Jobs>& m) {
         auto jobs = m.lock("Batch broker unavailable.");
         (*jobs)->running["a"] = 1;
       },
       false},
      {"throws while holding",
       [](core::Mutex<Jobs>& m) {
         try {
           auto jobs = m.lock("Batch broker unavailable.");
           (*jobs)->running["a"] = 1;
           throw std::runtime_error("holder failed");
         } catch (const std::runtime_error&) {
         }
       },
       true},
      {"throws after releasing",
       [](core::Mutex<Jobs>& m) {
         try {
           { auto jobs = m.lock("Batch broker unavailable."); }
           throw std::runtime_error("failed later");
         } catch (const std::runtime_error&) {
         }
       },
       false},
      {"locks and releases inside a destructor run by unwinding",
       [](core::Mutex<Jobs>& m) {
         struct Cleanup {
           core::Mutex<Jobs>& m;
           ~Cleanup() {
             auto jobs = m.lock_even_if_broken();
             jobs->running.clear();
           }
         };
         try {
           Cleanup cleanup{m};
           throw std::runtime_error("unrelated failure");
         } catch (const std::runtime_error&) {
         }
       },
       false},
      {"throws on another thread whose body catches everything",
       [](core::Mutex<Jobs>& m) {
         std::thread worker([&] {
           try {
             auto jobs = m.lock_even_if_broken();
             jobs->running["half"] = 1;
             throw std::logic_error("worker failed");
           } catch (...) {
           }
         });
         worker.join();
       },
       true},
  };
  for (const auto& c : cases) {
    core::Mutex<Jobs> mutex;
    c.holder(mutex);
    EXPECT_EQ(mutex.broken(), c.breaks) << c.name;
    EXPECT_EQ(mutex.lock("Batch broker unavailable.").has_value(), !c.breaks) << c.name;
    EXPECT_EQ(mutex.lock_unless_broken().has_value(), !c.breaks) << c.name;
  }
}

TEST(SyncMutex, BrokenMutexAnswersWithTheCallersSentenceAndStaysBroken) {
  core::Mutex<Jobs> mutex;
  try {
    auto jobs = mutex.lock("Command broker unavailable.");
    (*jobs)->running["job"] = 7;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  for (const char* sentence : {"Command broker unavailable.", "Batch broker unavailable."}) {
    auto again = mutex.lock(sentence);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), sentence);
  }
  // Clearing paths still get in, see the half-changed state, and do not mend the mutex.
  {
    auto jobs = mutex.lock_even_if_broken();
    EXPECT_EQ(jobs->running.at("job"), 7);
    jobs->running.clear();
  }
  EXPECT_TRUE(mutex.broken());
}

TEST(SyncMutex, GuardsExcludeEachOther) {
  core::Mutex<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10'000; ++i) {
        auto guard = counter.lock("unavailable.");
        ++**guard;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(*counter.lock_even_if_broken(), 40'000);
}

TEST(SyncCondition, WaitsOnAGuardUntilThePredicateOrTheFakeDeadline) {
  core::FakeClock clock;
  core::Mutex<int> state(0);
  core::Condition changed;

  struct Case {
    const char* name;
    bool set_value;
    bool expect;
  } cases[] = {{"woken by a change", true, true}, {"deadline passes", false, false}};
  for (const auto& c : cases) {
    *state.lock_even_if_broken() = 0;
    const core::Instant deadline = clock.now() + 120s;
    std::atomic<int> outcome{-1};
    std::thread waiter([&] {
      auto guard = state.lock_even_if_broken();
      outcome = changed.wait_until(guard, clock, deadline, [&] { return *guard == 1; }) ? 1 : 0;
    });
    ASSERT_TRUE(clock.wait_for_waiters(1)) << c.name;
    if (c.set_value) {
      *state.lock_even_if_broken() = 1;
      changed.notify_all();
    } else {
      clock.advance(120s);
    }
    waiter.join();
    EXPECT_EQ(outcome.load(), c.expect ? 1 : 0) << c.name;
  }
}

TEST(Notifier, ATicketTakenBeforeTheCheckCatchesAnEarlierNotification) {
  core::FakeClock clock;
  core::Notifier notifier;
  const auto ticket = notifier.ticket();
  notifier.notify_all();  // between the check and the wait
  EXPECT_TRUE(notifier.notified_since(ticket));
  EXPECT_TRUE(notifier.wait_until(ticket, clock, clock.now()));  // returns at once
  notifier.wait(ticket);                                         // does not block

  const auto fresh = notifier.ticket();
  EXPECT_FALSE(notifier.notified_since(fresh));
  EXPECT_FALSE(notifier.wait_until(fresh, clock, clock.now()));
}

TEST(Notifier, WakesEveryWaiterAndTimesOutOnTheFakeClock) {
  core::FakeClock clock;
  core::Notifier notifier;
  const core::Instant deadline = clock.now() + 10s;
  const auto ticket = notifier.ticket();
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (notifier.wait_until(ticket, clock, deadline)) ++woken;
    });
  }
  ASSERT_TRUE(clock.wait_for_waiters(3));
  notifier.notify_all();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 3);

  const auto later = notifier.ticket();
  std::atomic<int> timed_out{-1};
  std::thread lone([&] { timed_out = notifier.wait_until(later, clock, deadline) ? 0 : 1; });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(10s);
  lone.join();
  EXPECT_EQ(timed_out.load(), 1);
}

TEST(Notifier, NoLostWakeUpUnderStress) {
  // Two threads hand a token back and forth; each waits for its turn with the ticket-then-check
  // protocol. A single lost wake-up stalls the exchange until the generous bound.
  core::Notifier notifier;
  std::atomic<int> turn{0};
  constexpr int kRounds = 20'000;
  std::atomic<bool> stalled{false};
  auto player = [&](int me) {
    for (int round = 0; round < kRounds; ++round) {
      const int want = round * 2 + me;
      for (;;) {
        const auto ticket = notifier.ticket();
        if (turn.load() == want) break;
        if (!notifier.wait_until(ticket, core::system_clock(), generous())) {
          stalled = true;
          return;
        }
      }
      turn.store(want + 1);
      notifier.notify_all();
    }
  };
  std::thread a(player, 0);
  std::thread b(player, 1);
  a.join();
  b.join();
  EXPECT_FALSE(stalled.load());
  EXPECT_EQ(turn.load(), kRounds * 2);
}

TEST(Notifier, ListenersRunOnceAndNotAfterBeingCalledOff) {
  core::Notifier notifier;
  int kept = 0;
  int dropped = 0;
  auto keep = notifier.on_notify(notifier.ticket(), [&] { ++kept; });
  auto drop = notifier.on_notify(notifier.ticket(), [&] { ++dropped; });
  drop.cancel();
  notifier.notify_all();
  notifier.notify_all();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  // A listener registered with a stale ticket runs at once.
  int late = 0;
  auto stale = notifier.on_notify(0, [&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(SyncCancelFlag, CopiesShareOneFlagThatWakesWaitersAndListeners) {
  core::FakeClock clock;
  core::CancelFlag flag;
  const core::CancelFlag copy = flag;
  EXPECT_TRUE(copy.same_flag(flag));
  EXPECT_FALSE(core::CancelFlag().same_flag(flag));

  int listened = 0;
  auto listener = copy.on_raise([&] { ++listened; });
  std::atomic<int> waited{-1};
  std::thread waiter([&] { waited = copy.wait_until(clock, clock.now() + 1h) ? 1 : 0; });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  flag.raise();
  flag.raise();
  waiter.join();
  EXPECT_EQ(waited.load(), 1);
  EXPECT_EQ(listened, 1);
  EXPECT_TRUE(copy.raised());

  int immediate = 0;
  auto after = copy.on_raise([&] { ++immediate; });
  EXPECT_EQ(immediate, 1);

  core::CancelFlag quiet;
  std::atomic<int> expired{-1};
  std::thread idle([&] { expired = quiet.wait_until(clock, clock.now() + 100ms) ? 1 : 0; });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(100ms);
  idle.join();
  EXPECT_EQ(expired.load(), 0);
}

TEST(SyncChannel, BoundedQueueKeepsOrderRefusesWhenFullAndReportsClosedEnds) {
  auto [tx, rx] = core::channel<int>(4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(tx.try_send(i).has_value());
  auto full = tx.try_send(99);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), core::SendError::kFull);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rx.try_recv().value(), i);
  EXPECT_EQ(rx.try_recv().error(), core::RecvError::kEmpty);

  // Items sent before the last sender went away are still delivered, then the channel closes.
  {
    auto second = tx;
    EXPECT_TRUE(second.try_send(5).has_value());
  }
  tx.close();
  EXPECT_EQ(rx.recv().value(), 5);
  EXPECT_EQ(rx.recv().error(), core::RecvError::kClosed);
  EXPECT_EQ(tx.try_send(6).error(), core::SendError::kClosed);

  auto [tx2, rx2] = core::channel<std::string>(1);
  { auto gone = std::move(rx2); }
  EXPECT_EQ(tx2.send("late report").error(), core::SendError::kClosed);
}

TEST(SyncChannel, ReceiveWithADeadlineOnTheFakeClock) {
  core::FakeClock clock;
  auto [tx, rx] = core::channel<int>(core::kUnbounded);
  const core::Instant deadline = clock.now() + 100ms;

  std::expected<int, core::RecvError> got = std::unexpected(core::RecvError::kClosed);
  std::thread poll([&] { got = rx.recv_until(clock, deadline); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(100ms);
  poll.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), core::RecvError::kEmpty);

  std::thread poll2([&] { got = rx.recv_until(clock, clock.now() + 100ms); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  ASSERT_TRUE(tx.try_send(3).has_value());
  poll2.join();
  EXPECT_EQ(got.value(), 3);
}

TEST(SyncChannel, BlockedSendersResumeAsTheReceiverDrainsAndNothingIsLostOrDuplicated) {
  auto [tx, rx] = core::channel<int>(4);
  constexpr int kProducers = 4;
  constexpr int kEach = 2'000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([sender = tx, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send(p * kEach + i).has_value());
    });
  }
  tx.close();
  std::set<int> seen;
  for (;;) {
    auto item = rx.recv();
    if (!item) {
      EXPECT_EQ(item.error(), core::RecvError::kClosed);
      break;
    }
    EXPECT_TRUE(seen.insert(*item).second) << *item;
  }
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kEach));
}

}  // namespace
