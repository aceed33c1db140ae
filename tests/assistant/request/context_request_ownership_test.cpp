// The request owner over a real reviewed request on a fake clock: the ticket, retaining and its
// refusals, the expiry thread, poisoning, the acknowledgement steps, guarded access and the send
// confirmation with its permit.
#include "assistant/request/context_request_ownership.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <gtk/gtk.h>

#include <fstream>
#include <future>
#include <thread>

#include "platform/application_handle.h"
#include "platform/dialogs.h"
#include "platform/main_loop.h"
#include "assistant/request/request_world.h"
#include "assistant/request/context_provider_consent.h"
#include "support/temp_dir.h"
#include "assistant/request/context_send_consent.h"
#include "assistant/owners/local_ai_journal.h"

namespace terminal::context_request_ownership {
namespace {

using namespace std::chrono_literals;
namespace cc = context_provider_consent;
namespace sc = context_send_consent;
using request_world::World;

// The time given to the consent drafts, in whole seconds. Deadlines in these tests run on the
// world's fake clock instead.
constexpr std::uint64_t kNow = 1'704'067'200;

// Reduces a result of any value type to "ok" or its sentence, so one comparison serves statuses
// and values alike.
template <class T>
std::string error_of(const core::Result<T>& r) {
  return r ? std::string("ok") : r.error();
}

// Real-time wait for what the expiry thread does after the fake clock moved.
bool eventually(const std::function<bool()>& done) {
  // 2000 rounds of 5 ms allow about ten seconds of real time, and a condition met early returns at
  // once.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, for a change that came during the final sleep.
  return done();
}

// Counts this process's threads that carry the expiry thread's name, by reading the kernel's list
// of tasks.
int expiry_threads() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      // Skips the "." and ".." entries, which are not threads.
      if (e->d_name[0] == '.') continue;
      // A thread may end between the listing and this open. The name then stays empty and is not
      // counted.
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      // Linux keeps at most 15 characters of a thread name, so the comparison uses the name in the
      // form os_thread_name gives and not the constant itself.
      if (name == core::os_thread_name(kExpiryThreadName)) ++count;
    }
    closedir(dir);
  }
  return count;
}

struct Owned {
  // Ticket and wire preview are copied now because retain() moves the request's parts away; the
  // tests still need both afterwards.
  Owned() : owner(world.clock) {
    ticket = world.ticket();
    wire = world.request->review.wire_request;
  }
  // Gives the owner the preview, review, runtime and cancel handle by move. It can be used once
  // per Owned, since world.request is left moved from.
  core::Result<core::json::Value> retain() {
    auto& r = *world.request;
    return owner.retain(std::move(r.preview), std::move(r.review), std::move(r.runtime),
                        std::move(*world.cancel));
  }
  // Runs the four acknowledgement steps with a proof signed for the request.
  void acknowledge() {
    // Begin hands the original out, park gives it back while a dialog would be open, finish takes
    // it out again, and the proof is drafted from that second copy. A failed ASSERT leaves only
    // this helper, not the calling test.
    auto original = owner.begin_acknowledgement(world.binding, ticket);
    ASSERT_TRUE(original) << original.error();
    ASSERT_TRUE(owner.park_acknowledgement(world.binding, ticket, std::move(*original)));
    auto again = owner.finish_acknowledgement(world.binding, ticket);
    ASSERT_TRUE(again) << again.error();
    auto proof = cc::ConsentDraft::sign(cc::draft(*again, kNow).value(), key);
    ASSERT_TRUE(proof) << proof.error();
    ASSERT_TRUE(owner.retain_acknowledgement(world.binding, ticket, std::move(*again), *proof));
  }
  // Declared before the owner, which is built from its clock. Members are destroyed in reverse, so
  // the owner goes before the world it uses.
  World world;
  NativeRequestReviews owner;
  // A copy made before the request is moved away. It shares its cancellation with the retained
  // runtime, which is how the tests see from outside that an attempt was cancelled.
  context_diagnosis_runtime::DiagnosisRuntime runtime = world.request->runtime;
  ReviewTicket ticket;
  terminal_provider::protocol::WirePreview wire;
  core::ed25519::KeyPair key = core::ed25519::KeyPair::generate().value();
};

