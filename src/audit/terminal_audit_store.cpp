/*
 * Keeps the latest accepted witness in a folder as "current.json", and in the credential store a
 * short mark with its digest and position, so that a replaced or older cache file is noticed.
 * WitnessStore::open loads both and checks them against each other; `retain` moves them forward by
 * storing the new mark, writing "pending.json" and renaming it over "current.json". A stop in
 * between can leave "pending.json" behind, which makes the next open refuse. Recovery then checks
 * that file against the mark, shows the caller a view with a review token, and finishes the rename
 * once the token is handed back.
 */
#include "audit/terminal_audit_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "commands/terminal_command_journal.h"
#include "commands/terminal_grant_store.h"
#include "core/record.h"
#include "core/utf8.h"
#include "identity/terminal_identity.h"
#include "platform/private_files.h"

namespace terminal_audit_store {
namespace {

namespace record = core::record;
namespace v = terminal_audit_verify;

std::unexpected<std::string> fail(std::string_view sentence) {
  return core::fail(std::string(sentence));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text_of(const core::SecretBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Value optional_text(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

std::string join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  out += '/';
  out += name;
  return out;
}

// Whether anything is at the path, not following a link; an error other than absence counts
// as something being there.
bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// A folder holding nothing but an empty "state.lock": what an earlier first open leaves behind
// when it stopped before the empty mark was stored. Such a folder is still new.
bool only_empty_lock(const std::string& folder, int lock_fd) {
  struct stat st {};
  // A lock file with bytes in it was not left by a first open, which creates it empty, so the
  // folder does not count as new.
  if (::fstat(lock_fd, &st) != 0 || st.st_size != 0) return false;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool only = true;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == "state.lock") continue;
    only = false;
    break;
  }
  ::closedir(dir);
  return only;
}

// The one text form of a mark: it is what gets stored, what a read-back is compared with, and what
// `parse_mark` demands byte for byte.
core::Result<std::string> mark_text(const Mark& mark) {
  return terminal_identity::canonical_limited(mark.to_json(), v::kSignedBound);
}

core::Result<platform::FileLock> lock_folder(const std::string& folder, bool create) {
  const std::string path = join(folder, "state.lock");
  // Starts out as an error, so that without `create` the next step goes straight to opening an
  // existing file. With `create`, a failed creation, such as when the file is already there, falls
  // through to the same step.
  core::Result<core::UniqueFd> fd = std::unexpected(std::string());
  if (create) fd = terminal_command_journal::open_file(path, true, true);
  if (!fd) fd = QS_TRY(terminal_command_journal::open_file(path, false, true));
  auto lock = platform::try_lock(std::move(*fd));
  if (!lock) return fail(kAlreadyActive);
  return std::move(*lock);
}

core::Status write_fully(core::FileLayer& files, int fd, std::string_view text) {
  auto rest = bytes_of(text);
  while (!rest.empty()) {
    auto n = files.write(fd, rest);
    // A write may take only part of the text, so the loop goes on with the rest; a count of zero
    // is a failure, as it would otherwise loop for ever. The empty sentence never reaches the
    // user: callers put their own in its place.
    if (!n || *n == 0) return fail("");
    rest = rest.subspan(*n);
  }
  return {};
}

// The trust digest of the last manifest and its version, of a verified history.
struct Tip {
  std::uint64_t version;
  std::string digest;
};
// The history must not be empty, as `back` has no defined result then; callers refuse an empty one
// first.
Tip tip(const v::TrustHistory& history) {
  return {history.back().manifest.version, history.back().digest};
}

}  // namespace

// ---- Mark ---------------------------------------------------------------------------------------

Mark Mark::empty(const Scope& scope, std::string actor_id, Stream stream) {
  // Besides being the mark of a new store, this serves as the expected identity in `parse_mark`,
  // which compares only its scope, actor and stream.
  return Mark{.scope = scope, .actor_id = std::move(actor_id), .stream = stream};
}

core::Result<Mark> Mark::read(const Value& value) {
  record::Reader r(value, "struct Mark",
                   {"schema_version", "scope", "actor_id", "stream", "witness_digest", "sequence",
                    "head_hash", "trust_version", "trust_digest", "checkpoint_at", "observed_at"},
                   {.forms = record::Forms::object_only});
  Mark m;
  m.schema_version = r.u32("schema_version");
  m.scope = r.required("scope", &Scope::read);
  m.actor_id = r.string("actor_id");
  m.stream = r.required("stream", v::read_stream);
  m.witness_digest = r.optional("witness_digest", record::as_string);
  m.sequence = r.u64("sequence");
  m.head_hash = r.optional("head_hash", record::as_string);
  m.trust_version = r.u64("trust_version");
  m.trust_digest = r.optional("trust_digest", record::as_string);
  m.checkpoint_at = r.u64("checkpoint_at");
  m.observed_at = r.u64("observed_at");
  return r.finish(std::move(m));
}

Value Mark::to_json() const {
  Value out = Value::object();
  out["schema_version"] = schema_version;
  out["scope"] = scope.to_json();
  out["actor_id"] = actor_id;
  out["stream"] = v::stream_name(stream);
  out["witness_digest"] = optional_text(witness_digest);
  out["sequence"] = sequence;
  out["head_hash"] = optional_text(head_hash);
  out["trust_version"] = trust_version;
  out["trust_digest"] = optional_text(trust_digest);
  out["checkpoint_at"] = checkpoint_at;
  out["observed_at"] = observed_at;
  return out;
}

core::Result<std::string> witness_namespace(std::string_view origin, std::string_view actor_id,
                                            const Scope& scope, Stream stream) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  Value array = Value::array({Value(std::string(origin)), Value(std::string(actor_id)),
                              scope.to_json(), Value(v::stream_name(stream))});
  return v::hash(array);
}

