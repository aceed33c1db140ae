// The saved-context store: every compiled context sealed in its own immutable file named by its
// content-derived id, so a later review, recheck or citation reopens exactly the evidence the
// user saw. Nothing is ever deleted or replaced; a full store refuses new contexts.
//
//   QS_TRY(context::save_checked(folder, binding, key, preview, [&] { return still_current(); }));
//   auto preview = QS_TRY(context::load(folder, binding, key, context_id));
//
// File: "OXCTX001", a 12-byte nonce, then AES-256-GCM of the preview's compact text under a key
// derived from the recording workspace key, with associated data binding the file to the
// account, workspace, device and id. A save writes a temporary name that scans ignore and links
// it to the final name only when it is complete, so a failed save never leaves a partial file
// under a name that loads.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "assistant/context/context_records.h"
#include "core/crypto.h"
#include "core/file_layer.h"
#include "core/result.h"
#include "terminal/records.h"

namespace terminal::context {

inline constexpr std::string_view kContextMagic = "OXCTX001";
// The HMAC message from which the store's cipher key is derived (25 bytes).
inline constexpr std::string_view kContextKeyLabel = "orvex-context-store-key-1";
inline constexpr std::size_t kStoreFileLimit = 64;
inline constexpr std::uint64_t kStoreByteLimit = 16'777'216;

using StillCurrent = std::function<bool()>;

// HMAC-SHA-256(workspace key, label) as the AES key; "Context encryption unavailable.".
[[nodiscard]] core::Result<core::Aes256Gcm> sealing_key(std::span<const std::uint8_t> workspace_key);
// ["orvex-context-local-1", origin, owner, tenant, workspace, device, id]; "Context scope
// invalid.".
[[nodiscard]] core::Result<std::string> aad(const Binding& binding, std::string_view context_id);

[[nodiscard]] core::Status save_checked(const std::string& folder, const Binding& binding,
                                        std::span<const std::uint8_t> workspace_key,
                                        const ContextPreview& preview,
                                        const StillCurrent& still_current,
                                        core::FileLayer& layer = core::posix_file_layer());

[[nodiscard]] core::Result<ContextPreview> load(const std::string& folder, const Binding& binding,
                                                std::span<const std::uint8_t> workspace_key,
                                                std::string_view context_id);

}  // namespace terminal::context
