/*
 * Keeps at most one reviewed AI request in memory, behind a single mutex, from the moment it is
 * retained until it is cancelled, cleared, expired or refused during result delivery. Callers hold
 * a ticket, and the methods that take one compare it and the session binding with the stored entry
 * under the lock. The usual path is retain, acknowledgement (the original is handed out and comes
 * back with a consent proof), send confirmation, and then either a prepared network send or a
 * local live completion whose result can be read again. A detached thread shares the state and
 * removes the entry at its deadline. Changes that affect that deadline bump a version and notify
 * the thread.
 */
#include "assistant/request/context_request_ownership.h"

#include <atomic>

#include "assistant/context/context_compile.h"
#include "assistant/context/context_live.h"
#include "assistant/context/context_records_detail.h"
#include "assistant/context/context_validation.h"
#include "assistant/owners/local_ai_journal.h"
#include "assistant/owners/local_ai_owner.h"
#include "assistant/request/context_local_consumption.h"
#include "assistant/request/context_network.h"
#include "assistant/request/context_provider_consent.h"
#include "assistant/request/context_send_consent.h"
#include "core/record.h"
#include "core/sync.h"
#include "core/thread.h"

namespace terminal::context_request_ownership {

// ---- Ticket --------------------------------------------------------------------------------

core::Result<ReviewTicket> ReviewTicket::read(const core::json::Value& value) {
  // Checks the shape only. The digest form and the generation range are left to validate, which
  // the methods taking a ticket from outside call for themselves or replace by comparing with the
  // stored, already validated ticket.
  core::record::Reader r(value, "struct ReviewTicket", {"review_id", "generation"});
  ReviewTicket t{.review_id = r.string("review_id"), .generation = r.u64("generation")};
  return r.finish(std::move(t));
}

core::json::Value ReviewTicket::to_json() const {
  core::json::Value v = core::json::Value::object();
  v["review_id"] = review_id;
  v["generation"] = generation;
  return v;
}

// The generation range includes both ends: 0 is refused, 1 and kMaxGeneration pass. The review id
// must be a lower-case hex digest.
core::Status ReviewTicket::validate(const ReviewTicket& t) {
  if (!context_detail::lower_hex_digest(t.review_id) || t.generation < 1 ||
      t.generation > context_diagnosis_runtime::kMaxGeneration)
    return core::fail(std::string(kTicketInvalid));
  return {};
}

// ---- State ---------------------------------------------------------------------------------

using context_diagnosis_runtime::CancelHandle;
using context_diagnosis_runtime::DiagnosisRuntime;
using context_provider_consent::ConsentProof;
using context_send_consent::SendState;
using context_send_consent::Stage;
using local_ai_owner::LiveLease;

namespace {

// One-shot switch for tests: the next real attempt to start the expiry thread swaps it back to
// false, so one setting causes one failure.
std::atomic<bool> g_fail_next_thread{false};

auto fail(std::string_view sentence) { return core::fail(std::string(sentence)); }

}  // namespace

// Everything known about the one retained request. It lives and dies as a unit: there is no
// partial clean-up, remove destroys all of it.
struct Entry {
  Binding binding;
  ReviewTicket ticket;
  // Empty while the original is handed out, that is between begin_acknowledgement and
  // park_acknowledgement, and between finish_acknowledgement and retain_acknowledgement.
  std::optional<NativeReviewedRequest> original;
  // Set once, by retain_acknowledgement, in the same locked step that brings the original back.
  std::optional<ConsentProof> consent;
  std::optional<CompletedResult> result;
  // Has to be attached before local_consumption and complete_live, since both refuse when they
  // cannot mark an outcome in it.
  std::optional<local_ai_journal::Journal> journal;
  // Not called from here. It is held so that its destruction, together with the entry, ends the
  // attempt.
  CancelHandle cancel;
  // A second copy of the runtime inside the original. It keeps the deadline and the review checks
  // working while the original is away with a caller.
  DiagnosisRuntime runtime;
  // Shared with the SendConfirmation handed to the caller, so stage changes made there are visible
  // here. Null until a confirmation begins and never reset afterwards, which limits an entry to
  // one confirmation.
  std::shared_ptr<SendState> send;
  // Shared so that live can hand the lease out beyond the lock; removing the entry then drops this
  // reference but not the caller's.
  std::shared_ptr<LiveLease> live;
  // True from begin_acknowledgement until retain_acknowledgement succeeds. Nothing else lowers it,
  // so an abandoned acknowledgement blocks sending until the entry is removed.
  bool acknowledging = false;