// ---- Readers ----------------------------------------------------------------------------------

core::Result<Mark> parse_mark(std::string_view bytes, const Mark& expected) {
  if (bytes.size() > kMarkBytes) return fail(kProtectedInvalid);
  auto mark = v::from_text<Mark>(bytes);
  if (!mark) return fail(kProtectedInvalid);
  // A mark that parses but belongs to another scope, actor or stream is refused, so one stored
  // under the wrong account cannot vouch for this folder.
  if (mark->schema_version != 1 || mark->scope != expected.scope ||
      mark->actor_id != expected.actor_id || mark->stream != expected.stream)
    return fail(kProtectedChanged);
  // Parsing accepts more than one spelling of the same values, such as extra spaces, so the mark
  // is written out again and must give the very bytes that were read.
  if (QS_TRY(mark_text(*mark)) != bytes) return fail(kProtectedChanged);
  return std::move(*mark);
}

core::Result<std::string> read_cache(const std::string& path) {
  auto fd = QS_TRY(terminal_command_journal::open_file(path, false, false));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(kCacheUnreadable);
  if (static_cast<std::uint64_t>(st.st_size) > kCacheBytes) return fail(kCacheLimit);
  // The size from fstat can be out of date by now. Asking for one byte more than the limit shows a
  // file that has grown: exactly kCacheBytes passes, kCacheBytes + 1 is refused.
  auto bytes = core::read_up_to(fd.get(), kCacheBytes + 1);
  if (!bytes) return fail(kCacheUnreadable);
  if (bytes->size() > kCacheBytes) return fail(kCacheLimit);
  std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!core::utf8::is_valid(text)) return fail(kCacheUnreadable);
  return text;
}

// Only a missing file gives an empty optional; other errors fail, so that an unreadable cache is
// not taken for an absent one. Since lstat does not follow links, a dangling link counts as
// present and goes on to `read_cache`.
core::Result<std::optional<std::string>> optional_cache(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(kCacheUnavailable);
  }
  return std::optional<std::string>(QS_TRY(read_cache(path)));
}

