// A runbook step, by the pointer and the keyboard, while a person's terminal runs: the revision
// read and its step picked; the command prepared, submitted and shown waiting for its approval;
// a grant request refused until a reviewer's vote stands, then prepared and issued; the grant
// carried into Execution and Audit with its device and reviewed command (nothing typed but a
// reviewer's name), executed, its history read, its record synced to the audit trail twice (the
// second answered with the receipt the service holds); the receipt carried into Compensation,
// whose step is picked with the keyboard; after a restart the grant is still there. Each
// outcome is read as a person reads it: sentences, facts, a table row. The runbook works on a
// session of its own: the terminal keeps its session and runs on. Lines tell of the past as
// past: the grant's issue says when, and once Execute used the grant, says so; the step's own
// policy synchronisation brings the account's policy line, which had run out, back in force.
// An approval whose time passes is counted no more and the grant waits for a new one; a grant
// the service no longer holds (it started from a clean world) is shown so and not executed.
#include <regex>
#include <string>

#include "commands/commands_config.h"
#include "flow_test.h"

namespace e2e {
namespace {

bool can_dispatch() { return commands_config::kCommandSigningRoots != "{}"; }

TEST_F(FlowTest, ARunbookStepFromItsRevisionThroughExecutionToTheAuditTrail) {
  if (!can_dispatch()) GTEST_SKIP() << "built without command signing roots";
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  ASSERT_NO_FATAL_FAILURE(start_terminal());
  ASSERT_NO_FATAL_FAILURE(sync_policy_that_runs_out());
  const Json session = d().eval("return window.quillspanPage.state.session.session_id;");
  ASSERT_TRUE(session.is_string());

  d().go("runbooks");
  EXPECT_EQ(d().text("#runbook-flow-next"),
            "Next: read the runbook revision and pick a step (Read revision).");

  // Nothing to audit yet: the card says what it wants.
  d().act("#runbook-audit-sync");
  EXPECT_EQ(d().text("#runbook-audit-status"),
            "Name a runbook grant by its id (a UUID, as the grant was issued).");

  d().act("#runbook-read");
  EXPECT_EQ(d().text("#runbook-status"),
            "Read \"Restart the edge cache\": 2 steps. Pick a step and its command, then Prepare.");
  EXPECT_EQ(d().text("#runbook-title"), "Restart the edge cache, revision 1 (reviewed), 2 steps");
  EXPECT_EQ(d().eval("return document.getElementById('runbook-step').selectedOptions[0].text;"),
            "Step 2 (step-2)");

  d().act("#runbook-prepare");
  EXPECT_EQ(d().text("#runbook-status"), "Runbook command prepared and signed.");
  EXPECT_EQ(d().text("#runbook-request"),
            "Step 2 (step-2), command 1, printing \"Orvex Ruvidir\"; signed by this device.");
  EXPECT_EQ(d().text("#runbook-flow-next"),
            "Next: submit the signed command to the service (Submit).");

  d().act("#runbook-submit");
  EXPECT_EQ(d().text("#runbook-status"), "The service verified and kept the runbook command.");
  EXPECT_EQ(d().text("#runbook-approvals"), "0 of 1 approval · 1 more approval needed");
  EXPECT_EQ(d().text("#runbook-votes"), "No reviewer has voted yet.");
  EXPECT_TRUE(d().text("#runbook-flow-next").starts_with("Next: wait for the approvals it needs"))
      << d().text("#runbook-flow-next");

  // Without a vote the grant request is not asked for: the page says what the command lacks
  // and what to do; the reviewer's vote mends it and the error goes.
  d().act("#runbook-grant-prepare");
  EXPECT_EQ(d().text("#runbook-grant-status"),
            "The command has 0 of 1 approval · 1 more approval needed: wait for a reviewer's vote "
            "(Refresh approvals) or record one (Approve), then prepare the grant request.");
  d().fill("#runbook-reviewer", "reviewer-7");
  d().act("#runbook-approve");
  EXPECT_EQ(d().text("#runbook-status"), "Approval recorded.");
  EXPECT_EQ(d().text("#runbook-approvals"), "1 of 1 approval · quorum met");
  const Json votes = d().rows("#runbook-votes");
  ASSERT_EQ(votes.size(), 1u) << votes;
  EXPECT_EQ(votes[0][0], "reviewer-7");
  EXPECT_EQ(votes[0][1], "approve");
  EXPECT_EQ(votes[0][2], "current");
  EXPECT_EQ(d().text("#runbook-flow-next"),
            "Next: prepare the grant request (Prepare grant request, under Grant).");
  EXPECT_EQ(d().eval("return document.getElementById('runbook-grant-panel').dataset.next;"), "yes");

  d().act("#runbook-grant-prepare");
  EXPECT_EQ(d().text("#runbook-grant-status"), "Grant request prepared and signed.");
  d().act("#runbook-grant-submit");
  const std::string issued = d().text("#runbook-grant-status");
  std::smatch m;
  // The grant by its short id; the Grant fact above it copies it whole.
  ASSERT_TRUE(std::regex_match(issued, m, std::regex("Grant ([0-9a-f]{8})… issued at (.+)\\.")))
      << issued;
  const std::string issued_at = m[2];
  const Json whole = d().eval("return document.querySelector('#runbook-grant .copy').dataset.copy;");
  ASSERT_TRUE(whole.is_string() && std::regex_match(whole.get<std::string>(),
                                                    std::regex("[0-9a-f-]{36}")))
      << whole;
  const std::string grant = whole.get<std::string>();
  EXPECT_EQ(grant.substr(0, 8), m[1]);
  EXPECT_EQ(d().text("#runbook-grant"), grant.substr(0, 8) + "…");
  EXPECT_NE(d().text("#runbook-grant-until"), "—");
  EXPECT_EQ(d().text("#runbook-flow-next"),
            "Next: run the granted step (Execute, under Execution).");

  // The grant goes on to Execution and Audit with its device and command.
  EXPECT_EQ(d().eval("return document.getElementById('runbook-run-grant').value;"), grant);
  EXPECT_EQ(d().eval("return document.getElementById('runbook-audit-grant').value;"), grant);
  EXPECT_TRUE(d().text("#runbook-run-about")
                  .starts_with("Step 2 (step-2), command 1 on this device · issued, not run yet, "
                               "valid until "))
      << d().text("#runbook-run-about");

  // The policy line of the Account card ran out meanwhile.
  d().go("account");
  d().wait_text("#policy-status", "it is not in force now", std::chrono::seconds(20));
  d().go("runbooks");

  d().act("#runbook-run-execute");
  EXPECT_EQ(d().text("#runbook-run-status"), "The step ran.");
  EXPECT_EQ(d().text("#runbook-run-view dd[data-fact=outcome]"), "succeeded, exit code 0");
  EXPECT_EQ(d().text("#runbook-run-view dd[data-fact=output]"), "\"Orvex Ruvidir\"");
  EXPECT_EQ(d().text("#runbook-run-about"),
            "Step 2 (step-2), command 1 on this device · used: the step was run");
  // Beside the step's result, the grant's line says it was issued then and used since.
  const std::string used = d().text("#runbook-grant-status");
  const std::string lead =
      "Grant " + grant.substr(0, 8) + "…, issued at " + issued_at + ", used at ";
  EXPECT_TRUE(used.starts_with(lead) && used.ends_with(".") && used.size() > lead.size() + 1)
      << used;
  d().screenshot("flow-runbook-executed.png");
  // The step synchronised the policy itself; the account's line shows what stands now.
  d().go("account");
  const std::string policy = d().text("#policy-status");
  EXPECT_TRUE(policy.starts_with("Revision 1 (trust version 1) is current and in force")) << policy;
  EXPECT_EQ(d().text("#workspace-status"), "Policy synchronized.");
  d().go("runbooks");

  d().act("#runbook-run-history");
  EXPECT_EQ(d().text("#runbook-history-status"), "History read.");
  EXPECT_EQ(d().text("#runbook-history dd[data-fact=service]"), "used: the step was run");
  EXPECT_TRUE(d().text("#runbook-history dd[data-fact=journal]")
                  .starts_with("journal finished, 6 of 6 events, last "))
      << d().text("#runbook-history dd[data-fact=journal]");
  EXPECT_EQ(d().text("#runbook-history dd[data-fact=result]"),
            "succeeded, exit code 0, printed \"Orvex Ruvidir\"");
  EXPECT_EQ(d().text("#runbook-flow-next"),
            "Next: send the step's record to the audit trail (Sync, under Audit of the step).");

  // The audit sync: the error of the first try is gone.
  d().act("#runbook-audit-sync");
  EXPECT_EQ(d().text("#runbook-audit-status"), "Every observation is delivered.");
  EXPECT_EQ(d().text("#runbook-audit-view dd[data-fact=delivered]"), "6 of 6 observations");
  EXPECT_EQ(d().text("#runbook-audit-view dd[data-fact=this-sync]"), "6 accepted, 0 duplicates");
  const std::string receipt = d().text("#runbook-audit-view dd[data-fact=receipt]");
  EXPECT_TRUE(receipt.starts_with("receipted ")) << receipt;
  EXPECT_EQ(d().text("#runbook-flow-next"), "The step ran and its record is in the audit trail.");

  // A second sync has nothing to deliver; the outcome is answered with the receipt held.
  d().act("#runbook-audit-sync");
  EXPECT_EQ(d().text("#runbook-audit-view dd[data-fact=this-sync]"), "0 accepted, 0 duplicates");
  EXPECT_EQ(d().text("#runbook-audit-view dd[data-fact=receipt]"), "already " + receipt);

  // A compensation of the step would name this grant and its receipt.
  EXPECT_EQ(d().eval("return document.getElementById('runbook-grant-id').value;"), grant);
  const Json digest = d().eval("return document.getElementById('runbook-receipt-digest').value;");
  ASSERT_TRUE(digest.is_string());
  EXPECT_EQ(digest.get<std::string>().size(), 64u) << digest;

  // A compensation: the compensating step picked with the keyboard (from Read revision, Tab to
  // the step, the one above it), prepared against the executed grant and its receipt, and
  // submitted.
  d().click("#runbook-read");
  d().press("Tab");
  d().press("Up");
  d().wait_text("#runbook-compensation-step", "Compensating with Step 1 (step-1), command 1.");
  EXPECT_EQ(d().text("#runbook-flow-next"),
            "Next: prepare and sign the picked step command (Prepare).");
  d().act("#runbook-compensation-prepare");
  EXPECT_EQ(d().text("#runbook-compensation-status"),
            "Compensation command prepared and signed. Submit it under Step and approval.");
  EXPECT_EQ(d().text("#runbook-request"),
            "Compensation: Step 1 (step-1), command 1, printing \"Orvex Ruvidir\"; signed by this "
            "device.");
  d().act("#runbook-submit");
  EXPECT_EQ(d().text("#runbook-status"), "The service verified and kept the runbook command.");
  EXPECT_EQ(d().text("#runbook-approvals"), "0 of 1 approval · 1 more approval needed");

  // The person's terminal kept its session and runs on.
  EXPECT_EQ(d().eval("return window.quillspanPage.state.session.session_id;"), session);
  EXPECT_EQ(d().eval("return window.quillspanPage.terminal.closed;"), false);
  EXPECT_NE(d().text("#runbook-session"), "—");
  EXPECT_FALSE(d().text("#runbook-session").starts_with(session.get<std::string>().substr(0, 8)));

  d().expect_no_horizontal_overflow("after a runbook step ran and was audited");
  d().screenshot("flow-runbook.png");

  // After a restart the grant is still there to read and audit, with where it stands now.
  restart();
  d().go("runbooks");
  d().wait_text("#runbook-run-about", "used: the step was run");
  EXPECT_EQ(d().text("#runbook-run-about"),
            "Step 2 (step-2), command 1 on this device · used: the step was run");
  EXPECT_EQ(d().eval("return document.getElementById('runbook-audit-grant').value;"), grant);
  EXPECT_EQ(d().eval("return document.getElementById('runbook-receipt-digest').value;"), digest);
  d().act("#runbook-run-history");
  EXPECT_EQ(d().text("#runbook-history dd[data-fact=result]"),
            "succeeded, exit code 0, printed \"Orvex Ruvidir\"");
  d().expect_no_horizontal_overflow("after a restart");
}

// Where the controls of the Runbooks area stand in the panel's content.
Json runbook_controls(WindowDriver& d) {
  return d.eval(
      "const p = document.getElementById('area-panel').getBoundingClientRect().top -\n"
      "  document.getElementById('area-panel').scrollTop;\n"
      "return ['runbook-approve', 'runbook-approvals-read', 'runbook-grant-prepare',\n"
      "  'runbook-grant-submit', 'runbook-run-execute', 'runbook-audit-sync'].map((id) =>\n"
      "  document.getElementById(id).getBoundingClientRect().top - p);");
}

// A reviewer's vote holds for a time (the service's clock is set back as it is cast, so it
// expires within a minute): once it has passed, with nothing clicked, the vote reads as expired,
// the tally goes without it, the flow is back at the approvals with a sentence saying what to do,
// and the grant request prepared under it is dropped; Prepare grant request then says what to do
// instead of asking; the service says the same once its approvals are read again; the same
// reviewer approves again and the grant is issued.
TEST_F(FlowTest, AnApprovalThatExpiresIsCountedNoMoreAndTheGrantWaitsForANewOne) {
  if (!can_dispatch()) GTEST_SKIP() << "built without command signing roots";
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  d().go("runbooks");
  d().act("#runbook-read");
  d().act("#runbook-prepare");
  d().act("#runbook-submit");
  ASSERT_EQ(d().text("#runbook-approvals"), "0 of 1 approval · 1 more approval needed");

  // Cast 255 seconds in the service's past: it lasts 45 seconds more.
  d().fill("#runbook-reviewer", "reviewer-7");
  policy_clock_behind(255);
  d().act("#runbook-approve");
  policy_clock_behind(0);
  ASSERT_EQ(d().text("#runbook-status"), "Approval recorded.");
  ASSERT_EQ(d().text("#runbook-approvals"), "1 of 1 approval · quorum met");
  const Json cast = d().rows("#runbook-votes");
  ASSERT_EQ(cast.size(), 1u) << cast;
  EXPECT_EQ(cast[0][2], "current");
  const std::string expires = cast[0][4];
  d().act("#runbook-grant-prepare");
  ASSERT_EQ(d().text("#runbook-grant-status"), "Grant request prepared and signed.");
  ASSERT_NE(d().text("#runbook-grant-request"), "—");
  const Json before = runbook_controls(d());

  const std::string lapsed = "The approval by reviewer-7 expired at " + expires + "; ";
  EXPECT_EQ(
      d().wait_text("#runbook-status", lapsed, std::chrono::seconds(90)),
      lapsed + "approve again (Approve), or Refresh approvals once a reviewer has voted again.");
  EXPECT_EQ(d().text("#runbook-approvals"), "0 of 1 approval · 1 more approval needed");
  const Json gone = d().rows("#runbook-votes");
  ASSERT_EQ(gone.size(), 1u) << gone;
  EXPECT_EQ(gone[0][0], "reviewer-7");
  EXPECT_EQ(gone[0][2], "expired");
  EXPECT_EQ(
      d().text("#runbook-flow-next"),
      "Next: wait for the approvals it needs (Refresh approvals), or record a reviewer's vote "
      "(Approve).");
  EXPECT_EQ(d().eval("return document.getElementById('runbook-panel').dataset.next;"), "yes");
  EXPECT_EQ(d().eval("return document.getElementById('runbook-grant-panel').dataset.next;"), "no");
  EXPECT_EQ(d().text("#runbook-grant-request"), "—");
  EXPECT_EQ(d().text("#runbook-grant-status"),
            "The approvals this grant request rested on have expired; prepare it again once they "
            "stand.");
  EXPECT_EQ(runbook_controls(d()), before) << "the lines told of the expiry moved the controls";
  d().expect_no_horizontal_overflow("with an approval expired");
  d().screenshot("flow-runbook-approval-expired.png");

  // Nothing is asked of the service with the quorum gone: no request to submit, and none made.
  const auto requests = [&] {
    return service_.call("GET", "/__control/runbook-grants/log", std::nullopt)["refused"].size() +
           service_.call("GET", "/__control/runbook-grants/log", std::nullopt)["issued"].size();
  };
  const std::size_t asked = requests();
  d().act("#runbook-grant-submit");
  EXPECT_EQ(d().text("#runbook-grant-status"), "Prepare a grant request first.");
  d().act("#runbook-grant-prepare");
  EXPECT_EQ(d().text("#runbook-grant-status"),
            lapsed + "approve again (Approve), then prepare the grant request.");
  EXPECT_EQ(requests(), asked);

  // The service reports the vote expired too, and says what to do; the same reviewer approves
  // again, in place of the vote that expired.
  d().act("#runbook-approvals-read");
  EXPECT_EQ(
      d().text("#runbook-status"),
      lapsed + "approve again (Approve), or Refresh approvals once a reviewer has voted again.");
  EXPECT_EQ(d().rows("#runbook-votes")[0][2], "expired");
  EXPECT_EQ(d().text("#runbook-approvals"), "0 of 1 approval · 1 more approval needed");
  d().act("#runbook-approve");
  EXPECT_EQ(d().text("#runbook-status"), "Approval recorded.");
  EXPECT_EQ(d().text("#runbook-approvals"), "1 of 1 approval · quorum met");
  const Json again = d().rows("#runbook-votes");
  ASSERT_EQ(again.size(), 1u) << again;
  EXPECT_EQ(again[0][0], "reviewer-7");
  EXPECT_EQ(again[0][2], "current");
  d().act("#runbook-grant-prepare");
  EXPECT_EQ(d().text("#runbook-grant-status"), "Grant request prepared and signed.");
  d().act("#runbook-grant-submit");
  EXPECT_TRUE(d().text("#runbook-grant-status").starts_with("Grant "))
      << d().text("#runbook-grant-status");
  EXPECT_EQ(d().text("#runbook-flow-next"),
            "Next: run the granted step (Execute, under Execution).");
}

// A grant holds for a time (issued with the service's clock set back, so that it expires within a
// minute): once that has passed unused, with nothing clicked, the Execution card reads it as
// expired, the Grant card says what to do and the flow is back at the grant request; Execute
// refuses it without asking the service, and a new grant request gets a grant that runs.
TEST_F(FlowTest, AGrantLeftUnusedPastItsTimeReadsExpiredAndIsNotExecuted) {
  if (!can_dispatch()) GTEST_SKIP() << "built without command signing roots";
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  d().go("runbooks");
  for (const char* step : {"#runbook-read", "#runbook-prepare", "#runbook-submit"}) d().act(step);
  d().fill("#runbook-reviewer", "reviewer-7");
  d().act("#runbook-approve");
  d().act("#runbook-grant-prepare");
  policy_clock_behind(255);
  d().act("#runbook-grant-submit");
  policy_clock_behind(0);
  ASSERT_TRUE(d().text("#runbook-grant-status").starts_with("Grant "))
      << d().text("#runbook-grant-status");
  ASSERT_NE(d().text("#runbook-run-about").find("issued, not run yet, valid until"),
            std::string::npos)
      << d().text("#runbook-run-about");
  const Json before = runbook_controls(d());

  const std::string expired = "This grant expired at ";
  const std::string said =
      d().wait_text("#runbook-grant-status", expired, std::chrono::seconds(90));
  EXPECT_TRUE(said.ends_with(
      " before it was used, so it cannot be executed: prepare and submit a new grant request "
      "(Grant), approving the command again first if its approvals have expired too."))
      << said;
  EXPECT_NE(d().text("#runbook-run-about").find("expired before it was used (valid until"),
            std::string::npos)
      << d().text("#runbook-run-about");
  EXPECT_NE(d().eval("return document.querySelector('#runbook-grants option').label;")
                .get<std::string>()
                .find(", expired"),
            std::string::npos);
  EXPECT_EQ(d().text("#runbook-flow-next"),
            "Next: prepare the grant request (Prepare grant request, under Grant).");
  EXPECT_EQ(runbook_controls(d()), before) << "the lines told of the expiry moved the controls";
  d().expect_no_horizontal_overflow("with a grant expired");
  d().screenshot("flow-runbook-grant-expired.png");

  d().act("#runbook-run-execute");
  EXPECT_EQ(d().text("#runbook-run-status"), said);
  EXPECT_EQ(
      service_.call("GET", "/__control/runbook-execution/log", std::nullopt)["consumes"].size(),
      0u);
  // The service reports it expired too.
  d().act("#runbook-run-history");
  EXPECT_EQ(d().text("#runbook-history-status"), "History read.");
  EXPECT_NE(d().text("#runbook-run-about").find("expired before it was used"), std::string::npos)
      << d().text("#runbook-run-about");

  // A new grant, under the approval that still stands, runs.
  d().act("#runbook-grant-prepare");
  ASSERT_EQ(d().text("#runbook-grant-status"), "Grant request prepared and signed.");
  d().act("#runbook-grant-submit");
  EXPECT_TRUE(d().text("#runbook-grant-status").starts_with("Grant "))
      << d().text("#runbook-grant-status");
  EXPECT_EQ(d().text("#runbook-flow-next"),
            "Next: run the granted step (Execute, under Execution).");
  d().act("#runbook-run-execute");
  EXPECT_EQ(d().text("#runbook-run-status"), "The step ran.");
}

// A service started from a clean world (`scripts/run --clean`) knows nothing it issued before:
// the page says the saved sign-in was refused, and of the grant it remembers from then, that the
// service no longer holds it: not filled in under Execution and Audit (so not offered as the step
// to take), marked so among the grants offered, and refused by Execute when named by hand.
class CleanWorldFlow : public FlowTest {
 protected:
  CleanWorldFlow() : FlowTest(ServiceState::kept) {}
};

TEST_F(CleanWorldFlow, AGrantOfTheEarlierWorldIsShownAsUnknownAndNotExecuted) {
  if (!can_dispatch()) GTEST_SKIP() << "built without command signing roots";
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  d().go("runbooks");
  for (const char* step : {"#runbook-read", "#runbook-prepare", "#runbook-submit"}) d().act(step);
  d().fill("#runbook-reviewer", "reviewer-7");
  d().act("#runbook-approve");
  d().act("#runbook-grant-prepare");
  d().act("#runbook-grant-submit");
  const std::string issued = d().text("#runbook-grant-status");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(issued, m, std::regex("Grant ([0-9a-f]{8})… issued at .+\\.")))
      << issued;
  const std::string grant =
      d().eval("return document.getElementById('runbook-run-grant').value;").get<std::string>();
  ASSERT_TRUE(grant.starts_with(m[1].str())) << grant;
  const std::string device =
      d().eval("return window.quillspanPage.state.device.device_id;").get<std::string>();
  ASSERT_TRUE(
      d().text("#runbook-run-about").starts_with("Step 2 (step-2), command 1 on this device"))
      << d().text("#runbook-run-about");
  d().screenshot("flow-runbook-grant-before-clean.png");

