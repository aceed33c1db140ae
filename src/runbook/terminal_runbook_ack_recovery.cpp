/*
 * Checks a pending acknowledgement record on disk against evidence and, once proven, renames it
 * into place as the delivered record. `inspect` opens the directory, takes both locks and reads
 * the records; `verify` replays the evidence through `verified_states` and returns a proof;
 * `commit` accepts that proof only for the same review and performs the rename. `read_committed`
 * is the separate path for a directory where the rename has already happened. The locks,
 * descriptors and file stamps held by the review are compared with the directory again around each
 * step, so a file swapped in between leads to a refusal.
 */
#include "runbook/terminal_runbook_ack_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "commands/terminal_command_journal.h"
#include "core/base64.h"
#include "core/ed25519.h"
#include "core/uuid.h"
#include "identity/terminal_identity.h"
#include "policy/canonical.h"
#include "runbook/json_checks.h"

namespace terminal_runbook_broker::audit::recovery {
namespace {

namespace journal = terminal_command_journal;
using core::json::member;
using terminal_runbook::json_checks::at;
using terminal_runbook::json_checks::bytes_of;
using terminal_runbook::json_checks::has_exactly;
using terminal_runbook::json_checks::is_false;
using terminal_runbook::json_checks::is_int;
using terminal_runbook::json_checks::is_text;
using terminal_runbook::json_checks::safe_uint;

// The review must hold exactly these members, so a new member in the document needs an entry here
// as well or `verified_states` refuses it with `review_shape`.
constexpr std::string_view kReviewMembers[] = {
    "schema_version", "kind", "tenant_id", "workspace_id", "actor_id", "device_id", "grant_id",
    "grant_digest", "source", "proposal_id", "review_digest", "authority_digest",
    "original_request", "entries", "quarantine", "known_head", "observed_at", "signed_checkpoint",
    "completeness_attested", "workspace_chain_verified", "process_outcome_attested",
    "execution_retry_authorized", "dependency_unlock_authorized"};
// Each of these names also stands in `kReviewMembers`, which is why `verified_states` can look
// them up without testing that they are present.
constexpr std::string_view kFlagMembers[] = {
    "completeness_attested", "workspace_chain_verified", "process_outcome_attested",
    "execution_retry_authorized", "dependency_unlock_authorized"};
constexpr std::string_view kHeadMembers[] = {"sequence", "digest"};
constexpr std::string_view kEntryMembers[] = {"receipt", "digest"};
constexpr std::string_view kSyncLock = kSyncLockName;
constexpr std::string_view kJournalLock = "journal.lock";

std::unexpected<std::string> recovery_failure() { return core::fail(std::string(kRecovery)); }

// Requires our effective user as owner and no permission bit for group or others. Mode 0700
// passes; 0750 fails because 0750 & 077 leaves 050.
bool private_to_us(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Clamps instead of wrapping, so a sum past the range cannot turn into a small time limit. With b
// = 10 and a = 2^64 - 5, a exceeds 2^64 - 11 and the result is 2^64 - 1.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::string decimal(std::uint64_t n) { return std::to_string(n); }

// The canonical text of a record, or the recovery sentence.
core::Result<std::string> canonical_record(const Delivery& record) {
  auto text = orvex_terminal_policy::canonical::canonical(record.to_json());
  if (!text) return recovery_failure();
  return std::move(*text);
}

// The file is opened through `open`, so its type, owner, mode and link count are checked before
// the lock is tried. The descriptor moves into the lock, which `same_lock` later reads back with
// `fd()`.
core::Result<platform::FileLock> locked(int directory, std::string_view name) {
  auto fd = QS_TRY(open(directory, name));
  auto lock = platform::try_lock(std::move(fd));
  if (!lock) return recovery_failure();
  return std::move(*lock);
}

// The path still names the held directory, and both are private to this user.
core::Status same_directory(int directory, const std::string& path, bool refuse_on_change) {
  struct stat held {};
  struct stat named {};
  // `lstat` does not follow a symbolic link at the end of the path, so a link to the held
  // directory fails the directory test below.
  if (::fstat(directory, &held) != 0 || ::lstat(path.c_str(), &named) != 0)
    return recovery_failure();
  // Device and inode together identify the directory. `refuse_on_change` only selects how the
  // failure is reported; the comparison is the same for both callers.
  if (!S_ISDIR(named.st_mode) || named.st_dev != held.st_dev || named.st_ino != held.st_ino ||
      !private_to_us(named) || !private_to_us(held))
    return refuse_on_change ? refuse("custody_directory") : recovery_failure();
  return {};
}

core::Status same_lock(int directory, std::string_view name, const platform::FileLock& lock,
                       bool refuse_on_links) {
  // A lock belongs to the opened file, not to its name. If the name were replaced, another process
  // could lock the new file while we still hold the old one, so the name must still lead to the
  // locked file.
  QS_TRY(same(directory, name, lock.fd()));
  const Stamp stamp = QS_TRY(read_stamp(lock.fd()));
  if (stamp.links != 1) return refuse_on_links ? refuse("custody_lock_links") : recovery_failure();
  return {};
}

// The state k of `states` must have the very canonical text of `record`.
core::Status corroborated(const Delivery& record, const std::vector<Delivery>& states) {
  // The index is the count of acknowledged observations, with the empty state at 0. Three entries
  // give four states: sequence 3 is found, 4 is refused before the lookup.
  if (record.delivered_sequence >= states.size()) return refuse("custody_not_corroborated");
  const std::string ours = QS_TRY(canonical_record(record));
  const std::string theirs = QS_TRY(canonical_record(states[record.delivered_sequence]));
  if (ours != theirs) return refuse("custody_not_corroborated");
  return {};
}

core::Result<std::string> record_digest(const Pointer& pointer) {
  // The digest is taken over the parsed record, not the raw bytes. `Pointer::read` accepts only
  // bytes equal to the canonical text, so the two cannot describe different content.
  const Value value = QS_TRY(pointer.value());
  return hash(value);
}

}  // namespace

// ---- State verification -----------------------------------------------------------------------

core::Result<Delivery> empty(const Value& first_observation) {
  auto record = empty_record(first_observation);
  if (!record) return recovery_failure();
  return std::move(*record);
}

// Replays the review's entries from the empty record, one acknowledgement at a time, and returns
// every state passed through. Element k is the record after k entries, so two entries yield three
// states. Any failing entry ends the call without a partial list.
core::Result<std::vector<Delivery>> verified_states(const Evidence& e) {
  const auto& grant = e.saved.grant;
  const auto& packet = e.saved.packet;
  // The observations and the original proof are tied to the saved grant first, because the review
  // is then compared with all three.
  const auto state = QS_TRY(journal::runbook_observation_state(e.observations));
  QS_TRY(journal::check_runbook_state_binding(state, grant, packet.digest, packet.envelope));
  QS_TRY(checked_original_proof(e.original_proof, grant, e.observations, ObservationsRead{}));

  const Value& review = e.review;
  // This must come before the lookups below: they use `operator[]` on a constant value and do not
  // test for a missing member.
  if (!has_exactly(review, kReviewMembers)) return refuse("review_shape");
  if (!is_int(review["schema_version"], 1) || !is_text(review["kind"], kReviewKind) ||
      !is_text(review["tenant_id"], grant.tenant_id) ||
      !is_text(review["workspace_id"], grant.workspace_id) ||
      !is_text(review["actor_id"], grant.requester_id) ||
      !is_text(review["device_id"], grant.device_id) ||
      !is_text(review["grant_id"], grant.grant_id) ||
      !is_text(review["grant_digest"], packet.digest) ||
      !core::json::equal(review["source"], grant.source.to_json()) ||
      !is_text(review["proposal_id"], grant.proposal_id) ||
      !is_text(review["review_digest"], grant.review_digest) ||
      !is_text(review["authority_digest"], grant.authority_digest) ||
      !core::json::equal(review["original_request"], e.original_proof) ||
      !review["quarantine"].is_null() || !review["signed_checkpoint"].is_null())
    return refuse("review_identity");
  for (std::string_view flag : kFlagMembers)
    if (!is_false(review[std::string(flag)])) return refuse("review_attestation");
  // The canonical text itself is dropped; the call is here to refuse a review that exceeds the
  // bound or has no canonical form.
  QS_TRY(terminal_identity::canonical_limited(review, kReviewBound));

  const Value& head = review["known_head"];
  if (!has_exactly(head, kHeadMembers)) return refuse("review_head_shape");
  const auto observed_at = safe_uint(review["observed_at"]);
  const auto head_sequence = safe_uint(head["sequence"]);
  if (!observed_at || !head_sequence) return recovery_failure();
  const Value& head_digest = head["digest"];
  // Sequence 0 stands for a head without receipts and must carry a null digest; any other sequence
  // must carry digest text. Sequence 0 with a digest, or 4 with null, is refused.
  if (*head_sequence == 0 ? !head_digest.is_null()
                          : !(head_digest.is_string() &&
                              journal::digest_text(head_digest.get_ref<const std::string&>())))
    return refuse("review_head_digest");

  const Value& entries = review["entries"];
  if (!entries.is_array()) return recovery_failure();
  // Entry i is matched with observation i, so this bound also keeps the index in the loop below in
  // range. Fewer entries are accepted: two entries for five observations prove only the first two.
  if (entries.size() > kMaxEntries || entries.size() > e.observations.size())
    return refuse("review_entries_count");

  // The device key comes from the first observation, and every entry's signature is checked
  // against this one key.
  const Value& first = e.observations.front();
  const Value& hex = at(first, "runbook", "device_public_hex");
  if (!hex.is_string()) return recovery_failure();
  const auto key = QS_TRY(public_bytes(hex.get_ref<const std::string&>()));
  const std::string key_text = core::base64url_encode(key);

  // All observations are covered here, including those without an entry. One with no consumption
  // is skipped; one that has it must name the consumption in the grant record.
  const Value& consumption_id = member(e.grant_record, "consumption_id");
  for (const Value& observation : e.observations) {
    const Value& consumption = at(observation, "data", "consumption");
    if (consumption.is_null()) continue;
    if (!core::json::equal(member(consumption, "consumption_id"), consumption_id))
      return refuse("review_consumption");
  }

  Delivery current = QS_TRY(empty(first));
  std::vector<Delivery> states{current.clone()};
  // The latest receipt time accepted: a receipt may lie up to `kObservedAhead` past the time the
  // review was observed, and the limit itself still passes.
  const std::uint64_t latest = saturating_add(*observed_at, kObservedAhead);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Value& entry = entries[i];
    const Value& observation = e.observations[i];
    if (!has_exactly(entry, kEntryMembers)) return refuse("entry_shape");
    const Value& receipt = entry["receipt"];
    const auto received_at = safe_uint(member(receipt, "received_at"));
    const auto receipt_sequence = safe_uint(member(receipt, "receipt_sequence"));
    // The source must equal the observation at the same index, so entries can neither skip nor
    // reorder observations. A receipt numbered beyond the known head is refused too.
    if (!core::json::equal(member(receipt, "source"), observation) || !received_at ||
        *received_at > latest || !receipt_sequence || *receipt_sequence > *head_sequence)
      return refuse("entry_receipt");
    const Value& signature_text = member(receipt, "device_signature");
    if (!signature_text.is_string()) return recovery_failure();
    const std::string& text = signature_text.get_ref<const std::string&>();
    const auto signature = core::base64url_decode(text);
    if (!signature) return recovery_failure();
    // An Ed25519 signature is 64 bytes, or 86 base64url characters with 4 spare bits in the last
    // one. Encoding again and comparing admits a single spelling, even if a decoder ignored those
    // bits.
    if (signature->size() != 64 || core::base64url_encode(*signature) != text)
      return refuse("entry_signature_text");
    const std::string canonical =
        QS_TRY(terminal_identity::canonical_limited(observation, kObservationBound));
    // The signature covers the domain, one newline and the canonical observation. Changing any of
    // these bytes makes every existing signature fail.
    std::string signed_text(kObservationDomain);
    signed_text += '\n';
    signed_text += canonical;
    if (!core::ed25519::verify(key, bytes_of(signed_text), *signature)) return recovery_failure();

    SignedObservation signed_observation;
    signed_observation.device_public_key = key_text;
    signed_observation.body = Value::object();
    signed_observation.body["observation"] = observation;
    signed_observation.body["signature"] = signature_text;

    // The acknowledgement is assembled from the grant and the entry just checked, then passed to
    // `acknowledge` with the state so far. Device sequences start at 1, so entry 0 becomes
    // sequence 1.
    Value ack = Value::object();
    ack["schema_version"] = 1;
    ack["kind"] = "runbook_device_audit_acknowledgement";
    ack["tenant_id"] = grant.tenant_id;
    ack["workspace_id"] = grant.workspace_id;
    ack["device_id"] = grant.device_id;
    ack["grant_id"] = grant.grant_id;
    ack["device_sequence"] = static_cast<std::uint64_t>(i + 1);
    ack["source_digest"] = QS_TRY(hash(observation));
    ack["status"] = "duplicate";
    ack["receipt"] = entry;
    ack["execution_retry_authorized"] = false;
    current = QS_TRY(acknowledge(current, signed_observation, std::move(ack)));
    states.push_back(current.clone());
    // Only a receipt that sits at the head can be compared with the head digest. With the head at
    // 9, a receipt numbered 7 passes unchecked here, while one numbered 9 must carry the same
    // digest.
    if (*receipt_sequence == *head_sequence && !core::json::equal(entry["digest"], head_digest))
      return refuse("entry_head_digest");
  }
  return states;
}

// ---- Custody ----------------------------------------------------------------------------------

core::Result<core::UniqueFd> open_directory(const std::string& path) {
  // `O_NOFOLLOW` refuses a symbolic link only in the last part of the path. The owner and mode are
  // then read from the descriptor, so they describe the directory actually held.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return recovery_failure();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return recovery_failure();
  if (!S_ISDIR(st.st_mode) || !private_to_us(st)) return refuse("custody_directory_private");
  return fd;
}

core::Result<core::UniqueFd> open(int directory, std::string_view name) {
  // `O_NONBLOCK` keeps the open from hanging on a FIFO placed under this name; `same` then refuses
  // whatever is not a regular file.
  core::UniqueFd fd(::openat(directory, std::string(name).c_str(),
                             O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return recovery_failure();
  QS_TRY(same(directory, name, fd.get()));
  const Stamp stamp = QS_TRY(read_stamp(fd.get()));
  if (stamp.links != 1) return recovery_failure();
  return fd;
}

core::Status same(int directory, std::string_view name, int file) {
  // Compares what the name leads to now with what the descriptor holds. A file replaced under the
  // same name has another inode and fails, even if its content is identical.
  struct stat named {};
  struct stat held {};
  if (::fstatat(directory, std::string(name).c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(named.st_mode) || ::fstat(file, &held) != 0 || !S_ISREG(held.st_mode) ||
      named.st_dev != held.st_dev || named.st_ino != held.st_ino || !private_to_us(held))
    return recovery_failure();
  return {};
}

core::Result<bool> exists(int directory, std::string_view name) {
  struct stat st {};
  if (::fstatat(directory, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  // Only `ENOENT` counts as absent. Any other error is a failure, so an unreadable directory is
  // not taken for one without a pending record. A dangling symbolic link counts as present.
  if (errno == ENOENT) return false;
  return recovery_failure();
}

core::Result<std::string> bytes(int file) {
  // The same descriptor is read more than once, so each read must start again at the beginning.
  if (::lseek(file, 0, SEEK_SET) != 0) return recovery_failure();
  // One byte beyond the bound is requested so that a file of exactly `kDeliveryBound` bytes passes
  // while a longer one shows itself and is refused. An empty file is refused as well.
  auto read = core::read_up_to(file, kDeliveryBound + 1);
  if (!read || read->empty() || read->size() > kDeliveryBound) return recovery_failure();
  return std::string(read->begin(), read->end());
}

core::Result<Stamp> read_stamp(int file) {
  auto stamp = Stamp::file(file);
  if (!stamp) return recovery_failure();
  return *stamp;
}

core::Result<Pointer> Pointer::read(int directory, std::string_view name) {
  Pointer p;
  p.file = QS_TRY(open(directory, name));
  p.stamp = QS_TRY(read_stamp(p.file.get()));
  // The namespace is spelled out because the member `bytes` hides the free function of that name.
  p.bytes = QS_TRY(recovery::bytes(p.file.get()));
  auto record = Delivery::parse(p.bytes);
  if (!record) return recovery_failure();
  // The stamp taken before the read must still hold after it; otherwise the bytes could mix two
  // versions of the file.
  if (QS_TRY(read_stamp(p.file.get())) != p.stamp) return recovery_failure();
  const std::string canonical =
      QS_TRY(terminal_identity::canonical_limited(record->to_json(), kDeliveryBound));
  // Extra white space or another member order is refused even when the JSON means the same.
  if (canonical != p.bytes) return recovery_failure();
  p.delivery = std::move(*record);
  return p;
}

core::Result<Value> Pointer::value() const { return delivery.to_json(); }

core::Status Pointer::current(int directory, std::string_view name) const {
  // The name, the stamp and the content must all match what was first read, and the stamp is read
  // again to catch a change during the read.
  QS_TRY(same(directory, name, file.get()));
  if (QS_TRY(read_stamp(file.get())) != stamp) return recovery_failure();
  if (QS_TRY(recovery::bytes(file.get())) != bytes) return recovery_failure();
  if (QS_TRY(read_stamp(file.get())) != stamp) return recovery_failure();
  return {};
}

core::Result<PendingAckReview> PendingAckReview::inspect(const std::string& path) {
  auto directory = QS_TRY(open_directory(path));
  // The sync lock is taken before the journal lock, as in `read_committed`, and no record is read
  // until both are held. They move into the review and stay held as long as it lives.
  auto sync_lock = QS_TRY(locked(directory.get(), kSyncLock));
  auto journal_lock = QS_TRY(locked(directory.get(), kJournalLock));
  PendingAckReview review(std::move(sync_lock), std::move(journal_lock));
  const int dir = directory.get();
  review.pending_ = QS_TRY(Pointer::read(dir, kPendingName));
  // The delivered record may be absent, which is the case before the first acknowledgement; the
  // pending one is required.
  if (QS_TRY(exists(dir, kDeliveryName))) review.previous_ = QS_TRY(Pointer::read(dir, kDeliveryName));
  struct stat held {};
  if (::fstat(dir, &held) != 0) return recovery_failure();

  // Binds the directory's identity, both file stamps and both record digests into one digest. A
  // missing previous record enters as null, so its absence is covered too.
  Value custody = Value::object();
  custody["domain"] = kCustodyDomain;
  custody["directory"] = Value::array({decimal(static_cast<std::uint64_t>(held.st_dev)),
                                       decimal(static_cast<std::uint64_t>(held.st_ino))});
  custody["pending"] = review.pending_.stamp.render();
  custody["previous"] = review.previous_ ? review.previous_->stamp.render() : Value(nullptr);
  custody["pending_digest"] = QS_TRY(record_digest(review.pending_));
  custody["previous_digest"] =
      review.previous_ ? Value(QS_TRY(record_digest(*review.previous_))) : Value(nullptr);
  review.custody_digest_ = QS_TRY(hash(custody));
  // A fresh id for each inspection; `commit` compares it, so a proof made by another review is
  // refused even for identical records.
  review.review_id_ = core::new_uuid_v4();
  review.directory_path_ = path;
  review.directory_ = std::move(directory);
  // Needs the directory and path stored just above, and confirms that nothing changed while the
  // records were read.
  QS_TRY(review.current(false));
  return review;
}

core::Status PendingAckReview::current(bool committed) const {
  const int dir = directory_.get();
  QS_TRY(same_directory(dir, directory_path_, false));
  QS_TRY(same_lock(dir, kJournalLock, journal_lock_, false));
  QS_TRY(same_lock(dir, kSyncLock, sync_lock_, false));
  // `committed` selects the expected layout. Before the rename the pending name must exist, and
  // the delivered name exactly when there was a previous record. Afterwards the pending name must
  // be gone and the delivered one present.
  if (QS_TRY(exists(dir, kPendingName)) == committed) return recovery_failure();
  const bool delivery = QS_TRY(exists(dir, kDeliveryName));
  if (delivery != (committed || previous_.has_value())) return recovery_failure();
  // After the rename the delivered name leads to the file once read as pending, so that pointer is
  // checked under the new name. The previous file has been replaced and is no longer looked up.
  if (committed) return pending_.current(dir, kDeliveryName);
  QS_TRY(pending_.current(dir, kPendingName));
  if (previous_) QS_TRY(previous_->current(dir, kDeliveryName));
  return {};
}

core::Result<CheckedAckProof> PendingAckReview::verify(const Evidence& evidence) const {
  QS_TRY(current(false));
  const auto states = QS_TRY(verified_states(evidence));
  const Delivery& p = pending_.delivery;
  QS_TRY(p.validate(evidence.observations));
  if (p.quarantined || p.delivered_sequence == 0) return refuse("custody_pending_state");
  // Without a previous record the empty state takes its place, so the first pending record must
  // have sequence 1.
  const Delivery& q = previous_ ? previous_->delivery : states.front();
  QS_TRY(q.validate(evidence.observations));
  // The pending record must be exactly one step ahead: after a previous sequence of 2 only 3 is
  // accepted, neither 2 nor 4.
  if (q.quarantined || p.delivered_sequence >= states.size() ||
      p.delivered_sequence != q.delivered_sequence + 1)
    return refuse("custody_not_successor");
  // Both ends of the step must match the replayed states, so a wrong previous record is refused
  // even when the pending one is right.
  QS_TRY(corroborated(q, states));
  QS_TRY(corroborated(p, states));
  CheckedAckProof proof{.review_id = review_id_,
                        .pending_digest = QS_TRY(record_digest(pending_))};
  if (previous_) proof.previous_digest = QS_TRY(record_digest(*previous_));
  return proof;
}

core::Result<std::optional<Value>> PendingAckReview::public_previous() const {
  if (!previous_) return std::optional<Value>();
  return std::optional<Value>(QS_TRY(previous_->value()));
}

// Takes the review by value, so its locks and descriptors end with this call whatever the outcome;
// another attempt starts with `inspect`. The caller's `check` runs before each change to the disk
// and once more before the final comparison, and its failure stops the commit.
core::Status PendingAckReview::commit(PendingAckReview review, const CheckedAckProof& proof,
                                      const CheckStep& check, core::FileLayer& files) {
  if (proof.review_id != review.review_id_) return refuse("commit_review_id");
  if (QS_TRY(record_digest(review.pending_)) != proof.pending_digest)
    return refuse("commit_pending_digest");
  // Presence is compared first, so the digest in the proof is read only when it is there.
  if (review.previous_.has_value() != proof.previous_digest.has_value())
    return refuse("commit_previous_digest");
  if (review.previous_ && QS_TRY(record_digest(*review.previous_)) != *proof.previous_digest)
    return refuse("commit_previous_digest");
  const int dir = review.directory_.get();

  QS_TRY(check());
  QS_TRY(review.current(false));
  // The content is flushed before the rename. Otherwise a crash could leave the delivered name
  // pointing at data that never reached the disk.
  if (!files.sync(review.pending_.file.get())) return recovery_failure();
  QS_TRY(check());
  QS_TRY(review.current(false));
  // The rename replaces any previous record in one step. A refusal after this point does not undo
  // it; the directory is then in the layout `read_committed` expects.
  if (!files.rename(dir, std::string(kPendingName), std::string(kDeliveryName)))
    return recovery_failure();
  // The rename may change the status-change time, nothing else.
  const Stamp fresh = QS_TRY(read_stamp(review.pending_.file.get()));
  const Stamp& was = review.pending_.stamp;
  if (fresh.device != was.device || fresh.inode != was.inode || fresh.size != was.size ||
      fresh.owner != was.owner || fresh.mode != was.mode ||
      fresh.modified_seconds != was.modified_seconds ||
      fresh.modified_nanoseconds != was.modified_nanoseconds || fresh.links != 1)
    return refuse("commit_renamed_file");
  // The stored stamp must be renewed, since `current(true)` compares the whole stamp and the old
  // status-change time could make it fail.
  review.pending_.stamp = fresh;
  QS_TRY(check());
  QS_TRY(review.current(true));
  // Syncing the directory makes the rename itself durable; the earlier sync covered only the
  // file's content.
  if (!files.sync(dir)) return recovery_failure();
  QS_TRY(check());
  return review.current(true);
}

core::Result<Value> read_committed(const std::string& path, const Evidence& evidence) {
  auto directory = QS_TRY(open_directory(path));
  const int dir = directory.get();
  auto sync_lock = QS_TRY(locked(dir, kSyncLock));
  auto journal_lock = QS_TRY(locked(dir, kJournalLock));
  // A pending record means the rename has not taken place, so there is no committed result to
  // report yet.
  if (QS_TRY(exists(dir, kPendingName))) return recovery_failure();
  Pointer committed = QS_TRY(Pointer::read(dir, kDeliveryName));
  const auto states = QS_TRY(verified_states(evidence));
  QS_TRY(committed.delivery.validate(evidence.observations));
  if (committed.delivery.quarantined) return refuse("committed_quarantined");
  // No predecessor is available here, so the record may match any replayed state, not just the
  // last one.
  QS_TRY(corroborated(committed.delivery, states));
  // The directory, both locks and the record are compared again after the evidence was checked, so
  // the value returned is still the one on disk at that moment.
  QS_TRY(same_directory(dir, path, true));
  QS_TRY(same_lock(dir, kSyncLock, sync_lock, true));
  QS_TRY(same_lock(dir, kJournalLock, journal_lock, true));
  if (QS_TRY(exists(dir, kPendingName))) return refuse("committed_pending_appeared");
  QS_TRY(committed.current(dir, kDeliveryName));
  return committed.value();
}

}  // namespace terminal_runbook_broker::audit::recovery
