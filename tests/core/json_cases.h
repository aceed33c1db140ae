// The one table of JSON texts that every strict reader in the program must judge alike: the
// general reader (core::json::parse) and the record reader (core::json::RecordReader), and any
// fast path added later. Fuzz targets start from these texts too.
//
//   for (const JsonCase& c : json_cases()) {
//     EXPECT_EQ(core::json::parse(c.text).has_value(), c.json);
//     EXPECT_EQ(record_reader_accepts(c.text), c.record);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_records.h"

namespace json_cases {

struct JsonCase {
  std::string text;
  bool json;    // strict JSON (RFC 8259, UTF-8, no duplicate member names)
  bool record;  // also within the record subset (no signs, fractions or exponents): the record
                // reader accepts it. Never true where `json` is false.
};

inline const std::vector<JsonCase>& json_cases() {
  static const std::vector<JsonCase> cases = {
      // Literals and numbers.
      {"null", true, true},
      {"true", true, true},
      {"false", true, true},
      {"nul", false, false},
      {"nulL", false, false},
      {"True", false, false},
      {"0", true, true},
      {"7", true, true},
      {"255", true, true},
      {"18446744073709551615", true, true},
      {"18446744073709551616", true, false},  // beyond 64 bits: floating point to the reader
      {"01", false, false},
      {"00", false, false},
      {"-1", true, false},
      {"-0", true, false},
      {"1.5", true, false},
      {"1e3", true, false},
      {"1E3", true, false},
      {"1.", false, false},
      {".5", false, false},
      {"+1", false, false},
      {"0x10", false, false},
      {"NaN", false, false},
      {"", false, false},
      {"  ", false, false},
      // White space: only space, tab, line feed and carriage return.
      {" \t\r\n1 \t\r\n", true, true},
      {"\f1", false, false},
      {"1\v", false, false},
      {std::string("1\0", 2), false, false},
      {"\xC2\xA0"
       "1",
       false, false},
      {"\xEF\xBB\xBF{}", false, false},
      {"1 2", false, false},
      {"{} x", false, false},
      // Strings: escapes.
      {R"("")", true, true},
      {R"("\"\\\/\b\f\n\r\t")", true, true},
      {R"("\u00e9\u00E9")", true, true},
      {R"("\ud83d\ude00")", true, true},
      {R"("\u0000")", true, true},
      {R"("\x")", false, false},
      {R"("\u12G4")", false, false},
      {R"("\u12")", false, false},
      {R"("\)", false, false},
      {R"("\ud800")", false, false},
      {R"("\ud800x")", false, false},
      {R"("\ud800\u0041")", false, false},
      {R"("\ud800\ud800")", false, false},
      {R"("\udc00")", false, false},
      {R"("\udfff\ud800")", false, false},
      {R"("abc)", false, false},
      // Strings: UTF-8 and control characters.
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"", true, true},
      {"\"\x7F\"", true, true},
      {"\"\xC0\xAF\"", false, false},
      {"\"\xE0\x80\xAF\"", false, false},
      {"\"\xED\xA0\x80\"", false, false},
      {"\"\xF4\x90\x80\x80\"", false, false},
      {"\"a\xE2\x82\"", false, false},
      {"\"\x80\"", false, false},
      {"\"\xFF\"", false, false},
      {"\"a\x01"
       "b\"",
       false, false},
      {"\"\n\"", false, false},
      {std::string("\"\0\"", 3), false, false},
      // Arrays, including the byte arrays the record reader reads on its fast paths.
      {"[]", true, true},
      {"[ ]", true, true},
      {"[0,1,255]", true, true},
      {"[ 0 , 1 ,\n255 ]", true, true},
      {"[256]", true, true},  // not a byte, still an unsigned integer
      {"[1000]", true, true},
      {"[007]", false, false},
      {"[1,]", false, false},
      {"[,1]", false, false},
      {"[1 2]", false, false},
      {"[1,,2]", false, false},
      {"[1", false, false},
      {"[1,", false, false},
      {"[", false, false},
      {"[1]]", false, false},
      {"[-1]", true, false},
      {"[1.0]", true, false},
      {"[1e2]", true, false},
      {"[\"a\",[true,null],{}]", true, true},
      // Objects.
      {"{}", true, true},
      {R"({"a":1,"b":[2],"c":{"d":"e"}})", true, true},
      {R"({"a\u0062":1,"ab":2})", false, false},  // the same name, once escaped
      {R"({"a":1,"a":2})", false, false},
      {R"({"a":{"b":1,"b":1}})", false, false},
      {R"({"a":1,})", false, false},
      {R"({"a" 1})", false, false},
      {R"({"a":1 "b":2})", false, false},
      {"{a:1}", false, false},
      {"{1:1}", false, false},
      {"{", false, false},
  };
  return cases;
}

