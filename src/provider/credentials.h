// Provider keys: the bearer tokens of "openrouter" and "vibeproxy" profiles, imported from a
// private file and kept only in the system credential store (never under the application-data
// folder, never on the hosted service).
//
// One credential-store item per (service origin, user, workspace, provider id, profile kind,
// endpoint): `account` hashes them, so a key stored for one combination is never found under
// another. Work on one item follows one order:
//
//   auto guard = QS_TRY(terminal_provider::VAULT_LOCK.lock(kVaultLockBroken));
//   auto file = QS_TRY(credentials::lock_vault(app_data / kLockFolder, account));
//   auto vault = QS_TRY(credentials::OsVault::open(store, provider_service(app_id), account));
//   auto state = QS_TRY(credentials::change_vault(vault, key, still_current));
//   // vault, then lock file, then guard are dropped in that order
//
// `OsVault`, `lock_vault` and `valid_key` are generic: other stored connections use them with
// their own service names, accounts and lock folders, and only take the lock file, not
// VAULT_LOCK. Key bytes never appear in a message; every copy lives in a zeroing buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/secret.h"
#include "core/sync.h"
#include "identity/terminal_identity.h"
#include "platform/credential_store.h"
#include "platform/locks.h"

namespace terminal_provider {

// Held for a whole provider-key task, around the lock file. Broken when a holder ended
// abnormally; every later task then fails at once with kVaultLockBroken and touches nothing.
inline core::Mutex<> VAULT_LOCK;
inline constexpr std::string_view kVaultLockBroken = "OS credential store unavailable.";

namespace credentials {

inline constexpr std::string_view kServiceSuffix = ".terminal-provider.v2";
inline constexpr std::string_view kLockFolder = "terminal-provider-locks";

inline constexpr std::string_view kStoreUnavailable = "OS credential store locked or unavailable.";
inline constexpr std::string_view kLockBusy =
    "Another app instance is using this provider key. Retry when it finishes.";
inline constexpr std::string_view kInvalidIdentity = "Invalid provider identity.";
inline constexpr std::string_view kBadKeyFile =
    "Choose a private key-only file owned by you (permissions 600), up to 8 KiB. Environment "
    "files are not accepted.";
inline constexpr std::string_view kStoredKeyInvalid =
    "Stored provider key is invalid. Remove it and import a key-only file.";
inline constexpr std::string_view kSessionChanged = "Provider account session changed.";
inline constexpr std::string_view kNotConfirmed = "OS credential store did not confirm the change.";
inline constexpr std::string_view kNotRestored =
    "Credential change could not be verified or restored. Check the OS credential store before "
    "retrying.";

inline constexpr std::size_t kMinKey = 8;
inline constexpr std::size_t kMaxKey = 8'192;

// The credential-store service of provider keys: the application identifier + kServiceSuffix.
[[nodiscard]] std::string provider_service(std::string_view app_id);

// 64 lowercase hexadecimal characters: SHA-256 of the compact JSON array
// [2, origin without trailing "/", user id, tenant id, workspace id, provider id, kind,
// endpoint]. A text that is not UTF-8 fails with "Invalid provider identity.".
[[nodiscard]] core::Result<std::string> account(std::string_view origin, std::string_view user_id,
                                                const terminal_identity::Scope& scope,
                                                std::string_view provider_id,
                                                std::string_view kind, std::string_view endpoint);

// One credential-store entry. A missing item reads as nothing and removes successfully.
class Vault {
 public:
  virtual ~Vault() = default;
  [[nodiscard]] virtual core::Result<std::optional<core::SecretBytes>> get() = 0;
  [[nodiscard]] virtual core::Status set(std::span<const std::uint8_t> secret) = 0;
  [[nodiscard]] virtual core::Status remove() = 0;
};

// The Vault on one item of a platform::CredentialStore, addressed by (service, account); raw
// bytes. Every fault but a missing item is "OS credential store locked or unavailable.".
class OsVault final : public Vault {
 public:
  [[nodiscard]] static core::Result<OsVault> open(platform::CredentialStore& store,
                                                  std::string service, std::string account);
  core::Result<std::optional<core::SecretBytes>> get() override;
  core::Status set(std::span<const std::uint8_t> secret) override;
  core::Status remove() override;

 private:
  explicit OsVault(platform::CredentialEntry entry) : entry_(std::move(entry)) {}
  platform::CredentialEntry entry_;
};

// How long a busy lock file is retried, and how often.
inline constexpr platform::RetryPolicy kLockRetry{std::chrono::milliseconds(20),
                                                  std::chrono::milliseconds(3'000)};

// The cross-process lock of one item: "{folder}/{account}.lock", an empty private regular file
// with one link, in a private folder of the effective user (made 0700 with its parents). Held
// until the returned lock is dropped. `clock` is a seam for tests.
[[nodiscard]] core::Result<platform::FileLock> lock_vault(
    const std::filesystem::path& folder, std::string_view account,
    const platform::RetryClock& clock = platform::RetryClock::system());

// 8 to 8,192 bytes; at most two trailing "=" after at least one other byte; every other byte
// an ASCII letter, digit or one of "+-./_~".
[[nodiscard]] bool valid_key(std::span<const std::uint8_t> key);
[[nodiscard]] inline bool valid_key(std::string_view key) {
  return valid_key(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
}

// The key in a private file chosen by the user: a regular file reached without a link, one
// hard link, mode without group/other bits, owned by us, 1 to 8,194 bytes; one trailing LF or
// CR LF is dropped and the rest must pass valid_key.
[[nodiscard]] core::Result<core::SecretBytes> read_private_key_file(
    const std::filesystem::path& path);

// "available" or "missing", or the store's sentence, or kStoredKeyInvalid.
[[nodiscard]] core::Result<std::string> vault_state(Vault& vault);

// Stores `key` (or removes the stored key when nothing is given), reads it back and confirms
// it while `still_current` holds; "available" or "missing". A change that took effect but is
// not confirmed (or whose session went stale) is undone: the previous value is put back. A
// refusal before anything was written leaves the item as it was.
[[nodiscard]] core::Result<std::string> change_vault(
    Vault& vault, std::optional<std::span<const std::uint8_t>> key,
    const std::function<bool()>& still_current);

}  // namespace credentials
}  // namespace terminal_provider
