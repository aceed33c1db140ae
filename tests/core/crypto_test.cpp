#include "core/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/hex.h"

namespace {

std::vector<std::uint8_t> unhex(std::string_view text) {
  auto bytes = core::hex_decode_lower(text);
  EXPECT_TRUE(bytes) << text;
  return bytes.value_or(std::vector<std::uint8_t>{});
}
std::vector<std::uint8_t> repeat(std::uint8_t byte, std::size_t n) { return std::vector(n, byte); }
std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(HmacSha256, MatchesTheRfc4231Vectors) {
  std::vector<std::uint8_t> key25;
  for (std::uint8_t b = 1; b <= 25; ++b) key25.push_back(b);
  struct Case {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    const char* mac;
  } cases[] = {
      {repeat(0x0b, 20), text_bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text_bytes("Jefe"), text_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key25, repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeat(0xaa, 131), text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeat(0xaa, 131),
       text_bytes("This is a test using a larger than block-size key and a larger than block-size "
                  "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {{}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::hex_encode(core::hmac_sha256(c.key, c.data)), c.mac);
  }
}

TEST(Pbkdf2HmacSha256, MatchesKnownAnswers) {
  struct Case {
    const char* password;
    const char* salt;
    std::uint32_t iterations;
    std::size_t length;
    const char* key;
  } cases[] = {
      {"password", "salt", 1, 32,
       "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"password", "salt", 2, 32,
       "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {"password", "salt", 4096, 32,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      // RFC 7914 section 11: two output blocks.
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b3"
       "9d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000, 64,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b"
       "51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const auto& c : cases) {
    auto key = core::pbkdf2_hmac_sha256(core::as_bytes(c.password), core::as_bytes(c.salt),
                                        c.iterations, c.length);
    ASSERT_TRUE(key) << c.iterations;
    EXPECT_EQ(core::hex_encode(*key), c.key);
  }
  EXPECT_FALSE(core::pbkdf2_hmac_sha256(core::as_bytes("p"), core::as_bytes("s"), 0, 32));
  EXPECT_FALSE(core::pbkdf2_hmac_sha256(core::as_bytes("p"), core::as_bytes("s"), 1, 0));
  EXPECT_TRUE(core::pbkdf2_hmac_sha256({}, {}, 1, 32));
}

TEST(Aes256Gcm, MatchesKnownAnswers) {
  struct Case {
    std::vector<std::uint8_t> key, nonce, plaintext, aad;
    const char* sealed;
  } cases[] = {
      {repeat(0, 32), repeat(0, 12), {}, {}, "530f8afbc74536b9a963b4f1c4cb738b"},
      {repeat(0, 32),
       repeat(0, 12),
       repeat(0, 16),
       {},
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"),
       unhex("cafebabefacedbaddecaf888"),
       unhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532f"
             "cf0e2449a6b525b16aedf5aa0de657ba637b39"),
       unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
       "56828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    auto cipher = core::Aes256Gcm::with_key(c.key);
    ASSERT_TRUE(cipher);
    auto sealed = cipher->seal(c.nonce, c.plaintext, c.aad);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(core::hex_encode(*sealed), c.sealed);
    auto opened = cipher->open(c.nonce, *sealed, c.aad);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), c.plaintext.begin(), c.plaintext.end()));
  }
}

TEST(Aes256Gcm, AnyChangeMakesOpenFail) {
  auto key = repeat(0x42, 32);
  auto nonce = unhex("000102030405060708090a0b");
  auto aad = text_bytes("Orvex capture storage v1:account");
  auto plaintext = text_bytes("{\"version\":1,\"records\":{}}");
  auto cipher = core::Aes256Gcm::with_key(key);
  ASSERT_TRUE(cipher);
  auto sealed = *cipher->seal(nonce, plaintext, aad);
  ASSERT_EQ(sealed.size(), plaintext.size() + core::kAesGcmTagBytes);
  ASSERT_TRUE(cipher->open(nonce, sealed, aad));

  auto flip = [](std::vector<std::uint8_t> v, std::size_t i) {
    v[i] ^= 0x01;
    return v;
  };
  auto other_key = core::Aes256Gcm::with_key(flip(key, 31));
  struct Case {
    const char* what;
    const core::Aes256Gcm* cipher;
    std::vector<std::uint8_t> nonce, sealed, aad;
  } cases[] = {
      {"first ciphertext byte", &*cipher, nonce, flip(sealed, 0), aad},
      {"last ciphertext byte", &*cipher, nonce, flip(sealed, plaintext.size() - 1), aad},
      {"first tag byte", &*cipher, nonce, flip(sealed, plaintext.size()), aad},
      {"last tag byte", &*cipher, nonce, flip(sealed, sealed.size() - 1), aad},
      {"nonce", &*cipher, flip(nonce, 11), sealed, aad},
      {"aad byte", &*cipher, nonce, sealed, flip(aad, 3)},
      {"aad dropped", &*cipher, nonce, sealed, {}},
      {"aad extended", &*cipher, nonce, sealed,
       [&] {
         auto a = aad;
         a.push_back(0);
         return a;
       }()},
      {"key", &*other_key, nonce, sealed, aad},
      {"tag truncated", &*cipher, nonce, {sealed.begin(), sealed.end() - 1}, aad},
      {"byte appended", &*cipher, nonce,
       [&] {
         auto s = sealed;
         s.push_back(0);
         return s;
       }(),
       aad},
      {"only a tag", &*cipher, nonce, {sealed.end() - 16, sealed.end()}, aad},
      {"shorter than a tag", &*cipher, nonce, {sealed.begin(), sealed.begin() + 15}, aad},
      {"short nonce", &*cipher, {nonce.begin(), nonce.end() - 1}, sealed, aad},
      {"long nonce", &*cipher,
       [&] {
         auto n = nonce;
         n.push_back(0);
         return n;
       }(),
       sealed, aad},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.cipher->open(c.nonce, c.sealed, c.aad)) << c.what;
  }
}