  restart_with_clean_service();
  if (HasFatalFailure()) return;
  // The clean service refused the saved sign-in, and the page says so; signed in again, on a
  // newly enrolled device.
  d().go("account");
  EXPECT_EQ(d().text("#account-status"),
            "Not signed in: the service refused the sign-in saved for ada@example.test, so "
            "Quillspan removed it (a service started from a clean world, as scripts/run --clean "
            "starts it, knows no sign-in from before). Sign in again; the steps above say what "
            "follows.");
  d().screenshot("flow-sign-in-refused-after-clean.png");
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(use_workspace());
  d().act("#enroll");
  ASSERT_EQ(d().text("#workspace-status"), "Device enrolled.");
  ASSERT_NE(d().eval("return window.quillspanPage.state.device.device_id;"), device);

  d().go("runbooks");
  // The line as read, its spaces as they fall where the device id's box breaks it.
  const auto line = [](std::string text) {
    return std::regex_replace(text, std::regex("\\s+"), " ");
  };
  const std::string gone = line(
      d().wait_text("#runbook-run-about", "not held by the service now", std::chrono::seconds(20)));
  EXPECT_EQ(gone, "The grant remembered from before, " + grant.substr(0, 8) +
                      "… for Step 2 (step-2), command 1, is not held by the service now (it forgot "
                      "what it issued before), so it is not filled in: prepare the step again and "
                      "request a new grant.");
  EXPECT_EQ(d().eval("return document.getElementById('runbook-run-grant').value;"), "");
  EXPECT_EQ(d().eval("return document.getElementById('runbook-audit-grant').value;"), "");
  // Execute does not look like the step to take while no grant that can run is named.
  const std::string quiet =
      "return document.getElementById('runbook-run-execute').classList.contains('quiet');";
  EXPECT_EQ(d().eval(quiet), true);
  EXPECT_EQ(line(d().text("#runbook-audit-about")), gone);
  EXPECT_NE(d().eval("return document.querySelector('#runbook-grants option').label;")
                .get<std::string>()
                .find(", not held by the service"),
            std::string::npos);
  d().screenshot("flow-runbook-grant-after-clean.png");

  // Named by hand, it reads as one the service does not hold, and Execute refuses it.
  d().fill("#runbook-run-grant", grant);
  d().press("Tab");
  const std::string about = line(
      d().wait_text("#runbook-run-about", "so it cannot be executed", std::chrono::seconds(20)));
  EXPECT_EQ(about, "Step 2 (step-2), command 1 on device " + device.substr(0, 8) +
                       "… · not held by the service now, so it cannot be executed");
  EXPECT_EQ(d().eval(quiet), true);
  d().act("#runbook-run-execute");
  EXPECT_EQ(d().text("#runbook-run-status"),
            "The service no longer holds this grant (it forgot what it issued before), so it "
            "cannot be executed: prepare the step again and request a new grant.");
  EXPECT_EQ(
      service_.call("GET", "/__control/runbook-execution/log", std::nullopt)["consumes"].size(),
      0u);
  d().expect_no_horizontal_overflow("with a grant of an earlier world");
}

}  // namespace
}  // namespace e2e
