/*
 * Pins the exact output of the context helpers: digests, compact JSON, escaped visible text and
 * the match between a binding and a recording's scope. Each test stands alone, with no files or
 * shared state. JSON is produced by a callback that drives the writer inside encoded_with, which
 * hands back either the text or an error. Redaction goes out through encoded and to_json and back
 * through parse, all held to one golden string.
 */
#include "assistant/context/context.h"

#include <gtest/gtest.h>

#include <string>

#include "assistant/context/context_records.h"

namespace terminal {
namespace {

TEST(Context, HashIsLowercaseSha256OfTheBytes) {
  // Empty input is hashed like any other and gets a real digest, not an error or an empty string.
  EXPECT_EQ(context::hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(context::hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Context, CompactWriterGoldenTexts) {
  // Key order as written, absent versus null, escapes exactly as JSON requires and no further.
  auto text = context::encoded_with([](context::Compact& w) {
    w.open_object();
    bool ok = w.key("z") && w.string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\u00e9\u2028");
    ok = ok && w.key("a");
    w.null();
    ok = ok && w.key("list");
    w.open_array();
    w.number(0);
    // The largest 64-bit unsigned value; a detour through a signed integer or a double would
    // change its digits.
    w.number(18446744073709551615ull);
    w.boolean(true);
    // Empty containers in mid-list check the commas: one before each, none inside.
    w.open_object();
    w.close_object();
    w.open_array();
    w.close_array();
    w.close_array();
    w.close_object();
    return ok;
  });
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(std::string_view(*text),
            "{\"z\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\u00e9\u2028\",\"a\":null,"
            "\"list\":[0,18446744073709551615,true,{},[]]}");

  Redaction r{"orvex-context-redaction-1", 2, 3, std::string(64, 'a'), "heuristic_not_complete"};
  auto encoded = context::encoded(r);
  ASSERT_TRUE(encoded.has_value());
  const std::string golden =
      "{\"profile\":\"orvex-context-redaction-1\",\"masked_spans\":2,\"removed_control_characters\":3,"
      "\"projection_digest\":\"" + std::string(64, 'a') + "\",\"coverage\":\"heuristic_not_complete\"}";
  EXPECT_EQ(std::string_view(*encoded), golden);
  // Read back by name, by position, and refused with an unknown, repeated or missing key.
  EXPECT_EQ(Redaction::parse(golden).value(), r);
  // The array form has no names, so its values must follow the key order of the object form.
  EXPECT_EQ(Redaction::parse("[\"orvex-context-redaction-1\",2,3,\"" + std::string(64, 'a') +
                            "\",\"heuristic_not_complete\"]")
                .value(),
            r);
  EXPECT_EQ(core::json::write(r.to_json()), golden);
  // In order: an unknown key, a repeated key, a missing coverage, a negative count, a count
  // written as 1.0, and an array one value short.
  for (const std::string& bad :
       {golden.substr(0, golden.size() - 1) + ",\"extra\":1}",
        std::string("{\"profile\":\"p\",\"profile\":\"p\",\"masked_spans\":1,"
                    "\"removed_control_characters\":1,\"projection_digest\":\"d\",\"coverage\":\"c\"}"),
        std::string("{\"profile\":\"p\",\"masked_spans\":1,\"removed_control_characters\":1,"
                    "\"projection_digest\":\"d\"}"),
        std::string("{\"profile\":\"p\",\"masked_spans\":-1,\"removed_control_characters\":1,"
                    "\"projection_digest\":\"d\",\"coverage\":\"c\"}"),
        std::string("{\"profile\":\"p\",\"masked_spans\":1.0,\"removed_control_characters\":1,"
                    "\"projection_digest\":\"d\",\"coverage\":\"c\"}"),
        std::string("[\"p\",1,1,\"d\"]")})
    EXPECT_FALSE(Redaction::parse(bad).has_value()) << bad;
}

TEST(Context, EncodedLimitAndWriterFailure) {
  // Needs total of at least 2, since total - 2 is unsigned and would wrap.
  auto sized = [](std::size_t total) {
    // A JSON string of `total` bytes: two quotes around total-2 letters.
    return context::encoded_with([total](context::Compact& w) {
      return w.string(std::string(total - 2, 'x'));
    });
  };
  // The limit is inclusive and counts the two quotes as well as the letters.
  EXPECT_TRUE(sized(context::kEncodedLimit).has_value());
  EXPECT_EQ(sized(context::kEncodedLimit + 1).error(), "Context exceeds local memory limit.");
  // The byte 0xff never occurs in valid UTF-8, so this string cannot be encoded.
  EXPECT_EQ(context::encoded_with([](context::Compact& w) { return w.string("\xff"); }).error(),
            "Context encoding failed.");
}

TEST(Context, VisibleText) {
  const struct {
    std::string in;
    std::string out;
  } rows[] = {
      {"\t", "\\u{0009}"},
      {"\x1b", "\\u{001b}"},
      {"\u202e", "\\u{202e}"},
      {"\\", "\\\\"},
      {"\n", "\\u{000a}"},
      {"\r", "\\u{000d}"},
      {"\x7f\u0085\u009f", "\\u{007f}\\u{0085}\\u{009f}"},
      {"\u061c\u200e\u200f\u2066\u2069", "\\u{061c}\\u{200e}\\u{200f}\\u{2066}\\u{2069}"},
      {"\u200b\u00ad", "\u200b\u00ad"},  // removed later by redaction
      {"", ""},
      {"plain \u00e9 \U0001F600", "plain \u00e9 \U0001F600"},
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\xC0\x80", "\uFFFD\uFFFD"},
  };
  for (const auto& row : rows) {
    auto out = context::visible_text(row.in);
    ASSERT_TRUE(out.has_value()) << row.in;
    EXPECT_EQ(std::string_view(*out), row.out) << row.in;
  }
  // Each backslash doubles: 600,000 become 1,200,000 bytes and are refused, while 524,288 become
  // exactly 1,048,576 and fit.
  EXPECT_EQ(context::visible_text(std::string(600'000, '\\')).error(), "source_memory_budget");
  EXPECT_TRUE(context::visible_text(std::string(524'288, '\\')).has_value());
}

TEST(Context, SourceScopeComparesFourFieldsOnly) {
  Binding b{.origin = "https://svc", .tenant_id = "t", .workspace_id = "w", .owner_id = "o",
            .device_id = "d", .session_id = "s", .generation = 1};
  // The session differs from the binding's on purpose, and must not affect the match.
  capture_crypto::WrapBinding r;
  r.origin = "https://svc";
  r.owner_id = "o";
  r.tenant_id = "t";
  r.workspace_id = "w";
  r.session_id = "other-session";
  r.recording_id = "rec";
  EXPECT_TRUE(context::source_scope(b, r));
  for (auto field : {&capture_crypto::WrapBinding::origin, &capture_crypto::WrapBinding::owner_id,
                     &capture_crypto::WrapBinding::tenant_id,
                     &capture_crypto::WrapBinding::workspace_id}) {
    // A fresh copy each round keeps the other three fields equal, so a refusal can only come from
    // this one. Flipping the last character's low bit ("svc" to "svb") keeps the length the same.
    auto changed = r;
    (changed.*field).back() ^= 1;
    EXPECT_FALSE(context::source_scope(b, changed));
  }
}

}  // namespace
}  // namespace terminal
