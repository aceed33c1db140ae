// The Local AI panel in the real window with local AI validation on, against the local service
// and the stand-in model runtime: a terminal prints a failing build; the person prepares the
// terminal's local AI setup and reads it back, uses the terminal, starts the owned runtime and
// reviews the analysis request, whose preview shows the terminal's own output; with the
// workspace policy permitting it, the request is acknowledged and confirmed in the native
// dialogs, sent once to the runtime and its diagnosis shown.
// Builds without the setting skip it (the Personal AI page test covers their fixed sentence).
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "assistant/ipc/local_setup.h"
#include "desktop/local_service.h"
#include "e2e/terminal_page.h"
#include "policy_sync/terminal_distribution.h"
#include "provider/local_runtime/diagnosis_answer.h"
#include "provider/local_runtime/local_runtime.h"
#include "provider/model_world.h"
#include "support/keyring.h"
#include "support/signer.h"

namespace e2e {
namespace {

class LocalAiPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!terminal::ipc::local_setup::validation_enabled())
      GTEST_SKIP() << "local AI validation is off";
    if (!have_display()) GTEST_SKIP() << "no display";
    REQUIRE_KEYRING();
    models_.with_runtime();
    host_ = std::make_unique<TestHost>(HostOptions{
        .desktop_client =
            [this] { return desktop_api::DesktopApiClient::create(service_.options(sign_ins_)); },
        .local_ai_starter =
            [pins = models_.pins](const std::filesystem::path& folder) {
              return terminal_provider::local_runtime::LocalRuntime::start_explicit(folder, pins);
            }});
    ASSERT_TRUE(host_->ok());
    // Where the runtime finds its models (the window's own folders were set up above).
    ::setenv("HOME", models_.home.c_str(), 1);
    ASSERT_TRUE(host_->wait_for_page("main", "app"));
    page_ = std::make_unique<TerminalPageDriver>(*host_);
    page_->run("field('tenant', 'local-ai-" + std::to_string(::getpid()) + "'); return true;");
    // No provider saved yet: preparing the setup registers the app's own.
    service_.call("POST", "/__control/providers",
                  Json{{"registry", {{"providers", Json::array()}, {"generation", 0}}}});
  }
  void TearDown() override {
    if (host_) {
      (void)act("localAiDisable", "local-ai-disable");
      host_->window()->close();
      host_->pump(std::chrono::milliseconds(200));
    }
  }

  Json act(std::string_view name, std::string_view button) {
    return page_->run(
        "return await act(" + Json(name).dump() + ", " + Json(button).dump() + ", 60000);",
        std::chrono::seconds(70));
  }
  // The workspace policy published and signed by the service permits every request, and the
  // session's local target is the authority target of its consents.
  void permit(const Json& reference) {
    service_.call("POST", "/__control/policy",
                  Json{{"now", static_cast<std::uint64_t>(std::time(nullptr))},
                       {"tenant_id", reference["tenant_id"]},
                       {"workspace_id", reference["workspace_id"]},
                       {"publish", {{"policy_source", "permit(principal, action, resource);"}}}});
    const Json bound = service_.call("GET", "/__control/local-targets", std::nullopt)["bound"];
    const std::string session = reference["session_id"];
    ASSERT_TRUE(bound.contains(session)) << bound;
    service_.call("POST", "/__control/consents",
                  Json{{"targets", {{session, bound[session]["target"]}}}});
  }
  std::string text(std::string_view id) {
    const Json t = page_->run("return text(" + Json(id).dump() + ");");
    return t.is_string() ? t.get<std::string>() : "";
  }

  test_support::ModelWorld models_;
  // The service signs the policy it publishes with this root.
  terminal_distribution::ScopedRootText roots_{
      R"({"root-1":")" + test_support::TestKey("root-1").public_hex() + "\"}"};
  platform::MemoryCredentialStore sign_ins_;
  test_support::LocalService service_;
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<TerminalPageDriver> page_;
};

