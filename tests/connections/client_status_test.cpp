#include "connections/client_status.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "connections/fake_service_client.h"
#include "support/temp_dir.h"

namespace {

using client_connections::Client;
using client_connections::Search;
using core::json::Value;

class Clients : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir / "home").c_str(), 0700);
    ::mkdir((dir / "home/.local").c_str(), 0700);
    ::mkdir((dir / "home/.local/bin").c_str(), 0700);
    ::mkdir((dir / "bin").c_str(), 0700);
    search.home = dir / "home";
    search.folders = {dir / "bin"};
    search.grok_fixed = {};
    search.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "GH_TOKEN=secret",
                                                  "AWS_PROFILE=p", "KEEP=1"};
    search.deadline = std::chrono::milliseconds(5'000);
  }
  // A fake client in HOME/.local/bin.
  void fake(const std::string& name, const std::string& body) {
    test_support::write_file(dir / ("home/.local/bin/" + name), "#!/bin/sh\n" + body, 0700);
  }
  core::Result<std::string> state(Client client) {
    auto r = client_connections::check(client, "default", search);
    if (!r) return core::fail(r.error());
    return r->state;
  }

  test_support::TempDir dir;
  Search search;
};

TEST_F(Clients, ExecutableSearch) {
  test_support::write_file(dir / "bin/gh", "", 0600);
  EXPECT_EQ(client_connections::executable(Client::github, search), dir / "bin/gh");
  fake("gh", "");
  EXPECT_EQ(client_connections::executable(Client::github, search), dir / "home/.local/bin/gh");
  EXPECT_EQ(client_connections::executable(Client::claude, search), std::nullopt);
  search.home.reset();
  EXPECT_EQ(client_connections::executable(Client::github, search), std::nullopt);
  auto r = client_connections::check(Client::github, "default", search);
  EXPECT_EQ(r->to_json().dump(), R"({"installed":false,"state":"not_installed"})");
  EXPECT_EQ(client_connections::check(Client::grok, "default", search).error(),
            "Use Test connection in the terminal Grok account panel.");
}

TEST_F(Clients, ActionsAndProfiles) {
  EXPECT_EQ(*client_connections::action_args(Client::github, "login"),
            (std::vector<std::string>{"auth", "login", "--hostname", "github.com",
                                      "--git-protocol", "https", "--web"}));
  EXPECT_TRUE(client_connections::action_args(Client::claude, "launch")->empty());
  for (auto [client, action] : std::vector<std::pair<Client, std::string>>{
           {Client::grok, "launch"}, {Client::claude, "configure"}, {Client::aws, "Login"}}) {
    EXPECT_EQ(client_connections::action_args(client, action).error(), "Unsupported client action.");
  }
  EXPECT_EQ(*client_connections::profile(std::nullopt), "default");
  EXPECT_TRUE(client_connections::profile(std::string(128, 'a')));
  for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("a b")})
    EXPECT_FALSE(client_connections::profile(bad));
}

