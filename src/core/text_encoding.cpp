#include "core/text_encoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/utf8.h"

namespace core::text {

namespace {

struct Label {
  std::string_view label;
  Encoding encoding;
};

// The Encoding Standard's label table.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", Encoding::utf8},
    {"unicode11utf8", Encoding::utf8},
    {"unicode20utf8", Encoding::utf8},
    {"utf-8", Encoding::utf8},
    {"utf8", Encoding::utf8},
    {"x-unicode20utf8", Encoding::utf8},
    {"866", Encoding::ibm866},
    {"cp866", Encoding::ibm866},
    {"csibm866", Encoding::ibm866},
    {"ibm866", Encoding::ibm866},
    {"csisolatin2", Encoding::iso_8859_2},
    {"iso-8859-2", Encoding::iso_8859_2},
    {"iso-ir-101", Encoding::iso_8859_2},
    {"iso8859-2", Encoding::iso_8859_2},
    {"iso88592", Encoding::iso_8859_2},
    {"iso_8859-2", Encoding::iso_8859_2},
    {"iso_8859-2:1987", Encoding::iso_8859_2},
    {"l2", Encoding::iso_8859_2},
    {"latin2", Encoding::iso_8859_2},
    {"csisolatin3", Encoding::iso_8859_3},
    {"iso-8859-3", Encoding::iso_8859_3},
    {"iso-ir-109", Encoding::iso_8859_3},
    {"iso8859-3", Encoding::iso_8859_3},
    {"iso88593", Encoding::iso_8859_3},
    {"iso_8859-3", Encoding::iso_8859_3},
    {"iso_8859-3:1988", Encoding::iso_8859_3},
    {"l3", Encoding::iso_8859_3},
    {"latin3", Encoding::iso_8859_3},
    {"csisolatin4", Encoding::iso_8859_4},
    {"iso-8859-4", Encoding::iso_8859_4},
    {"iso-ir-110", Encoding::iso_8859_4},
    {"iso8859-4", Encoding::iso_8859_4},
    {"iso88594", Encoding::iso_8859_4},
    {"iso_8859-4", Encoding::iso_8859_4},
    {"iso_8859-4:1988", Encoding::iso_8859_4},
    {"l4", Encoding::iso_8859_4},
    {"latin4", Encoding::iso_8859_4},
    {"csisolatincyrillic", Encoding::iso_8859_5},
    {"cyrillic", Encoding::iso_8859_5},
    {"iso-8859-5", Encoding::iso_8859_5},
    {"iso-ir-144", Encoding::iso_8859_5},
    {"iso8859-5", Encoding::iso_8859_5},
    {"iso88595", Encoding::iso_8859_5},
    {"iso_8859-5", Encoding::iso_8859_5},
    {"iso_8859-5:1988", Encoding::iso_8859_5},
    {"arabic", Encoding::iso_8859_6},
    {"asmo-708", Encoding::iso_8859_6},
    {"csiso88596e", Encoding::iso_8859_6},
    {"csiso88596i", Encoding::iso_8859_6},
    {"csisolatinarabic", Encoding::iso_8859_6},
    {"ecma-114", Encoding::iso_8859_6},
    {"iso-8859-6", Encoding::iso_8859_6},
    {"iso-8859-6-e", Encoding::iso_8859_6},
    {"iso-8859-6-i", Encoding::iso_8859_6},
    {"iso-ir-127", Encoding::iso_8859_6},
    {"iso8859-6", Encoding::iso_8859_6},
    {"iso88596", Encoding::iso_8859_6},
    {"iso_8859-6", Encoding::iso_8859_6},
    {"iso_8859-6:1987", Encoding::iso_8859_6},
    {"csisolatingreek", Encoding::iso_8859_7},
    {"ecma-118", Encoding::iso_8859_7},
    {"elot_928", Encoding::iso_8859_7},
    {"greek", Encoding::iso_8859_7},
    {"greek8", Encoding::iso_8859_7},
    {"iso-8859-7", Encoding::iso_8859_7},
    {"iso-ir-126", Encoding::iso_8859_7},
    {"iso8859-7", Encoding::iso_8859_7},
    {"iso88597", Encoding::iso_8859_7},
    {"iso_8859-7", Encoding::iso_8859_7},
    {"iso_8859-7:1987", Encoding::iso_8859_7},
    {"sun_eu_greek", Encoding::iso_8859_7},
    {"csiso88598e", Encoding::iso_8859_8},
    {"csisolatinhebrew", Encoding::iso_8859_8},
    {"hebrew", Encoding::iso_8859_8},
    {"iso-8859-8", Encoding::iso_8859_8},
    {"iso-8859-8-e", Encoding::iso_8859_8},
    {"iso-ir-138", Encoding::iso_8859_8},
    {"iso8859-8", Encoding::iso_8859_8},
    {"iso88598", Encoding::iso_8859_8},
    {"iso_8859-8", Encoding::iso_8859_8},
    {"iso_8859-8:1988", Encoding::iso_8859_8},
    {"visual", Encoding::iso_8859_8},
    {"csiso88598i", Encoding::iso_8859_8_i},
    {"iso-8859-8-i", Encoding::iso_8859_8_i},
    {"logical", Encoding::iso_8859_8_i},
    {"csisolatin6", Encoding::iso_8859_10},
    {"iso-8859-10", Encoding::iso_8859_10},
    {"iso-ir-157", Encoding::iso_8859_10},
    {"iso8859-10", Encoding::iso_8859_10},
    {"iso885910", Encoding::iso_8859_10},
    {"l6", Encoding::iso_8859_10},
    {"latin6", Encoding::iso_8859_10},
    {"iso-8859-13", Encoding::iso_8859_13},
    {"iso8859-13", Encoding::iso_8859_13},
    {"iso885913", Encoding::iso_8859_13},
    {"iso-8859-14", Encoding::iso_8859_14},
    {"iso8859-14", Encoding::iso_8859_14},
    {"iso885914", Encoding::iso_8859_14},
    {"csisolatin9", Encoding::iso_8859_15},
    {"iso-8859-15", Encoding::iso_8859_15},
    {"iso8859-15", Encoding::iso_8859_15},
    {"iso885915", Encoding::iso_8859_15},
    {"iso_8859-15", Encoding::iso_8859_15},
    {"l9", Encoding::iso_8859_15},
    {"iso-8859-16", Encoding::iso_8859_16},
    {"cskoi8r", Encoding::koi8_r},
    {"koi", Encoding::koi8_r},
    {"koi8", Encoding::koi8_r},
    {"koi8-r", Encoding::koi8_r},
    {"koi8_r", Encoding::koi8_r},
    {"koi8-ru", Encoding::koi8_u},
    {"koi8-u", Encoding::koi8_u},
    {"csmacintosh", Encoding::macintosh},
    {"mac", Encoding::macintosh},
    {"macintosh", Encoding::macintosh},
    {"x-mac-roman", Encoding::macintosh},
    {"dos-874", Encoding::windows_874},
    {"iso-8859-11", Encoding::windows_874},
    {"iso8859-11", Encoding::windows_874},
    {"iso885911", Encoding::windows_874},
    {"tis-620", Encoding::windows_874},
    {"windows-874", Encoding::windows_874},
    {"cp1250", Encoding::windows_1250},
    {"windows-1250", Encoding::windows_1250},
    {"x-cp1250", Encoding::windows_1250},
    {"cp1251", Encoding::windows_1251},
    {"windows-1251", Encoding::windows_1251},
    {"x-cp1251", Encoding::windows_1251},
    {"ansi_x3.4-1968", Encoding::windows_1252},
    {"ascii", Encoding::windows_1252},
    {"cp1252", Encoding::windows_1252},
    {"cp819", Encoding::windows_1252},
    {"csisolatin1", Encoding::windows_1252},
    {"ibm819", Encoding::windows_1252},
    {"iso-8859-1", Encoding::windows_1252},
    {"iso-ir-100", Encoding::windows_1252},
    {"iso8859-1", Encoding::windows_1252},
    {"iso88591", Encoding::windows_1252},
    {"iso_8859-1", Encoding::windows_1252},
    {"iso_8859-1:1987", Encoding::windows_1252},
    {"l1", Encoding::windows_1252},
    {"latin1", Encoding::windows_1252},
    {"us-ascii", Encoding::windows_1252},
    {"windows-1252", Encoding::windows_1252},
    {"x-cp1252", Encoding::windows_1252},
    {"cp1253", Encoding::windows_1253},
    {"windows-1253", Encoding::windows_1253},
    {"x-cp1253", Encoding::windows_1253},
    {"cp1254", Encoding::windows_1254},
    {"csisolatin5", Encoding::windows_1254},
    {"iso-8859-9", Encoding::windows_1254},
    {"iso-ir-148", Encoding::windows_1254},
    {"iso8859-9", Encoding::windows_1254},
    {"iso88599", Encoding::windows_1254},
    {"iso_8859-9", Encoding::windows_1254},
    {"iso_8859-9:1989", Encoding::windows_1254},
    {"l5", Encoding::windows_1254},
    {"latin5", Encoding::windows_1254},
    {"windows-1254", Encoding::windows_1254},
    {"x-cp1254", Encoding::windows_1254},
    {"cp1255", Encoding::windows_1255},
    {"windows-1255", Encoding::windows_1255},
    {"x-cp1255", Encoding::windows_1255},
    {"cp1256", Encoding::windows_1256},
    {"windows-1256", Encoding::windows_1256},
    {"x-cp1256", Encoding::windows_1256},
    {"cp1257", Encoding::windows_1257},
    {"windows-1257", Encoding::windows_1257},
    {"x-cp1257", Encoding::windows_1257},
    {"cp1258", Encoding::windows_1258},
    {"windows-1258", Encoding::windows_1258},
    {"x-cp1258", Encoding::windows_1258},
    {"x-mac-cyrillic", Encoding::x_mac_cyrillic},
    {"x-mac-ukrainian", Encoding::x_mac_cyrillic},
    {"chinese", Encoding::gbk},
    {"csgb2312", Encoding::gbk},
    {"csiso58gb231280", Encoding::gbk},
    {"gb2312", Encoding::gbk},
    {"gb_2312", Encoding::gbk},
    {"gb_2312-80", Encoding::gbk},
    {"gbk", Encoding::gbk},
    {"iso-ir-58", Encoding::gbk},
    {"x-gbk", Encoding::gbk},
    {"gb18030", Encoding::gb18030},
    {"big5", Encoding::big5},
    {"big5-hkscs", Encoding::big5},
    {"cn-big5", Encoding::big5},
    {"csbig5", Encoding::big5},
    {"x-x-big5", Encoding::big5},
    {"cseucpkdfmtjapanese", Encoding::euc_jp},
    {"euc-jp", Encoding::euc_jp},
    {"x-euc-jp", Encoding::euc_jp},
    {"csiso2022jp", Encoding::iso_2022_jp},
    {"iso-2022-jp", Encoding::iso_2022_jp},
    {"csshiftjis", Encoding::shift_jis},
    {"ms932", Encoding::shift_jis},
    {"ms_kanji", Encoding::shift_jis},
    {"shift-jis", Encoding::shift_jis},
    {"shift_jis", Encoding::shift_jis},
    {"sjis", Encoding::shift_jis},
    {"windows-31j", Encoding::shift_jis},
    {"x-sjis", Encoding::shift_jis},
    {"cseuckr", Encoding::euc_kr},
    {"csksc56011987", Encoding::euc_kr},
    {"euc-kr", Encoding::euc_kr},
    {"iso-ir-149", Encoding::euc_kr},
    {"korean", Encoding::euc_kr},
    {"ks_c_5601-1987", Encoding::euc_kr},
    {"ks_c_5601-1989", Encoding::euc_kr},
    {"ksc5601", Encoding::euc_kr},
    {"ksc_5601", Encoding::euc_kr},
    {"windows-949", Encoding::euc_kr},
    {"csiso2022kr", Encoding::replacement},
    {"hz-gb-2312", Encoding::replacement},
    {"iso-2022-cn", Encoding::replacement},
    {"iso-2022-cn-ext", Encoding::replacement},
    {"iso-2022-kr", Encoding::replacement},
    {"replacement", Encoding::replacement},
    {"unicodefffe", Encoding::utf16be},
    {"utf-16be", Encoding::utf16be},
    {"csunicode", Encoding::utf16le},
    {"iso-10646-ucs-2", Encoding::utf16le},
    {"ucs-2", Encoding::utf16le},
    {"unicode", Encoding::utf16le},
    {"unicodefeff", Encoding::utf16le},
    {"utf-16", Encoding::utf16le},
    {"utf-16le", Encoding::utf16le},
    {"x-user-defined", Encoding::x_user_defined},
};

struct Names {
  std::string_view standard;
  const char* icu;  // converter for the encodings decoded through ICU
};

Names names_of(Encoding e) {
  switch (e) {
    case Encoding::utf8:
      return {"UTF-8", nullptr};
    case Encoding::ibm866:
      return {"IBM866", "IBM866"};
    case Encoding::iso_8859_2:
      return {"ISO-8859-2", "ISO-8859-2"};
    case Encoding::iso_8859_3:
      return {"ISO-8859-3", "ISO-8859-3"};
    case Encoding::iso_8859_4:
      return {"ISO-8859-4", "ISO-8859-4"};
    case Encoding::iso_8859_5:
      return {"ISO-8859-5", "ISO-8859-5"};
    case Encoding::iso_8859_6:
      return {"ISO-8859-6", "ISO-8859-6"};
    case Encoding::iso_8859_7:
      return {"ISO-8859-7", "ISO-8859-7"};
    case Encoding::iso_8859_8:
      return {"ISO-8859-8", "ISO-8859-8"};
    case Encoding::iso_8859_8_i:
      return {"ISO-8859-8-I", "ISO-8859-8"};
    case Encoding::iso_8859_10:
      return {"ISO-8859-10", "ISO-8859-10"};
    case Encoding::iso_8859_13:
      return {"ISO-8859-13", "ISO-8859-13"};
    case Encoding::iso_8859_14:
      return {"ISO-8859-14", "ISO-8859-14"};
    case Encoding::iso_8859_15:
      return {"ISO-8859-15", "ISO-8859-15"};
    case Encoding::iso_8859_16:
      return {"ISO-8859-16", "ISO-8859-16"};
    case Encoding::koi8_r:
      return {"KOI8-R", "KOI8-R"};
    case Encoding::koi8_u:
      return {"KOI8-U", "KOI8-U"};
    case Encoding::macintosh:
      return {"macintosh", "macintosh"};
    case Encoding::windows_874:
      return {"windows-874", "windows-874"};
    case Encoding::windows_1250:
      return {"windows-1250", "windows-1250"};
    case Encoding::windows_1251:
      return {"windows-1251", "windows-1251"};
    case Encoding::windows_1252:
      return {"windows-1252", nullptr};
    case Encoding::windows_1253:
      return {"windows-1253", "windows-1253"};
    case Encoding::windows_1254:
      return {"windows-1254", "windows-1254"};
    case Encoding::windows_1255:
      return {"windows-1255", "windows-1255"};
    case Encoding::windows_1256:
      return {"windows-1256", "windows-1256"};
    case Encoding::windows_1257:
      return {"windows-1257", "windows-1257"};
    case Encoding::windows_1258:
      return {"windows-1258", "windows-1258"};
    case Encoding::x_mac_cyrillic:
      return {"x-mac-cyrillic", "x-mac-cyrillic"};
    case Encoding::gbk:
      return {"GBK", "GB18030"};  // the Standard decodes GBK with the gb18030 decoder
    case Encoding::gb18030:
      return {"gb18030", "GB18030"};
    case Encoding::big5:
      return {"Big5", "Big5-HKSCS"};
    case Encoding::euc_jp:
      return {"EUC-JP", "EUC-JP"};
    case Encoding::iso_2022_jp:
      return {"ISO-2022-JP", "ISO-2022-JP"};
    case Encoding::shift_jis:
      return {"Shift_JIS", "windows-31j"};
    case Encoding::euc_kr:
      return {"EUC-KR", "windows-949"};
    case Encoding::replacement:
      return {"replacement", nullptr};
    case Encoding::utf16be:
      return {"UTF-16BE", nullptr};
    case Encoding::utf16le:
      return {"UTF-16LE", nullptr};
    case Encoding::x_user_defined:
      return {"x-user-defined", nullptr};
  }
  return {"UTF-8", nullptr};
}

using utf8::kReplacement;

// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
template <class Unit>
void append_utf16(std::string& out, Unit unit_at, std::size_t units) {
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit_at(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units) {
        const char16_t next = unit_at(i + 1);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          utf8::append(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(next) - 0xDC00));
          ++i;
          continue;
        }
      }
      utf8::append(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      utf8::append(out, kReplacement);
    } else {
      utf8::append(out, u);
    }
  }
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  append_utf16(
      out,
      [&](std::size_t i) {
        return big_endian ? char16_t(b[2 * i] << 8 | b[2 * i + 1])
                          : char16_t(b[2 * i + 1] << 8 | b[2 * i]);
      },
      bytes.size() / 2);
  // A cut unit after an unpaired lead surrogate is one error, not two.
  const std::size_t units = bytes.size() / 2;
  const bool lead_at_end =
      units > 0 && (big_endian ? b[2 * units - 2] : b[2 * units - 1]) >= 0xD8 &&
      (big_endian ? b[2 * units - 2] : b[2 * units - 1]) <= 0xDB;
  if (bytes.size() % 2 != 0 && !lead_at_end) utf8::append(out, kReplacement);
  return out;
}

