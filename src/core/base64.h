// Base64 text in the three forms the system exchanges: the standard alphabet with padding
// (sealed metadata files, content-security-policy hashes), and the URL-safe alphabet with or
// without padding (keys, signatures and sign-in secrets travel unpadded).
//
// The decoders are strict: they accept exactly the texts the encoder writes for some byte
// string, so decoding and encoding again always gives back the same text. Refused: characters
// of the other alphabet, white space or line breaks, padding in the unpadded form, missing,
// extra or misplaced "=", an impossible length, and a last character whose unused low bits are
// not zero.
//
//   auto key = core::base64_decode_array<32>(text, core::Base64Variant::kUrlSafeUnpadded);
//   if (!key) return fail(...);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret.h"

namespace core {

enum class Base64Variant {
  kStandard,         // "A–Z a–z 0–9 + /", "=" padding to a multiple of 4
  kUrlSafe,          // "A–Z a–z 0–9 - _", "=" padding to a multiple of 4
  kUrlSafeUnpadded,  // "A–Z a–z 0–9 - _", no padding
};

inline constexpr std::size_t kBase64NoLimit = std::numeric_limits<std::size_t>::max();

// Length of the text that encoding `byte_count` bytes produces.
std::size_t base64_encoded_size(std::size_t byte_count, Base64Variant variant);

std::string base64_encode(std::span<const std::uint8_t> bytes,
                          Base64Variant variant = Base64Variant::kStandard);
inline std::string base64_encode(std::string_view bytes,
                                 Base64Variant variant = Base64Variant::kStandard) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                       variant);
}
// For secrets shown as text (sign-in tokens): the text lives in a zeroing buffer.
SecretString base64_encode_secret(std::span<const std::uint8_t> bytes, Base64Variant variant);

// Strict decoding. A text that would decode to more than `max_bytes` bytes is refused before
// anything is allocated.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Variant variant,
                                                       std::size_t max_bytes = kBase64NoLimit);
std::optional<SecretBytes> base64_decode_secret(std::string_view text, Base64Variant variant,
                                                std::size_t max_bytes = kBase64NoLimit);

// Strict decoding into `out`; true only when the text decodes to exactly out.size() bytes.
// On false the contents of `out` are unspecified.
[[nodiscard]] bool base64_decode_exact(std::string_view text, Base64Variant variant,
                                       std::span<std::uint8_t> out);

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> base64_decode_array(std::string_view text,
                                                               Base64Variant variant) {
  std::array<std::uint8_t, N> out{};
  if (!base64_decode_exact(text, variant, out)) return std::nullopt;
  return out;
}

// The form keys and signatures travel in: URL-safe alphabet, no padding.
inline std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return base64_encode(bytes, Base64Variant::kUrlSafeUnpadded);
}
inline std::string base64url_encode(std::string_view bytes) {
  return base64_encode(bytes, Base64Variant::kUrlSafeUnpadded);
}
inline std::optional<std::vector<std::uint8_t>> base64url_decode(
    std::string_view text, std::size_t max_bytes = kBase64NoLimit) {
  return base64_decode(text, Base64Variant::kUrlSafeUnpadded, max_bytes);
}

}  // namespace core
