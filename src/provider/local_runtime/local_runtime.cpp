#include "provider/local_runtime/local_runtime.h"

#include <utility>

namespace terminal_provider::local_runtime {
namespace {

std::unexpected<std::string> identity() { return core::fail(std::string(kIdentity)); }

}  // namespace

core::Status OwnershipGuard::recheck() const {
  const std::shared_ptr<Slot> slot = slot_.lock();
  if (!slot) return identity();
  auto held = QS_TRY(slot->lock(kIdentity));
  if (!held->has_value()) return identity();
  return (*held)->check();
}

core::Status OwnershipGuard::connected(std::string_view local, std::string_view peer) const {
  platform::ProcessFolder process;
  {
    const std::shared_ptr<Slot> slot = slot_.lock();
    if (!slot) return identity();
    auto held = QS_TRY(slot->lock(kIdentity));
    if (!held->has_value()) return identity();
    const std::uint32_t pid = QS_TRY((*held)->connection_identity(local, peer));
    // Opened while the child is known to be running and is reaped by no one but its holder:
    // the proof below reads this very process, whatever happens to the pid meanwhile.
    process = QS_TRY(platform::open_process(pid));
  }
  // The proof waits for the runtime to accept: it runs without the runtime's lock.
  QS_TRY(platform::prove_connection(process, local, peer));
  return recheck();
}

LocalRuntime::LocalRuntime(Running running)
    : slot_(std::make_shared<Slot>(std::optional<Running>(std::move(running)))) {}

LocalRuntime::~LocalRuntime() { disable(); }

core::Result<LocalRuntime> LocalRuntime::start_explicit(const std::filesystem::path& folder) {
  return LocalRuntime(QS_TRY(Running::start(folder)));
}
#if QUILLSPAN_TEST_SEAMS
core::Result<LocalRuntime> LocalRuntime::start_explicit(const std::filesystem::path& folder,
                                                        const platform::Pins& pins) {
  return LocalRuntime(QS_TRY(Running::start(folder, pins)));
}
#endif

core::Result<OwnershipGuard> LocalRuntime::guard() const {
  if (!slot_) return identity();
  OwnershipGuard guard(slot_);
  QS_TRY(guard.recheck());
  return guard;
}

void LocalRuntime::disable() {
  if (!slot_) return;
  std::optional<Running> taken;
  {
    auto held = slot_->lock_even_if_broken();  // a broken lock does not keep the runtime alive
    if (held->has_value()) {
      taken.emplace(std::move(**held));
      held->reset();
    }
  }
  taken.reset();  // the slow stop runs after the lock is released
}

}  // namespace terminal_provider::local_runtime
