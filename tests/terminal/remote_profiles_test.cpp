#include "terminal/remote_profiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "connections/fake_service_client.h"
#include "desktop/desktop_api.h"
#include "desktop/local_service.h"
#include "support/temp_dir.h"

namespace {

using connections_test::FakeServiceClient;
using platform::MemoryCredentialStore;
using terminal::remote::Profile;
using Value = core::json::Value;

constexpr const char* kOrigin = "https://svc.example";
constexpr const char* kScopeRoute = "/api/terminal/tenants/tenant-a/workspaces/ws-b";

Profile ssh_profile(std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e") {
  Profile p;
  p.id = std::move(id);
  p.label = "Database host";
  p.mode = "ssh";
  p.host = "db1.internal";
  p.user = "ops";
  p.port = 22;
  return p;
}

Profile tailscale_profile() {
  Profile p = ssh_profile("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  p.label = "Pi";
  p.transport = "tailscale";
  p.tailnet = "corp.ts.net";
  p.peer_id = "nPeer1CNTRL";
  p.host = "100.101.102.103";
  return p;
}

Value workspace_answer(std::string role = "owner", std::string tenant = "tenant-a") {
  return Value{
      {"workspace",
       {{"tenant_id", tenant}, {"workspace_id", "ws-b"}, {"role", role}, {"name", "Plant 4"}}}};
}

class ProfilesCommand : public ::testing::Test {
 protected:
  ProfilesCommand() {
    client_.answers["/api/auth/me"] = Value{{"user", {{"id", "user-1"}}}};
    client_.answers[kScopeRoute] = workspace_answer();
    context_.app_id = "diz.erodivedizoz.adadade";
    context_.store = &store_;
    context_.client = &client_;
    // A pool thread per task, as the blocking pool would run it.
    context_.spawn_blocking = [](std::function<void()> work) {
      std::thread(std::move(work)).detach();
    };
    context_.confirm = [this](const std::string& title, const std::string& message) {
      dialogs_.push_back({title, message});
      if (during_dialog_) during_dialog_();
      return answer_;
    };
    context_.tailscale.candidates = {dir_ / "tailscale"};
  }

  terminal::RemoteProfilesArgs args(std::string operation, std::optional<Profile> profile = {},
                                    std::optional<std::string> id = {}) {
    return {.window_label = "main",
            .origin = kOrigin,
            .scope = {"tenant-a", "ws-b"},
            .operation = std::move(operation),
            .profile = std::move(profile),
            .id = std::move(id)};
  }

  platform::CredentialKey key() {
    return {"diz.erodivedizoz.adadade.remote-routes.v1",
            terminal::remote::account_name(kOrigin, "user-1", "tenant-a", "ws-b")};
  }
  std::optional<std::string> stored() {
    auto s = store_.peek(key());
    if (!s) return std::nullopt;
    return std::string(s->begin(), s->end());
  }
  void put(const std::vector<Profile>& list) {
    std::string text = terminal::remote::serialize(list);
    store_.put(key(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  void fake_tailscale(bool online) {
    Value answer = {{"BackendState", "Running"},
                    {"Self", {{"Online", true}}},
                    {"CurrentTailnet", {{"Name", "corp.ts.net"}}},
                    {"Peer",
                     {{"k",
                       {{"ID", "nPeer1CNTRL"},
                        {"TailscaleIPs", Value::array({"100.101.102.103"})},
                        {"Online", online}}}}}};
    test_support::write_file(dir_ / "status.json", core::json::write(answer));
    test_support::write_file(dir_ / "tailscale",
                             "#!/bin/sh\ncat '" + (dir_ / "status.json") + "'\n", 0700);
  }

  test_support::TempDir dir_;
  MemoryCredentialStore store_;
  FakeServiceClient client_;
  terminal::RemoteProfilesContext context_;
  std::vector<std::pair<std::string, std::string>> dialogs_;
  std::function<void()> during_dialog_;
  bool answer_ = true;
};

TEST_F(ProfilesCommand, SaveListRemove) {
  auto saved = terminal::remote_profiles(context_, args("save", ssh_profile()));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->dump(), "[" + core::json::write(ssh_profile().to_json()) + "]");
  EXPECT_EQ(stored(), terminal::remote::serialize({ssh_profile()}));
  // Identity, workspace, then (after the dialog) both again.
  const std::string me = std::string("GET ") + kOrigin + "/api/auth/me";
  const std::string ws = std::string("GET ") + kOrigin + kScopeRoute;
  EXPECT_EQ(client_.taken(), (std::vector<std::string>{me, ws, me, ws}));
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0].first, "Approve remote connection");

  // Saving a stored id again replaces it and puts it last.
  Profile other = ssh_profile("00000000-0000-4000-8000-000000000001");
  ASSERT_TRUE(terminal::remote_profiles(context_, args("save", other)));
  Profile renamed = ssh_profile();
  renamed.label = "Renamed";
  auto again = terminal::remote_profiles(context_, args("save", renamed));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, Value::array({other.to_json(), renamed.to_json()}));

  // "list" works for a read-only role and shows no dialog.
  client_.answers[kScopeRoute] = workspace_answer("viewer");
  auto listed = terminal::remote_profiles(context_, args("list"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, *again);
  EXPECT_EQ(dialogs_.size(), 3u);

  // Removing an id that is not stored returns (and writes back) the unchanged list.
  client_.answers[kScopeRoute] = workspace_answer("requester");
  put({other, renamed});
  auto kept = terminal::remote_profiles(context_, args("remove", std::nullopt, "not-stored"));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, *again);
  auto removed = terminal::remote_profiles(context_, args("remove", std::nullopt, other.id));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, Value::array({renamed.to_json()}));
  EXPECT_EQ(stored(), terminal::remote::serialize({renamed}));
}

