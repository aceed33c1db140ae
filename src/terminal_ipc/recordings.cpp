/*
 * Lists, searches, pages and shows the recordings of one workspace. A command checks its arguments
 * and starts a blocking worker, in which read_worker finds the folder and key, runs the read,
 * wipes the key and compares the account generation before the answer is released. The three reads
 * of a single recording go through scan_one, which checks the binding and then feeds each record
 * to their visitor. The catalog first lists the folder within a scan budget and shows a recording
 * that fails verification as an invalid row. The path and account helpers also serve the export
 * and storage workers.
 */
#include "terminal_ipc/recordings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "core/uuid.h"
#include "terminal/capture/capture_keys.h"
#include "terminal/capture/capture_search.h"
#include "terminal/capture/capture_store.h"

namespace terminal::ipc {

using namespace recording_sentences;
namespace {

using capture_crypto::RecordHeader;
using capture_crypto::RecordKind;
using capture_crypto::WrapBinding;
using capture_store::kCommandFileLimit;

// Stripped by recording_id_of and appended by recording_path, so listing and opening agree on the
// file name.
constexpr std::string_view kSuffix = ".orec";
constexpr std::string_view kSnapshotBasis = "consented_output_only";

// Gives visitor lambdas an error of their declared type, core::Status, from a plain sentence.
core::Status fail(std::string_view sentence) { return core::fail(std::string(sentence)); }

// A recording file name: "{uuid}.orec" with the id in any of its text forms. The id is kept
// exactly as written. (A name whose stem parses as a UUID is ASCII, hence valid UTF-8.)
std::optional<std::string> recording_id_of(std::string_view name) {
  // `<=` also refuses a name that is nothing but the suffix, whose stem would be empty.
  // "notes.orec" gets past this line and is dropped by the UUID test.
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  if (!core::is_uuid(stem)) return std::nullopt;
  return std::string(stem);
}

// Compares the workspace identity only. Session and account generation are left out, so recordings
// of other sessions in the workspace match; callers compare the recording id themselves.
bool same_scope(const WrapBinding& recorded, const terminal::Binding& caller) {
  return recorded.origin == caller.origin && recorded.owner_id == caller.owner_id &&
         recorded.tenant_id == caller.tenant_id && recorded.workspace_id == caller.workspace_id;
}

const char* verification(bool complete) { return complete ? "complete" : "incomplete"; }

// Folder entries the catalog will read, after the budget.
struct Listed {
  std::string recording_id;
  std::string path;
  // Taken from the directory listing, before the file is opened; the catalog reports it as
  // "file_bytes".
  std::uint64_t size = 0;
};

// Collects the recordings of a folder with their sizes, sorted by id. A missing folder gives an
// empty list. Any other trouble, including a single entry that breaks a rule, fails the whole
// listing.
core::Result<std::vector<Listed>> list_recordings(const std::string& folder) {
  struct stat st {};
  // lstat does not follow a link, so a symbolic link in place of the folder fails the directory
  // test below.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<Listed>{};
    return core::fail("Recording directory unavailable.");
  }
  if (!S_ISDIR(st.st_mode)) return core::fail("Recording directory unavailable.");
  // The path could be replaced between lstat and open, so O_DIRECTORY and O_NOFOLLOW enforce the
  // same rule on what is really opened.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::fail("Recording directory unavailable.");
  DIR* dir = ::fdopendir(fd);
  // fdopendir owns the descriptor only when it succeeds; on failure it still has to be closed by
  // hand.
  if (dir == nullptr) {
    ::close(fd);
    return core::fail("Recording directory unavailable.");
  }
  // Closes the stream, and with it the descriptor, on each return below.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};

