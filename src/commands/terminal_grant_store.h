// The protected grant store: the grant-trust high-water state of one workspace, kept as a
// credential-store item (the authoritative copy) and as "current.json" in a private folder whose
// "state.lock" is held, exclusively and without waiting, for as long as the store is open. A
// grant trust once accepted can then never be rolled back or replaced at the same version, and
// only one command at a time works against it.
//
//   auto store = QS_TRY(GrantStore::open(service, account, folder, scope));   // blocking
//   auto next = verify(..., store.state(), ...);
//   QS_TRY(store.save(*next));
//   // dropping the store releases the lock; nothing is deleted
//
// `owned_directory` and `owned_file` are the private folder and file rules with this store's
// sentences; other stores use `owned_directory` for their folders too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/fd.h"
#include "core/file_layer.h"
#include "core/result.h"
#include "platform/credential_store.h"
#include "platform/locks.h"
#include "policy/grants.h"
#include "policy/model.h"

namespace terminal_grant_store {

using orvex_terminal_policy::grants::State;
using orvex_terminal_policy::model::Scope;

// Largest credential-store secret `open` reads.
inline constexpr std::size_t kMaxSecretBytes = 4096;

// The private folder rule: a missing folder is made one level deep with mode 0700 (its parent
// must exist); then the path itself, not followed if it is a link, must be a directory owned
// by the effective user with no group or other bits. "Grant cache unavailable." when the
// status cannot be read or the folder cannot be made, "Grant cache permissions invalid." else.
[[nodiscard]] core::Status owned_directory(const std::string& path);

enum class Create : std::uint8_t {
  no,   // the file must exist; it is neither created nor truncated
  yes,  // created exclusively with mode 0600; anything at the path fails
};

// The private file rule: opened for reading and writing, close-on-exec, never through a final
// symbolic link; a regular file owned by the effective user with no group or other bits.
// Sentences: "Grant cache file unavailable." (open or status failed), "Grant cache file
// invalid." (not a regular file), "Grant cache file permissions invalid.".
[[nodiscard]] core::Result<core::UniqueFd> owned_file(const std::string& path, Create create);

// Whether `state` may be held for `scope`: the same scope byte for byte, version and time below
// 2^53, no digest only at version 0 and time 0, a digest (64 lowercase hexadecimal
// characters) only from version 1.
[[nodiscard]] bool valid(const State& state, const Scope& scope);

// Owned by one task at a time: moved, never shared or copied.
class GrantStore {
 public:
  // Opens (and on first use creates) the store in `directory`, whose parent must exist, for the
  // credential-store item (service, account). Blocking: run it on the blocking pool. `credentials`
  // and `files` are seams for tests.
  [[nodiscard]] static core::Result<GrantStore> open(
      std::string service, std::string account, std::string directory, Scope scope,
      platform::CredentialStore& credentials = platform::default_credential_store(),
      core::FileLayer& files = core::posix_file_layer());

  GrantStore(GrantStore&&) noexcept = default;
  GrantStore& operator=(GrantStore&&) noexcept = default;
  GrantStore(const GrantStore&) = delete;
  GrantStore& operator=(const GrantStore&) = delete;

  // Replaces the state with `next` when it neither rolls back nor replaces the held trust:
  // credential store first (written and read back), then "pending.json" renamed over
  // "current.json" and the folder flushed. On failure `state()` is unchanged; once anything may
  // have been written, further saves on this handle are refused with the same sentence, since
  // the stored state may already be newer than `state()`.
  [[nodiscard]] core::Status save(State next);

  const State& state() const noexcept { return state_; }
  const std::string& directory() const noexcept { return directory_; }

 private:
  GrantStore(std::string directory, Scope scope, State state, platform::CredentialEntry entry,
             platform::FileLock lock, core::FileLayer& files)
      : directory_(std::move(directory)),
        scope_(std::move(scope)),
        state_(std::move(state)),
        entry_(std::move(entry)),
        lock_(std::move(lock)),
        files_(&files) {}

  // `save`, telling whether "pending.json" was created.
  [[nodiscard]] core::Status save_reporting(State next, bool& pending_created);
  // The writing steps of a save: credential store, read-back, then the durable file commit.
  [[nodiscard]] core::Status commit(const std::string& text, bool& pending_created);

  std::string directory_;
  Scope scope_;
  State state_;
  platform::CredentialEntry entry_;
  platform::FileLock lock_;
  core::FileLayer* files_;
  std::optional<std::string> broken_;  // the sentence of a save that may have written
};

}  // namespace terminal_grant_store
