// The AI context panel in the real window, against the local service: a terminal records a
// failing command and a line holding a password, the panel takes the recording's recent
// output, builds the redacted context, binds it to the workspace's AI provider and reviews a
// question over it; the review is then acknowledged in the (scripted) native dialog, checked
// against the workspace policy, its consent revoked and the request cancelled.
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "desktop/local_service.h"
#include "policy_sync/terminal_distribution.h"
#include "support/signer.h"
#include "platform/credential_store.h"
#include "support/bridge_sign_in.h"
#include "support/keyring.h"
#include "page_test.h"
#include "terminal_page.h"

namespace e2e {
namespace {

// The workspace's stand-in AI provider, answering in JSON.
const Json kRegistry = Json::parse(R"({"generation":1,"providers":[
  {"schema_version":1,"provider_id":"workspace-ollama","kind":"ollama","label":"Workspace model",
   "endpoint":"http://127.0.0.1:11434/v1",
   "models":[{"model_id":"qwen2.5:14b-instruct","upstream":"http://127.0.0.1:11434/v1",
              "capabilities":{"json":true,"tools":false,"stream":true}}]}]})");

class ContextPage : public PageTest {
 protected:
  ContextPage() : PageTest("ctx-") {}

  void SetUp() override {
    PageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    service_.call("POST", "/__control/providers", Json{{"registry", kRegistry}});
  }
};