  bool matches(const Binding& b, const ReviewTicket& t) const {
    return binding == b && ticket.generation == t.generation && ticket.review_id == t.review_id;
  }
  // Passes on the review id but not the ticket's generation, so callers compare the whole ticket
  // with matches first.
  core::Status runtime_check(const Binding& b, const ReviewTicket& t) const {
    return runtime.check_review(b, t.review_id);
  }
  // The attempt is current and the original is acknowledged with a proof that still matches it;
  // the two missing-piece sentences differ by operation.
  core::Status acknowledged(const Binding& b, const ReviewTicket& t, std::string_view no_original,
                            std::string_view no_consent) const {
    // The order decides the sentence: during an acknowledgement the original is often absent as
    // well, and the pending sentence must win over the missing-original one.
    QS_TRY(runtime_check(b, t));
    if (acknowledging) return core::fail(std::string(kAcknowledgementPending));
    if (!original) return core::fail(std::string(no_original));
    if (!consent) return core::fail(std::string(no_consent));
    return context_provider_consent::matches_request(*consent, *original);
  }
};

// What the mutex guards. closed is set once, by the destructor; after that retain refuses and the
// expiry thread leaves its loop.
struct State {
  std::optional<Entry> entry;
  bool closed = false;
  // Moves with every change the expiry thread must look at again.
  std::uint64_t version = 0;
};

// Owned jointly by NativeRequestReviews and the detached expiry thread, so the thread may outlast
// the owner. worker_started is atomic because start_expiry_worker tests it without taking the
// lock.
struct Shared {
  core::Mutex<State> state;
  core::Condition changed;
  std::atomic<bool> worker_started{false};
  std::shared_ptr<core::Clock> clock;
};

namespace {

using Guard = core::MutexGuard<State>;

// Takes the entry out and destroys it (which cancels its attempt), then wakes every waiter.
void remove(Shared& shared, Guard& state) {
  // The entry is destroyed while the lock is still held, so no member's destructor may need this
  // mutex. Calling this with no entry is harmless: it merely moves the version and wakes the
  // waiters.
  std::optional<Entry> gone = std::move(state->entry);
  // Moving from an optional leaves it engaged; without this reset the hollow entry would still
  // count as retained and block the next retain.
  state->entry.reset();
  gone.reset();
  ++state->version;
  shared.changed.notify_all();
}

bool matching(const Guard& state, const Binding& binding, const ReviewTicket& ticket) {
  return state->entry && state->entry->matches(binding, ticket);
}

// The earlier of the attempt's deadline and, while the confirmation is open or accepted, the
// confirmation's own. With the attempt ending at second 120 and an open confirmation at second 30
// the answer is 30; once the stage moves past accepted it is 120 again.
core::Instant entry_deadline(const Entry& entry) {
  core::Instant deadline = entry.runtime.deadline();
  if (entry.send) {
    const Stage stage = entry.send->current();
    if (stage == Stage::open || stage == Stage::accepted)
      deadline = std::min(deadline, entry.send->deadline);
  }
  return deadline;
}

// Body of the expiry thread. It holds the lock except while waiting, and works out the deadline
// afresh on each pass because the entry may have changed or gone in the meantime.
void expiry_loop(const std::shared_ptr<Shared>& shared) {
  Guard state = shared->state.lock_even_if_broken();
  core::Clock& clock = *shared->clock;
  while (!state->closed && !shared->state.broken()) {
    // Remembered under the lock so that a wake-up without a change keeps waiting. If version 7 was
    // seen and a confirmation moves it to 8, the wait returns and the possibly shorter deadline is
    // used.
    const std::uint64_t seen = state->version;
    const auto moved = [&] { return state->version != seen || state->closed; };
    // With nothing retained there is no deadline, so the wait has no time limit and ends by a
    // version change or by closing.
    if (!state->entry) {
      shared->changed.wait(state, moved);
      continue;
    }
    // Refers into the shared state and may dangle once a wait has released the lock, which is why
    // each wait is followed by continue and not by further use of it.
    const Entry& entry = *state->entry;
    const core::Instant deadline = entry_deadline(entry);
    // Reaching the deadline exactly counts as expired. A cancelled attempt is removed without
    // waiting for its deadline, as soon as a pass sees it.
    if (clock.now() < deadline && !entry.runtime.cancelled()) {
      shared->changed.wait_until(state, clock, deadline, moved);
      continue;
    }
    remove(*shared, state);
  }
  // Closed, or the lock was left poisoned: nothing may stay retained.
  std::optional<Entry> gone = std::move(state->entry);
  state->entry.reset();
}

}  // namespace

void SendWake::notify() const {
  // A confirmation may outlast the owner; the weak pointer then yields null and there is nobody
  // left to wake.
  const std::shared_ptr<Shared> shared = shared_.lock();
  if (!shared) return;
  Guard state = shared->state.lock_even_if_broken();
  // The version has to move, not just the condition be notified, or the expiry thread's predicate
  // would send it back to sleep with the old deadline. This takes the owner's lock, so it must not
  // run while the same thread holds it.
  ++state->version;
  shared->changed.notify_all();
}

NativeRequestReviews::NativeRequestReviews(std::shared_ptr<core::Clock> clock)
    : shared_(std::make_shared<Shared>()) {
  // Without a given clock the system clock is wrapped with a deleter that does nothing, because
  // that object is not ours to destroy.
  shared_->clock = clock ? std::move(clock)
                         : std::shared_ptr<core::Clock>(&core::system_clock(), [](core::Clock*) {});
}

NativeRequestReviews::~NativeRequestReviews() {
  Guard state = shared_->state.lock_even_if_broken();
  // Set before remove notifies, so the woken expiry thread sees it and ends. The thread is not
  // joined; it holds its own reference to the shared state.
  state->closed = true;
  remove(*shared_, state);
}

void NativeRequestReviews::fail_next_thread_start_for_test() { g_fail_next_thread.store(true); }

// Throws while the guard is alive so that the mutex is left broken. Code that must still clean up
// afterwards uses lock_even_if_broken.
void NativeRequestReviews::poison_for_test() {
  try {
    Guard state = shared_->state.lock_even_if_broken();
    throw std::runtime_error("poisoned for a test");
  } catch (const std::runtime_error&) {
  }
}

bool NativeRequestReviews::retained_for_test() {
  Guard state = shared_->state.lock_even_if_broken();
  return state->entry.has_value();
}

// Plants a result without going through complete_live; an entry must already be retained.
core::Status NativeRequestReviews::store_result_for_test(CompletedResult result) {
  Guard state = shared_->state.lock_even_if_broken();
  if (!state->entry) return fail(kNoCompletedDiagnosis);
  state->entry->result.emplace(std::move(result));
  return {};
}

// ---- Retain, cancel, clear, live -----------------------------------------------------------

core::Status NativeRequestReviews::start_expiry_worker() {
  // The exchange lets one caller start the thread; later calls return at once because the same
  // thread serves successive entries.
  if (shared_->worker_started.exchange(true)) return {};
  core::Result<core::Thread> thread = core::fail(std::string(kLifetimeUnavailable));
  // When the test switch was set, thread keeps the failure it was initialised with and the branch
  // below handles it like a real one.
  if (!g_fail_next_thread.exchange(false)) {
    thread = core::Thread::start(
        std::string(kExpiryThreadName), [shared = shared_] { expiry_loop(shared); },
        std::string(kLifetimeUnavailable));
  }
  if (!thread) {
    // Lowered so that a later retain can try again. The entry just stored is cleared too, since
    // without the thread nothing would expire it.
    shared_->worker_started.store(false);
    clear();
    return fail(kLifetimeUnavailable);
  }
  // Detaching is possible because the closure owns the shared state and the loop ends once closed
  // is set.
  thread->detach();
  return {};
}

// Checks the preview, review and runtime against each other, stores them as the single entry and
// answers with the review, its ticket and the lifetime. An existing entry is never replaced; the
// new request is refused instead.
core::Result<core::json::Value> NativeRequestReviews::retain(
    ContextPreview preview, context_inference::RequestReview review, DiagnosisRuntime runtime,
    CancelHandle cancel) {
  // Until the entry is stored the cancel handle is ours: any refusal drops it with the
  // arguments, which cancels the attempt.
  const Binding binding = review.binding;
  QS_TRY(runtime.check(binding));
  if (runtime.review_id() != review.review_id) return fail(kReviewChanged);
  QS_TRY(review.check_identity());
  QS_TRY(context::validate_preview(preview, binding, review.context_id));
  // The review must describe this very preview: same context id, same content digest, same
  // destination. A preview without inference data has no destination to compare and is refused.
  if (review.context_id != preview.context_id ||
      review.source_content_digest != preview.content_digest || !preview.inference ||
      !(preview.inference->destination == review.destination))
    return fail(kOriginalLocalChanged);
  const ReviewTicket ticket{.review_id = review.review_id, .generation = runtime.generation()};
  QS_TRY(ReviewTicket::validate(ticket));
  // The answer is built before anything is stored, so a review that cannot be serialised leaves no
  // entry behind.
  auto review_json = review.to_json();
  if (!review_json) return std::unexpected(review_json.error());
  core::json::Value answer = core::json::Value::object();
  answer["review"] = std::move(*review_json);
  answer["ticket"] = ticket.to_json();
  answer["lifetime_seconds"] = kLifetimeSeconds;
  {
    auto state = QS_TRY(shared_->state.lock(kOwnerUnavailable));
    if (state->closed || state->entry) return fail(kAnotherRetained);
    // Tested again under the lock, because the attempt may have ended during the validation above.
    QS_TRY(runtime.check(binding));
    // Copied before runtime is moved into the original below; taken later, the copy would come
    // from a moved-from object.
    DiagnosisRuntime second = runtime;
    state->entry.emplace(Entry{.binding = binding,
                               .ticket = ticket,
                               .original = NativeReviewedRequest{std::move(preview),
                                                                 std::move(review),
                                                                 std::move(runtime)},
                               .consent = std::nullopt,
                               .result = std::nullopt,
                               .journal = std::nullopt,
                               .cancel = std::move(cancel),
                               .runtime = std::move(second),
                               .send = nullptr,
                               .live = nullptr,
                               .acknowledging = false});
    ++state->version;
    shared_->changed.notify_all();
  }
  // Called after the locked block has ended, since its failure path calls clear, which takes the
  // same lock.
  QS_TRY(start_expiry_worker());
  auto state = QS_TRY(shared_->state.lock(kOwnerUnavailable));
  // The lock was free in between, so a cancel or clear may have removed the entry, and another
  // request may even have taken its place. Comparing the ticket covers both.
  if (!state->entry || !(state->entry->ticket == ticket)) return fail(kClearedDuringPreparation);
  QS_TRY(state->entry->runtime.check_review(binding, ticket.review_id));
  return answer;
}

// A ticket that no longer matches is answered with false, not an error. The runtime is not
// checked, so an attempt that has already ended can still be cancelled.
core::Result<bool> NativeRequestReviews::cancel(const Binding& binding,
                                                const ReviewTicket& ticket) {
  QS_TRY(ReviewTicket::validate(ticket));
  auto state = QS_TRY(shared_->state.lock(kOwnerUnavailable));
  if (!matching(state, binding, ticket)) return false;
  remove(*shared_, state);
  return true;
}

// Works on a broken lock as well, so that clean-up cannot be refused.
void NativeRequestReviews::clear() noexcept {
  Guard state = shared_->state.lock_even_if_broken();
  remove(*shared_, state);
}

// Leaves alone an entry that has no live lease attached, such as one meant for a network send.
void NativeRequestReviews::clear_live() noexcept {
  Guard state = shared_->state.lock_even_if_broken();
  if (state->entry && state->entry->live) remove(*shared_, state);
}

core::Result<std::shared_ptr<LiveLease>> NativeRequestReviews::live(const Binding& binding,
                                                                     const ReviewTicket& ticket) {
  auto state = QS_TRY(shared_->state.lock(kRequestOwnerUnavailable));
  if (!matching(state, binding, ticket)) return fail(kOriginalChanged);
  QS_TRY(state->entry->runtime_check(binding, ticket));
  if (!state->entry->live) return fail(kRuntimeOwnerUnavailable);
  // Copied under the lock so the lease stays valid for the caller even if the entry is removed
  // right after. Callers therefore test the lease again when they use it.
  std::shared_ptr<LiveLease> lease = state->entry->live;
  QS_TRY(lease->check());
  return lease;
}

// ---- Acknowledgement -----------------------------------------------------------------------

core::Result<NativeReviewedRequest> NativeRequestReviews::begin_acknowledgement(
    const Binding& binding, const ReviewTicket& ticket) {
  QS_TRY(ReviewTicket::validate(ticket));
  auto state = QS_TRY(shared_->state.lock(kOwnerUnavailable));
  if (!matching(state, binding, ticket)) return fail(kTicketNoLongerMatches);
  Entry& e = *state->entry;
  QS_TRY(e.runtime_check(binding, ticket));
  if (e.consent || e.acknowledging) return fail(kAlreadyAcknowledged);
  if (!e.original) return fail(kAlreadyBeingAcknowledged);
  // Ownership passes to the caller, and the entry stays behind to hold the slot. If the caller
  // drops the original, the acknowledgement cannot be completed.
  NativeReviewedRequest out = std::move(*e.original);
  e.original.reset();
  e.acknowledging = true;
  return out;
}

namespace {

// The checks of a handed-out original before it comes back.
core::Status returning_original(const NativeReviewedRequest& original, const Binding& binding,
                                 const ReviewTicket& ticket) {
  // Tests the runtime that travelled with the original, not the entry's copy. The generation is
  // compared by the two callers themselves.
  QS_TRY(original.runtime.check(binding));
  if (original.runtime.review_id() != ticket.review_id) return fail(kReviewChanged);
  return {};
}

}  // namespace

// Puts the original back while the dialog is waiting, so it is kept here and not by the caller.
// acknowledging stays true, and finish_acknowledgement takes the original out again. On refusal
// the original passed in is destroyed.
core::Status NativeRequestReviews::park_acknowledgement(const Binding& binding,
                                                        const ReviewTicket& ticket,
                                                        NativeReviewedRequest original) {
  QS_TRY(ReviewTicket::validate(ticket));
  QS_TRY(returning_original(original, binding, ticket));
  QS_TRY(original.review.check_identity());
  QS_TRY(context::validate_preview(original.preview, binding, original.review.context_id));
  if (!(original.review.binding == binding) || original.runtime.generation() != ticket.generation)
    return fail(kAcknowledgementOwnerChanged);
  auto state = QS_TRY(shared_->state.lock(kOwnerUnavailable));
  if (!matching(state, binding, ticket)) return fail(kClearedDuringAcknowledgement);
  Entry& e = *state->entry;
  QS_TRY(e.runtime_check(binding, ticket));
  // All three must hold: an acknowledgement has begun, it has no consent yet, and the slot for the
  // original is empty. A second park would otherwise overwrite the first.
  if (!e.acknowledging || e.consent || e.original) return fail(kNotWaitingForDialog);
  e.original.emplace(std::move(original));
  return {};
}

core::Result<NativeReviewedRequest> NativeRequestReviews::finish_acknowledgement(
    const Binding& binding, const ReviewTicket& ticket) {
  QS_TRY(ReviewTicket::validate(ticket));
  auto state = QS_TRY(shared_->state.lock(kOwnerUnavailable));
  if (!matching(state, binding, ticket)) return fail(kAcknowledgementExpired);
  Entry& e = *state->entry;
  QS_TRY(e.runtime_check(binding, ticket));
  // acknowledging is left true here, so a second finish gets past this test and is stopped by the
  // missing original on the next line.
  if (!e.acknowledging || e.consent) return fail(kNoAcknowledgementWaiting);
  if (!e.original) return fail(kAlreadyFinishing);
  NativeReviewedRequest out = std::move(*e.original);
  e.original.reset();
  return out;
}

core::Status NativeRequestReviews::retain_acknowledgement(const Binding& binding,
                                                          const ReviewTicket& ticket,
                                                          NativeReviewedRequest original,
                                                          ConsentProof proof) {
  QS_TRY(ReviewTicket::validate(ticket));
  QS_TRY(returning_original(original, binding, ticket));
  if (original.runtime.generation() != ticket.generation || !(original.review.binding == binding))
    return fail(kRequestOwnerChanged);
  // The proof must belong to this exact request before either is stored; acknowledged repeats the
  // comparison on later use.
  QS_TRY(context_provider_consent::matches_request(proof, original));
  auto state = QS_TRY(shared_->state.lock(kOwnerUnavailable));
  if (!matching(state, binding, ticket)) return fail(kClearedDuringAcknowledgement);
  Entry& e = *state->entry;
  QS_TRY(e.runtime_check(binding, ticket));
  // Consent, original and flag change together under one lock, so other callers see the
  // acknowledgement as either pending or complete.
  if (!e.acknowledging || e.consent || e.original) return fail(kAlreadyRetained);
  e.consent.emplace(std::move(proof));
  e.original.emplace(std::move(original));
  e.acknowledging = false;
  return {};
}

core::Result<ConsentProof> NativeRequestReviews::consent(const Binding& binding,
                                                         const ReviewTicket& ticket) {
  QS_TRY(ReviewTicket::validate(ticket));
  auto state = QS_TRY(shared_->state.lock(kOwnerUnavailable));
  if (!matching(state, binding, ticket)) return fail(kAcknowledgementNoLongerMatches);
  QS_TRY(state->entry->runtime_check(binding, ticket));
  if (!state->entry->consent) return fail(kNoNativeAcknowledgement);
  return *state->entry->consent;
}

// ---- Completed result ----------------------------------------------------------------------

core::Result<ResultMetadata> NativeRequestReviews::result_metadata(const Binding& binding,
                                                                   const ReviewTicket& ticket) {
  QS_TRY(ReviewTicket::validate(ticket));
  auto state = QS_TRY(shared_->state.lock(kResultOwnerUnavailable));
  if (!matching(state, binding, ticket) || !state->entry->result) return fail(kNoCompletedDiagnosis);
  const CompletedResult& r = *state->entry->result;
  // A finished result is judged by its delivery fence and not by runtime_check. A refusal here
  // leaves the entry in place, unlike with_result_erased.
  if (!r.fence.accepts(r.candidate, binding)) return fail(kCompletedNotCurrent);
  return ResultMetadata{.request = r.preview.request, .destination = r.candidate.destination};
}

core::Result<ConsentProof> NativeRequestReviews::result_consent(const Binding& binding,
                                                                const ReviewTicket& ticket) {
  // This call takes and releases the lock itself, so each condition is tested again below, where
  // the entry may already be a different one or gone.
  QS_TRY(result_metadata(binding, ticket));
  auto state = QS_TRY(shared_->state.lock(kResultOwnerUnavailable));
  if (!matching(state, binding, ticket)) return fail(kCompletedOwnerChanged);
  const Entry& e = *state->entry;
  if (!e.result) return fail(kCompletedUnavailable);
  if (!e.result->fence.accepts(e.result->candidate, binding)) return fail(kCompletedExpired);
  if (!e.consent) return fail(kAcknowledgementUnavailable);
  return *e.consent;
}

namespace {

// Works on a copy so the caller's store context keeps its own binding while the sources are read
// for the given session.
context::StoreContext store_for(const context::StoreContext& store, const Binding& binding) {
  context::StoreContext s = store;
  s.binding = binding;
  return s;
}

}  // namespace

core::Result<core::json::Value> NativeRequestReviews::read_result_with_store(
    const Binding& binding, const ReviewTicket& ticket, const context::StoreContext& store) {
  return with_result_with_store(
      binding, ticket, store,
      [](const CompletedResult& r, const ConsentProof&) -> core::Result<core::json::Value> {
        try {
          return r.candidate.to_json();
        } catch (...) {
          return fail(kDiagnosisResponseUnavailable);
        }
      });
}

// ---- Original-request access ---------------------------------------------------------------

core::Status NativeRequestReviews::with_original_erased(const Binding& binding,
                                                       const ReviewTicket& ticket,
                                                       const OriginalFn& fn) {
  QS_TRY(ReviewTicket::validate(ticket));
  auto state = QS_TRY(shared_->state.lock(kOwnerUnavailable));
  if (!matching(state, binding, ticket)) return fail(kAcknowledgedNoLongerMatches);
  const Entry& e = *state->entry;
  QS_TRY(e.acknowledged(binding, ticket, kOriginalIsUnavailable, kAcknowledgementIsUnavailable));
  // Runs with the lock held: fn must not call back into methods that lock this owner, nor keep the
  // references it receives.
  QS_TRY(fn(*e.original, *e.consent));
  // The attempt may have ended while fn ran. The caller then gets a refusal although fn has
  // already done its work.
  QS_TRY(e.runtime_check(binding, ticket));
  return {};
}

core::Status NativeRequestReviews::with_result_erased(const Binding& binding,
                                                     const ReviewTicket& ticket,
                                                     const context::StoreContext& store,
                                                     const ResultFn& fn) {
  QS_TRY(ReviewTicket::validate(ticket));
  auto state = QS_TRY(shared_->state.lock(kResultOwnerUnavailable));
  if (!matching(state, binding, ticket) || !state->entry->result) return fail(kNoCompletedDiagnosis);
  if (!state->entry->consent) return fail(kAcknowledgementUnavailable);
  const auto ending = [&](core::Status refusal) {
    // Destroys the entry, so e and r below dangle from here on; each use returns straight away.
    // From the fence test onward, a refusal means the result cannot be read again.
    remove(*shared_, state);
    return refusal;
  };
  const Entry& e = *state->entry;
  const CompletedResult& r = *e.result;
  if (!r.fence.accepts(r.candidate, binding)) return ending(fail(kCompletedNotCurrent));
  // The sources are read again through the store for each delivery, and one unreadable source is
  // enough to end the entry.
  auto reads = context::recheck_with_store(store_for(store, binding), r.preview);
  if (!reads) return ending(core::fail(reads.error()));
  for (bool read : *reads)
    if (!read) return ending(fail(kDiagnosisSourceUnavailable));
  if (auto done = fn(r, *e.consent); !done) return ending(std::move(done));
  // Tested a second time because the fence may have stopped accepting the candidate while fn was
  // delivering it.
  if (!r.fence.accepts(r.candidate, binding)) return ending(fail(kChangedDuringDelivery));
  return {};
}

// ---- Live attempt --------------------------------------------------------------------------

core::Status NativeRequestReviews::attach_journal(const Binding& binding,
                                                  const ReviewTicket& ticket,
                                                  local_ai_journal::Journal journal) {
  auto state = QS_TRY(shared_->state.lock(kRequestOwnerUnavailable));
  if (!matching(state, binding, ticket)) return fail(kOriginalChanged);
  Entry& e = *state->entry;
  QS_TRY(e.runtime_check(binding, ticket));
  // One journal per entry; a second is refused, so the outcomes of an attempt stay in one record.
  if (e.journal) return fail(kAuditAttached);
  e.journal.emplace(std::move(journal));
  return {};
}

core::Status NativeRequestReviews::attach_live(const Binding& binding, const ReviewTicket& ticket,
                                               LiveLease lease) {
  // Checked before the lock is taken. On any refusal the lease, passed by value, is destroyed with
  // the arguments.
  QS_TRY(lease.check());
  auto state = QS_TRY(shared_->state.lock(kRequestOwnerUnavailable));
  if (!matching(state, binding, ticket)) return fail(kOriginalChanged);
  Entry& e = *state->entry;
  if (e.live) return fail(kLiveOwnerRetained);
  e.live = std::make_shared<LiveLease>(std::move(lease));
  return {};
}

// Leaves out runtime_check, so an outcome can still be recorded after the attempt has ended, as
// long as the entry is retained.
core::Status NativeRequestReviews::mark_journal(const Binding& binding, const ReviewTicket& ticket,
                                                local_ai_journal::Outcome outcome) {
  auto state = QS_TRY(shared_->state.lock(kRequestOwnerUnavailable));
  if (!matching(state, binding, ticket)) return fail(kOriginalChanged);
  if (!state->entry->journal) return fail(kAuditUnavailable);
  return state->entry->journal->mark(outcome);
}

core::Result<core::Instant> NativeRequestReviews::live_deadline(const Binding& binding,
                                                                const ReviewTicket& ticket) {
  auto state = QS_TRY(shared_->state.lock(kRequestOwnerUnavailable));
  if (!matching(state, binding, ticket) || !state->entry->live) return fail(kLiveUnavailable);
  QS_TRY(state->entry->runtime_check(binding, ticket));
  // The attempt's own deadline, without the shorter confirmation deadline that entry_deadline may
  // apply.
  return state->entry->runtime.deadline();
}

core::Result<core::json::Value> NativeRequestReviews::live_freshness(session::Host& host,
                                                                     const Binding& binding,
                                                                     const ReviewTicket& ticket) {
  auto state = QS_TRY(shared_->state.lock(kRequestOwnerUnavailable));
  if (!matching(state, binding, ticket) || !state->entry->live) return fail(kLiveUnavailable);
  const Entry& e = *state->entry;
  QS_TRY(e.runtime_check(binding, ticket));
  if (!e.original) return fail(kLiveUnavailable);
  const auto fresh = QS_TRY(context_live::recheck(host, binding, e.original->preview));
  // An exception that unwinds the guard would leave the lock broken for later callers, so a failed
  // conversion becomes an ordinary refusal.
  try {
    return fresh.to_json();
  } catch (...) {
    return fail(kFreshnessUnavailable);
  }
}

// Turns the local runtime's reply into a validated diagnosis, with the lock held from the second
// ticket test to the end. The order matters: check sources, decode, check again, complete the
// attempt, pass the fence, mark the journal, then keep the result.
core::Result<core::json::Value> NativeRequestReviews::complete_live(
    session::Host& host, const Binding& binding, const ReviewTicket& ticket,
    context_response::ResponseInput reply) {
  {
    // Must come before the lock below, because live takes that lock itself. The inner block drops
    // the borrowed lease again.
    auto lease = QS_TRY(live(binding, ticket));
    QS_TRY(lease->check());
  }
  auto state = QS_TRY(shared_->state.lock(kRequestOwnerUnavailable));
  if (!matching(state, binding, ticket)) return fail(kOriginalChanged);
  Entry& e = *state->entry;
  if (!e.original) return fail(kOriginalUnavailable);
  const NativeReviewedRequest& original = *e.original;
  // Opens the attempt that complete closes further down; each refusal in between drops it
  // uncompleted.
  auto attempt = QS_TRY(original.runtime.begin(binding, ticket.review_id));
  QS_TRY(context_live::recheck(host, binding, original.preview));
  auto candidate = QS_TRY(context_response::decode(binding, original.preview, original.review,
                                                   ticket.generation, reply));
  // The same check as before decoding, so a source that changed while the reply was being decoded
  // is still caught.
  QS_TRY(context_live::recheck(host, binding, original.preview));
  if (!e.live) return fail(kRuntimeOwnerUnavailable);
  QS_TRY(e.live->check());
  candidate.source_check_state = std::string(context_diagnosis_runtime::kRecheckedSources);
  // The fence vouches for the attempt's own generation; the decoder leaves it for us to set.
  candidate.runtime_generation = original.runtime.generation();
  // Serialised before the attempt is completed, so a conversion failure cannot follow a
  // completion. It also has to precede the move of the candidate into the stored result.
  core::json::Value json;
  try {
    json = candidate.to_json();
  } catch (...) {
    return fail(kLocalDiagnosisUnavailable);
  }
  QS_TRY(std::move(attempt).complete(binding));
  // The fence must accept the candidate, which is why the source state and generation were filled
  // in above.
  auto fence = original.runtime.delivery_fence();
  if (!fence.accepts(candidate, binding)) return fail(kChangedAtDelivery);
  if (!e.journal) return fail(kAuditUnavailable);
  // Marked after the fence has accepted. If the mark fails, the answer is withheld and no result
  // is stored.
  QS_TRY(e.journal->mark(local_ai_journal::Outcome::validated));
  if (!e.live) return fail(kRuntimeOwnerUnavailable);
  QS_TRY(e.live->check());
  // Kept with the acknowledged request so the result read can deliver it again while the fence
  // holds.
  if (e.consent)
    e.result.emplace(CompletedResult{.candidate = std::move(candidate),
                                     .preview = original.preview,
                                     .fence = std::move(fence)});
  return json;
}

// ---- Send ----------------------------------------------------------------------------------

core::Result<context_send_consent::SendConfirmation> NativeRequestReviews::begin_send_confirmation(
    const Binding& binding, const ReviewTicket& ticket) {
  // Declared before the guard: should anything below unwind, the confirmation (whose drop wakes
  // the owner) goes only after the lock was released.
  std::optional<context_send_consent::SendConfirmation> made;
  QS_TRY(ReviewTicket::validate(ticket));
  auto state = QS_TRY(shared_->state.lock(kOwnerUnavailable));
  if (!matching(state, binding, ticket)) return fail(kSendNoLongerMatches);
  Entry& e = *state->entry;
  QS_TRY(e.runtime_check(binding, ticket));
  // send is never reset, so this also refuses a second confirmation after the first one was
  // declined or ran out.
  if (e.acknowledging || e.send) return fail(kConfirmationAttempted);
  if (!e.original) return fail(kOriginalUnavailable);
  if (!e.consent) return fail(kMetadataNotComplete);
  QS_TRY(context_provider_consent::matches_request(*e.consent, *e.original));
  made.emplace(QS_TRY(context_send_consent::SendConfirmation::original(
      *e.original, binding, ticket, SendWake(shared_))));
  // From here entry_deadline takes the confirmation's deadline into account; the version change
  // below makes the expiry thread, perhaps asleep until the later one, work it out again.
  e.send = made->state();
  ++state->version;
  shared_->changed.notify_all();
  return std::move(*made);
}

core::Status NativeRequestReviews::send_permit(const Binding& binding, const ReviewTicket& ticket,
                                               const context_send_consent::SendPermit& permit,
                                               bool consume) {
  QS_TRY(ReviewTicket::validate(ticket));
  auto state = QS_TRY(shared_->state.lock(kOwnerUnavailable));
  if (!matching(state, binding, ticket)) return fail(kSendNoLongerMatches);
  const Entry& e = *state->entry;
  QS_TRY(e.acknowledged(binding, ticket, kOriginalUnavailable, kAcknowledgementUnavailable));
  // Built from the original retained now, so a permit granted for another request, session or
  // ticket has a different identity to match.
  const auto identity =
      QS_TRY(context_send_consent::SendIdentity::original(*e.original, binding, ticket));
  if (!e.send) return fail(kNoConfirmation);
  // Checking and consuming share all the tests above, and both happen under the lock, so the entry
  // cannot be swapped between the test and the consumption.
  return consume ? permit.consume(identity, e.send) : permit.check(identity, e.send);
}

core::Status NativeRequestReviews::check_send_permit(const Binding& binding,
                                                     const ReviewTicket& ticket,
                                                     const context_send_consent::SendPermit& permit) {
  return send_permit(binding, ticket, permit, false);
}

core::Status NativeRequestReviews::consume_send_permit(
    const Binding& binding, const ReviewTicket& ticket,
    const context_send_consent::SendPermit& permit) {
  return send_permit(binding, ticket, permit, true);
}

// Decides whether the acknowledged request may be handed to the owned local runtime, and returns
// its consent. The helpers lock one after the other, so the entry can vanish between steps; each
// compares the ticket anew.
core::Result<context_local_consumption::LocalConsumption> NativeRequestReviews::local_consumption(
    const Binding& binding, const ReviewTicket& ticket,
    const context_send_consent::SendPermit& permit) {
  {
    auto lease = QS_TRY(live(binding, ticket));
    QS_TRY(lease->check());
  }
  QS_TRY(ReviewTicket::validate(ticket));
  {
    auto state = QS_TRY(shared_->state.lock(kOwnerUnavailable));
    if (!matching(state, binding, ticket)) return fail(kAcknowledgedNoLongerMatches);
    const Entry& e = *state->entry;
    QS_TRY(e.acknowledged(binding, ticket, kOriginalIsUnavailable, kAcknowledgementIsUnavailable));
    // Live local use needs exactly preview schema 10 together with review schema 4; either one
    // alone is refused.
    if (e.original->preview.schema_version != 10 || e.original->review.schema_version != 4)
      return fail(kLiveReviewRequired);
    QS_TRY(e.runtime_check(binding, ticket));
  }
  // Tests the permit without using it up; consuming it is a separate call to consume_send_permit.
  QS_TRY(check_send_permit(binding, ticket, permit));
  ConsentProof proof = QS_TRY(consent(binding, ticket));
  // The provider is taken from the consented intent. A missing operation, a missing provider or
  // one that is not a string is refused like a wrong provider.
  const auto* operation = context_provider_consent::member(proof.intent, "operation");
  const auto* provider =
      operation ? context_provider_consent::member(*operation, "provider_id") : nullptr;
  if (provider == nullptr || !provider->is_string() ||
      provider->get<std::string>() != kLocalProviderId)
    return fail(kOwnedLocalRequired);
  // Last on purpose: a refusal above leaves no begun mark in the journal, and a failed mark
  // withholds the consent.
  QS_TRY(mark_journal(binding, ticket, local_ai_journal::Outcome::begun));
  return context_local_consumption::LocalConsumption{
      .binding = binding, .ticket = ticket, .consent = std::move(proof)};
}

core::Result<context_network::PreparedSend> NativeRequestReviews::prepare_response_send(
    const Binding& binding, const ReviewTicket& ticket) {
  return with_original(
      binding, ticket,
      [&](const NativeReviewedRequest& original,
          const ConsentProof&) -> core::Result<context_network::PreparedSend> {
        const auto& review = original.review;
        // Run before and after the wire request is checked, since the attempt can end in the
        // meantime.
        const auto current = [&]() -> core::Status {
          QS_TRY(ReviewTicket::validate(ticket));
          QS_TRY(original.runtime.check(binding));
          if (original.runtime.review_id() != ticket.review_id) return fail(kReviewChanged);
          return {};
        };
        // Derives the sources again from the preview and review. The payload is discarded; what
        // counts is that the derivation still succeeds.
        const auto derived = [&]() -> core::Status {
          auto payload = context_response::sources(binding, original.preview, review);
          if (!payload) return core::fail(payload.error());
          return {};
        };
        QS_TRY(current());
        QS_TRY(derived());
        auto checked = QS_TRY(terminal_provider::transport::OriginalRequest::checked(
            review.destination, review.payload, review.wire_request));
        QS_TRY(current());
        if (original.runtime.generation() != ticket.generation) return fail(kGenerationChanged);
        QS_TRY(derived());
        const auto& wire = review.wire_request;
        if (wire.state != terminal_provider::protocol::WirePreview::State::prepared_locally)
          return fail(kCompleteWireRequired);
        // Claimed after the request checks, so a refusal by one of them does not take the claim.
        // If the protocol name is then unknown, the lease is dropped on return.
        auto lease = QS_TRY(original.runtime.claim_response(binding, ticket.review_id));
        const auto protocol = QS_TRY(terminal_provider::DiagnosisProtocol::from_name(wire.protocol));
        // Payload and digest are copied because the original stays retained here; the lease and
        // the checked request are moved to the sender.
        return context_network::PreparedSend{
            .read = {.binding = binding,
                     .review_id = ticket.review_id,
                     .generation = ticket.generation,
                     .model_id = wire.model_id,
                     .payload = review.payload,
                     .payload_digest = review.payload_digest,
                     .lease = std::move(lease),
                     .stream = wire.stream,
                     .protocol = protocol},
            .original = std::move(checked)};
      });
}

}  // namespace terminal::context_request_ownership
