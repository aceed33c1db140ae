/*
 * Runs one diagnosis attempt at a time across the process, tied to a binding, a review id, an
 * account generation and a deadline. start() reserves the slot and hands back a runtime with a
 * cancel handle; begin() then moves the shared state from ready to begun, and Attempt::complete()
 * from begun to completed. Dropping out early ends the state and raises a shared cancellation. A
 * DeliveryFence taken from the runtime accepts a candidate only after completion, while binding,
 * account, deadline and generation still match.
 */
#include "assistant/request/context_diagnosis_runtime.h"

#include "assistant/context/context_records_detail.h"
#include "assistant/request/context_response.h"

namespace terminal::context_diagnosis_runtime {

namespace {
// Held from a successful claim in start() until the matching Inner is destroyed, so a second
// start() meanwhile fails with kBusy.
std::atomic<bool> g_busy{false};
// Holds the number of the newest start. Starting from 0, the first start gets 1; a fence carrying
// 1 goes stale once the next start moves this to 2.
std::atomic<std::uint64_t> g_generation{0};

// state() casts these numbers straight to State, so the two must stay in step.
constexpr std::uint8_t kReady = 0, kBegun = 1, kEnded = 2, kCompleted = 3;

core::Status not_current() { return core::fail(std::string(kNotCurrent)); }
}  // namespace

// Shared by the runtime, its cancel handle and its fences, so it can outlive Inner. That lets a
// fence still read the outcome after the runtime is gone.
struct Signals {
  Cancellation cancellation;
  std::atomic<bool> response_claimed{false};
  std::atomic<std::uint8_t> state{kReady};

  void raise() const { cancellation.cancel(); }
  // Moves `from` to ended; raises the cancellation when that move happened.
  void end_from(std::uint8_t from) {
    // A failed exchange changes nothing shared: a late drop cannot undo completed, nor cancel a
    // finished attempt.
    if (state.compare_exchange_strong(from, kEnded)) raise();
  }
};

struct Inner {
  Binding binding;
  std::string review_id;
  core::Instant deadline;
  AccountCounter account;
  std::shared_ptr<Signals> signals;
  std::uint64_t generation = 0;
  std::shared_ptr<core::Clock> clock;

