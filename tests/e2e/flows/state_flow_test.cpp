// What the page keeps: after About and back, the account, the device, the session and the
// running terminal (re-attached, its screen and its recording as they were, still taking keys),
// and every area's last results as they were shown; after the application is quit and started
// again, the saved sign-in, the workspace, the device and the session, with a new terminal in
// place of the one that ended with the application; and after the application and its local
// service are both ended and started again, as a person's next run starts them, the same, with
// reviewed commands running as before. A result that a new step makes stale goes.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <ranges>
#include <string>
#include <vector>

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
  // The account area's policy answer is in force for a minute only, and the page says so once
  // that has passed; it is synchronised ahead, so it still holds when looked at again.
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
       [this] { sync_policy_ahead(); },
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

// Every area as a person leaves it before About: after steps that went well, after a cancel,
// after a step the application refused. Whatever each area shows then (its rendered text, and
// each control shown: what a field holds, a box ticked, a button usable and its label, a flow's
// step done or to do, a line said as an error) it shows again after About and back.
class AboutAndBackFlow : public KeptResultsFlow, public ::testing::WithParamInterface<std::string> {
 protected:
  // The state the areas are left in: "done", "cancelled" or "refused".
  static std::string left() { return GetParam(); }

  // Everything a person sees of the area on show. What a password field holds is never kept
  // (it is a secret), so it is not looked at.
  Json area_seen() {
    return d().eval(R"JS(
const area = document.getElementById('area-' + document.documentElement.dataset.area);
const state = (e) => {
  if (e.matches('input[type=checkbox], input[type=radio]')) return e.checked;
  if (e.matches('input[type=password]')) return null;
  if (e.matches('input, select, textarea')) return e.value;
  return e.innerText;
};
return {
  text: area.innerText,
  controls: [...area.querySelectorAll('input, select, textarea, button, .flow li, [data-state]')]
    .filter((e) => D.shown(e))
    .map((e) => [D.describe(e), state(e), e.disabled ?? null, e.dataset.state ?? null]),
};)JS");
  }

  // Gives this terminal Personal AI with the stand-in's first model (one Save).
  void connect_personal_ai() {
    d().act("#personal-select");
    d().fill("#personal-endpoint", "http://127.0.0.1:" +
                                       std::to_string(personal_provider_.port()) + "/v1");
    d().act("#personal-discover");
    d().act("#personal-save");
    ASSERT_EQ(d().text("#personal-status"), "Connection saved.");
  }

  // A line typed into the terminal, recorded, and the recording stopped (Recordings).
  void record_a_line() {
    d().click("#record-consent");
    d().act("#record-start");
    type_in_terminal("echo left-marker\n");
    d().wait_screen("\nleft-marker");
    d().act("#record-stop");
  }

  // A command proposed and run once (Commands), then `fault` queued for the service's next
  // answer on its route.
  void run_once_then(const Json& fault) {
    d().act("#command-propose");
    d().act("#command-run");
    service_.call("POST", "/__control/commands/faults", Json{{"faults", Json::array({fault})}});
  }

  // Whether the status line reads as an error.
  void expect_refused(const std::string& line) {
    EXPECT_EQ(d().eval("return document.querySelector(" + Json(line).dump() +
                       ").dataset.state;"),
              "err")
        << line << ": " << d().text(line);
  }

  struct Step {
    const char* area;
    std::function<void(AboutAndBackFlow&)> use;
  };
  static std::vector<Step> steps();

  test_support::LocalService personal_provider_{"personal_provider.js"};
};

