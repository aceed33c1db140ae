#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/utf8.h"

namespace {

using core::json::Value;
using Kind = Value::value_t;

TEST(JsonParse, NumberKindsFollowHowTheNumberIsWritten) {
  struct Case {
    std::string text;
    Kind kind;
    std::string written;  // the value as the plain writer gives it back
  } cases[] = {
      {"0", Kind::number_unsigned, "0"},
      {"-1", Kind::number_integer, "-1"},
      {"9007199254740993", Kind::number_unsigned, "9007199254740993"},
      {"18446744073709551615", Kind::number_unsigned, "18446744073709551615"},
      {"-9223372036854775808", Kind::number_integer, "-9223372036854775808"},
      // Beyond the 64-bit ranges: floating point.
      {"18446744073709551616", Kind::number_float, "1.8446744073709552e19"},
      {"-9223372036854775809", Kind::number_float, "-9.223372036854776e18"},
      // Minus zero, fractions and exponents: floating point even when integral.
      {"-0", Kind::number_float, "-0.0"},
      {"-0.0", Kind::number_float, "-0.0"},
      {"1.0", Kind::number_float, "1.0"},
      {"1e2", Kind::number_float, "100.0"},
      {"1E+2", Kind::number_float, "100.0"},
      {"25e-1", Kind::number_float, "2.5"},
      {"0.1", Kind::number_float, "0.1"},
      {"1e21", Kind::number_float, "1e21"},
      {"1.5e-7", Kind::number_float, "1.5e-7"},
      {"1e-400", Kind::number_float, "0.0"},  // underflow reads as zero
      {"-1e-400", Kind::number_float, "-0.0"},
      {"0e999999", Kind::number_float, "0.0"},
      {"1e-99999999999999999999", Kind::number_float, "0.0"},
      {"100000e-400", Kind::number_float, "0.0"},
      {"5e-324", Kind::number_float, "5e-324"},
      {"1.7976931348623157e308", Kind::number_float, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    auto v = core::json::parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    EXPECT_EQ(v->type(), c.kind) << c.text;
    EXPECT_EQ(core::json::write(*v), c.written) << c.text;
  }
  EXPECT_TRUE(std::signbit(core::json::parse("-0")->get<double>()));
}

TEST(JsonParse, RefusesEverythingOutsideTheGrammar) {
  struct Case {
    std::string text;
    std::string reason;
    std::size_t offset;
  } cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`", 7},
      {R"({"a":{"b":1,"b":1}})", "duplicate field `b`", 12},
      {"\xEF\xBB\xBF{}", "byte order mark not allowed", 0},
      {"{} x", "trailing characters", 3},
      {"1 2", "trailing characters", 2},
      {"[1]]", "trailing characters", 3},
      {"", "EOF while parsing a value", 0},
      {"  ", "EOF while parsing a value", 2},
      {"01", "invalid number", 1},
      {"-01", "invalid number", 2},
      {"-", "EOF while parsing a value", 1},
      {"-a", "invalid number", 1},
      {"1.", "EOF while parsing a value", 2},
      {"1.e3", "invalid number", 2},
      {"1e", "EOF while parsing a value", 2},
      {"1e+", "EOF while parsing a value", 3},
      {".5", "expected value", 0},
      {"+1", "expected value", 0},
      {"0x10", "trailing characters", 1},
      {"1e400", "number out of range", 0},
      {"-1e400", "number out of range", 0},
      {"[0.0000001e316]", "number out of range", 1},
      {"1.7976931348623159e308", "number out of range", 0},
      {"1e99999999999999999999", "number out of range", 0},
      {"NaN", "expected value", 0},
      {"Infinity", "expected value", 0},
      {"nul", "EOF while parsing a value", 3},
      {"nulL", "expected value", 3},
      {"True", "expected value", 0},
      {"[1,]", "trailing comma", 3},
      {R"({"a":1,})", "trailing comma", 7},
      {"[1 2]", "expected `,` or `]`", 3},
      {R"({"a":1 "b":2})", "expected `,` or `}`", 7},
      {R"({"a" 1})", "expected `:`", 5},
      {"{a:1}", "key must be a string", 1},
      {"{1:1}", "key must be a string", 1},
      {"[", "EOF while parsing a list", 1},
      {"{", "EOF while parsing an object", 1},
      {R"("abc)", "EOF while parsing a string", 4},
      {R"("\x")", "invalid escape", 1},
      {R"("\u12G4")", "invalid escape", 5},
      {R"("\u12")", "invalid escape", 5},
      // Surrogate escapes must pair up.
      {R"("\ud800")", "lone leading surrogate in hex escape", 1},
      {R"("\ud800x")", "lone leading surrogate in hex escape", 1},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape", 1},
      {R"("\ud800\ud800")", "lone leading surrogate in hex escape", 1},
      {R"("\udc00")", "lone trailing surrogate in hex escape", 1},
      {R"("\udfff\ud800")", "lone trailing surrogate in hex escape", 1},
      // Strings must be UTF-8 (RFC 3629).
      {"\"\xC0\xAF\"", "invalid UTF-8", 1},          // overlong '/'
      {"\"\xE0\x80\xAF\"", "invalid UTF-8", 1},      // overlong, three bytes
      {"\"\xED\xA0\x80\"", "invalid UTF-8", 1},      // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8", 1},  // above U+10FFFF
      {"\"a\xE2\x82\"", "invalid UTF-8", 2},         // cut short
      {"\"\x80\"", "invalid UTF-8", 1},              // lone continuation byte
      {"\"\xFF\"", "invalid UTF-8", 1},
      {"\xFF", "expected value", 0},
      // Control characters only escaped.
      {"\"a\x01"
       "b\"",
       "control character (\\u0000-\\u001F) found while parsing a string", 2},
      {"\"\n\"", "control character (\\u0000-\\u001F) found while parsing a string", 1},
      {"\"\t\"", "control character (\\u0000-\\u001F) found while parsing a string", 1},
      {std::string("\"\0\"", 3), "control character (\\u0000-\\u001F) found while parsing a string",
       1},
      // Only space, tab, line feed and carriage return are white space.
      {"\f1", "expected value", 0},
      {"1\v", "trailing characters", 1},
      {"\xC2\xA0"
       "1",
       "expected value", 0},
      {std::string("1\0", 2), "trailing characters", 1},
  };
  for (const auto& c : cases) {
    auto v = core::json::parse_located(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().reason, c.reason) << c.text;
    EXPECT_EQ(v.error().offset, c.offset) << c.text;
  }
}

TEST(JsonParse, ErrorTextNamesLineColumnAndByte) {
  EXPECT_EQ(core::json::parse("{\n  \"a\": 1,\n  \"a\": 2\n}").error(),
            "duplicate field `a` at line 3 column 3 (byte 14)");
  EXPECT_EQ(core::json::parse("{} x").error(), "trailing characters at line 1 column 4 (byte 3)");
  // At the end of the text the column counts the bytes read on the line.
  EXPECT_EQ(core::json::parse("[1,").error(),
            "EOF while parsing a value at line 1 column 3 (byte 3)");
}

TEST(JsonParse, StringsDecodeEscapesAndKeepUtf8) {
  struct Case {
    std::string text;
    std::string value;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\u007f\u0080\uffff")", "\x7F\xC2\x80\xEF\xBF\xBF"},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"\"\x7F\"", "\x7F"},
      {R"("")", ""},
  };
  for (const auto& c : cases) {
    auto v = core::json::parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    EXPECT_EQ(v->get<std::string>(), c.value) << c.text;
  }
}

TEST(JsonParse, KeepsMemberOrderAndStructure) {
  auto v = core::json::parse(" {\"z\":[1,{\"b\":null,\"a\":true}],\"a\":\"x\",\"m\":{}} \r\n\t");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(core::json::write(*v), R"({"z":[1,{"b":null,"a":true}],"a":"x","m":{}})");
}

TEST(JsonParse, LargeObjectsStillRefuseDuplicates) {
  std::string text = "{";
  for (int i = 0; i < 200; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  auto ok = core::json::parse(text + "\"last\":0}");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->size(), 201u);
  EXPECT_EQ(core::json::parse(text + "\"k150\":0}").error().substr(0, 20), "duplicate field `k15");
}

