// Storage metadata, quotas, legal holds and retention of one recording scope (one service
// origin, owner, tenant and workspace), behind a cross-process lock.
//
// The scope's recordings folder holds the recording files ("{id}.orec"), the sealed metadata
// "storage.ometa" (AES-256-GCM under the workspace recording key, the scope's recording
// account bound into the additional data) and the lock file ".storage.lock". Every unit of
// work takes the lock, reads the state, changes and commits it durably, and lets go:
//
//   auto budget = QS_TRY(WorkspaceBudget::for_scope(folder, workspace_key, account));
//   auto guard = QS_TRY(budget.lock());                    // flock, retried 20 ms for 3 s
//   QS_TRY(guard.capacity(bytes, Creation::new_file, size_after));
//   QS_TRY(guard.register_recording(binding, created_ms));
//   auto report = QS_TRY(guard.status());
//
// The lock is a flock on its own open file, so two guards exclude each other inside one
// process as well as across processes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/fd.h"
#include "core/file_layer.h"
#include "core/result.h"
#include "core/secret.h"
#include "platform/locks.h"
#include "terminal/capture/capture_crypto.h"

namespace terminal::capture_storage {

using Json = nlohmann::ordered_json;
using capture_crypto::WrapBinding;

inline constexpr std::string_view kMetadataName = "storage.ometa";
inline constexpr std::string_view kLockName = ".storage.lock";
inline constexpr std::string_view kRecordingSuffix = ".orec";
inline constexpr std::string_view kMetadataAadPrefix = "Orvex capture storage v1:";
inline constexpr std::size_t kMaxRecords = 1'024;
inline constexpr std::size_t kMaxFiles = 256;
inline constexpr std::uint64_t kMaxMetadataFileBytes = 2'097'152;
inline constexpr std::size_t kMaxStatePlaintextBytes = 1'048'576;
inline constexpr std::size_t kMaxStateCiphertextBytes = kMaxStatePlaintextBytes + 16;
inline constexpr std::uint64_t kDayMs = 86'400'000;
inline constexpr std::uint64_t kPeekLimit = 1'073'741'824;  // 1 GiB
inline constexpr std::chrono::milliseconds kLockInterval{20};
inline constexpr std::chrono::milliseconds kLockLimit{3000};

struct StoragePolicy {
  std::uint32_t raw_retention_days = 30;
  std::uint32_t metadata_retention_days = 365;
  std::uint64_t workspace_quota_bytes = 4'294'967'296;
  std::uint64_t recording_quota_bytes = 1'073'741'824;

  friend bool operator==(const StoragePolicy&, const StoragePolicy&) = default;

  // Retention 1 to 36,500 days each; workspace quota 1 MiB to 4 GiB; recording quota 4,096
  // bytes to 1 GiB and not above the workspace quota. Else "Recording storage policy is
  // outside supported limits.".
  [[nodiscard]] core::Status validate() const;
  Json to_json() const;
};

struct Metadata {
  std::string session_id;
  std::uint64_t created_ms = 0;
  bool hold = false;
  std::optional<std::uint64_t> deleted_ms;

  friend bool operator==(const Metadata&, const Metadata&) = default;
  Json to_json() const;
};

// The plaintext of the metadata file. Records are keyed by recording id, in byte order.
struct State {
  std::uint8_t version = 1;
  std::string scope;
  StoragePolicy policy;
  std::map<std::string, Metadata> records;

  // Compact JSON; nullopt when a text is not UTF-8.
  std::optional<core::SecretString> to_compact() const;
  // Strict reader; a repeated recording id inside "records" keeps its last entry.
  static std::optional<State> parse(std::span<const std::uint8_t> json);
};

// The content of "storage.ometa": Base64 (standard, padded) nonce and sealed state.
struct Envelope {
  std::uint8_t version = 1;
  std::string nonce;
  std::string ciphertext;

