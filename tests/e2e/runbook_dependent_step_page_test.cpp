// A step that depends on an earlier one, from the window against the local service: step 2 of
// the served revision depends on step 1. Its preparation reads the service's dependency packet
// and reviews it (every earlier result re-verified from its signed evidence); it is refused
// while step 1 has no result, and while step 1's delivered result waits for a reviewer. Once a
// reviewer other than the requester accepts it, step 2 prepares, is granted and runs; a
// stale acceptance refuses it again.
#include <string>

#include "runbook/terminal_runbook_selection.h"
#include "runbook_step_page.h"

namespace e2e {
namespace {

class RunbookDependentStepPage : public RunbookStepPage {
 protected:
  RunbookDependentStepPage() : RunbookStepPage("rbdep-") {}

  void SetUp() override {
    if (!can_dispatch()) GTEST_SKIP() << "built without command signing roots";
    RunbookStepPage::SetUp();
  }

  // The answer to preparing step 2 from the Runbook panel.
  Json prepare_second() {
    page_->run("field('runbook-step', 'step-2'); return true;");
    return page_->run("return await act('runbookPrepare', 'runbook-prepare');");
  }
};

TEST_F(RunbookDependentStepPage, StepTwoWaitsForTheAcceptedResultOfStepOne) {
  // Step 1 is complete as a procedure; step 2 depends on it.
  service_.call("POST", "/__control/runbooks",
                Json{{"steps", Json::array({Json{{"step_id", "step-1"}, {"completion", true}},
                                            Json{{"step_id", "step-2"}}})}});
  signed_in_device();
  if (HasFailure()) return;
  const std::string refusal(terminal_runbook::kRefusal);

  const Json before = prepare_second();
  EXPECT_EQ(before["ok"], false) << before;
  EXPECT_EQ(before["error"], refusal);

  const std::string first = granted_from_page("step-1");
  if (HasFailure()) return;
  const Json ran = execute(first);
  ASSERT_EQ(ran["ok"], true) << ran;
  ASSERT_EQ(ran["value"]["report"]["outcome"], "succeeded") << ran;
  const Json synced = sync(first);
  ASSERT_EQ(synced["ok"], true) << synced;
  ASSERT_TRUE(synced["value"]["process_receipt"].is_object()) << synced;

  // Delivered and receipted, but no reviewer has accepted it.
  const Json unreviewed = prepare_second();
  EXPECT_EQ(unreviewed["ok"], false) << unreviewed;
  EXPECT_EQ(unreviewed["error"], refusal);

  const Json accepted = service_.call("POST", "/__control/runbook-result-acceptance/accept",
                                      Json{{"grant_id", first}, {"reviewer_id", "reviewer-2"}});
  EXPECT_EQ(accepted["acceptance"]["record"]["process_receipt_digest"],
            synced["value"]["process_receipt"]["digest"]);

  const std::string second = granted_from_page("step-2");
  if (HasFailure()) return;
  const Json request = page_->run("return P.state.runbook.prepared.request;");
  EXPECT_EQ(request["source"]["step_id"], "step-2");
  const Json ran_second = execute(second);
  ASSERT_EQ(ran_second["ok"], true) << ran_second;
  EXPECT_EQ(ran_second["value"]["report"]["outcome"], "succeeded") << ran_second;
  EXPECT_EQ(ran_second["value"]["report"]["grant_id"], second);

  // The acceptance turned stale: step 1's result no longer completes it.
  service_.call("POST", "/__control/runbook-result-acceptance/status",
                Json{{"grant_id", first}, {"status", "stale_source"}});
  const Json stale = prepare_second();
  EXPECT_EQ(stale["ok"], false) << stale;
  EXPECT_EQ(stale["error"], refusal);
}

}  // namespace
}  // namespace e2e