TEST(ReviewTicket, Validation) {
  const std::string id(64, 'a');
  // An id is 64 lower-case characters. The generation runs from 1 to 2^53 - 1, the largest integer
  // up to which a JSON number read as a double stays exact.
  const std::vector<std::tuple<const char*, ReviewTicket, bool>> cases{
      {"valid", {id, 1}, true},
      {"largest generation", {id, 9'007'199'254'740'991}, true},
      {"generation 2^53", {id, 9'007'199'254'740'992}, false},
      {"generation 0", {id, 0}, false},
      {"63 characters", {std::string(63, 'a'), 1}, false},
      {"65 characters", {std::string(65, 'a'), 1}, false},
      {"upper case", {std::string(63, 'a') + "A", 1}, false},
      {"64 upper case", {std::string(64, 'A'), 1}, false},
  };
  // Nothing is retained, so a valid ticket simply finds nothing to cancel and still answers ok;
  // only the form of the ticket can cause an error.
  NativeRequestReviews owner;
  const Binding binding = context_fixture::binding();
  for (const auto& [name, ticket, valid] : cases) {
    EXPECT_EQ(ReviewTicket::validate(ticket).has_value(), valid) << name;
    EXPECT_EQ(error_of(owner.cancel(binding, ticket)), valid ? "ok" : std::string(kTicketInvalid))
        << name;
  }
  // Reads the positional form, id then generation, but writes the named form back.
  auto read = ReviewTicket::read(core::json::Value::array({id, 3}));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->to_json().dump(), R"({"review_id":")" + id + R"(","generation":3})");
}

TEST(RequestOwner, RetainAnswersTheReviewTicketAndLifetime) {
  Owned o;
  auto answer = o.retain();
  ASSERT_TRUE(answer) << answer.error();
  // Gathers the names in stored order, so both the set and the order of the answer are compared.
  std::vector<std::string> keys;
  for (auto it = answer->begin(); it != answer->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"review", "ticket", "lifetime_seconds"}));
  EXPECT_EQ((*answer)["ticket"], o.ticket.to_json());
  EXPECT_EQ((*answer)["lifetime_seconds"], 120);
  EXPECT_TRUE(o.owner.retained_for_test());
  // A ticket one generation off matches nothing; the right one cancels once.
  ReviewTicket off = o.ticket;
  // The id is right and the generation is one too high. Cancel reports no error but must leave the
  // request in place.
  off.generation += 1;
  EXPECT_EQ(error_of(o.owner.cancel(o.world.binding, off)), "ok");
  EXPECT_TRUE(o.owner.retained_for_test());
  // True means this call removed the request; the repeat answers false and is no error.
  EXPECT_EQ(o.owner.cancel(o.world.binding, o.ticket).value(), true);
  EXPECT_EQ(o.owner.cancel(o.world.binding, o.ticket).value(), false);
  EXPECT_TRUE(o.runtime.cancelled());
}

TEST(RequestOwner, EachRetainRefusalCancelsTheNewAttempt) {
  struct Case {
    const char* name;
    std::function<void(World&)> change;
    // Empty where a row asks only for a refusal and leaves the sentence open.
    std::string expected;
  };
  // Each row spoils the request before it reaches the owner: the account counter moves on, the
  // review is edited under its old id, the id is replaced, or the review is whole but describes
  // other content.
  const std::vector<Case> cases{
      {"account moved", [](World& w) { w.account->fetch_add(1); },
       std::string(context_diagnosis_runtime::kNotCurrent)},
      {"review edited", [](World& w) { w.request->review.classification += "x"; },
       std::string(context_inference::kReviewChanged)},
      {"other review id",
       [](World& w) { w.request->review.review_id = std::string(64, 'b'); },
       std::string(kReviewChanged)},
      {"content digest differs",
       [](World& w) {
         w.request->review.source_content_digest = std::string(64, 'c');
         // Keep the review's own identity intact so the belonging test is what refuses.
         w.request->review.review_id = w.request->review.identity().value();
       },
       ""},
  };
  for (const auto& c : cases) {
    Owned o;
    // The change comes after Owned has copied the runtime, so the copy still watches the attempt
    // that is about to be refused.
    c.change(o.world);
    auto answer = o.retain();
    ASSERT_FALSE(answer) << c.name;
    if (!c.expected.empty()) {
      EXPECT_EQ(answer.error(), c.expected) << c.name;
    }
    // A refused attempt must not stay usable: it is cancelled although the owner did not take it,
    // and the owner remains empty.
    EXPECT_TRUE(o.runtime.cancelled()) << c.name;
    EXPECT_FALSE(o.owner.retained_for_test()) << c.name;
  }
}

TEST(RequestOwner, FailedThreadStartLeavesTheOwnerEmpty) {
  Owned o;
  // Set before retain() because the thread is started there and not when the owner is made.
  // Without that thread nothing would end the request at its deadline, so the retain itself has to
  // fail.
  NativeRequestReviews::fail_next_thread_start_for_test();
  EXPECT_EQ(error_of(o.retain()), kLifetimeUnavailable);
  EXPECT_FALSE(o.owner.retained_for_test());
  EXPECT_TRUE(o.runtime.cancelled());
}

TEST(RequestOwner, ExpiryAtTheAttemptDeadlineWithOneThread) {
  Owned o;
  ASSERT_TRUE(o.retain());
  // The new thread needs a moment to start and take its name, so the count is polled.
  EXPECT_TRUE(eventually([] { return expiry_threads() == 1; }));
  // The thread has to be waiting on the fake clock before time moves; otherwise the test would
  // race with its start.
  ASSERT_TRUE(o.world.clock->wait_for_waiters(1));
  // One nanosecond short of the 120 second lifetime. The thread must be found waiting again and
  // the request still there.
  o.world.clock->advance(120s - 1ns);
  ASSERT_TRUE(o.world.clock->wait_for_waiters(1));
  EXPECT_TRUE(o.owner.retained_for_test());
  // The last nanosecond reaches the deadline exactly, which already counts as expired.
  o.world.clock->advance(1ns);
  EXPECT_TRUE(eventually([&] { return !o.owner.retained_for_test(); }));
  EXPECT_TRUE(o.runtime.cancelled());
  EXPECT_EQ(error_of(o.owner.live(o.world.binding, o.ticket)), kOriginalChanged);
  // With nothing retained the thread waits without a deadline: it never polls.
  EXPECT_EQ(o.world.clock->waiters(), 0u);
  // The same thread stays for the next request; expiry neither ends it nor adds another.
  EXPECT_EQ(expiry_threads(), 1);
}

TEST(RequestOwner, PoisonedLockAnswersItsSentencesAndStillClears) {
  Owned o;
  ASSERT_TRUE(o.retain());
  // From here on the owner's lock counts as poisoned. Ordinary calls must answer a sentence chosen
  // by the kind of call: cancel and acknowledgement share one, live and result have their own.
  o.owner.poison_for_test();
  EXPECT_EQ(error_of(o.owner.cancel(o.world.binding, o.ticket)), kOwnerUnavailable);
  EXPECT_EQ(error_of(o.owner.begin_acknowledgement(o.world.binding, o.ticket)), kOwnerUnavailable);
  EXPECT_EQ(error_of(o.owner.live(o.world.binding, o.ticket)), kRequestOwnerUnavailable);
  EXPECT_EQ(error_of(o.owner.result_metadata(o.world.binding, o.ticket)), kResultOwnerUnavailable);
  // Clearing has to work in spite of the poison, or a failure elsewhere would leave the request
  // retained and its attempt running.
  o.owner.clear();
  EXPECT_FALSE(o.owner.retained_for_test());
  o.owner.clear();  // nothing retained, still poisoned: no failure
  EXPECT_TRUE(o.runtime.cancelled());
}

TEST(RequestOwner, ClearLiveLeavesAReviewedRequest) {
  Owned o;
  ASSERT_TRUE(o.retain());
  // Only ends a live run. This request is reviewed but not started, so it stays.
  o.owner.clear_live();
  EXPECT_TRUE(o.owner.retained_for_test());
  // A changed account ends the request whatever its stage, unlike the call before.
  o.owner.reset_for_account_change();
  EXPECT_FALSE(o.owner.retained_for_test());
}

// Walks one entry through its states and tries the wrong call at each of them: reviewed, handed
// out, parked for the dialog, handed out again, acknowledged.
TEST(RequestOwner, AcknowledgementTransitions) {
  Owned o;
  ASSERT_TRUE(o.retain());
  const Binding& b = o.world.binding;
  // Nothing has been parked yet, so there is nothing to finish.
  EXPECT_EQ(error_of(o.owner.finish_acknowledgement(b, o.ticket)), kNoAcknowledgementWaiting);
  EXPECT_EQ(error_of(o.owner.consent(b, o.ticket)), kNoNativeAcknowledgement);
  auto original = o.owner.begin_acknowledgement(b, o.ticket);
  ASSERT_TRUE(original) << original.error();
  // The original is now out with the caller. Starting again, finishing without parking and
  // borrowing it are refused, each with its own sentence.
  EXPECT_EQ(error_of(o.owner.begin_acknowledgement(b, o.ticket)), kAlreadyAcknowledged);
  EXPECT_EQ(error_of(o.owner.finish_acknowledgement(b, o.ticket)), kAlreadyFinishing);
  EXPECT_EQ(error_of(o.owner.with_original(b, o.ticket, [](auto&, auto&) -> core::Status {
              return {};
            })),
            kAcknowledgementPending);
  // A proof for this request signed by the device.
  auto proof = cc::ConsentDraft::sign(cc::draft(*original, kNow).value(), o.key).value();
  // A proof whose intent differs is refused and the entry stays handed out.
  auto foreign = proof;
  // The intent now names another review than the one the proof was signed for.
  foreign.intent["review_id"] = std::string(64, 'b');
  // The call below consumes what it is given, so it gets a copy and the true original survives the
  // refusal.
  NativeReviewedRequest copy{original->preview, original->review, original->runtime};
  EXPECT_FALSE(o.owner.retain_acknowledgement(b, o.ticket, std::move(copy), foreign));
  // A second copy, needed because parking moves the original away and the next step tries to park
  // once more.
  NativeReviewedRequest again{original->preview, original->review, original->runtime};
  // Succeeds only if the refused proof left the entry handed out, so this also checks that the
  // failure changed nothing.
  ASSERT_TRUE(o.owner.park_acknowledgement(b, o.ticket, std::move(*original)));
  EXPECT_EQ(error_of(o.owner.park_acknowledgement(b, o.ticket, std::move(again))),
            kNotWaitingForDialog);
  auto out = o.owner.finish_acknowledgement(b, o.ticket);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(o.owner.retain_acknowledgement(b, o.ticket, std::move(*out), proof));
  // After the proof is retained the request cannot be acknowledged a second time.
  EXPECT_EQ(error_of(o.owner.begin_acknowledgement(b, o.ticket)), kAlreadyAcknowledged);
  // Reading the consent does not use it up: two reads give the same proof.
  auto first = o.owner.consent(b, o.ticket);
  auto second = o.owner.consent(b, o.ticket);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->to_json(), second->to_json());
  // No completed result yet.
  EXPECT_EQ(error_of(o.owner.result_metadata(b, o.ticket)), kNoCompletedDiagnosis);
  EXPECT_EQ(error_of(o.owner.result_consent(b, o.ticket)), kNoCompletedDiagnosis);
  EXPECT_TRUE(o.owner.retained_for_test());
}