  std::vector<Listed> listed;
  std::uint64_t total = 0;
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it has
    // to be zero before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return core::fail("Recording directory unavailable.");
      break;
    }
    auto id = recording_id_of(entry->d_name);
    // Other files are skipped silently, but an entry named like a recording must pass the checks
    // that follow.
    if (!id) continue;
    struct stat file {};
    // Looks the entry up relative to the open directory instead of by path, and sees a link as a
    // link, which the regular-file test then refuses.
    if (::fstatat(::dirfd(dir), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0)
      return core::fail("Recording file unavailable.");
    if (!S_ISREG(file.st_mode)) return core::fail("Recording file type invalid.");
    const auto size = static_cast<std::uint64_t>(file.st_size);
    // The budget is settled from sizes alone, before any recording is read. The sum is tested for
    // overflow first, since a wrapped total could look small.
    if (size > kCatalogFileLimit || __builtin_add_overflow(total, size, &total) ||
        total > kCatalogTotalLimit)
      return core::fail("Recording catalog exceeds scan budget.");
    listed.push_back({std::move(*id), folder + "/" + entry->d_name, size});
    // Tested after the push, so exactly kCatalogMaxFiles recordings are accepted and one more
    // fails.
    if (listed.size() > kCatalogMaxFiles)
      return core::fail("Recording catalog exceeds scan budget.");
  }
  // readdir promises no order; sorting makes the listing repeatable. Ids compare as text, so an
  // upper-case letter sorts before its lower-case form.
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    return a.recording_id < b.recording_id;
  });
  return listed;
}

// Builds the catalog row of one recording. A failure does not reach the caller as an error: it
// gives the short "invalid" row, so one bad recording does not hide the others.
Json catalog_entry(const Listed& file, std::span<const std::uint8_t> key,
                   const terminal::Binding& caller) {
  Json invalid = {
      {"recording_id", file.recording_id}, {"verification", "invalid"}, {"file_bytes", file.size}};
  auto recorded = capture_store::peek_binding(file.path, kCommandFileLimit);
  // The null test has to come first, because the other two read `*recorded`. The id must equal the
  // file name's stem as written, so a renamed recording shows as invalid.
  if (!recorded || !same_scope(*recorded, caller) || recorded->recording_id != file.recording_id)
    return invalid;

  std::uint64_t output_bytes = 0, gaps = 0, snapshots = 0, first_ms = 0, last_ms = 0;
  bool first = true;
  // The visitor adds up the totals while the scan runs. They are used only if the scan succeeds;
  // otherwise the short row is returned and they are dropped.
  auto scanned = capture_store::scan_verified(
      file.path, key, *recorded, kCommandFileLimit,
      [&](const RecordHeader& h, std::span<const std::uint8_t>) -> core::Status {
        switch (h.kind) {
          case RecordKind::output:
            // A record covers the bytes from start to end offset: one from 100 to 164 adds 64 to
            // the total.
            if (__builtin_add_overflow(output_bytes, h.end_offset - h.start_offset, &output_bytes))
              return fail("Recording byte count invalid.");
            break;
          case RecordKind::snapshot:
            ++snapshots;
            break;
          case RecordKind::gap:
            ++gaps;
            break;
          case RecordKind::end:
            break;
        }
        // The times follow record order, not size: records at 1000, 1500 and 1200 give first 1000
        // and last 1200. Without any record both stay 0.
        if (first) first_ms = h.wall_time_ms;
        first = false;
        last_ms = h.wall_time_ms;
        return {};
      });
  if (!scanned) return invalid;
  // A recording that was not finished still gets the full row, with "incomplete" as its
  // verification.
  return {{"recording_id", file.recording_id},
          {"session_id", recorded->session_id},
          {"verification", verification(scanned->complete)},
          {"events", scanned->events},
          {"output_bytes", output_bytes},
          {"gaps", gaps},
          {"snapshots", snapshots},
          {"first_time_ms", first_ms},
          {"last_time_ms", last_ms},
          {"file_bytes", file.size}};
}

// The common head of the three single-recording reads: peek, scope, whole verified scan.
struct Scanned {
  WrapBinding recorded;
  capture_store::ScanResult result;
};
// Visitors gather their results while the scan runs, so callers must use these only after this
// function has succeeded. They do so by leaving through QS_TRY on an error.
core::Result<Scanned> scan_one(const std::string& path, std::string_view recording_id,
                               std::span<const std::uint8_t> key, const terminal::Binding& binding,
                               const capture_store::EventVisitor& visitor) {
  // Refuses a recording of another scope or id before the key is used on it.
  auto recorded = QS_TRY(bound_recording(path, recording_id, binding));
  auto result =
      QS_TRY(capture_store::scan_verified(path, key, recorded, kCommandFileLimit, visitor));
  return Scanned{std::move(recorded), result};
}