std::vector<AboutAndBackFlow::Step> AboutAndBackFlow::steps() {
  using T = AboutAndBackFlow;
  if (left() == "done") {
    return {
        {"recordings",
         [](T& t) {
           t.record_a_line();
           t.d().act("#recordings-list");
           t.d().fill("#search-query", "left-marker");
           t.d().act("#search-run");
         }},
        {"commands",
         [](T& t) {
           t.d().act("#command-propose");
           t.d().act("#command-run");
         }},
        {"batches", [](T& t) { t.d().act("#batch-add"); }},
        {"runbooks", [](T& t) { t.d().act("#runbook-read"); }},
        {"audit", [](T& t) { t.d().act("#audit-deliver"); }},
        {"ai",
         [](T& t) {
           t.d().act("#context-recent");
           t.d().act("#context-build");
           ASSERT_NO_FATAL_FAILURE(t.connect_personal_ai());
           t.d().act("#personal-preview");
           t.d().act("#personal-send");
           ASSERT_TRUE(t.d().text("#personal-status").starts_with("Answer received"))
               << t.d().text("#personal-status");
         }},
        {"providers",
         [](T& t) {
           t.d().wait_text("#provider-key", "No key");
           t.d().act("#provider-status");
         }},
        {"connections", [](T& t) { t.d().act("#client-status"); }},
        // Its policy answer is in force for a minute only: synchronised ahead.
        {"account", [](T& t) { t.sync_policy_ahead(); }},
    };
  }
  if (left() == "cancelled") {
    return {
        {"recordings",
         [](T& t) {
           t.record_a_line();
           t.d().fill("#export-passphrase", "correct horse battery staple");
           t.d().act("#export");  // the save dialog cancelled
           ASSERT_EQ(t.d().text("#export-status"), "Export cancelled: nothing was saved.");
         }},
        {"commands",
         [](T& t) {
           // A run that went well, then one cancelled while its grant is asked for: the service
           // answers the grant request only once the cancel is recorded.
           t.run_once_then(Json{{"route", "grant"}, {"hold", true}});
           const Json cancels = t.d().eval(
               "return (window.quillspanPage.outcomes.cancelCommand || { count: 0 }).count;");
           t.d().click("#command-run");
           t.wait_enabled("#command-cancel");
           t.d().click("#command-cancel");
           t.d().eval("await until(() => (window.quillspanPage.outcomes.cancelCommand || "
                      "{ count: 0 }).count > " + cancels.dump() + ");\nreturn true;");
           t.release_answers();
           t.d().wait_settled();
           ASSERT_NE(t.d().text("#command-run-status"), "Command ran.");
         }},
        {"ai",
         [](T& t) {
           t.d().act("#context-recent");
           t.d().act("#context-pin");  // the open dialog cancelled
           ASSERT_EQ(t.d().text("#context-status"), "No document chosen.");
           ASSERT_NO_FATAL_FAILURE(t.connect_personal_ai());
           t.d().act("#personal-preview");
           t.d().act("#personal-cancel");
           ASSERT_EQ(t.d().text("#personal-status"), "Cancelled.");
         }},
        {"providers",
         [](T& t) {
           t.d().wait_text("#provider-key", "No key");
           t.d().act("#provider-import");  // the key's dialog cancelled
         }},
        {"connections",
         [](T& t) {
           t.d().act("#service-connect");  // the token's dialog cancelled
           t.d().act("#export-plan");      // the save dialog cancelled
         }},
        // The policy answer a command read is in force for a minute only: synchronised ahead.
        {"account", [](T& t) { t.sync_policy_ahead(); }},
    };
  }
  return {
      {"recordings",
       [](T& t) {
         t.d().act("#record-start");  // no consent
         t.expect_refused("#recording-status");
       }},
      {"commands",
       [](T& t) {
         // A run that went well, then one the service's review refuses to start.
         t.run_once_then(Json{{"route", "revision"}, {"status", 500}});
         t.d().act("#command-run");
         t.expect_refused("#command-run-status");
       }},
      {"batches",
       [](T& t) {
         for (int i = 0; i < 3; ++i) t.d().act("#batch-add");
         t.d().fill("#batch-timeout", "1");  // under the least time a stage may have
         t.d().act("#batch-prepare");
         t.expect_refused("#batch-plan-status");
       }},
      {"runbooks",
       [](T& t) {
         t.d().act("#runbook-approve");  // nothing submitted to approve
         t.expect_refused("#runbook-status");
       }},
      {"ai",
       [](T& t) {
         t.d().act("#context-build");  // no evidence
         t.expect_refused("#context-status");
         ASSERT_NO_FATAL_FAILURE(t.connect_personal_ai());
         t.d().fill("#personal-question", "");
         t.d().act("#personal-preview");
         t.expect_refused("#personal-status");
       }},
      {"connections",
       [](T& t) {
         // Grafana, picked with the keyboard, at an address that is not HTTPS.
         t.d().click("#service-source-label");
         for (int i = 0; i < 3; ++i) t.d().press("Down");
         t.d().wait_text("#service-flow-next", "Grafana");
         t.d().wait_settled();
         t.d().fill("#service-endpoint", "http://grafana.invalid");
         t.d().act("#service-status");
         t.expect_refused("#connections-status");
       }},
      {"account",
       [](T& t) {
         // The policy answer a command read is in force for a minute only: synchronised ahead.
         t.sync_policy_ahead();
         t.d().act("#sign-in-organization");  // not set up on the local service
         t.expect_refused("#account-status");
       }},
  };
}

TEST_P(AboutAndBackFlow, EveryAreaComesBackAsItWasLeft) {
  if (commands_config::kCommandSigningRoots == "{}")
    GTEST_SKIP() << "built without command signing roots";
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  ASSERT_NO_FATAL_FAILURE(start_terminal());
  ASSERT_NO_FATAL_FAILURE(type_in_terminal("ls /no-such-folder-left; echo left-done\n"));
  d().wait_screen("\nleft-done");
  permit_provider_requests();
  publish_local_providers();
  const std::vector<Step> steps = AboutAndBackFlow::steps();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.area);
    d().go(step.area);
    ASSERT_NO_FATAL_FAILURE(step.use(*this));
  }
  d().wait_settled();
  // Every area is looked at, those left untouched too; the one used last first.
  std::vector<std::string> areas;
  for (auto s = steps.rbegin(); s != steps.rend(); ++s) areas.push_back(s->area);
  for (const char* area : {"account", "recordings", "commands", "batches", "runbooks", "audit",
                           "ai", "providers", "connections"}) {
    if (std::ranges::find(areas, area) == areas.end()) areas.push_back(area);
  }
  std::map<std::string, Json> before;
  // An area not used yet reads what it shows when first shown (the providers' registry): what it
  // shows is taken once that is done, before and after.
  for (const std::string& area : areas) {
    d().go(area);
    d().wait_settled();
    before[area] = area_seen();
  }
  d().screenshot("about-and-back-" + left() + "-before.png");
  ASSERT_NO_FATAL_FAILURE(about_and_back());
  d().wait_settled();
  for (const std::string& area : areas) {
    SCOPED_TRACE(area);
    d().go(area);
    d().wait_settled();
    const Json after = area_seen();
    EXPECT_EQ(after["text"], before[area]["text"]);
    const Json& was = before[area]["controls"];
    const Json& now = after["controls"];
    for (std::size_t i = 0; i < std::max(was.size(), now.size()); ++i) {
      EXPECT_EQ(i < now.size() ? now[i] : Json(), i < was.size() ? was[i] : Json())
          << "control " << i << " of " << area;
    }
  }
  d().screenshot("about-and-back-" + left() + "-after.png");
  d().expect_no_horizontal_overflow("after About and back");
}

INSTANTIATE_TEST_SUITE_P(Left, AboutAndBackFlow,
                         ::testing::Values("done", "cancelled", "refused"),
                         [](const auto& left) { return left.param; });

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
