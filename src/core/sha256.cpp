#include "core/sha256.h"

#include <openssl/evp.h>

#include "core/hex.h"
#include "core/result.h"

namespace core {

Sha256 sha256(std::span<const std::uint8_t> data) {
  Sha256 out{};
  unsigned int len = 0;
  QS_CHECK(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) == 1 &&
               len == out.size(),
           "SHA-256 failed");
  return out;
}

std::string sha256_hex(std::string_view text) { return hex_encode(sha256(text)); }

}  // namespace core
