// What the page keeps: after About and back, the account, the device, the session and the
// running terminal (re-attached, its screen and its recording as they were, still taking keys),
// and every area's last results as they were shown; after the application is quit and started
// again, the saved sign-in, the workspace, the device and the session, with a new terminal in
// place of the one that ended with the application; and after the application and its local
// service are both ended and started again, as a person's next run starts them, the same, with
// reviewed commands running as before. A result that a new step makes stale goes.
#include <chrono>
#include <functional>
#include <map>
#include <ranges>

#include "commands/commands_config.h"
#include "flow_test.h"
#include "reviewed_command_flow.h"

namespace e2e {
namespace {

class KeptResultsFlow : public ReviewedCommandFlow {
 protected:
  // What a person sees of each of `selectors`: its rendered text, or for a table its rows.
  Json seen(const std::vector<std::string>& selectors) {
    return d().eval("return Object.fromEntries(" + Json(selectors).dump() +
                    ".map((s) => [s, D.find(s) && D.find(s).querySelector('table') ? D.rows(s)"
                    " : D.text(s)]));");
  }

  void about_and_back() {
    d().click("a[href='/about.html']", WindowDriver::Arrival::leaves);
    ASSERT_TRUE(host().wait_for_page("main", "about"));
    d().click("a[href='/index.html']", WindowDriver::Arrival::leaves);
    ASSERT_TRUE(host().wait_for_page("main", "app"));
  }

