// Ed25519 device and service keys: key generation, signing, strict verification, the curve
// point test for public keys, and the PKCS#8 document a device key is stored as.
//
// Verification is strict: besides the signature equation (without cofactor) it refuses
// s >= L, a small-order or non-canonically encoded public key, and a small-order or
// non-canonical R. An identity or other small-order key therefore verifies nothing. (A
// lenient verifier accepts a signature under the identity key for every message, which is
// why verification never goes through OpenSSL.)
//
//   auto pair = core::ed25519::KeyPair::generate();
//   auto sig = pair->sign(core::as_bytes(text));
//   bool ok = core::ed25519::verify(pair->public_key(), core::as_bytes(text), sig);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/secret.h"

namespace core::ed25519 {

inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
// RFC 5958 version 2 (OneAsymmetricKey) document with the seed and the public key.
inline constexpr std::size_t kPkcs8Bytes = 85;

using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;
using Signature = std::array<std::uint8_t, kSignatureBytes>;

// A private key with its public key. The secret half stays in zeroing memory; the pair can
// be moved but not copied, so it lives only as long as the operation that loaded it.
class KeyPair {
 public:
  // A new key from the operating system's random source; nullopt when the source fails.
  [[nodiscard]] static std::optional<KeyPair> generate();
  // The key of a 32-byte seed (the RFC 8032 private key); nullopt for another length.
  [[nodiscard]] static std::optional<KeyPair> from_seed(std::span<const std::uint8_t> seed);
  // Reads exactly the document `pkcs8` writes: 85 bytes, version 2, the Ed25519 algorithm
  // without parameters, the seed, and a public key that must be the seed's own. Any other
  // encoding is refused, a version-1 document without the public key included.
  [[nodiscard]] static std::optional<KeyPair> from_pkcs8(std::span<const std::uint8_t> document);

  KeyPair(KeyPair&&) noexcept = default;
  KeyPair& operator=(KeyPair&&) noexcept = default;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  const PublicKey& public_key() const { return public_key_; }

  // The 85-byte PKCS#8 version-2 document of this key.
  SecretBytes pkcs8() const;

  // Deterministic RFC 8032 signature of the message bytes.
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  KeyPair() = default;
  SecretBytes secret_;  // seed followed by the public key, the form the signer takes
  PublicKey public_key_{};
};

// A new key pair as its PKCS#8 document; nullopt when the random source fails.
[[nodiscard]] std::optional<SecretBytes> generate_pkcs8();

// Strict verification (see the top of this file). Wrong lengths verify nothing.
[[nodiscard]] bool verify(std::span<const std::uint8_t> public_key,
                          std::span<const std::uint8_t> message,
                          std::span<const std::uint8_t> signature);

// True when the 32 bytes decompress to a point of the curve: the little-endian y coordinate
// (bit 255 cleared, taken modulo p) has an x with x^2 = (y^2 - 1) / (d y^2 + 1). This is
// decompression only: small-order points, points outside the prime-order subgroup and
// non-canonical encodings (y >= p, or x = 0 with the sign bit set) all count as points, and
// `verify` refuses the ones it must. It tells a key that is no point at all from a key whose
// signatures do not verify.
[[nodiscard]] bool decodes_to_point(std::span<const std::uint8_t> public_key);

}  // namespace core::ed25519