TEST(JsonParse, Options) {
  const core::json::ParseOptions skip_bom{.bom = core::json::Bom::skip};
  EXPECT_EQ(core::json::parse("\xEF\xBB\xBF[1]", skip_bom)->size(), 1u);
  // Only a leading mark is skipped.
  EXPECT_FALSE(core::json::parse("[1]\xEF\xBB\xBF", skip_bom).has_value());

  const core::json::ParseOptions keep_last{.duplicates = core::json::DuplicateKeys::keep_last};
  auto v = core::json::parse(R"({"a":1,"b":2,"a":3})", keep_last);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(core::json::write(*v), R"({"a":3,"b":2})");
}

TEST(JsonParse, NestingLimit) {
  const auto nested = [](std::size_t levels, char open, char close) {
    return std::string(levels, open) + std::string(levels, close);
  };
  // The outermost container is level 1; level 128 is refused by default.
  EXPECT_TRUE(core::json::parse(nested(127, '[', ']')).has_value());
  auto deep = core::json::parse_located(nested(128, '[', ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().reason, "recursion limit exceeded");
  EXPECT_EQ(deep.error().offset, 127u);

  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_EQ(core::json::parse_located(objects).error().reason, "recursion limit exceeded");

  const core::json::ParseOptions shallow{.max_nesting = 2};
  EXPECT_TRUE(core::json::parse("[[1],{\"a\":1}]", shallow).has_value());
  EXPECT_FALSE(core::json::parse("[[[1]]]", shallow).has_value());
  EXPECT_FALSE(core::json::parse("[{\"a\":[]}]", shallow).has_value());
  // Siblings do not add up.
  EXPECT_TRUE(core::json::parse("[[],[],[[]]]", {.max_nesting = 3}).has_value());
}

TEST(JsonEqual, NumberKindsAndMemberOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.0", "1.0", true},
      {"100", "1e2", false},
      {"-0", "0", false},
      {"-0", "0.0", true},  // both floating point, equal values
      {"-1", "-1", true},
      {"null", "false", false},
      {"\"a\"", "\"a\"", true},
      {"\"a\"", "\"A\"", false},
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1,"b":2})", R"({"a":1,"c":2})", false},
      {R"({"a":{"x":1,"y":2}})", R"({"a":{"y":2,"x":1}})", true},
      {R"({"a":{"x":1}})", R"({"a":{"x":1.0}})", false},
      {"[1,2]", "[2,1]", false},
      {"[]", "{}", false},
      {"[[]]", "[[]]", true},
  };
  for (const auto& c : cases) {
    const auto a = core::json::parse(c.a).value();
    const auto b = core::json::parse(c.b).value();
    EXPECT_EQ(core::json::equal(a, b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(core::json::equal(b, a), c.equal) << c.b << " vs " << c.a;
  }
  // Integers built in code (signed kind) equal parsed ones (unsigned kind).
  EXPECT_TRUE(core::json::equal(Value(5), core::json::parse("5").value()));
  EXPECT_FALSE(core::json::equal(Value(-1), Value(std::numeric_limits<std::uint64_t>::max())));
  EXPECT_FALSE(core::json::equal(Value(5), Value(5.0)));

  // Large objects in different orders.
  Value x = Value::object(), y = Value::object();
  for (int i = 0; i < 100; ++i) x["k" + std::to_string(i)] = i;
  for (int i = 99; i >= 0; --i) y["k" + std::to_string(i)] = i;
  EXPECT_TRUE(core::json::equal(x, y));
  y["k42"] = 42.0;
  EXPECT_FALSE(core::json::equal(x, y));
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"plain", R"("plain")"},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7F", "\"/\x7F\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\xC2\x80", "\"\xC2\x80\""},
      // Bytes that are not UTF-8 cannot be written as themselves.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::json::write(Value(c.text)), c.written);
    std::string strict;
    EXPECT_EQ(core::json::append_quoted_strict(strict, c.text), core::utf8::is_valid(c.text));
  }
}