TEST(RequestOwner, AcknowledgementAfterExpiryIsRefused) {
  Owned o;
  ASSERT_TRUE(o.retain());
  auto original = o.owner.begin_acknowledgement(o.world.binding, o.ticket);
  ASSERT_TRUE(original);
  // Signed while the request is still held, so the proof itself is in order and cannot be the
  // cause of the refusal.
  auto proof = cc::ConsentDraft::sign(cc::draft(*original, kNow).value(), o.key).value();
  // Ends the entry while the caller still has the original, as an expiry during an open dialog
  // would.
  o.owner.clear();
  // The runtime copy in the original is cancelled with the entry.
  EXPECT_EQ(error_of(o.owner.retain_acknowledgement(o.world.binding, o.ticket,
                                                    std::move(*original), proof)),
            context_diagnosis_runtime::kNotCurrent);
}

TEST(RequestOwner, WithOriginalFrame) {
  Owned o;
  ASSERT_TRUE(o.retain());
  const Binding& b = o.world.binding;
  // Does nothing and succeeds, so the refusals below come from the frame around it.
  const auto nothing = [](const NativeReviewedRequest&, const cc::ConsentProof&) -> core::Status {
    return {};
  };
  // A retained request without a proof cannot be borrowed.
  EXPECT_EQ(error_of(o.owner.with_original(b, o.ticket, nothing)), kAcknowledgementIsUnavailable);
  o.acknowledge();
  // A well-formed ticket of another generation is refused as no longer matching; the upper-case id
  // after it is refused for its form.
  ReviewTicket off = o.ticket;
  off.generation += 1;
  EXPECT_EQ(error_of(o.owner.with_original(b, off, nothing)), kAcknowledgedNoLongerMatches);
  EXPECT_EQ(error_of(o.owner.with_original(b, ReviewTicket{std::string(64, 'A'), 1}, nothing)),
            kTicketInvalid);
  // The function's result type decides what with_original returns, here an int read from the
  // review.
  auto value = o.owner.with_original(
      b, o.ticket, [](const NativeReviewedRequest& r, const cc::ConsentProof&) -> core::Result<int> {
        return static_cast<int>(r.review.source_count);
      });
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, 1);
  // An error from the function comes out unchanged and is not replaced by one of the owner's
  // sentences.
  auto failing = o.owner.with_original(
      b, o.ticket,
      [](const NativeReviewedRequest&, const cc::ConsentProof&) -> core::Result<int> {
        return core::fail("Function refused.");
      });
  EXPECT_EQ(error_of(failing), "Function refused.");
  // The deadline passing inside the function: the second runtime check refuses the value.
  // The clock is moved from another thread: the expiry thread's alarm waits for the owner's lock,
  // which the frame holds, but the time is read at once.
  std::thread mover;
  // Taken before the call, so the function can wait for exactly this instant.
  const core::Instant target = o.runtime.deadline();
  auto late = o.owner.with_original(
      b, o.ticket, [&](const NativeReviewedRequest&, const cc::ConsentProof&) -> core::Result<int> {
        // Started inside the frame, so the runtime was current on entry and the deadline passes
        // while the function runs.
        mover = std::thread([&] { o.world.clock->advance_to(target); });
        while (o.world.clock->now() < target) std::this_thread::yield();
        return 1;
      });
  // Joined only after the frame has returned. Joining inside the function could hang, since the
  // mover may be waiting for the expiry thread, which waits for the lock held by the frame.
  mover.join();
  // The function returned 1, yet the caller gets the refusal: a value made past the deadline is
  // dropped.
  EXPECT_EQ(error_of(late), context_diagnosis_runtime::kNotCurrent);
}

