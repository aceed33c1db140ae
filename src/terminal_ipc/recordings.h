// The recording commands of the web application: record a running terminal
// (`terminal_capture`), list the workspace's recordings (`terminal_recordings`), search, page
// and replay one of them (`terminal_recording_search`, `terminal_recording_events`,
// `terminal_recording_snapshot`), export it (`terminal_recording_export`) and look after the
// workspace's recording storage (`terminal_recording_storage`).
//
// Each command has three layers: the body (caller, own arguments, authority, application-data
// folder), a worker on the blocking pool (recording account, workspace key, account-generation
// checks) and, for the reads, a read function that does the file work from a path, a key and
// the caller's binding:
//
//   auto entries = QS_TRY(recording_catalog(folder, key, binding));
//   auto page = QS_TRY(recording_events(path, recording_id, key, binding, 0, 100));
//
// Reads never create a workspace key and never change a recording or the storage metadata:
// they load the key with creation off, take no storage lock and open files read-only. Any
// recording of the caller's origin, owner, tenant and workspace is reachable from any of its
// authorised sessions; the recording's own session is reported, never compared.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"
#include "desktop/desktop_api.h"
#include "platform/application_handle.h"
#include "platform/credential_store.h"
#include "terminal/capture/capture_crypto.h"
#include "terminal/capture/capture_storage.h"
#include "terminal/records.h"

namespace terminal::ipc {

using Json = core::json::Value;
using AccountGeneration = std::shared_ptr<const std::atomic<std::uint64_t>>;

// Sentences several recording commands answer with.
namespace recording_sentences {
inline constexpr std::string_view kMainWindowOnly = "Terminal control requires the main window.";
inline constexpr std::string_view kAccountChanged = "Terminal account session changed.";
inline constexpr std::string_view kAppDataUnavailable = "Recording app data unavailable.";
inline constexpr std::string_view kScopeMismatch = "Recording scope mismatch.";
inline constexpr std::string_view kRecordingIdentityInvalid = "Recording identity invalid.";
}  // namespace recording_sentences

// The catalog's budget, checked from the folder listing before any file is read.
inline constexpr std::uint64_t kCatalogFileLimit = 1'073'741'824;   // 1 GiB per file
inline constexpr std::uint64_t kCatalogTotalLimit = 4'294'967'296;  // 4 GiB in all
inline constexpr std::size_t kCatalogMaxFiles = 256;
inline constexpr std::uint64_t kMaxEventPage = 100;
inline constexpr std::size_t kMaxSnapshotText = 1'000'000;
inline constexpr std::size_t kMaxSnapshotAnsi = 8'000'000;

// What a command acts under: the caller's verified binding and one flag. For reads the flag
// says the binding came from the remembered local recording authority because the service was
// unreachable ("local_offline"); for changes it says the workspace role may write.
struct Authorised {
  terminal::Binding binding;
  bool flag = false;
};
using AuthorityCheck = std::function<core::Result<Authorised>()>;

// What the recording commands use besides their arguments.
struct RecordingEnv {
  platform::ApplicationHandle app;             // identifier, data folder, dialogs, blocking pool
  AccountGeneration generation;                // the hosted-service client's account generation
  platform::CredentialStore* store = nullptr;  // the workspace keys; null: the system store

  platform::CredentialStore& credentials() const {
    return store ? *store : platform::default_credential_store();
  }
  static RecordingEnv of(const platform::ApplicationHandle& app,
                         const desktop_api::DesktopApiClient& client) {
    return {.app = app, .generation = client.generation_handle()};
  }
};

// Where a scope's recordings live: {data}/"terminal-recordings"/{recording account}, and the
// key folder {data}/"terminal-keys".
std::string recordings_folder(const std::filesystem::path& data_folder, std::string_view account);
std::string key_folder(const std::filesystem::path& data_folder);
// {folder}/{recording id}.orec, the id exactly as the caller wrote it.
std::string recording_path(const std::string& folder, std::string_view recording_id);

// ---- Read functions (blocking) -------------------------------------------------------------

// One entry per recording file ({uuid}.orec) of the folder, sorted by recording id; a file that
// does not verify under the caller's scope is listed as "invalid" with its size only.
[[nodiscard]] core::Result<std::vector<Json>> recording_catalog(const std::string& folder,
                                                                std::span<const std::uint8_t> key,
                                                                const terminal::Binding& binding);

// Every occurrence of `query` in the recorded output (at most 100 hits, 64 MiB examined).
[[nodiscard]] core::Result<Json> search_recording(const std::string& path,
                                                  std::string_view recording_id,
                                                  std::span<const std::uint8_t> key,
                                                  const terminal::Binding& binding,
                                                  std::string_view query);

// The headers of the events after `after_event_index`, at most `limit` (1 to 100) of them.
[[nodiscard]] core::Result<Json> recording_events(
    const std::string& path, std::string_view recording_id, std::span<const std::uint8_t> key,
    const terminal::Binding& binding, std::uint64_t after_event_index, std::uint64_t limit);

// The stored screen of the snapshot event `event_index` as plain text (no redraw bytes, no
// cursor).
[[nodiscard]] core::Result<Json> recording_snapshot(const std::string& path,
                                                    std::string_view recording_id,
                                                    std::span<const std::uint8_t> key,
                                                    const terminal::Binding& binding,
                                                    std::uint64_t event_index);

// The plaintext of a snapshot event: {basis, image} in any key order, or [basis, image].
struct StoredSnapshot {
  std::string basis;
  terminal::Snapshot image;

  [[nodiscard]] static core::Result<StoredSnapshot> from_json(const Json& value);
};

// The recording's binding, peeked without a key, when it belongs to the caller's origin,
// owner, tenant and workspace and carries `recording_id`; else "Recording scope mismatch.".
[[nodiscard]] core::Result<capture_crypto::WrapBinding> bound_recording(
    const std::string& path, std::string_view recording_id, const terminal::Binding& binding);

// ---- Command bodies -------------------------------------------------------------------------
// Each runs on the calling task and waits for its one blocking worker. `read_authority` is the
// local read authority of the call's session reference.

[[nodiscard]] core::Result<Json> terminal_recordings(const RecordingEnv& env,
                                                     std::string_view window_label,
                                                     const AuthorityCheck& read_authority);

[[nodiscard]] core::Result<Json> terminal_recording_search(const RecordingEnv& env,
                                                           std::string_view window_label,
                                                           const AuthorityCheck& read_authority,
                                                           std::string recording_id,
                                                           std::string query);

[[nodiscard]] core::Result<Json> terminal_recording_events(
    const RecordingEnv& env, std::string_view window_label, const AuthorityCheck& read_authority,
    std::string recording_id, std::uint64_t after_event_index, std::uint64_t limit);

[[nodiscard]] core::Result<Json> terminal_recording_snapshot(const RecordingEnv& env,
                                                             std::string_view window_label,
                                                             const AuthorityCheck& read_authority,
                                                             std::string recording_id,
                                                             std::uint64_t event_index);

// ---- Shared by the command bodies -------------------------------------------------------------

// True when the account generation still equals the binding's (acquire ordering).
bool same_account(const AccountGeneration& generation, const terminal::Binding& binding);
// The data folder, or "Recording app data unavailable.".
[[nodiscard]] core::Result<std::filesystem::path> recording_data_folder(
    const platform::ApplicationHandle& app);

}  // namespace terminal::ipc