  // Runs when the last owner lets go. A completed attempt is left uncancelled so that its fences
  // can still pass; any other state becomes ended. The slot is freed last, after the old attempt
  // is settled.
  ~Inner() {
    if (!signals) return;
    if (signals->state.load() != kCompleted) {
      signals->state.store(kEnded);
      signals->raise();
    }
    g_busy.store(false);
  }
};

CancelHandle& CancelHandle::operator=(CancelHandle&& other) noexcept {
  if (this != &other) {
    // The attempt held so far is cancelled before its signals are replaced, just as destroying the
    // handle would do. Callers must therefore keep the handle alive as long as the work should
    // run.
    cancel();
    signals_ = std::move(other.signals_);
  }
  return *this;
}

CancelHandle::~CancelHandle() { cancel(); }

void CancelHandle::cancel() const {
  if (signals_) signals_->raise();
}

core::Result<std::uint64_t> DiagnosisRuntime::next_generation() {
  std::uint64_t current = g_generation.load();
  while (true) {
    // The highest number handed out is kMaxGeneration itself; after that every call fails instead
    // of wrapping round and reusing a number that an old fence may hold.
    if (current > kMaxGeneration - 1) return core::fail(std::string(kExhausted));
    // On failure the exchange reloads current, so the limit is tested again on each pass.
    if (g_generation.compare_exchange_weak(current, current + 1)) return current + 1;
  }
}

void DiagnosisRuntime::set_generation_for_test(std::uint64_t value) { g_generation.store(value); }
std::uint64_t DiagnosisRuntime::generation_for_test() { return g_generation.load(); }
bool DiagnosisRuntime::busy_for_test() { return g_busy.load(); }

core::Result<std::pair<DiagnosisRuntime, CancelHandle>> DiagnosisRuntime::start(
    const Binding& binding, AccountCounter account, std::string_view review_id,
    core::Duration lifetime, std::shared_ptr<core::Clock> clock) {
  // The system clock is not owned here, hence the deleter that does nothing.
  if (!clock) clock = std::shared_ptr<core::Clock>(&core::system_clock(), [](core::Clock*) {});
  if (!context_detail::lower_hex_digest(review_id) || lifetime <= core::Duration::zero() ||
      lifetime > kLifetime || !account || account->load() != binding.generation)
    return core::fail(std::string(kLifetimeInvalid));
  const core::Instant now = clock->now();
  // Compares by subtraction because now + lifetime could overflow.
  if (now > core::Instant::max() - lifetime) return core::fail(std::string(kDeadlineUnavailable));
  bool expected = false;
  if (!g_busy.compare_exchange_strong(expected, true)) return core::fail(std::string(kBusy));
  auto generation = next_generation();
  if (!generation) {
    // No Inner exists yet to free the slot, so it is released by hand.
    g_busy.store(false);
    return std::unexpected(generation.error());
  }
  auto signals = std::make_shared<Signals>();
  // Filled in place: a temporary Inner would end the attempt when it is destroyed.
  auto inner = std::make_shared<Inner>();
  inner->binding = binding;
  inner->review_id = std::string(review_id);
  inner->deadline = now + lifetime;
  inner->account = std::move(account);
  // From this assignment on, Inner's destructor is what frees the slot.
  inner->signals = signals;
  inner->generation = *generation;
  inner->clock = std::move(clock);
  DiagnosisRuntime runtime(std::move(inner));
  // The account or clock may have moved since the first test. On failure the local runtime is
  // destroyed, which ends the attempt and frees the slot.
  if (auto current = runtime.check(binding); !current) return std::unexpected(current.error());
  return std::pair<DiagnosisRuntime, CancelHandle>(std::move(runtime), CancelHandle(signals));
}

core::Status DiagnosisRuntime::check(const Binding& binding) const {
  const Inner& i = *inner_;
  // The deadline is exclusive: a clock reading equal to it already fails.
  if (!(binding == i.binding) || i.account->load() != i.binding.generation ||
      i.signals->cancellation.is_cancelled() || !(i.clock->now() < i.deadline))
    return not_current();
  const std::uint8_t state = i.signals->state.load();
  if ((state != kReady && state != kBegun) || g_generation.load() != i.generation)
    return not_current();
  return {};
}

core::Status DiagnosisRuntime::check_review(const Binding& binding,
                                            std::string_view review_id) const {
  QS_TRY(check(binding));
  if (review_id != inner_->review_id) return core::fail(std::string(kReviewChanged));
  return {};
}

core::Result<Attempt> DiagnosisRuntime::begin(const Binding& binding,
                                              std::string_view review_id) const {
  std::uint8_t ready = kReady;
  // The attempt is claimed before anything is checked, so a wrong binding or review id uses it up:
  // the state goes to ended and a second begin() gets kAlreadyAttempted.
  if (!inner_->signals->state.compare_exchange_strong(ready, kBegun))
    return core::fail(std::string(kAlreadyAttempted));
  core::Status checked = check(binding);
  if (checked && review_id != inner_->review_id)
    checked = core::fail(std::string(kBeginReviewChanged));
  if (!checked) {
    inner_->signals->end_from(kBegun);
    return std::unexpected(checked.error());
  }
  return Attempt(*this);
}

core::Result<ResponseLease> DiagnosisRuntime::claim_response(const Binding& binding,
                                                             std::string_view review_id) const {
  QS_TRY(check_review(binding, review_id));
  bool clear = false;
  if (!inner_->signals->response_claimed.compare_exchange_strong(clear, true))
    return core::fail(std::string(kResponseClaimed));
  // Checked again because a cancel or account change can land between the first check and the
  // claim. The claim is not given back; the whole attempt is cancelled instead.
  if (auto again = check_review(binding, review_id); !again) {
    inner_->signals->raise();
    return std::unexpected(again.error());
  }
  return ResponseLease(*this);
}

// Copies the fields rather than holding Inner, so a fence does not keep the slot busy.
DeliveryFence DiagnosisRuntime::delivery_fence() const {
  DeliveryFence f;
  f.binding_ = inner_->binding;
  f.review_id_ = inner_->review_id;
  f.deadline_ = inner_->deadline;
  f.account_ = inner_->account;
  f.signals_ = inner_->signals;
  f.generation_ = inner_->generation;
  f.clock_ = inner_->clock;
  return f;
}

const std::string& DiagnosisRuntime::review_id() const { return inner_->review_id; }
core::Instant DiagnosisRuntime::deadline() const { return inner_->deadline; }
std::uint64_t DiagnosisRuntime::generation() const { return inner_->generation; }
const Binding& DiagnosisRuntime::binding() const { return inner_->binding; }
core::Clock& DiagnosisRuntime::clock() const { return *inner_->clock; }
const Cancellation& DiagnosisRuntime::cancellation() const {
  return inner_->signals->cancellation;
}
bool DiagnosisRuntime::cancelled() const { return inner_->signals->cancellation.is_cancelled(); }
State DiagnosisRuntime::state() const { return State(inner_->signals->state.load()); }

// Ends a ready or begun attempt. A completed state stays completed, but the cancellation is raised
// regardless, so fences refuse from then on.
void DiagnosisRuntime::end() const {
  std::uint8_t state = kReady;
  if (!inner_->signals->state.compare_exchange_strong(state, kEnded)) {
    state = kBegun;
    inner_->signals->state.compare_exchange_strong(state, kEnded);
  }
  inner_->signals->raise();
}

// ---- Attempt ------------------------------------------------------------------------------

void Attempt::drop() {
  if (!runtime_) return;
  runtime_->inner_->signals->end_from(kBegun);
  runtime_.reset();
}

Attempt::~Attempt() { drop(); }

core::Status Attempt::complete(const Binding& binding) && {
  if (!runtime_) return core::fail(std::string(kCannotCompleteAgain));
  if (auto current = runtime_->check(binding); !current) {
    drop();
    return current;
  }
  const Inner& i = *runtime_->inner_;
  std::uint8_t begun = kBegun;
  // Fails if end() got in after the check; the state has then already left begun, so there is
  // nothing for drop() to do.
  if (!i.signals->state.compare_exchange_strong(begun, kCompleted)) {
    runtime_.reset();
    return core::fail(std::string(kCannotCompleteAgain));
  }
  // Repeats the conditions by hand, since check() rejects the completed state just set. If one no
  // longer holds, completion is rolled back to ended.
  const bool holds = binding == i.binding && i.account->load() == i.binding.generation &&
                     !i.signals->cancellation.is_cancelled() && i.clock->now() < i.deadline;
  if (!holds) {
    i.signals->state.store(kEnded);
    i.signals->raise();
  }
  // Must follow the last use of i, which refers into the runtime released here.
  runtime_.reset();
  if (!holds) return core::fail(std::string(kAccountChangedAtCompletion));
  return {};
}

// ---- ResponseLease ------------------------------------------------------------------------

ResponseLease& ResponseLease::operator=(ResponseLease&& other) noexcept {
  if (this != &other) {
    // An armed lease being overwritten cancels its attempt, as its destructor would. The source is
    // disarmed by the exchange, so only one lease can cancel.
    if (armed_ && runtime_) runtime_->inner_->signals->raise();
    runtime_ = std::move(other.runtime_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

ResponseLease::~ResponseLease() {
  if (armed_ && runtime_) runtime_->inner_->signals->raise();
}

// ---- DeliveryFence ------------------------------------------------------------------------

bool DeliveryFence::fresh(const Binding& binding) const {
  // A fence without signals, such as a default-constructed one, is never fresh.
  if (!signals_) return false;
  return binding == binding_ && account_->load() == binding_.generation &&
         !signals_->cancellation.is_cancelled() && clock_->now() < deadline_ &&
         signals_->state.load() == kCompleted && g_generation.load() == generation_;
}

bool DeliveryFence::accepts(const context_response::BoundDiagnosisCandidate& candidate,
                            const Binding& binding) const {
  return candidate.binding == binding_ && candidate.review_id == review_id_ &&
         candidate.runtime_generation == generation_ &&
         candidate.source_check_state == kRecheckedSources && fresh(binding);
}

}  // namespace terminal::context_diagnosis_runtime