// The live parts of an acknowledged request before the live owner's lease is attached: the
// audit journal attaches once and is marked through the owner; every live step needs the lease.
TEST(RequestOwner, JournalAttachesOnceAndLiveStepsNeedTheLease) {
  Owned o;
  ASSERT_TRUE(o.retain());
  o.acknowledge();
  const Binding& b = o.world.binding;
  // Separate directories keep the second journal from meeting the first one's files, so the later
  // refusal is about attaching and not about creating.
  test_support::TempDir first, second;
  // Builds a journal for this ticket with placeholder digests; value() throws if the directory
  // cannot take it.
  const auto journal = [&](const test_support::TempDir& dir) {
    return local_ai_journal::Journal::create(dir.path(), b,
                                             {o.ticket.review_id, o.ticket.generation},
                                             std::string(64, 'b'), std::string(64, 'c'))
        .value();
  };
  // Marking needs a journal, and none is attached yet.
  EXPECT_EQ(error_of(o.owner.mark_journal(b, o.ticket, local_ai_journal::Outcome::begun)),
            kAuditUnavailable);
  ReviewTicket other = o.ticket;
  other.generation += 1;
  // A ticket of another generation must not attach anything; that the right ticket succeeds next
  // shows the slot was left free.
  EXPECT_EQ(error_of(o.owner.attach_journal(b, other, journal(first))), kOriginalChanged);
  ASSERT_TRUE(o.owner.attach_journal(b, o.ticket, journal(first)));
  // The first journal stays. A second one is refused even for the right ticket, so the audit trail
  // cannot be swapped midway.
  EXPECT_EQ(error_of(o.owner.attach_journal(b, o.ticket, journal(second))), kAuditAttached);
  EXPECT_TRUE(o.owner.mark_journal(b, o.ticket, local_ai_journal::Outcome::begun));

  // Acknowledged, but without a lease. Asking for the deadline and asking for the live request
  // fail with different sentences.
  EXPECT_EQ(error_of(o.owner.live_deadline(b, o.ticket)), kLiveUnavailable);
  EXPECT_EQ(error_of(o.owner.live(b, o.ticket)), kRuntimeOwnerUnavailable);
}

