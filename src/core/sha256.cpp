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

struct Sha256Stream::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
  void start() {
    QS_CHECK(ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1, "SHA-256 failed");
  }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) { state_->start(); }
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::span<const std::uint8_t> data) {
  QS_CHECK(EVP_DigestUpdate(state_->ctx, data.data(), data.size()) == 1, "SHA-256 failed");
}

Sha256 Sha256Stream::finish() {
  Sha256 out{};
  unsigned int len = 0;
  QS_CHECK(EVP_DigestFinal_ex(state_->ctx, out.data(), &len) == 1 && len == out.size(),
           "SHA-256 failed");
  state_->start();
  return out;
}

}  // namespace core
