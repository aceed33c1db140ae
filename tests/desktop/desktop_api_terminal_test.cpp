// The terminal JSON helpers and the checked calls, against the local service: what is sent,
// how answers become values or sentences, and that refused calls send nothing.
#include <gtest/gtest.h>

#include "desktop/desktop_api.h"
#include "desktop/local_service.h"
#include "desktop/sentences.h"

namespace {

namespace s = desktop_api::sentences;
using test_support::Json;
using test_support::LocalService;

constexpr std::string_view kOrigin = "http://localhost:8787";
const std::string kScope = "/api/terminal/tenants/t1/workspaces/w1";

std::string verdict(const core::Result<Json>& result) {
  return result ? core::json::write(*result) : result.error();
}

class TerminalJsonTest : public ::testing::Test {
 protected:
  LocalService service;
  platform::MemoryCredentialStore store;
  std::shared_ptr<desktop_api::DesktopApiClient> client = service.client(store);
};

TEST_F(TerminalJsonTest, RoutesOutsideTheTwoFormsSendNothing) {
  struct Case {
    std::string route;
    bool allowed;
  };
  const Case cases[] = {
      {"/api/terminal/", true},   {"/api/terminal/x?y=1", true},
      {"/api/auth/me", true},     {"/api/terminal", false},
      {"/API/terminal/x", false}, {"/Api/terminal/x", false},
      {"/api/auth/me/", false},   {"/api/auth/me?x=1", false},
      {"/api/auth/login", false}, {"/api/projects/p/uploads/u", false},
  };
  for (const auto& c : cases) {
    service.reset();
    const auto result = client->terminal_json(kOrigin, c.route, std::nullopt);
    if (c.allowed) {
      EXPECT_EQ(service.log().size(), 1u) << c.route;
    } else {
      EXPECT_EQ(verdict(result), s::kInvalidMetadataRoute) << c.route;
      EXPECT_TRUE(service.log().empty()) << c.route;
    }
  }
}

TEST_F(TerminalJsonTest, RequestShape) {
  // A GET still names JSON; a POST carries the value's compact text in its own member order.
  auto got = client->terminal_json("http://localhost:8787//", kScope + "/workspace", std::nullopt);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["method"], "GET");
  auto entry = service.log().back();
  EXPECT_EQ(entry["url"], kScope + "/workspace");
  EXPECT_EQ(LocalService::header(entry, "content-type"), "application/json");
  EXPECT_EQ(LocalService::body(entry), "");

  Json body = Json::object();
  body["z"] = 1;
  body["a"] = {{"k", "v"}};
  auto posted = client->terminal_json(kOrigin, kScope + "/remote-profiles", body);
  ASSERT_TRUE(posted) << posted.error();
  entry = service.log().back();
  EXPECT_EQ(entry["method"], "POST");
  EXPECT_EQ(LocalService::body(entry), R"({"z":1,"a":{"k":"v"}})");

  // "/api/auth/me" with a body is a POST too.
  EXPECT_EQ(verdict(client->terminal_json(kOrigin, "/api/auth/me", Json::object())),
            "Terminal metadata request denied (401).");
  EXPECT_EQ(service.log().back()["method"], "POST");

  EXPECT_EQ(verdict(client->terminal_json("", kScope, std::nullopt)), s::kUrlInvalid);
  EXPECT_EQ(verdict(client->terminal_json("http://localhost:8788", kScope, std::nullopt)),
            s::kOriginNotAllowed);
}

