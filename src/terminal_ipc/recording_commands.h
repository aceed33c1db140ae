// The recording commands as the IPC layer calls them: the call's session reference and action
// records, checked with the terminal authority of the hosted service.
//
//   auto context = terminal::ipc::AuthorityContext{.identity = env, .authorities = authorities};
//   auto listing = QS_TRY(terminal::ipc::terminal_recordings(recording_env, "main", context,
//                                                            reference));
#pragma once

#include <string>

#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"
#include "platform/calling_window.h"
#include "terminal/host.h"
#include "terminal_ipc/arguments.h"
#include "terminal_ipc/authority.h"
#include "terminal_ipc/capture_command.h"
#include "terminal_ipc/recording_export.h"
#include "terminal_ipc/recording_storage.h"
#include "terminal_ipc/recordings.h"

namespace terminal::ipc {

// The local read authority of `reference` (offline fallback included); the flag is
// "local_offline".
AuthorityCheck read_authority(const AuthorityContext& context, SessionReference reference);
// The online check in the local key mode; the flag is the writable role.
AuthorityCheck change_authority(const AuthorityContext& context, SessionReference reference);

// The action records as the command bodies take them.
CaptureStep capture_step(const CaptureAction& action, bool* consent);
StorageRequest storage_request(const StorageAction& action);

[[nodiscard]] core::Result<Json> terminal_capture(
    const RecordingEnv& env, std::string_view window_label, terminal::session::Host& host,
    const AuthorityContext& context, const SessionReference& reference, std::string attachment_id,
    const CaptureAction& action);
[[nodiscard]] core::Result<Json> terminal_recordings(const RecordingEnv& env,
                                                     std::string_view window_label,
                                                     const AuthorityContext& context,
                                                     const SessionReference& reference);
[[nodiscard]] core::Result<Json> terminal_recording_search(
    const RecordingEnv& env, std::string_view window_label, const AuthorityContext& context,
    const SessionReference& reference, std::string recording_id, std::string query);
[[nodiscard]] core::Result<Json> terminal_recording_events(
    const RecordingEnv& env, std::string_view window_label, const AuthorityContext& context,
    const SessionReference& reference, std::string recording_id, std::uint64_t after_event_index,
    std::uint64_t limit);
[[nodiscard]] core::Result<Json> terminal_recording_snapshot(
    const RecordingEnv& env, std::string_view window_label, const AuthorityContext& context,
    const SessionReference& reference, std::string recording_id, std::uint64_t event_index);
[[nodiscard]] core::Result<Json> terminal_recording_export(
    const RecordingEnv& env, const platform::CallingWindow& window, const AuthorityContext& context,
    const SessionReference& reference, std::string recording_id, core::SecretString passphrase);
[[nodiscard]] core::Result<Json> terminal_recording_storage(const RecordingEnv& env,
                                                            std::string_view window_label,
                                                            const AuthorityContext& context,
                                                            const SessionReference& reference,
                                                            const StorageAction& action);

}  // namespace terminal::ipc