TEST(ClientClassify, Table) {
  struct Case {
    Client client;
    bool ok;
    std::string out, err, state;
  };
  const std::vector<Case> cases = {
      {Client::claude, true, R"({"loggedIn":true})", "", "connected"},
      {Client::claude, false, R"({"loggedIn":true})", "", "unknown"},
      {Client::claude, false, R"({"loggedIn":false})", "", "signed_out"},
      {Client::claude, true, "Logged in", "", "unknown"},
      {Client::aws, true, R"({"Account":"1","Arn":"a"})", "", "connected"},
      {Client::aws, true, R"({"Account":1,"Arn":"a"})", "", "unknown"},
      {Client::codex, true, "", "Logged in using ChatGPT", "connected"},
      {Client::codex, false, "", "You are NOT LOGGED in", "signed_out"},
      {Client::codex, false, "", "something else", "unknown"},
      {Client::github, true, "", "  ✓ Logged in to github.com account ada", "connected"},
      {Client::github, true, "", "Logged in to example.com", "unknown"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(client_connections::classify(c.client, c.ok, c.out, c.err), c.state) << c.out << c.err;
}

TEST_F(Clients, ProbeEnvironmentArgumentsAndBounds) {
  fake("gh", "env > '" + (dir / "env") + "'\necho \"$@\" > '" + (dir / "args") +
                 "'\necho 'Logged in to github.com' >&2\n");
  EXPECT_EQ(*state(Client::github), "connected");
  const std::string env = test_support::read_file(dir / "env");
  EXPECT_NE(env.find("KEEP=1"), std::string::npos);
  EXPECT_EQ(env.find("GH_TOKEN"), std::string::npos);
  EXPECT_EQ(env.find("AWS_PROFILE"), std::string::npos);
  EXPECT_EQ(test_support::read_file(dir / "args"), "auth status --hostname github.com\n");

  // 16,384 bytes are classified; one more is too large.
  test_support::write_file(dir / "big", std::string(16'384, 'x'));
  fake("codex", "cat '" + (dir / "big") + "'\n");
  EXPECT_EQ(*state(Client::codex), "unknown");
  test_support::write_file(dir / "big", std::string(16'385, 'x'));
  EXPECT_EQ(state(Client::codex).error(), "Client status response too large.");

  // A client that never answers is killed at the deadline.
  search.deadline = std::chrono::milliseconds(300);
  fake("claude", "sleep 30\n");
  EXPECT_EQ(state(Client::claude).error(),
            "Client status timed out or failed. Retry after closing any pending client prompts.");
}

TEST_F(Clients, AGrandchildHoldingThePipesDiesWithTheProbe) {
  fake("claude", "sleep 30 &\necho $! > '" + (dir / "pid") + "'\necho '{\"loggedIn\":false}'\n");
  EXPECT_EQ(*state(Client::claude), "signed_out");
  const pid_t grandchild = std::stoi(test_support::read_file(dir / "pid"));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(ClientLauncher, GoldenScript) {
  const std::string script = client_connections::launcher_script(
      Client::github, "/data/client-sign-in/x.command", "/home/o'neil/.local/bin/gh",
      {"repo", "list", "--limit", "20"});
  EXPECT_EQ(script,
            "#!/bin/sh\n"
            "rm -- '/data/client-sign-in/x.command'\n"
            "cd \"$HOME\" || exit 1\n"
            "unset ANTHROPIC_API_KEY ANTHROPIC_AUTH_TOKEN OPENAI_API_KEY CODEX_ACCESS_TOKEN "
            "GH_TOKEN GITHUB_TOKEN AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_SESSION_TOKEN "
            "AWS_PROFILE AWS_DEFAULT_PROFILE\n"
            "'/home/o'\\''neil/.local/bin/gh' 'repo' 'list' '--limit' '20'\n"
            "printf '\\nReturn to Quillspan and click Refresh status. Press Enter to close.\\n'\n"
            "read answer\n");
  const std::string grok =
      client_connections::launcher_script(Client::grok, "/l", "/g", {"--no-auto-update", "login"});
  EXPECT_NE(grok.find("\nenv -i HOME=\"$HOME\" PATH=/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin "
                      "LANG=en_US.UTF-8 '/g' '--no-auto-update' 'login'\n"),
            std::string::npos);
  EXPECT_NE(client_connections::launcher_script(Client::claude, "/l", "/c", {}).find("\n'/c' \n"),
            std::string::npos);
}

class ClientCommands : public Clients {
 protected:
  void SetUp() override {
    Clients::SetUp();
    ::mkdir((dir / "data").c_str(), 0700);
    client.answers["/api/auth/me"] = Value{{"user", {{"id", "u-ada"}}}};
    env.client = &client;
    env.data_folder = [this]() -> core::Result<std::filesystem::path> { return dir / "data"; };
    env.search = search;
    // A stand-in terminal: keeps a copy of the launcher it was given, renamed into place once
    // whole so the test never reads it half copied.
    test_support::write_file(dir / "terminal",
                             "#!/bin/sh\ncp \"$3\" '" + (dir / "seen.part") + "' && mv '" +
                                 (dir / "seen.part") + "' '" + (dir / "seen") + "'\n",
                             0700);
    env.search.terminal = {dir / "terminal", "-e", "/bin/sh"};
  }
  std::size_t launchers() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir / "data/client-sign-in", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }
  connections_test::FakeServiceClient client;
  client_connections::CommandEnv env;
};

TEST_F(ClientCommands, StatusAndOpen) {
  fake("claude", "echo '{\"loggedIn\":true}'\n");
  auto r = client_connections::desktop_client_status(env, "main", "o", Client::claude, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"installed":true,"state":"connected"})");
  EXPECT_FALSE(client_connections::desktop_client_status(env, "main", "o", Client::claude, ""));
  EXPECT_EQ(client_connections::desktop_client_status(env, "other", "o", Client::claude,
                                                      std::nullopt)
                .error(),
            "Connections require the main window.");

  r = client_connections::desktop_client_open(env, "main", "o", Client::claude, "login", "bad profile");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  for (int i = 0; i < 1000 && !test_support::exists_no_follow(dir / "seen"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string seen = test_support::read_file(dir / "seen");
  EXPECT_NE(seen.find("'" + (dir / "home/.local/bin/claude") + "' 'auth' 'login'\n"),
            std::string::npos);
  EXPECT_EQ(test_support::mode_of(dir / "data/client-sign-in"), 0700u);

  EXPECT_EQ(client_connections::desktop_client_open(env, "main", "o", Client::codex, "login",
                                                    std::nullopt)
                .error(),
            "Install the official client first, then refresh connections.");
  EXPECT_EQ(client_connections::desktop_client_open(env, "main", "o", Client::aws, "login", "a b")
                .error(),
            "Use an AWS profile name containing letters, numbers, dots, underscores or hyphens.");
}

TEST_F(ClientCommands, AccountChangeLeavesNoLauncherAndLinksAreRefused) {
  fake("claude", "");
  int asked = 0;
  client.handler = [&](const std::string&) -> core::Result<Value> {
    if (++asked == 2) ++client.generation;
    return Value{{"user", {{"id", "u-ada"}}}};
  };
  EXPECT_EQ(client_connections::desktop_client_open(env, "main", "o", Client::claude, "launch",
                                                    std::nullopt)
                .error(),
            "Account changed. Retry.");
  EXPECT_EQ(launchers(), 0u);
  client.handler = nullptr;

  std::filesystem::remove_all(dir / "data/client-sign-in");
  ::mkdir((dir / "elsewhere").c_str(), 0755);
  ::symlink((dir / "elsewhere").c_str(), (dir / "data/client-sign-in").c_str());
  EXPECT_EQ(client_connections::desktop_client_open(env, "main", "o", Client::claude, "launch",
                                                    std::nullopt)
                .error(),
            "Connection directory unavailable.");
  EXPECT_EQ(test_support::mode_of(dir / "elsewhere"), 0755u);
}

}  // namespace