// windows-1252 at 0x80..0x9F; the rest of the bytes are their own code points.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes)
    utf8::append(out, (c >= 0x80 && c <= 0x9F) ? kWindows1252High[c - 0x80] : char32_t(c));
  return out;
}

std::string decode_x_user_defined(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) utf8::append(out, c < 0x80 ? char32_t(c) : 0xF780 + (c - 0x80));
  return out;
}

// ICU's own substitution writes U+001A for a bad single byte in some converters (Shift_JIS,
// EUC-JP); the Encoding Standard wants U+FFFD for every undecodable sequence. Its gb18030 decoder
// also reads a lone 0x80 as the euro sign, which ICU's GB18030 table lacks.
// A double-byte sequence cut short by an ASCII byte is an error followed by that byte, which ICU's
// windows-949 would swallow.
struct Substitution {
  bool gb18030 = false;
  bool ascii_trail = true;  // false for ISO-2022-JP, whose bytes are all ASCII
};

void substitute(const void* context, UConverterToUnicodeArgs* args, const char* units,
                int32_t length, UConverterCallbackReason reason, UErrorCode* error) {
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  const auto* how = static_cast<const Substitution*>(context);
  const UChar euro = 0x20AC;
  const UChar replacement = 0xFFFD;
  const bool lone_80 = how->gb18030 && length == 1 && static_cast<unsigned char>(units[0]) == 0x80;
  // A sequence cut by the end of the input is one error, whatever its last byte.
  const bool cut = *error == U_TRUNCATED_CHAR_FOUND;
  *error = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, lone_80 ? &euro : &replacement, 1, 0, error);
  const auto last = static_cast<unsigned char>(units[length - 1]);
  // (gb18030's four-byte forms end in an ASCII digit: an unmapped one is a single error.)
  const bool pair = how->gb18030 ? length == 2 : length >= 2;
  if (how->ascii_trail && !cut && pair && last < 0x80 && U_SUCCESS(*error)) {
    const UChar ascii = last;
    ucnv_cbToUWriteUChars(args, &ascii, 1, 0, error);
  }
}