TEST(JsonWrite, RoundTripsThroughTheReader) {
  const char* texts[] = {
      R"({"b":[1,-2,1.5,true,false,null,"x\u0001\"\\"],"a":{},"c":[]})",
      R"([18446744073709551615,-9223372036854775808,1e300,-0.0,5e-324])",
      "\"\xE2\x82\xAC/\x7F\"",
  };
  for (const char* text : texts) {
    const auto v = core::json::parse(text).value();
    const auto again = core::json::parse(core::json::write(v));
    ASSERT_TRUE(again.has_value()) << text;
    EXPECT_TRUE(core::json::equal(v, *again)) << text;
    EXPECT_EQ(core::json::write(*again), core::json::write(v));
  }
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(core::json::write(Value::array({inf, -inf})), "[null,null]");
}

TEST(JsonMember, AbsentReadsAsNull) {
  const auto v = core::json::parse(R"({"user":{"id":"u1"},"n":null})").value();
  EXPECT_EQ(core::json::member(core::json::member(v, "user"), "id"), "u1");
  EXPECT_TRUE(core::json::member(v, "missing").is_null());
  EXPECT_TRUE(core::json::member(v, "n").is_null());
  EXPECT_TRUE(core::json::member(core::json::member(v, "missing"), "id").is_null());
  EXPECT_TRUE(core::json::member(Value::array({1}), "0").is_null());
}

struct WithMember {
  int n;
  Value to_json() const { return {{"n", n}}; }
};
struct Failing {
  std::optional<Value> to_json() const { return std::nullopt; }
};
struct WithAdl {
  std::string s;
};
void to_json(Value& j, const WithAdl& r) { j = Value{{"s", r.s}}; }

TEST(JsonToValue, RecordsTakePartThroughTheirJsonForm) {
  EXPECT_EQ(core::json::write(*core::json::to_value(WithMember{3})), R"({"n":3})");
  EXPECT_FALSE(core::json::to_value(Failing{}).has_value());
  EXPECT_EQ(core::json::write(*core::json::to_value(WithAdl{"x"})), R"({"s":"x"})");
  EXPECT_EQ(core::json::write(*core::json::to_value(std::string("t"))), R"("t")");
}

}  // namespace
