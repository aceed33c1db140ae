/*
 * Tests the life of a diagnosis attempt, of which the process allows one at a time. A start takes
 * the single slot and a new process-wide generation; the runtime it returns then hands out one
 * attempt and one response lease, and completing the attempt lets a delivery fence accept its
 * result. Whether an attempt is current depends on shared state: the account's atomic generation,
 * the clock, the process count and the cancel handle. Slots are released by destructors, so the
 * scopes and moves in the test bodies are part of what is tested.
 */
#include "assistant/request/context_diagnosis_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <functional>
#include <thread>
#include <vector>

#include "assistant/context/context_fixture.h"
#include "assistant/request/context_response.h"

namespace terminal::context_diagnosis_runtime {
namespace {

using namespace std::chrono_literals;

const std::string kId(64, 'a');

template <class T>
std::string error_of(const core::Result<T>& r) {
  return r ? std::string("ok") : r.error();
}

// A fake clock that runs a hook on one chosen call of now(): lets a test change the world
// between two checks of one operation.
class HookedClock final : public core::Clock {
 public:
  // The count goes up before the comparison, so the first call is number 1, and equality makes the
  // hook fire once. The hook runs before the time is read: if it advances fake_, this same call
  // returns the later time.
  core::Instant now() const override {
    if (++calls_ == hook_at_ && hook_) hook_();
    return fake_.now();
  }
  core::WallTime wall_now() const override { return fake_.wall_now(); }
  void sleep_until(core::Instant d) override { fake_.sleep_until(d); }
  void wait_once_until(std::unique_lock<std::mutex>& l, std::condition_variable& cv,
                       core::Instant d) override {
    fake_.wait_once_until(l, cv, d);
  }
  core::Wakeup alarm_at(core::Instant d, std::function<void()> f) override {
    return fake_.alarm_at(d, std::move(f));
  }
  // Counting starts again from here: hook(1, fn) fires on the next call of now(), however many
  // calls came before. Until then hook_at_ is -1, which a count starting at 1 does not reach.
  void hook(int at, std::function<void()> fn) {
    calls_ = 0;
    hook_at_ = at;
    hook_ = std::move(fn);
  }
  core::FakeClock fake_;

 private:
  mutable int calls_ = 0;
  int hook_at_ = -1;
  std::function<void()> hook_;
};

struct DiagnosisRuntimeTest : ::testing::Test {
  // The generation is process-wide; each test starts from a fresh count.
  void SetUp() override { DiagnosisRuntime::set_generation_for_test(0); }

  Binding binding = context_fixture::binding();
  // The live account generation, shared with the runtimes. It starts equal to the one in the
  // binding; moving it afterwards stands for an account change while an attempt is running.
  std::shared_ptr<std::atomic<std::uint64_t>> account =
      std::make_shared<std::atomic<std::uint64_t>>(binding.generation);
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();

