#include "core/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <string>

#include "core/crypto.h"
#include "core/hex.h"
#include "core/sha256.h"

namespace {

namespace ed = core::ed25519;
using Bytes32 = std::array<std::uint8_t, 32>;

Bytes32 bytes32(std::string_view hex) {
  auto bytes = core::hex_decode_lower(hex);
  Bytes32 out{};
  EXPECT_TRUE(bytes && bytes->size() == 32) << hex;
  if (bytes && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}
std::vector<std::uint8_t> unhex(std::string_view hex) { return *core::hex_decode_lower(hex); }
std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Encodings of the small-order points and of their non-canonical twins.
const Bytes32 kIdentity =
    bytes32("0100000000000000000000000000000000000000000000000000000000000000");
const Bytes32 kIdentityNegZero =  // x = -0
    bytes32("0100000000000000000000000000000000000000000000000000000000000080");
const Bytes32 kIdentityYPlusP =  // y = p + 1
    bytes32("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
const Bytes32 kOrder4 = bytes32("0000000000000000000000000000000000000000000000000000000000000000");
const Bytes32 kOrder2 =  // y = p - 1
    bytes32("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
const Bytes32 kOrder8 = bytes32("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
const Bytes32 kBase = bytes32("5866666666666666666666666666666666666666666666666666666666666666");
// The group order L, little-endian.
const Bytes32 kOrderL = bytes32("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// Group arithmetic for building test vectors, on libsodium's point addition (which takes
// any point of the curve, small-order and mixed-order ones included).
Bytes32 add(const Bytes32& a, const Bytes32& b) {
  Bytes32 out{};
  EXPECT_EQ(crypto_core_ed25519_add(out.data(), a.data(), b.data()), 0);
  return out;
}
Bytes32 neg(const Bytes32& a) {
  Bytes32 out{};
  EXPECT_EQ(crypto_core_ed25519_sub(out.data(), kIdentity.data(), a.data()), 0);
  return out;
}
// [n]P for any 256-bit little-endian n, reduced or not.
Bytes32 mul(const Bytes32& n, const Bytes32& p) {
  Bytes32 acc = kIdentity;
  for (int bit = 255; bit >= 0; --bit) {
    acc = add(acc, acc);
    if (n[bit / 8] >> (bit % 8) & 1) acc = add(acc, p);
  }
  return acc;
}
Bytes32 scalar_mul(const Bytes32& a, const Bytes32& b) {
  Bytes32 out{};
  crypto_core_ed25519_scalar_mul(out.data(), a.data(), b.data());
  return out;
}
Bytes32 scalar_add(const Bytes32& a, const Bytes32& b) {
  Bytes32 out{};
  crypto_core_ed25519_scalar_add(out.data(), a.data(), b.data());
  return out;
}
Bytes32 random_scalar() {
  Bytes32 out{};
  crypto_core_ed25519_scalar_random(out.data());
  return out;
}
// Little-endian 256-bit sum, for an s that is deliberately not reduced.
Bytes32 add256(const Bytes32& a, const Bytes32& b) {
  Bytes32 out{};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    carry += a[i] + b[i];
    out[i] = static_cast<std::uint8_t>(carry);
    carry >>= 8;
  }
  return out;
}

// k = SHA-512(R || A || M) mod L.
Bytes32 challenge(const Bytes32& r, const Bytes32& a, const std::vector<std::uint8_t>& m) {
  std::vector<std::uint8_t> input(r.begin(), r.end());
  input.insert(input.end(), a.begin(), a.end());
  input.insert(input.end(), m.begin(), m.end());
  std::array<std::uint8_t, 64> digest{};
  crypto_hash_sha512(digest.data(), input.data(), input.size());
  Bytes32 k{};
  crypto_core_ed25519_scalar_reduce(k.data(), digest.data());
  return k;
}

ed::Signature signature_of(const Bytes32& r, const Bytes32& s) {
  ed::Signature sig{};
  std::copy(r.begin(), r.end(), sig.begin());
  std::copy(s.begin(), s.end(), sig.begin() + 32);
  return sig;
}

// The plain verification equation without cofactor and without any of the strict checks:
// encode([s]B - [k]A) == R, s used as given.
bool equation_holds(const Bytes32& a, const std::vector<std::uint8_t>& m,
                    const ed::Signature& sig) {
  Bytes32 r{}, s{};
  std::copy(sig.begin(), sig.begin() + 32, r.begin());
  std::copy(sig.begin() + 32, sig.end(), s.begin());
  return add(mul(s, kBase), mul(challenge(r, a, m), neg(a))) == r;
}

// First message "message N" whose challenge k (for fixed R and A) satisfies `want`.
std::vector<std::uint8_t> message_where(const Bytes32& r, const Bytes32& a,
                                        bool (*want)(const Bytes32& k)) {
  for (int i = 0;; ++i) {
    auto m = text_bytes("message " + std::to_string(i));
    if (want(challenge(r, a, m))) return m;
  }
}

struct Vector {
  std::string name;
  Bytes32 key;
  std::vector<std::uint8_t> message;
  ed::Signature signature;
  bool equation;  // the cofactorless equation holds
  bool strict;    // strict verification accepts
};

std::vector<Vector> strictness_vectors() {
  std::vector<Vector> out;
  const auto zero = Bytes32{};

  // A real key and signature, and its malleated forms.
  auto pair = ed::KeyPair::from_seed(
      bytes32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  auto msg = text_bytes("orvex-policy-sync-v1\n{}");
  auto sig = pair->sign(msg);
  const Bytes32& pk = pair->public_key();
  Bytes32 r{}, s{};
  std::copy(sig.begin(), sig.begin() + 32, r.begin());
  std::copy(sig.begin() + 32, sig.end(), s.begin());
  out.push_back({"valid", pk, msg, sig, true, true});
  out.push_back({"s + L", pk, msg, signature_of(r, add256(s, kOrderL)), true, false});
  auto top = s;
  top[31] |= 0xe0;
  out.push_back({"s with top bits", pk, msg, signature_of(r, top), false, false});
  auto appended = msg;
  appended.push_back('\n');
  out.push_back({"message with a line feed appended", pk, appended, sig, false, false});

  // Small-order public keys with R = identity and s = 0 satisfy the equation whenever the
  // key's order divides k; the identity key does so for every message.
  for (const char* m : {"", "any message", "another message"}) {
    for (const auto& [name, key] : {std::pair{"identity key", kIdentity},
                                    std::pair{"identity key y = p + 1", kIdentityYPlusP},
                                    std::pair{"identity key x = -0", kIdentityNegZero}}) {
      out.push_back({std::string(name) + " / " + m, key, text_bytes(m),
                     signature_of(kIdentity, zero), true, false});
    }
  }
  auto m4 = message_where(kIdentity, kOrder4, [](const Bytes32& k) { return k[0] % 4 == 0; });
  out.push_back({"order-4 key", kOrder4, m4, signature_of(kIdentity, zero), true, false});
  auto m2 = message_where(kIdentity, kOrder2, [](const Bytes32& k) { return k[0] % 2 == 0; });
  out.push_back({"order-2 key", kOrder2, m2, signature_of(kIdentity, zero), true, false});

  // Order-8 key with a genuine-looking R = [r]B and s = r.
  auto rr = random_scalar();
  auto big_r = mul(rr, kBase);
  auto m8 = message_where(big_r, kOrder8, [](const Bytes32& k) { return k[0] % 8 == 0; });
  out.push_back({"order-8 key", kOrder8, m8, signature_of(big_r, rr), true, false});

  // Small-order R under a real key: R = identity, s = k a.
  auto a = random_scalar();
  auto big_a = mul(a, kBase);
  auto mr = text_bytes("small R");
  out.push_back({"identity R", big_a, mr,
                 signature_of(kIdentity, scalar_mul(challenge(kIdentity, big_a, mr), a)), true,
                 false});
  // Non-canonical R (the identity written as y = p + 1): the equation yields the canonical
  // encoding, which differs from R.
  out.push_back(
      {"non-canonical R", big_a, mr,
       signature_of(kIdentityYPlusP, scalar_mul(challenge(kIdentityYPlusP, big_a, mr), a)), false,
       false});

  // Mixed-order key A = aB + T (T of order 8): the equation without cofactor holds exactly
  // when 8 divides k. Strict verification accepts it then, and only then.
  auto mixed = add(big_a, kOrder8);
  auto mv = message_where(big_r, mixed, [](const Bytes32& k) { return k[0] % 8 == 0; });
  out.push_back({"mixed-order key", mixed, mv,
                 signature_of(big_r, scalar_add(rr, scalar_mul(challenge(big_r, mixed, mv), a))),
                 true, true});
  auto mc = message_where(big_r, mixed, [](const Bytes32& k) { return k[0] % 8 != 0; });
  out.push_back({"mixed-order key, valid only with cofactor", mixed, mc,
                 signature_of(big_r, scalar_add(rr, scalar_mul(challenge(big_r, mixed, mc), a))),
                 false, false});
  // Small-order R under the mixed-order key: R = T, s = k a, with k = 7 mod 8 so that
  // -[k]T = T.
  auto mt = message_where(kOrder8, mixed, [](const Bytes32& k) { return k[0] % 8 == 7; });
  out.push_back({"order-8 R under a mixed-order key", mixed, mt,
                 signature_of(kOrder8, scalar_mul(challenge(kOrder8, mixed, mt), a)), true, false});
  return out;
}

TEST(Ed25519, MatchesTheRfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.public_key);
    auto pair = ed::KeyPair::from_seed(unhex(c.seed));
    ASSERT_TRUE(pair);
    EXPECT_EQ(core::hex_encode(pair->public_key()), c.public_key);
    auto message = unhex(c.message);
    auto sig = pair->sign(message);
    EXPECT_EQ(core::hex_encode(sig), c.signature);
    EXPECT_TRUE(ed::verify(pair->public_key(), message, sig));
    EXPECT_TRUE(ed::decodes_to_point(pair->public_key()));

    auto bad_sig = sig;
    bad_sig[5] ^= 0x10;
    auto bad_key = pair->public_key();
    bad_key[0] ^= 0x01;
    auto bad_message = message;
    bad_message.push_back(0);
    EXPECT_FALSE(ed::verify(pair->public_key(), message, bad_sig));
    EXPECT_FALSE(ed::verify(bad_key, message, sig));
    EXPECT_FALSE(ed::verify(pair->public_key(), bad_message, sig));
  }
}

TEST(Ed25519, SignaturesEqualOpenSslsForTheSameSeed) {
  for (int i = 0; i < 8; ++i) {
    auto seed = core::sha256("seed " + std::to_string(i));
    auto pair = ed::KeyPair::from_seed(seed);
    ASSERT_TRUE(pair);
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
    ASSERT_NE(key, nullptr);
    auto message = text_bytes(std::string(static_cast<std::size_t>(i) * 37, 'm'));
    std::array<std::uint8_t, 64> expected{};
    std::size_t len = expected.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
    ASSERT_EQ(EVP_DigestSign(ctx, expected.data(), &len, message.data(), message.size()), 1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    EXPECT_EQ(core::hex_encode(pair->sign(message)), core::hex_encode(expected));
  }
}

TEST(Ed25519, StrictVerificationRefusesTheEdgeCases) {
  for (const auto& v : strictness_vectors()) {
    SCOPED_TRACE(v.name);
    // The equation column shows each refusal comes from a strictness rule, not from a
    // vector that would fail anyway.
    EXPECT_EQ(equation_holds(v.key, v.message, v.signature), v.equation);
    EXPECT_EQ(ed::verify(v.key, v.message, v.signature), v.strict);
    // Every key here is a curve point: an undecodable key is a different failure.
    EXPECT_TRUE(ed::decodes_to_point(v.key));
  }
}

TEST(Ed25519, TheIdentityKeyVerifiesNothingThatALenientVerifierAccepts) {
  // OpenSSL checks only the equation, so the identity key with R = identity and s = 0
  // "signs" every message. Our verifier must refuse exactly this.
  auto sig = signature_of(kIdentity, Bytes32{});
  auto message = text_bytes("orvex-policy-authority-v1\n{\"anything\":true}");
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, kIdentity.data(), 32);
  ASSERT_NE(key, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()), 1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  EXPECT_FALSE(ed::verify(kIdentity, message, sig));
}

TEST(Ed25519, WrongLengthsVerifyNothing) {
  auto pair = ed::KeyPair::from_seed(core::sha256("k"));
  auto message = text_bytes("m");
  auto sig = pair->sign(message);
  std::vector<std::uint8_t> key(pair->public_key().begin(), pair->public_key().end());
  std::vector<std::uint8_t> signature(sig.begin(), sig.end());
  EXPECT_TRUE(ed::verify(key, message, signature));
  auto longer_key = key;
  longer_key.push_back(0);
  auto longer_sig = signature;
  longer_sig.push_back(0);
  EXPECT_FALSE(ed::verify({key.data(), 31}, message, signature));
  EXPECT_FALSE(ed::verify(longer_key, message, signature));
  EXPECT_FALSE(ed::verify(key, message, {signature.data(), 63}));
  EXPECT_FALSE(ed::verify(key, message, longer_sig));
  EXPECT_FALSE(ed::decodes_to_point({key.data(), 31}));
  EXPECT_FALSE(ed::decodes_to_point(longer_key));
  EXPECT_FALSE(ed::KeyPair::from_seed({key.data(), 31}));
}

// Independent decompression: libsodium's point decoder (reached through point addition),
// which, like ours, reduces y modulo p and ignores the sign of x = 0.
bool sodium_decodes(const Bytes32& bytes) {
  Bytes32 out{};
  return crypto_core_ed25519_add(out.data(), bytes.data(), kBase.data()) == 0;
}

TEST(Ed25519, DecodesToPointMatchesAnIndependentDecoder) {
  struct Case {
    const char* name;
    Bytes32 bytes;
  } named[] = {
      {"base point", kBase},
      {"identity", kIdentity},
      {"identity x = -0", kIdentityNegZero},
      {"identity y = p + 1", kIdentityYPlusP},
      {"order 2", kOrder2},
      {"order 4", kOrder4},
      {"order 8", kOrder8},
      {"order 8 negated", neg(kOrder8)},
      {"mixed order", add(kBase, kOrder8)},
  };
  for (const auto& c : named) {
    EXPECT_TRUE(ed::decodes_to_point(c.bytes)) << c.name;
    EXPECT_TRUE(sodium_decodes(c.bytes)) << c.name;
  }
  // Every y written as y + p (the only non-canonical encodings), both signs.
  for (std::uint8_t low = 0xed; low != 0x00; ++low) {
    Bytes32 y{};
    y.fill(0xff);
    y[0] = low;
    for (std::uint8_t top : {0x7f, 0xff}) {
      y[31] = top;
      EXPECT_EQ(ed::decodes_to_point(y), sodium_decodes(y)) << core::hex_encode(y);
    }
  }
  // Arbitrary bytes: about half are points.
  int points = 0;
  for (int i = 0; i < 2000; ++i) {
    auto bytes = core::sha256("candidate " + std::to_string(i));
    bool ours = ed::decodes_to_point(bytes);
    EXPECT_EQ(ours, sodium_decodes(bytes)) << core::hex_encode(bytes);
    points += ours;
  }
  EXPECT_GT(points, 800);
  EXPECT_LT(points, 1200);
}

TEST(Ed25519, KeysThatAreNoPointDecodeToNothing) {
  // A y with no x on the curve: the first candidate from a fixed sequence that the
  // independent decoder refuses. Such a key is told apart from a bad signature.
  for (int i = 0;; ++i) {
    auto bytes = core::sha256("not a point " + std::to_string(i));
    if (sodium_decodes(bytes)) continue;
    EXPECT_FALSE(ed::decodes_to_point(bytes));
    auto pair = ed::KeyPair::from_seed(core::sha256("k"));
    auto message = text_bytes("m");
    EXPECT_FALSE(ed::verify(bytes, message, pair->sign(message)));
    break;
  }
}

constexpr const char* kPkcs8Head = "3053020101300506032b657004220420";

TEST(Ed25519Pkcs8, WritesTheVersion2DocumentAndReadsItBack) {
  const char* seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  const char* pub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  auto pair = ed::KeyPair::from_seed(unhex(seed));
  ASSERT_TRUE(pair);
  auto document = pair->pkcs8();
  EXPECT_EQ(core::hex_encode(document), std::string(kPkcs8Head) + seed + "a123032100" + pub);

  auto loaded = ed::KeyPair::from_pkcs8(document);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->public_key(), pair->public_key());
  auto message = text_bytes("orvex-command-review-request-v1\n{}");
  EXPECT_EQ(loaded->sign(message), pair->sign(message));

  for (int i = 0; i < 4; ++i) {
    auto generated = ed::generate_pkcs8();
    ASSERT_TRUE(generated);
    ASSERT_EQ(generated->size(), ed::kPkcs8Bytes);
    auto key = ed::KeyPair::from_pkcs8(*generated);
    ASSERT_TRUE(key);
    EXPECT_TRUE(ed::verify(key->public_key(), message, key->sign(message)));
    EXPECT_EQ(key->pkcs8(), *generated);
  }
  auto a = ed::KeyPair::generate();
  auto b = ed::KeyPair::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key(), b->public_key());
}

// Reads one DER header with OpenSSL's own parser; returns the content span.
std::span<const std::uint8_t> der_item(std::span<const std::uint8_t>& in, int want_tag,
                                       int want_class, bool constructed) {
  const unsigned char* p = in.data();
  long length = 0;
  int tag = 0;
  int cls = 0;
  int flags = ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(in.size()));
  EXPECT_EQ(flags & 0x80, 0);  // no parse error
  EXPECT_EQ(tag, want_tag);
  EXPECT_EQ(cls, want_class);
  EXPECT_EQ((flags & V_ASN1_CONSTRUCTED) != 0, constructed);
  auto header = static_cast<std::size_t>(p - in.data());
  auto content = in.subspan(header, static_cast<std::size_t>(length));
  in = in.subspan(header + static_cast<std::size_t>(length));
  return content;
}

TEST(Ed25519Pkcs8, OpenSslReadsTheSameStructureSeedAndPublicKey) {
  auto pair = ed::KeyPair::generate();
  ASSERT_TRUE(pair);
  auto document = pair->pkcs8();
  std::span<const std::uint8_t> rest(document);

  auto body = der_item(rest, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true);
  EXPECT_TRUE(rest.empty());
  auto version = der_item(body, V_ASN1_INTEGER, V_ASN1_UNIVERSAL, false);
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0], 1);  // version 2 of the syntax
  auto algorithm = der_item(body, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true);
  const unsigned char* p = algorithm.data();
  ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(algorithm.size()));
  ASSERT_NE(oid, nullptr);
  EXPECT_EQ(OBJ_obj2nid(oid), NID_ED25519);
  EXPECT_EQ(p, algorithm.data() + algorithm.size());  // no parameters
  ASN1_OBJECT_free(oid);
  auto wrapped = der_item(body, V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL, false);
  auto seed = der_item(wrapped, V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL, false);
  ASSERT_EQ(seed.size(), 32u);
  auto tagged = der_item(body, 1, V_ASN1_CONTEXT_SPECIFIC, true);
  EXPECT_TRUE(body.empty());
  auto bits = der_item(tagged, V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL, false);
  ASSERT_EQ(bits.size(), 33u);
  EXPECT_EQ(bits[0], 0);  // no unused bits
  auto embedded = bits.subspan(1);

  // OpenSSL derives the same public key from the seed, and its own (version 1) document is
  // ours without the public key.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  ASSERT_NE(key, nullptr);
  std::array<std::uint8_t, 32> derived{};
  std::size_t len = derived.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, derived.data(), &len), 1);
  EXPECT_TRUE(std::equal(derived.begin(), derived.end(), embedded.begin(), embedded.end()));
  EXPECT_TRUE(std::equal(derived.begin(), derived.end(), pair->public_key().begin()));
  unsigned char* v1 = nullptr;
  int v1_len = i2d_PrivateKey(key, &v1);
  ASSERT_EQ(v1_len, 48);
  EXPECT_EQ(core::hex_encode({v1, 5}), "302e020100");
  EXPECT_TRUE(std::equal(v1 + 5, v1 + 48, document.begin() + 5));
  // That version-1 document (no public key) is not the stored form.
  EXPECT_FALSE(ed::KeyPair::from_pkcs8({v1, 48}));
  OPENSSL_free(v1);
  EVP_PKEY_free(key);
}

