// The Providers panel of the real page: a "vibeproxy" profile whose key is missing, imported
// from a private file through the (scripted) native chooser into the test keyring, then removed
// again; an "ollama" profile needs no key and its model is inspected; a registry that moved on
// since the status reply refuses the next key operation.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/local_service.h"
#include "desktop/sign_in_fixture.h"
#include "platform/credential_store.h"
#include "provider/credentials.h"
#include "provider/show_server.h"
#include "support/temp_dir.h"
#include "test_host.h"

namespace e2e {
namespace {

const char* const kLogin = test_support::kPagePasswordSignIn;

// Picks the list entry of `provider`, clicks a panel button and waits for the action's outcome.
std::string click(std::string_view provider, std::string_view button, std::string_view action) {
  const std::string outcome = "(window.quillspanPage.outcomes['" + std::string(action) + "'] || {})";
  return "const select = document.getElementById('provider-select');\n"
         "for (const o of select.options) if (o.dataset.provider === '" +
         std::string(provider) + "') select.value = o.value;\n"
         "const before = " + outcome + ".count || 0;\n"
         "document.getElementById('" + std::string(button) + "').click();\n"
         "await until(() => (" + outcome + ".count || 0) > before);\n"
         "return { outcome: " + outcome + ","
         " key: document.getElementById('provider-key').dataset.state,"
         " model: document.getElementById('provider-capabilities').textContent,"
         " line: document.getElementById('provider-status-line').textContent };";
}

TEST(ProviderPage, ImportInspectRemoveAndABumpedRegistry) {
  if (!have_display() || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
    GTEST_SKIP() << "needs a display and a session bus with an unlocked keyring";
  test_support::LocalService service;
  platform::MemoryCredentialStore sessions;
  test_support::ShowServer ollama;
  ollama.answer(test_support::ShowServer::json(
      200, R"({"capabilities":["completion","tools"],"remote_model":null})"));
  const std::string ollama_endpoint = ollama.endpoint();
  test_support::post_control(
      service, "/__control/providers",
      Json{{"registry",
            Json::parse(R"({"providers":[
              {"schema_version":1,"provider_id":"vibeproxy","kind":"vibeproxy","label":"Proxy",
               "endpoint":"http://127.0.0.1:8317/v1",
               "models":[{"model_id":"gpt-x","upstream":"https://api.example.com/v1",
                          "capabilities":{"stream":true,"json":true,"tools":false}}]},
              {"schema_version":1,"provider_id":"ollama","kind":"ollama","label":"Local",
               "endpoint":")" + ollama_endpoint + R"(",
               "models":[{"model_id":"qwen2.5:14b-instruct","upstream":")" + ollama_endpoint +
                        R"(","capabilities":{"stream":true,"json":true,"tools":false}}]}],
              "generation":3})")}});

  TestHost host({.desktop_client = [&] {
    return desktop_api::DesktopApiClient::create(service.options(sessions));
  }});
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(host.wait_for_page("main", "app"));
  const auto login = host.eval(kLogin);
  ASSERT_TRUE(login && login->contains("ok")) << test_support::outcome_text(login);
  ASSERT_TRUE(host.eval("document.getElementById('tenant').value = 't1';"
                        "document.getElementById('workspace').value = 'w1'; return true;"));
  const auto loaded = host.eval(click("vibeproxy", "providers-load", "providersLoad"));
  ASSERT_TRUE(loaded && (*loaded)["outcome"]["ok"] == true) << test_support::outcome_text(loaded);

  const auto missing = host.eval(click("vibeproxy", "provider-status", "providerStatus"));
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ((*missing)["key"], "missing") << missing->dump();

  // Import: the scripted chooser picks a private key file.
  test_support::TempDir dir;
  test_support::write_file(dir / "key", "sk-e2e-abcdefgh\n", 0600);
  host.dialogs().push_open(platform::DialogItem::local(dir / "key"));
  const auto imported = host.eval(click("vibeproxy", "provider-import", "providerKey"));
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ((*imported)["outcome"]["value"]["action"], "imported") << imported->dump();
  EXPECT_EQ((*imported)["key"], "available");
  const platform::CredentialKey item{
      terminal_provider::credentials::provider_service(host.app().handle().application_identifier()),
      *terminal_provider::credentials::account("http://localhost:8787", "u-ada",
                                               {.tenant_id = "t1", .workspace_id = "w1"},
                                               "vibeproxy", "vibeproxy",
                                               "http://127.0.0.1:8317/v1")};
  const auto stored = platform::default_credential_store().get(item);
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string(stored->begin(), stored->end()), "sk-e2e-abcdefgh");
  const auto available = host.eval(click("vibeproxy", "provider-status", "providerStatus"));
  EXPECT_EQ((*available)["key"], "available");

  host.dialogs().push_message(true);
  const auto removed = host.eval(click("vibeproxy", "provider-remove", "providerKey"));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)["outcome"]["value"]["action"], "removed") << removed->dump();
  EXPECT_EQ((*removed)["key"], "missing");
  EXPECT_FALSE(platform::default_credential_store().get(item));

  // "ollama": no key needed, and the model reports its capabilities.
  const auto local = host.eval(click("ollama", "provider-status", "providerStatus"));
  EXPECT_EQ((*local)["key"], "not_required") << local->dump();
  const auto inspected = host.eval(click("ollama", "provider-inspect", "providerInspect"));
  ASSERT_TRUE(inspected) << inspected.error();
  EXPECT_EQ((*inspected)["model"], "completion, tools") << inspected->dump();

  // The registry moves on after the status reply: the key operation is refused.
  ASSERT_TRUE(host.eval(click("vibeproxy", "provider-status", "providerStatus")));
  test_support::post_control(service, "/__control/providers", Json{{"bump", true}});
  const auto bumped = host.eval(click("vibeproxy", "provider-import", "providerKey"));
  ASSERT_TRUE(bumped) << bumped.error();
  EXPECT_EQ((*bumped)["outcome"]["error"], "Provider registry changed. Refresh and retry.");
  EXPECT_EQ((*bumped)["line"], "Provider registry changed. Refresh and retry.");
}

}  // namespace
}  // namespace e2e