core::Result<Witness> checked_cache(std::string_view text, const Mark& mark, const Pins& pins) {
  auto witness = v::from_text<Witness>(text);
  if (!witness) return fail(kCacheInvalid);
  if (witness->source != "native_store") return fail(kSourceInvalid);
  const auto canonical = QS_TRY(terminal_identity::canonical_limited(witness->to_json(), kCacheBytes));
  // The digest in the mark ties the file to the credential store: a witness that is valid in
  // itself but was not the one last saved fails here. A mark without a digest matches no file.
  if (canonical != text || !mark.witness_digest || *mark.witness_digest != v::text_hash(text))
    return fail(kCacheReplaced);
  const auto checked = QS_TRY(v::verify_witness(*witness, pins, mark.scope, mark.stream));
  if (checked.history.empty()) return fail(kTrustInvalid);
  const auto& c = checked.checkpoint;
  const Tip last = tip(checked.history);
  // The mark repeats values that the witness also carries. Each must agree with what verification
  // worked out, so that the later rollback checks in `retain`, which look only at the mark, speak
  // for the cached witness too.
  if (c.sequence != mark.sequence || c.head_hash != mark.head_hash ||
      c.issued_at != mark.checkpoint_at || witness->observed_at != mark.observed_at ||
      last.version != mark.trust_version || mark.trust_digest != last.digest)
    return fail(kMarkChanged);
  return std::move(*witness);
}

// Syncing a file does not by itself make its name in the folder durable; after a creation or
// rename the folder has to be synced as well.
core::Status sync_directory(const std::string& folder, core::FileLayer& files) {
  auto dir = files.open_directory(AT_FDCWD, folder);
  if (!dir || !files.sync(dir->get())) return fail(kDirectoryDurability);
  return {};
}

// ---- Store --------------------------------------------------------------------------------------

core::Result<WitnessStore> WitnessStore::open(Backing backing, const Location& where,
                                              const Pins& pins) {
  auto entry = platform::CredentialEntry::open(backing.credentials, {where.service, where.account});
  if (!entry) return fail(kKeystoreUnavailable);
  // Taken before the folder is made: further down it decides whether a missing mark means a new
  // store or a lost one.
  const bool existed = present(where.folder);
  // The two files a first open makes go through the file layer, so that a stop after either
  // can be tested; what they leave behind still opens as a new store (see only_empty_lock).
  core::FileLayer& files = backing.files;
  if (!existed) {
    auto made = files.make_directory(AT_FDCWD, where.folder, 0700);
    // EEXIST is no failure, since another process may have made the folder after the check above;
    // the ownership check that follows applies either way.
    if (!made && made.error() != EEXIST) return fail("Grant cache unavailable.");
  }
  QS_TRY(terminal_grant_store::owned_directory(where.folder));
  if (!present(join(where.folder, "state.lock"))) {
    auto dir = files.open_directory(AT_FDCWD, where.folder);
    auto made = dir ? files.create_exclusive(dir->get(), "state.lock", 0600)
                    : std::unexpected(dir.error());
    if (!made && made.error() != EEXIST) return fail("Command journal file unavailable.");
  }
  auto lock = QS_TRY(lock_folder(where.folder, true));
  // Looked for only once the lock is held, because another holder's save in progress also has a
  // "pending.json" for a while.
  if (present(join(where.folder, "pending.json"))) return fail(kInterrupted);

  const Mark empty = Mark::empty(where.scope, where.actor_id, where.stream);
  Mark mark = empty;
  bool fresh = false;
  auto secret = entry->get();
  if (secret) {
    mark = QS_TRY(parse_mark(text_of(*secret), empty));
  } else if (secret.error().missing()) {
    // Files without a mark mean that the protected half is gone. Starting afresh would forget how
    // far the trail had been seen, so only a folder that was absent or holds just the empty lock
    // may begin with an empty mark.
    if (existed && !only_empty_lock(where.folder, lock.fd())) return fail(kProtectedMissing);
    fresh = true;
  } else {
    return fail(kLocked);
  }

  std::optional<Witness> cached;
  const std::string current = join(where.folder, "current.json");
  if (!mark.witness_digest) {
    // No digest means that nothing was ever retained, so the other values must be zero or absent
    // and there must be no "current.json". A leftover of either kind shows that the two halves do
    // not belong together.
    if (mark.sequence != 0 || mark.trust_version != 0 || mark.checkpoint_at != 0 ||
        mark.observed_at != 0 || mark.head_hash || mark.trust_digest || present(current))
      return fail(kDisagreement);
  } else {
    const auto text = QS_TRY(read_cache(current));
    cached = QS_TRY(checked_cache(text, mark, pins));
  }

  WitnessStore store(backing, std::move(*entry), std::move(lock));
  store.folder_ = where.folder;
  store.mark_ = std::move(mark);
  store.cached_ = std::move(cached);
  // Stored last, after the checks have passed. From then on the mark exists, and a later open that
  // finds it missing in a folder with other contents refuses.
  if (fresh) QS_TRY(store.write_mark(store.mark_));
  return store;
}

