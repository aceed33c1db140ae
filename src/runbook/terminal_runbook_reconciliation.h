// Review and commit of a runbook step's interrupted process-proof commit.
//
// A step whose proof commit stopped half way keeps "runbook-process-proof-pending.json", and its
// history refuses to read the proof until a person settles it. The review shows the pending
// proof, checked as a committed one would be, with a reconciliation digest naming exactly what
// was shown; the commit re-runs the same review at the reviewed time, requires the identical
// digest within 120 seconds of the review, and completes the link-and-remove tail under a check
// that runs before and after every file step. Neither record authorizes anything.
//
//   auto review = QS_TRY(terminal_runbook_process_reconcile_review(env, "main", origin, scope, s));
//   ...the user reads it...
//   auto receipt = QS_TRY(terminal_runbook_process_reconcile_commit(
//       env, "main", origin, scope, {s, review["reviewed_at"], review["reconciliation_digest"]}));
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_layer.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "desktop/desktop_api.h"
#include "identity/terminal_identity.h"
#include "runbook/terminal_runbook_broker.h"
#include "runbook/terminal_runbook_process_history.h"

namespace terminal_runbook_broker::reconciliation {

using core::json::Value;

inline constexpr std::string_view kInvalidClock = "Invalid clock.";
inline constexpr std::string_view kStopped =
    "Result metadata recovery stopped. Check its original record before another review.";
inline constexpr std::string_view kReviewDomain = "orvex-runbook-metadata-reconciliation-review-v1";
inline constexpr std::uint64_t kReviewWindow = 120;  // seconds from review to commit
inline constexpr std::uint64_t kFinishedAhead = 10;  // the finished event may lead the review

// The "selection" of the commit: an object with exactly these keys or an array of three in
// this order.
struct CommitSelection {
  HistorySelection history;
  std::uint64_t reviewed_at = 0;
  std::string reconciliation_digest;

  [[nodiscard]] static core::Result<CommitSelection> read(const Value& value);
  [[nodiscard]] Value to_json() const;
};

// What the review shows of the interrupted commit.
struct Pending {
  const Value& process_proof;     // the pending document as read
  std::string_view custody_digest;
  bool linked = false;            // the committed name already names the pending file
};

// The 24-member review record; pure.
[[nodiscard]] core::Result<Value> projection(const Scope& scope, std::string_view actor_id,
                                             const process_history::GrantAuthority& saved,
                                             const Value& server_grant,
                                             const Value& original_request, const Pending& pending,
                                             std::uint64_t reviewed_at);
// The receipt of a completed commit of `review`.
[[nodiscard]] Value receipt(const Value& review);

// What the file side reads.
struct BlockingInputs {
  bool commit = false;
  std::uint64_t reviewed_at = 0;  // commit only
  std::string reconciliation_digest;  // commit only
  Scope scope;
  std::string actor_id;
  process_history::GrantAuthority saved;
  const Value& server_grant;
  const Value& original_request;
  // Seconds of the UNIX epoch, or nullopt when the clock cannot be read.
  std::function<std::optional<std::uint64_t>()> now;
  // False once the signed-in account changed since the command started.
  std::function<bool()> same_account;
  // The retained journal folder of the grant: nullopt when there is none, or a sentence.
  std::function<core::Result<std::optional<std::string>>()> journal_path;
  core::FileLayer* files = &core::posix_file_layer();
};

// The review record, or for a commit the receipt; or a sentence. Runs on the blocking pool.
[[nodiscard]] core::Result<Value> blocking(const BlockingInputs& inputs);

struct ReconcileEnv {
  desktop_api::DesktopApiClient& client;
  core::Runtime& runtime;  // its blocking pool runs the file side; its clock gives the time
  std::function<core::Result<std::filesystem::path>()> data_folder;
  const core::CancelFlag* cancel = nullptr;
  core::FileLayer* files = &core::posix_file_layer();
};

[[nodiscard]] core::Result<Value> terminal_runbook_process_reconcile_review(
    const ReconcileEnv& env, std::string_view window_label, std::string_view origin,
    const Scope& scope, const HistorySelection& selection);
[[nodiscard]] core::Result<Value> terminal_runbook_process_reconcile_commit(
    const ReconcileEnv& env, std::string_view window_label, std::string_view origin,
    const Scope& scope, const CommitSelection& selection);

}  // namespace terminal_runbook_broker::reconciliation
