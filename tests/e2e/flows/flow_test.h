// A flow of the page in the real window against the local service, driven by the pointer and
// the keyboard only (support/window_driver.h) and checked by what the page shows. Each test has
// a workspace of its own (so device keys of parallel runs never meet) and removes the keys the
// application made for it from the session's keyring afterwards.
//
//   TEST_F(FlowTest, Something) {
//     ASSERT_NO_FATAL_FAILURE(set_up_workspace());   // sign in, enrol, register, via the page
//     d().go("recordings"); d().act("#recordings-list"); ...
//   }
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "desktop/desktop_api.h"
#include "desktop/local_service.h"
#include "platform/credential_store.h"
#include "policy_sync/terminal_distribution.h"
#include "support/keyring.h"
#include "support/signer.h"
#include "support/temp_dir.h"
#include "support/window_driver.h"
#include "test_host.h"

namespace e2e {

inline constexpr std::string_view kFlowOrigin = "http://localhost:8787";
inline constexpr std::string_view kEmail = "ada@example.test";
inline constexpr std::string_view kPassword = "correct horse battery";

class FlowTest : public ::testing::Test {
 protected:
  // Whether the local service keeps its state across `restart_with_service()` (as scripts/run
  // runs it) or, as every other flow wants, keeps nothing.
  enum class ServiceState { forgotten, kept };

  FlowTest() = default;
  explicit FlowTest(ServiceState state)
      : service_("server.js", state == ServiceState::kept ? service_dir_ / "state.json" : "") {}

  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display";
    REQUIRE_KEYRING();
    tenant_ = "flow-" + std::to_string(::getpid());
    open();
  }

  // After every flow, one look over the whole page: no value is shown as it came.
  void TearDown() override {
    if (driver_ && !IsSkipped()) driver_->expect_no_stray_values("at the end of the flow");
    close();
    remove_workspace_keys(kFlowOrigin, owner_, tenant_);
  }

  WindowDriver& d() { return *driver_; }
  TestHost& host() { return *host_; }

  // Quits the application (its window closed, as a person does) and starts it again on the
  // same data folder, saved sign-in and page storage.
  void restart() {
    close();
    open();
  }

  // Quits the application, ends the local service as a person's run ends both, and starts the
  // two again.
  void restart_with_service() {
    close();
    service_.restart();
    open();
  }

  // Quits the application and starts it again with its local service from a clean world, as
  // `scripts/run --clean` does: the service forgets its world, and the application's audit
  // witnesses of that service's trails go with it; the application keeps all else it holds.
  void restart_with_clean_service() {
    close();
    service_.restart_clean();
    forget_witnesses();
    open();
  }

  // Only the service forgets its world, as when its state file is lost: the application keeps
  // its witnesses of the trails it verified.
  void restart_with_lost_service_state() {
    close();
    service_.restart_clean();
    open();
  }

  // The application's data folder: its bundle identifier under this process's own
  // XDG_DATA_HOME (TestHost isolates it), whatever id the test host runs under.
  static std::string data_folder() {
    const char* home = std::getenv("XDG_DATA_HOME");
    return std::string(home ? home : "") + "/diz.erodivedizoz.adadade";
  }