  std::string to_compact() const;
  static std::optional<Envelope> parse(std::span<const std::uint8_t> json);
};

// The recording account of a binding: lowercase hexadecimal SHA-256 of the compact JSON array
// [origin without trailing "/", owner_id, tenant_id, workspace_id]. "Recording scope
// invalid." when the array cannot be written.
[[nodiscard]] core::Result<std::string> scope(const WrapBinding& binding);
// The same computation over the four texts; nullopt when a text is not UTF-8. Shared with the
// workspace key's account name.
[[nodiscard]] std::optional<std::string> account_digest(std::string_view origin,
                                                        std::string_view owner_id,
                                                        std::string_view tenant_id,
                                                        std::string_view workspace_id);

// Opens a storage file without following a final link (writable ones are created when
// missing, mode 0600): "Recording storage file type invalid.", "Recording storage file
// unavailable.".
enum class Writable : std::uint8_t { no, yes };
[[nodiscard]] core::Result<core::UniqueFd> private_open(const std::string& path, Writable writable);

// The storage report of a scope whose recordings folder does not exist yet, with the offline
// flag: "policy", "used_bytes", "file_count", "metadata", "recordings", "metadata_limit",
// "cleanup", "local_offline".
Json default_report(bool local_offline);
// Whether the recordings folder exists (links followed). Only "nothing there" is false; any
// other failure to look is "Recording storage unavailable.", so that an unreadable folder is
// never reported as an empty one.
[[nodiscard]] core::Result<bool> recording_folder_exists(const std::string& path);

// How a recording file looks from its frame layout alone, without a key: the "condition" of
// each listed recording in the storage report. Retention keeps incomplete and damaged files
// for ever, so the report tells them apart from complete ones.
enum class Condition : std::uint8_t {
  complete,    // whole frames, the last one an end event
  incomplete,  // whole frames, no end event last (capture failed, crashed or still running)
  truncated,   // the file ends inside a frame (a write that was cut off)
  unreadable,  // wrong magic, an impossible frame length or an unreadable last frame
};
std::string_view name(Condition condition);
// Looks at the file's layout (not authenticated): the last frame is found from the end of the
// file where possible, so a large recording costs a few reads.
[[nodiscard]] Condition inspect_condition(const std::string& path);

class StorageGuard;

// The storage handle of one scope, for one unit of work. Owns its copy of the workspace key.
class WorkspaceBudget {
 public:
  // The account must be 64 hexadecimal characters ("Recording storage scope invalid."); the
  // root folder is made private (created if missing).
  [[nodiscard]] static core::Result<WorkspaceBudget> for_scope(
      std::string root, std::span<const std::uint8_t> workspace_key, std::string account);

  // Takes the storage lock (retried every 20 ms for 3 s) and loads the state.
  [[nodiscard]] core::Result<StorageGuard> lock() const;
  [[nodiscard]] core::Result<StorageGuard> lock(const platform::RetryClock& clock) const;

  // AES-256-GCM keyed with the workspace key; "Recording storage key unavailable.".
  [[nodiscard]] core::Result<core::Aes256Gcm> cipher() const;

  const std::string& root() const noexcept { return root_; }
  const std::string& account() const noexcept { return account_; }
  std::span<const std::uint8_t> key() const noexcept { return key_; }

  // The file layer used by commits and deletions (crash tests substitute a faulty one). The
  // layer must outlive the budget and its guards.
  void use_file_layer(core::FileLayer& files) noexcept { files_ = &files; }
  core::FileLayer& files() const noexcept { return *files_; }

 private:
  WorkspaceBudget(std::string root, std::string account, core::SecretBytes key)
      : root_(std::move(root)), account_(std::move(account)), key_(std::move(key)) {}

  std::string root_;
  std::string account_;
  core::SecretBytes key_;
  core::FileLayer* files_ = &core::posix_file_layer();
};

enum class Creation : std::uint8_t { existing_file, new_file };

// The held storage lock with the decrypted state. Every change is committed before the
// operation returns; dropping the guard releases the lock. Borrows its budget.
class StorageGuard {
 public:
  struct File {
    std::string recording_id;  // the name without ".orec"
    std::string path;
    std::uint64_t size = 0;
  };

  StorageGuard(StorageGuard&&) noexcept = default;
  StorageGuard& operator=(StorageGuard&&) noexcept = default;

  // The recording files of the folder in listing order; at most 256.
  [[nodiscard]] core::Result<std::vector<File>> files() const;
  // The quota check a writer makes before writing.
  [[nodiscard]] core::Status capacity(std::uint64_t additional, Creation creation,
                                      std::uint64_t size_after) const;
  // Records a new recording and commits.
  [[nodiscard]] core::Status register_recording(const WrapBinding& binding,
                                                std::uint64_t created_ms);
  // Gives a recording file without an entry one derived from the verified file, and commits.
  [[nodiscard]] core::Status adopt(std::string_view recording_id);
  // The entry a verified recording file itself proves.
  [[nodiscard]] core::Result<Metadata> verified_metadata(std::string_view recording_id) const;
  // Sets or clears the legal hold (withdrawing a deletion mark whose file is still there).
  [[nodiscard]] core::Status hold(std::string_view recording_id, bool held);
  [[nodiscard]] core::Status set_policy(const StoragePolicy& policy);
  // The storage report; changes and commits nothing.
  [[nodiscard]] core::Result<Json> status() const;
  // Seals and commits the state durably.
  [[nodiscard]] core::Status save() const;
  // Retention: deletes expired, unheld, complete and authentic recordings, then forgets old
  // entries whose files are gone. Stops when the account generation moves.
  [[nodiscard]] core::Result<Json> cleanup(std::uint64_t now_ms,
                                           const std::atomic<std::uint64_t>& generation,
                                           std::uint64_t expected_generation);

  const StoragePolicy& policy() const noexcept { return policy_; }
  const std::map<std::string, Metadata>& records() const noexcept { return records_; }
  const std::string& account() const noexcept { return account_; }

 private:
  friend class WorkspaceBudget;
  StorageGuard(const WorkspaceBudget& budget, State state, platform::FileLock lock);
  State snapshot_state() const;

  std::string account_;
  StoragePolicy policy_;
  std::map<std::string, Metadata> records_;
  std::uint8_t version_ = 1;
  const WorkspaceBudget* budget_;
  platform::FileLock lock_;
};

}  // namespace terminal::capture_storage