TEST_F(ProfilesCommand, RefusalsBeforeAnyWrite) {
  Profile bad = ssh_profile();
  bad.mode = "telnet";
  const auto other_window = [](terminal::RemoteProfilesArgs& a) { a.window_label = "settings"; };
  const auto bad_scope = [](terminal::RemoteProfilesArgs& a) { a.scope.tenant_id = ".."; };
  const auto as_is = [](terminal::RemoteProfilesArgs&) {};
  struct Case {
    const char* name;
    std::function<void(terminal::RemoteProfilesArgs&)> adjust;
    std::function<void()> arrange;
    std::string operation;
    std::optional<Profile> profile;
    std::optional<std::string> id;
    std::string sentence;
    std::size_t requests;
    std::size_t dialogs;
  } cases[] = {
      {"upper-case operation",
       as_is,
       [&] { context_.store = nullptr; },
       "LIST",
       {},
       {},
       "Unsupported connection operation.",
       0,
       0},
      {"unknown operation from another window",
       other_window,
       [] {},
       "delete",
       {},
       {},
       "Unsupported connection operation.",
       0,
       0},
      {"another window",
       other_window,
       [] {},
       "list",
       {},
       {},
       "Connections require the main window.",
       0,
       0},
      {"signed out",
       as_is,
       [&] {
         client_.answers["/api/auth/me"] = Value{{"user", nullptr}};
       },
       "list",
       {},
       {},
       "Sign in to Quillspan first.",
       1,
       0},
      {"scope not usable in a route",
       bad_scope,
       [] {},
       "list",
       {},
       {},
       "Invalid terminal scope.",
       1,
       0},
      {"workspace request refused",
       as_is,
       [&] { client_.answers.erase(kScopeRoute); },
       "list",
       {},
       {},
       "Terminal metadata request denied (404).",
       2,
       0},
      {"workspace of another tenant",
       as_is,
       [&] { client_.answers[kScopeRoute] = workspace_answer("owner", "tenant-z"); },
       "list",
       {},
       {},
       "Workspace unavailable.",
       2,
       0},
      {"workspace without ids",
       as_is,
       [&] { client_.answers[kScopeRoute] = Value::object(); },
       "list",
       {},
       {},
       "Workspace unavailable.",
       2,
       0},
      {"viewer saves",
       as_is,
       [&] { client_.answers[kScopeRoute] = workspace_answer("viewer"); },
       "save",
       ssh_profile(),
       {},
       "Workspace is read-only.",
       2,
       0},
      {"viewer removes",
       as_is,
       [&] { client_.answers[kScopeRoute] = workspace_answer("viewer"); },
       "remove",
       {},
       "x",
       "Workspace is read-only.",
       2,
       0},
      {"role not a string",
       as_is,
       [&] { client_.answers[kScopeRoute]->at("workspace")["role"] = Value::array({"owner"}); },
       "save",
       ssh_profile(),
       {},
       "Workspace is read-only.",
       2,
       0},
      {"invalid profile with list",
       as_is,
       [] {},
       "list",
       bad,
       {},
       "Unsupported connection route.",
       2,
       0},
      {"invalid profile with remove", as_is, [] {}, "remove", bad, "x",
       "Unsupported connection route.", 2, 0},
      {"save without a profile", as_is, [] {}, "save", {}, {}, "Connection details missing.", 2, 0},
      {"tailscale peer offline",
       as_is,
       [&] { fake_tailscale(false); },
       "save",
       tailscale_profile(),
       {},
       std::string(secure_network::kPeerUnavailable),
       2,
       0},
      {"cancelled",
       as_is,
       [&] { answer_ = false; },
       "save",
       ssh_profile(),
       {},
       "Connection setup cancelled.",
       2,
       1},
      {"signed out while the dialog is open",
       as_is,
       [&] {
         during_dialog_ = [&] {
           ++client_.generation;
           client_.answers["/api/auth/me"] = Value{{"user", nullptr}};
         };
       },
       "save",
       ssh_profile(),
       {},
       "Sign in to Quillspan first.",
       3,
       1},
      {"another account after the dialog",
       as_is,
       [&] {
         during_dialog_ = [&] {
           ++client_.generation;
           client_.answers["/api/auth/me"] = Value{{"user", {{"id", "user-2"}}}};
         };
       },
       "save",
       ssh_profile(),
       {},
       "Account changed.",
       3,
       1},
      {"same user, new session after the dialog",
       as_is,
       [&] { during_dialog_ = [&] { ++client_.generation; }; },
       "save",
       ssh_profile(),
       {},
       "Account changed.",
       3,
       1},
      {"role changed between the two reads",
       as_is,
       [&] {
         during_dialog_ = [&] { client_.answers[kScopeRoute] = workspace_answer("requester"); };
       },
       "save",
       ssh_profile(),
       {},
       "Workspace changed. Retry.",
       4,
       1},
      {"another member changed, even for list",
       as_is,
       [&] {
         int calls = 0;
         client_.handler = [this, calls](const std::string& route) mutable -> core::Result<Value> {
           if (route != kScopeRoute) return *client_.answers["/api/auth/me"];
           Value w = workspace_answer();
           if (++calls == 2) w["workspace"]["name"] = "Plant 5";
           return w;
         };
       },
       "list",
       {},
       {},
       "Workspace changed. Retry.",
       4,
       0},
      {"generation moved after the second identity",
       as_is,
       [&] {
         int calls = 0;
         client_.handler = [this, calls](const std::string& route) mutable -> core::Result<Value> {
           if (route != kScopeRoute) return *client_.answers["/api/auth/me"];
           if (++calls == 2) ++client_.generation;
           return workspace_answer();
         };
       },
       "list",
       {},
       {},
       "Workspace changed. Retry.",
       4,
       0},
  };
  put({ssh_profile("00000000-0000-4000-8000-000000000009")});
  const std::string before = *stored();
  for (auto& c : cases) {
    // Fresh state per case.
    client_.requests.clear();
    client_.handler = nullptr;
    client_.answers["/api/auth/me"] = Value{{"user", {{"id", "user-1"}}}};
    client_.answers[kScopeRoute] = workspace_answer();
    context_.store = &store_;
    dialogs_.clear();
    during_dialog_ = nullptr;
    answer_ = true;
    c.arrange();
    auto a = args(c.operation, c.profile, c.id);
    c.adjust(a);
    auto got = terminal::remote_profiles(context_, a);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.sentence) << c.name;
    EXPECT_EQ(client_.taken().size(), c.requests) << c.name;
    EXPECT_EQ(dialogs_.size(), c.dialogs) << c.name;
    EXPECT_EQ(stored(), before) << c.name;
  }
}

