#include "core/crypto.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "core/result.h"

namespace core {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// OpenSSL wants a non-null pointer even for empty inputs.
const unsigned char* data_or_empty(std::span<const std::uint8_t> bytes) {
  static const unsigned char kEmpty = 0;
  return bytes.empty() ? &kEmpty : bytes.data();
}

}  // namespace

bool random_fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<SecretBytes> random_secret(std::size_t count) {
  SecretBytes out(count);
  if (!random_fill(out)) return std::nullopt;
  return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBytes hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  SecretBytes out(kHmacSha256Bytes);
  unsigned int len = 0;
  QS_CHECK(fits_int(key.size()), "HMAC key too large");
  QS_CHECK(HMAC(EVP_sha256(), data_or_empty(key), static_cast<int>(key.size()),
                data_or_empty(message), message.size(), out.data(), &len) != nullptr &&
               len == kHmacSha256Bytes,
           "HMAC-SHA-256 failed");
  return out;
}

std::optional<SecretBytes> pbkdf2_hmac_sha256(std::span<const std::uint8_t> password,
                                              std::span<const std::uint8_t> salt,
                                              std::uint32_t iterations, std::size_t length) {
  if (iterations == 0 || length == 0 || iterations > INT_MAX || !fits_int(length) ||
      !fits_int(password.size()) || !fits_int(salt.size())) {
    return std::nullopt;
  }
  SecretBytes out(length);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(data_or_empty(password)),
                        static_cast<int>(password.size()), data_or_empty(salt),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(length), out.data()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<Aes256Gcm> Aes256Gcm::with_key(std::span<const std::uint8_t> key) {
  if (key.size() != kAesGcmKeyBytes) return std::nullopt;
  return Aes256Gcm(secret_bytes(key));
}

std::optional<std::vector<std::uint8_t>> Aes256Gcm::seal(std::span<const std::uint8_t> nonce,
                                                         std::span<const std::uint8_t> plaintext,
                                                         std::span<const std::uint8_t> aad) const {
  if (nonce.size() != kAesGcmNonceBytes || !fits_int(plaintext.size() + kAesGcmTagBytes) ||
      !fits_int(aad.size())) {
    return std::nullopt;
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  std::vector<std::uint8_t> out(plaintext.size() + kAesGcmTagBytes);
  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kAesGcmNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce.data()) != 1) {
    return std::nullopt;
  }
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1) {
      return std::nullopt;
    }
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) return std::nullopt;
  written += len;
  if (static_cast<std::size_t>(written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagBytes,
                          out.data() + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<SecretBytes> Aes256Gcm::open(std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> sealed,
                                           std::span<const std::uint8_t> aad) const {
  if (nonce.size() != kAesGcmNonceBytes || sealed.size() < kAesGcmTagBytes ||
      !fits_int(sealed.size()) || !fits_int(aad.size())) {
    return std::nullopt;
  }
  std::size_t ciphertext_size = sealed.size() - kAesGcmTagBytes;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kAesGcmNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce.data()) != 1) {
    return std::nullopt;
  }
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  // The plaintext is written into a zeroing buffer, so a refused one is wiped on return.
  SecretBytes out(ciphertext_size);
  int written = 0;
  if (ciphertext_size != 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(),
                          static_cast<int>(ciphertext_size)) != 1) {
      return std::nullopt;
    }
    written = len;
  }
  // OpenSSL takes a non-const tag pointer but only reads it.
  std::uint8_t tag[kAesGcmTagBytes];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(ciphertext_size), sealed.end(), tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagBytes, tag) != 1) {
    return std::nullopt;
  }
  std::uint8_t tail[16];
  if (EVP_DecryptFinal_ex(ctx.get(), tail, &len) != 1) return std::nullopt;
  written += len;
  if (static_cast<std::size_t>(written) != ciphertext_size) return std::nullopt;
  return out;
}

}  // namespace core