// A successful `set` is not taken as proof: the entry is read back and compared byte for byte, and
// the caller goes on only when the store returns exactly what was given.
core::Status WitnessStore::write_mark(const Mark& mark) {
  const auto text = QS_TRY(mark_text(mark));
  if (!entry_.set(bytes_of(text))) return fail(kNotSaved);
  auto back = entry_.get();
  if (!back) return fail(kReadbackFailed);
  if (text_of(*back) != text) return fail(kReadbackMismatch);
  return {};
}

// Accepts a witness only if it continues from the stored mark, then saves it in two places that
// cannot change together. The mark goes first and the file second, so an interrupted save can be
// recognised by a mark that matches "pending.json".
core::Status WitnessStore::retain(Witness witness, const Pins& pins) {
  if (commit_uncertain_) return fail(kUncertain);
  if (witness.source != "native_store") return fail(kImported);
  const auto checked = QS_TRY(v::verify_witness(witness, pins, mark_.scope, mark_.stream));
  if (checked.history.empty()) return fail(kTrustInvalid);
  const auto text = QS_TRY(terminal_identity::canonical_limited(witness.to_json(), kCacheBytes));

  const Mark& m = mark_;
  const auto& c = checked.checkpoint;
  const Tip last = tip(checked.history);
  // Nothing may go backwards. With a mark at sequence 40, a checkpoint at 39 is refused, one at 40
  // needs the same head hash, and 41 passes this part; times may stay equal. The trust version
  // follows the same pattern, with its digest in place of the head hash.
  bool ok = c.sequence >= m.sequence && (c.sequence != m.sequence || c.head_hash == m.head_hash) &&
            c.issued_at >= m.checkpoint_at && witness.observed_at >= m.observed_at &&
            last.version >= m.trust_version &&
            (last.version != m.trust_version || m.trust_digest == last.digest);
  // A newer trust history must also contain the manifest seen before, at its old place. For a mark
  // at version 3 and a history of 5, the digest at index 2 must equal the stored one, so a history
  // that branched off earlier is refused although its version is higher.
  if (ok && m.trust_version > 0)
    ok = checked.history.size() >= m.trust_version &&
         m.trust_digest == checked.history[m.trust_version - 1].digest;
  if (!ok) return fail(kRollback);

  Mark next{.schema_version = 1,
            .scope = m.scope,
            .actor_id = m.actor_id,
            .stream = m.stream,
            .witness_digest = v::text_hash(text),
            .sequence = c.sequence,
            .head_hash = c.head_hash,
            .trust_version = last.version,
            .trust_digest = last.digest,
            .checkpoint_at = c.issued_at,
            .observed_at = witness.observed_at};

  // Cleared only at the very end. After a failure on the way this object cannot tell what is
  // stored, so later calls of `retain` are refused and the store has to be opened again.
  commit_uncertain_ = true;
  // Until "pending.json" exists, a stored mark ahead of "current.json" could never be
  // recovered; so a failure before that point puts the previous mark back (read back too).
  if (auto written = write_mark(next); !written) {
    (void)write_mark(mark_);
    return written;
  }
  if (auto committed = commit(text); !committed) return committed;
  // Replaced only after the commit, because `commit` still needs the previous mark in `mark_` to
  // put it back if "pending.json" cannot be created.
  mark_ = std::move(next);
  cached_ = std::move(witness);
  commit_uncertain_ = false;
  return {};
}

