// The Connections panel in the real page: service connections (a GitHub token typed into the
// scripted hidden entry; the Google Drive sign-in through a fake system browser), each verified
// against the outside-service stand-in; the official clients and the Tailscale client and app as
// stand-in programs; and the three saves to files the (scripted) save dialog names, read back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "connections/outside_service.h"
#include "connections/service_connections.h"
#include "core/base64.h"
#include "desktop/local_service.h"
#include "desktop/sign_in_fixture.h"
#include "platform/credential_store.h"
#include "support/temp_dir.h"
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
         "document.querySelectorAll('#service-items tbody tr'), (tr) => tr.cells[0].textContent) };";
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
                        "for (const p of ['create', 'delete'])"
                        "  document.getElementById('service-allow-' + p).checked = true;"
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
  ASSERT_TRUE(host.eval("for (const box of document.querySelectorAll('#service-permissions input'))"
                        "  box.checked = false;"
                        "return true;"));
  const auto refused = host.eval(click("status"));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ((*refused)["outcome"]["error"], "Choose distinct allowed actions.");
}


namespace fs = std::filesystem;

const fs::path kSource = QUILLSPAN_SOURCE_DIR;
const fs::path kClients = kSource / "tests/support/clients";

// Runs an action of the panel by its button and waits for its outcome.
std::string press(std::string_view button, std::string_view outcome) {
  const std::string o =
      "(window.quillspanPage.connectionOutcomes['" + std::string(outcome) + "'] || {})";
  return "const before = " + o + ".count || 0;\n"
         "document.getElementById('" + std::string(button) + "').click();\n"
         "await until(() => (" + o + ".count || 0) > before);\n"
         "return " + o + ";";
}

std::string set_value(std::string_view id, std::string_view value) {
  return "document.getElementById('" + std::string(id) + "').value = " + Json(std::string(value)).dump() +
         "; return true;";
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The hosted service, the outside-service stand-ins and a window on the page, signed in as the
// service's built-in account. Each test adds the program settings it needs before `open`.
class ConnectionsPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display() || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "needs a display and a session bus with an unlocked keyring";
  }
  void open() {
    options.desktop_client = [this] {
      return desktop_api::DesktopApiClient::create(service.options(sessions));
    };
    options.outside_http = outside.settings().options;
    options.source_http = service.options(sessions).http;
    host = std::make_unique<TestHost>(std::move(options));
    ASSERT_TRUE(host->ok());
    ASSERT_TRUE(host->wait_for_page("main", "app"));
    const auto login = host->eval(kLogin);
    ASSERT_TRUE(login && login->contains("ok")) << test_support::outcome_text(login);
  }
  // An action's outcome: {count, ok, value | error}.
  Json act(std::string_view button, std::string_view outcome) {
    auto r = host->eval(press(button, outcome));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  void set(std::string_view id, std::string_view value) { ASSERT_TRUE(host->eval(set_value(id, value))); }

  test_support::TempDir dir;
  test_support::LocalService service;
  connections_test::OutsideService outside;
  platform::MemoryCredentialStore sessions;
  HostOptions options;
  std::unique_ptr<TestHost> host;
};

