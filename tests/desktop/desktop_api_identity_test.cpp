// Native identity requests against the local service: operation rules, the status sentences of
// both wordings, the strict JSON content type, the Set-Cookie attribute rules and the 64 KiB
// reply bound.
#include <gtest/gtest.h>

#include "desktop/desktop_api.h"
#include "desktop/local_service.h"
#include "desktop/sentences.h"

namespace {

using core::SecretString;
using test_support::Json;
using test_support::LocalService;

constexpr std::string_view kOrigin = "http://localhost:8787";
constexpr std::string_view kTooMany =
    "Too many sign-in attempts. Wait a few minutes and try again.";
constexpr std::string_view kOidcUnverified =
    "Organization sign-in could not be verified. Check your linked identity and try again.";
constexpr std::string_view kOidcUnavailable =
    "Organization sign-in is unavailable. You can use your password.";
constexpr std::string_view kInvalid = "Organization sign-in response invalid.";
constexpr std::string_view kGoogleUnverified =
    "Google sign-in could not be verified. Try again or check your linked identity in Account "
    "security after your existing sign-in.";
constexpr std::string_view kGoogleUnavailable =
    "Google sign-in is unavailable. Check your connection and try again.";
constexpr std::string_view kNoAccount =
    "No account is linked to this Google identity. Choose Create account to get started, or use "
    "your existing sign-in and link Google in Account security.";
const std::string kValidCookie =
    "Brindlevault_Session=v1; HttpOnly; Secure; SameSite=Lax; Path=/; Max-Age=60";

std::optional<SecretString> body(std::string_view text) {
  return SecretString(text.begin(), text.end());
}

std::string verdict(const core::Result<desktop_api::NativeOidcReply>& reply) {
  if (!reply) return reply.error();
  std::string out = "body=" + std::string(reply->body.data(), reply->body.size());
  if (reply->cookie) out += " cookie=" + std::string(reply->cookie->data(), reply->cookie->size());
  return out;
}

Json json_reply(std::string text, desktop_api::HeaderList extra = {}) {
  Json headers = LocalService::headers({{"Content-Type", "application/json"}});
  for (const auto& [name, value] : extra) headers.push_back(Json::array({name, value}));
  return {{"headers", headers}, {"body", std::move(text)}};
}

class IdentityTest : public ::testing::Test {
 protected:
  core::Result<desktop_api::NativeOidcReply> oidc(std::string_view operation,
                                                  std::optional<SecretString> b) {
    return client->native_oidc_request(kOrigin, operation, std::move(b));
  }
  core::Result<desktop_api::NativeOidcReply> google(std::string_view operation,
                                                    std::optional<SecretString> b) {
    return client->native_google_request(kOrigin, operation, std::move(b));
  }
  void answer(std::string_view route, std::string_view operation, Json response) {
    service.script(
        {{"path", "/api/auth/" + std::string(route) + "/native/" + std::string(operation)}},
        std::move(response), true);
  }