// Byte arrays long enough for every fast path of the record reader (64-byte blocks, 8-byte
// words, the byte-by-byte tail), each with one fault or oddity placed at every element in turn.
// Their verdicts come from the general reader: a text is `record` when it is JSON and every
// element is an integer from 0 to 255 written without sign, fraction or exponent.
inline std::vector<std::string> byte_array_texts() {
  static constexpr std::string_view kPlanted[] = {
      "256", "999", "1000", "01", "00", "-1", "1.0", "1e2", " 7", "7 ", "\t7", "", "0", "255", "x",
  };
  std::vector<std::string> texts;
  for (const std::size_t count : {40u, 100u}) {
    std::vector<std::string> elements;
    for (std::size_t i = 0; i < count; ++i) elements.push_back(std::to_string((i * 37) % 256));
    for (std::size_t at = 0; at < count; ++at) {
      for (std::string_view planted : kPlanted) {
        std::string text = "{\"c\":[";
        for (std::size_t i = 0; i < count; ++i) {
          if (i > 0) text += ',';
          text += i == at ? std::string(planted) : elements[i];
        }
        text += "]}";
        texts.push_back(std::move(text));
      }
    }
  }
  return texts;
}

// Reads one value of the record subset with the record reader's own methods, from text[pos];
// pos moves past it. Arrays go through byte_array first (its fast paths) and, where it refuses,
// element by element, since an array may hold values other than bytes.
inline bool read_value(std::span<const std::uint8_t> text, std::size_t& pos, int depth = 0) {
  using core::json::RecordReader;
  if (depth > 100) return false;
  RecordReader in(text, pos);
  in.ws();
  bool ok = false;
  if (in.peek('[')) {
    RecordReader bytes_in(text, in.offset());
    std::vector<std::uint8_t> bytes;
    if (bytes_in.byte_array(bytes)) {
      pos = bytes_in.offset();
      return true;
    }
    in.consume('[');
    in.ws();
    if (!in.consume(']')) {
      for (;;) {
        std::size_t at = in.offset();
        if (!read_value(text, at, depth + 1)) return false;
        in = RecordReader(text, at);
        in.ws();
        if (in.consume(']')) break;
        if (!in.consume(',')) return false;
      }
    }
    ok = true;
  } else if (in.peek('{')) {
    in.consume('{');
    in.ws();
    if (!in.consume('}')) {
      std::set<std::string> names;
      for (;;) {
        in.ws();
        std::string_view name;
        std::string scratch;
        if (!in.key(name, scratch) || !names.emplace(name).second) return false;
        in.ws();
        if (!in.consume(':')) return false;
        std::size_t at = in.offset();
        if (!read_value(text, at, depth + 1)) return false;
        in = RecordReader(text, at);
        in.ws();
        if (in.consume('}')) break;
        if (!in.consume(',')) return false;
      }
    }
    ok = true;
  } else if (in.peek('"')) {
    std::string value;
    ok = in.string(value);
  } else if (in.peek('t') || in.peek('f')) {
    bool value;
    ok = in.boolean(value);
  } else if (in.peek('n')) {
    ok = in.null();
  } else {
    std::uint64_t value;
    ok = in.u64(value);
  }
  pos = in.offset();
  return ok;
}

// Whether the record reader reads `text` as exactly one value with only white space around it.
inline bool record_reader_accepts(std::string_view text) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  std::size_t pos = 0;
  if (!read_value(bytes, pos)) return false;
  core::json::RecordReader rest(bytes, pos);
  return rest.at_end();
}

}  // namespace json_cases
