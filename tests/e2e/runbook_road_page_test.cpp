// The runbook road from the window, against the local service and the real /usr/bin/printf: a
// step is prepared, submitted, approved and granted from the Runbook panel, executed from the
// Runbook execution panel and its audit synced from the Runbook audit panel; the service's
// trail takes the six observations and then the process outcome, whose receipt the panel
// shows; a second sync is answered with the receipt the service already holds.
#include <string>

#include "runbook_step_page.h"

namespace e2e {
namespace {

class RunbookRoadPage : public RunbookStepPage {
 protected:
  RunbookRoadPage() : RunbookStepPage("rbroad-") {}

  void SetUp() override {
    if (!can_dispatch()) GTEST_SKIP() << "built without command signing roots";
    RunbookStepPage::SetUp();
  }
};

TEST_F(RunbookRoadPage, AGrantedStepRunsAndItsOutcomeIsReceiptedOnceThenAnsweredAsHeld) {
  signed_in_device();
  if (HasFailure()) return;
  const std::string grant_id = granted_from_page("step-2");
  if (HasFailure()) return;

  const Json executed = execute(grant_id);
  ASSERT_EQ(executed["ok"], true) << executed;
  EXPECT_EQ(executed["value"]["report"]["outcome"], "succeeded") << executed;
  EXPECT_EQ(executed["value"]["report"]["public_output"], "Orvex Ruvidir");
  EXPECT_EQ(page_->run("return text('runbook-run-status');"), "The step ran.");

  const Json first = sync(grant_id);
  ASSERT_EQ(first["ok"], true) << first;
  const Json& summary = first["value"];
  EXPECT_EQ(summary["delivered"], 6);
  EXPECT_EQ(summary["duplicates"], 0);
  EXPECT_EQ(summary["more"], false);
  EXPECT_EQ(summary["quarantined"], false);
  const Json& entry = summary["process_receipt"];
  ASSERT_TRUE(entry.is_object()) << summary;
  EXPECT_EQ(entry["receipt"]["grant_id"], grant_id);
  EXPECT_EQ(entry["receipt"]["proof"], executed["value"]["process_proof"]);
  EXPECT_EQ(entry["receipt"]["consumption_id"], executed["value"]["report"]["consumption_id"]);
  const std::string digest = entry["digest"].get<std::string>();
  const auto fact = [&](const char* name) {
    return page_->run(std::string("return document.querySelector('#runbook-audit-view "
                                  "dd[data-fact=") + name + "]').textContent;");
  };
  EXPECT_EQ(fact("delivered"), "6 of 6 observations");
  EXPECT_EQ(fact("this-sync"), "6 accepted, 0 duplicates");
  EXPECT_EQ(fact("receipt"), "receipted " + digest.substr(0, 8) + "…");
  EXPECT_EQ(page_->run("return text('runbook-audit-status');"), "Every observation is delivered.");

  // Nothing is left to deliver; the outcome posted again is the service's duplicate, with the
  // receipt it gave the first time.
  const Json second = sync(grant_id);
  ASSERT_EQ(second["ok"], true) << second;
  EXPECT_EQ(second["value"]["delivered"], 0);
  EXPECT_EQ(second["value"]["duplicates"], 0);
  EXPECT_EQ(second["value"]["process_receipt"], entry);
  EXPECT_EQ(fact("this-sync"), "0 accepted, 0 duplicates");
  EXPECT_EQ(fact("receipt"), "already receipted " + digest.substr(0, 8) + "…");
  // A compensation of the step names its grant and the receipt of its outcome.
  EXPECT_EQ(page_->run("return document.getElementById('runbook-grant-id').value;"), grant_id);
  EXPECT_EQ(page_->run("return document.getElementById('runbook-receipt-digest').value;"), digest);
  const Json log = service_.call("GET", "/__control/runbook-process-outcomes/log", std::nullopt);
  ASSERT_EQ(log["answers"].size(), 2u) << log;
  EXPECT_EQ(log["answers"][0]["status"], "accepted");
  EXPECT_EQ(log["answers"][1]["status"], "duplicate");
  EXPECT_EQ(log["receipts"][grant_id], entry);
}

}  // namespace
}  // namespace e2e
