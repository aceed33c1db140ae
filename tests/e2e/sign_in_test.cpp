// Both sign-in flows in the real application, launched as its own process under a test id with
// the local service and fake browsers: the web page invokes the sign-in commands, the Google
// browser requests the loopback redirect, the organization browser follows the provider and
// launches a second instance with the deep link, which the session bus hands to the running
// one. The account query then goes through the API bridge; restarts show which sign-in was
// saved.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/desktop_session.h"
#include "desktop/sign_in_fixture.h"
#include "support/temp_dir.h"
#include "test_host.h"

extern char** environ;

namespace e2e {
namespace {

using test_support::LocalService;

const std::string kMe =
    "const me = await attempt(invoke('desktop_api_request', { request: {"
    " url: 'http://localhost:8787/api/auth/me', method: 'GET', headers: {} } }));\n";

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SignInApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display() || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "needs a display and a session bus with an unlocked keyring";
    }
    isolate_environment();
    test_support::post_control(
        service, "/__control/users",
        {{"email", "grace@example.test"}, {"password", "pw"}, {"name", "Grace"}});
    test_support::post_control(service, "/__control/signin", {{"provider", "google"}});
    test_support::post_control(service, "/__control/signin",
                               {{"provider", "oidc"}, {"account", "grace@example.test"}});
  }
  void TearDown() override {
    // The saved sign-in of these runs, under its suffixed name.
    platform::SecretServiceStore keyring;
    (void)keyring.remove({desktop_session::item_service() + suffix, "http://localhost:8787"});
  }

  std::vector<std::string> browser(std::vector<std::string> args) const {
    std::vector<std::string> out = {
        "/bin/sh", std::string(QUILLSPAN_SOURCE_DIR) + "/tests/support/fake_browser.sh",
        QUILLSPAN_NODE};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }

  // One run of the application: the script's result, after which the application is asked to
  // quit (and must end with status 0).
  Json run(const std::vector<std::string>& opener, const std::string& script) {
    const std::string name = std::to_string(++runs_);
    const std::string script_file = dir / ("script" + name + ".js");
    const std::string results = dir / ("results" + name);
    test_support::write_file(script_file, script);
    std::vector<std::string> argv = {SIGNIN_TEST_HOST,
                                     "--app-id",
                                     id,
                                     "--service-port",
                                     std::to_string(service.port()),
                                     "--keyring-suffix",
                                     suffix,
                                     "--script",
                                     script_file,
                                     "--results",
                                     results};
    for (const std::string& a : opener) {
      argv.emplace_back("--opener");
      argv.push_back(a);
    }
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    std::string line;
    const auto end = std::chrono::steady_clock::now() + 150s;
    while (std::chrono::steady_clock::now() < end) {
      line = read_file(results);
      if (line.ends_with("\n")) break;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGTERM);
    int status = -1;
    for (int i = 0; i < 600; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      std::this_thread::sleep_for(50ms);
      if (i == 599) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the application did not quit";
      }
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(line.empty()) << "no result from the page";
    return line.empty() ? Json() : Json::parse(line);
  }

  static std::string email(const Json& me) {
    const Json body = Json::parse(me["ok"]["body"].get<std::string>(), nullptr, false);
    return body.is_object() && body.contains("email") ? body["email"].get<std::string>() : "";
  }

  LocalService service;
  test_support::TempDir dir;
  std::string id = "diz.erodivedizoz.adadade.test" + std::to_string(::getpid()) + "s";
  std::string suffix = ".e2e-" + std::to_string(::getpid());
  int runs_ = 0;
};

TEST_F(SignInApp, GoogleSurvivesARestartAndAnOrganizationSignInStaysInMemory) {
  // A Google sign-in through the loopback listener; the account query through the bridge.
  const Json first = run(browser({"google", service.base(), "favicon,localhost"}),
                         "const start = await attempt(invoke('desktop_google_sign_in',"
                         " { action: { kind: 'start', intent: 'login' } }));\n" +
                             kMe + "return { start, me };");
  EXPECT_EQ(first["start"]["ok"], Json::parse(R"({"completed":true,"linked":false})")) << first;
  EXPECT_EQ(first["me"]["ok"]["status"], 200) << first;
  EXPECT_EQ(email(first["me"]), "ada@example.test");

  // Restarted, the saved Google sign-in is back. An organization sign-in through the browser and
  // the second instance's deep link then replaces the account.
  const Json second =
      run(browser({"oidc-launch", SIGNIN_TEST_HOST, id}),
          kMe +
              "const before = me;\n"
              "const status = await attempt(invoke('desktop_organization_sign_in',"
              " { action: { kind: 'status' } }));\n"
              "const start = await attempt(invoke('desktop_organization_sign_in',"
              " { action: { kind: 'start' } }));\n" +
              "const after = await attempt(invoke('desktop_api_request', { request: {"
              " url: 'http://localhost:8787/api/auth/me', method: 'GET', headers: {} } }));\n"
              "return { before, status, start, after };");
  EXPECT_EQ(second["before"]["ok"]["status"], 200) << second;
  EXPECT_EQ(email(second["before"]), "ada@example.test");
  EXPECT_EQ(second["status"]["ok"]["enabled"], true) << second;
  EXPECT_EQ(second["start"]["ok"], Json::parse(R"({"completed":true,"linked":false})")) << second;
  EXPECT_EQ(email(second["after"]), "grace@example.test") << second;

  // The organization session lived in memory only, and the earlier saved sign-in went with the
  // account it belonged to: after this restart nobody is signed in.
  const Json third = run({}, kMe + "return { me };");
  EXPECT_EQ(third["me"]["ok"]["status"], 401) << third;
}

TEST_F(SignInApp, FailuresReachThePageAsTheirSentences) {
  const Json result = run(browser({"exit", "3"}),
                          "const google = await attempt(invoke('desktop_google_sign_in',"
                          " { action: { kind: 'start', intent: 'login' } }));\n"
                          "const org = await attempt(invoke('desktop_organization_sign_in',"
                          " { action: { kind: 'start' } }));\n"
                          "const bad = await attempt(invoke('desktop_organization_sign_in',"
                          " { action: { kind: 'start', extra: 1 } }));\n"
                          "return { google, org, bad };");
  EXPECT_EQ(result["google"]["err"], std::string(desktop_google::kUnverified)) << result;
  EXPECT_EQ(result["org"]["err"], "Unable to open your system browser.") << result;
  EXPECT_EQ(result["bad"]["err"],
            "invalid args `action` for command `desktop_organization_sign_in`: unknown field "
            "`extra`, expected `password`")
      << result;
}

}  // namespace
}  // namespace e2e