TEST_F(ProfilesCommand, ApprovalMessage) {
  EXPECT_EQ(terminal::approval_message(ssh_profile()),
            "Save Database host?\n\nSSH ops@db1.internal:22 \u00b7 SSH / AWS TLS encryption\n\nThe "
            "Connect button will start an interactive remote shell using this route. IAM and "
            "remote SSH credentials still control access. SSH requires trusted host keys; agent "
            "forwarding is disabled. No commands will be sent automatically.");
  fake_tailscale(true);
  auto saved = terminal::remote_profiles(context_, args("save", tailscale_profile()));
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0].second,
            "Save Pi?\n\nSSH ops@100.101.102.103:22 \u00b7 Tailscale required: corp.ts.net "
            "\u00b7 nPeer1CNTRL\n\nThe Connect button will start an interactive remote shell "
            "using this route. IAM and remote SSH credentials still control access. SSH requires "
            "trusted host keys; agent forwarding is disabled. No commands will be sent "
            "automatically.");
}

TEST_F(ProfilesCommand, BlockingTasksThatDoNotComplete) {
  fake_tailscale(true);
  struct Case {
    const char* name;
    int fail_task;  // which blocking task (1-based) is dropped
    Profile profile;
    std::string sentence;
  } cases[] = {
      {"tailscale check", 1, tailscale_profile(), "Tailscale check unavailable."},
      {"dialog", 1, ssh_profile(), "Connection review unavailable."},
      {"dialog after the check", 2, tailscale_profile(), "Connection review unavailable."},
      {"store worker", 2, ssh_profile(), "Connection store worker failed."},
  };
  for (const auto& c : cases) {
    int task = 0;
    context_.spawn_blocking = [&](std::function<void()> work) {
      if (++task == c.fail_task) return;  // dropped by the pool
      work();
    };
    auto got = terminal::remote_profiles(context_, args("save", c.profile));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.sentence) << c.name;
    EXPECT_EQ(stored(), std::nullopt) << c.name;
  }
  // A dialog that throws counts as not completed too.
  context_.spawn_blocking = nullptr;
  context_.confirm = [](const std::string&, const std::string&) -> bool {
    throw std::runtime_error("no display");
  };
  auto thrown = terminal::remote_profiles(context_, args("save", ssh_profile()));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "Connection review unavailable.");
}

