#include "core/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(Utf8, SequenceLengthAndDecoding) {
  struct Case {
    std::string bytes;
    std::size_t length;  // 0: no well-formed sequence starts here
    char32_t code_point;
  } cases[] = {
      {"a", 1, U'a'},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\xAF", 0, 0},          // overlong
      {"\xE0\x9F\xBF", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // a surrogate
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\x80", 0, 0},
      {"\xE2\x82", 0, 0},  // cut short
      {"\xC3(", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::utf8::sequence_length(c.bytes, 0), c.length) << c.bytes;
    EXPECT_EQ(core::utf8::is_valid(c.bytes), c.length == c.bytes.size()) << c.bytes;
    std::size_t i = 0;
    const auto decoded = core::utf8::next_code_point(c.bytes, i);
    EXPECT_EQ(decoded.has_value(), c.length != 0) << c.bytes;
    EXPECT_EQ(i, c.length) << c.bytes;
    if (decoded) {
      EXPECT_EQ(static_cast<std::uint32_t>(*decoded), static_cast<std::uint32_t>(c.code_point))
          << c.bytes;
      std::string encoded;
      core::utf8::append(encoded, *decoded);
      EXPECT_EQ(encoded, c.bytes);
    }
  }
}

TEST(Utf8, AppendWritesReplacementForNonScalarValues) {
  for (const char32_t cp :
       {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string out;
    core::utf8::append(out, cp);
    EXPECT_EQ(out, "\xEF\xBF\xBD") << static_cast<std::uint32_t>(cp);
  }
}

TEST(Utf8, LeadLengthAnnouncesTheSequence) {
  EXPECT_EQ(core::utf8::lead_length('a'), 1u);
  EXPECT_EQ(core::utf8::lead_length(0x80), 1u);
  EXPECT_EQ(core::utf8::lead_length(0xC1), 1u);
  EXPECT_EQ(core::utf8::lead_length(0xC2), 2u);
  EXPECT_EQ(core::utf8::lead_length(0xE0), 3u);
  EXPECT_EQ(core::utf8::lead_length(0xF4), 4u);
  EXPECT_EQ(core::utf8::lead_length(0xF5), 1u);
}

}  // namespace