TEST_F(TerminalJsonTest, AnswersBecomeValuesOrSentences) {
  struct Case {
    Json response;
    std::string expected;
  };
  const Case cases[] = {
      {{{"body", " {\"a\":[1,2]} "}}, R"({"a":[1,2]})"},
      {{{"body", "\"hi\""}}, "\"hi\""},
      {{{"body", "7"}}, "7"},
      {{{"status", 201}, {"body", "{}"}}, "{}"},
      {{{"status", 204}, {"reason", "No Content"}}, std::string(s::kInvalidMetadataResponse)},
      {{{"body", ""}}, std::string(s::kInvalidMetadataResponse)},
      {{{"body", "{} {}"}}, std::string(s::kInvalidMetadataResponse)},
      // Read whole, the body is decoded and a byte-order mark goes with the decoding.
      {{{"body", "\xef\xbb\xbf{}"}}, "{}"},
      {{{"status", 302}, {"headers", LocalService::headers({{"Location", "/x"}})}},
       "Terminal metadata request denied (302)."},
      {{{"status", 500}, {"body", "{\"error\":\"secret detail\"}"}},
       "Terminal metadata request denied (500)."},
      {{{"status", 401}, {"body", "{}"}}, "Terminal metadata request denied (401)."},
  };
  for (const auto& c : cases) {
    service.script({{"path", kScope + "/answer"}}, c.response, true);
    EXPECT_EQ(verdict(client->terminal_json(kOrigin, kScope + "/answer", std::nullopt)), c.expected)
        << core::json::write(c.response);
  }
}

TEST_F(TerminalJsonTest, LimitedReadsStayWithinTheirLimit) {
  for (std::uint64_t limit : {0ull, 2'097'153ull}) {
    EXPECT_EQ(verdict(client->terminal_json_limited(kOrigin, kScope, limit)),
              s::kMetadataLimitInvalid);
  }
  EXPECT_TRUE(service.log().empty());

  service.script({{"path", kScope + "/one"}}, {{"body", "1"}});
  EXPECT_EQ(verdict(client->terminal_json_limited(kOrigin, kScope + "/one", 1)), "1");
  // Read against a bound, the body must be UTF-8 as it stands: a byte-order mark stays in the
  // text, which is then no JSON.
  service.script({{"path", kScope + "/bom"}}, {{"body", "\xef\xbb\xbf{}"}});
  EXPECT_EQ(verdict(client->terminal_json_limited(kOrigin, kScope + "/bom", 64)),
            s::kInvalidMetadataResponse);
  service.script({{"path", kScope + "/latin"}}, {{"body", {{"base64", "IukiCg=="}}}});
  EXPECT_EQ(verdict(client->terminal_json_limited(kOrigin, kScope + "/latin", 64)),
            s::kInvalidMetadataResponse);
  service.script({{"path", kScope + "/two"}}, {{"body", "12"}});
  EXPECT_EQ(verdict(client->terminal_json_limited(kOrigin, kScope + "/two", 1)),
            s::kExceedsMemoryLimit);
  const std::string big = "\"" + std::string(2'097'150, 'x') + "\"";
  service.script({{"path", kScope + "/big"}}, {{"body", big}});
  const auto at_limit = client->terminal_json_limited(kOrigin, kScope + "/big", 2'097'152);
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->get_ref<const std::string&>().size(), 2'097'150u);
  // The inner helper takes any bound its caller chooses.
  service.script({{"path", kScope + "/larger"}},
                 {{"body", "\"" + std::string(3'000'000, 'y') + "\""}});
  EXPECT_TRUE(client->terminal_json_inner(kOrigin, kScope + "/larger", 8'388'608, std::nullopt));
}

// ---- Checked calls ---------------------------------------------------------------------

Json consent(std::string_view consent_id = "") {
  Json intent = {{"kind", "provider_consent"}, {"tenant_id", "t1"}, {"workspace_id", "w1"}};
  if (!consent_id.empty()) intent["consent_id"] = consent_id;
  return {{"intent", intent}, {"signature", "sig"}};
}