// The Google Drive sign-in from the page: the client file chosen in the open dialog, the fake
// browser following Google's authorize URL at the stand-in and calling the loopback redirect, the
// token exchange; the saved connection then lists Drive with a refreshed token. A sign-in whose
// browser never comes back ends at the page's cancel.
TEST_F(ConnectionsPanel, DriveSignInListAndCancel) {
  const fs::path client = dir / "client.json";
  test_support::write_file(client.string(),
                           R"({"installed":{"client_id":"1234-abc.apps.googleusercontent.com",)"
                           R"("client_secret":"GOCSPX-secret","redirect_uris":["http://localhost"]}})",
                           0600);
  // The browser the application opens URLs with: the fake one, in the mode the test names.
  const fs::path mode = dir / "browser-mode";
  test_support::write_file(mode.string(), "drive " + outside.server.base() + " -\n");
  const fs::path browser = dir / "browser";
  test_support::write_file(browser.string(),
                           "#!/bin/sh\nexec '" + (kSource / "tests/support/fake_browser.sh").string() +
                               "' '" + std::string(QUILLSPAN_NODE) + "' $(cat '" + mode.string() + "') \"$@\"\n",
                           0700);
  options.opener = std::make_shared<platform::Opener>(
      platform::Opener::Options{.program = {browser.string()}});
  open();
  set("service-source", "google_drive");

  host->dialogs().push_open(platform::DialogItem::local(client));
  const Json connected = act("service-oauth", "service:oauth");
  EXPECT_EQ(connected["value"]["state"], "connected") << connected.dump();
  EXPECT_EQ(connected["value"]["message"],
            "Authenticated with the service. Selected Quillspan action limits saved.");
  const auto open_request = std::get<platform::OpenFileRequest>(host->dialogs().requests().at(0));
  EXPECT_EQ(open_request.title, "Select downloaded Google Desktop OAuth client JSON");
  const auto authorize = outside.requests("/o/oauth2/v2/auth");
  ASSERT_EQ(authorize.size(), 1u);
  const std::string url = authorize[0]["url"];
  EXPECT_NE(url.find("&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.readonly&"),
            std::string::npos) << url;
  EXPECT_NE(url.find("&code_challenge_method=S256"), std::string::npos) << url;

  // Listing asks for a fresh access token with the saved refresh credentials first.
  const Json listed = act("service-list", "service:list");
  EXPECT_EQ(listed["ok"], true) << listed.dump();
  const auto tokens = outside.requests("/token");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_NE(test_support::LocalService::body(tokens[1]).find("grant_type=refresh_token"),
            std::string::npos);
  const auto files = outside.requests("/drive/v3/files");
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(test_support::LocalService::header(files.back(), "authorization").value_or("").rfind(
                "Bearer ", 0),
            0u);
  EXPECT_EQ(act("service-disconnect", "service:disconnect")["value"]["state"], "disconnected");

  // A browser that opens and never calls back: the page's cancel ends the wait.
  test_support::write_file(mode.string(), "exit 0\n");
  host->dialogs().push_open(platform::DialogItem::local(client));
  const auto both = host->eval(
      "const o = window.quillspanPage.connectionOutcomes;\n"
      "const before = (o['service:oauth'] || {}).count || 0;\n"
      "document.getElementById('service-oauth').click();\n"
      "await new Promise((r) => setTimeout(r, 500));\n"
      "document.getElementById('service-cancel').click();\n"
      "await until(() => ((o['service:oauth'] || {}).count || 0) > before);\n"
      "return { oauth: o['service:oauth'], cancel: o['service:cancel'] || null };");
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ((*both)["oauth"]["error"], "Sign-in cancelled, expired, or account changed.")
      << both->dump();
  EXPECT_EQ(outside.requests("/token").size(), 2u);  // nothing exchanged
  EXPECT_EQ(act("service-status", "service:status")["value"]["message"], "Not connected.");
}

// The official clients as stand-in programs: the status of each, its sign-in through the
// (stand-in) terminal's launcher, the status that then reads connected, and a launch.
TEST_F(ConnectionsPanel, ClientStatusSignInAndLaunch) {
  const fs::path home = dir / "home";
  fs::create_directories(home / ".local/bin");
  for (const char* name : {"claude", "codex", "gh", "aws"})
    fs::copy_file(kClients / "official_client", home / ".local/bin" / name);
  const fs::path state = dir / "signed-in";
  const fs::path log = dir / "terminal.log";
  // The clients and the terminal inherit the application's environment.
  ::setenv("QUILLSPAN_CLIENT_STATE", state.c_str(), 1);
  ::setenv("QUILLSPAN_TERMINAL_LOG", log.c_str(), 1);
  client_connections::Search search;
  search.home = home;
  search.folders = {};
  search.grok_fixed = {};
  search.terminal = {(kClients / "x-terminal-emulator").string(), "-e", "/bin/sh"};
  options.local_clients.search = search;
  open();

  struct Case {
    std::string kind, program, before;
  };
  for (const Case& c : {Case{"claude", "claude", "signed_out"}, Case{"codex", "codex", "signed_out"},
                        Case{"github", "gh", "signed_out"}, Case{"aws", "aws", "unknown"}}) {
    set("client-kind", c.kind);
    const Json before = act("client-status", "clientStatus");
    EXPECT_EQ(before["value"], (Json{{"installed", true}, {"state", c.before}})) << c.kind << before.dump();
    const Json login = act("client-login", "clientOpen:login");
    EXPECT_EQ(login["ok"], true) << c.kind << login.dump();
    EXPECT_TRUE(eventually([&] { return fs::exists(state / c.program); })) << c.kind;
    EXPECT_EQ(act("client-status", "clientStatus")["value"]["state"], "connected") << c.kind;
  }
  // A launch runs the client's first command in the terminal; grok's status is its own panel's,
  // and it is not installed.
  set("client-kind", "github");
  EXPECT_EQ(act("client-launch", "clientOpen:launch")["ok"], true);
  EXPECT_TRUE(eventually([&] {
    return test_support::read_file(log.string()).find("stand-in gh: unsupported arguments: repo list --limit 20") !=
           std::string::npos;
  })) << test_support::read_file(log.string());
  set("client-kind", "grok");
  EXPECT_EQ(act("client-status", "clientStatus")["error"],
            "Use Test connection in the terminal Grok account panel.");
  EXPECT_EQ(act("client-login", "clientOpen:login")["error"],
            "Install the official client first, then refresh connections.");
  set("client-kind", "aws");
  set("client-profile", "bad profile");
  EXPECT_EQ(act("client-status", "clientStatus")["ok"], false);
  // The launchers removed themselves from the private folder.
  const auto folder = host->app().handle().application_data_folder();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(eventually([&] { return fs::is_empty(*folder / "client-sign-in"); }));
}

