// A batch of three, by the pointer and the keyboard: three targets added (each a session of its
// own, the terminal keeping its session and still taking keys), the plan's choices explained
// and prepared, the batch frozen and executed, its targets' states as table rows and where it
// stands as a sentence; a second batch, held at its canary's consume request, shown live,
// paused, resumed and cancelled from the page, and shown again after a restart.
#include <regex>

#include "desktop/sign_in_fixture.h"
#include "reviewed_command_flow.h"

namespace e2e {
namespace {

class BatchesFlow : public ReviewedCommandFlow {
 protected:
  // Adds three targets, prepares and freezes the batch.
  void frozen_batch() {
    for (int i = 1; i <= 3; ++i) {
      d().act("#batch-add");
      EXPECT_EQ(d().text("#batch-add-status"),
                "Added target " + std::to_string(i) +
                    ": \u201cOrvex Ruvidir\u201d on a new session, reviewed.");
    }
    const Json rows = d().rows("#batch-proposals");
    ASSERT_EQ(rows.size(), 3u) << rows;
    EXPECT_EQ(rows[0][0], "Canary\nOrvex Ruvidir");
    EXPECT_EQ(rows[1][0], "Small batch\nOrvex Ruvidir");
    EXPECT_EQ(rows[2][0], "Remainder\nOrvex Ruvidir");
    EXPECT_EQ(d().text("#batch-count"), "3 targets: canary 1, small batch 1, remainder 1.");
    EXPECT_EQ(d().text("#batch-flow-next"), "Next: check the plan and press Prepare and sign.");
    d().act("#batch-prepare");
    EXPECT_EQ(d().text("#batch-plan-status"),
              "Prepared and signed: 3 targets (canary 1, small batch 1, remainder 1).");
    const std::string plan = d().text("#batch-plan-facts");
    EXPECT_NE(plan.find("5 seconds a target, 30 seconds a stage, 1 at once"), std::string::npos)
        << plan;
    d().act("#batch-submit");
    const std::string frozen = d().text("#batch-plan-status");
    EXPECT_TRUE(frozen.starts_with("Frozen on the service at ")) << frozen;
    EXPECT_TRUE(frozen.ends_with("; it can no longer change.")) << frozen;
    EXPECT_FALSE(enabled("#batch-add"));
    EXPECT_EQ(d().text("#batch-flow-next"),
              "Next: press Execute; the table follows each target as it runs.");
  }
};

TEST_F(BatchesFlow, ABatchOfThreeRunsBesideTheTerminalAndASecondIsPausedResumedAndCancelled) {
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  ASSERT_NO_FATAL_FAILURE(start_terminal());
  const Json session = d().eval("return window.quillspanPage.state.session.session_id;");
  d().go("batches");
  EXPECT_EQ(d().text("#batch-flow-next"),
            "Next: add at least three targets (Add target); each gets a session of its own.");
  EXPECT_FALSE(enabled("#batch-prepare"));

  ASSERT_NO_FATAL_FAILURE(frozen_batch());
  // The terminal's own asset is offered to be left out, named as such.
  const std::string assets = d().text("#batch-exclusion-list");
  EXPECT_NE(assets.find("(this terminal\u2019s session)"), std::string::npos) << assets;

  d().act("#batch-execute", std::chrono::seconds(90));
  EXPECT_EQ(d().text("#batch-phase"), "Complete: all 3 targets succeeded with the expected output.");
  const Json rows = d().rows("#batch-view");
  ASSERT_EQ(rows.size(), 3u) << rows;
  for (const auto& row : rows) {
    EXPECT_EQ(row[1], "Succeeded with the expected output.") << rows;
    EXPECT_TRUE(std::regex_search(row[2].get<std::string>(), std::regex("^[0-9]{1,2}:[0-9]{2}")))
        << rows;
  }
  EXPECT_TRUE(d().text("#batch-status").starts_with("Finished at ")) << d().text("#batch-status");
  EXPECT_EQ(d().text("#batch-flow-next"),
            "The batch has ended; its targets are in the table. Start a new batch for another run.");
  EXPECT_FALSE(enabled("#batch-execute"));
  EXPECT_FALSE(enabled("#batch-cancel"));
  d().expect_no_horizontal_overflow("after a batch of three");
  d().screenshot("flow-batch.png");

  // The batch never took over the terminal: the page's session is the one it had, and the
  // shell still takes keys.
  EXPECT_EQ(d().eval("return window.quillspanPage.state.session.session_id;"), session);
  ASSERT_NO_FATAL_FAILURE(type_in_terminal("echo after-the-batch\n"));
  d().wait_screen("\nafter-the-batch");
  EXPECT_EQ(d().text("#terminal-status"), "Terminal running.");

  // A second batch whose canary is held at its consume request: live status, pause, resume,
  // cancel. The canary's time limit runs from its grant, so time stands still from Execute
  // until the cancel is recorded, and the consume request is answered only after it.
  d().go("batches");
  d().click("#batch-new");
  d().wait_text("#batch-proposals", "No targets yet; a batch needs at least 3.");
  ASSERT_NO_FATAL_FAILURE(frozen_batch());
  hold_next_answer("consume");
  hold_time();
  d().click("#batch-execute");
  d().wait_text("#batch-phase", "Running the canary stage (stage 1 of 3).");
  d().wait_text("#batch-view", "Granted; being authorized.");
  wait_enabled("#batch-pause");
  d().click("#batch-pause");
  d().wait_text("#batch-status",
                "Pause recorded: targets already running finish, no new target starts.");
  d().wait_text("#batch-phase", "Paused in the canary stage: targets already running finish, no "
                                "new target starts until you resume.");
  wait_enabled("#batch-resume");
  d().click("#batch-resume");
  d().wait_text("#batch-status", "Resumed: the next targets start.");
  d().wait_text("#batch-phase", "Running the canary stage");
  d().click("#batch-cancel");
  d().wait_text("#batch-phase", ": it was cancelled.");
  let_time_go_on();
  release_answers();
  const std::string stopped = d().text("#batch-phase");
  EXPECT_TRUE(std::regex_match(stopped, std::regex("Stopped in the canary stage at .*: it was "
                                                   "cancelled\\.")))
      << stopped;
  d().wait_settled();
  EXPECT_EQ(d().eval("return window.quillspanPage.outcomes.batchControl.ok;"), true);
  EXPECT_FALSE(enabled("#batch-execute"));
  EXPECT_FALSE(enabled("#batch-pause"));
  EXPECT_FALSE(enabled("#batch-resume"));
  EXPECT_FALSE(enabled("#batch-cancel"));
  d().expect_no_horizontal_overflow("after a cancelled batch");

  // After a restart the last frozen batch is shown again, read back from this device's journal.
  ASSERT_NO_FATAL_FAILURE(restart());
  d().go("batches");
  d().wait_text("#batch-phase", "Read back from this device\u2019s journal; it can be viewed, not "
                                "continued.");
  const std::string again = d().text("#batch-phase");
  EXPECT_TRUE(std::regex_match(again, std::regex("Stopped in the canary stage at .*: it was "
                                                 "cancelled\\. Read back from .*")))
      << again;
  EXPECT_EQ(d().rows("#batch-view").size(), 3u);
  EXPECT_FALSE(enabled("#batch-execute"));
  d().act("#batch-status-read");
  EXPECT_TRUE(d().text("#batch-status").starts_with("Status read at ")) << d().text("#batch-status");
  d().expect_no_horizontal_overflow("after a restart");
}

}  // namespace
}  // namespace e2e