// The requested id can be written as is, because bound_recording has already matched it with the
// one in the file.
void identify(Json& out, std::string_view recording_id, const Scanned& scanned) {
  out["recording_id"] = recording_id;
  out["session_id"] = scanned.recorded.session_id;
  out["verification"] = verification(scanned.result.complete);
}

// ---- Workers -------------------------------------------------------------------------------

// What every read worker is started with.
struct ReadJob {
  terminal::Binding binding;
  std::filesystem::path data_folder;
  std::string app_id;
  // The live counter, read again after the work; `binding.generation` keeps the value it is
  // measured against.
  AccountGeneration generation;
  bool offline = false;
  // Borrowed from the environment. The commands join their worker before returning, so the pointer
  // stays valid while it runs.
  platform::CredentialStore* store = nullptr;
};

// The caller's authority and the data folder, for a read on the blocking pool.
core::Result<ReadJob> read_job(const RecordingEnv& env, const AuthorityCheck& read_authority) {
  const Authorised authority = QS_TRY(read_authority());
  ReadJob job{.binding = authority.binding,
              .app_id = env.app.application_identifier(),
              .generation = env.generation,
              .offline = authority.flag,
              .store = &env.credentials()};
  job.data_folder = QS_TRY(recording_data_folder(env.app));
  return job;
}

using ReadFn =
    std::function<core::Result<Json>(const std::string& folder, std::span<const std::uint8_t> key,
                                     const terminal::Binding& binding)>;

// Account, key (never created), the read, the key wiped, then the account check.
core::Result<Json> read_worker(const ReadJob& job, const ReadFn& read) {
  const std::string account = QS_TRY(capture_keys::account(job.binding));
  const std::string folder = recordings_folder(job.data_folder, account);
  core::SecretBytes key = QS_TRY(capture_keys::load_workspace_key(
      job.app_id, job.binding, key_folder(job.data_folder), capture_keys::Create::no, *job.store));
  // Held as a Result instead of unwrapped with QS_TRY, so the key is wiped after a failed read
  // too. The read gets only a view of the key and must not keep it.
  core::Result<Json> out = read(folder, key, job.binding);
  core::secure_zero(key.data(), key.size());
  key.clear();
  if (!out) return out;
  // Comes after the read, so data gathered while the account changed is dropped instead of
  // returned.
  if (!same_account(job.generation, job.binding)) return core::fail(std::string(kAccountChanged));
  (*out)["local_offline"] = job.offline;
  return out;
}

// Caller, authority, data folder, then the worker on the blocking pool.
core::Result<Json> run_read(const RecordingEnv& env, const AuthorityCheck& read_authority,
                            std::string_view failed, ReadFn read) {
  ReadJob job = QS_TRY(read_job(env, read_authority));
  // The closure owns the job and the read, as both are used on another thread.
  auto worker = env.app.runtime().spawn_blocking(
      [job = std::move(job), read = std::move(read)]() { return read_worker(job, read); },
      std::string(failed));
  return worker.join();
}

}  // namespace

// Each account has its own folder: "<data folder>/terminal-recordings/<account>".
std::string recordings_folder(const std::filesystem::path& data_folder, std::string_view account) {
  return (data_folder / "terminal-recordings" / account).string();
}

// Joins the parts without checking them. The commands pass the id through core::is_uuid first, so
// it cannot bring a path separator along.
std::string recording_path(const std::string& folder, std::string_view recording_id) {
  return folder + "/" + std::string(recording_id) + std::string(kSuffix);
}

// Unlike the recordings folder, this path has no account part.
std::string key_folder(const std::filesystem::path& data_folder) {
  return (data_folder / "terminal-keys").string();
}

// A null counter counts as a changed account. With a binding made at generation 7, the result is
// true while the counter reads 7 and false once it reads 8.
bool same_account(const AccountGeneration& generation, const terminal::Binding& binding) {
  return generation && generation->load(std::memory_order_acquire) == binding.generation;
}