TEST_F(LocalAiPage, ReviewsAndSendsTheTerminalsOutputThroughTheOwnedRuntime) {
  ASSERT_EQ(page_->sign_in()["ok"], true);
  ASSERT_EQ(page_->enroll()["ok"], true);
  ASSERT_EQ(page_->register_session()["ok"], true);
  const Json started = page_->run("return await act('terminalStart', 'terminal-start');");
  ASSERT_EQ(started["ok"], true) << started;
  page_->run("document.querySelector('#terminal textarea').focus(); return true;");
  page_->type("echo 'make: *** [all] Err''or 2'; echo lai-done\n");
  page_->run("await until(() => P.screenText().includes('\\nlai-done')); return true;");

  // The terminal must be set up and used before its runtime starts.
  EXPECT_EQ(act("localAiStart", "local-ai-start")["error"],
            "Select this terminal again before local analysis.");
  const Json setup = act("localAiSetupPrepare", "local-ai-setup-prepare");
  ASSERT_EQ(setup["ok"], true) << setup;
  const Json read = act("localAiSetupRead", "local-ai-setup-read");
  ASSERT_EQ(read["ok"], true) << read;
  EXPECT_EQ(read["value"]["local_binding"]["status"], "current") << read;
  EXPECT_EQ(read["value"]["local_binding"], setup["value"]["local_binding"]);
  EXPECT_EQ(act("localAiSelect", "local-ai-select")["value"], (Json{{"selected", true}}));
  EXPECT_EQ(act("localAiReview", "local-ai-review")["error"],
            "Start the owned local AI runtime first.");
  const Json runtime = act("localAiStart", "local-ai-start");
  ASSERT_EQ(runtime["ok"], true) << runtime;
  EXPECT_EQ(runtime["value"]["runtime_ready"], true);

  // The review shows the exact evidence the request carries: the terminal's own output.
  const Json review = act("localAiReview", "local-ai-review");
  ASSERT_EQ(review["ok"], true) << review;
  EXPECT_EQ(review["value"]["lifetime_seconds"], 120);
  const std::string shown = text("local-ai-view");
  EXPECT_NE(shown.find("make: *** [all] Error 2"), std::string::npos) << shown;
  EXPECT_NE(shown.find("quillspan-local-ollama"), std::string::npos) << shown;
  page_->run("document.getElementById('local-ai-view').scrollIntoView(); return true;");
  page_->save_screenshot("local-ai-page");

  const Json fresh = act("localAiFreshness", "local-ai-freshness");
  ASSERT_EQ(fresh["ok"], true) << fresh;
  EXPECT_EQ(fresh["value"]["new_output_available"], false);

  // Permitted, acknowledged and confirmed: the request goes to the runtime once and the
  // diagnosis is shown; the page keeps no ticket afterwards.
  permit(review["value"]["review"]["binding"]);
  test_support::answer_quoting(models_, "make: *** [all] Error 2");
  host_->dialogs().push_message(true);  // the acknowledgement
  host_->dialogs().push_message(true);  // the exact send
  const Json sent = act("localAiSend", "local-ai-send");
  ASSERT_EQ(sent["ok"], true) << sent;
  EXPECT_EQ(text("local-ai-status"), "Diagnosis received.");
  const std::string diagnosis = text("local-ai-view");
  EXPECT_NE(diagnosis.find("make -k"), std::string::npos) << diagnosis;
  page_->save_screenshot("local-ai-diagnosis");
  EXPECT_EQ(act("localAiSend", "local-ai-send")["error"], "Review a request first.");

  EXPECT_EQ(act("localAiDisable", "local-ai-disable")["value"], (Json{{"state", "unavailable"}}));
  EXPECT_EQ(act("localAiStart", "local-ai-start")["error"],
            "Select this terminal again before local analysis.");
}

}  // namespace
}  // namespace e2e
