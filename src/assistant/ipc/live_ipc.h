// Live local analysis of an app-owned local terminal by the app's own local model runtime, as
// the `terminal_context` action `local_ai` {action}: select the terminal, start the runtime,
// disable it, review one fixed analysis request over the terminal's redacted recent output,
// send it, cancel it, and ask whether new output arrived since its capture.
//
//   auto action = QS_TRY(live_ipc::LiveAction::read(json));   // before any work
//   auto answer = live_ipc::run(env, reference, action);
//
// The state lives in the shared owners: the local-AI owner (selection, runtime, leases), the
// request owner (the one retained request, its ticket, journal and deadline) and each session's
// live-analysis selection. Actions are not queued: each re-checks selection, lease and ticket at
// its own steps, so one overtaken by another fails with the owner's sentence.
//
// Also here: `assistant_action`, which routes the four personal, live and setup actions of
// `terminal_context` to their handlers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/application_handle.h"
#include "platform/calling_window.h"
#include "assistant/request/context_request_ownership.h"
#include "assistant/owners/local_ai_journal.h"
#include "terminal/host.h"
#include "assistant/owners/local_ai_owner.h"
#include "terminal_ipc/authority.h"
#include "assistant/ipc/context_action.h"

namespace terminal::ipc {
struct ContextEnv;
}

namespace terminal::ipc::live_ipc {

inline constexpr std::string_view kLocalShell = "Select an app-owned local shell.";
inline constexpr std::string_view kLifetimeExceeded =
    "Local analysis exceeded its 120-second lifetime.";
inline constexpr std::string_view kOwnersUnavailable = "Local AI owner unavailable.";
inline constexpr std::string_view kRuntimeStorage = "Local runtime storage unavailable.";
inline constexpr std::string_view kStartWorker = "Local runtime startup worker failed.";
inline constexpr std::string_view kCaptureWorker = "Live capture worker failed.";
inline constexpr std::string_view kMetadataInvalid = "Request metadata invalid.";
inline constexpr std::string_view kAuditStorage = "Local audit storage unavailable.";
inline constexpr std::string_view kDigestMissing = "Request digest missing.";
inline constexpr std::string_view kNotRecorded =
    "Original acknowledgement was not recorded. Prepare a new review.";
inline constexpr std::string_view kAuthorityChanged =
    "Result authority changed since the original send.";
inline constexpr std::uint64_t kConsumptionLimit = 65'536;
// The one question a live review asks (154 bytes, one line).
inline constexpr std::string_view kQuestion =
    "Analyze this recent terminal output. Explain what the evidence shows, cite it, and offer "
    "useful copy-only diagnostic suggestions. Do not execute commands.";
inline constexpr std::string_view kRuntimeFolder =
    terminal_provider::local_runtime::platform::kRuntimeFolder;
inline constexpr std::string_view kJournalFolder = "local-ai-audit";

struct LiveAction {
  struct Select {
    std::string attachment_id;
  };
  struct Start {
    std::string attachment_id;
  };
  struct Disable {};
  struct Review {
    std::string attachment_id;
  };
  struct Send {
    std::string attachment_id;
    ReviewTicket ticket;
  };
  struct Cancel {
    ReviewTicket ticket;
  };
  struct Freshness {
    ReviewTicket ticket;
  };
  using Variant = std::variant<Select, Start, Disable, Review, Send, Cancel, Freshness>;
  static constexpr std::array<std::string_view, 7> kKinds = {
      "select", "start", "disable", "review", "send", "cancel", "freshness"};

  Variant action;
  std::string_view kind() const { return kKinds[action.index()]; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&action);
  }

  // The object form or the positional form, refused with the record reader's wording.
  [[nodiscard]] static core::Result<LiveAction> read(const core::json::Value& value);
};

// What the actions use.
struct Env {
  AuthorityContext authority;
  platform::ApplicationHandle app;            // the data folder
  const core::CancelFlag* cancel = nullptr;  // handed to every service request
  session::Host* host = nullptr;
  local_ai_owner::LocalAiOwner* local_ai = nullptr;
  context_request_ownership::NativeRequestReviews* reviews = nullptr;
  // The wall clock the live policy checks read; null: the system clock.
  std::shared_ptr<core::Clock> policy_clock;
  // The send's: the calling window (parent of its dialogs; only "main" may confirm) and the
  // command's environment (the acknowledgement, the attempts' clock). Null: no send.
  platform::CallingWindow window;
  const ContextEnv* context = nullptr;
};

// The binding the client remembered at the last online authority check of the session.
[[nodiscard]] core::Result<Binding> cached(const AuthorityContext& authority,
                                           const SessionReference& reference);

[[nodiscard]] core::Result<core::json::Value> run(const Env& env,
                                                  const SessionReference& reference,
                                                  const LiveAction& action);

// Hands a reviewed live request to the request owner. A refused request leaves no unfinished
// audit record behind: its journal is closed as failed before the refusal is returned.
[[nodiscard]] core::Result<core::json::Value> retain_journaled(
    context_request_ownership::NativeRequestReviews& reviews, local_ai_journal::Journal& journal,
    ContextPreview preview, context_inference::RequestReview review,
    context_diagnosis_runtime::DiagnosisRuntime runtime,
    context_diagnosis_runtime::CancelHandle cancel);

}  // namespace terminal::ipc::live_ipc

namespace terminal::ipc {

// The personal, live and setup actions of `terminal_context`, after the command's own checks.
[[nodiscard]] core::Result<core::json::Value> assistant_action(
    const ContextEnv& env, const platform::CallingWindow& window, const SessionReference& reference,
    const ContextAction& action);

}  // namespace terminal::ipc