// Replaces the platform's own error with the fixed sentence of the recording commands.
core::Result<std::filesystem::path> recording_data_folder(const platform::ApplicationHandle& app) {
  auto folder = app.application_data_folder();
  if (!folder) return core::fail(std::string(kAppDataUnavailable));
  return *folder;
}

// Reads the binding stored in the file and returns it only if it names this recording and the
// caller's workspace. The file name alone proves neither. The id comparison is exact text, so
// another spelling of the same UUID is refused.
core::Result<WrapBinding> bound_recording(const std::string& path, std::string_view recording_id,
                                          const terminal::Binding& binding) {
  auto recorded = QS_TRY(capture_store::peek_binding(path, kCommandFileLimit));
  if (recorded.recording_id != recording_id || !same_scope(recorded, binding))
    return core::fail(std::string(kScopeMismatch));
  return recorded;
}

// A problem with the folder or the budget fails the call, while a recording that cannot be
// verified becomes a row of its own.
core::Result<std::vector<Json>> recording_catalog(const std::string& folder,
                                                  std::span<const std::uint8_t> key,
                                                  const terminal::Binding& binding) {
  const auto listed = QS_TRY(list_recordings(folder));
  std::vector<Json> entries;
  entries.reserve(listed.size());
  for (const auto& file : listed) entries.push_back(catalog_entry(file, key, binding));
  return entries;
}

core::Result<Json> search_recording(const std::string& path, std::string_view recording_id,
                                    std::span<const std::uint8_t> key,
                                    const terminal::Binding& binding, std::string_view query) {
  // The query is handed over as bytes without a copy, so `query` must stay alive while the search
  // is set up.
  const auto query_bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(query.data()), query.size());
  auto search =
      QS_TRY(capture_search::RawSearch::create(query_bytes, capture_search::kSearchByteLimit));
  // `search` is captured by reference and gathers its state during the scan, so its hits and
  // counters are read only afterwards.
  const auto scanned = QS_TRY(scan_one(
      path, recording_id, key, binding,
      [&](const RecordHeader& h, std::span<const std::uint8_t> p) { return search.accept(h, p); }));
  Json out = Json::object();
  identify(out, recording_id, scanned);
  out["searched_bytes"] = search.bytes_searched();
  out["truncated"] = search.truncated();
  out["more_matches"] = search.more_matches();
  Json hits = Json::array();
  for (const auto& hit : search.hits()) hits.push_back(hit.to_json());
  out["hits"] = std::move(hits);
  return out;
}

// Returns up to `limit` event headers with an index above `after_event_index`. With events 1 to
// 10, cursor 4 and limit 3 give events 5, 6 and 7 and the next cursor 7; from there the page holds
// 8, 9 and 10 and the cursor is null.
core::Result<Json> recording_events(const std::string& path, std::string_view recording_id,
                                    std::span<const std::uint8_t> key,
                                    const terminal::Binding& binding,
                                    std::uint64_t after_event_index, std::uint64_t limit) {
  if (limit < 1 || limit > kMaxEventPage) return core::fail("Recording event page limit invalid.");
  Json page = Json::array();
  // Starts at the given cursor, so an empty page does not move it.
  std::uint64_t last = after_event_index;
  const auto scanned =
      QS_TRY(scan_one(path, recording_id, key, binding,
                      [&](const RecordHeader& h, std::span<const std::uint8_t>) -> core::Status {
                        // A full page does not stop the scan: the remaining records are still
                        // needed for the verification result and the total.
                        if (h.event_index > after_event_index && page.size() < limit) {
                          page.push_back(h.to_json());
                          last = h.event_index;
                        }
                        return {};
                      }));
  Json out = Json::object();
  identify(out, recording_id, scanned);
  out["total_events"] = scanned.result.events;
  out["events"] = std::move(page);
  // Null tells the caller that no events are left. A cursor at or past the total also gives null,
  // with an empty page.
  out["next_cursor"] = last < scanned.result.events ? Json(last) : Json(nullptr);
  return out;
}

