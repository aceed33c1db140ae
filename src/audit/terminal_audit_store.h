// The application's own witness of how far it has verified one audit stream, per service
// origin, account, workspace and stream (the namespace):
//   - a protected high-water mark (`Mark`) in the credential store, service
//     "diz.erodivedizoz.adadade.audit-witness.v1", account the namespace;
//   - a private folder named by the namespace holding "state.lock" (flock, held while a store
//     or a recovery is open), "current.json" (the last retained witness) and, only while a save
//     runs or after one was interrupted, "pending.json".
//
//   auto store = QS_TRY(WitnessStore::open(deps, kService, ns, folder, scope, actor, stream, pins));
//   auto verified = QS_TRY(verify(exported, pins, scope, stream, store.cached()));
//   QS_TRY(store.retain(std::move(witness), pins));
//
// The mark is written and read back before "pending.json" is created; "pending.json" is then
// flushed and renamed over "current.json" and the folder flushed. The mark never moves back. A
// save interrupted after "pending.json" was created blocks the store until `Recovery` finishes
// it on the user's explicit confirmation. Nothing here deletes a file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audit/terminal_audit_verify.h"
#include "core/fd.h"
#include "core/file_layer.h"
#include "core/result.h"
#include "platform/credential_store.h"
#include "platform/locks.h"

namespace terminal_audit_store {

using terminal_audit_verify::Pins;
using terminal_audit_verify::Scope;
using terminal_audit_verify::Stream;
using terminal_audit_verify::Value;
using terminal_audit_verify::Witness;

inline constexpr std::string_view kService = "diz.erodivedizoz.adadade.audit-witness.v1";
inline constexpr std::string_view kFolderName = "audit-witness-v1";
inline constexpr std::size_t kMarkBytes = 2'048;
inline constexpr std::size_t kCacheBytes = 524'288;

inline constexpr std::string_view kKeystoreUnavailable = "Audit witness keystore unavailable.";
inline constexpr std::string_view kAlreadyActive = "Audit witness verification is already active.";
inline constexpr std::string_view kInterrupted =
    "Audit witness commit was interrupted. Explicit protected-state recovery is required.";
inline constexpr std::string_view kProtectedMissing =
    "Audit witness protected state is missing. Restore the OS credential store; no new witness "
    "can be initialized here.";
inline constexpr std::string_view kLocked =
    "Audit witness state is locked. Unlock the OS credential store.";
inline constexpr std::string_view kDisagreement = "Audit witness protected/cache disagreement.";
inline constexpr std::string_view kProtectedInvalid = "Audit witness protected state invalid.";
inline constexpr std::string_view kProtectedChanged =
    "Audit witness protected scope or canonical state changed.";
inline constexpr std::string_view kStateInvalid = "Audit witness state invalid.";
inline constexpr std::string_view kNotSaved = "Audit witness protected state could not be saved.";
inline constexpr std::string_view kReadbackFailed = "Audit witness protected readback failed.";
inline constexpr std::string_view kReadbackMismatch = "Audit witness protected readback mismatch.";
inline constexpr std::string_view kCacheUnreadable = "Audit witness cache unreadable.";
inline constexpr std::string_view kCacheLimit = "Audit witness cache exceeds limit.";
inline constexpr std::string_view kCacheUnavailable = "Audit witness cache unavailable.";
inline constexpr std::string_view kCacheInvalid = "Audit witness cache invalid.";
inline constexpr std::string_view kSourceInvalid = "Audit witness protected source invalid.";
inline constexpr std::string_view kWitnessInvalid = "Audit witness invalid.";
inline constexpr std::string_view kCacheReplaced =
    "Audit witness cache was replaced, truncated or does not match protected state.";
inline constexpr std::string_view kTrustInvalid = "Audit witness trust invalid.";
inline constexpr std::string_view kMarkChanged = "Audit witness protected high water mark changed.";
inline constexpr std::string_view kUncertain =
    "Audit witness commit is uncertain. Explicit protected-state recovery is required.";
inline constexpr std::string_view kImported =
    "Imported witnesses cannot replace the protected native witness.";
inline constexpr std::string_view kRollback = "Audit witness rollback or replacement denied.";
inline constexpr std::string_view kCacheDurability = "Audit witness cache durability failed.";
inline constexpr std::string_view kCacheCommit = "Audit witness cache commit failed.";
inline constexpr std::string_view kDirectoryDurability =
    "Audit witness directory durability failed.";

inline constexpr std::string_view kNoRecovery = "No interrupted witness save is available.";
inline constexpr std::string_view kRecoveryKeystore =
    "Restore or unlock the original OS credential store. Witness recovery cannot initialize "
    "protected state.";
inline constexpr std::string_view kNoObservation =
    "No protected witness observation is available to recover.";
inline constexpr std::string_view kBecameUnavailable = "Protected witness state became unavailable.";
inline constexpr std::string_view kStateChanged =
    "Witness recovery state changed. Review the current evidence again.";
inline constexpr std::string_view kReviewChanged =
    "Witness recovery review changed. Review the current evidence again.";
inline constexpr std::string_view kPreservationDurability =
    "Witness preservation durability failed.";
inline constexpr std::string_view kPreservationConflict =
    "Previous witness preservation conflicts. Original evidence remains in place.";
inline constexpr std::string_view kPendingDurability = "Pending witness durability failed.";
inline constexpr std::string_view kRecoveryCommit =
    "Witness recovery commit failed. Protected state was not changed.";

// The protected high-water record.
struct Mark {
  std::uint32_t schema_version = 1;
  Scope scope;
  std::string actor_id;
  Stream stream = Stream::server_intents;
  std::optional<std::string> witness_digest;
  std::uint64_t sequence = 0;
  std::optional<std::string> head_hash;
  std::uint64_t trust_version = 0;
  std::optional<std::string> trust_digest;
  std::uint64_t checkpoint_at = 0;
  std::uint64_t observed_at = 0;

