// The Personal AI and Local AI panels in the real window, against the local service: a
// terminal prints a failing command; the person gives it the assistant, saves an Ollama
// connection (the provider stand-in on a loopback port), lists the models, previews the exact
// prompt and sends it, and the answer is shown; then the same through the stand-in Codex and
// Grok clients installed in this process's HOME, and a Codex answer the page says may be
// incomplete. The Local AI panel selects the terminal and ends at the build's fixed sentence
// when the runtime is started.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/local_service.h"
#include "support/bridge_sign_in.h"
#include "support/keyring.h"
#include "terminal_page.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

class PersonalAiPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display";
    REQUIRE_KEYRING();
    host_ = std::make_unique<TestHost>(HostOptions{.desktop_client = [this] {
      return desktop_api::DesktopApiClient::create(service_.options(sign_ins_));
    }});
    ASSERT_TRUE(host_->ok());
    ASSERT_TRUE(host_->wait_for_page("main", "app"));
    page_ = std::make_unique<TerminalPageDriver>(*host_);
    page_->run("field('tenant', 'personal-" + std::to_string(::getpid()) + "'); return true;");
  }
  void TearDown() override {
    if (host_) {
      host_->window()->close();
      host_->pump(std::chrono::milliseconds(200));
    }
  }

  Json act(std::string_view name, std::string_view button) {
    return page_->run(
        "return await act(" + Json(name).dump() + ", " + Json(button).dump() + ", 60000);",
        std::chrono::seconds(70));
  }
  std::string text(std::string_view id) {
    const Json t = page_->run("return text(" + Json(id).dump() + ");");
    return t.is_string() ? t.get<std::string>() : "";
  }
  void field(std::string_view id, std::string_view value) {
    page_->run("field(" + Json(id).dump() + ", " + Json(value).dump() + "); return true;");
  }

  // Save, list, preview and send for the provider in the panel's fields; returns the answer.
  std::string ask(std::string_view provider, std::string_view endpoint) {
    field("personal-provider", provider);
    field("personal-endpoint", endpoint);
    field("personal-model", "");
    EXPECT_EQ(act("personalSave", "personal-save")["ok"], true);
    const Json models = act("personalDiscover", "personal-discover");
    EXPECT_EQ(models["ok"], true) << models;
    if (models["ok"] != true || models["value"]["models"].empty()) return {};
    field("personal-model", models["value"]["models"][0]["id"].get<std::string>());
    EXPECT_EQ(act("personalSave", "personal-save")["ok"], true);
    field("personal-question", "Why did ls fail?");
    const Json preview = act("personalPreview", "personal-preview");
    EXPECT_EQ(preview["ok"], true) << preview;
    const std::string shown = text("personal-prompt");
    EXPECT_NE(shown.find("User question: Why did ls fail?"), std::string::npos) << shown;
    EXPECT_NE(shown.find("no-such-folder-pai"), std::string::npos) << shown;
    const Json sent = act("personalSend", "personal-send");
    EXPECT_EQ(sent["ok"], true) << sent;
    const std::string answer = text("personal-answer-text");
    EXPECT_EQ(answer, sent["value"]["response"]["text"].get<std::string>());
    return answer;
  }

  platform::MemoryCredentialStore sign_ins_;
  test_support::LocalService service_;
  test_support::LocalService provider_{"personal_provider.js"};
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<TerminalPageDriver> page_;
};

TEST_F(PersonalAiPage, AsksAboutTheTerminalThroughEachKindOfProvider) {
  ASSERT_EQ(page_->sign_in()["ok"], true);
  ASSERT_EQ(page_->enroll()["ok"], true);
  ASSERT_EQ(page_->register_session()["ok"], true);
  const Json started = page_->run("return await act('terminalStart', 'terminal-start');");
  if (started["error"] == "Command terminal_start is not available in this build.")
    GTEST_SKIP() << "this build has no terminal commands";
  ASSERT_EQ(started["ok"], true) << started;
  page_->run("document.querySelector('#terminal textarea').focus(); return true;");
  page_->type("ls /no-such-folder-pai; echo pai-done\n");
  page_->run("await until(() => P.screenText().includes('\\npai-done')); return true;");

  // Nothing works for a terminal that has not been given the assistant, save included.
  EXPECT_EQ(act("personalSave", "personal-save")["error"],
            "Select this terminal before using its AI assistant.");
  ASSERT_EQ(act("personalSelect", "personal-select")["ok"], true);

  const std::string endpoint = "http://127.0.0.1:" + std::to_string(provider_.port()) + "/v1";
  const std::string answer = ask("ollama", endpoint);
  EXPECT_FALSE(answer.empty());
  // The page keeps no request once it is sent.
  EXPECT_EQ(act("personalSend", "personal-send")["error"], "Prepare a preview first.");

  // The stand-in official clients where the client search looks first.
  const fs::path bin = fs::path(std::getenv("HOME")) / ".local/bin";
  fs::create_directories(bin);
  for (const char* name : {"codex", "grok"}) {
    fs::remove(bin / name);
    fs::create_symlink(fs::path(QUILLSPAN_TESTS_DIR) / "fixtures/clients" / name, bin / name);
  }
  EXPECT_NE(ask("codex", "").find("Codex"), std::string::npos);
  EXPECT_FALSE(ask("grok", "").empty());
  EXPECT_EQ(page_->run("return document.getElementById('personal-answer-incomplete') === null;"),
            true);
  page_->save_screenshot("personal-ai-page");

  // A client whose helper still writes to its output when that is read for the last time: the
  // answer is shown with the sentence that it may be incomplete. Whether the helper writes again
  // before the output has been quiet for a moment is the scheduler's to say: on a busy machine
  // it may not, and the answer then reads whole. Asked again until the sentence shows, a few
  // times at most.
  std::ofstream(bin / "codex.mode") << "escape chatty";
  std::string incomplete;
  for (int tries = 0; tries < 4 && incomplete.empty(); ++tries) {
    EXPECT_NE(ask("codex", "").find("Codex"), std::string::npos);
    const Json shown = page_->run(
        "const e = document.getElementById('personal-answer-incomplete');"
        "\nreturn e ? e.textContent : '';");
    if (shown.is_string()) incomplete = shown.get<std::string>();
    std::string helper;
    std::ifstream(bin / "codex.escaped") >> helper;
    ASSERT_FALSE(helper.empty());
    ::killpg(std::stoi(helper), SIGKILL);  // in a session of its own: the test's to end
    fs::remove(bin / "codex.escaped");     // the next run waits for its own helper's
  }
  EXPECT_EQ(incomplete,
            "The client was still writing when its output was last read, so this answer may be "
            "incomplete.");
  fs::remove(bin / "codex.mode");

  // Local AI: the terminal is selected; starting the runtime stops at this build's sentence.
  EXPECT_EQ(act("localAiSelect", "local-ai-select")["value"], (Json{{"selected", true}}));
  EXPECT_EQ(act("localAiStart", "local-ai-start")["error"],
            "Local AI validation is not configured in this build.");
  EXPECT_EQ(act("localAiSetupRead", "local-ai-setup-read")["error"],
            "Local AI validation is not configured in this build.");
  EXPECT_EQ(act("localAiDisable", "local-ai-disable")["value"], (Json{{"state", "unavailable"}}));
}

}  // namespace
}  // namespace e2e