// Accepts two shapes: an object with exactly the keys "basis" and "image", or an array holding the
// two in that order. Unknown keys are refused.
core::Result<StoredSnapshot> StoredSnapshot::from_json(const Json& value) {
  const auto invalid = [] { return core::fail("invalid type, expected struct StoredSnapshot"); };
  // Both point into `value` and stay null until found, so null stands for a missing part.
  const Json* basis = nullptr;
  const Json* image = nullptr;
  if (value.is_object()) {
    if (value.size() != 2) return invalid();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "basis") {
        basis = &it.value();
      } else if (it.key() == "image") {
        image = &it.value();
      } else {
        return invalid();
      }
    }
  } else if (value.is_array() && value.size() == 2) {
    basis = &value[0];
    image = &value[1];
  }
  // Also catches values that are neither an object nor a two-element array, as they leave both
  // pointers null.
  if (basis == nullptr || image == nullptr || !basis->is_string()) return invalid();
  StoredSnapshot out;
  out.basis = basis->get<std::string>();
  out.image = QS_TRY(terminal::Snapshot::from_json(*image));
  return out;
}

// Finds one snapshot event by its index and returns its text view. The whole recording is scanned
// even after the event was found, so the answer carries the verification state of the complete
// file.
core::Result<Json> recording_snapshot(const std::string& path, std::string_view recording_id,
                                      std::span<const std::uint8_t> key,
                                      const terminal::Binding& binding, std::uint64_t event_index) {
  if (event_index == 0) return core::fail("Snapshot event identity invalid.");
  std::optional<Json> view;
  const auto scanned = QS_TRY(scan_one(
      path, recording_id, key, binding,
      [&](const RecordHeader& h, std::span<const std::uint8_t> payload) -> core::Status {
        // Returning success for other events keeps the scan going.
        if (h.event_index != event_index) return {};
        if (h.kind != RecordKind::snapshot) return fail("Selected event is not a snapshot.");
        const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
        auto parsed = core::json::parse(text);
        if (!parsed) return fail("Recording snapshot invalid.");
        auto stored = StoredSnapshot::from_json(*parsed);
        if (!stored) return fail("Recording snapshot invalid.");
        const terminal::Snapshot& image = stored->image;
        // The payload must agree with its own record header: same sequence, and as many accepted
        // bytes as the record's start offset. The size limits then bound what is returned: 24 rows
        // by 80 columns pass, 3 rows or 501 columns do not.
        if (stored->basis != kSnapshotBasis || image.sequence != h.sequence ||
            image.accepted_bytes != h.start_offset || image.rows < 4 || image.rows > 300 ||
            image.cols < 10 || image.cols > 500 || image.text.size() > kMaxSnapshotText ||
            image.ansi.size() > kMaxSnapshotAnsi)
          return fail("Recording snapshot invalid.");
        // Copies what it needs, since the parsed snapshot ends with this visitor call. The ANSI
        // form is checked for size above but is not part of the answer.
        view = Json{{"event_index", event_index},
                    {"sequence", h.sequence},
                    {"accepted_bytes", image.accepted_bytes},
                    {"rows", image.rows},
                    {"cols", image.cols},
                    {"alternate_screen", image.alternate_screen},
                    {"text", image.text},
                    {"basis", stored->basis}};
        return {};
      }));
  // Still empty after a successful scan, so no event in the recording had this index.
  if (!view) return core::fail("Recording snapshot unavailable.");
  identify(*view, recording_id, scanned);
  return std::move(*view);
}

// ---- Command bodies -------------------------------------------------------------------------

