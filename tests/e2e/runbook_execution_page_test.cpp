// The runbook execution panel in the real window, against the local service: a step that ran
// under its grant left its journal and a process-proof commit stopped after the pending file.
// History from the panel answers that reconciliation is required; Review shows the pending
// proof, Commit settles it, and History then shows the verified proof. A failed Execute makes
// the panel read History again, and Cancel without a running execution is refused by the page.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "commands/runbook_process_retention.h"
#include "runbook_step_page.h"

namespace e2e {
namespace {

namespace rf = runbook_fixture;
namespace retention = terminal_command_journal::runbook_process_retention;

class RunbookExecutionPage : public RunbookStepPage {
 protected:
  RunbookExecutionPage() : RunbookStepPage("rbrun-") {}

  // The finished step journal with its proof left pending, its grant record served.
  void retain(const std::string& device_id) {
    retain_step("c0000000-0000-4000-8000-0000000000bb", device_id);
    if (HasFatalFailure()) return;
    const std::string pending = directory_ + "/" + std::string(retention::kPendingName);
    test_support::write_file(pending, rf::canonical_text(run_.proof));
    ::chmod(pending.c_str(), 0600);
    serve();
    fill("runbook-run", run_.grant.grant_id);
  }
};

TEST_F(RunbookExecutionPage, HistoryReviewAndCommitOfAnInterruptedProofThenExecuteAndCancel) {
  plant_device_key();
  if (HasFatalFailure()) return;
  const std::string device_id = signed_in_device();
  retain(device_id);
  if (HasFatalFailure() || HasFailure()) return;

  const Json refused = page_->run("return await act('runbookRunHistory', 'runbook-run-history');");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], std::string(retention::kDurability));
  // The page read the device and the reviewed command from the service's grant record, and
  // points at the recovery the sentence asks for.
  const Json selected = this->selected("run");
  EXPECT_EQ(selected["device_id"], device_id);
  EXPECT_EQ(selected["command"], Json::parse(core::json::write(retained_command())));
  EXPECT_EQ(page_->run("return document.getElementById('runbook-run-recovery').dataset.needed;"),
            "yes");

  const Json review = page_->run("return await act('runbookRunReview', 'runbook-run-review');");
  ASSERT_EQ(review["ok"], true) << review;
  EXPECT_EQ(review["value"]["storage_state"], "pending_uncommitted");
  EXPECT_EQ(review["value"]["server_consumption_id"], rf::kConsumption);

  const Json commit = page_->run("return await act('runbookRunCommit', 'runbook-run-commit');");
  ASSERT_EQ(commit["ok"], true) << commit;
  EXPECT_EQ(commit["value"]["status"], "committed");
  EXPECT_EQ(commit["value"]["reconciliation_digest"], review["value"]["reconciliation_digest"]);
  EXPECT_EQ(page_->run("return text('runbook-run-status');"), "The process result is committed.");
  EXPECT_FALSE(std::filesystem::exists(directory_ + "/" + std::string(retention::kPendingName)));

  const Json history = page_->run("return await act('runbookRunHistory', 'runbook-run-history');");
  ASSERT_EQ(history["ok"], true) << history;
  EXPECT_EQ(history["value"]["process_proof"]["outcome"]["report"]["public_output"],
            "Orvex Ruvidir");
  const auto fact = [&](const char* name) {
    return page_->run(std::string("return document.querySelector('#runbook-history "
                                  "dd[data-fact=") + name + "]').textContent;");
  };
  EXPECT_EQ(fact("service"), "used: the step was run");
  EXPECT_TRUE(fact("journal").get<std::string>().starts_with("journal finished, 6 of 6 events"))
      << fact("journal");
  EXPECT_EQ(fact("result"), "succeeded, exit code 0, printed \"Orvex Ruvidir\"");
  EXPECT_EQ(page_->run("return document.getElementById('runbook-run-recovery').dataset.needed;"),
            "no");

  // Execute fails here (a consumed grant; in builds without signing roots, before any read);
  // the panel reads History again on its own.
  const Json executed = page_->run(
      "const before = (P.outcomes.runbookRunHistory || { count: 0 }).count;\n"
      "const r = await act('runbookRunExecute', 'runbook-run-execute');\n"
      "await until(() => P.outcomes.runbookRunHistory.count > before, 30000);\n"
      "return { r, history: P.outcomes.runbookRunHistory };");
  EXPECT_EQ(executed["r"]["ok"], false) << executed;
  EXPECT_EQ(executed["history"]["ok"], true) << executed;

  const Json cancel = page_->run("return await act('runbookRunCancel', 'runbook-run-cancel');");
  EXPECT_EQ(cancel["ok"], false);
  EXPECT_EQ(cancel["error"], "No execution is running.");
}

}  // namespace
}  // namespace e2e
