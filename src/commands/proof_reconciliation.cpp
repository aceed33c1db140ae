/*
 * Finishes a proof commit that stopped before its pending name was removed. Inspection takes the
 * journal lock, checks the pending proof and keeps its text, stamps and digests in a review
 * object; the commit consumes that object and runs file sync, link, folder sync, unlink, folder
 * sync. Before each step it runs the caller's check and then compares the disk with the review.
 * One stamp stays as first seen while a second follows the changes the commit makes itself, so a
 * change by anyone else stands out. A failure stops the sequence without undoing finished steps.
 */
#include "commands/proof_reconciliation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "commands/terminal_command_journal.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "identity/terminal_identity.h"

namespace terminal_runbook_broker::process_history {

// Both halves must agree: the id ties the confirmation to one inspection, the digest to the proof
// shown. A value that cannot be hashed gives an error, not false.
core::Result<bool> ReconciliationProof::matches(std::string_view given,
                                                const core::json::Value& value) const {
  auto d = terminal_command_journal::hash(value);
  if (!d) {
    return core::fail(
        "Refresh this exact saved runbook authorization and its original "
        "source/device/independent authority.");
  }
  return given == id && *d == digest;
}

}  // namespace terminal_runbook_broker::process_history

namespace terminal_command_journal::runbook_process_retention::reconciliation {

namespace {

core::Status interrupted() { return core::fail(std::string(kInterrupted)); }

// Tests owner and mode only; the caller has to check the file type itself.
bool private_of_ours(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Numbers enter the custody record as text, because a 64-bit inode or device number can exceed
// 2^53, past which a JSON number may lose digits. The signed overload serves the times.
std::string decimal(std::uint64_t v) { return std::to_string(v); }
std::string decimal(std::int64_t v) { return std::to_string(v); }

}  // namespace

// Reads the descriptor, not a name, so a rename cannot swap the file being described. The access
// time is left out, so reading the file does not alter its stamp.
core::Result<Stamp> Stamp::file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::fail(std::string(kInterrupted));
  return Stamp{.modified_seconds = st.st_mtim.tv_sec,
               .modified_nanoseconds = st.st_mtim.tv_nsec,
               .changed_seconds = st.st_ctim.tv_sec,
               .changed_nanoseconds = st.st_ctim.tv_nsec,
               .device = static_cast<std::uint64_t>(st.st_dev),
               .inode = static_cast<std::uint64_t>(st.st_ino),
               .size = static_cast<std::uint64_t>(st.st_size),
               .links = static_cast<std::uint64_t>(st.st_nlink),
               .owner = static_cast<std::uint32_t>(st.st_uid),
               .mode = static_cast<std::uint32_t>(st.st_mode)};
}

core::json::Value Stamp::render() const {
  // The order is part of the custody digest, so moving an entry changes the digest. Owner and mode
  // are widened explicitly because a 32-bit value would fit both decimal overloads equally well
  // and not compile.
  return core::json::Value::array({decimal(device), decimal(inode), decimal(size), decimal(links),
                                   decimal(std::uint64_t{owner}), decimal(std::uint64_t{mode}),
                                   decimal(modified_seconds), decimal(modified_nanoseconds),
                                   decimal(changed_seconds), decimal(changed_nanoseconds)});
}

core::Result<core::UniqueFd> open_fixed(int dir, std::string_view name) {
  core::UniqueFd fd(
      ::openat(dir, std::string(name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return core::fail(std::string(kInterrupted));
  if (!same_file(dir, name, fd.get())) return core::fail(std::string(kInterrupted));
  return fd;
}

core::Result<PendingProofReview> PendingProofReview::inspect(const std::string& path) {
  auto directory = QS_TRY(open_directory(path));
  auto lock_file = QS_TRY(open_fixed(directory.get(), "journal.lock"));
  const auto lock_stamp = QS_TRY(Stamp::file(lock_file.get()));
  // A second hard link to the lock file would let it be reached under another name, so exactly one
  // is accepted.
  if (lock_stamp.links != 1) return core::fail(std::string(kInterrupted));
  auto lock = platform::try_lock(std::move(lock_file));
  if (!lock) {
    return core::fail(
        std::string(lock.error().fault == platform::LockFault::busy ? kInUse : kInterrupted));
  }
  PendingProofReview review(std::move(*lock));
  review.path_ = path;
  review.directory_ = std::move(directory);
  const int dir = review.directory_.get();
  review.pending_ = QS_TRY(open_fixed(dir, kPendingName));
  review.inspected_ = QS_TRY(Stamp::file(review.pending_.get()));
  review.linked_ = QS_TRY(exists(dir, kCommittedName));
  const Stamp& s = review.inspected_;
  if (s.size < 1 || s.size > kProofBound) return core::fail(std::string(kInterrupted));
  // Two leftovers are acceptable: both names on one inode with a link count of 2, or the pending
  // name alone with 1. A third name elsewhere makes the count 3 or 2 and is refused.
  if (review.linked_) {
    if (s.links != 2 || !same_file(dir, kCommittedName, review.pending_.get()))
      return core::fail(std::string(kInterrupted));
  } else if (s.links != 1) {
    return core::fail(std::string(kInterrupted));
  }
  if (::lseek(review.pending_.get(), 0, SEEK_SET) != 0)
    return core::fail(std::string(kInterrupted));
  auto bytes = core::read_up_to(review.pending_.get(), kProofBound + 1);
  if (!bytes || bytes->size() > kProofBound) return core::fail(std::string(kInterrupted));
  review.pending_text_.assign(bytes->begin(), bytes->end());
  if (!core::utf8::is_valid(review.pending_text_)) return core::fail(std::string(kInterrupted));
  auto parsed = core::json::parse(review.pending_text_);
  if (!parsed) return core::fail(std::string(kInterrupted));
  const auto canonical = QS_TRY(terminal_identity::canonical_limited(*parsed, kProofBound));
  if (canonical != review.pending_text_) return core::fail(std::string(kInterrupted));
  review.pending_proof_ = std::move(*parsed);
  // Stamped again after the read: a write while the bytes were being read would change size or
  // times, and the text kept could be a mixture.
  if (QS_TRY(Stamp::file(review.pending_.get())) != review.inspected_)
    return core::fail(std::string(kInterrupted));
  review.last_ = review.inspected_;

  struct stat held {};
  if (::fstat(dir, &held) != 0) return core::fail(std::string(kInterrupted));
  // Folder identity, stamp, link flag and proof digest are hashed together, so the custody digest
  // changes if any of them differs, even when the proof text is the same.
  core::json::Value custody = core::json::Value::object();
  custody["domain"] = kCustodyDomain;
  custody["directory"] =
      core::json::Value::array({decimal(static_cast<std::uint64_t>(held.st_dev)),
                                decimal(static_cast<std::uint64_t>(held.st_ino))});
  custody["pending"] = review.inspected_.render();
  custody["link"] = review.linked_;
  custody["proof_digest"] = QS_TRY(hash(review.pending_proof_));
  review.custody_digest_ = QS_TRY(hash(custody));
  // Fresh for each inspection, so a confirmation given for an earlier review does not match this
  // one.
  review.review_id_ = core::new_uuid_v4();
  QS_TRY(review.current(review.linked_, true));
  return review;
}

core::Status PendingProofReview::current(bool linked, bool pending) {
  const int dir = directory_.get();
  struct stat named {};
  struct stat held {};
  if (::lstat(path_.c_str(), &named) != 0 || ::fstat(dir, &held) != 0) return interrupted();
  // The path must still lead to the held folder; otherwise the work would go on in a folder that
  // had been moved away or replaced.
  if (!S_ISDIR(named.st_mode) || named.st_dev != held.st_dev || named.st_ino != held.st_ino ||
      !private_of_ours(named) || !private_of_ours(held))
    return interrupted();
  if (!same_file(dir, "journal.lock", lock_.fd())) return interrupted();
  const auto lock_stamp = Stamp::file(lock_.fd());
  if (!lock_stamp || lock_stamp->links != 1) return interrupted();
  if (QS_TRY(exists(dir, kPendingName)) != pending) return interrupted();
  if (QS_TRY(exists(dir, kCommittedName)) != linked) return interrupted();
  if (pending && !same_file(dir, kPendingName, pending_.get())) return interrupted();
  if (linked && !same_file(dir, kCommittedName, pending_.get())) return interrupted();
  const auto now = Stamp::file(pending_.get());
  if (!now) return interrupted();
  // Each expected name accounts for one link: both names give 2, either one alone gives 1.
  const std::uint64_t names = (pending ? 1 : 0) + (linked ? 1 : 0);
  // `last_` catches any change since the previous step. The comparison with `inspected_` leaves
  // out link count and change time, which linking and unlinking alter, and so still catches an
  // edit that slipped in just before `last_` was retaken.
  if (*now != last_ || now->modified_seconds != inspected_.modified_seconds ||
      now->modified_nanoseconds != inspected_.modified_nanoseconds ||
      now->size != inspected_.size || now->owner != inspected_.owner ||
      now->mode != inspected_.mode || now->links != names)
    return interrupted();
  // The descriptor is shared with earlier reads and stands at their end, so it is rewound before
  // the bytes are compared with the reviewed text.
  if (::lseek(pending_.get(), 0, SEEK_SET) != 0) return interrupted();
  auto bytes = core::read_up_to(pending_.get(), kProofBound + 1);
  if (!bytes || std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()) !=
                    pending_text_)
    return interrupted();
  const auto again = Stamp::file(pending_.get());
  if (!again || *again != *now) return interrupted();
  return {};
}

// Takes the review by value, so the lock and descriptors are released on return whether the commit
// succeeded or not.
core::Status PendingProofReview::commit(
    PendingProofReview review,
    const terminal_runbook_broker::process_history::ReconciliationProof& proof, const Check& check,
    core::FileLayer& files) {
  if (!QS_TRY(proof.matches(review.review_id_, review.pending_proof_))) return interrupted();
  if (QS_TRY(Stamp::file(review.pending_.get())) != review.inspected_) return interrupted();
  const int dir = review.directory_.get();
  const std::string pending(kPendingName);
  const std::string committed(kCommittedName);
  QS_TRY(check());
  // Runs after the caller's check, which may take time, so the disk comparison is the last thing
  // before each change.
  QS_TRY(review.current(review.linked_, true));
  // The bytes reach the disk before the committed name is added or made durable, so that name
  // cannot survive a crash with missing contents.
  if (!files.sync(review.pending_.get())) return interrupted();
  QS_TRY(check());
  QS_TRY(review.current(review.linked_, true));
  if (!review.linked_) {
    if (!files.link(dir, pending, committed)) return interrupted();
    review.linked_ = true;
    // Linking raises the count from 1 to 2 and moves the change time; without a new stamp the next
    // comparison would take this step for outside interference.
    review.last_ = QS_TRY(Stamp::file(review.pending_.get()));
  }
  QS_TRY(review.current(true, true));
  QS_TRY(check());
  QS_TRY(review.current(true, true));
  // The committed name is made durable before the pending one goes; in the other order a crash
  // could leave neither name.
  if (!files.sync(dir)) return interrupted();
  QS_TRY(check());
  QS_TRY(review.current(true, true));
  if (!files.unlink(dir, pending)) return interrupted();
  review.last_ = QS_TRY(Stamp::file(review.pending_.get()));
  QS_TRY(check());
  QS_TRY(review.current(true, false));
  // Makes the removal durable, so the pending name does not reappear after a crash.
  if (!files.sync(dir)) return interrupted();
  QS_TRY(check());
  return review.current(true, false);
}

}  // namespace terminal_command_journal::runbook_process_retention::reconciliation