  LocalService service;
  platform::MemoryCredentialStore store;
  std::shared_ptr<desktop_api::DesktopApiClient> client = service.client(store);
};

TEST_F(IdentityTest, OperationsAndBodiesAreCheckedBeforeAnythingIsSent) {
  struct Case {
    std::string operation;
    std::optional<SecretString> body;
  };
  const Case refused[] = {
      {"status", body("{}")},  {"unlink", std::nullopt},
      {"start", std::nullopt}, {"start", body(std::string(8'193, ' '))},
      {"Start", body("{}")},   {"refresh", body("{}")},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(verdict(oidc(c.operation, c.body)), "Invalid native organization sign-in operation.")
        << c.operation;
    EXPECT_EQ(verdict(google(c.operation, c.body)), "Invalid Google sign-in operation.")
        << c.operation;
  }
  EXPECT_TRUE(service.log().empty());
  EXPECT_EQ(verdict(client->native_oidc_request("http://localhost:8787/x", "status", {})),
            desktop_api::sentences::kOidcOriginInvalid);
  EXPECT_EQ(verdict(client->native_google_request("http://localhost:8787/x", "status", {})),
            "Google sign-in API origin invalid.");
  EXPECT_TRUE(service.log().empty());

  answer("oidc", "start", json_reply("{}"));
  EXPECT_EQ(verdict(oidc("start", body(std::string(8'192, ' ')))), "body={}");
}

TEST_F(IdentityTest, RequestShapeAndTheSessionCookie) {
  answer("oidc", "start", json_reply("{\"ok\":true}"));
  EXPECT_EQ(verdict(oidc("start", body(""))), "body={\"ok\":true}");
  auto entry = service.requests("/api/auth/oidc/native/start").at(0);
  EXPECT_EQ(entry["method"], "POST");
  EXPECT_EQ(LocalService::header(entry, "content-type"), "application/json");
  EXPECT_EQ(LocalService::header(entry, "content-length"), "0");
  EXPECT_EQ(LocalService::header(entry, "accept"), "application/json");
  EXPECT_EQ(LocalService::header(entry, "cookie"), std::nullopt);

  client->set_session_cookie_guarded(SecretString("brindlevault_session=held"), 0).value();
  EXPECT_EQ(verdict(google("status", std::nullopt)), "body={\"enabled\":false,\"linked\":false}");
  entry = service.requests("/api/auth/google/native/status").at(0);
  EXPECT_EQ(entry["method"], "GET");
  EXPECT_EQ(LocalService::header(entry, "cookie"), "brindlevault_session=held");
  EXPECT_EQ(LocalService::header(entry, "content-type"), std::nullopt);
  // The request neither installs nor changes anything.
  EXPECT_EQ(client->account_generation(), 1u);
}

TEST_F(IdentityTest, StatusSentencesOfBothWordings) {
  struct Case {
    int status;
    std::string_view organization;
    std::string_view google;
  };
  const Case cases[] = {
      {429, kTooMany, kTooMany},
      {503, kOidcUnavailable, kGoogleUnavailable},
      {403, kOidcUnverified, kGoogleUnverified},
      {500, kOidcUnverified, kGoogleUnverified},
      {302, kOidcUnverified, kGoogleUnverified},
      {401, kOidcUnverified, kGoogleUnverified},
      {201, kInvalid, kGoogleUnverified},
      {204, kInvalid, kGoogleUnverified},
  };
  for (const auto& c : cases) {
    Json response = json_reply("{}");
    response["status"] = c.status;
    answer("oidc", "complete", response);
    answer("google", "complete", response);
    EXPECT_EQ(verdict(oidc("complete", body("{}"))), c.organization) << c.status;
    EXPECT_EQ(verdict(google("complete", body("{}"))), c.google) << c.status;
  }
}

TEST_F(IdentityTest, TheGoogleAccountCheck) {
  struct Case {
    std::string operation;
    Json response;
    std::string_view expected;
  };
  const auto forbidden = [](std::string text, std::string type = "application/json") {
    return Json{{"status", 403},
                {"headers", LocalService::headers({{"Content-Type", type}})},
                {"body", std::move(text)}};
  };
  const std::string missing = R"({"error":"google_account_missing"})";
  Json chunked = forbidden(missing);
  chunked["framing"] = "chunked";
  chunked["chunks"] = {{{"data", missing}}};
  const Case cases[] = {
      {"complete", forbidden(missing), kNoAccount},
      {"complete", forbidden(missing, "application/json; charset=utf-8"), kNoAccount},
      {"complete", chunked, kNoAccount},
      {"start", forbidden(missing), kGoogleUnverified},
      {"complete", forbidden(missing, "text/html"), kGoogleUnverified},
      {"complete", forbidden(R"({"error":"other"})"), kGoogleUnverified},
      {"complete", forbidden("not json"), kGoogleUnverified},
      {"complete",
       forbidden(R"({"error":"google_account_missing","pad":")" + std::string(4'096, 'x') + "\"}"),
       kGoogleUnverified},
  };
  for (const auto& c : cases) {
    answer("google", c.operation, c.response);
    EXPECT_EQ(verdict(google(c.operation, body("{}"))), c.expected)
        << core::json::write(c.response).substr(0, 100);
  }
}

TEST_F(IdentityTest, OnlyAJsonContentTypeIsAccepted) {
  struct Case {
    std::optional<std::string> content_type;
    bool accepted;
  };
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=latin1", true},
      {"application/json ; charset=utf-8", false},
      {"Application/JSON", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json\xc2\xa0", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    Json response = {{"body", "{}"}};
    if (c.content_type)
      response["headers"] = LocalService::headers({{"Content-Type", *c.content_type}});
    answer("oidc", "status", response);
    EXPECT_EQ(verdict(oidc("status", std::nullopt)), c.accepted ? "body={}" : kInvalid)
        << c.content_type.value_or("<none>");
  }
}

TEST_F(IdentityTest, SetCookieRules) {
  struct Case {
    std::string operation;
    std::vector<std::string> set_cookies;
    std::string expected;
  };
  const std::string ok_body = "body={}";
  const Case cases[] = {
      {"complete", {}, ok_body},
      {"complete", {kValidCookie}, ok_body + " cookie=brindlevault_session=v1"},
      {"complete",
       {"brindlevault_session=v2;secure;httponly;samesite=lax;path=/;domain=x"},
       ok_body + " cookie=brindlevault_session=v2"},
      {"start", {kValidCookie}, std::string(kInvalid)},
      {"complete", {kValidCookie, kValidCookie}, std::string(kInvalid)},
      {"complete",
       {"brindlevault_session=v; HttpOnly; Secure; SameSite=Lax; Path=/x"},
       std::string(kInvalid)},
      {"complete",
       {"brindlevault_session=v; HttpOnly; SameSite=Lax; Path=/"},
       std::string(kInvalid)},
      {"complete",
       {"brindlevault_session=v; HttpOnly; Secure; SameSite=Strict; Path=/"},
       std::string(kInvalid)},
      {"complete",
       {"brindlevault_session=v; HttpOnly; Secure; SameSite=None; Path=/"},
       std::string(kInvalid)},
      {"complete",
       {"brindlevault_session=; HttpOnly; Secure; SameSite=Lax; Path=/"},
       std::string(kInvalid)},
      {"complete", {"other=v; HttpOnly; Secure; SameSite=Lax; Path=/"}, std::string(kInvalid)},
      {"complete",
       {"brindlevault_session=" + std::string(4'076, 'x') +
        "; HttpOnly; Secure; SameSite=Lax; Path=/"},
       std::string(kInvalid)},
      {"complete",
       {"brindlevault_session=" + std::string(4'075, 'x') +
        "; HttpOnly; Secure; SameSite=Lax; Path=/"},
       ok_body + " cookie=brindlevault_session=" + std::string(4'075, 'x')},
  };
  for (const auto& c : cases) {
    desktop_api::HeaderList extra;
    for (const auto& value : c.set_cookies) extra.emplace_back("Set-Cookie", value);
    answer("oidc", c.operation, json_reply("{}", extra));
    EXPECT_EQ(verdict(oidc(c.operation, body("{}"))).substr(0, 200), c.expected.substr(0, 200))
        << c.operation << " " << (c.set_cookies.empty() ? "" : c.set_cookies[0].substr(0, 80));
  }
  EXPECT_EQ(client->session_cookie().value(), std::nullopt);  // captured, never installed here
}

TEST_F(IdentityTest, TheReplyBound) {
  const std::string at_limit = "\"" + std::string(65'534, 'x') + "\"";
  answer("oidc", "status", json_reply(at_limit));
  EXPECT_EQ(verdict(oidc("status", std::nullopt)).size(), std::string("body=").size() + 65'536);

  Json declared = json_reply("{}");
  declared["headers"].push_back(Json::array({"Content-Length", "65537"}));
  declared["hang"] = true;  // refused from the declaration alone
  answer("oidc", "status", declared);
  EXPECT_EQ(verdict(oidc("status", std::nullopt)), kInvalid);

  Json streamed = json_reply("");
  streamed["framing"] = "chunked";
  streamed["chunks"] = {{{"data", std::string(65'536, ' ')}}, {{"data", " "}}};
  answer("oidc", "status", streamed);
  EXPECT_EQ(verdict(oidc("status", std::nullopt)), "Organization sign-in response exceeds limit.");
  answer("google", "status", streamed);
  EXPECT_EQ(verdict(google("status", std::nullopt)), kGoogleUnverified);

  Json latin = json_reply("");
  latin["body"] = {{"base64", "IukiCg=="}};
  answer("oidc", "status", latin);
  EXPECT_EQ(verdict(oidc("status", std::nullopt)), kInvalid);
}

TEST_F(IdentityTest, TransportFailures) {
  Json broken = json_reply("");
  broken["headers"].push_back(Json::array({"Content-Length", "10"}));
  broken["body"] = "12345";
  broken["break_after"] = 5;
  answer("oidc", "status", broken);
  EXPECT_EQ(verdict(oidc("status", std::nullopt)), "Organization sign-in response interrupted.");

  auto options = service.options(store);
  options.http.connect_to = {"localhost:8787:127.0.0.1:9"};
  auto offline = desktop_api::DesktopApiClient::create(options).value();
  EXPECT_EQ(verdict(offline->native_oidc_request(kOrigin, "status", std::nullopt)),
            "Organization sign-in is unreachable. Try again or use your password.");
  EXPECT_EQ(verdict(offline->native_google_request(kOrigin, "status", std::nullopt)),
            kGoogleUnverified);

  options = service.options(store);
  options.identity_time_limit = std::chrono::milliseconds(300);
  auto quick = desktop_api::DesktopApiClient::create(options).value();
  Json slow = json_reply("");
  slow["chunks"] = {{{"data", "{"}}, {{"data", "}"}, {"delay_ms", 1000}}};
  answer("oidc", "status", slow);
  EXPECT_EQ(verdict(quick->native_oidc_request(kOrigin, "status", std::nullopt)),
            "Organization sign-in response interrupted.");
  Json late = json_reply("{}");
  late["head_delay_ms"] = 1000;
  answer("oidc", "status", late);
  EXPECT_EQ(verdict(quick->native_oidc_request(kOrigin, "status", std::nullopt)),
            "Organization sign-in is unreachable. Try again or use your password.");
}

}  // namespace
