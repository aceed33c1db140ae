// What the request actions of terminal_context share once the retained request is named: the
// opening (reference, ticket, remembered binding, owner), the fresh authority check that must
// reproduce the remembered binding with a writable role, the single-flight guards and the
// account's store folders.
//
//   auto [binding, owner] = QS_TRY(request_common::open(env, reference, ticket, kUnavailable));
//   auto lease = QS_TRY(request_common::FlightLease::acquire(g_running, kBusy));
//   QS_TRY(request_common::fresh_authority(env, reference, binding, kRequesterChanged));
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "assistant/context/context_compile.h"
#include "assistant/ipc/context_action.h"
#include "assistant/request/context_request_ownership.h"
#include "core/result.h"
#include "terminal_ipc/arguments.h"

namespace terminal::ipc {

struct ContextEnv;

namespace request_common {

// A process-wide single-flight guard: copies share one hold, cloned into every worker of the
// action, so the flag stays set until the action and all its workers have ended.
class FlightLease {
 public:
  // `busy` when the flag is already set.
  [[nodiscard]] static core::Result<FlightLease> acquire(std::atomic<bool>& flag,
                                                         std::string_view busy);

 private:
  struct Hold {
    std::atomic<bool>* flag;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    explicit Hold(std::atomic<bool>* f) : flag(f) {}
    ~Hold() { flag->store(false, std::memory_order_release); }
  };
  explicit FlightLease(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
  std::shared_ptr<Hold> hold_;
};

struct Opened {
  Binding binding;
  context_request_ownership::NativeRequestReviews* owner = nullptr;
};

// Validates the reference and the ticket, takes the session's remembered binding and the
// owner (`owner_unavailable` when the process has none).
[[nodiscard]] core::Result<Opened> open(const ContextEnv& env, const SessionReference& reference,
                                        const ReviewTicket& ticket,
                                        std::string_view owner_unavailable);

// The online authority check with the existing device key: the callee's sentence, or `changed`
// unless it derives exactly `original` with the role "owner" or "requester".
[[nodiscard]] core::Status fresh_authority(const ContextEnv& env,
                                           const SessionReference& reference,
                                           const Binding& original, std::string_view changed);

// The account's recordings, documents and contexts folders under the application data folder
// (blocking: the account text comes from the binding).
struct AccountFolders {
  std::string recordings;
  std::string documents;
  std::string contexts;

  [[nodiscard]] static core::Result<AccountFolders> of(const std::filesystem::path& data,
                                                       const Binding& binding);
  [[nodiscard]] context::StoreContext store(const Binding& binding,
                                            std::span<const std::uint8_t> key,
                                            const context::FactMap& facts) const;
};

}  // namespace request_common
}  // namespace terminal::ipc
