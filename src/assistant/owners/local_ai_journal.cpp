/*
 * Stores review metadata as small JSON files and settles records that earlier work left
 * unfinished. create_for lists the folder, clears scratch files, checks each remaining record,
 * closes unfinished ones as abandoned and then adds its own, all under one process-wide lock. The
 * Journal it returns holds the path and a copy of the record; mark rewrites the file first and the
 * copy second. Both routes end in write_locked, which flushes the bytes, puts the name in place
 * and flushes the folder.
 */
#include "assistant/owners/local_ai_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include "core/fd.h"
#include "core/record.h"
#include "core/uuid.h"

namespace terminal::local_ai_journal {
namespace {

namespace rec = core::record;

// Positions match the Outcome enumerators: outcome_name indexes this table and Record::read casts
// a position back, so a new outcome must take the same place in both.
constexpr std::array<std::string_view, 6> kOutcomes = {"reviewed",  "begun",  "validated",
                                                       "cancelled", "failed", "abandoned"};
constexpr std::array<std::string_view, 9> kKeys = {
    "schema_version", "review_id",  "generation", "scope_digest", "payload_digest",
    "wire_digest",    "outcome",    "created_at", "updated_at"};
// 2^53 - 1, up to which a double holds each whole number exactly.
constexpr std::uint64_t kMaxGeneration = 9'007'199'254'740'991;

// Journal file work of this process, one at a time: a create's scan and clean-up never meets
// another journal's rewrite half way.
std::mutex& file_work() {
  static std::mutex mutex;
  return mutex;
}

std::unexpected<std::string> unavailable() { return core::fail(std::string(kUnavailable)); }

// Uppercase digits are refused, so one digest has a single accepted spelling.
bool hex64(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool unfinished(Outcome o) { return o == Outcome::reviewed || o == Outcome::begun; }

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// "<uuid>.<uuid>.tmp": the scratch name of a record "<uuid>.json".
bool scratch_name(std::string_view name) {
  // The length test (77 characters) comes before the substr calls and the index, which keeps them
  // in range for short names.
  if (!name.ends_with(".tmp") || name.size() != 36 + 1 + 36 + 4) return false;
  return core::is_uuid(name.substr(0, 36)) && name[36] == '.' && core::is_uuid(name.substr(37, 36));
}

// write() may take fewer bytes than offered, so the rest is offered again; a return of zero counts
// as failure, which keeps the loop from spinning.
core::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return unavailable();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Flushing the file does not make its directory entry durable; the link or rename needs this flush
// of the folder as well.
core::Status sync_folder(const std::string& folder) {
  core::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return unavailable();
  return {};
}

core::Result<std::string> read_small(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return unavailable();
  std::string out;
  // One byte more than the limit, so an oversized file shows itself: 4,096 bytes pass, 4,097 are
  // refused, even if the file grew after checked_file looked at its size.
  char buffer[kMaxRecordBytes + 1];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unavailable();
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > kMaxRecordBytes) return unavailable();
  }
}

// The caller must hold file_work(). create_for already does and calls this directly, since going
// through write would lock the same mutex twice.
core::Status write_locked(const std::string& path, const Record& record, bool new_file) {
  const std::string text = core::json::write(record.to_json());
  const auto dot = path.rfind(".json");
  if (dot == std::string::npos) return unavailable();
  // "<uuid>.json" becomes "<uuid>.<new uuid>.tmp", the form scratch_name recognises, so a later
  // create_for can remove it after an interruption.
  const std::string scratch = path.substr(0, dot) + "." + core::new_uuid_v4() + ".tmp";
  core::UniqueFd fd(
      ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return unavailable();
  const auto fail_and_clean = [&] {
    fd.reset();
    ::unlink(scratch.c_str());
    return unavailable();
  };
  // The contents are flushed before the record's name points at them; otherwise a crash could
  // leave the name on an incomplete file.
  if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0) return fail_and_clean();
  // After link() the file has two names; removing the scratch name brings the link count back to
  // one, which checked_file demands at the next rewrite.
  if (new_file) {
    // link() refuses an existing name, so a new record is created exclusively and whole.
    if (::link(scratch.c_str(), path.c_str()) != 0) return fail_and_clean();
    ::unlink(scratch.c_str());
  } else {
    // A rewrite needs an existing, acceptable record at the path; rename then swaps the whole file
    // in one step, so a reader sees the old text or the new.
    if (!checked_file(path) || ::rename(scratch.c_str(), path.c_str()) != 0)
      return fail_and_clean();
  }
  // A failure here is reported although the record already stands under its final name.
  QS_TRY(sync_folder(folder_of(path)));
  return {};
}

}  // namespace