// The Standard's gb18030 index maps 0xA3A0 to U+3000 and took 18 two-byte codes from private
// use to standard code points (GB18030-2022); ICU's older table still gives private use.
char16_t gb18030_2022(char16_t unit) {
  static constexpr std::array<std::pair<char16_t, char16_t>, 19> kMoved = {{
      {0xE5E5, 0x3000}, {0xE78D, 0xFE10}, {0xE78E, 0xFE12}, {0xE78F, 0xFE11}, {0xE790, 0xFE13}, {0xE791, 0xFE14},
      {0xE792, 0xFE15}, {0xE793, 0xFE16}, {0xE794, 0xFE17}, {0xE795, 0xFE18}, {0xE796, 0xFE19},
      {0xE81E, 0x9FB4}, {0xE826, 0x9FB5}, {0xE82B, 0x9FB6}, {0xE82C, 0x9FB7}, {0xE832, 0x9FB8},
      {0xE843, 0x9FB9}, {0xE854, 0x9FBA}, {0xE864, 0x9FBB},
  }};
  if (unit < 0xE5E5 || unit > 0xE864) return unit;
  for (const auto& [from, to] : kMoved)
    if (unit == from) return to;
  return unit;
}

std::string decode_icu(std::string_view bytes, const char* converter) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(converter, &status),
                                                          &ucnv_close);
  if (U_FAILURE(status) || !conv) return utf8::replace_invalid(bytes);
  static const Substitution kPlain{};
  static const Substitution kGb18030{.gb18030 = true};
  static const Substitution kIso2022{.ascii_trail = false};
  const std::string_view name(converter);
  const Substitution* how = name == "GB18030"       ? &kGb18030
                            : name == "ISO-2022-JP" ? &kIso2022
                                                    : &kPlain;
  ucnv_setToUCallBack(conv.get(), &substitute, how, nullptr, nullptr, &status);
  // A bounded window of code units: a large body is never held twice more as UTF-16.
  std::u16string units(std::min<std::size_t>(bytes.size() * 2 + 16, 1 << 16), u'\0');
  const char* source = bytes.data();
  const char* source_end = bytes.data() + bytes.size();
  std::string out;
  out.reserve(bytes.size());
  std::size_t carried = 0;  // a high surrogate whose pair lands in the next window
  while (true) {
    UChar* target = reinterpret_cast<UChar*>(units.data()) + carried;
    UChar* target_end = reinterpret_cast<UChar*>(units.data()) + units.size();
    status = U_ZERO_ERROR;
    ucnv_toUnicode(conv.get(), &target, target_end, &source, source_end, nullptr, true, &status);
    std::size_t produced = target - reinterpret_cast<UChar*>(units.data());
    const bool more = status == U_BUFFER_OVERFLOW_ERROR;
    carried = (more && produced > 0 && units[produced - 1] >= 0xD800 && units[produced - 1] <= 0xDBFF)
                  ? 1
                  : 0;
    produced -= carried;
    if (how == &kGb18030) {
      for (std::size_t i = 0; i < produced; ++i) units[i] = gb18030_2022(units[i]);
    }
    append_utf16(
        out, [&](std::size_t i) { return units[i]; }, produced);
    if (carried) units[0] = units[produced];
    if (more) continue;
    if (U_FAILURE(status)) utf8::append(out, kReplacement);
    break;
  }
  return out;
}

}  // namespace

