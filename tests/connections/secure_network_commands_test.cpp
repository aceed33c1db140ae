#include "connections/secure_network_commands.h"

#include <gtest/gtest.h>

#include "connections/fake_service_client.h"
#include "support/temp_dir.h"

namespace {

using core::json::Value;

class NetworkCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    client.answers["/api/auth/me"] = Value{{"user", {{"id", "u-ada"}}}};
    env.client = &client;
    env.app_entries = {dir / "absent.desktop", dir / "tailscale.desktop"};
    // A stand-in for "gio launch": records its argument.
    test_support::write_file(dir / "gio", "#!/bin/sh\necho \"$1 $2\" >> '" + (dir / "launched") +
                                              "'\nexit 0\n",
                             0700);
    env.launcher.program = {dir / "gio", "launch"};
  }
  void client_answering(std::string_view answer) {
    test_support::write_file(dir / "answer.json", answer);
    test_support::write_file(dir / "tailscale",
                             "#!/bin/sh\ncat '" + (dir / "answer.json") + "'\n", 0700);
    env.tailscale.candidates = {dir / "tailscale"};
  }

  test_support::TempDir dir;
  connections_test::FakeServiceClient client;
  secure_network::CommandEnv env;
};

TEST_F(NetworkCommands, StatusIsReportedForTheSameAccount) {
  env.tailscale.candidates = {dir / "absent"};
  auto r = secure_network::desktop_secure_network(env, "main", "https://svc.example");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"installed":false,"state":"not_installed","tailnet":null,"peers":[]})");

  client_answering(R"({"BackendState":"Running","Self":{"Online":true},)"
                   R"("CurrentTailnet":{"Name":"corp"},"Peer":{"a":{"ID":"p1","HostName":"db",)"
                   R"("TailscaleIPs":["100.64.0.1"],"Online":true}}})");
  r = secure_network::desktop_secure_network(env, "main", "https://svc.example");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["peers"][0]["id"], "p1");

  // The account moves while the client is asked: the report is not given.
  env.spawn_blocking = [&](std::function<void()> job) {
    ++client.generation;
    job();
  };
  EXPECT_EQ(secure_network::desktop_secure_network(env, "main", "x").error(), "Account changed.");
  env.spawn_blocking = nullptr;

  client_answering("not json");
  EXPECT_EQ(secure_network::desktop_secure_network(env, "main", "x").error(),
            "Tailscale status unavailable.");
  EXPECT_FALSE(secure_network::desktop_secure_network(env, "other", "x"));
}

TEST_F(NetworkCommands, OpeningTheApp) {
  EXPECT_EQ(secure_network::desktop_secure_network_open(env, "main", "x").error(),
            "Install the official Tailscale app first.");
  EXPECT_FALSE(test_support::exists_no_follow(dir / "launched"));

  test_support::write_file(dir / "tailscale.desktop", "[Desktop Entry]\n");
  auto r = secure_network::desktop_secure_network_open(env, "main", "x");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"opened":true})");
  EXPECT_EQ(test_support::read_file(dir / "launched"), "launch " + (dir / "tailscale.desktop") + "\n");

  // The account changes before the worker starts: nothing is launched.
  env.spawn_blocking = [&](std::function<void()> job) {
    ++client.generation;
    job();
  };
  EXPECT_EQ(secure_network::desktop_secure_network_open(env, "main", "x").error(),
            "Account changed.");
  env.spawn_blocking = nullptr;
  EXPECT_EQ(test_support::read_file(dir / "launched"), "launch " + (dir / "tailscale.desktop") + "\n");

  test_support::write_file(dir / "gio", "#!/bin/sh\nexit 3\n", 0700);
  EXPECT_EQ(secure_network::desktop_secure_network_open(env, "main", "x").error(),
            "Tailscale could not be opened.");
}

}  // namespace