std::string_view outcome_name(Outcome outcome) {
  return kOutcomes[static_cast<std::size_t>(outcome)];
}

core::Result<Record> Record::read(const core::json::Value& value) {
  rec::Reader r(value, "struct Record", kKeys);
  Record out;
  out.schema_version = r.required("schema_version", rec::as_u8);
  out.review_id = r.string("review_id");
  out.generation = r.u64("generation");
  out.scope_digest = r.string("scope_digest");
  out.payload_digest = r.string("payload_digest");
  out.wire_digest = r.string("wire_digest");
  const std::string outcome = r.string("outcome");
  out.created_at = r.i64("created_at");
  out.updated_at = r.i64("updated_at");
  // The position found is the enum value: "validated" is at index 2 and becomes
  // Outcome::validated. An unknown word is refused instead of keeping the default, reviewed.
  const auto found = std::ranges::find(kOutcomes, outcome);
  if (found == kOutcomes.end())
    r.refuse("outcome", "unknown outcome");
  else
    out.outcome = static_cast<Outcome>(found - kOutcomes.begin());
  return r.finish(std::move(out));
}

core::json::Value Record::to_json() const {
  core::json::Value out = core::json::Value::object();
  out["schema_version"] = schema_version;
  out["review_id"] = review_id;
  out["generation"] = generation;
  out["scope_digest"] = scope_digest;
  out["payload_digest"] = payload_digest;
  out["wire_digest"] = wire_digest;
  // Stored as a word, so files on disk do not depend on the enum's numbers.
  out["outcome"] = std::string(outcome_name(outcome));
  out["created_at"] = created_at;
  out["updated_at"] = updated_at;
  return out;
}

Clock system_clock() {
  return []() -> std::optional<std::int64_t> {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    if (seconds < 0) return std::nullopt;
    return seconds;
  };
}

// lstat looks at the path itself, so a symbolic link fails the regular-file test whatever it
// points to. Mode 0600 passes; 0640 fails on the group bit.
core::Status checked_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes)
    return unavailable();
  return {};
}

core::Status write(const std::string& path, const Record& record, bool new_file) {
  std::lock_guard lock(file_work());
  return write_locked(path, record, new_file);
}