core::Status WitnessStore::commit(const std::string& text) {
  core::FileLayer& files = *files_;
  auto dir = files.open_directory(AT_FDCWD, folder_);
  // Exclusive creation never writes into an existing file, so a "pending.json" left by another
  // save is not overwritten.
  auto fd = dir ? files.create_exclusive(dir->get(), "pending.json", 0600)
                : std::unexpected(dir.error());
  if (fd) {
    if (auto owned = platform::check_owned_file(fd->get()); !owned) fd = std::unexpected(EPERM);
  }
  if (!fd) {
    (void)write_mark(mark_);
    // The private-file opener's sentences, as an exclusive creation reports them.
    if (fd.error() == EPERM) return fail("Command journal permissions invalid.");
    return fail("Command journal file unavailable.");
  }
  // From here on the previous mark is not put back, since "pending.json" now exists. The contents
  // are synced before the rename, or a power loss could leave "current.json" under its final name
  // with incomplete data.
  if (!write_fully(files, fd->get(), text) || !files.sync(fd->get())) return fail(kCacheDurability);
  fd->reset();
  // The rename replaces the old cache in one step, so a reader finds either the whole previous
  // text or the whole new one. The folder sync after it makes the change of name last.
  if (!files.rename(dir->get(), "pending.json", "current.json")) return fail(kCacheCommit);
  auto synced = files.sync(dir->get());
  if (!synced) return fail(kDirectoryDurability);
  return {};
}

// ---- Recovery -----------------------------------------------------------------------------------

Value RecoveryView::to_json() const {
  Value out = Value::object();
  out["review_token"] = review_token;
  out["sequence"] = sequence;
  out["checkpoint_at"] = checkpoint_at;
  out["observed_at"] = observed_at;
  out["previous_cache_present"] = previous_cache_present;
  out["completed"] = completed;
  return out;
}

core::Result<Recovery> Recovery::open(Backing backing, const Location& where, const Pins& pins) {
  auto entry = platform::CredentialEntry::open(backing.credentials, {where.service, where.account});
  if (!entry) return fail(kKeystoreUnavailable);
  QS_TRY(v::validate_pins(pins));
  struct stat st {};
  // Recovery creates nothing: a missing folder, lock file or mark ends it, as there is then no
  // interrupted save to finish.
  if (::lstat(where.folder.c_str(), &st) != 0) return fail(kNoRecovery);
  QS_TRY(terminal_grant_store::owned_directory(where.folder));
  auto lock = QS_TRY(lock_folder(where.folder, false));
  auto secret = entry->get();
  if (!secret) return fail(kRecoveryKeystore);
  const std::string protected_text = text_of(*secret);
  const Mark mark = QS_TRY(parse_mark(protected_text, Mark::empty(where.scope, where.actor_id,
                                                                  where.stream)));
  if (!mark.witness_digest) return fail(kNoObservation);
  auto pending = QS_TRY(read_cache(join(where.folder, "pending.json")));
  // The pending file must be the exact witness that the stored mark names. A save stopped before
  // the rename leaves this state: new mark, new "pending.json", old "current.json".
  QS_TRY(checked_cache(pending, mark, pins));
  // The previous cache is read but not compared with the mark, which already describes the newer
  // witness. It is kept to be preserved later and to detect changes.
  auto previous = QS_TRY(optional_cache(join(where.folder, "current.json")));
  // The token covers the mark, the pending text and the previous text, with null for no previous
  // file. If one of them differs at the next open, the token differs too, and an approval given
  // for the earlier state no longer fits.
  Value token = Value::array({Value("audit-witness-interrupted-save-v1"),
                              Value(v::text_hash(protected_text)), Value(v::text_hash(pending)),
                              previous ? Value(v::text_hash(*previous)) : Value(nullptr)});
  auto review_token = QS_TRY(v::hash(token));

  Recovery out(backing, std::move(*entry), std::move(lock));
  out.folder_ = where.folder;
  out.protected_text_ = protected_text;
  out.pending_text_ = std::move(pending);
  out.review_token_ = std::move(review_token);
  out.sequence_ = mark.sequence;
  out.checkpoint_at_ = mark.checkpoint_at;
  out.observed_at_ = mark.observed_at;
  out.previous_text_ = std::move(previous);
  return out;
}

RecoveryView Recovery::view() const {
  return {.review_token = review_token_,
          .sequence = sequence_,
          .checkpoint_at = checkpoint_at_,
          .observed_at = observed_at_,
          .previous_cache_present = previous_text_.has_value(),
          .completed = completed_};
}

