// What the two sealed context stores share: the store lock, the scan of sealed files, and the
// crash-safe publication of a new sealed file.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/fd.h"
#include "core/file_layer.h"
#include "core/result.h"
#include "core/crypto.h"
#include "core/secret.h"
#include "terminal/records.h"

namespace terminal::context_sealed {

// Sentences of one store.
struct Sentences {
  std::string_view session_changed;
  std::string_view lock_unavailable;
  std::string_view lock_invalid;
  std::string_view busy;
  std::string_view unavailable;
  std::string_view file_invalid;
  std::string_view full;
  std::string_view write_unavailable;
  std::string_view persistence_failed;
  std::string_view directory_failed;
};

// The store lock, held until destruction. Polls every 5 ms for up to 2 s, checking
// still_current before each try.
[[nodiscard]] core::Result<core::UniqueFd> lock(const std::string& folder, std::string_view name,
                                                const std::function<bool()>& still_current,
                                                const Sentences& s);

// Sealed files of the folder (extension exactly `extension`): count and total size, refusing a
// 64th-and-more store or a total past the byte limit.
struct Usage {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};
[[nodiscard]] core::Result<Usage> usage(const std::string& folder, std::string_view extension,
                                        std::size_t file_limit, std::uint64_t byte_limit,
                                        const Sentences& s);

// Writes magic, nonce and sealed bytes under "{final}.partial" (a name no scan counts), flushes
// it, links it to `final_name` (an existing name fails with write_unavailable), flushes the
// folder and removes the temporary name. A leftover temporary file of an earlier failed save is
// removed first; callers hold the store lock.
[[nodiscard]] core::Status publish(core::FileLayer& layer, const std::string& folder,
                                   const std::string& final_name, std::string_view magic,
                                   std::span<const std::uint8_t> nonce,
                                   std::span<const std::uint8_t> sealed, const Sentences& s);

// Reads at most `limit` + 1 bytes of a regular file of `min`..`limit` bytes, opened read-only,
// non-blocking and never through a final link.
enum class ReadError { missing, unavailable, invalid, unreadable };
[[nodiscard]] std::expected<core::SecretBytes, ReadError> read_sealed(const std::string& path,
                                                                      std::size_t min,
                                                                      std::size_t limit);

// HMAC-SHA-256(workspace key, label) as an AES-256-GCM key; `refused` when the cipher refuses it.
[[nodiscard]] core::Result<core::Aes256Gcm> sealing_key(std::span<const std::uint8_t> workspace_key,
                                                        std::string_view label,
                                                        std::string_view refused);
// The compact array [tag, origin, owner, tenant, workspace, device, id]; `refused` when a text
// cannot be written.
[[nodiscard]] core::Result<std::string> aad(std::string_view tag, const Binding& binding,
                                            std::string_view id, std::string_view refused);

// Opens a sealed file's bytes (magic, nonce, ciphertext and tag) with the key and data given;
// nullopt when they do not authenticate.
[[nodiscard]] std::optional<core::SecretBytes> open_sealed(const core::Aes256Gcm& cipher,
                                                           std::span<const std::uint8_t> file,
                                                           std::string_view aad);

}  // namespace terminal::context_sealed