TEST(Aes256Gcm, RefusesWrongKeyAndNonceSizes) {
  for (std::size_t n : {0u, 16u, 31u, 33u, 64u}) {
    EXPECT_FALSE(core::Aes256Gcm::with_key(repeat(1, n))) << n;
  }
  auto cipher = core::Aes256Gcm::with_key(repeat(1, 32));
  ASSERT_TRUE(cipher);
  for (std::size_t n : {0u, 8u, 11u, 13u, 16u}) {
    EXPECT_FALSE(cipher->seal(repeat(0, n), text_bytes("x"), {})) << n;
  }
  // Round trip over lengths around the block size, with and without AAD.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    auto plaintext = repeat(static_cast<std::uint8_t>(n), n);
    for (const auto& aad : {std::vector<std::uint8_t>{}, text_bytes("aad")}) {
      auto sealed = cipher->seal(repeat(7, 12), plaintext, aad);
      ASSERT_TRUE(sealed);
      auto opened = cipher->open(repeat(7, 12), *sealed, aad);
      ASSERT_TRUE(opened);
      EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plaintext.begin(), plaintext.end()));
    }
  }
}

TEST(Random, FillsFromTheOperatingSystemSource) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto bytes = core::random_secret(32);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 32u);
    seen.insert(core::hex_encode(*bytes));
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_TRUE(core::random_secret(0));
  // Larger than one getrandom call may return.
  auto big = core::random_secret(40 << 20);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), std::size_t{40} << 20);
  EXPECT_NE(std::count(big->begin(), big->end(), 0), static_cast<std::ptrdiff_t>(big->size()));
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {{"", "", true},       {"abc", "abc", true}, {"abc", "abd", false},
               {"abc", "ab", false}, {"", "a", false},     {"xbc", "abc", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(core::constant_time_equal(core::as_bytes(c.a), core::as_bytes(c.b)), c.equal)
        << c.a << " / " << c.b;
  }
}

}  // namespace