// The secure network from the page: the Tailscale client's status (a stand-in answering
// "status --json"), signed out, missing; and the app opened through its desktop entry.
TEST_F(ConnectionsPanel, SecureNetworkStatusAndApp) {
  const fs::path answer = dir / "answer.json";
  const fs::path tailscale = dir / "tailscale";
  test_support::write_file(tailscale.string(), "#!/bin/sh\ncat '" + answer.string() + "'\n", 0700);
  test_support::write_file(
      answer.string(),
      R"({"BackendState":"Running","Self":{"Online":true},"CurrentTailnet":{"Name":"corp.ts.net"},)"
      R"("Peer":{"a":{"ID":"nPeer1","HostName":"db","TailscaleIPs":["100.64.0.1"],"Online":true}}})");
  options.local_clients.tailscale.candidates = {dir / "absent", tailscale};
  options.local_clients.app_entries = {dir / "absent.desktop", kClients / "tailscale.desktop"};
  open();

  const Json connected = act("network-status", "secureNetwork");
  EXPECT_EQ(connected["value"]["state"], "connected") << connected.dump();
  EXPECT_EQ(connected["value"]["tailnet"], "corp.ts.net");
  EXPECT_EQ(connected["value"]["peers"][0]["id"], "nPeer1");
  EXPECT_EQ(connected["value"]["peers"][0]["ips"], Json::array({"100.64.0.1"}));

  test_support::write_file(answer.string(), R"({"BackendState":"NeedsLogin"})");
  EXPECT_EQ(act("network-status", "secureNetwork")["value"]["state"], "signed_out");
  test_support::write_file(answer.string(), "not json");
  EXPECT_EQ(act("network-status", "secureNetwork")["error"], "Tailscale status unavailable.");
  fs::remove(tailscale);
  EXPECT_EQ(act("network-status", "secureNetwork")["value"],
            (Json{{"installed", false}, {"state", "not_installed"}, {"tailnet", nullptr},
                  {"peers", Json::array()}}));

  if (!fs::exists("/usr/bin/gio")) GTEST_SKIP() << "no gio";
  const Json opened = act("network-open", "secureNetworkOpen");
  EXPECT_EQ(opened["ok"], true) << opened.dump();
  const fs::path record = fs::path(std::getenv("HOME")) / ".quillspan-tailscale.log";
  EXPECT_TRUE(eventually([&] { return test_support::read_file(record.string()) == "opened\n"; }));
}

