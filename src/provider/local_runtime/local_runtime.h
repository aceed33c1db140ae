// The app-owned local model runtime as its owner holds it: `LocalRuntime` (shared; starts the
// runtime, hands out guards, disables it) and `OwnershipGuard` (weak; proves that the runtime
// is still the verified process, and that one TCP connection belongs to it).
//
//   auto runtime = QS_TRY(LocalRuntime::start_explicit(app_data / "local-ai-runtime"));
//   auto guard = QS_TRY(runtime.guard());
//   QS_TRY(guard.connected(local, peer));   // before a request byte is written
//   runtime.disable();                      // the process stops, the private folder goes
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "core/sync.h"
#include "provider/local_runtime/platform.h"

namespace terminal_provider::local_runtime {

using platform::kIdentity;
using platform::Running;

// The one slot a runtime lives in; empty once disabled.
using Slot = core::Mutex<std::optional<Running>>;

class OwnershipGuard {
 public:
  // The runtime is still held and passes its identity check.
  [[nodiscard]] core::Status recheck() const;
  // The TCP connection local -> peer is accepted by the runtime's process.
  [[nodiscard]] core::Status connected(std::string_view local, std::string_view peer) const;

 private:
  friend class LocalRuntime;
  explicit OwnershipGuard(std::weak_ptr<Slot> slot) : slot_(std::move(slot)) {}
  std::weak_ptr<Slot> slot_;
};

class LocalRuntime {
 public:
  // Starts the runtime in a new private folder under `runtime_folder`; blocks for seconds.
  [[nodiscard]] static core::Result<LocalRuntime> start_explicit(
      const std::filesystem::path& runtime_folder);
#if QUILLSPAN_TEST_SEAMS
  [[nodiscard]] static core::Result<LocalRuntime> start_explicit(
      const std::filesystem::path& runtime_folder, const platform::Pins& pins);
#endif
  LocalRuntime(LocalRuntime&&) noexcept = default;
  LocalRuntime& operator=(LocalRuntime&&) noexcept = default;
  ~LocalRuntime();

  // A guard, when the runtime passes its identity check now.
  [[nodiscard]] core::Result<OwnershipGuard> guard() const;
  // Takes the Running out under the lock and stops it after; nothing to do when empty.
  void disable();

 private:
  explicit LocalRuntime(Running running);
  std::shared_ptr<Slot> slot_;
};

}  // namespace terminal_provider::local_runtime
