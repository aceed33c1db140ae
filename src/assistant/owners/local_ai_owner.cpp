/*
 * Ties one local model runtime to one selected terminal and makes older work fail once that
 * selection or the account changes. Each new selection takes a number from a rising counter; start
 * and the leases remember it and compare it later. State changes happen under the shared lock,
 * while slow work, starting and stopping a runtime, is done outside it. select must come first,
 * then start, then lease, and a lease is checked again before each use.
 */
#include "assistant/owners/local_ai_owner.h"

#include <chrono>
#include <limits>
#include <thread>

namespace terminal::local_ai_owner {
namespace {

// The counter stops here instead of wrapping, since a reused number could make an old lease match
// again.
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

// Leaves out the selection number, so it answers "same terminal" and not "same selection".
bool same_terminal(const Selection& s, const Binding& binding, std::string_view attachment) {
  return s.binding == binding && s.attachment_id == attachment;
}

// Stops a taken runtime off the caller's thread; the stop count covers the whole stop.
void shutdown(const std::shared_ptr<Shared>& shared, std::optional<LocalRuntime> runtime) {
  if (!runtime) return;
  std::shared_ptr<std::atomic<std::uint64_t>> stops = shared->stops;
  // Raised before the thread exists, so has_work and start see the stop even if the thread is slow
  // to begin.
  stops->fetch_add(1);
  // std::thread gets a copy of this lambda, and the shared pointer lets both copies reach one
  // runtime; if the thread cannot be made, the local copy still has it to stop.
  auto stop = [stops, held = std::make_shared<LocalRuntime>(std::move(*runtime))]() mutable {
    held->disable();
    held.reset();
    stops->fetch_sub(1);
  };
  try {
    std::thread(stop).detach();
  } catch (...) {
    stop();  // no thread: stop here rather than leave the runtime or the count behind
  }
}

// Call with the state locked and pass the result to shutdown after unlocking. Moving from an
// optional leaves it engaged, hence the reset.
std::optional<LocalRuntime> take(State& state) {
  std::optional<LocalRuntime> out;
  if (state.runtime) {
    out.emplace(std::move(*state.runtime));
    state.runtime.reset();
  }
  return out;
}

void disable_shared(const std::shared_ptr<Shared>& shared) {
  std::optional<LocalRuntime> taken;
  {
    auto state = shared->state.lock_even_if_broken();
    state->selection.reset();
    // A number given out earlier is not met again: selection 4, then disable (5), then the same
    // terminal selected anew gets 6, and a lease holding 4 stays refused.
    if (state->counter != kTop) state->counter += 1;
    taken = take(*state);
  }
  shutdown(shared, std::move(taken));
}

}  // namespace

// Separate from Shared because a lease briefly holds Shared during check; the disabling follows
// the owner copies alone.
struct LocalAiOwner::Handle {
  std::shared_ptr<Shared> shared;
  ~Handle() { disable_shared(shared); }
};

LocalAiOwner::LocalAiOwner(Starter starter)
    : shared_(std::make_shared<Shared>()),
      handle_(std::make_shared<Handle>(Handle{shared_})),
      starter_(starter ? std::move(starter) : Starter([](const std::filesystem::path& folder) {
        return LocalRuntime::start_explicit(folder);
      })) {}

LocalAiOwner::~LocalAiOwner() = default;

core::Result<bool> LocalAiOwner::select(const Binding& binding, std::string_view attachment_id) {
  std::optional<LocalRuntime> taken;
  {
    auto state = QS_TRY(shared_->state.lock(kUnavailable));
    // Selecting the same terminal again keeps its number, so the running runtime and existing
    // leases stay valid.
    if (state->selection && same_terminal(*state->selection, binding, attachment_id)) return false;
    // Tested before anything is changed, so an exhausted counter leaves the old selection and
    // runtime in place.
    if (state->counter == kTop) return core::fail(std::string(kExhausted));
    state->counter += 1;
    state->selection = Selection{binding, std::string(attachment_id), state->counter};
    taken = take(*state);
  }
  shutdown(shared_, std::move(taken));
  return true;
}

// The answer holds just for the moment of the lock, so start and lease test the selection again
// under the lock in which they act on it.
core::Status LocalAiOwner::check_selection(const Binding& binding,
                                           std::string_view attachment_id) const {
  auto state = QS_TRY(shared_->state.lock(kUnavailable));
  if (!state->selection || !same_terminal(*state->selection, binding, attachment_id))
    return core::fail(std::string(kSelectAgain));
  return {};
}

core::Status LocalAiOwner::start(const std::filesystem::path& folder, const Binding& binding,
                                 std::string_view attachment_id,
                                 const AccountGeneration& generation) {
  QS_TRY(check_selection(binding, attachment_id));
  Selection chosen;
  {
    auto state = QS_TRY(shared_->state.lock(kUnavailable));
    // Refuses while another start or a stop is unfinished, so right after a selection that
    // replaced a running runtime, start can answer kBusy.
    if (state->starting || shared_->stops->load() != 0) return core::fail(std::string(kBusy));
    if (state->runtime) return core::fail(std::string(kAlreadyStarted));
    if (!state->selection || !same_terminal(*state->selection, binding, attachment_id))
      return core::fail(std::string(kSelectionChanged));
    // The copy includes the number. Switching away and back while the runtime starts turns 4 into
    // 6, which no longer equals this copy although the terminal is the same.
    chosen = *state->selection;
    state->starting = true;
  }
  // Runs without the lock, so select and disable can go through meanwhile; starting keeps a second
  // start out.
  core::Result<LocalRuntime> started = starter_(folder);
  {
    auto state = shared_->state.lock_even_if_broken();
    if (state->selection && *state->selection == chosen &&
        generation() == chosen.binding.generation) {
      state->starting = false;
      // The starter's own error is passed on if the selection still holds; otherwise the caller
      // gets kCancelled.
      if (!started) return core::fail(std::move(started.error()));
      state->runtime.emplace(std::move(*started));  // none was held: `start` refused that
      return {};
    }
  }
  // A changed terminal or account: the fresh runtime stops here, outside the lock.
  { auto dropped = std::move(started); }
  // Cleared after the unwanted runtime is gone, so a new start is told busy until then.
  shared_->state.lock_even_if_broken()->starting = false;
  return core::fail(std::string(kCancelled));
}

core::Result<LiveLease> LocalAiOwner::lease(const Binding& binding, std::string_view attachment_id,
                                            AccountGeneration generation) const {
  QS_TRY(check_selection(binding, attachment_id));
  std::optional<LiveLease> made;
  {
    auto state = QS_TRY(shared_->state.lock(kUnavailable));
    if (!state->selection || !same_terminal(*state->selection, binding, attachment_id))
      return core::fail(std::string(kSelectionChanged));
    if (!state->runtime) return core::fail(std::string(kStartFirst));
    OwnershipGuard guard = QS_TRY(state->runtime->guard());
    made.emplace(LiveLease(state->selection->binding, state->selection->attachment_id,
                           state->selection->number, shared_, std::move(generation),
                           std::move(guard)));
  }
  // Must follow the unlock, because check takes the same lock. It also compares the account
  // generation, so a lease for an outdated account is not handed out.
  QS_TRY(made->check());
  return std::move(*made);
}

// The weak pointer lets a lease outlive the owner without keeping it alive; it then answers
// kOwnerClosed.
core::Status LiveLease::check() const {
  const std::shared_ptr<Shared> owner = owner_.lock();
  if (!owner) return core::fail(std::string(kOwnerClosed));
  {
    auto state = QS_TRY(owner->state.lock(kUnavailable));
    if (!state->selection || state->selection->number != number_ ||
        !same_terminal(*state->selection, binding_, attachment_id_))
      return core::fail(std::string(kChanged));
  }
  // An empty generation function counts as a changed account.
  if (!generation_ || generation_() != binding_.generation)
    return core::fail(std::string(kChanged));
  return guard_.recheck();
}

void LocalAiOwner::disable() { disable_shared(shared_); }

bool LocalAiOwner::has_work() const {
  {
    auto state = shared_->state.lock_even_if_broken();
    // A runtime that is merely held counts as work, so this stays true until it is disabled.
    if (state->starting || state->runtime) return true;
  }
  return shared_->stops->load() != 0;
}

// Disables once and then polls. A start under way is waited for too, finds its selection gone and
// cancels. Other copies must not select and start meanwhile, or the wait lasts until that runtime
// is disabled.
void LocalAiOwner::disable_and_wait() {
  disable();
  while (has_work()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace terminal::local_ai_owner