// Reads all three stored texts again and compares them whole with those taken at `open`. A
// "current.json" that has appeared or vanished since then counts as a change too.
core::Status Recovery::unchanged() const {
  auto secret = entry_.get();
  if (!secret) return fail(kBecameUnavailable);
  if (text_of(*secret) != protected_text_) return fail(kStateChanged);
  if (QS_TRY(read_cache(join(folder_, "pending.json"))) != pending_text_) return fail(kStateChanged);
  if (QS_TRY(optional_cache(join(folder_, "current.json"))) != previous_text_)
    return fail(kStateChanged);
  return {};
}

core::Result<RecoveryView> Recovery::complete(Recovery recovery, std::string_view token,
                                              const CurrentCheck& current) {
  // The recovery is taken by value and ends with this call, whatever the result; another attempt
  // has to start from `open`.
  Recovery r = std::move(recovery);
  core::FileLayer& files = *r.files_;
  if (token != r.review_token_) return fail(kReviewChanged);
  QS_TRY(current());
  QS_TRY(r.unchanged());
  auto dir = files.open_directory(AT_FDCWD, r.folder_);
  if (!dir) return fail(kDirectoryDurability);
  if (r.previous_text_) {
    // The name carries the review token, so a repeated attempt on the same state finds its own
    // earlier copy instead of making another.
    const std::string name = "recovery-" + r.review_token_ + "-previous.json";
    const std::string path = join(r.folder_, name);
    if (!present(path)) {
      auto fd = files.create_exclusive(dir->get(), name, 0600);
      if (!fd) return fail("Command journal file unavailable.");
      if (!platform::check_owned_file(fd->get())) return fail("Command journal permissions invalid.");
      if (!write_fully(files, fd->get(), *r.previous_text_) || !files.sync(fd->get()))
        return fail(kPreservationDurability);
    } else {
      const auto found = QS_TRY(read_cache(path));
      // A shorter copy that the previous text starts with is one an earlier completion stopped
      // writing: finish it rather than leave the recovery refused for ever. Bytes are only
      // added, never changed.
      if (found.size() >= r.previous_text_->size() || !r.previous_text_->starts_with(found)) {
        // With a previous text of 10 bytes, a found copy of 12 bytes, or of 4 that differ, is
        // refused here; an identical one of 10 passes and is only synced; 4 matching bytes skip
        // this block and get the missing 6 appended.
        if (found != *r.previous_text_) return fail(kPreservationConflict);
      }
      auto fd = QS_TRY(terminal_command_journal::open_file(path, false, found != *r.previous_text_));
      if (found != *r.previous_text_) {
        // The end of the file must still lie where the read stopped. If the file has changed
        // length since, appending would leave a gap or doubled bytes, so it fails instead.
        if (::lseek(fd.get(), 0, SEEK_END) != static_cast<off_t>(found.size()) ||
            !write_fully(files, fd.get(), std::string_view(*r.previous_text_).substr(found.size())))
          return fail(kPreservationDurability);
      }
      // Synced even when nothing was added, since an earlier attempt may have written the whole
      // copy and stopped before its sync.
      if (!files.sync(fd.get())) return fail(kPreservationDurability);
    }
    // The copy's name must be durable before the rename below, which removes the previous text
    // from "current.json".
    if (!files.sync(dir->get())) return fail(kDirectoryDurability);
  }
  // Both checks are repeated because preserving the copy took time; this is the last point at
  // which stopping leaves "current.json" as it was.
  QS_TRY(current());
  QS_TRY(r.unchanged());
  {
    // The interrupted save may have stopped between writing and syncing, so the pending contents
    // are synced here before they take the final name.
    auto fd = QS_TRY(terminal_command_journal::open_file(join(r.folder_, "pending.json"), false,
                                                         false));
    if (!files.sync(fd.get())) return fail(kPendingDurability);
  }
  if (!files.rename(dir->get(), "pending.json", "current.json")) return fail(kRecoveryCommit);
  if (!files.sync(dir->get())) return fail(kDirectoryDurability);
  // A failure here only withholds the completed view: the rename has been done and is not undone.
  QS_TRY(current());
  r.completed_ = true;
  return r.view();
}

}  // namespace terminal_audit_store