TEST_F(TerminalJsonTest, CheckedCallsSendOnlyWellFormedShapes) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const Json snapshot = {{"stream", "server_intents"}, {"schema_version", 1}};
  Json grant = Json::object();
  grant["request"] = {
      {"kind", "command_grant_request"}, {"tenant_id", "t1"}, {"workspace_id", "w1"}};
  grant["signature"] = "sig";
  Json consume = grant;
  consume["request"]["kind"] = "command_consume_request";

  using Call = core::Result<Json> (desktop_api::DesktopApiClient::*)(
      std::string_view, std::string_view, Json, const core::CancelFlag*);
  struct Case {
    Call call;
    std::string route;
    Json body;
    std::string refusal;  // empty: sent
  };
  const Call C = &desktop_api::DesktopApiClient::terminal_audit_archive;
  const Case cases[] = {
      {C, kScope + "/audit/archive-snapshot", snapshot, ""},
      {C, kScope + "/audit/archive-snapshot/", snapshot, std::string(s::kInvalidAuditArchive)},
      {C, kScope + "/audit/archive-page", snapshot, std::string(s::kInvalidAuditArchive)},
      {&desktop_api::DesktopApiClient::terminal_command_request, kScope + "/command-grants", grant,
       ""},
      {&desktop_api::DesktopApiClient::terminal_command_request,
       kScope + "/command-grants/" + id + "/consume", consume, ""},
      {&desktop_api::DesktopApiClient::terminal_command_request, kScope + "/command-grants/" + id,
       grant, std::string(s::kInvalidCommandProof)},
      {&desktop_api::DesktopApiClient::terminal_provider_consent, kScope + "/providers/consents",
       consent(), ""},
      {&desktop_api::DesktopApiClient::terminal_provider_consent,
       kScope + "/providers/consents/" + id + "/revoke", consent(id), ""},
      {&desktop_api::DesktopApiClient::terminal_provider_consent,
       kScope + "/providers/consents/" + id + "/revoke", consent(),
       std::string(s::kInvalidConsentRequest)},
  };
  for (const auto& c : cases) {
    service.reset();
    const auto result = ((*client).*c.call)(kOrigin, c.route, c.body, nullptr);
    const auto log = service.log();
    if (c.refusal.empty()) {
      ASSERT_TRUE(result) << c.route << ": " << result.error();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0]["method"], "POST");
      EXPECT_EQ(LocalService::body(log[0]), core::json::write(c.body));
      EXPECT_EQ((*result)["route"], c.route);
    } else {
      EXPECT_EQ(verdict(result), c.refusal) << c.route;
      EXPECT_TRUE(log.empty()) << c.route;
    }
  }
}

TEST_F(TerminalJsonTest, CheckedCallsHaveTheirAnswerBounds) {
  Json grant = Json::object();
  grant["request"] = {
      {"kind", "command_grant_request"}, {"tenant_id", "t1"}, {"workspace_id", "w1"}};
  grant["signature"] = "sig";
  const auto answer = [](std::size_t size) {
    return Json{{"body", "\"" + std::string(size - 2, 'x') + "\""}};
  };
  service.script({{"path", kScope + "/command-grants"}}, answer(65'536), true);
  EXPECT_TRUE(client->terminal_command_request(kOrigin, kScope + "/command-grants", grant));
  service.script({{"path", kScope + "/command-grants"}}, answer(65'537), true);
  EXPECT_EQ(verdict(client->terminal_command_request(kOrigin, kScope + "/command-grants", grant)),
            s::kExceedsMemoryLimit);
  const Json snapshot = {{"stream", "device_observations"}, {"schema_version", 1}};
  service.script({{"path", kScope + "/audit/archive-snapshot"}}, answer(2'097'152), true);
  EXPECT_TRUE(
      client->terminal_audit_archive(kOrigin, kScope + "/audit/archive-snapshot", snapshot));
  service.script({{"path", kScope + "/audit/archive-snapshot"}}, answer(2'097'153), true);
  EXPECT_EQ(verdict(client->terminal_audit_archive(kOrigin, kScope + "/audit/archive-snapshot",
                                                   snapshot)),
            s::kExceedsMemoryLimit);
}

}  // namespace
