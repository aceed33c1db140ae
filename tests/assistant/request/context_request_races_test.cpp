// Races of the request owner, looped (and run under ThreadSanitizer): the acknowledgement steps
// against the expiry thread, an acknowledgement against an account change on a real client, and
// a completion against a moving account counter.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "assistant/request/context_provider_consent.h"
#include "assistant/request/context_request_ownership.h"
#include "assistant/request/request_world.h"
#include "desktop/desktop_api.h"
#include "platform/credential_store.h"

namespace terminal::context_request_ownership {
namespace {

using namespace std::chrono_literals;
namespace cc = context_provider_consent;
using context_diagnosis_runtime::DiagnosisRuntime;
using request_world::World;

// Consent drafts take their time from this constant, not from the fake clock, so advancing the
// clock by 120 s leaves the time passed to cc::draft unchanged.
constexpr std::uint64_t kNow = 1'704'067'200;
constexpr int kRounds = 20;

// Flattens success and refusal into one string, so a worker thread can hand back its outcome and
// the test can look it up in a set of allowed endings.
template <class T>
std::string error_of(const core::Result<T>& r) {
  return r ? std::string("ok") : r.error();
}

// Polls in real time for about 10 s (2000 sleeps of 5 ms), then checks once more after the last
// sleep. It suits conditions that another thread brings about after the fake clock has moved.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Runs the four steps, answering the first refusal.
std::string acknowledge(NativeRequestReviews& owner, const Binding& b, const ReviewTicket& t,
                        const core::ed25519::KeyPair& key) {
  auto original = owner.begin_acknowledgement(b, t);
  if (!original) return original.error();
  auto draft = cc::draft(*original, kNow);
  if (!draft) return draft.error();
  // Drafting and signing happen between two owner calls, so the deadline or an account change can
  // land here. The next owner call then has to notice it.
  auto proof = cc::ConsentDraft::sign(std::move(*draft), key);
  if (!proof) return proof.error();
  // The original is moved into the owner here and comes back from finish_acknowledgement, so the
  // last step must use `again`, not the moved-from `original`.
  if (auto parked = owner.park_acknowledgement(b, t, std::move(*original)); !parked)
    return parked.error();
  auto again = owner.finish_acknowledgement(b, t);
  if (!again) return again.error();
  return error_of(owner.retain_acknowledgement(b, t, std::move(*again), *proof));
}

TEST(RequestRaces, AcknowledgementAgainstExpiry) {
  const auto key = core::ed25519::KeyPair::generate().value();
  // Either thread may win at any step, so each listed ending is legitimate. An error outside this
  // set fails the round.
  const std::set<std::string> allowed{
      "ok",
      std::string(context_diagnosis_runtime::kNotCurrent),
      std::string(kTicketNoLongerMatches),
      std::string(kClearedDuringAcknowledgement),
      std::string(kAcknowledgementExpired),
      std::string(cc::kExpired),
      std::string(kAcknowledgementOwnerChanged),
  };
  for (int round = 0; round < kRounds; ++round) {
    // Declared outside the inner scope so that this copy outlives both the owner and the World,
    // and cancellation can still be checked once they are destroyed.
    std::optional<DiagnosisRuntime> runtime;
    {
      World w;
      NativeRequestReviews owner(w.clock);
      // The ticket is built from the request's review and runtime, so it must be taken before
      // retain moves them away.
      const ReviewTicket t = w.ticket();
      runtime.emplace(w.request->runtime);
      auto& r = *w.request;
      ASSERT_TRUE(owner.retain(std::move(r.preview), std::move(r.review), std::move(r.runtime),
                               std::move(*w.cancel)));
      // Waits until a thread is blocked on the fake clock, so the advance below has a waiter to
      // wake. World starts the runtime with 120 s, so advancing by 120 s reaches the deadline
      // exactly.
      ASSERT_TRUE(w.clock->wait_for_waiters(1));
      std::string outcome;
      std::thread steps([&] { outcome = acknowledge(owner, w.binding, t, key); });
      std::thread expiry([&] { w.clock->advance(120s); });
      steps.join();
      expiry.join();
      EXPECT_TRUE(allowed.contains(outcome)) << outcome;
      // Whatever won, nothing outlives the deadline.
      EXPECT_TRUE(eventually([&] { return !owner.retained_for_test(); })) << outcome;
      // Holds even when the outcome was "ok": a consent retained just before the deadline must be
      // gone afterwards.
      EXPECT_EQ(error_of(owner.consent(w.binding, t)), kAcknowledgementNoLongerMatches);
    }
    EXPECT_TRUE(runtime->cancelled());
  }
}

TEST(RequestRaces, AcknowledgementAgainstAnAccountChange) {
  // The client is given only a raw pointer to the store. Declaring the store first means it is
  // destroyed after the client.
  auto store = std::make_shared<platform::MemoryCredentialStore>();
  desktop_api::DesktopApiClient::Options options;
  options.credentials = store.get();
  auto client = desktop_api::DesktopApiClient::create(options);
  ASSERT_TRUE(client) << client.error();
  const auto key = core::ed25519::KeyPair::generate().value();
  for (int round = 0; round < kRounds; ++round) {
    // World loads the binding's generation from the client's own counter, so each round starts
    // current whatever earlier rounds did to it.
    World w(context_fixture::profile(), context_fixture::binding(), (*client)->generation_handle());
    auto owner = std::make_shared<NativeRequestReviews>(w.clock);
    (*client)->set_owners({.reviews = owner});
    const ReviewTicket t = w.ticket();
    const DiagnosisRuntime runtime = w.request->runtime;
    auto& r = *w.request;
    ASSERT_TRUE(owner->retain(std::move(r.preview), std::move(r.review), std::move(r.runtime),
                              std::move(*w.cancel)));
    // The first three steps run before the threads start, which narrows the race to
    // retain_acknowledgement against the account change.
    auto original = owner->begin_acknowledgement(w.binding, t);
    ASSERT_TRUE(original) << original.error();
    auto proof = cc::ConsentDraft::sign(cc::draft(*original, kNow).value(), key).value();
    ASSERT_TRUE(owner->park_acknowledgement(w.binding, t, std::move(*original)));
    auto again = owner->finish_acknowledgement(w.binding, t);
    ASSERT_TRUE(again);
    std::string outcome;
    std::thread steps([&] {
      outcome = error_of(owner->retain_acknowledgement(w.binding, t, std::move(*again), proof));
    });
    std::thread change([&] {
      const std::string cookie = "brindlevault_session=round-" + std::to_string(round);
      (void)(*client)->set_session_cookie_guarded(core::SecretString(cookie), std::nullopt);
    });
    steps.join();
    change.join();
    // "ok" means the consent was retained before the change took effect. The checks below apply to
    // that case too, and without polling, so the clearing must be finished once both threads are
    // joined.
    EXPECT_TRUE(outcome == "ok" || outcome == kClearedDuringAcknowledgement ||
                outcome == context_diagnosis_runtime::kNotCurrent)
        << outcome;
    // Nothing of the old account survives the change.
    EXPECT_FALSE(owner->retained_for_test()) << outcome;
    EXPECT_TRUE(runtime.cancelled());
    (*client)->set_owners({});
  }
}

TEST(RequestRaces, CompletionAgainstAMovingAccount) {
  const std::set<std::string> allowed{"ok", std::string(context_diagnosis_runtime::kNotCurrent),
                                      std::string(context_diagnosis_runtime::kAccountChangedAtCompletion)};
  const Binding b = context_fixture::binding();
  const std::string id(64, 'a');
  for (int round = 0; round < 200; ++round) {
    // The counter starts equal to the binding's generation, so the single increment below makes
    // the binding stale by one.
    auto account = std::make_shared<std::atomic<std::uint64_t>>(b.generation);
    auto started = DiagnosisRuntime::start(b, account, id, 120s);
    ASSERT_TRUE(started) << started.error();
    auto attempt = started->first.begin(b, id);
    ASSERT_TRUE(attempt);
    std::string outcome;
    std::thread complete([&] { outcome = error_of(std::move(*attempt).complete(b)); });
    std::thread move([&] { account->fetch_add(1); });
    complete.join();
    move.join();
    EXPECT_TRUE(allowed.contains(outcome)) << outcome;
    // Both threads are joined, so the counter has moved in every round by now. A completion that
    // won must still read as completed, despite the later increment.
    const auto state = started->first.state();
    if (outcome == "ok") {
      EXPECT_EQ(state, context_diagnosis_runtime::State::completed);
    } else {
      // A refused completion must also finish the runtime: it ends and is cancelled rather than
      // staying open for another attempt.
      EXPECT_EQ(state, context_diagnosis_runtime::State::ended);
      EXPECT_TRUE(started->first.cancelled());
    }
  }
}

}  // namespace
}  // namespace terminal::context_request_ownership
