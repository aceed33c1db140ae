#include "identity/terminal_identity.h"

#include <gtest/gtest.h>

#include <string>

#include "core/sha256.h"
#include "policy/canonical.h"
#include "policy/canonical_corpus.h"

namespace {

using core::json::Value;

Value json(std::string_view text) { return core::json::parse(text).value(); }

Value nested_arrays(int count) {
  Value v = Value::array();
  for (int i = 1; i < count; ++i) v = Value::array({std::move(v)});
  return v;
}

Value wrapped(Value inner, int arrays) {
  for (int i = 0; i < arrays; ++i) inner = Value::array({std::move(inner)});
  return inner;
}

TEST(CanonicalLimited, BoundIsOneByteTo8MiB) {
  struct Case {
    std::size_t bound;
    bool valid;
  } cases[] = {{0, false}, {1, true}, {65'536, true}, {8'388'608, true}, {8'388'609, false}};
  for (const auto& c : cases) {
    const auto text = terminal_identity::canonical_limited(Value(1), c.bound);
    if (c.valid) {
      EXPECT_EQ(text, "1") << c.bound;
    } else {
      EXPECT_EQ(text.error(), "Canonical bound invalid.") << c.bound;
    }
  }
  // A value needs a valid bound even when it could not be written anyway.
  EXPECT_EQ(terminal_identity::canonical_limited(Value(1.5), 0).error(),
            "Canonical bound invalid.");
}

TEST(CanonicalLimited, TextOfExactlyTheBoundPasses) {
  const auto v = json(R"({"b":"xyz","a":[1,2]})");
  const std::string text = R"({"a":[1,2],"b":"xyz"})";
  EXPECT_EQ(terminal_identity::canonical_limited(v, text.size()), text);
  EXPECT_EQ(terminal_identity::canonical_limited(v, text.size() - 1).error(),
            "Canonical value exceeds limit.");
  // Refusals of the writer come before the length.
  EXPECT_EQ(
      terminal_identity::canonical_limited(Value::array({1.5, std::string(100, 'x')}), 10).error(),
      "Canonical numbers must be safe integers.");
}

TEST(CanonicalLimited, Refusals) {
  struct Case {
    Value value;
    std::string result;  // the text, or the refusal
  } cases[] = {
      {json("9007199254740991"), "9007199254740991"},
      {json("-9007199254740991"), "-9007199254740991"},
      {json("9007199254740992"), "Canonical numbers must be safe integers."},
      {json("-9007199254740992"), "Canonical numbers must be safe integers."},
      {json("1.0"), "Canonical numbers must be safe integers."},
      {json("-0"), "Canonical numbers must be safe integers."},
      {json(R"({"b":1,"a":2})"), R"({"a":2,"b":1})"},
      {json(R"({"":1})"), "Invalid canonical key."},
      {Value{{std::string(128, 'k'), 1}}, "{\"" + std::string(128, 'k') + "\":1}"},
      {Value{{std::string(129, 'k'), 1}}, "Invalid canonical key."},
      {json(R"({"a b":1})"), "Invalid canonical key."},
      {json(R"({"\u00e9":1})"), "Invalid canonical key."},
      // Every key is judged before any member value, wherever the bad key sorts.
      {json(R"({"a":1.5,"z z":1})"), "Invalid canonical key."},
      {json(R"({"z":1.5,"a a":1})"), "Invalid canonical key."},
      // Depth is judged on entry to each value, before its kind.
      {nested_arrays(33), std::string(33, '[') + std::string(33, ']')},
      {nested_arrays(34), "Canonical depth exceeded."},
      {wrapped(Value(1.5), 32), "Canonical numbers must be safe integers."},
      {wrapped(Value(1.5), 33), "Canonical depth exceeded."},
      {wrapped(Value{{"", 1}}, 33), "Canonical depth exceeded."},
      {Value("a\xFF"), "Invalid canonical value."},
      {json(R"(["\n\u001f/\u007f"])"), "[\"\\n\\u001f/\x7F\"]"},
  };
  for (const auto& c : cases) {
    const auto text = terminal_identity::canonical_limited(c.value, 8'388'608);
    EXPECT_EQ(text ? *text : text.error(), c.result) << core::json::write(c.value);
  }
}

// For every value both writers accept, the bytes are the same.
TEST(CanonicalLimited, SameBytesAsTheCanonicalWriter) {
  canonical_corpus::Generator generate(7);
  for (int i = 0; i < 500; ++i) {
    const Value v = generate.value();
    const auto bounded = terminal_identity::canonical_limited(v, 8'388'608);
    ASSERT_TRUE(bounded.has_value()) << bounded.error();
    EXPECT_EQ(orvex_terminal_policy::canonical::canonical(v), *bounded);
  }
}

TEST(TerminalIdentity, HashIsLowercaseSha256) {
  const auto account = terminal_identity::canonical_limited(
      Value::array(
          {"https://example.test", "user-1", Value{{"workspace_id", "w"}, {"tenant_id", "t"}}}),
      65'536);
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(*account, R"(["https://example.test","user-1",{"tenant_id":"t","workspace_id":"w"}])");
  EXPECT_EQ(terminal_identity::hash(*account), core::sha256_hex(*account));
  EXPECT_EQ(terminal_identity::hash(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