  // Runs a runbook step's command up to its issued grant, from Read revision on.
  void grant_runbook_step() {
    d().act("#runbook-read");
    d().act("#runbook-prepare");
    d().act("#runbook-submit");
    d().fill("#runbook-reviewer", "reviewer-7");
    d().act("#runbook-approve");
    d().act("#runbook-grant-prepare");
    d().act("#runbook-grant-submit");
    ASSERT_EQ(d().text("#runbook-grant-status").rfind("Grant ", 0), 0u)
        << d().text("#runbook-grant-status");
  }
};

struct Area {
  const char* id;
  std::function<void()> use;
  // What it shows after that use; each must read the same after About and back, and the first
  // must not be empty.
  std::vector<std::string> shown;
};

TEST_F(KeptResultsFlow, AboutAndBackKeepsEachAreasLastResults) {
  if (commands_config::kCommandSigningRoots == "{}")
    GTEST_SKIP() << "built without command signing roots";
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  ASSERT_NO_FATAL_FAILURE(start_terminal());
  // The account area comes last: its policy answer is in force for a minute only, and the
  // page says so once that has passed, so it is looked at again within that minute.
  const std::vector<Area> areas = {
      {"recordings",
       [this] {
         d().click("#record-consent");
         d().act("#record-start");
         type_in_terminal("echo kept-marker\n");
         d().wait_screen("\nkept-marker");
         d().act("#record-stop");
         d().act("#recordings-list");
         d().fill("#search-query", "kept-marker");
         d().act("#search-run");
       },
       {"#search-matches", "#search-result", "#recordings", "#recordings-status",
        "#recording-status", "#recording-flow-next"}},
      {"commands",
       [this] {
         d().act("#command-propose");
         d().act("#command-run");
         d().act("#command-history");
       },
       {"#command-result", "#command-result-facts", "#command-review", "#command-run-status",
        "#command-list", "#command-history-status", "#command-status", "#command-facts",
        "#command-flow-next"}},
      {"batches",
       [this] { d().act("#batch-add"); },
       {"#batch-proposals", "#batch-add-status", "#batch-count", "#batch-flow-next"}},
      {"runbooks",
       [this] {
         grant_runbook_step();
         d().act("#runbook-run-execute");
       },
       {"#runbook-run-status", "#runbook-title", "#runbook-request", "#runbook-approvals",
        "#runbook-votes", "#runbook-grant", "#runbook-grant-status", "#runbook-status",
        "#runbook-run-view", "#runbook-history", "#runbook-flow-next"}},
      {"audit",
       [this] { d().act("#audit-deliver"); },
       {"#audit-delivery", "#audit-delivery-facts", "#audit-flow-next"}},
      {"ai",
       [this] {
         d().act("#context-recent");
         d().act("#context-build");
       },
       {"#context-preview", "#context-id", "#context-sources", "#context-status",
        "#context-flow-next"}},
      {"providers",
       [this] { d().wait_text("#provider-key", "No key"); },
       {"#provider-status-line", "#provider-key", "#provider-kind", "#provider-flow-next"}},
      {"connections", [this] { d().act("#client-status"); }, {"#clients-status", "#client-table"}},
      {"account",
       [this] { d().act("#policy-sync"); },
       {"#policy-status", "#workspace-status", "#setup-flow-next"}},
  };
  service_.call("POST", "/__control/providers",
                Json{{"registry", Json::parse(R"({"generation":1,"providers":[
                  {"schema_version":1,"provider_id":"vibeproxy","kind":"vibeproxy",
                   "label":"VibeProxy","endpoint":"http://127.0.0.1:8317/v1",
                   "models":[{"model_id":"gpt-5","upstream":"https://api.openai.com/v1",
                   "capabilities":{"stream":true,"json":true,"tools":false}}]}]})")}});
  std::map<std::string, Json> before;
  for (const Area& area : areas) {
    SCOPED_TRACE(area.id);
    d().go(area.id);
    area.use();
    before[area.id] = seen(area.shown);
    const Json& first = before[area.id][area.shown.front()];
    EXPECT_TRUE(first.is_array() ? !first.empty() : first != "") << before[area.id];
  }
  // Left on the Account area; every area is looked at again after About and back, that one
  // first.
  ASSERT_NO_FATAL_FAILURE(about_and_back());
  for (const Area& area : std::views::reverse(areas)) {
    SCOPED_TRACE(area.id);
    d().go(area.id);
    EXPECT_EQ(seen(area.shown), before[area.id]);
  }
  d().expect_no_horizontal_overflow("after About and back");
}

TEST_F(KeptResultsFlow, ANewGrantClearsTheExecutionOfTheGrantBefore) {
  if (commands_config::kCommandSigningRoots == "{}")
    GTEST_SKIP() << "built without command signing roots";
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  d().go("runbooks");
  ASSERT_NO_FATAL_FAILURE(grant_runbook_step());
  d().act("#runbook-run-execute");
  ASSERT_EQ(d().text("#runbook-run-status"), "The step ran.");
  ASSERT_EQ(d().text("#runbook-run-view dd[data-fact=outcome]"), "succeeded, exit code 0");
  d().act("#runbook-audit-sync");
  ASSERT_EQ(d().text("#runbook-audit-status"), "Every observation is delivered.");

  // The step prepared and granted again: Execution and Audit name the new grant and show
  // nothing of the one before (their facts keep their rows, each with no value).
  ASSERT_NO_FATAL_FAILURE(grant_runbook_step());
  const auto blank = [&](const std::string& facts) {
    return d().eval("const values = [...document.querySelectorAll('" + facts +
                    " dd')];\n"
                    "return values.length > 0 && values.every((v) => v.textContent === '\u2014');");
  };
  EXPECT_EQ(d().text("#runbook-run-status"), "");
  EXPECT_EQ(blank("#runbook-run-view"), true) << d().text("#runbook-run-view");
  EXPECT_EQ(blank("#runbook-history"), true) << d().text("#runbook-history");
  EXPECT_EQ(d().text("#runbook-audit-status"), "");
  EXPECT_EQ(blank("#runbook-audit-view"), true) << d().text("#runbook-audit-view");
  EXPECT_TRUE(
      d().text("#runbook-run-about")
          .ends_with("issued, not run yet, valid until " + d().text("#runbook-grant-until")))
      << d().text("#runbook-run-about");
}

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

// The policy as it stands now. The local service signs each policy answer for a minute; with
// its clock 57 seconds behind, an answer has 3 seconds left. While they last the page says the
// policy is in force; then, with nothing clicked, that it is not and what to do, and the setup
// flow wants the policy synchronised again. After a restart the last answer comes back, judged
// against the clock again: the expired one as expired, a fresh one as in force.
TEST_F(FlowTest, ThePolicyIsShownAsItStandsNowAlsoAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  ASSERT_NO_FATAL_FAILURE(start_terminal());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  service_.call("POST", "/__control/policy", Json{{"now", now - 57}});
  d().act("#policy-sync");
  ASSERT_EQ(d().text("#workspace-status"), "Policy synchronized.");
  const std::string current = d().text("#policy-status");
  EXPECT_TRUE(current.starts_with(
      "Revision 1 (trust version 1) is current and in force (policy_current); valid until "))
      << current;
  const std::string until = current.substr(current.find("valid until ") + 12);
  EXPECT_EQ(d().text("#setup-flow-next"),
            "Set up: the terminal runs under a synchronised workspace policy.");

  const std::string ended =
      d().wait_text("#policy-status", "it is not in force now", std::chrono::seconds(20));
  const std::string expected =
      "Revision 1 (trust version 1) was current when synchronised (policy_current), but its "
      "validity ended " +
      until.substr(0, until.size() - 1) +
      ": it is not in force now. Sync policy to read the workspace's policy again (a command, a "
      "runbook step and the AI context's policy check each read it again too, and this line "
      "follows them).";
  EXPECT_EQ(ended, expected);
  EXPECT_EQ(d().text("#setup-flow-next"), "Next: synchronise the workspace policy (Sync policy).");
  EXPECT_EQ(
      d().eval(
          "return [...document.querySelectorAll('#setup-flow li')].map((li) => li.dataset.state);"),
      Json::parse(R"(["done","done","done","done","current"])"));

  restart();
  if (HasFatalFailure()) return;
  EXPECT_EQ(d().wait_text("#policy-status", "it is not in force now"), expected);
  EXPECT_EQ(d().wait_text("#setup-flow-next", "Next: synchronise"),
            "Next: synchronise the workspace policy (Sync policy).");

  // The service's own clock again: a fresh answer, in force after a restart too.
  service_.call("POST", "/__control/policy", Json{{"now", nullptr}});
  d().go("account");
  d().act("#policy-sync");
  ASSERT_EQ(d().text("#workspace-status"), "Policy synchronized.");
  const std::string fresh = d().text("#policy-status");
  EXPECT_TRUE(fresh.starts_with("Revision 1 (trust version 1) is current and in force")) << fresh;
  restart();
  if (HasFatalFailure()) return;
  EXPECT_EQ(d().wait_text("#policy-status", "is current and in force"), fresh);
  d().expect_no_horizontal_overflow("with the policy back after a restart");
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
