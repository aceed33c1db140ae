// Decoding bytes that arrive with a character-set label (an HTTP Content-Type charset) into
// UTF-8 text, the way browsers do it:
//   - labels are those of the Encoding Standard ("latin1" and "us-ascii" name windows-1252,
//     "utf-16" names UTF-16LE, and so on), matched without case after trimming white space;
//   - a leading byte-order mark of UTF-8, UTF-16LE or UTF-16BE decides over the label and is
//     removed;
//   - malformed input never fails: each bad sequence becomes U+FFFD.
//
//   auto encoding = core::text::encoding_for_label("ISO-8859-1");   // windows-1252
//   std::string text = core::text::decode(bytes, encoding.value_or(core::text::Encoding::utf8));
//
// UTF-8, UTF-16, windows-1252, x-user-defined and "replacement" are decoded here; the other
// legacy encodings go through ICU's converters, whose tables can differ from the Encoding
// Standard's in rare code points.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::text {

enum class Encoding {
  utf8,
  ibm866,
  iso_8859_2,
  iso_8859_3,
  iso_8859_4,
  iso_8859_5,
  iso_8859_6,
  iso_8859_7,
  iso_8859_8,
  iso_8859_8_i,
  iso_8859_10,
  iso_8859_13,
  iso_8859_14,
  iso_8859_15,
  iso_8859_16,
  koi8_r,
  koi8_u,
  macintosh,
  windows_874,
  windows_1250,
  windows_1251,
  windows_1252,
  windows_1253,
  windows_1254,
  windows_1255,
  windows_1256,
  windows_1257,
  windows_1258,
  x_mac_cyrillic,
  gbk,
  gb18030,
  big5,
  euc_jp,
  iso_2022_jp,
  shift_jis,
  euc_kr,
  replacement,
  utf16be,
  utf16le,
  x_user_defined,
};

// The encoding a label names, or nothing for an unknown label.
[[nodiscard]] std::optional<Encoding> encoding_for_label(std::string_view label);

// Every label encoding_for_label knows, in lower case.
[[nodiscard]] std::vector<std::string_view> labels();

// The Encoding Standard's name ("UTF-8", "windows-1252").
[[nodiscard]] std::string_view name(Encoding encoding);

// Decodes `bytes` (BOM sniffing first, then `encoding`) into UTF-8.
[[nodiscard]] std::string decode(std::string_view bytes, Encoding encoding);

}  // namespace core::text
