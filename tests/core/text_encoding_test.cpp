#include "core/text_encoding.h"

#include <gtest/gtest.h>

namespace {

using core::text::Encoding;

TEST(TextEncoding, LabelsNameEncodings) {
  struct Case {
    std::string_view label;
    std::optional<Encoding> encoding;
  };
  const Case cases[] = {
      {"utf-8", Encoding::utf8},
      {" UTF8 ", Encoding::utf8},
      {"latin1", Encoding::windows_1252},
      {"ISO-8859-1", Encoding::windows_1252},
      {"us-ascii", Encoding::windows_1252},
      {"utf-16", Encoding::utf16le},
      {"UTF-16BE", Encoding::utf16be},
      {"shift_jis", Encoding::shift_jis},
      {"iso-2022-kr", Encoding::replacement},
      {"x-user-defined", Encoding::x_user_defined},
      {"utf-7", std::nullopt},
      {"", std::nullopt},
      {"utf-8x", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::text::encoding_for_label(c.label), c.encoding) << c.label;
  EXPECT_EQ(core::text::name(Encoding::windows_1252), "windows-1252");
}

TEST(TextEncoding, DecodesWithReplacementAndBomSniffing) {
  struct Case {
    std::string bytes;
    Encoding encoding;
    std::string text;
  };
  const Case cases[] = {
      {"caf\xc3\xa9", Encoding::utf8, "caf\xc3\xa9"},
      {"a\xff"
       "b",
       Encoding::utf8,
       "a\xef\xbf\xbd"
       "b"},
      {"\x80\x81\xe9", Encoding::windows_1252, "\xe2\x82\xac\xc2\x81\xc3\xa9"},
      {"\xef\xbb\xbf"
       "x\xc3\xa9",
       Encoding::windows_1252, "x\xc3\xa9"},  // BOM decides
      {std::string("\xff\xfe"
                   "a\0",
                   4),
       Encoding::utf8, "a"},
      {std::string("\xfe\xff\0a", 4), Encoding::utf8, "a"},
      {std::string("a\0\x3d\xd8\x00\xde", 6), Encoding::utf16le, "a\xf0\x9f\x98\x80"},
      {std::string("\0a\xd8\x3d", 4), Encoding::utf16be, "a\xef\xbf\xbd"},  // lone surrogate
      {std::string("a\0b", 3), Encoding::utf16le, "a\xef\xbf\xbd"},         // odd byte
      {"\xb1", Encoding::iso_8859_2, "\xc4\x85"},
      {"\x82\xa0", Encoding::shift_jis, "\xe3\x81\x82"},
      {"\x80", Encoding::x_user_defined, "\xef\x9e\x80"},
      {"anything", Encoding::replacement, "\xef\xbf\xbd"},
      {"", Encoding::replacement, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(core::text::decode(c.bytes, c.encoding), c.text);
}

}  // namespace
