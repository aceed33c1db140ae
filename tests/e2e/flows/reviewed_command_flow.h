// The flows that run reviewed commands (Commands, Batches, Audit): the command signing roots
// swapped for the local service's grant root, a reviewed command proposed and run from the
// Commands area by clicks, and a wait for a button a person sees become usable.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "commands/terminal_command_broker.h"
#include "core/wall_clock_hold.h"
#include "desktop/sign_in_fixture.h"
#include "flow_test.h"

namespace e2e {

class ReviewedCommandFlow : public FlowTest {
 protected:
  using FlowTest::FlowTest;

  // Waits until the button can be pressed (a person sees it lose its dimmed look).
  void wait_enabled(std::string_view selector, bool wanted = true) {
    const Json t = d().eval("const s = " + Json(selector).dump() +
                            ";\nawait until(() => D.find(s) && D.find(s).disabled === " +
                            (wanted ? "false" : "true") +
                            ", 20000).catch(() => {});\nreturn !D.find(s).disabled;");
    EXPECT_EQ(t, wanted) << selector << (wanted ? " never became usable" : " stayed usable");
  }

  bool enabled(std::string_view selector) {
    return d().eval("return !D.find(" + Json(selector).dump() + ").disabled;") == true;
  }

  // Proposes the literal on show for the terminal's session and runs it, from the Commands
  // area; the run's grant id as the page's outcome names it.
  std::string propose_and_run() {
    d().go("commands");
    d().act("#command-propose");
    EXPECT_EQ(d().text("#command-status"), "Proposal reviewed.");
    d().act("#command-run");
    EXPECT_EQ(d().text("#command-result"),
              "Ran and succeeded: it printed \u201cOrvex Ruvidir\u201d (exit code 0).");
    const Json grant = d().eval("return window.quillspanPage.outcomes.runCommand.value.grant_id;");
    return grant.is_string() ? grant.get<std::string>() : "";
  }

  // The local service keeps its next answer of a reviewed-command route ("grant", "consume")
  // until `release_answers`, however long the steps in between take.
  void hold_next_answer(std::string_view route) {
    test_support::post_control(
        service_, "/__control/commands/faults",
        Json{{"faults", Json::array({Json{{"route", route}, {"hold", true}}})}});
  }
  void release_answers() {
    test_support::post_control(service_, "/__control/commands/release", Json::object());
  }

  // The application's wall clock and the local service's stand still at this second until
  // `let_time_go_on`: no time limit either measures (a batch target's, from its grant) runs out
  // while a person's steps take what they take on this machine.
  void hold_time() {
    const auto at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    service_.call("POST", "/__control/policy", Json{{"now", at.time_since_epoch().count()}});
    held_time_.emplace(at);
  }
  void let_time_go_on() {
    held_time_.reset();
    service_.call("POST", "/__control/policy", Json{{"now", nullptr}});
  }

  // Synchronises the workspace policy as a quarter of an hour from now (the application's wall
  // clock and the service's held there for this one step), so that the minute its answer is in
  // force outlasts the steps after it on however slow a machine: the page judges it by its own
  // clock, which goes on.
  void sync_policy_ahead() {
    const auto ahead = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                       std::chrono::minutes(15);
    service_.call("POST", "/__control/policy", Json{{"now", ahead.time_since_epoch().count()}});
    held_time_.emplace(ahead);
    d().act("#policy-sync");
    let_time_go_on();
    ASSERT_EQ(d().text("#workspace-status"), "Policy synchronized.");
  }

  // The number as the page writes it ("2,000" in most locales).
  std::string grouped(long n) {
    const Json t = d().eval("return (" + std::to_string(n) + ").toLocaleString();");
    return t.is_string() ? t.get<std::string>() : std::to_string(n);
  }

  std::optional<core::WallClockHold> held_time_;
  terminal_command_broker::ScopedCommandRoots command_roots_{
      R"({"grant-root-1":")" + test_support::TestKey("grant-root-1").public_hex() + "\"}"};
};

}  // namespace e2e
