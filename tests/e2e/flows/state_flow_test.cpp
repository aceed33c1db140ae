// What the page keeps: after About and back, the account, the device, the session and the
// running terminal (re-attached, its screen and its recording as they were, still taking keys);
// after the application is quit and started again, the saved sign-in, the workspace, the device
// and the session, with a new terminal in place of the one that ended with the application; and
// after the application and its local service are both ended and started again, as a person's
// next run starts them, the same, with reviewed commands running as before.
#include "reviewed_command_flow.h"

namespace e2e {
namespace {

TEST_F(FlowTest, AboutAndBackKeepTheAccountTheWorkspaceAndTheRunningTerminal) {
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  ASSERT_NO_FATAL_FAILURE(start_terminal());
  const std::string device = d().text("#device-id");
  const std::string session = d().text("#session-id");
  d().go("recordings");
  d().click("#record-consent");
  d().act("#record-start");
  ASSERT_NO_FATAL_FAILURE(type_in_terminal("echo before-about\n"));
  d().wait_screen("\nbefore-about");

  d().click("a[href='/about.html']", WindowDriver::Arrival::leaves);
  ASSERT_TRUE(host().wait_for_page("main", "about"));
  d().click("a[href='/index.html']", WindowDriver::Arrival::leaves);
  ASSERT_TRUE(host().wait_for_page("main", "app"));

  EXPECT_EQ(d().text("#account-badge"), "ada@example.test");
  EXPECT_EQ(d().text("#terminal-status"), "Terminal re-attached.");
  d().wait_screen("before-about");
  EXPECT_EQ(d().text("#recording-indicator"), "Recording");
  // The area on show before is on show again.
  EXPECT_EQ(d().eval("return document.documentElement.dataset.area;"), "recordings");
  EXPECT_EQ(d().text("#record-state"), "recording");
  d().go("account");
  EXPECT_EQ(d().text("#device-id"), device);
  EXPECT_EQ(d().text("#session-id"), session);
  EXPECT_EQ(d().eval("return document.getElementById('tenant').value;"), tenant_);

  // The same shell takes keys again; the host still holds one terminal of this workspace.
  ASSERT_NO_FATAL_FAILURE(type_in_terminal("echo after-about\n"));
  d().wait_screen("\nafter-about");
  d().act("#terminal-host");
  EXPECT_EQ(d().text("#terminal-status"), "1 of 16 terminal sessions open.");
  d().go("recordings");
  d().act("#record-stop");
  EXPECT_EQ(d().text("#recording-status"), "Recording stopped and saved.");
  d().expect_no_horizontal_overflow("after About and back");
}

TEST_F(FlowTest, ARestartKeepsTheSignInTheWorkspaceAndOpensANewTerminal) {
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  ASSERT_NO_FATAL_FAILURE(start_terminal());
  const std::string device = d().text("#device-id");
  const std::string session = d().text("#session-id");
  d().go("account");

  restart();
  if (HasFatalFailure()) return;
  EXPECT_EQ(d().text("#account-badge"), "ada@example.test");
  EXPECT_EQ(d().eval("return document.getElementById('tenant').value;"), tenant_);
  EXPECT_EQ(d().eval("return document.documentElement.dataset.area;"), "account");
  EXPECT_EQ(d().text("#account-status"), "Signed in as ada@example.test.");
  EXPECT_EQ(d().text("#device-id"), device);
  // The terminal of the first run ended with it; a new one runs under a new session.
  EXPECT_EQ(d().text("#terminal-status"),
            "A new terminal was started; the one before ended when Quillspan quit.");
  EXPECT_NE(d().text("#session-id"), session);
  ASSERT_NO_FATAL_FAILURE(type_in_terminal("echo after-restart\n"));
  d().wait_screen("\nafter-restart");

  // Closed by the person, it stays closed at the next start; the session is kept.
  d().act("#terminal-close");
  const std::string kept = d().text("#session-id");
  restart();
  if (HasFatalFailure()) return;
  EXPECT_EQ(d().text("#terminal-status"), "No terminal.");
  EXPECT_EQ(d().text("#session-id"), kept);
  EXPECT_EQ(
      d().eval(
          "return [...document.querySelectorAll('#setup-flow li')].map((li) => li.dataset.state);"),
      Json::parse(R"(["done","done","done","current","todo"])"));
  d().expect_no_horizontal_overflow("after a restart");
}

class NextRunFlow : public ReviewedCommandFlow {
 protected:
  NextRunFlow() : ReviewedCommandFlow(ServiceState::kept) {}
};

TEST_F(NextRunFlow, TheNextRunFindsTheUserSignedInWithTheDeviceEnrolledAndATerminal) {
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  ASSERT_NO_FATAL_FAILURE(start_terminal());
  const std::string device = d().text("#device-id");
  EXPECT_FALSE(propose_and_run().empty());
  d().go("account");

  restart_with_service();
  if (HasFatalFailure()) return;
  ASSERT_EQ(d().text("#account-status"), "Signed in as ada@example.test.");
  EXPECT_EQ(d().text("#account-badge"), "ada@example.test");
  EXPECT_EQ(d().eval("return document.getElementById('tenant').value;"), tenant_);
  EXPECT_EQ(d().text("#device-id"), device);
  EXPECT_EQ(d().text("#terminal-status"),
            "A new terminal was started; the one before ended when Quillspan quit.");
  ASSERT_NO_FATAL_FAILURE(type_in_terminal("echo next-run\n"));
  d().wait_screen("\nnext-run");
  // The service still knows the device, its sessions and the workspace's grant trust: a
  // reviewed command runs as it did in the first run.
  EXPECT_FALSE(propose_and_run().empty());
  d().expect_no_horizontal_overflow("in the next run");
  d().screenshot("flow-next-run.png");
}

}  // namespace
}  // namespace e2e