TEST(SendConfirmation, FactsDeadlineAndPermit) {
  Owned o;
  ASSERT_TRUE(o.retain());
  const Binding& b = o.world.binding;
  // Sending can be confirmed only for an acknowledged request.
  EXPECT_EQ(error_of(o.owner.begin_send_confirmation(b, o.ticket)), kMetadataNotComplete);
  o.acknowledge();
  auto confirmation = o.owner.begin_send_confirmation(b, o.ticket);
  ASSERT_TRUE(confirmation) << confirmation.error();
  const auto& wire = o.wire;
  // The whole text is compared, because it is what the person agrees to. Size and digest are taken
  // from the wire preview copied before the retain, so they have to describe the very request that
  // was reviewed.
  const std::string expected =
      "Send this exact AI request?\n\nProvider: local\nModel: qwen2.5:14b-instruct\n"
      "Endpoint: http://127.0.0.1:11435/v1\nDeclared upstream: http://127.0.0.1:11435/v1\n"
      "Mode: JSON\nData class: Restricted\nEvidence sources: 1\nFull request: " +
      std::to_string(wire.body_bytes) + " UTF-8 bytes\nSHA-256: " + wire.body_digest +
      "\n\nRedacted question:\nwhy\nnow?\n\nThis is permission for one send of the exact request "
      "you reviewed. Final destination, policy, source and account checks must still pass. No "
      "retry, fallback or redirect is covered. Redaction can miss secrets. Confirmation expires "
      "within 30 seconds and with this review. Cancelling closes the request.";
  EXPECT_EQ(std::string(confirmation->text()), expected);
  // The clock has not moved, so 120 - 90 leaves 30 seconds, the time that the text promises.
  EXPECT_EQ(confirmation->state()->deadline, o.runtime.deadline() - 90s);
  // One attempt per request: a second confirmation is refused while the first is still open.
  EXPECT_EQ(error_of(o.owner.begin_send_confirmation(b, o.ticket)), kConfirmationAttempted);

  // Accepting consumes the confirmation and turns it into a permit.
  auto permit = sc::SendConfirmation::accept(std::move(*confirmation), true);
  ASSERT_TRUE(permit) << permit.error();
  // Checking leaves the permit usable; consuming it works once, and the second try finds it stale.
  EXPECT_TRUE(o.owner.check_send_permit(b, o.ticket, *permit));
  ASSERT_TRUE(o.owner.consume_send_permit(b, o.ticket, *permit));
  EXPECT_EQ(error_of(o.owner.consume_send_permit(b, o.ticket, *permit)), sc::kStale);
  { sc::SendPermit gone = std::move(*permit); }
  // A consumed permit goes without effect.
  EXPECT_FALSE(o.runtime.cancelled());
}

