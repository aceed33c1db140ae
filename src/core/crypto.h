// Symmetric primitives and the random source: HMAC-SHA-256, AES-256-GCM, PBKDF2-HMAC-SHA256,
// secure random bytes and constant-time comparison. Key material and every result that can
// be key material lives in SecretBytes.
//
//   auto cipher = core::Aes256Gcm::with_key(key);            // nullopt unless 32 bytes
//   auto sealed = cipher->seal(nonce, plaintext, aad);       // ciphertext || 16-byte tag
//   auto plain = cipher->open(nonce, *sealed, aad);          // nullopt on any tampering
//
// Failures are reported as absent results; each caller turns them into its own sentence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/secret.h"

namespace core {

inline constexpr std::size_t kHmacSha256Bytes = 32;
inline constexpr std::size_t kAesGcmKeyBytes = 32;
inline constexpr std::size_t kAesGcmNonceBytes = 12;
inline constexpr std::size_t kAesGcmTagBytes = 16;

// The bytes of a text, for the functions below.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::span<const std::uint8_t> as_bytes(const char* text) {
  return as_bytes(std::string_view(text));
}

// Fills `out` from the operating system's random source (getrandom). False only when the
// source fails.
[[nodiscard]] bool random_fill(std::span<std::uint8_t> out);
// `count` random bytes in a zeroing buffer, or nullopt when the source fails.
[[nodiscard]] std::optional<SecretBytes> random_secret(std::size_t count);

// Compares in time that depends only on the lengths; different lengths compare unequal.
[[nodiscard]] bool constant_time_equal(std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> b);

// HMAC-SHA-256 of `message` under `key` (any length, empty included): 32 bytes.
SecretBytes hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// PBKDF2 with HMAC-SHA-256. Nullopt when `iterations` or `length` is 0 or an input is too
// large for the library.
[[nodiscard]] std::optional<SecretBytes> pbkdf2_hmac_sha256(std::span<const std::uint8_t> password,
                                                            std::span<const std::uint8_t> salt,
                                                            std::uint32_t iterations,
                                                            std::size_t length);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext.
class Aes256Gcm {
 public:
  // Nullopt unless the key is exactly 32 bytes.
  [[nodiscard]] static std::optional<Aes256Gcm> with_key(std::span<const std::uint8_t> key);

  // Ciphertext (as long as the plaintext) followed by the tag; nullopt when the nonce is not
  // 12 bytes or the library fails.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> seal(
      std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plaintext,
      std::span<const std::uint8_t> aad) const;

  // The plaintext, or nullopt when the nonce is not 12 bytes, the input is shorter than the
  // tag, or the tag does not authenticate the ciphertext, nonce and AAD. Nothing of a
  // refused plaintext is returned.
  [[nodiscard]] std::optional<SecretBytes> open(std::span<const std::uint8_t> nonce,
                                                std::span<const std::uint8_t> sealed,
                                                std::span<const std::uint8_t> aad) const;

 private:
  explicit Aes256Gcm(SecretBytes key) : key_(std::move(key)) {}
  SecretBytes key_;
};

}  // namespace core
