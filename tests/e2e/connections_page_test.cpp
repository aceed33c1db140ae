// The service connections of the Connections panel in the real page: a GitHub connection made
// with a token typed into the (scripted) hidden entry, verified against the outside-service
// stand-in, its repositories listed, one created after the confirmation, and the connection
// removed again from the test keyring.
#include <gtest/gtest.h>

#include <cstdlib>

#include "connections/outside_service.h"
#include "connections/service_connections.h"
#include "desktop/local_service.h"
#include "desktop/sign_in_fixture.h"
#include "platform/credential_store.h"
#include "test_host.h"

namespace e2e {
namespace {

const char* const kLogin = test_support::kPagePasswordSignIn;

// Clicks a service button and waits for its outcome; the outcome and the listed items.
std::string click(std::string_view operation) {
  const std::string outcome =
      "(window.quillspanPage.connectionOutcomes['service:" + std::string(operation) + "'] || {})";
  return "const before = " + outcome + ".count || 0;\n"
         "document.getElementById('service-" + std::string(operation) + "').click();\n"
         "await until(() => (" + outcome + ".count || 0) > before);\n"
         "return { outcome: " + outcome + ", items: Array.from("
         "document.querySelectorAll('#service-items li'), (li) => li.textContent) };";
}

TEST(ConnectionsPage, GitHubTokenConnectListCreateDisconnect) {
  if (!have_display() || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
    GTEST_SKIP() << "needs a display and a session bus with an unlocked keyring";
  test_support::LocalService service;
  connections_test::OutsideService outside;
  platform::MemoryCredentialStore sessions;
  TestHost host({.desktop_client = [&] {
                   return desktop_api::DesktopApiClient::create(service.options(sessions));
                 },
                 .outside_http = outside.settings().options});
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(host.wait_for_page("main", "app"));
  const auto login = host.eval(kLogin);
  ASSERT_TRUE(login && login->contains("ok")) << test_support::outcome_text(login);
  ASSERT_TRUE(host.eval("document.getElementById('service-source').value = 'github';"
                        "document.getElementById('service-permissions').value = 'read,create,delete';"
                        "return true;"));

  host.dialogs().push_message(true);
  host.dialogs().push_hidden(core::SecretString("good-token-123\n"));
  const auto connected = host.eval(click("connect"));
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ((*connected)["outcome"]["value"]["state"], "connected") << connected->dump();
  EXPECT_EQ((*connected)["outcome"]["value"]["message"],
            "Authenticated with the service. Selected Quillspan action limits saved.");

  const auto listed = host.eval(click("list"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["items"], Json::array({"ada/plans", "ada/notes"})) << listed->dump();

  ASSERT_TRUE(host.eval("document.getElementById('service-name').value = 'from-page';"
                        "return true;"));
  host.dialogs().push_message(true);
  const auto created = host.eval(click("create"));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ((*created)["outcome"]["value"]["message"],
            "Service confirmed the requested action succeeded.")
      << created->dump();
  const auto posts = outside.requests("/user/repos");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(test_support::LocalService::body(posts.back()), R"({"name":"from-page","private":true})");

  const auto removed = host.eval(click("disconnect"));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)["outcome"]["value"]["state"], "disconnected");
  const auto after = host.eval(click("status"));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["outcome"]["value"]["message"], "Not connected.");

  // A refusal reaches the page as the sentence.
  ASSERT_TRUE(host.eval("document.getElementById('service-permissions').value = 'read,read';"
                        "return true;"));
  const auto refused = host.eval(click("status"));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ((*refused)["outcome"]["error"], "Choose distinct allowed actions.");
}

}  // namespace
}  // namespace e2e
