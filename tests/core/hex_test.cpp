#include "core/hex.h"

#include <gtest/gtest.h>

#include "core/sha256.h"

namespace {

TEST(Hex, EncodesLowercaseHighNibbleFirst) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(core::hex_encode(bytes), "000fa0ff5c");
  EXPECT_EQ(core::hex_encode(std::string_view{}), "");
}

TEST(Hex, StrictDecodeRefusesAnythingTheEncoderWouldNotWrite) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"", true},    {"00ff", true}, {"00FF", false}, {"0", false},
               {"0g", false}, {" 00", false}, {"0x00", false}, {"abcdef", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(core::hex_decode_lower(c.text).has_value(), c.ok) << c.text;
  }
  EXPECT_EQ(core::hex_decode_lower("00ff")->at(1), 0xff);
}

TEST(Hex, EitherCaseDecodeAcceptsUppercaseAndNothingElse) {
  struct Case {
    const char* text;
    const char* lower;  // nullptr: refused
  } cases[] = {{"", ""},         {"00ff", "00ff"}, {"00FF", "00ff"},  {"aBcDeF", "abcdef"},
               {"0", nullptr},   {"0G", nullptr},  {"0x00", nullptr}, {" 00", nullptr},
               {"00 ", nullptr}, {"-1", nullptr}};
  for (const auto& c : cases) {
    auto bytes = core::hex_decode(c.text);
    ASSERT_EQ(bytes.has_value(), c.lower != nullptr) << c.text;
    if (bytes) {
      EXPECT_EQ(core::hex_encode(*bytes), c.lower);
    }
  }
}

TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(core::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(core::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