TEST_F(ProfilesCommand, StoreOperationSentencesPassThrough) {
  std::vector<Profile> fifty;
  for (int i = 0; i < 50; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    fifty.push_back(ssh_profile(id));
  }
  put(fifty);
  auto full = terminal::remote_profiles(context_, args("save", ssh_profile()));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "Maximum 50 connections per workspace.");
  store_.fail_next(MemoryCredentialStore::Op::get, 1);
  auto locked = terminal::remote_profiles(context_, args("list"));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "Connection store locked or unavailable.");
}

// The hosted-service client over real HTTP to the local service, and the real Secret Service.
class ProfilesCommandService : public ::testing::Test {
 protected:
  static Value bridge(std::string method, std::string url, std::string body = "") {
    Value request = {{"url", std::move(url)},
                     {"method", std::move(method)},
                     {"headers", {{"Content-Type", "application/json"}}}};
    if (!body.empty()) request["body"] = {{"kind", "text"}, {"value", std::move(body)}};
    return {{"request", request}};
  }
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "no D-Bus session (run through scripts/test)";
    client_ = service_.client(sessions_);
    auto login = desktop_api::desktop_api_request_command(
        *client_, bridge("POST", std::string(kService) + "/api/auth/login",
                         R"({"email":"ada@example.test","password":"correct horse battery"})"));
    ASSERT_TRUE(login) << login.error();
    ASSERT_EQ((*login)["status"], 200);
    service_.script(
        {{"method", "GET"}, {"path", kScopeRoute}},
        {{"headers", test_support::LocalService::headers({{"Content-Type", "application/json"}})},
         {"body", core::json::write(workspace_answer("requester"))}});
    adapter_.emplace(*client_);
    context_.app_id = "quillspan.test.profiles." + std::to_string(::getpid());
    context_.store = &keyring_;
    context_.client = &*adapter_;
    context_.spawn_blocking = [](std::function<void()> work) {
      std::thread(std::move(work)).detach();
    };
  }
  void TearDown() override {
    auto item =
        terminal::remote::entry(keyring_, context_.app_id, kService, "u-ada", "tenant-a", "ws-b");
    if (item) (void)item->remove();
  }
  terminal::RemoteProfilesArgs args(std::string operation, std::optional<Profile> profile = {}) {
    return {.window_label = "main",
            .origin = kService,
            .scope = {"tenant-a", "ws-b"},
            .operation = std::move(operation),
            .profile = std::move(profile),
            .id = {}};
  }

  static constexpr const char* kService = "http://localhost:8787";
  test_support::LocalService service_;
  MemoryCredentialStore sessions_;
  std::shared_ptr<desktop_api::DesktopApiClient> client_;
  std::optional<client_connections::DesktopServiceClient> adapter_;
  platform::SecretServiceStore keyring_;
  terminal::RemoteProfilesContext context_;
};

