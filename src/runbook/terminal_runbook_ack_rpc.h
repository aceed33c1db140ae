// Review, commit and check of a runbook journal's audit acknowledgement.
//
// The review shows an interrupted acknowledgement (the pending and committed delivery records,
// the service's review of the observation stream, the custody digest) together with a
// reconciliation digest that names exactly what was shown; the commit completes the rename only
// within 120 seconds of that review and only while the same reads give the same digest; the
// check shows the committed record of a journal with nothing pending. None of them authorizes
// anything: every record carries its four authorization flags false.
//
// `blocking` is the file side of all three, run on the blocking pool once the service's evidence
// is in hand:
//
//   auto record = QS_TRY(recovery_rpc::blocking(inputs));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <filesystem>

#include "core/file_layer.h"
#include "core/json.h"
#include "core/result.h"
#include "core/sync.h"
#include "desktop/desktop_api.h"
#include "identity/terminal_identity.h"
#include "runbook/terminal_runbook_ack_recovery.h"
#include "runbook/terminal_runbook_broker.h"

namespace terminal_runbook_broker::audit::recovery_rpc {

using core::json::Value;

inline constexpr std::string_view kInvalidClock = "Invalid clock.";
inline constexpr std::string_view kStopped =
    "Audit acknowledgement recovery stopped. Check the original record before another review.";
inline constexpr std::string_view kReviewDomain = "orvex-runbook-audit-ack-reconciliation-review-v1";
inline constexpr std::uint64_t kReviewWindow = 120;    // seconds between review and commit
inline constexpr std::uint64_t kObservedAhead = 10;    // the service's clock ahead of ours
inline constexpr std::uint64_t kObservedBehind = 120;  // and behind it

struct ReconcileMode {
  enum class Kind : std::uint8_t { review, commit, check };
  Kind kind = Kind::review;
  // Commit only: what the review being confirmed returned.
  std::string reconciliation_digest;
  std::uint64_t reviewed_at = 0;
};

// The reconciliation digest of a review record: its canonical digest under the review domain,
// with the two members of the service's review that change with every fetch left out.
[[nodiscard]] core::Result<std::string> review_digest(const Value& record);

// Exactly 64 characters, each 0-9 or a-f.
[[nodiscard]] bool digest_text(std::string_view text);

// Everything the file side reads, the service's evidence included.
struct BlockingInputs {
  ReconcileMode mode;
  terminal_identity::Scope scope;
  std::string actor_id;
  process_history::GrantAuthority saved;
  const Value& grant_record;
  const Value& original_proof;
  const Value& audit_review;  // the service's review of the observation stream
  // Seconds of the UNIX epoch, or nullopt for a clock before the epoch.
  std::function<std::optional<std::uint64_t>()> now;
  // False once the signed-in account changed since the command started.
  std::function<bool()> same_account;
  // The retained journal directory of the grant: nullopt when there is none, or a sentence.
  std::function<core::Result<std::optional<std::string>>()> journal_path;
  core::FileLayer* files = &core::posix_file_layer();
};

// The record of the mode: the review record, the local pointer record or the reconciliation
// receipt; or a sentence.
[[nodiscard]] core::Result<Value> blocking(const BlockingInputs& inputs);

// The "selection" of the commit command: an object with exactly these keys (any order) or an
// array of three elements in this order.
struct AckCommitSelection {
  HistorySelection history;
  std::uint64_t reviewed_at = 0;
  std::string reconciliation_digest;

  [[nodiscard]] static core::Result<AckCommitSelection> read(const Value& value);
};

// What the commands use of the application besides their arguments.
struct RpcEnv {
  desktop_api::DesktopApiClient& client;
  core::Runtime& runtime;  // its blocking pool runs the file side; its clock gives the time
  std::function<core::Result<std::filesystem::path>()> data_folder;
  const core::CancelFlag* cancel = nullptr;
  core::FileLayer* files = &core::posix_file_layer();
};

// The three commands' one handler: the service's evidence is fetched here, on the calling task,
// and the file side runs on the blocking pool.
[[nodiscard]] core::Result<Value> handle(const RpcEnv& env, std::string_view window_label,
                                         std::string_view origin,
                                         const terminal_identity::Scope& scope,
                                         const HistorySelection& selection, ReconcileMode mode);

[[nodiscard]] core::Result<Value> terminal_runbook_audit_reconcile_review(
    const RpcEnv& env, std::string_view window_label, std::string_view origin,
    const terminal_identity::Scope& scope, const HistorySelection& selection);
[[nodiscard]] core::Result<Value> terminal_runbook_audit_reconcile_commit(
    const RpcEnv& env, std::string_view window_label, std::string_view origin,
    const terminal_identity::Scope& scope, const AckCommitSelection& selection);
[[nodiscard]] core::Result<Value> terminal_runbook_audit_reconcile_check(
    const RpcEnv& env, std::string_view window_label, std::string_view origin,
    const terminal_identity::Scope& scope, const HistorySelection& selection);

}  // namespace terminal_runbook_broker::audit::recovery_rpc
