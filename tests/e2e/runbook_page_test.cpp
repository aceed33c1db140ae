// A runbook step command from the Runbook panel in the real window, against the local service:
// sign in, enrol, prepare the step command (the application reads the revision, the step's
// preparation, the conditions, the session target and the policies, and signs the request),
// submit it (the service verifies "orvex-runbook-command-request-v1" + LF + the canonical request
// with the device's key and keeps the command) and record an independent approval.
#include "desktop/desktop_api.h"
#include "desktop/local_service.h"
#include "desktop/sign_in_fixture.h"
#include "identity/terminal_identity.h"
#include "platform/credential_store.h"
#include "shell/build_config.h"
#include "support/keyring.h"
#include "page_test.h"
#include "terminal_page.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

class RunbookPage : public PageTest {
 protected:
  RunbookPage() : PageTest("runbooks-") {}

};

TEST_F(RunbookPage, PrepareSubmitAndApproveAStepCommand) {
  const Json in = page_->sign_in();
  ASSERT_EQ(in["ok"], true) << in;
  owner_ = in["value"]["id"].get<std::string>();
  ASSERT_EQ(page_->enroll()["ok"], true);

  const Json prepared = page_->run("return await act('runbookPrepare', 'runbook-prepare');");
  ASSERT_EQ(prepared["ok"], true) << prepared;
  EXPECT_EQ(prepared["value"]["request"]["schema_version"], 1);
  EXPECT_EQ(prepared["value"]["request"]["kind"], "terminal_runbook_command_request");
  EXPECT_EQ(prepared["value"]["signature"].get<std::string>().size(), 86u);
  EXPECT_TRUE(page_->run("return text('runbook-request');").get<std::string>().starts_with(
      "v1 · step-2#0 · Orvex Ruvidir · conditions "));

  const Json submitted = page_->run("return await act('runbookSubmit', 'runbook-submit');");
  ASSERT_EQ(submitted["ok"], true) << submitted;
  const Json log = service_.call("GET", "/__control/runbooks/log", std::nullopt);
  ASSERT_EQ(log["accepted"].size(), 1u) << log;
  EXPECT_TRUE(log["refused"].empty()) << log;
  EXPECT_EQ(log["accepted"][0]["proposal_id"], submitted["value"]["proposal_id"]);

  const Json approved = page_->run("return await act('runbookApprove', 'runbook-approve');");
  ASSERT_EQ(approved["ok"], true) << approved;
  EXPECT_EQ(approved["value"]["approvals"].size(), 1u);

  // A step the revision does not have is refused by the page before any command is called.
  page_->run("field('runbook-step', 'step-9'); return true;");
  const Json missing = page_->run("return await act('runbookPrepare', 'runbook-prepare');");
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["error"], "The revision has no such step.");
}

}  // namespace
}  // namespace e2e