TEST_F(ProfilesCommandService, SaveThenList) {
  context_.confirm = [](const std::string&, const std::string&) { return true; };
  auto saved = terminal::remote_profiles(context_, args("save", ssh_profile()));
  if (!saved && saved.error() == "Connection store locked or unavailable.")
    GTEST_SKIP() << "credential store unavailable";
  ASSERT_TRUE(saved) << saved.error();
  auto listed = terminal::remote_profiles(context_, args("list"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, Value::array({ssh_profile().to_json()}));
  // The item is the signed-in user's, named from the service's user id.
  auto item =
      terminal::remote::entry(keyring_, context_.app_id, kService, "u-ada", "tenant-a", "ws-b");
  ASSERT_TRUE(item);
  auto raw = item->get();
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(raw->begin(), raw->end()), terminal::remote::serialize({ssh_profile()}));
  EXPECT_EQ(service_.requests(kScopeRoute).size(), 4u);
}

TEST_F(ProfilesCommandService, SignOutWhileTheDialogIsOpenWritesNothing) {
  context_.confirm = [this](const std::string&, const std::string&) {
    auto logout = desktop_api::desktop_api_request_command(
        *client_, bridge("POST", std::string(kService) + "/api/auth/logout"));
    EXPECT_TRUE(logout) << logout.error();
    return true;
  };
  const auto before = client_->account_generation();
  auto saved = terminal::remote_profiles(context_, args("save", ssh_profile()));
  ASSERT_FALSE(saved);
  EXPECT_NE(client_->account_generation(), before);
  auto item =
      terminal::remote::entry(keyring_, context_.app_id, kService, "u-ada", "tenant-a", "ws-b");
  ASSERT_TRUE(item);
  auto raw = item->get();
  ASSERT_FALSE(raw);
  EXPECT_TRUE(raw.error().missing()) << raw.error().reason;
}

}  // namespace
