// Recovery of an interrupted runbook audit acknowledgement.
//
// When a commit of the delivery record stopped between writing "runbook-audit-pending.json"
// and renaming it over "runbook-audit-delivery.json", neither file is trusted. `verified_states`
// replays the service's review of the journal's observation stream through `acknowledge` and
// returns every delivery record the service's evidence supports; the custody store holds both
// delivery files open under the journal directory's two locks, proves with identity stamps and
// byte comparisons that nothing changed them, and completes the rename only while that holds.
//
//   auto review = QS_TRY(PendingAckReview::inspect(directory));     // holds both locks
//   auto proof = QS_TRY(review.verify(evidence));
//   ...show the pending and previous records and review.custody_digest...
//   QS_TRY(PendingAckReview::commit(std::move(review), proof, still_fresh));
//
// Only the rename changes the disk; nothing is created, removed or rewritten.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/proof_reconciliation.h"
#include "core/fd.h"
#include "core/file_layer.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/locks.h"
#include "runbook/terminal_runbook_audit.h"
#include "runbook/terminal_runbook_process_history.h"

namespace terminal_runbook_broker::audit::recovery {

using core::json::Value;
using Stamp = terminal_command_journal::runbook_process_retention::reconciliation::Stamp;

inline constexpr std::string_view kRecovery =
    "Interrupted audit acknowledgement changed or cannot be corroborated. Keep the original "
    "records for review.";
inline constexpr std::string_view kReviewKind = "runbook_command_audit_review";
inline constexpr std::string_view kCustodyDomain = "orvex-runbook-pending-ack-custody-v1";
inline constexpr std::size_t kReviewBound = 65'536;
inline constexpr std::size_t kMaxEntries = 6;
inline constexpr std::uint64_t kObservedAhead = 10;

// What the service's evidence is judged against: the saved authorization's grant packet and
// grant, the grant record the service returned (only its consumption_id is read), the original
// request proof, the journal's observations and the service's review of the stream.
struct Evidence {
  process_history::GrantAuthority saved;
  const Value& grant_record;
  const Value& original_proof;
  std::span<const Value> observations;
  const Value& review;
};

// The journal's empty delivery record, from its first observation.
[[nodiscard]] core::Result<Delivery> empty(const Value& first_observation);

// Element k is the record after the first k entries of the review; element 0 the empty record.
[[nodiscard]] core::Result<std::vector<Delivery>> verified_states(const Evidence& evidence);

// ---- Custody ----------------------------------------------------------------------------------

// The journal directory, not through a final link, private to this user.
[[nodiscard]] core::Result<core::UniqueFd> open_directory(const std::string& path);
// `name` in the held directory, read-only, never created, never through a link, the private
// regular file the name still designates, with one link.
[[nodiscard]] core::Result<core::UniqueFd> open(int directory, std::string_view name);
// `name` still designates the open private regular file `file`.
[[nodiscard]] core::Status same(int directory, std::string_view name, int file);
// Whether anything exists under `name` (not followed).
[[nodiscard]] core::Result<bool> exists(int directory, std::string_view name);
// The whole content, 1 to 8,192 bytes.
[[nodiscard]] core::Result<std::string> bytes(int file);
[[nodiscard]] core::Result<Stamp> read_stamp(int file);

// One delivery file held open.
struct Pointer {
  Delivery delivery;
  std::string bytes;  // always the canonical text of `delivery`
  Stamp stamp;        // when it was read
  core::UniqueFd file;

  [[nodiscard]] static core::Result<Pointer> read(int directory, std::string_view name);
  [[nodiscard]] core::Result<Value> value() const;
  // `name` still designates the held file, unchanged in stamp and content.
  [[nodiscard]] core::Status current(int directory, std::string_view name) const;
};

struct CheckedAckProof {
  std::string review_id;
  std::string pending_digest;
  std::optional<std::string> previous_digest;
};

using CheckStep = std::function<core::Status()>;

class PendingAckReview {
 public:
  PendingAckReview(PendingAckReview&&) noexcept = default;
  PendingAckReview& operator=(PendingAckReview&&) noexcept = default;

  [[nodiscard]] static core::Result<PendingAckReview> inspect(const std::string& path);
  // Directory, locks and delivery files still stand as inspected; `committed` after the rename.
  [[nodiscard]] core::Status current(bool committed) const;
  // The pending record is the direct successor of the committed one (or of the empty record),
  // and both are states the service's evidence corroborates.
  [[nodiscard]] core::Result<CheckedAckProof> verify(const Evidence& evidence) const;
  [[nodiscard]] core::Result<std::optional<Value>> public_previous() const;
  // Completes the interrupted commit; `check` runs before every step. The review is dropped.
  [[nodiscard]] static core::Status commit(PendingAckReview review, const CheckedAckProof& proof,
                                           const CheckStep& check,
                                           core::FileLayer& files = core::posix_file_layer());

  const Pointer& pending() const { return pending_; }
  const std::optional<Pointer>& previous() const { return previous_; }
  const std::string& directory_path() const { return directory_path_; }
  const std::string& custody_digest() const { return custody_digest_; }
  const std::string& review_id() const { return review_id_; }

 private:
  PendingAckReview(platform::FileLock sync_lock, platform::FileLock journal_lock)
      : sync_lock_(std::move(sync_lock)), journal_lock_(std::move(journal_lock)) {}

  Pointer pending_;
  std::optional<Pointer> previous_;
  std::string directory_path_;
  std::string review_id_;
  std::string custody_digest_;
  core::UniqueFd directory_;
  platform::FileLock sync_lock_;
  platform::FileLock journal_lock_;
};

// The committed record of a journal with nothing pending, checked against the evidence.
[[nodiscard]] core::Result<Value> read_committed(const std::string& path,
                                                 const Evidence& evidence);

}  // namespace terminal_runbook_broker::audit::recovery
