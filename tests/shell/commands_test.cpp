// The command bodies the shell installs, called the way the page calls them: through the
// dispatcher, with JSON arguments, on the shared runtime.
#include "shell/commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "desktop/desktop_api.h"
#include "desktop/local_service.h"
#include "shell/shared_runtime.h"
#include "support/bridge_sign_in.h"
#include "support/invocation.h"
#include "terminal/remote.h"

namespace shell {
namespace {

using namespace std::chrono_literals;

using test_support::Invocation;

constexpr const char* kService = "http://localhost:8787";
constexpr const char* kScope = "/api/terminal/tenants/tenant-a/workspaces/ws-b";

class RemoteProfilesCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "no D-Bus session (run through scripts/test)";
    client_ = service_.client(sessions_);
    ASSERT_TRUE(test_support::sign_in(*client_));
    service_.script(
        {{"method", "GET"}, {"path", kScope}},
        {{"headers", test_support::LocalService::headers({{"Content-Type", "application/json"}})},
         {"body", R"({"workspace":{"tenant_id":"tenant-a","workspace_id":"ws-b",)"
                  R"("role":"owner"}})"}});

    auto services = std::make_shared<platform::ApplicationServices>();
    services->identifier = app_id_;
    services->dialogs = dialogs_;
    services->spawn = [this](std::function<void()> job) { runtime_.spawn(std::move(job)); };
    services->spawn_blocking = [this](std::function<void()> job) {
      runtime_.spawn_blocking(std::move(job));
    };
    services->state.manage(client_);
    handle_ = platform::ApplicationHandle(services);
    dispatcher_ = std::make_unique<Dispatcher>(handle_, command_table());
    install_command_bodies(*dispatcher_);
  }
  void TearDown() override {
    auto item = terminal::remote::entry(platform::default_credential_store(), app_id_, kService,
                                        "u-ada", "tenant-a", "ws-b");
    if (item) (void)item->remove();
  }

  std::pair<bool, std::string> call(const core::json::Value& args, std::string label = "main") {
    auto invocation = std::make_shared<Invocation>("terminal_remote_profiles",
                                                   core::json::write(args), std::move(label));
    EXPECT_TRUE(dispatcher_->invoke(invocation));
    return invocation->wait();
  }

  const std::string app_id_ = "quillspan.test.commands." + std::to_string(::getpid());
  test_support::LocalService service_;
  platform::MemoryCredentialStore sessions_;
  std::shared_ptr<desktop_api::DesktopApiClient> client_;
  std::shared_ptr<platform::ScriptedDialogs> dialogs_ =
      std::make_shared<platform::ScriptedDialogs>();
  SharedRuntime runtime_{core::RuntimeOptions{.workers = 4}};
  platform::ApplicationHandle handle_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(RemoteProfilesCommand, SaveListAndRemoveThroughTheDispatcher) {
  const core::json::Value profile = {{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                     {"label", "Database host"},
                                     {"mode", "ssh"},
                                     {"aws_profile", ""},
                                     {"region", ""},
                                     {"instance_id", ""},
                                     {"jump_user", ""},
                                     {"host", "db1.internal"},
                                     {"user", "ops"},
                                     {"port", 22}};
  const core::json::Value scope = {{"tenant_id", "tenant-a"}, {"workspace_id", "ws-b"}};
  const std::string stored =
      R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","label":"Database host","mode":"ssh",)"
      R"("aws_profile":"","region":"","instance_id":"","jump_user":"","host":"db1.internal",)"
      R"("user":"ops","port":22,"transport":"encrypted","tailnet":"","peer_id":""}])";

  // Cancel first: nothing is saved.
  dialogs_->push_message(false);
  auto cancelled = call({{"origin", kService},
                         {"scope", scope},
                         {"operation", "save"},
                         {"profile", profile},
                         {"id", nullptr}});
  EXPECT_EQ(cancelled, std::make_pair(false, std::string("Connection setup cancelled.")));

  dialogs_->push_message(true);
  auto saved =
      call({{"origin", kService}, {"scope", scope}, {"operation", "save"}, {"profile", profile}});
  if (!saved.first && saved.second == "Connection store locked or unavailable.")
    GTEST_SKIP() << "credential store unavailable";
  EXPECT_EQ(saved, std::make_pair(true, stored));

  // The dialog: its title and text, the default kind and labels, no parent window.
  auto requests = dialogs_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& ask = std::get<platform::MessageDialogRequest>(requests[1]);
  EXPECT_EQ(ask.title, "Approve remote connection");
  EXPECT_TRUE(
      ask.text.starts_with("Save Database host?\n\nSSH ops@db1.internal:22 \u00b7 SSH / AWS "
                           "TLS encryption\n\n"))
      << ask.text;
  EXPECT_EQ(ask.kind, platform::MessageKind::info);
  EXPECT_FALSE(ask.parent.has_value());

  // The positional form of a profile is read too; "list" with it only validates it.
  core::json::Value positional = core::json::Value::array();
  for (const auto& [key, value] : profile.items()) positional.push_back(value);
  EXPECT_EQ(
      call(
          {{"origin", kService}, {"scope", scope}, {"operation", "list"}, {"profile", positional}}),
      std::make_pair(true, stored));

  EXPECT_EQ(call({{"origin", kService}, {"scope", scope}, {"operation", "list"}}, "settings"),
            std::make_pair(false, std::string("Connections require the main window.")));
  auto refused = call(
      {{"origin", kService}, {"scope", scope}, {"operation", "list"}, {"profile", {{"id", 1}}}});
  EXPECT_FALSE(refused.first);
  EXPECT_NE(refused.second.find("profile"), std::string::npos) << refused.second;

  EXPECT_EQ(call({{"origin", kService},
                  {"scope", scope},
                  {"operation", "remove"},
                  {"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}}),
            std::make_pair(true, std::string("[]")));
}

}  // namespace
}  // namespace shell