core::Result<Json> terminal_recordings(const RecordingEnv& env, std::string_view window_label,
                                       const AuthorityCheck& read_authority) {
  if (window_label != "main") return core::fail(std::string(kMainWindowOnly));
  // Does not go through run_read, because the worker has to look for the folder before it asks for
  // a key.
  ReadJob job = QS_TRY(read_job(env, read_authority));
  auto worker = env.app.runtime().spawn_blocking(
      [job = std::move(job)]() -> core::Result<Json> {
        const std::string account = QS_TRY(capture_keys::account(job.binding));
        const std::string folder = recordings_folder(job.data_folder, account);
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0) {
          if (errno != ENOENT) return core::fail("Recording directory unavailable.");
          // Nothing was ever recorded here: no key is looked up, so none can be created.
          if (!same_account(job.generation, job.binding))
            return core::fail(std::string(kAccountChanged));
          return Json{{"recordings", Json::array()}, {"local_offline", job.offline}};
        }
        // Only an existing folder gets here. list_recordings repeats the folder test, so one
        // removed in the meantime still gives an empty list.
        return read_worker(job,
                           [](const std::string& f, std::span<const std::uint8_t> key,
                              const terminal::Binding& binding) -> core::Result<Json> {
                             auto entries = QS_TRY(recording_catalog(f, key, binding));
                             Json list = Json::array();
                             for (auto& e : entries) list.push_back(std::move(e));
                             return Json{{"recordings", std::move(list)}};
                           });
      },
      "Recording catalog worker failed.");
  return worker.join();
}

core::Result<Json> terminal_recording_search(const RecordingEnv& env, std::string_view window_label,
                                             const AuthorityCheck& read_authority,
                                             std::string recording_id, std::string query) {
  if (window_label != "main") return core::fail(std::string(kMainWindowOnly));
  if (!core::is_uuid(recording_id)) return core::fail(std::string(kRecordingIdentityInvalid));
  // The length limit counts bytes. A NUL is searched for explicitly, as a std::string can hold one
  // in the middle.
  if (query.empty() || query.size() > capture_search::kMaxQueryBytes ||
      query.find('\0') != std::string::npos)
    return core::fail("Recording search query invalid.");
  // The closure takes over id and query, because the search runs on the worker thread. The
  // recording path is built there too, once the account's folder is known.
  return run_read(env, read_authority, "Recording search worker failed.",
                  [id = std::move(recording_id), query = std::move(query)](
                      const std::string& folder, std::span<const std::uint8_t> key,
                      const terminal::Binding& binding) {
                    return search_recording(recording_path(folder, id), id, key, binding, query);
                  });
}

core::Result<Json> terminal_recording_events(const RecordingEnv& env, std::string_view window_label,
                                             const AuthorityCheck& read_authority,
                                             std::string recording_id,
                                             std::uint64_t after_event_index, std::uint64_t limit) {
  if (window_label != "main") return core::fail(std::string(kMainWindowOnly));
  if (!core::is_uuid(recording_id)) return core::fail(std::string(kRecordingIdentityInvalid));
  // The same test as in recording_events, made here so that a bad limit is refused before the
  // authority check and the worker start.
  if (limit < 1 || limit > kMaxEventPage) return core::fail("Recording event page limit invalid.");
  return run_read(env, read_authority, "Recording event worker failed.",
                  [id = std::move(recording_id), after_event_index, limit](
                      const std::string& folder, std::span<const std::uint8_t> key,
                      const terminal::Binding& binding) {
                    // A cursor of 0 starts with the event of index 1.
                    return recording_events(recording_path(folder, id), id, key, binding,
                                            after_event_index, limit);
                  });
}

core::Result<Json> terminal_recording_snapshot(const RecordingEnv& env,
                                               std::string_view window_label,
                                               const AuthorityCheck& read_authority,
                                               std::string recording_id,
                                               std::uint64_t event_index) {
  if (window_label != "main") return core::fail(std::string(kMainWindowOnly));
  if (!core::is_uuid(recording_id)) return core::fail(std::string(kRecordingIdentityInvalid));
  // Index 0 names no event, so it is refused before any authority is looked up or file opened.
  if (event_index == 0) return core::fail("Snapshot event identity invalid.");
  return run_read(env, read_authority, "Recording snapshot worker failed.",
                  [id = std::move(recording_id), event_index](const std::string& folder,
                                                              std::span<const std::uint8_t> key,
                                                              const terminal::Binding& binding) {
                    return recording_snapshot(recording_path(folder, id), id, key, binding,
                                              event_index);
                  });
}

}  // namespace terminal::ipc