TEST(SendConfirmation, AbandoningCancelsAndTheConfirmationDeadlineExpires) {
  struct Case {
    const char* name;
    // Takes the confirmation by value, so whatever the row does not pass on is destroyed when the
    // row ends.
    std::function<void(Owned&, sc::SendConfirmation)> act;
  };
  // Three ways to give up a send: answering no, letting the open confirmation go, and letting an
  // accepted permit go unused. Each must end the whole request.
  const std::vector<Case> cases{
      {"cancelled by the user",
       [](Owned&, sc::SendConfirmation c) {
         EXPECT_EQ(error_of(sc::SendConfirmation::accept(std::move(c), false)), sc::kNotSent);
       }},
      {"dropped open", [](Owned&, sc::SendConfirmation c) { sc::SendConfirmation gone(std::move(c)); }},
      {"accepted permit dropped",
       [](Owned&, sc::SendConfirmation c) {
         // The permit is destroyed at the end of this function without having been consumed.
         auto permit = sc::SendConfirmation::accept(std::move(c), true);
         ASSERT_TRUE(permit);
       }},
  };
  for (const auto& c : cases) {
    Owned o;
    ASSERT_TRUE(o.retain()) << c.name;
    o.acknowledge();
    auto confirmation = o.owner.begin_send_confirmation(o.world.binding, o.ticket);
    ASSERT_TRUE(confirmation) << c.name;
    c.act(o, std::move(*confirmation));
    // The attempt is cancelled at once, but the entry may be cleared a little later, which is why
    // the next line polls.
    EXPECT_TRUE(o.runtime.cancelled()) << c.name;
    EXPECT_TRUE(eventually([&] { return !o.owner.retained_for_test(); })) << c.name;
  }
  // An open confirmation ends the request at its own deadline, before the attempt's.
  Owned o;
  ASSERT_TRUE(o.retain());
  o.acknowledge();
  auto confirmation = o.owner.begin_send_confirmation(o.world.binding, o.ticket);
  ASSERT_TRUE(confirmation);
  // As in the expiry test, the thread must be waiting on the clock before time is moved.
  ASSERT_TRUE(o.world.clock->wait_for_waiters(1));
  // One nanosecond before the confirmation's own 30 seconds, when the request must still be held.
  o.world.clock->advance(30s - 1ns);
  ASSERT_TRUE(o.world.clock->wait_for_waiters(1));
  EXPECT_TRUE(o.owner.retained_for_test());
  // Now 30 seconds have passed and 90 remain of the attempt, so the confirmation's deadline is the
  // one that ends the request.
  o.world.clock->advance(1ns);
  EXPECT_TRUE(eventually([&] { return !o.owner.retained_for_test(); }));
}

// A profile with the two things the default world lacks: a router endpoint slug, which adds the
// pin line to the text, and the "stream" capability, which changes the mode line.
terminal_provider::SelectedProfile router_profile() {
  terminal_provider::Model m{.model_id = "vendor/model",
                             .upstream = "https://upstream.example.com/v1",
                             .capabilities = {.stream = true, .json = true, .tools = false},
                             .router_endpoint_slug = "vendor/region-1"};
  terminal_provider::Profile p{.schema_version = 1,
                               .provider_id = "router",
                               .kind = "openrouter",
                               .label = "Router",
                               .endpoint = std::string(terminal_provider::kRouterBase),
                               .models = {std::move(m)}};
  return {.profile = std::move(p), .registry_generation = 9, .capability = "stream"};
}

TEST(SendConfirmation, RouterLineAndStreamMode) {
  // The parts are driven by hand here because Owned builds its world with the default profile.
  World w(router_profile());
  NativeRequestReviews owner(w.clock);
  // Taken before retain() moves the review away.
  const ReviewTicket ticket = w.ticket();
  const auto wire = w.request->review.wire_request;
  auto& r = *w.request;
  ASSERT_TRUE(owner.retain(std::move(r.preview), std::move(r.review), std::move(r.runtime),
                           std::move(*w.cancel)));
  // Goes straight from begin to retaining the proof. Parking is needed only while a dialog is
  // open.
  auto original = owner.begin_acknowledgement(w.binding, ticket);
  ASSERT_TRUE(original);
  auto proof = cc::ConsentDraft::sign(cc::draft(*original, kNow).value(),
                                      core::ed25519::KeyPair::generate().value());
  ASSERT_TRUE(proof) << proof.error();
  ASSERT_TRUE(owner.retain_acknowledgement(w.binding, ticket, std::move(*original), *proof));
  auto confirmation = owner.begin_send_confirmation(w.binding, ticket);
  ASSERT_TRUE(confirmation) << confirmation.error();
  const std::string text(confirmation->text());
  const std::string expected_head =
      "Send this exact AI request?\n\nProvider: router\nModel: vendor/model\nEndpoint: " +
      std::string(terminal_provider::kRouterBase) +
      "\nDeclared upstream: https://upstream.example.com/v1\nDeclared router endpoint pin: "
      "vendor/region-1\nMode: Stream\nData class: Restricted\nEvidence sources: 1\n";
  // Only the head is compared; the size, digest and closing text are covered by the full
  // comparison above.
  EXPECT_EQ(text.substr(0, expected_head.size()), expected_head);
}