TEST(Ed25519Pkcs8, RefusesEveryOtherDocument) {
  auto pair = ed::KeyPair::from_seed(core::sha256("device key"));
  auto document = pair->pkcs8();
  auto other = ed::KeyPair::from_seed(core::sha256("another key"));

  // Every single-bit change: in the fixed bytes it breaks the form, in the seed or the
  // public key it breaks their match.
  for (std::size_t i = 0; i < document.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      auto changed = document;
      changed[i] ^= static_cast<std::uint8_t>(1 << bit);
      EXPECT_FALSE(ed::KeyPair::from_pkcs8(changed)) << "byte " << i << " bit " << bit;
    }
  }
  auto mismatched = document;
  std::copy(other->public_key().begin(), other->public_key().end(), mismatched.end() - 32);
  auto extended = document;
  extended.push_back(0);
  struct Case {
    const char* what;
    core::SecretBytes bytes;
  } cases[] = {
      {"public key of another seed", mismatched},
      {"empty", {}},
      {"truncated", core::SecretBytes(document.begin(), document.end() - 1)},
      {"trailing byte", extended},
      {"without the public key", core::SecretBytes(document.begin(), document.begin() + 48)},
  };
  for (const auto& c : cases) EXPECT_FALSE(ed::KeyPair::from_pkcs8(c.bytes)) << c.what;
  EXPECT_TRUE(ed::KeyPair::from_pkcs8(document));
}

}  // namespace
