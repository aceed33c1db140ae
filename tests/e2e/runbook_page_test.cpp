// A runbook step command from the Runbook panel in the real window, against the local service:
// sign in, enrol, prepare the step command (the application reads the revision, the step's
// preparation, the conditions, the session target and the policies, and signs the request),
// submit it (the service verifies "orvex-runbook-command-request-v1" + LF + the canonical request
// with the device's key and keeps the command with its own review), record an independent
// reviewer's vote, prepare the grant request from re-checked evidence and submit it for issuance.
#include <ctime>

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

TEST_F(RunbookPage, PrepareSubmitApproveAndRequestTheGrantOfAStepCommand) {
  const Json in = page_->sign_in();
  ASSERT_EQ(in["ok"], true) << in;
  owner_ = in["value"]["id"].get<std::string>();
  ASSERT_EQ(page_->enroll()["ok"], true);

  const Json prepared = page_->run("return await act('runbookPrepare', 'runbook-prepare');");
  ASSERT_EQ(prepared["ok"], true) << prepared;
  EXPECT_EQ(prepared["value"]["request"]["schema_version"], 1);
  EXPECT_EQ(prepared["value"]["request"]["kind"], "terminal_runbook_command_request");
  EXPECT_EQ(prepared["value"]["signature"].get<std::string>().size(), 86u);
  EXPECT_EQ(page_->run("return text('runbook-request');"),
            "Step 2 (step-2), command 1, printing \"Orvex Ruvidir\"; signed by this device.");

  const Json submitted = page_->run("return await act('runbookSubmit', 'runbook-submit');");
  ASSERT_EQ(submitted["ok"], true) << submitted;
  const Json log = service_.call("GET", "/__control/runbooks/log", std::nullopt);
  ASSERT_EQ(log["accepted"].size(), 1u) << log;
  EXPECT_TRUE(log["refused"].empty()) << log;
  EXPECT_EQ(log["accepted"][0]["proposal_id"], submitted["value"]["proposal_id"]);
  // Where its approvals stand is read at once.
  EXPECT_EQ(page_->run("return text('runbook-approvals');"),
            "0 of 1 approval · 1 more approval needed");

  const Json approved = page_->run("return await act('runbookApprove', 'runbook-approve');");
  ASSERT_EQ(approved["ok"], true) << approved;
  EXPECT_EQ(approved["value"]["votes"].size(), 1u);
  EXPECT_EQ(approved["value"]["status"], "quorum_met");
  EXPECT_EQ(page_->run("return text('runbook-approvals');"), "1 of 1 approval · quorum met");

  const Json request = page_->run(
      "return await act('runbookGrantPrepare', 'runbook-grant-prepare');");
  ASSERT_EQ(request["ok"], true) << request;
  EXPECT_EQ(request["value"]["request"]["kind"], "terminal_runbook_grant_request");
  EXPECT_EQ(request["value"]["request"]["proposal_id"], submitted["value"]["proposal_id"]);
  const Json issued = page_->run(
      "return await act('runbookGrantSubmit', 'runbook-grant-submit');");
  ASSERT_EQ(issued["ok"], true) << issued;
  const Json grants = service_.call("GET", "/__control/runbook-grants/log", std::nullopt);
  ASSERT_EQ(grants["issued"].size(), 1u) << grants;
  EXPECT_TRUE(grants["refused"].empty()) << grants;
  EXPECT_EQ(issued["value"]["grantId"], grants["issued"][0]["grant_id"]);
  EXPECT_EQ(grants["issued"][0]["request_id"], request["value"]["request"]["request_id"]);
  EXPECT_TRUE(issued["value"]["grantPacket"].is_object());
  EXPECT_EQ(page_->run("return P.state.runbook.grantId;"), issued["value"]["grantId"]);

  // A second command whose only vote expires as it is read: the page asks for no grant and says
  // what to do.
  ASSERT_EQ(page_->run("return await act('runbookPrepare', 'runbook-prepare');")["ok"], true);
  const Json second = page_->run("return await act('runbookSubmit', 'runbook-submit');");
  ASSERT_EQ(second["ok"], true) << second;
  service_.call("POST", "/__control/runbook-votes/cast",
                Json{{"proposal_id", second["value"]["proposal_id"]},
                     {"voted_at", static_cast<std::int64_t>(std::time(nullptr)) - 300}});
  const Json expired = page_->run(
      "return await act('runbookGrantPrepare', 'runbook-grant-prepare');");
  EXPECT_EQ(expired["ok"], false);
  const std::string lapsed =
      expired["error"].is_string() ? expired["error"].get<std::string>() : "";
  EXPECT_TRUE(lapsed.starts_with("The approval by reviewer-1 expired at ") &&
              lapsed.ends_with("; approve again (Approve), then prepare the grant request."))
      << lapsed;
  EXPECT_EQ(page_->run("return text('runbook-grant-status');"), lapsed);
  EXPECT_EQ(service_.call("GET", "/__control/runbook-grants/log", std::nullopt)["issued"].size(),
            1u);

  // A step the revision does not have is refused by the page before any command is called.
  page_->run("field('runbook-step', 'step-9'); return true;");
  const Json missing = page_->run("return await act('runbookPrepare', 'runbook-prepare');");
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["error"], "The revision has no such step.");
}

}  // namespace
}  // namespace e2e
