// Scope and Envelope: strict readers in both forms, writers in declared order.
#include "policy/model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json.h"
#include "core/record.h"

namespace {

using orvex_terminal_policy::model::Envelope;
using orvex_terminal_policy::model::Scope;

struct ReadCase {
  const char* name;
  const char* text;
  std::optional<Scope> scope;  // nullopt: refused
  const char* message = "";    // part of the refusal
};

TEST(ScopeTest, ReadsObjectAndPositionalFormsStrictly) {
  const Scope t1w1{.tenant_id = "t1", .workspace_id = "w1"};
  const ReadCase cases[] = {
      {"object", R"({"tenant_id":"t1","workspace_id":"w1"})", t1w1},
      {"object in any order", R"({"workspace_id":"w1","tenant_id":"t1"})", t1w1},
      {"two strings", R"(["t1","w1"])", t1w1},
      {"any text is kept as is", R"({"tenant_id":"../ x","workspace_id":""})",
       Scope{.tenant_id = "../ x", .workspace_id = ""}},
      {"missing member", R"({"tenant_id":"t1"})", std::nullopt, "missing field `workspace_id`"},
      {"repeated member", R"({"tenant_id":"t1","tenant_id":"t1","workspace_id":"w1"})",
       std::nullopt, "duplicate field `tenant_id`"},
      {"unlisted member", R"({"tenant_id":"t1","workspace_id":"w1","role":"x"})", std::nullopt,
       "unknown field `role`"},
      {"number for text", R"({"tenant_id":1,"workspace_id":"w1"})", std::nullopt,
       "expected a string"},
      {"one element", R"(["t1"])", std::nullopt, "struct Scope with 2 elements"},
      {"three elements", R"(["t1","w1","x"])", std::nullopt, "fewer elements in array"},
      {"a string", R"("t1/w1")", std::nullopt, "struct Scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scope = core::record::from_text(c.text, Scope::read);
    if (c.scope) {
      ASSERT_TRUE(scope) << scope.error();
      EXPECT_EQ(*scope, *c.scope);
    } else {
      ASSERT_FALSE(scope);
      EXPECT_NE(scope.error().find(c.message), std::string::npos) << scope.error();
    }
  }
}

TEST(ScopeTest, WritesTenantFirstAndComparesBytes) {
  const Scope scope{.tenant_id = "t\xC3\xA9", .workspace_id = "w"};
  EXPECT_EQ(core::json::write(scope.to_json()),
            "{\"tenant_id\":\"t\xC3\xA9\",\"workspace_id\":\"w\"}");
  EXPECT_NE(scope, (Scope{.tenant_id = "T\xC3\xA9", .workspace_id = "w"}));
  EXPECT_NE(scope, (Scope{.tenant_id = "t\xC3\xA9", .workspace_id = "w "}));
}

TEST(EnvelopeTest, ReadsStrictlyAndRoundTrips) {
  const Envelope expected{.key_id = "k1", .payload = "{\"a\":\"\\\"\"}", .signature = "ab"};
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    const char* message = "";
  } cases[] = {
      {"object", R"({"key_id":"k1","payload":"{\"a\":\"\\\"\"}","signature":"ab"})", true},
      {"positional", R"(["k1","{\"a\":\"\\\"\"}","ab"])", true},
      {"surrounding white space", " \n[\"k1\",\"{\\\"a\\\":\\\"\\\\\\\"\\\"}\",\"ab\"]\r\n\t",
       true},
      {"missing signature", R"({"key_id":"k1","payload":"{}"})", false,
       "missing field `signature`"},
      {"repeated key_id", R"({"key_id":"k1","key_id":"k1","payload":"{}","signature":"ab"})", false,
       "duplicate field `key_id`"},
      {"unknown member lists the three", R"({"key_id":"k","payload":"","signature":"","v":1})",
       false, "unknown field `v`, expected one of `key_id`, `payload`, `signature`"},
      {"two elements", R"(["k1","{}"])", false, "struct Envelope with 3 elements"},
      {"four elements", R"(["k1","{}","ab","x"])", false, "invalid length 4"},
      {"payload as an object", R"({"key_id":"k1","payload":{},"signature":"ab"})", false,
       "expected a string"},
      {"null", "null", false, "struct Envelope"},
      {"trailing text", R"(["k1","{}","ab"] x)", false, "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto envelope = Envelope::parse(c.text);
    if (c.ok) {
      ASSERT_TRUE(envelope) << envelope.error();
      EXPECT_EQ(*envelope, expected);
    } else {
      ASSERT_FALSE(envelope);
      EXPECT_NE(envelope.error().find(c.message), std::string::npos) << envelope.error();
    }
  }
  // Declared order is also the canonical order, and the payload is an ordinary escaped string.
  EXPECT_EQ(core::json::write(expected.to_json()),
            R"({"key_id":"k1","payload":"{\"a\":\"\\\"\"}","signature":"ab"})");
  auto again = Envelope::read(expected.to_json());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, expected);
}

}  // namespace
