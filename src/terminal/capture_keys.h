// The workspace recording key: 32 random bytes per recording account (one service origin,
// owner, tenant and workspace) held in the system credential store. It wraps every
// recording's data key and seals the storage metadata; it never encrypts output itself.
//
//   auto key = QS_TRY(capture_keys::load_workspace_key(app_id, binding, app_data + "/terminal-keys",
//                                                      capture_keys::Create::yes));
//
// A key is created at most once per scope: a durable creation marker is written before the
// first key is stored, and creation is refused while any recording, saved context or pinned
// document of the scope exists, so a lost key is reported instead of silently replaced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/secret.h"

namespace terminal::capture_keys {

inline constexpr std::string_view kServiceSuffix = ".terminal-recording-wrap.v1";
inline constexpr std::size_t kKeyBytes = 32;

// Creates the folder (and missing parents), requires a real folder (never a link), sets mode
// 0700 and requires that no group or other bit remains. "Recording directory is not
// private." for remaining bits, "Recording directory unavailable." for anything else. The
// owner is not checked.
[[nodiscard]] core::Status ensure_private_directory(const std::string& folder);

}  // namespace terminal::capture_keys
