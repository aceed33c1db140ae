#include "policy/canonical.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "policy/canonical_corpus.h"

namespace {

namespace canonical = orvex_terminal_policy::canonical;
using core::json::Value;

Value json(std::string_view text) { return core::json::parse(text).value(); }

Value nested_arrays(int count, Value innermost_content = Value()) {
  Value v = Value::array();
  if (!innermost_content.is_null()) v.push_back(std::move(innermost_content));
  for (int i = 1; i < count; ++i) v = Value::array({std::move(v)});
  return v;
}

TEST(Canonical, MembersSortByKeyBytes) {
  // Hyphen-minus and full stop before digits, digits before colon, colon before capitals,
  // capitals before low line, low line before small letters; a prefix sorts first.
  const auto v =
      json(R"({"a_b":1,"aa":2,"a":3,"_":4,"Z":5,"A":6,":":7,"9":8,"0":9,".":10,"-":11,"":12})");
  EXPECT_EQ(canonical::canonical(v),
            R"({"":12,"-":11,".":10,"0":9,"9":8,":":7,"A":6,"Z":5,"_":4,"a":3,"a_b":1,"aa":2})");
}

TEST(Canonical, SortsEveryObjectAndKeepsArrayOrder) {
  const auto v = json(R"({"b":[{"d":1,"c":[3,1,2]},{"z":{"y":0,"x":0}}],"a":{"n":null,"m":true}})");
  EXPECT_EQ(canonical::canonical(v),
            R"({"a":{"m":true,"n":null},"b":[{"c":[3,1,2],"d":1},{"z":{"x":0,"y":0}}]})");
  // Insertion order never shows in the text or the digest.
  const auto w = json(R"({"a":{"m":true,"n":null},"b":[{"c":[3,1,2],"d":1},{"z":{"x":0,"y":0}}]})");
  EXPECT_EQ(canonical::canonical(v), canonical::canonical(w));
  EXPECT_EQ(canonical::digest(v), canonical::digest(w));
  EXPECT_EQ(canonical::canonical(json("[]")), "[]");
  EXPECT_EQ(canonical::canonical(json("{}")), "{}");
  EXPECT_EQ(canonical::canonical(json(" [ true , false , null ] ")), "[true,false,null]");
}

TEST(Canonical, OnlySafeIntegers) {
  struct Case {
    Value value;
    std::optional<std::string> text;
  } cases[] = {
      {json("9007199254740991"), "9007199254740991"},
      {json("-9007199254740991"), "-9007199254740991"},
      {Value(std::int64_t{9007199254740991}), "9007199254740991"},
      {Value(std::uint64_t{9007199254740991}), "9007199254740991"},
      {json("0"), "0"},
      {json("-1"), "-1"},
      {json("9007199254740992"), std::nullopt},
      {json("-9007199254740992"), std::nullopt},
      {Value(std::uint64_t{9007199254740992}), std::nullopt},
      {Value(std::int64_t{-9007199254740992}), std::nullopt},
      {json("18446744073709551615"), std::nullopt},
      {json("18446744073709551616"), std::nullopt},  // floating point once parsed
      {json("1.0"), std::nullopt},
      {Value(1.0), std::nullopt},
      {json("1e0"), std::nullopt},
      {json("0.5"), std::nullopt},
      {json("-0"), std::nullopt},
      {json(R"({"a":[1,2,{"b":1.5}]})"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical::canonical(c.value), c.text) << core::json::write(c.value);
    EXPECT_EQ(canonical::digest(c.value).has_value(), c.text.has_value());
  }
}

TEST(Canonical, DepthLimit) {
  // 33 arrays one inside the other: the innermost sits at depth 32 and passes.
  EXPECT_EQ(canonical::canonical(nested_arrays(33)), std::string(33, '[') + std::string(33, ']'));
  // Anything inside it is at depth 33.
  EXPECT_FALSE(canonical::canonical(nested_arrays(33, Value(1))).has_value());
  EXPECT_FALSE(canonical::canonical(nested_arrays(34)).has_value());
  EXPECT_TRUE(canonical::canonical(nested_arrays(32, Value(1))).has_value());

  Value objects = Value::object();
  for (int i = 0; i < 32; ++i) objects = Value{{"k", std::move(objects)}};
  EXPECT_TRUE(canonical::canonical(objects).has_value());  // innermost {} at depth 32
  EXPECT_FALSE(canonical::canonical(Value{{"k", objects}}).has_value());

  EXPECT_FALSE(canonical::check(Value(1), 32));
  EXPECT_TRUE(canonical::check(Value(1), 33));
  EXPECT_TRUE(canonical::check(Value::array(), 33));
  EXPECT_TRUE(canonical::check(Value::array({1}), 32));
}

TEST(Canonical, KeyRule) {
  struct Case {
    std::string key;
    bool passes;
  } cases[] = {
      {"", true},
      {"azAZ09-.:_", true},
      {std::string(1000, 'k'), true},  // no length limit here
      {"a b", false},
      {"a/b", false},
      {"a@b", false},
      {"\xC3\xA9", false},
      {"a\"", false},
      {"a\n", false},
      {std::string("a\0", 2), false},
      {"a+b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical::canonical(Value{{c.key, 1}}).has_value(), c.passes) << c.key;
    EXPECT_EQ(canonical::is_key(c.key), c.passes) << c.key;
    // Nested anywhere, a bad key spoils the whole value.
    EXPECT_EQ(canonical::canonical(Value::array({Value{{"ok", Value{{c.key, "v"}}}}})).has_value(),
              c.passes);
    // As a string value, the same text is fine and written as itself where JSON allows.
    EXPECT_TRUE(canonical::canonical(Value{{"k", c.key}}).has_value()) << c.key;
  }
  EXPECT_EQ(canonical::canonical(Value{{"k", "a b/c@d\xC3\xA9"}}), "{\"k\":\"a b/c@d\xC3\xA9\"}");
}

TEST(Canonical, StringEscapes) {
  struct Case {
    std::string text;
    std::string canonical;
  } cases[] = {
      {"\n", R"("\n")"},
      {"\x01", R"("\u0001")"},
      {"\x1F", R"("\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\b\t\f\r", R"("\b\t\f\r")"},
      {"\"\\", R"("\"\\")"},
      {"\x7F", "\"\x7F\""},
      {"/", R"("/")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA8",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA8\""},
      {"\xC2\x80\xC2\x9F", "\"\xC2\x80\xC2\x9F\""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical::canonical(Value(c.text)), c.canonical);
  // A string that is not UTF-8 has no JSON text at all.
  EXPECT_FALSE(canonical::canonical(Value("a\xFF")).has_value());
  EXPECT_FALSE(canonical::canonical(Value{{"k", Value::array({"\xED\xA0\x80"})}}).has_value());
}

TEST(Canonical, TextsAndMaps) {
  // A text is digested as its quoted JSON string, not as raw bytes.
  EXPECT_EQ(canonical::digest(std::string_view("")),
            "12ae32cb1ec02d01eda3581b127c1fee3b0dc53572ed6baf239721a03d82e126");
  EXPECT_EQ(canonical::digest(std::string_view("")), core::sha256_hex("\"\""));
  EXPECT_NE(canonical::digest(std::string_view("")), core::sha256_hex(""));
  EXPECT_EQ(canonical::canonical(std::string_view("a\"b")), R"("a\"b")");
  EXPECT_EQ(canonical::digest(std::string("x\n")), core::sha256_hex(R"("x\n")"));
  EXPECT_EQ(canonical::digest("x\n"), core::sha256_hex(R"("x\n")"));

  const std::map<std::string, std::string> env{{"b", "1"}, {"a", "2"}, {"A", "3"}};
  EXPECT_EQ(canonical::canonical(env), R"({"A":"3","a":"2","b":"1"})");
  EXPECT_EQ(canonical::digest(env), core::sha256_hex(R"({"A":"3","a":"2","b":"1"})"));
  EXPECT_FALSE(canonical::digest(std::map<std::string, std::string>{{"a b", "1"}}).has_value());
}

struct Grant {
  std::string id;
  std::uint64_t expires_at;
  Value to_json() const { return {{"id", id}, {"expires_at", expires_at}}; }
};
struct Unwritable {
  core::Result<Value> to_json() const { return core::fail("no JSON form"); }
};

TEST(Canonical, RecordsGoThroughTheirJsonForm) {
  EXPECT_EQ(canonical::canonical(Grant{"g", 5}), R"({"expires_at":5,"id":"g"})");
  EXPECT_EQ(canonical::digest(Grant{"g", 5}), core::sha256_hex(R"({"expires_at":5,"id":"g"})"));
  EXPECT_FALSE(canonical::canonical(Grant{"g", 9007199254740992}).has_value());
  EXPECT_FALSE(canonical::canonical(Unwritable{}).has_value());
  EXPECT_FALSE(canonical::digest(Unwritable{}).has_value());
  EXPECT_EQ(canonical::canonical(std::vector<int>{3, 1}), "[3,1]");
}

TEST(Canonical, IsDigest) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {std::string(64, '0'), true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", false},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {"", false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + " ", false},
      {std::string(63, 'a') + std::string("\0", 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical::is_digest(c.text), c.ok) << c.text;
  EXPECT_TRUE(canonical::is_digest(*canonical::digest(Value(1))));
}

// An independent implementation (Python's json module) must write the same bytes and digests.
// Python sorts keys by code point and escapes exactly the characters below U+0020, the quotation
// mark and the backslash when ensure_ascii is off; with keys restricted to the canonical key
// alphabet and integers to the safe range, its output is the canonical text.
TEST(Canonical, MatchesAnIndependentImplementation) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 absent";

  std::string dir_template =
      (std::filesystem::temp_directory_path() / "canonical-oracle-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path dir = dir_template;

  canonical_corpus::Generator generate(20240601);
  std::vector<Value> corpus;
  for (int i = 0; i < 400; ++i) corpus.push_back(generate.value());
  {
    std::ofstream in(dir / "corpus.jsonl", std::ios::binary);
    for (const auto& v : corpus) in << core::json::write(v) << '\n';
    std::ofstream script(dir / "oracle.py");
    script << "import hashlib, json, sys\n"
              "for line in sys.stdin.buffer.read().split(b'\\n'):\n"
              "    if not line: continue\n"
              "    t = json.dumps(json.loads(line), sort_keys=True, separators=(',', ':'),\n"
              "                   ensure_ascii=False).encode('utf-8')\n"
              "    sys.stdout.buffer.write(t + b'\\n' + hashlib.sha256(t).hexdigest().encode() "
              "+ b'\\n')\n";
  }
  const std::string command = "python3 '" + (dir / "oracle.py").string() + "' < '" +
                              (dir / "corpus.jsonl").string() + "' > '" +
                              (dir / "oracle.out").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);

  std::ifstream out(dir / "oracle.out", std::ios::binary);
  std::string text, digest;
  std::size_t compared = 0;
  for (const auto& v : corpus) {
    ASSERT_TRUE(std::getline(out, text));
    ASSERT_TRUE(std::getline(out, digest));
    const auto ours = canonical::canonical(v);
    ASSERT_TRUE(ours.has_value()) << core::json::write(v);
    EXPECT_EQ(*ours, text);
    EXPECT_EQ(canonical::digest(v), digest);
    ++compared;
  }
  EXPECT_EQ(compared, corpus.size());
  std::filesystem::remove_all(dir);
}

}  // namespace
