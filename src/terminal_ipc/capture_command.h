// `terminal_capture`: arms recording of a running terminal with the user's explicit consent,
// and pauses, resumes and stops it. Starting loads (on first use creates) the workspace
// recording key, prepares the account's private recording folder and hands the session a new
// recording id and file; the session's capture runtime creates the file when output arrives.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "terminal/host.h"
#include "terminal_ipc/recordings.h"

namespace terminal::ipc {

// The per-recording byte budget a capture starts with.
inline constexpr std::uint64_t kCaptureQuota = 1'073'741'824;  // 1 GiB

enum class CaptureStep : std::uint8_t { start, pause, resume, stop };

// `change_authority` is the online check of the call's session reference in the local key
// mode; its flag says whether the workspace role may write. Start answers {"recording":
// "armed", "recording_id"}; the others {"recording": the session's state afterwards}.
[[nodiscard]] core::Result<Json> terminal_capture(const RecordingEnv& env,
                                                  std::string_view window_label,
                                                  terminal::session::Host& host,
                                                  const AuthorityCheck& change_authority,
                                                  std::string attachment_id, CaptureStep step,
                                                  bool consent);

}  // namespace terminal::ipc