  // What `scripts/run --clean` does to the application's audit witnesses of the local service.
  void forget_witnesses() {
    const std::string command = "node '" + std::string(QUILLSPAN_SOURCE_DIR) +
                                "/tests/service/forget_witnesses.js' --origin '" +
                                std::string(kFlowOrigin) + "' --data '" + data_folder() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Publishes the workspace's providers as the local run does: VibeProxy (gpt-5) and Ollama.
  void publish_local_providers() {
    static const Json registry = Json::parse(R"({"generation":1,"providers":[
  {"schema_version":1,"provider_id":"vibeproxy","kind":"vibeproxy","label":"VibeProxy",
   "endpoint":"http://127.0.0.1:8317/v1",
   "models":[{"model_id":"gpt-5","upstream":"https://api.openai.com/v1",
              "capabilities":{"stream":true,"json":true,"tools":false}}]},
  {"schema_version":1,"provider_id":"ollama","kind":"ollama","label":"Ollama",
   "endpoint":"http://127.0.0.1:11436/v1",
   "models":[{"model_id":"qwen2.5:14b-instruct","upstream":"http://127.0.0.1:11436/v1",
              "capabilities":{"stream":true,"json":true,"tools":false}}]}]})");
    service_.call("POST", "/__control/providers", Json{{"registry", registry}});
  }

  // The local service's policy clock `seconds` behind this computer's, or its own clock again
  // with 0. It signs each policy answer for a minute from that clock, so an answer then holds
  // for 60 - `seconds` seconds; the workspace's policy published while it is behind is valid
  // from then on.
  void policy_clock_behind(int seconds) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    service_.call("POST", "/__control/policy",
                  Json{{"now", seconds == 0 ? Json(nullptr) : Json(now - seconds)}});
  }

  // The policy synchronised on the Account card with an answer that holds for 3 seconds, so
  // that the line soon says it is not in force; the service's own clock is back afterwards.
  void sync_policy_that_runs_out() {
    policy_clock_behind(57);
    d().go("account");
    d().act("#policy-sync");
    policy_clock_behind(0);
    ASSERT_EQ(d().text("#workspace-status"), "Policy synchronized.");
  }

  // The test workspace's policy permits AI provider requests (as the local run's does), each
  // session target answers as the provider policy check reads it, and the consent check takes
  // the target each session was registered with. The service keeps its own clock, as in the
  // local run, so a slow run never finds its policy sync stale.
  void permit_provider_requests() {
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    service_.call(
        "POST", "/__control/policy",
        Json{{"tenant_id", tenant_},
             {"workspace_id", "w"},
             {"publish",
              {{"policy_source",
                "permit(principal, action, resource) when "
                "{ context.risk == \"observational\" || context.risk == \"egress\" };"}}}});
    service_.call("POST", "/__control/identity/overrides",
                  Json{{"target", {{"binding", {{"schema_version", 1}, {"created_at", now}}}}}});
    service_.call("POST", "/__control/consents", Json{{"session_targets", true}});
  }

  // Signs in from the Account and workspace area, typing the address and the password.
  void sign_in() {
    d().go("account");
    d().fill("#email", kEmail);
    d().fill("#password", kPassword);
    d().act("#sign-in-password");
    ASSERT_EQ(d().text("#account-status"), "Signed in as ada@example.test.");
    const Json id = d().eval("return window.quillspanPage.state.account.id;");
    ASSERT_TRUE(id.is_string());
    owner_ = id.get<std::string>();
  }

  // Names the test's own workspace (tenant) in the workspace fields.
  void use_workspace() {
    d().go("account");
    d().fill("#tenant", tenant_);
  }

  // Sign-in, the test's workspace, the device enrolled and a session registered.
  void set_up_workspace() {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_NO_FATAL_FAILURE(use_workspace());
    d().act("#enroll");
    ASSERT_EQ(d().text("#workspace-status"), "Device enrolled.");
    d().act("#register");
    ASSERT_EQ(d().text("#workspace-status"), "Session registered.");
  }

  // Starts the terminal with its button and waits for the shell's prompt.
  void start_terminal() {
    d().act("#terminal-start");
    ASSERT_EQ(d().text("#terminal-status"), "Terminal running.");
  }

  // Clicks into the terminal and types a line.
  void type_in_terminal(std::string_view line) {
    d().click("#terminal");
    d().type(line);
  }

  // How WebKit draws and what the page's address asks for ("renderer=dom"), for flows that run
  // with each terminal renderer.
  virtual platform::GraphicsAcceleration graphics() const {
    return platform::GraphicsAcceleration::automatic;
  }
  virtual std::string page_query() const { return ""; }

  // The policy and grant roots a development build trusts, for this process's tests.
  terminal_distribution::ScopedRootText policy_roots_{
      R"({"root-1":")" + test_support::TestKey("root-1").public_hex() + "\"}"};
  platform::MemoryCredentialStore sign_ins_;
  test_support::TempDir service_dir_;
  test_support::LocalService service_;
  std::string tenant_;
  std::string owner_;

 private:
  void open() {
    host_ = std::make_unique<TestHost>(HostOptions{
        .desktop_client =
            [this] { return desktop_api::DesktopApiClient::create(service_.options(sign_ins_)); },
        .persistent_web_data = true,
        .graphics = graphics()});
    ASSERT_TRUE(host_->ok());
    ASSERT_TRUE(host_->wait_for_page("main", "app"));
    if (!page_query().empty()) {
      host_->window()->load_uri(host_->window()->uri() + "?" + page_query());
      host_->pump(std::chrono::milliseconds(200));
      ASSERT_TRUE(host_->wait_for_page("main", "app"));
    }
    driver_ = std::make_unique<WindowDriver>(*host_);
  }

  void close() {
    if (!host_) return;
    host_->window()->close();
    host_->pump(std::chrono::milliseconds(200));
    driver_.reset();
    host_.reset();
  }

  std::unique_ptr<TestHost> host_;
  std::unique_ptr<WindowDriver> driver_;
};

}  // namespace e2e
