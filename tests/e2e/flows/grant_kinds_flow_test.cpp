// Reviewed commands and runbook steps in one run, in either order, by the pointer and the
// keyboard: each takes its grant under the workspace's grant trust, which the device keeps from
// the first grant on, so whichever runs second reaches its success sentence as the first did;
// also a step approved by one reviewer more than it needs.
#include <array>
#include <ostream>
#include <regex>
#include <string>

#include "commands/commands_config.h"
#include "reviewed_command_flow.h"

namespace e2e {
namespace {

enum class Kind { command, runbook_step };

struct Order {
  const char* name;
  std::array<Kind, 3> kinds;
  friend void PrintTo(const Order& order, std::ostream* out) { *out << order.name; }
};

// A step of the local service's reviewed runbook revision, from the Runbooks area.
class RunbookStepFlow : public ReviewedCommandFlow {
 protected:
  // Read, prepared and submitted.
  void submit_runbook_step() {
    d().go("runbooks");
    d().act("#runbook-read");
    d().act("#runbook-prepare");
    ASSERT_EQ(d().text("#runbook-status"), "Runbook command prepared and signed.");
    d().act("#runbook-submit");
    ASSERT_EQ(d().text("#runbook-status"), "The service verified and kept the runbook command.");
  }

  // The approved step granted and executed.
  void grant_and_execute() {
    d().act("#runbook-grant-prepare");
    ASSERT_EQ(d().text("#runbook-grant-status"), "Grant request prepared and signed.");
    d().act("#runbook-grant-submit");
    const std::string issued = d().text("#runbook-grant-status");
    ASSERT_TRUE(std::regex_match(issued, std::regex("Grant [0-9a-f]{8}… issued at .+\\.")))
        << issued;
    d().act("#runbook-run-execute");
    EXPECT_EQ(d().text("#runbook-run-status"), "The step ran.");
    const std::string used = d().text("#runbook-grant-status");
    EXPECT_TRUE(
        std::regex_match(used, std::regex("Grant [0-9a-f]{8}…, issued at .+, used at .+\\.")))
        << used;
    EXPECT_EQ(d().text("#runbook-run-view dd[data-fact=outcome]"), "succeeded, exit code 0");
    EXPECT_EQ(d().text("#runbook-run-view dd[data-fact=output]"), "\"Orvex Ruvidir\"");
  }
};

class GrantKindsFlow : public RunbookStepFlow, public ::testing::WithParamInterface<Order> {
 protected:
  // Prepared, submitted, approved by a reviewer, granted and executed.
  void run_runbook_step() {
    ASSERT_NO_FATAL_FAILURE(submit_runbook_step());
    d().fill("#runbook-reviewer", "reviewer-7");
    d().act("#runbook-approve");
    ASSERT_EQ(d().text("#runbook-status"), "Approval recorded.");
    ASSERT_NO_FATAL_FAILURE(grant_and_execute());
  }
};

TEST_P(GrantKindsFlow, CommandsAndRunbookStepsRunInOneRunInEitherOrder) {
  if (commands_config::kCommandSigningRoots == "{}")
    GTEST_SKIP() << "built without command signing roots";
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  ASSERT_NO_FATAL_FAILURE(start_terminal());
  for (const Kind kind : GetParam().kinds) {
    SCOPED_TRACE(kind == Kind::command ? "a reviewed command" : "a runbook step");
    if (kind == Kind::command) {
      EXPECT_FALSE(propose_and_run().empty());
    } else {
      ASSERT_NO_FATAL_FAILURE(run_runbook_step());
    }
    if (HasFailure()) return;
  }
  d().expect_no_horizontal_overflow("after commands and runbook steps");
}

// Under scripts/run a stand-in reviewer approves each submitted runbook command at once; a
// person who then approves too, as the reviewer the page offers, adds a second current approval
// to a quorum of one. The grant rests on the quorum, and after a command has run the step runs.
using AddedApprovalFlow = RunbookStepFlow;

TEST_F(AddedApprovalFlow, ACommandThenARunbookStepApprovedBeyondItsQuorum) {
  if (commands_config::kCommandSigningRoots == "{}")
    GTEST_SKIP() << "built without command signing roots";
  service_.call("POST", "/__control/runbook-votes/stand-in", Json{{"enabled", true}});
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  ASSERT_NO_FATAL_FAILURE(start_terminal());
  EXPECT_FALSE(propose_and_run().empty());

  ASSERT_NO_FATAL_FAILURE(submit_runbook_step());
  EXPECT_EQ(d().text("#runbook-approvals"), "1 of 1 approval · quorum met");
  EXPECT_EQ(d().eval("return document.getElementById('runbook-reviewer').value;"), "reviewer-1");
  d().act("#runbook-approve");
  ASSERT_EQ(d().text("#runbook-status"), "Approval recorded.");
  EXPECT_EQ(d().text("#runbook-approvals"), "2 approvals, 1 needed · quorum met");
  const Json votes = d().rows("#runbook-votes");
  ASSERT_EQ(votes.size(), 2u) << votes;
  EXPECT_EQ(votes[0][0], "reviewer-standin");
  EXPECT_EQ(votes[1][0], "reviewer-1");
  EXPECT_EQ(votes[1][2], "current");

  ASSERT_NO_FATAL_FAILURE(grant_and_execute());
  d().expect_no_horizontal_overflow("after a step approved beyond its quorum ran");
}

INSTANTIATE_TEST_SUITE_P(
    Orders, GrantKindsFlow,
    ::testing::Values(Order{"CommandFirst", {Kind::command, Kind::runbook_step, Kind::command}},
                      Order{"RunbookStepFirst",
                            {Kind::runbook_step, Kind::command, Kind::runbook_step}}),
    [](const ::testing::TestParamInfo<Order>& order) { return std::string(order.param.name); });

}  // namespace
}  // namespace e2e
