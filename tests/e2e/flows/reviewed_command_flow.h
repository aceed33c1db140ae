// The flows that run reviewed commands (Commands, Batches, Audit): the command signing roots
// swapped for the local service's grant root, a reviewed command proposed and run from the
// Commands area by clicks, and a wait for a button a person sees become usable.
#pragma once

#include <string>
#include <string_view>

#include "commands/terminal_command_broker.h"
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

  // The number as the page writes it ("2,000" in most locales).
  std::string grouped(long n) {
    const Json t = d().eval("return (" + std::to_string(n) + ").toLocaleString();");
    return t.is_string() ? t.get<std::string>() : std::to_string(n);
  }

  terminal_command_broker::ScopedCommandRoots command_roots_{
      R"({"grant-root-1":")" + test_support::TestKey("grant-root-1").public_hex() + "\"}"};
};

}  // namespace e2e