  [[nodiscard]] static Mark empty(const Scope& scope, std::string actor_id, Stream stream);
  [[nodiscard]] static core::Result<Mark> read(const Value& value);
  [[nodiscard]] Value to_json() const;
  friend bool operator==(const Mark&, const Mark&) = default;
};

// SHA-256 of the canonical [origin without trailing "/", actor id, scope, stream].
[[nodiscard]] core::Result<std::string> witness_namespace(std::string_view origin,
                                                          std::string_view actor_id,
                                                          const Scope& scope, Stream stream);

// What the store works through: the credential store and the file calls that change the disk.
struct Backing {
  platform::CredentialStore& credentials;
  core::FileLayer& files = core::posix_file_layer();
};

// Where a store lives and whose it is; the same for a store and a recovery.
struct Location {
  std::string service;
  std::string account;  // the namespace
  std::string folder;   // the namespace's cache folder
  Scope scope;
  std::string actor_id;
  Stream stream = Stream::server_intents;
};

[[nodiscard]] core::Result<Mark> parse_mark(std::string_view bytes, const Mark& expected);
[[nodiscard]] core::Result<std::string> read_cache(const std::string& path);
[[nodiscard]] core::Result<std::optional<std::string>> optional_cache(const std::string& path);
[[nodiscard]] core::Result<Witness> checked_cache(std::string_view text, const Mark& mark,
                                                  const Pins& pins);
[[nodiscard]] core::Status sync_directory(const std::string& folder,
                                          core::FileLayer& files = core::posix_file_layer());

class WitnessStore {
 public:
  [[nodiscard]] static core::Result<WitnessStore> open(Backing backing, const Location& where,
                                                       const Pins& pins);

  [[nodiscard]] core::Status retain(Witness witness, const Pins& pins);
  // Writes the mark to the credential store and reads it back; store.mark() is unchanged.
  [[nodiscard]] core::Status write_mark(const Mark& mark);

  const Mark& mark() const { return mark_; }
  const Witness* cached() const { return cached_ ? &*cached_ : nullptr; }
  bool commit_uncertain() const { return commit_uncertain_; }
  const std::string& folder() const { return folder_; }

 private:
  WitnessStore(Backing backing, platform::CredentialEntry entry, platform::FileLock lock)
      : files_(&backing.files), entry_(std::move(entry)), lock_(std::move(lock)) {}
  core::Status commit(const std::string& text);

  core::FileLayer* files_;
  platform::CredentialEntry entry_;
  platform::FileLock lock_;
  std::string folder_;
  Mark mark_;
  std::optional<Witness> cached_;
  bool commit_uncertain_ = false;
};

// ---- Recovery of an interrupted save --------------------------------------------------------

struct RecoveryView {
  std::string review_token;
  std::uint64_t sequence = 0;
  std::uint64_t checkpoint_at = 0;
  std::uint64_t observed_at = 0;
  bool previous_cache_present = false;
  bool completed = false;
  [[nodiscard]] Value to_json() const;
};

using CurrentCheck = std::function<core::Status()>;

class Recovery {
 public:
  [[nodiscard]] static core::Result<Recovery> open(Backing backing, const Location& where,
                                                   const Pins& pins);
  [[nodiscard]] RecoveryView view() const;
  [[nodiscard]] core::Status unchanged() const;
  // Consumes the recovery: the lock is released whatever the outcome.
  [[nodiscard]] static core::Result<RecoveryView> complete(Recovery recovery,
                                                           std::string_view token,
                                                           const CurrentCheck& current);

 private:
  Recovery(Backing backing, platform::CredentialEntry entry, platform::FileLock lock)
      : files_(&backing.files), entry_(std::move(entry)), lock_(std::move(lock)) {}

  core::FileLayer* files_;
  platform::CredentialEntry entry_;
  platform::FileLock lock_;
  std::string folder_;
  std::string protected_text_;
  std::string pending_text_;
  std::string review_token_;
  std::uint64_t sequence_ = 0;
  std::uint64_t checkpoint_at_ = 0;
  std::uint64_t observed_at_ = 0;
  std::optional<std::string> previous_text_;
  bool completed_ = false;
};

}  // namespace terminal_audit_store