core::Result<Journal> Journal::create_for(const std::string& folder,
                                          const capture_keys::ScopeNames& scope,
                                          const Ticket& ticket, std::string_view payload_digest,
                                          std::string_view wire_digest, Clock clock) {
  // Generation 0 is refused too. Ticket and digests are checked before the folder is touched, so a
  // bad argument leaves nothing on disk.
  if (!hex64(ticket.review_id) || ticket.generation < 1 || ticket.generation > kMaxGeneration)
    return core::fail(std::string(kTicketInvalid));
  if (!hex64(payload_digest) || !hex64(wire_digest)) return unavailable();
  QS_TRY(capture_keys::ensure_private_directory(folder));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return unavailable();

  std::lock_guard lock(file_work());
  std::vector<std::string> names;
  {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return unavailable();
    // readdir returns null both at the end and on an error; a cleared errno is what tells them
    // apart afterwards.
    errno = 0;
    // Stops at 257 names, two past kMaxRecords, so an overfull folder costs a bounded amount of
    // work.
    while (names.size() < kMaxRecords + 2) {
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) return unavailable();
  }
  // What an interrupted write left behind is removed first (a record linked into place just
  // before the end still shares its scratch name's inode), not kept as a foreign file for ever.
  std::erase_if(names, [&](const std::string& name) {
    const std::string path = folder + "/" + name;
    struct stat entry {};
    // A name leaves the list only once its file is really gone; a scratch file that could not be
    // removed stays listed and makes the checks below refuse.
    return scratch_name(name) && ::lstat(path.c_str(), &entry) == 0 && S_ISREG(entry.st_mode) &&
           entry.st_uid == ::geteuid() && ::unlink(path.c_str()) == 0;
  });
  std::size_t count = 0;
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    ++count;
    // One unacceptable entry, be it a foreign file, a subfolder or a damaged record, refuses the
    // whole create instead of being skipped.
    QS_TRY(checked_file(path));
    if (!name.ends_with(".json")) return unavailable();
    const std::string text = QS_TRY(read_small(path));
    auto value = core::json::parse(text);
    if (!value) return unavailable();
    auto record = Record::read(*value);
    // Record::read checks the shape and the outcome word but not the version or digests, so those
    // are tested here.
    if (!record || record->schema_version != 1 || !hex64(record->review_id) ||
        !hex64(record->scope_digest) || !hex64(record->payload_digest) ||
        !hex64(record->wire_digest))
      return unavailable();
    // Closes a record still at reviewed or begun: a "begun" one becomes "abandoned" with a new
    // updated_at and its old created_at. Final outcomes are left untouched.
    if (unfinished(record->outcome)) {
      const auto t = clock();
      if (!t) return unavailable();
      record->outcome = Outcome::abandoned;
      record->updated_at = *t;
      QS_TRY(write_locked(path, *record, false));
    }
  }
  // With 255 records the create goes ahead and adds the 256th; the next call counts 256 and
  // refuses. Scratch files cleared above do not count.
  if (count > kMaxRecords) return core::fail(std::string(kRetentionFull));

  const auto t = clock();
  if (!t) return unavailable();
  // Read before the record is built: an early return from inside a braced initializer skips
  // the destructors of the members already made.
  auto scope_digest = QS_TRY(capture_keys::account(scope));
  Record record{.schema_version = 1,
                .review_id = ticket.review_id,
                .generation = ticket.generation,
                .scope_digest = std::move(scope_digest),
                .payload_digest = std::string(payload_digest),
                .wire_digest = std::string(wire_digest),
                .outcome = Outcome::reviewed,
                .created_at = *t,
                .updated_at = *t};
  // The name is a fresh UUID, not the review id, so a second record for the same review does not
  // collide with the first.
  const std::string path = folder + "/" + core::new_uuid_v4() + ".json";
  QS_TRY(write_locked(path, record, true));
  return Journal(path, std::move(record), std::move(clock));
}

// A moved-from journal has an empty path and does nothing here, so the record is closed by the
// object that now holds it.
Journal::~Journal() {
  if (!path_.empty() && unfinished(record_.outcome)) (void)mark(Outcome::cancelled);
}

core::Status Journal::mark(Outcome outcome) {
  if (!unfinished(record_.outcome)) return unavailable();
  // The clock first: a clock failure changes nothing, in memory or on disk.
  const auto t = clock_();
  if (!t) return unavailable();
  // Changes are made on a copy and adopted after the write succeeds. If the write fails, record_
  // keeps its unfinished outcome, so mark can be tried again and the destructor still tries to
  // cancel.
  Record next = record_;
  next.outcome = outcome;
  next.updated_at = *t;
  QS_TRY(write(path_, next, false));
  record_ = std::move(next);
  return {};
}

}  // namespace terminal::local_ai_journal
