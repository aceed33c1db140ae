// `terminal_recording_export`: one complete recording of the workspace as a passphrase-protected
// export package, saved where the user picks in a native save dialog.
//
// The package is built in full from a recording whose binding was checked against the caller's
// authority before the dialog opens; the file is only ever written to a name that does not
// exist yet. A sign-out or account switch before or while the dialog is open writes nothing.
#pragma once

#include <string>

#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"
#include "platform/calling_window.h"
#include "terminal_ipc/recordings.h"

namespace terminal::ipc {

inline constexpr std::string_view kExportTitle = "Save encrypted Quillspan recording";
inline constexpr std::string_view kExportFilterName = "Encrypted Quillspan recording";
inline constexpr std::string_view kExportExtension = "ocexp";
inline constexpr std::size_t kMinPassphraseBytes = 12;
inline constexpr std::size_t kMaxPassphraseBytes = 1'024;

// {"status": "cancelled"} or {"status": "saved", "local_offline", "file_bytes"}. The
// passphrase goes to the package builder and nowhere else; every copy is zeroed.
[[nodiscard]] core::Result<Json> terminal_recording_export(const RecordingEnv& env,
                                                           const platform::CallingWindow& window,
                                                           const AuthorityCheck& read_authority,
                                                           std::string recording_id,
                                                           core::SecretString passphrase);

}  // namespace terminal::ipc
