// The official clients and the Tailscale app as the panel meets them, with the stand-in programs
// of tests/support/clients: a status that reads signed out, a sign-in started through the
// (stand-in) terminal's launcher, and the status that then reads connected; the app's desktop
// entry started by the real `gio launch`.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "connections/client_status.h"
#include "connections/fake_service_client.h"
#include "connections/secure_network_commands.h"
#include "support/temp_dir.h"

namespace {

using client_connections::Client;
namespace fs = std::filesystem;

const fs::path kClients = fs::path(QUILLSPAN_SOURCE_DIR) / "tests/support/clients";

bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class StandInClients : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path home = fs::path(dir.path()) / "home";
    fs::create_directories(home / ".local/bin");
    fs::create_directories(fs::path(dir.path()) / "data");
    for (const char* name : {"claude", "codex", "gh", "aws"})
      fs::copy_file(kClients / "official_client", home / ".local/bin" / name);
    state = fs::path(dir.path()) / "signed-in";
    log = fs::path(dir.path()) / "terminal.log";
    // The terminal and the clients it starts inherit the application's environment.
    ::setenv("QUILLSPAN_CLIENT_STATE", state.c_str(), 1);
    ::setenv("QUILLSPAN_TERMINAL_LOG", log.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    client.answers["/api/auth/me"] = core::json::Value{{"user", {{"id", "u-ada"}}}};
    env.client = &client;
    env.data_folder = [this]() -> core::Result<fs::path> { return fs::path(dir.path()) / "data"; };
    env.search.home = home;
    env.search.folders = {};
    env.search.grok_fixed = {};
    env.search.environment = std::nullopt;  // the application's own, less the credentials
    env.search.terminal = {(kClients / "x-terminal-emulator").string(), "-e", "/bin/sh"};
  }
  std::string status(Client c) {
    auto r = client_connections::desktop_client_status(env, "main", "o", c, std::nullopt);
    return r ? (*r)["state"].get<std::string>() : r.error();
  }

  test_support::TempDir dir;
  fs::path state, log;
  connections_test::FakeServiceClient client;
  client_connections::CommandEnv env;
};

TEST_F(StandInClients, SignInThroughTheTerminalLauncher) {
  struct Case {
    Client client;
    std::string name;
    std::string before;
  };
  for (const Case& c : {Case{Client::claude, "claude", "signed_out"}, Case{Client::codex, "codex", "signed_out"},
                        Case{Client::github, "gh", "signed_out"}, Case{Client::aws, "aws", "unknown"}}) {
    EXPECT_EQ(status(c.client), c.before) << c.name;
    auto opened = client_connections::desktop_client_open(env, "main", "o", c.client, "login",
                                                          std::nullopt);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(wait_for([&] { return fs::exists(state / c.name); })) << c.name;
    EXPECT_EQ(status(c.client), "connected") << c.name;
  }
  // Each launcher removed itself; the terminal saw every sign-in.
  EXPECT_TRUE(wait_for([&] { return fs::is_empty(fs::path(dir.path()) / "data/client-sign-in"); }));
  EXPECT_TRUE(wait_for([&] {
    return test_support::read_file(log.string()).find("stand-in aws") != std::string::npos;
  })) << test_support::read_file(log.string());
}

TEST(StandInTailscaleApp, DesktopEntryStartedWithGio) {
  if (!fs::exists("/usr/bin/gio")) GTEST_SKIP() << "no gio";
  test_support::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  connections_test::FakeServiceClient client;
  client.answers["/api/auth/me"] = core::json::Value{{"user", {{"id", "u-ada"}}}};
  secure_network::CommandEnv env;
  env.client = &client;
  env.app_entries = {fs::path(dir.path()) / "absent.desktop", kClients / "tailscale.desktop"};
  const auto opened = secure_network::desktop_secure_network_open(env, "main", "o");
  ASSERT_TRUE(opened) << opened.error();
  const std::string record = (fs::path(dir.path()) / ".quillspan-tailscale.log").string();
  EXPECT_TRUE(wait_for([&] { return test_support::read_file(record) == "opened\n"; }));
  env.app_entries = {fs::path(dir.path()) / "absent.desktop"};
  EXPECT_EQ(secure_network::desktop_secure_network_open(env, "main", "o").error(),
            "Install the official Tailscale app first.");
}

}  // namespace