std::optional<Encoding> encoding_for_label(std::string_view label) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  while (!label.empty() && is_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_space(label.back())) label.remove_suffix(1);
  std::string lowered(label);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (const auto& entry : kLabels)
    if (entry.label == lowered) return entry.encoding;
  return std::nullopt;
}

std::vector<std::string_view> labels() {
  std::vector<std::string_view> out;
  for (const auto& entry : kLabels) out.push_back(entry.label);
  return out;
}

std::string_view name(Encoding encoding) { return names_of(encoding).standard; }

std::string decode(std::string_view bytes, Encoding encoding) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    encoding = Encoding::utf8;
  } else if (bytes.starts_with("\xFE\xFF")) {
    bytes.remove_prefix(2);
    encoding = Encoding::utf16be;
  } else if (bytes.starts_with("\xFF\xFE")) {
    bytes.remove_prefix(2);
    encoding = Encoding::utf16le;
  }
  switch (encoding) {
    case Encoding::utf8:
      return utf8::replace_invalid(bytes);
    case Encoding::utf16be:
      return decode_utf16(bytes, true);
    case Encoding::utf16le:
      return decode_utf16(bytes, false);
    case Encoding::windows_1252:
      return decode_windows_1252(bytes);
    case Encoding::x_user_defined:
      return decode_x_user_defined(bytes);
    case Encoding::replacement:
      return bytes.empty() ? std::string() : "\xEF\xBF\xBD";
    default:
      return decode_icu(bytes, names_of(encoding).icu);
  }
}

}  // namespace core::text
