#include "core/base64.h"

#include <gtest/gtest.h>

#include <set>

#include "core/hex.h"
#include "core/sha256.h"

namespace {

using core::Base64Variant;
constexpr Base64Variant kStd = Base64Variant::kStandard;
constexpr Base64Variant kUrl = Base64Variant::kUrlSafe;
constexpr Base64Variant kUrlNoPad = Base64Variant::kUrlSafeUnpadded;
constexpr Base64Variant kAllVariants[] = {kStd, kUrl, kUrlNoPad};

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Deterministic byte strings of any length, different for each seed.
std::vector<std::uint8_t> sample(std::size_t length, int seed) {
  std::vector<std::uint8_t> out;
  int block = 0;
  while (out.size() < length) {
    auto digest = core::sha256(std::to_string(seed) + "/" + std::to_string(block++));
    out.insert(out.end(), digest.begin(), digest.end());
  }
  out.resize(length);
  return out;
}

TEST(Base64, EncodesTheKnownAnswersInEveryVariant) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* standard;
    const char* url_padded;
    const char* url_unpadded;
  } cases[] = {
      {bytes_of(""), "", "", ""},
      {bytes_of("f"), "Zg==", "Zg==", "Zg"},
      {bytes_of("fo"), "Zm8=", "Zm8=", "Zm8"},
      {bytes_of("foo"), "Zm9v", "Zm9v", "Zm9v"},
      {bytes_of("foob"), "Zm9vYg==", "Zm9vYg==", "Zm9vYg"},
      {bytes_of("fooba"), "Zm9vYmE=", "Zm9vYmE=", "Zm9vYmE"},
      {bytes_of("foobar"), "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      // The two characters where the alphabets differ.
      {{0xfb, 0xff}, "+/8=", "-_8=", "-_8"},
      {{0xff, 0xff, 0xfe}, "///+", "___-", "___-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(core::base64_encode(c.bytes, kStd), c.standard);
    EXPECT_EQ(core::base64_encode(c.bytes, kUrl), c.url_padded);
    EXPECT_EQ(core::base64_encode(c.bytes, kUrlNoPad), c.url_unpadded);
    EXPECT_EQ(core::base64url_encode(c.bytes), c.url_unpadded);
    auto secret = core::base64_encode_secret(c.bytes, kUrlNoPad);
    EXPECT_EQ(std::string_view(secret), c.url_unpadded);
    EXPECT_EQ(core::base64_decode(c.standard, kStd), c.bytes);
    EXPECT_EQ(core::base64_decode(c.url_padded, kUrl), c.bytes);
    EXPECT_EQ(core::base64_decode(c.url_unpadded, kUrlNoPad), c.bytes);
  }
}

TEST(Base64, KeyAndDigestTextLengths) {
  // Public keys, signatures and secrets travel unpadded; digests in hash sources padded.
  EXPECT_EQ(core::base64url_encode(sample(32, 1)).size(), 43u);
  EXPECT_EQ(core::base64url_encode(sample(64, 2)).size(), 86u);
  EXPECT_EQ(core::base64_encode(core::sha256("abc")),
            "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  for (std::size_t n = 0; n < 40; ++n) {
    for (auto variant : kAllVariants) {
      EXPECT_EQ(core::base64_encode(sample(n, 3), variant).size(),
                core::base64_encoded_size(n, variant));
    }
  }
}

TEST(Base64, StrictDecodingRefusesEverythingTheEncoderWouldNotWrite) {
  struct Case {
    const char* text;
    Base64Variant variant;
    bool ok;
  } cases[] = {
      // Padding rules of the padded forms.
      {"Zg==", kStd, true},
      {"Zg", kStd, false},
      {"Zg=", kStd, false},
      {"Zg===", kStd, false},
      {"Z===", kStd, false},
      {"====", kStd, false},
      {"=Zg=", kStd, false},
      {"Zg==Zg==", kStd, false},
      {"Zm9vYg=", kStd, false},
      {"Zm9vY===", kStd, false},
      {"Zm8=", kUrl, true},
      {"Zm8", kUrl, false},
      // Padding is refused where none belongs.
      {"Zm8", kUrlNoPad, true},
      {"Zm8=", kUrlNoPad, false},
      {"Zg==", kUrlNoPad, false},
      {"Z", kUrlNoPad, false},
      {"Zm9vY", kUrlNoPad, false},
      // Non-zero unused bits in the last character: a second text for the same bytes.
      {"Zh==", kStd, false},
      {"Zm9=", kStd, false},
      {"Zh", kUrlNoPad, false},
      {"Zm9", kUrlNoPad, false},
      {"AB", kUrlNoPad, false},
      {"AQ", kUrlNoPad, true},
      // Each alphabet refuses the other's two characters.
      {"+/8=", kStd, true},
      {"-_8=", kStd, false},
      {"+/8=", kUrl, false},
      {"-_8", kUrlNoPad, true},
      {"+/8", kUrlNoPad, false},
      {"-/8", kUrlNoPad, false},
      // White space, line breaks and other bytes.
      {"Zm9v\n", kStd, false},
      {" Zm9v", kStd, false},
      {"Zm 9v", kStd, false},
      {"Zm9v\r\nYmFy", kStd, false},
      {"Zm9v", kStd, true},
      {"Zm9.", kUrlNoPad, false},
      {"Zm9\xc3\xa9", kUrlNoPad, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = core::base64_decode(c.text, c.variant);
    EXPECT_EQ(decoded.has_value(), c.ok);
    if (decoded) {
      EXPECT_EQ(core::base64_encode(*decoded, c.variant), c.text);
    }
  }
  // An embedded NUL is a character outside the alphabet.
  EXPECT_FALSE(core::base64_decode(std::string_view("Zm\0v", 4), kStd));
}

TEST(Base64, EveryAcceptedShortTextReEncodesToItself) {
  // Exhaustive over all two- and three-character unpadded texts: a text decodes exactly when
  // it is the encoding of its bytes, so there are as many accepted texts as byte strings.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::size_t accepted2 = 0;
  std::size_t accepted3 = 0;
  std::set<std::vector<std::uint8_t>> seen;
  for (char a : alphabet) {
    for (char b : alphabet) {
      std::string text{a, b};
      if (auto d = core::base64_decode(text, kUrlNoPad)) {
        ++accepted2;
        EXPECT_EQ(core::base64url_encode(*d), text);
        seen.insert(*d);
      }
      for (char c : alphabet) {
        std::string text3{a, b, c};
        if (auto d = core::base64_decode(text3, kUrlNoPad)) {
          ++accepted3;
          EXPECT_EQ(core::base64url_encode(*d), text3);
        }
      }
    }
  }
  EXPECT_EQ(accepted2, 256u);
  EXPECT_EQ(seen.size(), 256u);
  EXPECT_EQ(accepted3, 65536u);
}

TEST(Base64, RoundTripsEveryLengthInEveryVariant) {
  for (std::size_t n = 0; n <= 100; ++n) {
    auto bytes = sample(n, static_cast<int>(n));
    for (auto variant : kAllVariants) {
      auto text = core::base64_encode(bytes, variant);
      EXPECT_EQ(core::base64_decode(text, variant), bytes) << n;
      auto secret = core::base64_decode_secret(text, variant);
      ASSERT_TRUE(secret);
      EXPECT_TRUE(std::equal(secret->begin(), secret->end(), bytes.begin(), bytes.end()));
    }
  }
}

TEST(Base64, BoundsAndExactLengthsAreCheckedBeforeDecoding) {
  auto key = sample(32, 7);
  auto text = core::base64url_encode(key);
  EXPECT_TRUE(core::base64url_decode(text, 32));
  EXPECT_FALSE(core::base64url_decode(text, 31));
  EXPECT_FALSE(core::base64_decode_secret(core::base64_encode(key), kStd, 31));

  struct Case {
    std::string text;
    Base64Variant variant;
    bool ok;
  } cases[] = {
      {text, kUrlNoPad, true},
      {core::base64_encode(key, kUrl), kUrlNoPad, false},  // same key, padded
      {core::base64_encode(key, kStd), kUrlNoPad, false},
      {core::base64url_encode(sample(31, 7)), kUrlNoPad, false},
      {core::base64url_encode(sample(33, 7)), kUrlNoPad, false},
      {core::base64_encode(key, kUrl), kUrl, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto array = core::base64_decode_array<32>(c.text, c.variant);
    EXPECT_EQ(array.has_value(), c.ok);
    if (array) {
      EXPECT_TRUE(std::equal(array->begin(), array->end(), key.begin(), key.end()));
    }
  }
  std::array<std::uint8_t, 64> signature{};
  EXPECT_TRUE(
      core::base64_decode_exact(core::base64url_encode(sample(64, 8)), kUrlNoPad, signature));
  EXPECT_EQ(core::hex_encode(signature), core::hex_encode(sample(64, 8)));
  // A last character with stray low bits is refused even at the right length.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string stray = text;
  stray.back() = alphabet[alphabet.find(stray.back()) | 1];
  std::array<std::uint8_t, 32> out{};
  EXPECT_TRUE(core::base64_decode_exact(text, kUrlNoPad, out));
  EXPECT_FALSE(core::base64_decode_exact(stray, kUrlNoPad, out));
}

}  // namespace
