/*
 * Commits a step's proof to its journal folder so that a crash leaves either no readable proof, a
 * pending name that blocks readers, or the complete proof. Journal::retain_runbook_process_result
 * matches the proof to the journal and execution, then persist writes it through scratch, pending
 * and committed names. read_committed_process_proof accepts the result only when no pending name
 * exists and neither file nor folder changed during the read. Both sides work relative to an open
 * directory and compare device and inode numbers, so a name swapped underneath is noticed.
 */
#include "commands/runbook_process_retention.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commands/terminal_command_journal.h"
#include "identity/terminal_identity.h"
#include "platform/private_files.h"

namespace terminal_command_journal::runbook_process_retention {

namespace {

core::Status durability() { return core::fail(std::string(kDurability)); }

// Any group or other permission bit refuses: 0600 and 0700 pass, while 0640 leaves 040 under the
// mask and fails.
bool private_of_ours(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The system calls need a terminated string, which a string_view does not promise.
std::string name_of(std::string_view name) { return std::string(name); }

}  // namespace

core::Result<core::UniqueFd> open_directory(const std::string& path) {
  auto fd = platform::open_owned_directory(path);
  if (!fd) return core::fail(std::string(kDurability));
  return std::move(*fd);
}

// A symbolic link counts as present even when its target is missing. Errors other than ENOENT are
// failures, so an unreadable folder is never taken for an empty one.
core::Result<bool> exists(int dir, std::string_view name) {
  struct stat st {};
  if (::fstatat(dir, name_of(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return core::fail(std::string(kDurability));
}

// Checking the owner and mode of the open file is enough, since equal device and inode numbers
// mean the name leads to the same file. The link count is not tested, because persist calls this
// while two names exist.
core::Status same_file(int dir, std::string_view name, int file) {
  struct stat named {};
  struct stat open {};
  if (::fstatat(dir, name_of(name).c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return durability();
  if (::fstat(file, &open) != 0) return durability();
  if (!S_ISREG(open.st_mode) || !S_ISREG(named.st_mode) || open.st_dev != named.st_dev ||
      open.st_ino != named.st_ino || !private_of_ours(open))
    return durability();
  return {};
}

// Reads one byte past the bound so that an oversized file shows up as a size mismatch. The sizes
// are compared before the contents because std::equal has no end for the second range. The file
// offset is moved, so all writing must be done before.
core::Status exact_bytes(int file, std::span<const std::uint8_t> bytes) {
  if (::lseek(file, 0, SEEK_SET) != 0) return durability();
  auto read = core::read_up_to(file, kProofBound + 1);
  if (!read || read->size() != bytes.size() ||
      !std::equal(read->begin(), read->end(), bytes.begin()))
    return durability();
  return {};
}

// Runs check between the steps and stops at the first failure without cleaning up. Names left
// behind are deliberate evidence: a pending name makes readers refuse until the commit is
// reconciled, so an early return must not remove it.
core::Status persist(int dir, std::span<const std::uint8_t> bytes, const Check& check,
                     core::FileLayer& files) {
  if (bytes.empty() || bytes.size() > kProofBound) return durability();
  QS_TRY(check());
  const std::string pending = name_of(kPendingName);
  const std::string committed = name_of(kCommittedName);
  const std::string scratch = name_of(kScratchName);
  // Either name already present ends the attempt, which keeps a proof from being replaced. A
  // lookup error other than ENOENT also refuses, because absence is then not proven.
  for (const auto& name : {pending, committed}) {
    auto st = files.status_at(dir, name);
    if (st || st.error() != ENOENT) return durability();
  }
  // A scratch file left by an earlier attempt holds nothing anyone reads.
  if (auto gone = files.unlink(dir, scratch); !gone && gone.error() != ENOENT) return durability();
  auto created = files.create_exclusive(dir, scratch, 0600);
  if (!created) return durability();
  const core::UniqueFd file = std::move(*created);
  QS_TRY(same_file(dir, scratch, file.get()));
  QS_TRY(check());
  // Handles short writes: of 10,000 bytes, a first write of 4,096 leaves 5,904 for the next round.
  // A write of zero bytes is a failure, as the loop would otherwise never end.
  for (std::size_t done = 0; done < bytes.size();) {
    auto wrote = files.write(file.get(), bytes.subspan(done));
    if (!wrote || *wrote == 0) return durability();
    done += *wrote;
  }
  QS_TRY(check());
  // The contents are flushed before the rename, or a crash could leave the pending name on
  // incomplete data.
  if (!files.sync(file.get())) return durability();
  QS_TRY(check());
  QS_TRY(same_file(dir, scratch, file.get()));
  QS_TRY(exact_bytes(file.get(), bytes));
  // The pending name appears only with the complete, flushed bytes behind it.
  if (!files.rename_noreplace(dir, scratch, pending)) return durability();
  QS_TRY(check());
  QS_TRY(same_file(dir, pending, file.get()));
  QS_TRY(exact_bytes(file.get(), bytes));
  // A hard link fails if the committed name exists, so it cannot overwrite a proof. Both names now
  // share one file, whose link count is 2 until the pending name goes.
  if (!files.link(dir, pending, committed)) return durability();
  QS_TRY(same_file(dir, committed, file.get()));
  QS_TRY(check());
  // The folder is flushed while both names exist. Removing the pending name first could let a
  // crash lose both.
  if (!files.sync(dir)) return durability();
  QS_TRY(check());
  QS_TRY(same_file(dir, committed, file.get()));
  QS_TRY(same_file(dir, pending, file.get()));
  QS_TRY(exact_bytes(file.get(), bytes));
  // Brings the link count back to 1, which the reader requires. The second folder flush makes the
  // removal durable.
  if (!files.unlink(dir, pending)) return durability();
  QS_TRY(check());
  if (!files.sync(dir)) return durability();
  QS_TRY(check());
  QS_TRY(same_file(dir, committed, file.get()));
  return exact_bytes(file.get(), bytes);
}

// Returns an empty optional when no proof was committed and an error when the state is in doubt,
// and callers must keep the two apart.
core::Result<std::optional<core::json::Value>> read_committed_process_proof(
    const std::string& path) {
  using Proof = std::optional<core::json::Value>;
  const auto directory = QS_TRY(open_directory(path));
  const int dir = directory.get();
  struct stat held {};
  if (::fstat(dir, &held) != 0) return core::fail(std::string(kDurability));
  // The pending name is tested first, so it blocks the read even when a committed name is also
  // there.
  if (QS_TRY(exists(dir, kPendingName))) return core::fail(std::string(kDurability));
  if (!QS_TRY(exists(dir, kCommittedName))) return Proof();

  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging if the name
  // turns out to be a FIFO.
  const core::UniqueFd file(::openat(dir, name_of(kCommittedName).c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return core::fail(std::string(kDurability));
  QS_TRY(same_file(dir, kCommittedName, file.get()));
  struct stat before {};
  if (::fstat(file.get(), &before) != 0 || before.st_nlink != 1 ||
      static_cast<std::uint64_t>(before.st_size) > kProofBound)
    return core::fail(std::string(kDurability));
  auto bytes = core::read_up_to(file.get(), kProofBound + 1);
  if (!bytes || bytes->size() > kProofBound) return core::fail(std::string(kDurability));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto value = QS_TRY(parse_committed_process_proof(text));

  // Everything is looked at again after parsing, because a commit or a change during the read
  // would make the bytes unreliable.
  QS_TRY(same_file(dir, kCommittedName, file.get()));
  struct stat after {};
  if (::fstat(file.get(), &after) != 0) return core::fail(std::string(kDurability));
  struct stat folder {};
  if (::lstat(path.c_str(), &folder) != 0) return core::fail(std::string(kDurability));
  if (QS_TRY(exists(dir, kPendingName))) return core::fail(std::string(kDurability));
  // The change time is compared as well as the modification time, since a program can set the
  // latter back but doing so updates the former.
  const bool unchanged = after.st_nlink == 1 && after.st_size == before.st_size &&
                         after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                         after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
                         after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                         after.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
  const bool same_folder = S_ISDIR(folder.st_mode) && folder.st_dev == held.st_dev &&
                           folder.st_ino == held.st_ino && private_of_ours(folder);
  if (!unchanged || !same_folder) return core::fail(std::string(kDurability));
  return Proof(std::move(value));
}

// Writes the parsed value out again and demands identical text, so one value has one accepted
// form. For instance, a space after a colon parses well but is refused here.
core::Result<core::json::Value> parse_committed_process_proof(std::string_view text) {
  if (text.size() > kProofBound) return core::fail(std::string(kDurability));
  auto value = core::json::parse(text);
  if (!value) return core::fail(std::string(kDurability));
  const auto canonical = QS_TRY(terminal_identity::canonical_limited(*value, kProofBound));
  if (canonical != text) return core::fail(std::string(kDurability));
  return std::move(*value);
}

// The returned check copies the path but keeps a bare descriptor number and a reference to the
// generation, so both must outlive it.
Check custody_check(std::string path, int dir, const std::atomic<std::uint64_t>& generation,
                    std::uint64_t expected) {
  return [path = std::move(path), dir, &generation, expected]() -> core::Status {
    struct stat named {};
    struct stat held {};
    if (::lstat(path.c_str(), &named) != 0 || ::fstat(dir, &held) != 0) return durability();
    if (!S_ISDIR(named.st_mode) || named.st_ino != held.st_ino || named.st_dev != held.st_dev)
      return durability();
    if (generation.load(std::memory_order_acquire) != expected) return durability();
    if (!private_of_ours(named) || !private_of_ours(held)) return durability();
    return {};
  };
}

}  // namespace terminal_command_journal::runbook_process_retention

namespace terminal_command_journal {

// Accepts a proof only for its own execution and for exactly the events this journal holds now, so
// one built from another step or an earlier state is refused before any file is touched.
core::Status Journal::retain_runbook_process_result(
    const terminal_runbook_dispatch::RunbookExecution& execution, const Value& result,
    const std::atomic<std::uint64_t>& generation, std::uint64_t expected, core::FileLayer& files) {
  namespace r = runbook_process_retention;
  const auto events = QS_TRY(runbook_process_events());
  const auto refuse = [] { return core::fail(std::string(r::kDurability)); };
  if (execution.journal != this || events.size() != 6) return refuse();
  const Value& proof = core::json::member(result, "process_proof");
  const Value& outcome = core::json::member(proof, "outcome");
  Value list = Value::array();
  for (const auto& e : events) list.push_back(e);
  if (!core::json::equal(core::json::member(outcome, "journal"), list)) return refuse();
  const Value& prepared = core::json::member(outcome, "prepared_at");
  // Negative numbers are ruled out before the unsigned read, where -1 would turn into a huge
  // value.
  const bool whole = prepared.is_number_unsigned() ||
                     (prepared.is_number_integer() && prepared.get<std::int64_t>() >= 0);
  if (!whole || prepared.get<std::uint64_t>() != execution.authorized_at)
    return refuse();
  const auto operation = QS_TRY(hash(execution.request.to_json()));
  const Value& named = core::json::member(outcome, "operation_digest");
  if (!named.is_string() || named.get_ref<const std::string&>() != operation) return refuse();
  // Only the proof goes to disk, in the canonical form the reader later demands. The text must
  // live until persist returns, as the span points into it.
  const auto text = QS_TRY(terminal_identity::canonical_limited(proof, r::kProofBound));
  return r::persist(directory_.get(),
                    {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                    r::custody_check(folder_, directory_.get(), generation, expected), files);
}

}  // namespace terminal_command_journal
