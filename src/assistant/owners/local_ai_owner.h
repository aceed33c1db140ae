// The one owner of the app's local model runtime: which terminal (binding and attachment) is
// selected for local analysis, the runtime started for that selection, the leases later steps
// re-check, and whether stopping work is still under way. It never talks to the runtime.
//
//   LocalAiOwner owner;
//   owner.select(binding, attachment);                       // a new selection stops the old runtime
//   QS_TRY(owner.start(app_data / "local-ai-runtime", binding, attachment, generation));
//   auto lease = QS_TRY(owner.lease(binding, attachment, generation));
//   QS_TRY(lease.check());                                   // before every later step
//   owner.disable();                                         // account change, window gone
//
// Stops run on a thread of their own; `has_work` reports them until they end. Copies of an owner
// are the same owner; dropping the last copy disables it. The process has one, held by the
// hosted-service client (disabled on every account change) and by the shell's shut-down steps.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/sync.h"
#include "desktop/desktop_api.h"
#include "provider/local_runtime/local_runtime.h"
#include "terminal/records.h"

namespace terminal::local_ai_owner {

using terminal_provider::local_runtime::LocalRuntime;
using terminal_provider::local_runtime::OwnershipGuard;

inline constexpr std::string_view kUnavailable = "Local AI owner unavailable.";
inline constexpr std::string_view kExhausted = "Local AI selection exhausted.";
inline constexpr std::string_view kSelectAgain = "Select this terminal again before local analysis.";
inline constexpr std::string_view kBusy = "Local AI startup or shutdown is still finishing.";
inline constexpr std::string_view kAlreadyStarted = "Local AI runtime is already started.";
inline constexpr std::string_view kSelectionChanged = "Local AI selection changed.";
inline constexpr std::string_view kCancelled =
    "Local AI startup cancelled by a changed terminal or account.";
inline constexpr std::string_view kStartFirst = "Start the owned local AI runtime first.";
inline constexpr std::string_view kOwnerClosed = "Local AI owner closed.";
inline constexpr std::string_view kChanged = "Local AI terminal or account changed.";

// The client's current account generation.
using AccountGeneration = std::function<std::uint64_t()>;
// Starts the runtime in a folder; LocalRuntime::start_explicit unless a test passes another.
using Starter = std::function<core::Result<LocalRuntime>(const std::filesystem::path&)>;

struct Selection {
  Binding binding;
  std::string attachment_id;
  std::uint64_t number = 0;
  bool operator==(const Selection& o) const {
    return number == o.number && binding == o.binding && attachment_id == o.attachment_id;
  }
};

struct State {
  std::optional<Selection> selection;
  std::uint64_t counter = 0;
  std::optional<LocalRuntime> runtime;
  bool starting = false;
};

struct Shared {
  core::Mutex<State> state;
  // Stop threads not yet finished; shared with them apart from the state, so a stop running on
  // never keeps the owner alive.
  std::shared_ptr<std::atomic<std::uint64_t>> stops =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

class LiveLease {
 public:
  [[nodiscard]] core::Status check() const;
  const Binding& binding() const { return binding_; }
  const std::string& attachment_id() const { return attachment_id_; }
  // The owned runtime behind the lease, for the one send to it.
  const OwnershipGuard& guard() const { return guard_; }

 private:
  friend class LocalAiOwner;
  LiveLease(Binding binding, std::string attachment, std::uint64_t number,
            std::weak_ptr<Shared> owner, AccountGeneration generation, OwnershipGuard guard)
      : binding_(std::move(binding)),
        attachment_id_(std::move(attachment)),
        number_(number),
        owner_(std::move(owner)),
        generation_(std::move(generation)),
        guard_(std::move(guard)) {}
  Binding binding_;
  std::string attachment_id_;
  std::uint64_t number_;
  std::weak_ptr<Shared> owner_;
  AccountGeneration generation_;
  OwnershipGuard guard_;
};

class LocalAiOwner final : public desktop_api::AccountOwner {
 public:
  explicit LocalAiOwner(Starter starter = {});
  LocalAiOwner(const LocalAiOwner&) = default;
  LocalAiOwner& operator=(const LocalAiOwner&) = default;
  ~LocalAiOwner();

  // True when the selection changed (the old runtime, if any, is then stopped).
  [[nodiscard]] core::Result<bool> select(const Binding& binding, std::string_view attachment_id);
  [[nodiscard]] core::Status check_selection(const Binding& binding,
                                             std::string_view attachment_id) const;
  // Blocks while the runtime starts: run it on a blocking task.
  [[nodiscard]] core::Status start(const std::filesystem::path& folder, const Binding& binding,
                                   std::string_view attachment_id,
                                   const AccountGeneration& generation);
  [[nodiscard]] core::Result<LiveLease> lease(const Binding& binding,
                                              std::string_view attachment_id,
                                              AccountGeneration generation) const;
  void disable();
  void disable_and_wait();
  // The client's account-change reset: disable, whose stop runs on a thread of its own, so
  // nothing here waits or calls back into the client.
  void reset_for_account_change() noexcept override { disable(); }
  [[nodiscard]] bool has_work() const;

 private:
  struct Handle;  // disables the owner when the last copy goes
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Handle> handle_;
  Starter starter_;
};

}  // namespace terminal::local_ai_owner
