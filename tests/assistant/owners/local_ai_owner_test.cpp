/*
 * Tests how the owner of the local AI runtime guards its state, without ever starting a real
 * runtime: the starters given to it here always fail. A terminal must be selected before it can be
 * started or leased, and the error returned tells which of these steps is missing. Promises hold a
 * start open so that a disable or an account change can arrive in the middle of it. The last test
 * runs the calls from many threads through copies of one owner, which share its state.
 */
#include "assistant/owners/local_ai_owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace terminal::local_ai_owner {
namespace {

// Only the session and the account generation vary, the two parts by which these tests tell one
// selection from another.
Binding terminal_binding(std::string session, std::uint64_t generation = 1) {
  return {.origin = "http://localhost:8787", .tenant_id = "t1", .workspace_id = "w1",
          .owner_id = "u-ada", .device_id = "d1", .session_id = std::move(session),
          .generation = generation};
}

// Turns a status into text, so that a mismatch prints the actual sentence and not just false.
std::string verdict(const core::Status& s) { return s ? "ok" : s.error(); }

// A runtime start that fails with its sentence, optionally held until released.
struct FailingStart {
  std::promise<void> entered;
  std::shared_future<void> release;
  std::atomic<int> calls{0};
  Starter starter() {
    return [this](const std::filesystem::path&) -> core::Result<LocalRuntime> {
      // Only the first call is held, because a promise can be set once and a second set_value
      // would throw. Without a release future the starter fails at once.
      if (calls++ == 0 && release.valid()) {
        entered.set_value();
        release.wait();
      }
      return core::fail("Owned local AI runtime identity is unavailable or changed. Start a new "
                        "local review.");
    };
  }
};

TEST(LocalAiOwner, SelectionRules) {
  LocalAiOwner owner;
  const Binding a = terminal_binding("s-a"), b = terminal_binding("s-b");
  // Stands for the account's current generation, which the owner asks for through this callback.
  const AccountGeneration one = [] { return std::uint64_t{1}; };
  EXPECT_EQ(verdict(owner.check_selection(a, "x")), kSelectAgain);
  EXPECT_EQ(owner.lease(a, "x", one).error(), kSelectAgain);
  EXPECT_EQ(*owner.select(a, "x"), true);
  EXPECT_EQ(*owner.select(a, "x"), false);  // the same terminal: nothing changes
  EXPECT_TRUE(owner.check_selection(a, "x"));
  EXPECT_EQ(verdict(owner.check_selection(a, "y")), kSelectAgain);
  EXPECT_EQ(*owner.select(terminal_binding("s-a", 2), "x"), true);  // newer account generation
  // The selection matches now, so the refusal moves on from kSelectAgain to kStartFirst: nothing
  // has been started for it.
  EXPECT_EQ(owner.lease(terminal_binding("s-a", 2), "x", one).error(), kStartFirst);
  EXPECT_FALSE(owner.has_work());  // a selection alone is no work
  EXPECT_EQ(*owner.select(b, "x"), true);
  // Selecting b replaced a; the owner holds one selection at a time.
  EXPECT_EQ(verdict(owner.check_selection(a, "x")), kSelectAgain);
  owner.disable();
  // Disabling drops the selection too, so even b, selected just before, has to be selected again.
  EXPECT_EQ(owner.lease(b, "x", one).error(), kSelectAgain);
  const auto start = std::chrono::steady_clock::now();
  owner.disable_and_wait();  // nothing to wait for
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
}

TEST(LocalAiOwner, StartRefusalsAndAFailedStart) {
  FailingStart failing;
  LocalAiOwner owner(failing.starter());
  const Binding a = terminal_binding("s-a");
  const AccountGeneration one = [] { return std::uint64_t{1}; };
  EXPECT_EQ(verdict(owner.start("/nowhere", a, "x", one)), kSelectAgain);
  ASSERT_TRUE(owner.select(a, "x"));
  EXPECT_EQ(verdict(owner.start("/nowhere", a, "x", one)),
            "Owned local AI runtime identity is unavailable or changed. Start a new local review.");
  // A failed start leaves no work behind but keeps the selection, which is why the lease below
  // asks for a start and not for a new selection.
  EXPECT_FALSE(owner.has_work());
  EXPECT_EQ(owner.lease(a, "x", one).error(), kStartFirst);
}

TEST(LocalAiOwner, DisableWhileStartingCancelsTheStart) {
  FailingStart held;
  std::promise<void> go;
  held.release = go.get_future().share();
  LocalAiOwner owner(held.starter());
  const Binding a = terminal_binding("s-a");
  const AccountGeneration one = [] { return std::uint64_t{1}; };
  ASSERT_TRUE(owner.select(a, "x"));
  auto starting = std::async(std::launch::async, [&] { return verdict(owner.start("/f", a, "x", one)); });
  // Waits until the starter is running. Without this, the calls below could come before the start
  // had begun and find an idle owner.
  held.entered.get_future().wait();
  EXPECT_TRUE(owner.has_work());
  EXPECT_EQ(verdict(owner.start("/f", a, "x", one)), kBusy);  // a second start is refused
  owner.disable();
  go.set_value();
  // The starter returns its own failure after the release, yet the caller sees kCancelled: the
  // disable during the start takes precedence over the starter's result.
  EXPECT_EQ(starting.get(), kCancelled);
  EXPECT_FALSE(owner.has_work());

  // An account change during the start cancels it the same way.
  FailingStart second;
  std::promise<void> go2;
  second.release = go2.get_future().share();
  std::atomic<std::uint64_t> generation{1};
  LocalAiOwner other(second.starter());
  ASSERT_TRUE(other.select(a, "x"));
  auto started = std::async(std::launch::async, [&] {
    return verdict(other.start("/f", a, "x", [&] { return generation.load(); }));
  });
  second.entered.get_future().wait();
  // Must change before the release, so that the owner finds generation 2 against the binding's 1
  // once the starter returns.
  generation = 2;
  go2.set_value();
  EXPECT_EQ(started.get(), kCancelled);
}

// Every call from several threads at once, starts and account-change resets among them, over
// copies of one owner (run under ThreadSanitizer by the tsan preset).
TEST(LocalAiOwner, ConcurrentCallsKeepTheStateWhole) {
  std::atomic<int> starts{0};
  LocalAiOwner owner([&](const std::filesystem::path&) -> core::Result<LocalRuntime> {
    starts++;
    std::this_thread::yield();
    return core::fail("no runtime here");
  });
  std::atomic<std::uint64_t> generation{1};
  const AccountGeneration current = [&] { return generation.load(); };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t, copy = owner] {
      LocalAiOwner mine = copy;  // the same owner through a copy
      for (int i = 0; i < 200; ++i) {
        // Sessions repeat every three steps and calls every seven, so the start that comes three
        // steps after a select in the same thread names the same session: step 7 selects s-1 and
        // step 10 starts s-1.
        const Binding b = terminal_binding("s-" + std::to_string((t + i) % 3));
        switch ((t + i) % 7) {
          case 0: (void)mine.select(b, "x"); break;
          case 1: (void)mine.check_selection(b, "x"); break;
          case 2: (void)mine.lease(b, "x", current); break;
          case 3: (void)mine.start("/nowhere", b, "x", current); break;
          case 4: mine.reset_for_account_change(); break;
          // Advances the account only on odd i, so starts and leases run against both a matching
          // and a changed generation.
          case 5: generation.fetch_add(i % 2); break;
          default: mine.disable(); break;
        }
        (void)mine.has_work();
      }
    });
  }
  for (auto& t : threads) t.join();
  owner.disable_and_wait();
  EXPECT_FALSE(owner.has_work());
  EXPECT_GT(starts.load(), 0);
  // The state is whole: a fresh selection and start behave as on a new owner.
  const Binding b = terminal_binding("s-final", generation.load());
  ASSERT_TRUE(owner.select(b, "x"));
  EXPECT_EQ(verdict(owner.start("/nowhere", b, "x", current)), "no runtime here");
  EXPECT_EQ(owner.lease(b, "x", current).error(), kStartFirst);
}

}  // namespace
}  // namespace terminal::local_ai_owner
