#include "core/ed25519.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include "core/crypto.h"
#include "core/result.h"

namespace core::ed25519 {

namespace {

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  QS_CHECK(ready, "libsodium failed to initialise");
}

// The document is DER with no optional fields, so it is one fixed byte pattern around the
// seed and the public key:
//   SEQUENCE (83 bytes) {
//     INTEGER 1                                   -- version 2
//     SEQUENCE { OID 1.3.101.112 }                -- Ed25519, no parameters
//     OCTET STRING { OCTET STRING (32 bytes) }    -- the seed
//     [1] { BIT STRING (0 unused bits, 32 bytes) } -- the public key
//   }
constexpr std::array<std::uint8_t, 16> kPkcs8Head = {
    0x30, 0x53, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::array<std::uint8_t, 5> kPkcs8PublicKeyHead = {0xa1, 0x23, 0x03, 0x21, 0x00};
constexpr std::size_t kSeedOffset = kPkcs8Head.size();
constexpr std::size_t kPublicKeyHeadOffset = kSeedOffset + kSeedBytes;
constexpr std::size_t kPublicKeyOffset = kPublicKeyHeadOffset + kPkcs8PublicKeyHead.size();
static_assert(kPublicKeyOffset + kPublicKeyBytes == kPkcs8Bytes);

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

Bn bn() {
  Bn n(BN_new());
  QS_CHECK(n != nullptr, "out of memory");
  return n;
}

// p = 2^255 - 19 and d = -121665/121666 mod p, computed once rather than spelled out.
struct Field {
  Bn p = bn();
  Bn d = bn();
  Field() {
    BnCtx ctx(BN_CTX_new());
    Bn num = bn();
    Bn den = bn();
    bool ok = ctx && BN_set_word(p.get(), 1) && BN_lshift(p.get(), p.get(), 255) &&
              BN_sub_word(p.get(), 19) && BN_set_word(num.get(), 121665) &&
              BN_sub(num.get(), p.get(), num.get()) && BN_set_word(den.get(), 121666) &&
              BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get()) != nullptr &&
              BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());
    QS_CHECK(ok, "field constants");
  }
};

const Field& field() {
  static const Field f;
  return f;
}

}  // namespace

std::optional<KeyPair> KeyPair::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kSeedBytes) return std::nullopt;
  ensure_sodium();
  KeyPair pair;
  pair.secret_.resize(crypto_sign_SECRETKEYBYTES);
  QS_CHECK(crypto_sign_seed_keypair(pair.public_key_.data(), pair.secret_.data(), seed.data()) ==
           0);
  return pair;
}

std::optional<KeyPair> KeyPair::generate() {
  auto seed = random_secret(kSeedBytes);
  if (!seed) return std::nullopt;
  return from_seed(*seed);
}

std::optional<KeyPair> KeyPair::from_pkcs8(std::span<const std::uint8_t> document) {
  if (document.size() != kPkcs8Bytes ||
      !std::equal(kPkcs8Head.begin(), kPkcs8Head.end(), document.begin()) ||
      !std::equal(kPkcs8PublicKeyHead.begin(), kPkcs8PublicKeyHead.end(),
                  document.begin() + kPublicKeyHeadOffset)) {
    return std::nullopt;
  }
  auto pair = from_seed(document.subspan(kSeedOffset, kSeedBytes));
  if (!pair) return std::nullopt;
  // A stored public key that is not the seed's would make every signature invalid (the
  // signer hashes the public key into each signature), so such a document is no key.
  if (!std::equal(pair->public_key_.begin(), pair->public_key_.end(),
                  document.begin() + kPublicKeyOffset)) {
    return std::nullopt;
  }
  return pair;
}

SecretBytes KeyPair::pkcs8() const {
  SecretBytes out(kPkcs8Bytes);
  std::copy(kPkcs8Head.begin(), kPkcs8Head.end(), out.begin());
  std::copy_n(secret_.begin(), kSeedBytes, out.begin() + kSeedOffset);
  std::copy(kPkcs8PublicKeyHead.begin(), kPkcs8PublicKeyHead.end(),
            out.begin() + kPublicKeyHeadOffset);
  std::copy(public_key_.begin(), public_key_.end(), out.begin() + kPublicKeyOffset);
  return out;
}

Signature KeyPair::sign(std::span<const std::uint8_t> message) const {
  Signature signature{};
  QS_CHECK(crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                                secret_.data()) == 0,
           "Ed25519 signing failed");
  return signature;
}

std::optional<SecretBytes> generate_pkcs8() {
  auto pair = KeyPair::generate();
  if (!pair) return std::nullopt;
  return pair->pkcs8();
}

bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
  if (public_key.size() != kPublicKeyBytes || signature.size() != kSignatureBytes) return false;
  ensure_sodium();
  // libsodium's verifier (built without its compatibility mode, as Debian ships it) refuses
  // s >= L, small-order R and A by their encodings, and non-canonical A, then checks
  // encode([s]B - [k]A) == R byte for byte, which also refuses a non-canonical R.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

bool decodes_to_point(std::span<const std::uint8_t> public_key) {
  if (public_key.size() != kPublicKeyBytes) return false;
  const Field& f = field();
  BnCtx ctx(BN_CTX_new());
  QS_CHECK(ctx != nullptr, "out of memory");
  std::array<std::uint8_t, kPublicKeyBytes> y_bytes{};
  std::copy(public_key.begin(), public_key.end(), y_bytes.begin());
  y_bytes[31] &= 0x7f;  // the top bit is the sign of x, not part of y
  Bn y = bn();
  Bn y2 = bn();
  Bn u = bn();
  Bn v = bn();
  Bn uv = bn();
  // Keys are public, so variable-time big-number arithmetic is fine here.
  // u = y^2 - 1 and v = d y^2 + 1. v is never 0 (-1/d is not a square), so u/v is a square
  // exactly when u v is one, which the Jacobi symbol modulo the prime p tells directly.
  bool ok = BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get()) != nullptr &&
            BN_mod_sqr(y2.get(), y.get(), f.p.get(), ctx.get()) &&
            BN_copy(u.get(), y2.get()) != nullptr && BN_sub_word(u.get(), 1) &&
            BN_nnmod(u.get(), u.get(), f.p.get(), ctx.get()) &&
            BN_mod_mul(v.get(), f.d.get(), y2.get(), f.p.get(), ctx.get()) &&
            BN_add_word(v.get(), 1) && BN_mod_mul(uv.get(), u.get(), v.get(), f.p.get(), ctx.get());
  QS_CHECK(ok, "field arithmetic failed");
  int symbol = BN_kronecker(uv.get(), f.p.get(), ctx.get());
  QS_CHECK(symbol != -2, "field arithmetic failed");
  return symbol >= 0;
}

}  // namespace core::ed25519
