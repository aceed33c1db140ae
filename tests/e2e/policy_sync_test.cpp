// The workspace policy from the real page: sign in, enrol, "Sync policy" (revision 1, no
// dispatch authority), a newly published revision, then an older revision the service serves
// again, refused as a rollback, also by the next start of the application. The local service
// stands in for the hosted service; the build's roots are swapped for its root key.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/local_service.h"
#include "desktop/sign_in_fixture.h"
#include "platform/credential_store.h"
#include "policy_sync/terminal_distribution.h"
#include "support/signer.h"
#include "test_host.h"

namespace e2e {
namespace {

const char* const kLogin = test_support::kPagePasswordSignIn;

// Clicks a page button and waits for that action's next outcome.
std::string click(std::string_view button, std::string_view action) {
  const std::string outcome = "(window.quillspanPage.outcomes['" + std::string(action) + "'] || {})";
  return "const before = " + outcome + ".count || 0;\n"
         "document.getElementById('" + std::string(button) + "').click();\n"
         "await until(() => (" + outcome + ".count || 0) > before);\n"
         "return { outcome: " + outcome + ","
         " shown: document.getElementById('policy-status').textContent };";
}

TEST(PolicySyncPage, PublishedRevisionsSyncAndAnOlderOneStaysRefusedAfterARestart) {
  if (!have_display() || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
    GTEST_SKIP() << "needs a display and a session bus with an unlocked keyring";
  test_support::LocalService service;
  platform::MemoryCredentialStore sessions;
  const auto client = [&] {
    return desktop_api::DesktopApiClient::create(service.options(sessions));
  };
  terminal_distribution::ScopedRootText roots(
      R"({"root-1":")" + test_support::TestKey("root-1").public_hex() + "\"}");
  const Json scope = {{"tenant_id", "t"}, {"workspace_id", "w"}};
  auto control = [&](Json changes) {
    changes.update(scope);
    test_support::post_control(service, "/__control/policy", changes);
  };

  {
    TestHost first({.desktop_client = client});
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first.wait_for_page("main", "app"));
    const auto login = first.eval(kLogin);
    ASSERT_TRUE(login && login->contains("ok")) << test_support::outcome_text(login);
    const auto enrolled = first.eval(click("enroll", "enroll"));
    ASSERT_TRUE(enrolled) << enrolled.error();
    ASSERT_EQ((*enrolled)["outcome"]["ok"], true) << enrolled->dump();

    const auto synced = first.eval(click("policy-sync", "policySync"));
    ASSERT_TRUE(synced) << synced.error();
    const Json& status = (*synced)["outcome"]["value"];
    ASSERT_EQ((*synced)["outcome"]["ok"], true) << synced->dump();
    EXPECT_EQ(status["code"], "policy_current");
    EXPECT_EQ(status["revision"], 1);
    EXPECT_EQ(status["dispatch_authorized"], false);
    const std::string shown = (*synced)["shown"];
    EXPECT_TRUE(shown.starts_with(
        "Revision 1 (trust version 1) is current and in force (policy_current); valid until "))
        << shown;

    control({{"publish", Json::object()}});
    const auto second = first.eval(click("policy-sync", "policySync"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["outcome"]["value"]["revision"], 2) << second->dump();

    control({{"serve_revision", 1}});
    const auto older = first.eval(click("policy-sync", "policySync"));
    ASSERT_TRUE(older) << older.error();
    EXPECT_EQ((*older)["outcome"]["ok"], false);
    EXPECT_EQ((*older)["outcome"]["error"], "Policy denied: policy_rollback.");
    // The application's sentence as it is, and what its code means after it.
    EXPECT_EQ((*older)["shown"],
              "Policy denied: policy_rollback. policy_rollback means the service sent an older "
              "policy than this device already holds.");
    first.pump(std::chrono::milliseconds(50));
  }

  // The next start: nothing in memory; the high-water mark in the credential store holds.
  TestHost again({.desktop_client = client});
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again.wait_for_page("main", "app"));
  const auto login = again.eval(kLogin);
  ASSERT_TRUE(login && login->contains("ok")) << test_support::outcome_text(login);
  const auto older = again.eval(click("policy-sync", "policySync"));
  ASSERT_TRUE(older) << older.error();
  EXPECT_EQ((*older)["outcome"]["error"], "Policy denied: policy_rollback.") << older->dump();
}

}  // namespace
}  // namespace e2e
