// Key readers: a PKCS#8 document of an Ed25519 key, and a raw public key with a signature.
// Properties: an accepted document is written back byte for byte, and what the key signs
// verifies under its public key.
#include "core/crypto.h"
#include "core/ed25519.h"
#include "fuzz.h"

namespace ed25519 = core::ed25519;

QS_FUZZ_ENTRY {
  const std::span<const std::uint8_t> input(data, size);
  if (auto pair = ed25519::KeyPair::from_pkcs8(input)) {
    const auto written = pair->pkcs8();
    fuzz::check(std::equal(written.begin(), written.end(), input.begin(), input.end()),
                "an accepted document is written back unchanged");
    const auto signature = pair->sign(input);
    fuzz::check(ed25519::verify(pair->public_key(), input, signature), "verify after sign");
  }
  if (size >= ed25519::kPublicKeyBytes + ed25519::kSignatureBytes) {
    const auto key = input.first(ed25519::kPublicKeyBytes);
    const auto signature = input.subspan(ed25519::kPublicKeyBytes, ed25519::kSignatureBytes);
    const auto message = input.subspan(ed25519::kPublicKeyBytes + ed25519::kSignatureBytes);
    const bool point = ed25519::decodes_to_point(key);
    if (ed25519::verify(key, message, signature)) fuzz::check(point, "a verifying key is a point");
  }
  return 0;
}