// An application handle with scripted dialogs. With deliver false the blocking pool drops its
// work, so no answer can ever come back.
struct Dialog {
  std::shared_ptr<platform::ScriptedDialogs> dialogs = std::make_shared<platform::ScriptedDialogs>();
  platform::ApplicationHandle app;
  explicit Dialog(bool deliver = true) {
    auto services = std::make_shared<platform::ApplicationServices>();
    services->dialogs = dialogs;
    // Runs the work on a thread of its own, so the caller can block on the answer without blocking
    // the dialog.
    if (deliver)
      services->spawn_blocking = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
    else
      services->spawn_blocking = [](std::function<void()>) {};  // the pool drops the work
    // Made last, once the services are filled in.
    app = platform::ApplicationHandle(services);
  }
};

TEST(SendConfirmation, NativeDialogOutcomes) {
  struct Case {
    const char* name;
    std::string window;
    std::optional<bool> answer;  // none: the worker never delivers
    std::string expected;
  };
  // The "settings" row has a yes waiting in the script, and is stale all the same: only the main
  // window may confirm a send. The last row has no answer, so its worker is lost.
  const std::vector<Case> cases{
      {"confirmed", "main", true, "ok"},
      {"cancelled", "main", false, std::string(sc::kNotSent)},
      {"other window", "settings", true, std::string(sc::kStale)},
      {"worker lost", "main", std::nullopt, std::string(sc::kWorkerFailed)},
  };
  for (const auto& c : cases) {
    Owned o;
    ASSERT_TRUE(o.retain()) << c.name;
    o.acknowledge();
    auto confirmation = o.owner.begin_send_confirmation(o.world.binding, o.ticket);
    ASSERT_TRUE(confirmation) << c.name;
    // Copied out because confirm() consumes the confirmation, and the shown text is compared
    // afterwards.
    const std::string facts(confirmation->text());
    Dialog dialog(c.answer.has_value());
    if (c.answer) dialog.dialogs->push_message(*c.answer);
    auto permit = sc::SendConfirmation::confirm(std::move(*confirmation), dialog.app,
                                                platform::CallingWindow(c.window));
    EXPECT_EQ(error_of(permit), c.expected) << c.name;
    if (c.expected == "ok") {
      const auto requests = dialog.dialogs->requests();
      // Exactly one dialog was shown, and an ASSERT guards the index on the next line.
      ASSERT_EQ(requests.size(), 1u);
      const auto& shown = std::get<platform::MessageDialogRequest>(requests[0]);
      EXPECT_EQ(shown.title, "Send AI request");
      EXPECT_EQ(shown.ok_label, "Send request");
      EXPECT_EQ(shown.cancel_label, "Cancel");
      // The dialog shows the confirmation's text whole, with nothing shortened or added.
      EXPECT_EQ(shown.text, facts);
      EXPECT_TRUE(o.owner.check_send_permit(o.world.binding, o.ticket, *permit));
      EXPECT_FALSE(o.runtime.cancelled());
    } else {
      // Each failed way out, including the lost worker, cancels the attempt instead of leaving it
      // open.
      EXPECT_TRUE(o.runtime.cancelled()) << c.name;
    }
  }
}