TEST_F(ContextPage, AsksAboutTheRecentOutputOfARecordedTerminal) {
  const Json in = page_->sign_in();
  ASSERT_EQ(in["ok"], true) << in;
  owner_ = in["value"]["id"].get<std::string>();
  ASSERT_EQ(page_->enroll()["ok"], true);
  ASSERT_EQ(page_->register_session()["ok"], true);
  const Json started = page_->run("return await act('terminalStart', 'terminal-start');");
  if (started["error"] == "Command terminal_start is not available in this build.")
    GTEST_SKIP() << "this build has no terminal commands";
  ASSERT_EQ(started["ok"], true) << started;

  // Nothing recorded yet: the panel says so rather than asking for anything.
  const Json early = page_->run("return await act('contextRecent', 'context-recent');");
  EXPECT_EQ(early["error"],
            "This terminal has no recording yet. The AI context reads a terminal's output from its "
            "recording: record it (Recordings), run the command again, then come back.")
      << early;

  page_->run("document.querySelector('#terminal textarea').focus(); return true;");
  const Json armed = page_->run(
      "document.getElementById('record-consent').checked = true;\n"
      "return await act('record_start', 'record-start');");
  ASSERT_EQ(armed["ok"], true) << armed;
  page_->type("ls /no-such-folder-ctx; echo password=hunter2; echo ctx-done\n");
  page_->wait_for_screen("\nctx-done");
  const Json stopped = page_->run("return await act('record_stop', 'record-stop');");
  ASSERT_EQ(stopped["value"]["recording"], "stopped") << stopped;

  const Json recent = page_->run("return await act('contextRecent', 'context-recent');");
  ASSERT_EQ(recent["ok"], true) << recent;
  EXPECT_EQ(recent["value"]["first_event"], 1);

  const Json built = page_->run("return await act('contextBuild', 'context-build');");
  ASSERT_EQ(built["ok"], true) << built;
  const std::string preview = built["value"]["preview"].dump();
  EXPECT_EQ(preview.find("hunter2"), std::string::npos) << "the password reached the context";
  EXPECT_NE(preview.find("no-such-folder-ctx"), std::string::npos);
  EXPECT_EQ(built["value"]["local_offline"], false);
  const Json shown = page_->run("return document.getElementById('context-preview').textContent;");
  EXPECT_EQ(shown.get<std::string>().find("hunter2"), std::string::npos);
  EXPECT_NE(shown.get<std::string>().find("masked"), std::string::npos) << shown;

  const Json prepared = page_->run("return await act('contextPrepare', 'context-prepare');");
  ASSERT_EQ(prepared["ok"], true) << prepared;
  EXPECT_EQ(prepared["value"]["preview"]["inference"]["destination"]["profile"]["provider_id"],
            "workspace-ollama");

  // The question is reviewed into the exact request; nothing is sent.
  const Json reviewed = page_->run(
      "field('context-question', 'Why did the last command fail?');\n"
      "return await act('contextReview', 'context-review');");
  ASSERT_EQ(reviewed["ok"], true) << reviewed;
  EXPECT_EQ(reviewed["value"]["lifetime_seconds"], 120);
  const std::string payload = reviewed["value"]["review"]["payload"];
  EXPECT_EQ(payload.find("hunter2"), std::string::npos);
  EXPECT_NE(payload.find("Why did the last command fail?"), std::string::npos);
  const Json request_text = page_->run("return text('context-request');");
  EXPECT_NE(request_text.get<std::string>().find("Nothing has been sent."), std::string::npos)
      << request_text;

  // Acknowledged in the native dialog (scripted); the service checks the device signature.
  host_->dialogs().push_message(true);
  const Json acknowledged =
      page_->run("return await act('contextAcknowledge', 'context-acknowledge');");
  ASSERT_EQ(acknowledged["ok"], true) << acknowledged;
  EXPECT_EQ(acknowledged["value"]["state"], "recorded");

  // The workspace policy: published, its root trusted, the session's target named.
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  service_.call("POST", "/__control/policy",
                Json{{"now", now},
                     {"tenant_id", tenant_},
                     {"workspace_id", "w"},
                     {"publish", {{"policy_source", "permit(principal, action, resource);"}}}});
  terminal_distribution::ScopedRootText roots{
      R"({"root-1":")" + test_support::TestKey("root-1").public_hex() + "\"}"};
  const Json session_id = page_->run("return P.state.session.session_id;");
  service_.call("POST", "/__control/identity/overrides",
                Json{{"target", {{"binding", {{"schema_version", 1}, {"created_at", now}}}}}});
  // The session's target as the service answers it, read with a second sign-in of the same
  // account.
  platform::MemoryCredentialStore reader_sign_in;
  auto reader = service_.client(reader_sign_in);
  ASSERT_TRUE(test_support::sign_in(*reader));
  const std::string route = "/api/terminal/tenants/" + tenant_ + "/workspaces/w/sessions/" +
                            session_id.get<std::string>() + "/target";
  auto record = reader->terminal_json(kOrigin, route, std::nullopt);
  ASSERT_TRUE(record.has_value()) << record.error();
  const Json target = Json::parse(core::json::write((*record)["target"]));
  ASSERT_TRUE(target.is_object()) << target;
  service_.call("POST", "/__control/consents",
                Json{{"targets", {{session_id.get<std::string>(), target}}}});
  const Json policy = page_->run("return await act('contextPolicy', 'context-policy');");
  ASSERT_EQ(policy["ok"], true) << policy;
  EXPECT_EQ(policy["value"]["state"], "allow");

  // No diagnosis was sent from here, so none is there to read.
  const Json result = page_->run("return await act('contextResult', 'context-result');");
  EXPECT_EQ(result["error"], "No completed diagnosis is retained.") << result;

  const Json revoked = page_->run("return await act('contextConsentRevoke', 'context-consent-revoke');");
  EXPECT_EQ(revoked["value"]["state"], "revoked") << revoked;
  const Json read = page_->run("return await act('contextConsentRead', 'context-consent-read');");
  EXPECT_EQ(read["value"]["state"], "revoked") << read;
  const Json cancelled = page_->run("return await act('contextCancel', 'context-cancel');");
  EXPECT_EQ(cancelled["value"]["released"], true) << cancelled;
  EXPECT_EQ(page_->run("return text('context-status');"), "Request released.");
  page_->save_screenshot("context-page.png");
}

}  // namespace
}  // namespace e2e