  // The returned pair owns the slot. When start() is passed straight to error_of, the temporary
  // dies at the end of that statement, so a success would not block the next start.
  core::Result<std::pair<DiagnosisRuntime, CancelHandle>> start(core::Duration lifetime = 120s,
                                                                std::string id = kId) {
    return DiagnosisRuntime::start(binding, account, id, lifetime, clock);
  }
};

TEST_F(DiagnosisRuntimeTest, StartRefusesBadLifetimesIdsAndAccounts) {
  // Covers both ends of the lifetime range: 1 ns and exactly 120 s pass, 0 and 120 s + 1 ns do
  // not. The two passing rows need started to die at the end of its loop turn, or the second would
  // get kBusy.
  const std::vector<std::tuple<const char*, core::Duration, std::string, std::string_view>> cases{
      {"zero lifetime", 0ns, kId, kLifetimeInvalid},
      {"120 s + 1 ns", 120s + 1ns, kId, kLifetimeInvalid},
      {"upper-case id", 120s, std::string(63, 'a') + "A", kLifetimeInvalid},
      {"63 characters", 120s, std::string(63, 'a'), kLifetimeInvalid},
      {"65 characters", 120s, std::string(65, 'a'), kLifetimeInvalid},
      {"120 s", 120s, kId, "ok"},
      {"1 ns", 1ns, kId, "ok"},
  };
  for (const auto& [name, lifetime, id, expected] : cases) {
    auto started = start(lifetime, id);
    EXPECT_EQ(error_of(started), expected) << name;
  }
  account->store(binding.generation + 1);
  EXPECT_EQ(error_of(start()), kLifetimeInvalid);
  EXPECT_FALSE(DiagnosisRuntime::busy_for_test());
}

TEST_F(DiagnosisRuntimeTest, CheckFailsOnEachOfItsTests) {
  struct Case {
    const char* name;
    std::function<void(DiagnosisRuntimeTest&, DiagnosisRuntime&, CancelHandle&, Binding&)> change;
  };
  const std::vector<Case> cases{
      {"unchanged", [](auto&, auto&, auto&, auto&) {}},
      {"other binding", [](auto&, auto&, auto&, Binding& b) { b.session_id += "x"; }},
      {"other account generation", [](auto&, auto&, auto&, Binding& b) { b.generation += 1; }},
      {"account moved", [](DiagnosisRuntimeTest& f, auto&, auto&, auto&) { f.account->fetch_add(1); }},
      {"cancelled", [](auto&, auto&, CancelHandle& c, auto&) { c.cancel(); }},
      {"1 ns before the deadline", [](DiagnosisRuntimeTest& f, auto&, auto&, auto&) { f.clock->advance(120s - 1ns); }},
      {"at the deadline", [](DiagnosisRuntimeTest& f, auto&, auto&, auto&) { f.clock->advance(120s); }},
      {"ended", [](auto&, DiagnosisRuntime& r, auto&, auto&) { r.end(); }},
      {"later generation", [](auto&, DiagnosisRuntime& r, auto&, auto&) {
         // Moves the process count past this runtime's own number, as a later start would, without
         // needing the slot that this attempt still holds.
         DiagnosisRuntime::set_generation_for_test(r.generation() + 1);
       }},
  };
  const std::set<std::string> passing{"unchanged", "1 ns before the deadline"};
  for (const auto& c : cases) {
    // Undoes the "account moved" case, without which the next start would be refused.
    account->store(binding.generation);
    auto started = start();
    ASSERT_TRUE(started) << c.name << ": " << started.error();
    auto& [runtime, cancel] = *started;
    Binding asked = binding;
    c.change(*this, runtime, cancel, asked);
    const std::string expected = passing.contains(c.name) ? "ok" : std::string(kNotCurrent);
    EXPECT_EQ(error_of(runtime.check(asked)), expected) << c.name;
    EXPECT_EQ(error_of(runtime.check_review(asked, kId)), expected) << c.name;
    if (expected == "ok") {
      EXPECT_EQ(error_of(runtime.check_review(asked, std::string(64, 'b'))), kReviewChanged);
    }
  }
}

TEST_F(DiagnosisRuntimeTest, OneAttemptAtATimeUntilEveryHandleIsGone) {
  auto first = start();
  ASSERT_TRUE(first);
  EXPECT_EQ(error_of(start()), kBusy);
  {
    auto attempt = first->first.begin(binding, kId);
    ASSERT_TRUE(attempt) << attempt.error();
    ASSERT_TRUE(std::move(*attempt).complete(binding));
  }
  // A completed attempt still holds the slot while a runtime of it exists; a fence does not.
  DeliveryFence fence = first->first.delivery_fence();
  EXPECT_TRUE(fence.fresh(binding));
  EXPECT_EQ(error_of(first->first.check(binding)), kNotCurrent);
  EXPECT_EQ(error_of(start()), kBusy);
  // The slot follows the moved-to runtime, whose destructor frees it. The cancel handle in first
  // is still alive at that point, so it does not count as a holder.
  DiagnosisRuntime moved = std::move(first->first);
  { DiagnosisRuntime gone = std::move(moved); }
  EXPECT_FALSE(DiagnosisRuntime::busy_for_test());
  EXPECT_TRUE(fence.fresh(binding));  // completed attempts are not cancelled when they go
  auto second = start();
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(fence.fresh(binding));  // the generation moved on
}

TEST_F(DiagnosisRuntimeTest, GenerationCapacity) {
  // One number is left: the next start takes kMaxGeneration itself. The count then stays there
  // instead of wrapping. The second refusal must again be kExhausted and not kBusy, which shows
  // that the first one gave back the slot.
  DiagnosisRuntime::set_generation_for_test(kMaxGeneration - 1);
  {
    auto last = start();
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last->first.generation(), kMaxGeneration);
  }
  EXPECT_EQ(DiagnosisRuntime::generation_for_test(), kMaxGeneration);
  EXPECT_EQ(error_of(start()), kExhausted);
  EXPECT_FALSE(DiagnosisRuntime::busy_for_test());
  EXPECT_EQ(error_of(start()), kExhausted);
}

TEST_F(DiagnosisRuntimeTest, BeginAndClaimAreSingleUse) {
  auto started = start();
  ASSERT_TRUE(started);
  auto& [runtime, cancel] = *started;
  auto lease = runtime.claim_response(binding, kId);
  ASSERT_TRUE(lease) << lease.error();
  EXPECT_EQ(error_of(runtime.claim_response(binding, kId)), kResponseClaimed);
  auto attempt = runtime.begin(binding, kId);
  ASSERT_TRUE(attempt) << attempt.error();
  EXPECT_EQ(error_of(runtime.begin(binding, kId)), kAlreadyAttempted);
  // Neither refusal cancelled the attempt.
  EXPECT_FALSE(runtime.cancelled());
  EXPECT_TRUE(runtime.check(binding));
  // An armed lease cancels the attempt when it is dropped; disarming it first lets it go out of
  // scope without that effect.
  lease->disarm();
  ASSERT_TRUE(std::move(*attempt).complete(binding));
  EXPECT_EQ(runtime.state(), State::completed);
  EXPECT_FALSE(runtime.cancelled());
}

TEST_F(DiagnosisRuntimeTest, DropEffects) {
  struct Case {
    const char* name;
    std::function<void(DiagnosisRuntime&, const Binding&)> act;
    bool cancels;
  };
  const std::vector<Case> cases{
      {"armed lease dropped",
       [](DiagnosisRuntime& r, const Binding& b) { auto l = r.claim_response(b, kId); }, true},
      {"disarmed lease dropped",
       [](DiagnosisRuntime& r, const Binding& b) {
         auto l = r.claim_response(b, kId);
         l->disarm();
       },
       false},
      {"moved-from lease dropped",
       [](DiagnosisRuntime& r, const Binding& b) {
         auto l = r.claim_response(b, kId);
         // Two leases die here, the disarmed kept and the moved-from l. The latter must not
         // cancel, even though it was armed before the move.
         ResponseLease kept = std::move(*l);
         kept.disarm();
       },
       false},
      {"begun attempt dropped",
       [](DiagnosisRuntime& r, const Binding& b) { auto a = r.begin(b, kId); }, true},
      {"moved-from attempt dropped",
       [](DiagnosisRuntime& r, const Binding& b) {
         auto a = r.begin(b, kId);
         Attempt kept = std::move(*a);
         EXPECT_TRUE(std::move(kept).complete(b));
       },
       false},
      {"begin with another review", [](DiagnosisRuntime& r,
                                       const Binding& b) { (void)r.begin(b, std::string(64, 'b')); },
       true},
  };
  for (const auto& c : cases) {
    auto started = start();
    ASSERT_TRUE(started) << c.name;
    auto& [runtime, cancel] = *started;
    // The cancel handle is still held at this point, so a cancellation has to come from act.
    // Compare the last row with a repeated begin: a wrong review id cancels the attempt, while a
    // second begin is merely refused.
    c.act(runtime, binding);
    EXPECT_EQ(runtime.cancelled(), c.cancels) << c.name;
  }
  // Dropping the cancel handle of a completed attempt makes its fences stale.
  auto started = start();
  ASSERT_TRUE(started);
  ASSERT_TRUE(std::move(*started->first.begin(binding, kId)).complete(binding));
  const DeliveryFence fence = started->first.delivery_fence();
  EXPECT_TRUE(fence.fresh(binding));
  { CancelHandle gone = std::move(started->second); }
  EXPECT_FALSE(fence.fresh(binding));
}

TEST_F(DiagnosisRuntimeTest, CompleteRetestsAfterTheStateMoved) {
  auto hooked = std::make_shared<HookedClock>();
  // Started directly, since the fixture's start() would pass its own clock and the hook would not
  // be reached.
  auto started = DiagnosisRuntime::start(binding, account, kId, 120s, hooked);
  ASSERT_TRUE(started) << started.error();
  auto& [runtime, cancel] = *started;
  auto attempt = runtime.begin(binding, kId);
  ASSERT_TRUE(attempt);
  // The first check reads the account, then the clock: the account moves right after it was
  // found unchanged, before the state moves to completed.
  hooked->hook(1, [&] { account->fetch_add(1); });
  // The account test before the state change has already passed, so the refusal comes from the
  // test repeated after it. The attempt then counts as ended and cancelled, not completed.
  EXPECT_EQ(error_of(std::move(*attempt).complete(binding)), kAccountChangedAtCompletion);
  EXPECT_EQ(runtime.state(), State::ended);
  EXPECT_TRUE(runtime.cancelled());
}

TEST_F(DiagnosisRuntimeTest, FenceAcceptsOnlyItsOwnRecheckedCandidate) {
  auto started = start();
  ASSERT_TRUE(started);
  auto& [runtime, cancel] = *started;
  ASSERT_TRUE(std::move(*runtime.begin(binding, kId)).complete(binding));
  const DeliveryFence fence = runtime.delivery_fence();
  // A candidate that matches the fence in binding, review id, generation and source state. The
  // loop below spoils one of these at a time in a fresh copy, so each refusal has a single cause.
  context_response::BoundDiagnosisCandidate c;
  c.binding = binding;
  c.review_id = kId;
  c.runtime_generation = runtime.generation();
  c.source_check_state = std::string(kRecheckedSources);
  EXPECT_TRUE(fence.accepts(c, binding));
  const std::vector<std::pair<const char*, std::function<void(context_response::BoundDiagnosisCandidate&)>>>
      changes{
          {"binding", [](auto& x) { x.binding.device_id += "x"; }},
          {"review", [](auto& x) { x.review_id[0] = 'b'; }},
          {"generation", [](auto& x) { x.runtime_generation += 1; }},
          {"not rechecked", [](auto& x) { x.source_check_state = "not_rechecked"; }},
      };
  for (const auto& [name, change] : changes) {
    auto other = c;
    change(other);
    EXPECT_FALSE(fence.accepts(other, binding)) << name;
  }
  // The attempt's deadline also binds the fence: at exactly 120 s the unchanged candidate is
  // refused.
  clock->advance(120s);
  EXPECT_FALSE(fence.accepts(c, binding));
}

TEST_F(DiagnosisRuntimeTest, RacesHaveOneWinner) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> started{0};
    {
      // Thread i writes only element i, so the vector needs no lock. It also keeps the winner's
      // slot taken until all four threads have tried; were the pair dropped inside its thread, a
      // later one could win as well.
      std::vector<std::optional<std::pair<DiagnosisRuntime, CancelHandle>>> held(4);
      std::vector<std::thread> threads;
      for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
          auto s = start();
          if (s) {
            started.fetch_add(1);
            held[i].emplace(std::move(*s));
          }
        });
      for (auto& t : threads) t.join();
      ASSERT_EQ(started.load(), 1);
      auto& winner = *std::find_if(held.begin(), held.end(), [](auto& h) { return h.has_value(); });
      // The copy shares the attempt with the original. The original stays in held, which keeps its
      // cancel handle alive during the second race.
      DiagnosisRuntime runtime = winner->first;
      std::atomic<int> begun{0}, claimed{0};
      // The winning attempt and lease are kept until the threads have joined: dropping either one
      // early would cancel the attempt, and a slower thread could then fail for the wrong reason.
      std::vector<std::optional<Attempt>> attempts(4);
      std::vector<std::optional<ResponseLease>> leases(4);
      threads.clear();
      for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
          if (auto a = runtime.begin(binding, kId)) {
            begun.fetch_add(1);
            attempts[i].emplace(std::move(*a));
          }
          if (auto l = runtime.claim_response(binding, kId)) {
            claimed.fetch_add(1);
            leases[i].emplace(std::move(*l));
          }
        });
      for (auto& t : threads) t.join();
      EXPECT_EQ(begun.load(), 1);
      EXPECT_EQ(claimed.load(), 1);
      for (auto& l : leases)
        if (l) l->disarm();
    }
    EXPECT_FALSE(DiagnosisRuntime::busy_for_test());
  }
}

}  // namespace
}  // namespace terminal::context_diagnosis_runtime
