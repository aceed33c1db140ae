// Completing an interrupted process-proof commit after review.
//
// A proof commit that stopped half way leaves "runbook-process-proof-pending.json", alone or
// hard-linked to "runbook-process-proof.json". `inspect` examines what is there under the
// journal's lock and describes it in a custody record (its digest is what the user reviews);
// `commit` finishes the link-and-remove tail only while nothing on disk has changed since that
// inspection. Nothing is ever deleted or rewritten but the pending name, and only once the
// committed name holds the same bytes.
//
//   auto review = QS_TRY(PendingProofReview::inspect(folder));   // holds "journal.lock"
//   ...show review.custody_digest() and review.pending_proof(); the user confirms...
//   QS_TRY(PendingProofReview::commit(std::move(review), proof, check));
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "commands/runbook_process_retention.h"
#include "core/fd.h"
#include "core/file_layer.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/locks.h"

namespace terminal_runbook_broker::process_history {

// What the user confirmed: the review id and the digest of the proof shown with it.
struct ReconciliationProof {
  std::string id;
  std::string digest;

  // True when `id` is this proof's and `value`'s digest is this proof's digest.
  [[nodiscard]] core::Result<bool> matches(std::string_view id, const core::json::Value& value) const;
};

}  // namespace terminal_runbook_broker::process_history

namespace terminal_command_journal::runbook_process_retention::reconciliation {

inline constexpr std::string_view kInUse =
    "The original command record is still in use. Try reviewing its metadata after it stops.";
inline constexpr std::string_view kInterrupted =
    "Interrupted result metadata changed or is unavailable. Keep the original records for review.";
inline constexpr std::string_view kCustodyDomain = "orvex-runbook-pending-proof-custody-v1";

// The identity of an open file as its status gives it. The device number is Linux's unsigned
// 64-bit st_dev, rendered as an unsigned decimal.
struct Stamp {
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t links = 0;
  std::uint32_t owner = 0;
  std::uint32_t mode = 0;

  [[nodiscard]] static core::Result<Stamp> file(int fd);
  // Ten decimal texts: device, inode, size, links, owner, mode, then the four times.
  [[nodiscard]] core::json::Value render() const;
  bool operator==(const Stamp&) const = default;
};

// Opens `name` in the held folder read-only, never through a link, and requires it to be the
// private regular file the name still names.
[[nodiscard]] core::Result<core::UniqueFd> open_fixed(int dir, std::string_view name);

using Check = std::function<core::Status()>;

class PendingProofReview {
 public:
  PendingProofReview(PendingProofReview&&) noexcept = default;
  PendingProofReview& operator=(PendingProofReview&&) noexcept = default;

  [[nodiscard]] static core::Result<PendingProofReview> inspect(const std::string& path);
  // Whether the disk still matches the review, with the names expected to exist.
  [[nodiscard]] core::Status current(bool linked, bool pending);
  // Completes the commit the review describes; the review is dropped at the end either way.
  [[nodiscard]] static core::Status commit(
      PendingProofReview review,
      const terminal_runbook_broker::process_history::ReconciliationProof& proof,
      const Check& check, core::FileLayer& files = core::posix_file_layer());

  const std::string& review_id() const { return review_id_; }
  const std::string& custody_digest() const { return custody_digest_; }
  const core::json::Value& pending_proof() const { return pending_proof_; }
  const std::string& pending_text() const { return pending_text_; }
  bool linked() const { return linked_; }

 private:
  PendingProofReview(platform::FileLock lock) : lock_(std::move(lock)) {}

  std::string path_;
  std::string pending_text_;
  std::string review_id_;
  std::string custody_digest_;
  core::json::Value pending_proof_;
  Stamp inspected_;
  Stamp last_;
  core::UniqueFd directory_;
  core::UniqueFd pending_;
  platform::FileLock lock_;
  bool linked_ = false;
};

}  // namespace terminal_command_journal::runbook_process_retention::reconciliation
