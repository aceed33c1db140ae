// The web application's API bridge from the real page: a password sign-in through
// `desktop_api_request`, the account query, and the saved sign-in restored by the next start
// of the application, with the local service standing in for the hosted service.
#include <gtest/gtest.h>

#include "desktop/desktop_api.h"
#include "desktop/local_service.h"
#include "platform/credential_store.h"
#include "support/keyring.h"
#include "test_host.h"

namespace e2e {
namespace {

// Sends one bridge request from the page and returns {ok: reply} or {err: sentence}.
std::string bridge_call(std::string_view method, std::string_view path, std::string_view body) {
  std::string request = "{url: 'http://localhost:8787" + std::string(path) + "', method: '" +
                        std::string(method) + "', headers: {'Content-Type': 'application/json'}";
  if (!body.empty()) request += ", body: {kind: 'text', value: " + std::string(body) + "}";
  request += "}";
  return "return await attempt(invoke('desktop_api_request', { request: " + request + " }));";
}

TEST(DesktopBridge, ASignInFromThePageSurvivesTheNextStart) {
  if (!have_display()) GTEST_SKIP() << "no display";
  REQUIRE_KEYRING();
  test_support::TestCollection collection;
  if (!collection.ok()) GTEST_SKIP() << "no scriptable test collection: " << collection.why();
  platform::SecretServiceStore keyring(collection.path());
  test_support::LocalService service;
  const auto client = [&] {
    return desktop_api::DesktopApiClient::create(service.options(keyring));
  };

  {
    TestHost first({.desktop_client = client});
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first.wait_for_page("main", "app"));
    const auto login = first.eval(bridge_call(
        "POST", "/api/auth/login",
        "JSON.stringify({email: 'ada@example.test', password: 'correct horse battery'})"));
    ASSERT_TRUE(login) << login.error();
    ASSERT_TRUE(login->contains("ok")) << login->dump();
    EXPECT_EQ((*login)["ok"]["status"], 200);
    // The page never sees the session cookie.
    EXPECT_FALSE((*login)["ok"]["headers"].contains("set-cookie")) << login->dump();

    const auto me = first.eval(bridge_call("GET", "/api/auth/me", ""));
    ASSERT_TRUE(me) << me.error();
    EXPECT_EQ((*me)["ok"]["status"], 200) << me->dump();

    // A sign-in route is the native side's, whatever the page tries.
    const auto refused = first.eval(bridge_call("POST", "/api/auth/oidc/native/start", "'{}'"));
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["err"], "Organization sign-in is owned by the native process.");
    first.pump(std::chrono::milliseconds(50));
  }

  // The next start: a new application and client, nothing in memory, the same keyring.
  TestHost second({.desktop_client = client});
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second.wait_for_page("main", "app"));
  const auto me = second.eval(bridge_call("GET", "/api/auth/me", ""));
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ((*me)["ok"]["status"], 200) << me->dump();
  const auto account = Json::parse((*me)["ok"]["body"].get<std::string>());
  EXPECT_EQ(account["email"], "ada@example.test");

  const auto logout = second.eval(bridge_call("POST", "/api/auth/logout", ""));
  ASSERT_TRUE(logout);
  EXPECT_EQ((*logout)["ok"]["status"], 200);
  const auto gone = keyring.get({desktop_session::item_service(), "http://localhost:8787"});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().missing());
}

}  // namespace
}  // namespace e2e
