// `terminal_recording_storage`: the storage status of one account's workspace recordings
// (policy, usage, metadata, recordings) and, for a member whose role may write, the policy,
// legal holds and retention cleanup. Every action answers with the status read under the same
// storage lock right after it.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "terminal/capture/capture_storage.h"
#include "terminal_ipc/recordings.h"

namespace terminal::ipc {

// One storage action, as the command body receives it.
struct StorageRequest {
  enum class Kind : std::uint8_t { read, policy, hold, cleanup };
  Kind kind = Kind::read;
  capture_storage::StoragePolicy policy;  // policy
  std::string recording_id;               // hold
  bool held = false;                      // hold
};

// Reads work with the read authority (offline fallback included) and never create a key, a
// folder or metadata; changes need the online authority with a writable role. The report is
// the storage status plus "local_offline" (and "outcome" after a cleanup).
[[nodiscard]] core::Result<Json> terminal_recording_storage(const RecordingEnv& env,
                                                            std::string_view window_label,
                                                            const AuthorityCheck& read_authority,
                                                            const AuthorityCheck& change_authority,
                                                            StorageRequest request);

// The current time in UNIX milliseconds from the wall clock: "Recording clock unavailable."
// before the epoch, "Recording clock invalid." when it does not fit 64 bits.
[[nodiscard]] core::Result<std::uint64_t> recording_clock_ms(std::int64_t seconds,
                                                             std::int64_t nanoseconds);

}  // namespace terminal::ipc
