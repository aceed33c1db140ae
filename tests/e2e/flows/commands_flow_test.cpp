// A reviewed command, by the pointer and the keyboard: proposed for the terminal's session, its
// review shown with its state beside Run (which stays unusable until there is a runnable review
// and while a run is under way), run, its result as a sentence with its facts, the history as a
// table with local times and short grant ids; a second run held at its consume request and
// cancelled from the page settles as uncertain, and the history shows both runs.
#include <regex>

#include "desktop/sign_in_fixture.h"
#include "reviewed_command_flow.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

class CommandsFlow : public ReviewedCommandFlow {
 protected:
  std::size_t consumes() {
    std::size_t n = 0;
    for (const auto& entry : service_.log())
      if (entry.is_object() && entry.value("url", std::string()).ends_with("/consume")) ++n;
    return n;
  }
};

TEST_F(CommandsFlow, ProposeReviewRunCancelAndReadTheHistory) {
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  ASSERT_NO_FATAL_FAILURE(start_terminal());
  const Json session = d().eval("return window.quillspanPage.state.session.session_id;");
  d().go("commands");
  EXPECT_EQ(d().text("#command-flow-next"),
            "Next: pick a literal and press Propose; the service reviews it.");
  EXPECT_EQ(d().text("#command-review"), "No proposal yet: propose a command first.");
  EXPECT_FALSE(enabled("#command-run"));

  // Propose: the review entry as facts, its state beside Run.
  d().act("#command-propose");
  EXPECT_EQ(d().text("#command-status"), "Proposal reviewed.");
  EXPECT_EQ(d().text("#command-review"),
            "Reviewed and ready. Revision 1 is proposed on the service and may run.");
  const std::string facts = d().text("#command-facts");
  EXPECT_NE(facts.find("printf \"%s\" \"Orvex Ruvidir\""), std::string::npos) << facts;
  EXPECT_NE(facts.find(session.get<std::string>().substr(0, 8) + "\u2026"), std::string::npos)
      << facts;
  EXPECT_NE(facts.find("(this terminal\u2019s)"), std::string::npos) << facts;
  EXPECT_TRUE(enabled("#command-run"));
  EXPECT_EQ(d().text("#command-flow-next"), "Next: press Run to execute the reviewed revision.");

  // Run: the outcome as a sentence, the review state says it ran and that another run takes a
  // new grant.
  d().act("#command-run");
  EXPECT_EQ(d().text("#command-result"),
            "Ran and succeeded: it printed \u201cOrvex Ruvidir\u201d (exit code 0).");
  EXPECT_EQ(d().text("#command-run-status"), "Command ran.");
  const std::string grant =
      d().eval("return window.quillspanPage.outcomes.runCommand.value.grant_id;").get<std::string>();
  const std::string result = d().text("#command-result-facts");
  EXPECT_NE(result.find(grant.substr(0, 8) + "\u2026"), std::string::npos) << result;
  EXPECT_EQ(result.find(grant), std::string::npos) << "the grant id is shown short: " << result;
  const std::string ran = d().text("#command-review");
  EXPECT_TRUE(ran.starts_with("Ran once, last at ")) << ran;
  EXPECT_TRUE(ran.ends_with("Revision 1 is proposed on the service and may run. Run again asks "
                            "for a new grant."))
      << ran;
  EXPECT_EQ(d().text("#command-run"), "Run again");

  // The history: one row, with a local time (never epoch seconds), the literal, the outcome
  // sentence and the grant's short id.
  d().act("#command-history");
  EXPECT_EQ(d().text("#command-history-status"), "1 run recorded on this device, newest first.");
  Json rows = d().rows("#command-list");
  ASSERT_EQ(rows.size(), 1u) << rows;
  const std::string when = rows[0][0];
  EXPECT_TRUE(std::regex_search(when, std::regex("[0-9]{1,2}:[0-9]{2}"))) << when;
  EXPECT_FALSE(std::regex_search(when, std::regex("[0-9]{9,}"))) << when;
  EXPECT_EQ(rows[0][1], "Orvex Ruvidir");
  EXPECT_EQ(rows[0][2], "Succeeded (exit code 0).");
  EXPECT_EQ(rows[0][3], grant.substr(0, 8) + "\u2026");
  EXPECT_EQ(d().text("#command-flow-next"),
            "Done: the run is in the history. Run it again, or propose another command.");
  d().expect_no_horizontal_overflow("after a command ran and its history was read");

  // A second run held at its consume request, which the service answers only once the cancel
  // is recorded: Run and Propose cannot be pressed meanwhile, Cancel can; the cancel settles
  // the run as uncertain, which the page says as cancelled as it started, with what this
  // device's journal recorded of it and the history shown.
  hold_next_answer("consume");
  const std::size_t before = consumes();
  d().click("#command-run");
  d().wait_text("#command-review", "Running revision 1 since ");
  EXPECT_FALSE(enabled("#command-run"));
  EXPECT_FALSE(enabled("#command-propose"));
  ASSERT_TRUE(platform::run_main_loop_until([&] { return consumes() > before; }, 60s * kSlower));
  wait_enabled("#command-cancel");
  d().click("#command-cancel");
  d().eval("await until(() => window.quillspanPage.outcomes.cancelCommand);\nreturn true;");
  release_answers();
  d().wait_text("#command-result",
                "Cancelled as it started: its answer does not say whether it ran. This device’s "
                "journal records it as “Not run: whether its grant was used is uncertain.”");
  EXPECT_EQ(d().text("#command-run-status"),
            "Cancelled as it started; whether it ran is not known from its answer: see History "
            "below.");
  EXPECT_EQ(d().eval("return window.quillspanPage.outcomes.runCommand.value.code;"),
            "consumption_or_final_authority_uncertain");
  EXPECT_TRUE(d().text("#command-review").starts_with("Ran 2 times, last at "));
  EXPECT_EQ(d().eval("return window.quillspanPage.outcomes.cancelCommand.ok;"), true);
  EXPECT_EQ(consumes(), before + 1) << "one run at a time";

  // The history is on show, the new run on top.
  d().eval("await until(() => document.querySelectorAll('#command-list tbody tr').length === 2);"
           "\nreturn true;");
  rows = d().rows("#command-list");
  ASSERT_EQ(rows.size(), 2u) << rows;
  EXPECT_EQ(rows[0][2], "Not run: whether its grant was used is uncertain.");
  EXPECT_EQ(rows[1][2], "Succeeded (exit code 0).");
  EXPECT_EQ(d().text("#command-history-status"), "2 runs recorded on this device, newest first.");
  d().expect_no_horizontal_overflow("after a cancelled run");
  d().screenshot("flow-commands.png");
}

}  // namespace
}  // namespace e2e