// The three saves from the page, each to the file the save dialog names, read back: a plan in
// each format, a procedure, a procedure withdrawn while its dialog is open, and a project source.
TEST_F(ConnectionsPanel, ExportsSavedAndReadBack) {
  open();
  const auto mode_of = [](const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };
  struct Plan {
    std::string format, content;
  };
  for (const Plan& c : {Plan{"csv", "step,command\n1,uptime\n"}, Plan{"md", "# Plan\n\n1. uptime\n"},
                        Plan{"json", R"({"steps":[{"command":"uptime"}]})"}}) {
    set("export-format", c.format);
    const fs::path chosen = dir / ("plan." + c.format);
    host->dialogs().push_save(platform::DialogItem::local(chosen));
    const Json saved = act("export-plan", "planExport");
    EXPECT_EQ(saved["value"], (Json{{"status", "saved"}, {"file_bytes", c.content.size()}}))
        << c.format << saved.dump();
    EXPECT_EQ(test_support::read_file(chosen.string()), c.content) << c.format;
    EXPECT_EQ(mode_of(chosen), 0600u) << c.format;
  }
  const auto save = std::get<platform::SaveFileRequest>(host->dialogs().requests().at(0));
  EXPECT_EQ(save.title, "Save Quillspan plan export");
  EXPECT_EQ(save.default_name, "orvex-ruvidir-plan.csv");
  // A name of another kind is refused and nothing is written; a closed dialog writes nothing.
  host->dialogs().push_save(platform::DialogItem::local(dir / "plan.txt"));
  EXPECT_EQ(act("export-plan", "planExport")["error"], "Use a .json file name for this export.");
  host->dialogs().push_save(std::nullopt);
  EXPECT_EQ(act("export-plan", "planExport")["value"], (Json{{"status", "cancelled"}}));
  EXPECT_FALSE(fs::exists(dir / "plan.txt"));

  const fs::path procedure = dir / "check.sh";
  host->dialogs().push_save(platform::DialogItem::local(procedure));
  EXPECT_EQ(act("export-procedure", "procedureExport")["value"]["status"], "saved");
  EXPECT_EQ(test_support::read_file(procedure.string()), "#!/bin/sh\nuptime\n");

  // Withdrawn while the dialog is open: the dialog's later answer writes nothing.
  std::atomic<bool> release{false};
  std::atomic<bool> asked{false};
  host->dialogs().set_responder([&](const platform::ScriptedDialogs::Request&) {
    asked = true;
    for (int i = 0; i < 2000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return platform::ScriptedDialogs::Answer(
        std::optional<platform::DialogItem>(platform::DialogItem::local(dir / "withdrawn.sh")));
  });
  ASSERT_TRUE(host->eval("document.getElementById('export-procedure').click(); return true;"));
  for (int i = 0; i < 1000 && !asked; ++i) host->pump(std::chrono::milliseconds(10));
  ASSERT_TRUE(asked);
  EXPECT_EQ(act("export-procedure-cancel", "procedureCancel")["ok"], true);
  release = true;
  const auto withdrawn = host->eval(
      "const o = window.quillspanPage.connectionOutcomes;\n"
      "await until(() => o.procedureExport.count >= 2);\n"
      "return o.procedureExport;");
  ASSERT_TRUE(withdrawn) << withdrawn.error();
  EXPECT_EQ((*withdrawn)["value"], (Json{{"status", "cancelled"}})) << withdrawn->dump();
  EXPECT_FALSE(fs::exists(dir / "withdrawn.sh"));
  host->dialogs().set_responder(nullptr);

  // A project source of the signed-in account, fetched and saved.
  const std::string project = "0b5f3c2e-2d3a-4f6b-9c1d-7e8f9a0b1c2d";
  const std::string upload = "5d6e7f80-91a2-4b3c-8d4e-5f6a7b8c9d0e";
  const std::string content = "source bytes\n";
  service.call("POST", "/__control/uploads",
               core::json::Value{{"project_id", project},
                    {"id", upload},
                    {"filename", "notes.txt"},
                    {"mime", "text/plain"},
                    {"content",
                     {{"base64", core::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(
                                                                   content.data()),
                                                               content.size()),
                                                     core::Base64Variant::kStandard)}}}});
  set("source-project", project);
  set("source-upload", upload);
  const fs::path source = dir / "notes.txt";
  host->dialogs().push_save(platform::DialogItem::local(source));
  const Json downloaded = act("export-source", "projectSource");
  EXPECT_EQ(downloaded["value"], (Json{{"status", "saved"}, {"file_bytes", content.size()}}))
      << downloaded.dump();
  EXPECT_EQ(test_support::read_file(source.string()), content);
  EXPECT_EQ(mode_of(source), 0600u);
  set("source-upload", "not-an-id");
  EXPECT_EQ(act("export-source", "projectSource")["ok"], false);
}

}  // namespace
}  // namespace e2e
