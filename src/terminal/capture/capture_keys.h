// The workspace recording key: 32 random bytes per recording account (one service origin,
// owner, tenant and workspace) held in the system credential store. It wraps every
// recording's data key and seals the storage metadata; it never encrypts output itself.
//
//   auto key = QS_TRY(capture_keys::load_workspace_key(app_id, binding,
//                                                      app_data + "/terminal-keys",
//                                                      capture_keys::Create::yes));
//
// A key is created at most once per scope: a durable creation marker is written before the
// first key is stored, and creation is refused while any recording, saved context or pinned
// document of the scope exists, so a lost key is reported instead of silently replaced.
// Loads are serialised by a process-wide mutex and, across processes, by a lock folder
// "<account>.lock" in the key folder that a second loader never waits for.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/secret.h"
#include "platform/credential_store.h"

namespace terminal::capture_keys {

inline constexpr std::string_view kServiceSuffix = ".terminal-recording-wrap.v1";
inline constexpr std::size_t kKeyBytes = 32;

// The four texts that name a scope.
struct ScopeNames {
  std::string_view origin;
  std::string_view owner_id;
  std::string_view tenant_id;
  std::string_view workspace_id;
};

template <class B>
concept ScopedBinding = requires(const B& b) {
  { b.origin } -> std::convertible_to<std::string_view>;
  { b.owner_id } -> std::convertible_to<std::string_view>;
  { b.tenant_id } -> std::convertible_to<std::string_view>;
  { b.workspace_id } -> std::convertible_to<std::string_view>;
};

template <ScopedBinding B>
ScopeNames scope_names(const B& binding) {
  return {binding.origin, binding.owner_id, binding.tenant_id, binding.workspace_id};
}

// The recording account: 64 lowercase hexadecimal characters, the SHA-256 of the compact JSON
// array [origin without trailing "/", owner_id, tenant_id, workspace_id]. "Recording key
// scope invalid." unless the origin is 1 to 512 bytes (before the slashes go) and the three
// ids 1 to 128 bytes each.
[[nodiscard]] core::Result<std::string> account(const ScopeNames& names);
template <ScopedBinding B>
[[nodiscard]] core::Result<std::string> account(const B& binding) {
  return account(scope_names(binding));
}

// Creates the folder (and missing parents), requires a real folder (never a link), sets mode
// 0700 and requires that no group or other bit remains. "Recording directory is not
// private." for remaining bits, "Recording directory unavailable." for anything else. The
// owner is not checked.
[[nodiscard]] core::Status ensure_private_directory(const std::string& folder);

// The marker exists as a regular file afterwards, created (empty, mode 0600) and flushed
// together with its folder if it was missing. "Recording key marker invalid." when something
// else is at the path, "Recording key marker unavailable." for any failure.
[[nodiscard]] core::Status ensure_marker(const std::string& key_folder,
                                         const std::string& marker_path);

// True when none of the scope's folders inside "terminal-recordings", "terminal-contexts" and
// "terminal-context-documents" (next to the key folder) holds an entry.
[[nodiscard]] core::Result<bool> no_existing_evidence(const std::string& key_folder,
                                                      std::string_view account);

enum class Create : std::uint8_t { no, yes };

// The scope's 32-byte key from the credential store; with Create::yes it is made when the
// store has none and nothing shows that one ever existed.
[[nodiscard]] core::Result<core::SecretBytes> load_workspace_key(
    std::string_view identifier, const ScopeNames& names, const std::string& key_folder,
    Create create, platform::CredentialStore& store = platform::default_credential_store());
template <ScopedBinding B>
[[nodiscard]] core::Result<core::SecretBytes> load_workspace_key(
    std::string_view identifier, const B& binding, const std::string& key_folder, Create create,
    platform::CredentialStore& store = platform::default_credential_store()) {
  return load_workspace_key(identifier, scope_names(binding), key_folder, create, store);
}

}  // namespace terminal::capture_keys
