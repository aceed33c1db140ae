// Device identity: the bounded canonical writer with which device-signed texts and key-account
// names are built, and the hash that names keychain accounts.
//
// `canonical_limited` writes the same bytes as orvex_terminal_policy::canonical::canonical for
// every value both accept, but also refuses object keys that are empty or longer than 128 bytes,
// bounds the text, and says why it refused:
//
//   auto text = QS_TRY(terminal_identity::canonical_limited(request, 65'536));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace terminal_identity {

inline constexpr std::size_t kCanonicalBoundMax = 8'388'608;  // 8 MiB
inline constexpr std::size_t kCanonicalKeyMax = 128;

inline constexpr std::string_view kCanonicalBoundInvalid = "Canonical bound invalid.";
inline constexpr std::string_view kCanonicalTooLong = "Canonical value exceeds limit.";
inline constexpr std::string_view kCanonicalDepth = "Canonical depth exceeded.";
inline constexpr std::string_view kCanonicalNumber = "Canonical numbers must be safe integers.";
inline constexpr std::string_view kCanonicalKey = "Invalid canonical key.";
inline constexpr std::string_view kCanonicalValue = "Invalid canonical value.";

// The canonical text of `value`, refused when `bound` is outside 1 byte to 8 MiB or the text
// is longer than `bound` bytes (a text of exactly `bound` bytes passes). A refusal of the
// writer itself is reported before the length.
[[nodiscard]] core::Result<std::string> canonical_limited(const core::json::Value& value,
                                                          std::size_t bound);

// The recursive writer under canonical_limited: appends the canonical text of `value`, taken to
// sit at `depth`, to `out`, or returns the first refusal met walking depth first.
[[nodiscard]] core::Status canonical_inner(const core::json::Value& value, std::size_t depth,
                                           std::string& out);

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
[[nodiscard]] std::string hash(std::string_view bytes);

}  // namespace terminal_identity