// The real "Send AI request" dialog under the display: shown by the blocking worker through the
// GTK dialogs while this thread runs the main loop, and answered through its own response signal.
TEST(SendConfirmation, TheRealDialogSendsOnlyOnItsSendButton) {
  // Without a display GTK cannot start, so the test is skipped and not failed.
  if (std::getenv("DISPLAY") == nullptr || !gtk_init_check(nullptr, nullptr))
    GTEST_SKIP() << "no display";
  // This thread runs the main loop below, so it has to be marked before the GTK dialogs are used.
  platform::mark_main_thread();
  struct Case {
    gint response;
    bool sent;
  };
  for (const Case c : {Case{GTK_RESPONSE_OK, true}, Case{GTK_RESPONSE_CANCEL, false}}) {
    Owned o;
    ASSERT_TRUE(o.retain());
    o.acknowledge();
    auto confirmation = o.owner.begin_send_confirmation(o.world.binding, o.ticket);
    ASSERT_TRUE(confirmation) << confirmation.error();
    const std::string facts(confirmation->text());
    auto services = std::make_shared<platform::ApplicationServices>();
    services->dialogs = std::make_shared<platform::GtkDialogs>();
    services->spawn_blocking = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
    const platform::ApplicationHandle app(services);
    // confirm() blocks until the dialog is answered, so it runs on another thread while this one
    // keeps the main loop going. Were it called here, the dialog would never be drawn.
    auto permit = std::async(std::launch::async, [&] {
      return sc::SendConfirmation::confirm(std::move(*confirmation), app,
                                           platform::CallingWindow("main"));
    });

    GtkDialog* dialog = nullptr;
    // Runs the loop until a visible message dialog is among the top-level windows, for ten seconds
    // at most.
    platform::run_main_loop_until(
        [&] {
          GList* toplevels = gtk_window_list_toplevels();
          for (GList* l = toplevels; l != nullptr; l = l->next)
            if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
              dialog = GTK_DIALOG(l->data);
          // The caller owns the list but not the windows in it, so only the list is freed.
          g_list_free(toplevels);
          return dialog != nullptr;
        },
        10s);
    ASSERT_NE(dialog, nullptr) << c.response;
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Send AI request");
    // The facts the person reads are the confirmation's text, whole.
    gchar* primary = nullptr;
    // g_object_get returns copies of string properties; both are given to g_free after use.
    g_object_get(dialog, "text", &primary, nullptr);
    gchar* secondary = nullptr;
    g_object_get(dialog, "secondary-text", &secondary, nullptr);
    // A message dialog can split its text into two properties, and either may be null, so they are
    // joined before searching.
    const std::string shown = std::string(primary ? primary : "") + (secondary ? secondary : "");
    g_free(primary);
    g_free(secondary);
    EXPECT_NE(shown.find("Send this exact AI request?"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Cancelling closes the request."), std::string::npos) << shown;
    // Looked up by response, so the label is checked on the very button that sends.
    GtkWidget* send = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_OK);
    ASSERT_NE(send, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(send)), "Send request");
    // Emits the dialog's response signal, as a click on the button would.
    gtk_dialog_response(dialog, c.response);
    // The loop has to go on running so that the answer can travel back to the waiting thread;
    // afterwards get() does not block.
    ASSERT_TRUE(platform::run_main_loop_until(
        [&] { return permit.wait_for(0s) == std::future_status::ready; }, 10s));
    auto answer = permit.get();
    EXPECT_EQ(answer.has_value(), c.sent) << (answer ? "" : answer.error());
    // The OK response alone yields a permit that the owner accepts. Cancel gives the "not sent"
    // sentence and ends the attempt.
    if (c.sent) {
      EXPECT_TRUE(o.owner.check_send_permit(o.world.binding, o.ticket, *answer));
      EXPECT_FALSE(o.runtime.cancelled());
    } else {
      EXPECT_EQ(answer.error(), sc::kNotSent);
      EXPECT_TRUE(o.runtime.cancelled());
    }
  }
}

TEST(SendConfirmation, AnEqualButForeignPermitIsRefused) {
  Owned o;
  ASSERT_TRUE(o.retain());
  o.acknowledge();
  // The owner's own confirmation stays open, so there is a real one that the foreign permit could
  // be mistaken for.
  auto retained = o.owner.begin_send_confirmation(o.world.binding, o.ticket);
  ASSERT_TRUE(retained);
  // A second confirmation of the same request, made outside the owner: equal, not the same.
  auto original = o.owner.with_original(
      o.world.binding, o.ticket,
      [&](const NativeReviewedRequest& r, const cc::ConsentProof&) -> core::Result<sc::SendPermit> {
        // Same request, binding and ticket, but a new SendWake, so it is not tied to the owner's
        // entry.
        auto foreign = sc::SendConfirmation::original(r, o.world.binding, o.ticket, SendWake());
        if (!foreign) return std::unexpected(foreign.error());
        return sc::SendConfirmation::accept(std::move(*foreign), true);
      });
  ASSERT_TRUE(original) << original.error();
  // Equal content is not enough: a permit has to descend from the confirmation the owner handed
  // out.
  EXPECT_EQ(error_of(o.owner.check_send_permit(o.world.binding, o.ticket, *original)), sc::kStale);
  // Consuming must make the same distinction by itself, since a caller need not have checked
  // first.
  EXPECT_EQ(error_of(o.owner.consume_send_permit(o.world.binding, o.ticket, *original)), sc::kStale);
}

}  // namespace
}  // namespace terminal::context_request_ownership
