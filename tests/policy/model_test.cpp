// Scope and Envelope: strict readers in both forms, writers in declared order.
#include "policy/model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json.h"
#include "core/record.h"
#include "policy/canonical.h"
#include "support/node.h"

namespace {

using orvex_terminal_policy::model::Envelope;
using orvex_terminal_policy::model::Scope;
namespace model = orvex_terminal_policy::model;
namespace canonical = orvex_terminal_policy::canonical;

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

// ---- Authority and request records ------------------------------------------------------

constexpr const char* kScope = R"({"tenant_id":"t","workspace_id":"w"})";
constexpr const char* kTarget =
    R"({"scope":{"tenant_id":"t","workspace_id":"w"},"revision_id":"r","asset_id":"a",)"
    R"("endpoint":"https://e.test/","accepted":true,"classification":"development"})";
constexpr const char* kLocal =
    R"({"schema_version":2,"kind":"local_shell","scope":{"tenant_id":"t","workspace_id":"w"},)"
    R"("binding_id":"b","generation":1,"actor_id":"u","device_id":"d","session_id":"s",)"
    R"("classification":"development"})";
constexpr const char* kAdapter =
    R"({"id":"printf-literal-v1","executable":"/usr/bin/printf","executable_digest":"e",)"
    R"("cwd":"/","environment":{"LC_ALL":"C"},"config_path":"","config_digest":"f",)"
    R"("config_mode":"none","credential_handle":null})";

std::string replaced(std::string text, std::string_view from, const std::string& to) {
  const auto at = text.find(from);
  QS_CHECK(at != std::string::npos, "the text to replace is missing");
  return text.replace(at, from.size(), to);
}

// An authority text whose members after `policy_source` are `tail` (target onwards).
std::string authority_with(const std::string& head, const std::string& tail) {
  return "{" + head +
         R"("evaluator":"cedar-4.12.0","normalization_version":1,"scope":)" + kScope +
         R"(,"actor_id":"u","device_id":"d","membership_expires_at":10,"device_status":"active",)"
         R"("issued_at":1,"expires_at":2,"policy_revision":1,"policy_source":"p",)" +
         tail + "}";
}
std::string authority_text(const std::string& tail = std::string(R"("target":)") + kTarget +
                                                     R"(,"adapter":)" + kAdapter +
                                                     R"(,"providers":[],"consent":null)") {
  return authority_with(R"("schema":"orvex-boundary-1",)", tail);
}
std::string with_target(const std::string& target) {
  return authority_text(R"("target":)" + target + R"(,"providers":[])");
}

struct TextCase {
  const char* name;
  std::string text;
  std::string error;  // empty: reads
};

TEST(AuthorityTest, ReadsAndRefusesAsTheRecordsSay) {
  const std::string full = authority_text();
  const std::string sixteen_names =
      "one of `schema`, `evaluator`, `normalization_version`, `scope`, `actor_id`, `device_id`, "
      "`membership_expires_at`, `device_status`, `issued_at`, `expires_at`, `policy_revision`, "
      "`policy_source`, `target`, `adapter`, `providers`, `consent`";
  auto with_version = [](const std::string& v) {
    return replaced(authority_text(), "\"normalization_version\":1", "\"normalization_version\":" + v);
  };
  auto with_issued = [](const std::string& v) {
    return replaced(authority_text(), "\"issued_at\":1", "\"issued_at\":" + v);
  };
  std::string array = "[\"orvex-boundary-1\",\"cedar-4.12.0\",1," + std::string(kScope) +
                      ",\"u\",\"d\",10,\"active\",1,2,1,\"p\"," + kTarget + ",null,[],null";
  const TextCase cases[] = {
      {"complete", full, ""},
      {"empty object", "{}", "missing field `schema` at line 1 column 2"},
      {"missing members on a later line", "{\n  \"schema\": \"x\"\n}",
       "missing field `evaluator` at line 3 column 1"},
      {"adapter and consent may be left out", with_target(kTarget), ""},
      {"capital S", authority_with(R"("Schema":"x",)", R"("providers":[])"),
       "unknown field `Schema`, expected " + sixteen_names + " at line 1 column 9"},
      {"schema twice", authority_with(R"("schema":null,"schema":"x",)", R"("providers":[])"),
       "duplicate field `schema` at line 1 column 23"},
      {"largest u32", with_version("4294967295"), ""},
      {"u32 too large", with_version("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {"negative", with_version("-1"), "invalid value: integer `-1`, expected u32"},
      {"fraction", with_version("1.0"), "invalid type: floating point `1.0`, expected u32"},
      {"exponent", with_version("1e0"), "expected u32"},
      {"largest u64", with_issued("18446744073709551615"), ""},
      {"u64 too large", with_issued("18446744073709551616"), "expected u64"},
      {"array of 16", array + "]", ""},
      {"array of 15", "[\"orvex-boundary-1\"]",
       "invalid length 1, expected struct Authority with 16 elements at line 1 column 20"},
      {"array of 17", array + ",null]", "trailing characters at line 1 column "},
      {"remote target as an array",
       with_target(R"([{"tenant_id":"t","workspace_id":"w"},"r","a","e",true,"c"])"), ""},
      {"local target", with_target(kLocal), ""},
      {"local target as an array", with_target(R"([2,"k",["t","w"],"b",1,"u","d","s","c"])"), ""},
      {"remote names and a kind",
       with_target(std::string(kTarget).replace(1, 0, R"("kind":"local_shell",)")),
       "data did not match any variant of untagged enum AuthorityTarget"},
      {"null target", with_target("null"),
       "data did not match any variant of untagged enum AuthorityTarget"},
      {"accepted as text",
       with_target(std::string(kTarget).replace(std::string(kTarget).find("true"), 4, "\"true\"")),
       "data did not match any variant of untagged enum AuthorityTarget"},
      {"trailing text", full + " x", "trailing characters at line 1 column "},
      {"white space around", " \n" + full + "\n\t", ""},
      {"not an object", "\"x\"", "invalid type: string \"x\", expected struct Authority"},
      {"deep nesting", authority_text(R"("target":)" + std::string(130, '[') +
                                      std::string(130, ']')),
       "recursion limit exceeded"},
      {"providers not an array", authority_text(std::string(R"("target":)") + kTarget +
                                                R"(,"providers":{})"),
       "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto authority = model::Authority::parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(authority) << authority.error();
    } else {
      ASSERT_FALSE(authority) << c.text;
      EXPECT_NE(authority.error().find(c.error), std::string::npos) << authority.error();
    }
  }
}

TEST(AuthorityTest, WritesEveryMemberSoOmittedOptionalsAreNotCanonical) {
  auto authority = model::Authority::parse(with_target(kLocal));
  ASSERT_TRUE(authority) << authority.error();
  EXPECT_FALSE(authority->adapter);
  EXPECT_FALSE(authority->consent);
  ASSERT_TRUE(std::holds_alternative<model::LocalTarget>(authority->target));
  const auto written = authority->to_json();
  EXPECT_TRUE(written.at("adapter").is_null());
  EXPECT_TRUE(written.at("consent").is_null());
  EXPECT_EQ(written.size(), 16u);
  EXPECT_NE(canonical::canonical(written), canonical::canonical(with_target(kLocal)));

  // Environment: written in name order; a repeated name keeps the later value.
  const std::string adapter = R"({"id":"i","executable":"x","executable_digest":"e","cwd":"/",)"
                              R"("environment":{"b":"2","a":"1","b":"3"},"config_path":"",)"
                              R"("config_digest":"f","config_mode":"none"})";
  auto with_adapter = model::Authority::parse(authority_text(
      std::string(R"("target":)") + kTarget + R"(,"adapter":)" + adapter + R"(,"providers":[])"));
  ASSERT_TRUE(with_adapter) << with_adapter.error();
  EXPECT_EQ(core::json::write(with_adapter->adapter->to_json().at("environment")),
            R"({"a":"1","b":"3"})");
  EXPECT_TRUE(with_adapter->adapter->to_json().at("credential_handle").is_null());

  // Names outside the canonical alphabet and times above 2^53-1 read and write, but have no
  // canonical text.
  std::string odd = authority_text(std::string(R"("target":)") + kTarget + R"(,"adapter":)" +
                                   std::string(adapter).replace(adapter.find("\"a\":"), 4,
                                                                "\"a b\":") +
                                   R"(,"providers":[])");
  auto spaced = model::Authority::parse(odd);
  ASSERT_TRUE(spaced) << spaced.error();
  EXPECT_FALSE(canonical::canonical(spaced->to_json()));
  auto late = model::Authority::parse(replaced(authority_text(), "\"expires_at\":2",
                                                   "\"expires_at\":9007199254740992"));
  ASSERT_TRUE(late) << late.error();
  EXPECT_FALSE(canonical::canonical(late->to_json()));
}

TEST(TargetTest, EqualityComparesEveryMemberAndTheVariant) {
  auto remote = model::Target::read(core::json::parse(kTarget).value()).value();
  auto local = model::LocalTarget::read(core::json::parse(kLocal).value()).value();
  EXPECT_NE(model::AuthorityTarget(remote), model::AuthorityTarget(local));
  auto other = remote;
  other.accepted = false;
  EXPECT_NE(remote, other);
  other = remote;
  other.scope.tenant_id = "T";
  EXPECT_NE(remote, other);
  EXPECT_EQ(model::AuthorityTarget(remote), model::AuthorityTarget(model::Target(remote)));
}

constexpr const char* kCommand =
    R"({"kind":"command","adapter":{"id":"i","executable":"x","executable_digest":"e","cwd":"/",)"
    R"("environment":{},"config_path":"","config_digest":"f","config_mode":"none",)"
    R"("credential_handle":null},"argv":["%s","x"],"target":{"scope":{"tenant_id":"t",)"
    R"("workspace_id":"w"},"revision_id":"r","asset_id":"a","endpoint":"e","accepted":true,)"
    R"("classification":"c"},"stdin":{"mode":"closed"},"timeout_seconds":1,"output_limit_bytes":2})";

std::string command_with(std::string_view member, const std::string& replacement) {
  return replaced(kCommand, member, replacement);
}

TEST(RequestTest, ReadsAndRefusesAsTheRecordsSay) {
  const std::string command = kCommand;
  const std::string request = R"({"schema_version":1,"operation":)" + command + "}";
  const std::string provider =
      R"(["provider","p","m","https://e.test/","https://e.test/",[],"internal","d",false])";
  const TextCase cases[] = {
      {"without prior_digest", request, ""},
      {"prior_digest null",
       R"({"schema_version":1,"operation":)" + command + R"(,"prior_digest":null})", ""},
      {"prior_digest a number",
       R"({"schema_version":1,"operation":)" + command + R"(,"prior_digest":5})",
       "invalid type: integer `5`, expected a string"},
      {"array of two", "[1," + command + "]",
       "invalid length 2, expected struct Request with 3 elements"},
      {"array of four", "[1," + command + ",null,null]", "trailing characters"},
      {"no kind", R"({"schema_version":1,"operation":{"argv":[]}})", "missing field `kind`"},
      {"Command", R"({"schema_version":1,"operation":{"kind":"Command"}})",
       "unknown variant `Command`, expected `command` or `provider`"},
      {"two kinds", R"({"schema_version":1,"operation":{"kind":"command","kind":"command"}})",
       "duplicate field `kind`"},
      {"kind a number", R"({"schema_version":1,"operation":{"kind":1}})",
       "invalid type: integer `1`, expected variant identifier"},
      {"command with fallback",
       R"({"schema_version":1,"operation":)" +
           command_with("\"output_limit_bytes\":2", "\"output_limit_bytes\":2,\"fallback\":true") +
           "}",
       "unknown field `fallback`, expected one of `adapter`, `argv`, `target`, `stdin`, "
       "`timeout_seconds`, `output_limit_bytes`"},
      {"command without stdin",
       R"({"schema_version":1,"operation":)" +
           command_with(R"("stdin":{"mode":"closed"},)", "") + "}",
       "missing field `stdin`"},
      {"provider as an array", R"({"schema_version":1,"operation":)" + provider + "}", ""},
      {"only the command tag", R"({"schema_version":1,"operation":["command"]})",
       "invalid length 0, expected struct variant Operation::Command with 6 elements"},
      {"largest timeout", R"({"schema_version":1,"operation":)" +
                              command_with("\"timeout_seconds\":1", "\"timeout_seconds\":4294967295") +
                              "}",
       ""},
      {"timeout too large", R"({"schema_version":1,"operation":)" +
                                command_with("\"timeout_seconds\":1",
                                             "\"timeout_seconds\":4294967296") +
                                "}",
       "expected u32"},
      {"timeout negative", R"({"schema_version":1,"operation":)" +
                               command_with("\"timeout_seconds\":1", "\"timeout_seconds\":-1") + "}",
       "invalid value: integer `-1`, expected u32"},
      {"timeout fraction", R"({"schema_version":1,"operation":)" +
                               command_with("\"timeout_seconds\":1", "\"timeout_seconds\":1.5") + "}",
       "invalid type: floating point `1.5`, expected u32"},
      {"closed stdin ignores members",
       R"({"schema_version":1,"operation":)" +
           command_with(R"("stdin":{"mode":"closed"})", R"("stdin":{"mode":"closed","bytes":3})") + "}",
       ""},
      {"bounded without bytes",
       R"({"schema_version":1,"operation":)" +
           command_with(R"("stdin":{"mode":"closed"})", R"("stdin":{"mode":"bounded","digest":"d"})") + "}",
       "missing field `bytes`"},
      {"bounded with more",
       R"({"schema_version":1,"operation":)" +
           command_with(R"("stdin":{"mode":"closed"})", R"("stdin":{"mode":"bounded","digest":"d","bytes":1,"x":1})") +
           "}",
       "unknown field `x`, expected `digest` or `bytes`"},
      {"stdin mode index 0",
       R"({"schema_version":1,"operation":)" +
           command_with(R"("stdin":{"mode":"closed"})", R"("stdin":{"mode":0})") + "}",
       ""},
      {"stdin mode index 2",
       R"({"schema_version":1,"operation":)" +
           command_with(R"("stdin":{"mode":"closed"})", R"("stdin":{"mode":2})") + "}",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"not a record", "7", "invalid type: integer `7`, expected struct Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = model::Request::parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
}

TEST(RequestTest, WritesNullsAndTagsFirst) {
  auto request = model::Request::read(
      core::json::parse(R"({"schema_version":1,"operation":)" + std::string(kCommand) + "}")
          .value());
  ASSERT_TRUE(request) << request.error();
  const auto written = request->to_json();
  EXPECT_TRUE(written.at("prior_digest").is_null());
  EXPECT_EQ(written.at("operation").begin().key(), "kind");
  EXPECT_NE(canonical::digest(written),
            canonical::digest(core::json::parse(R"({"schema_version":1,"operation":)" +
                                                std::string(kCommand) + "}")
                                  .value()));
  EXPECT_EQ(core::json::write(model::Stdin::bounded("d", 7).to_json()),
            R"({"mode":"bounded","digest":"d","bytes":7})");
  // From a value, a long array is an invalid length.
  auto four = model::Request::read(
      core::json::parse("[1," + std::string(kCommand) + ",null,null]").value());
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error(), "invalid length 4, expected fewer elements in array");
  // Standalone, the mode is a name only.
  EXPECT_FALSE(model::Stdin::read(core::json::parse(R"({"mode":0})").value()));
  EXPECT_TRUE(model::Stdin::read(core::json::parse(R"(["closed"])").value()));
  EXPECT_FALSE(model::Stdin::read(core::json::parse(R"(["closed",1])").value()));
}

TEST(ScopeTest, ReadsTextWithPositions) {
  auto scope = Scope::parse(R"(["t","w","x"])");
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error(), "trailing characters at line 1 column 9");
  scope = Scope::parse("{\"tenant_id\":\"t\",\"workspace_id\":\"w\",\"x\":1}");
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error(),
            "unknown field `x`, expected `tenant_id` or `workspace_id` at line 1 column 39");
  EXPECT_NE(Scope{.tenant_id = "T"}, Scope{.tenant_id = "t"});
}

// Authorities and requests built and signed by the local service read, write back and
// re-canonicalise to exactly what the service signed.
TEST(AuthorityTest, ServiceSignedRecordsRoundTrip) {
  auto output = test_support::run_node(test_support::service_script("boundary.js"),
                                       R"({"op":"samples","key":"authority-1","now":1700000000})"
                                       "\n");
  ASSERT_TRUE(output) << output.error();
  auto answer = core::json::parse(*output);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(answer->at("ok").get<bool>()) << *output;
  ASSERT_EQ(answer->at("authorities").size(), 4u);
  for (const auto& sample : answer->at("authorities")) {
    auto envelope = Envelope::read(sample.at("envelope")).value();
    auto authority = model::Authority::parse(envelope.payload);
    ASSERT_TRUE(authority) << authority.error() << "\n" << envelope.payload;
    EXPECT_EQ(canonical::canonical(authority->to_json()), envelope.payload);
    auto from_value = model::Authority::read(sample.at("record"));
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, *authority);
  }
  for (const auto& sample : answer->at("requests")) {
    auto request = model::Request::read(sample);
    ASSERT_TRUE(request) << request.error() << "\n" << sample.dump();
    EXPECT_EQ(canonical::canonical(request->to_json()), canonical::canonical(sample));
    auto text = model::Request::parse(core::json::write(sample));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, *request);
  }
}

}  // namespace
