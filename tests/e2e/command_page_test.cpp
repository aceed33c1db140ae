// A reviewed command from the page in the real window, against the local service: sign in,
// enrol, propose the literal, read the review entry, run it ("succeeded", exit 0, the literal),
// list it in the history, and cancel a second run while its consume request is held, which
// settles as uncertain. The build's command and policy roots are swapped for the service's keys.
#include <cairo.h>

#include <filesystem>
#include <iostream>

#include "commands/terminal_command_broker.h"
#include "desktop/desktop_api.h"
#include "desktop/local_service.h"
#include "desktop/sign_in_fixture.h"
#include "identity/terminal_identity.h"
#include "platform/credential_store.h"
#include "platform/main_loop.h"
#include "policy_sync/terminal_distribution.h"
#include "shell/build_config.h"
#include "support/keyring.h"
#include "support/signer.h"
#include "page_test.h"
#include "terminal_page.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

class CommandPage : public PageTest {
 protected:
  CommandPage() : PageTest("commands-") {}

  // Consume requests the service has received so far.
  std::size_t consumes() {
    const Json log = service_.log();
    std::size_t n = 0;
    if (!log.is_array()) return n;
    for (const auto& entry : log) {
      if (entry.is_object() && entry.value("url", std::string()).ends_with("/consume")) ++n;
    }
    return n;
  }

  terminal_distribution::ScopedRootText policy_roots_{
      R"({"root-1":")" + test_support::TestKey("root-1").public_hex() + "\"}"};
  terminal_command_broker::ScopedCommandRoots command_roots_{
      R"({"grant-root-1":")" + test_support::TestKey("grant-root-1").public_hex() + "\"}"};
};

TEST_F(CommandPage, ProposeReviewRunListAndCancel) {
  const Json in = page_->sign_in();
  ASSERT_EQ(in["ok"], true) << in;
  owner_ = in["value"]["id"].get<std::string>();
  ASSERT_EQ(page_->enroll()["ok"], true);

  const Json proposed = page_->run("return await act('proposeCommand', 'command-propose');");
  ASSERT_EQ(proposed["ok"], true) << proposed;
  EXPECT_EQ(proposed["value"]["status"], "proposed");
  EXPECT_EQ(proposed["value"]["dispatch_authorized"], false);
  const Json command = page_->run("return text('command-facts');");
  EXPECT_NE(command.get<std::string>().find(R"(printf "%s" "Orvex Ruvidir")"), std::string::npos)
      << command;
  EXPECT_EQ(page_->run("return text('command-review');"),
            "Reviewed and ready. Revision 1 is proposed on the service and may run.");

  const Json ran = page_->run("return await act('runCommand', 'command-run', 60000);", 70s);
  ASSERT_EQ(ran["ok"], true) << ran;
  EXPECT_EQ(ran["value"]["outcome"], "succeeded");
  EXPECT_EQ(ran["value"]["exit_code"], 0);
  EXPECT_EQ(ran["value"]["public_output"], "Orvex Ruvidir");
  EXPECT_EQ(page_->run("return text('command-result');"),
            "Ran and succeeded: it printed \u201cOrvex Ruvidir\u201d (exit code 0).");

  const Json history = page_->run("return await act('commandHistory', 'command-history');");
  ASSERT_EQ(history["ok"], true) << history;
  ASSERT_EQ(history["value"]["observations"].size(), 1u);
  EXPECT_EQ(history["value"]["observations"][0]["binding"]["grant_id"], ran["value"]["grant_id"]);
  page_->run("document.getElementById('commands-panel').scrollIntoView(); return true;");
  page_->save_screenshot("command-page.png");

  // A second run whose consume answer the service holds until the page's Cancel is recorded:
  // the cancel settles it as uncertain.
  test_support::post_control(
      service_, "/__control/commands/faults",
      Json{{"faults", Json::array({Json{{"route", "consume"}, {"hold", true}}})}});
  const std::size_t before = consumes();
  page_->run(
      "window.__runs = (P.outcomes.runCommand || { count: 0 }).count;"
      " document.getElementById('command-run').click(); return true;");
  ASSERT_TRUE(platform::run_main_loop_until([&] { return consumes() > before; }, 60s * kSlower));
  const Json cancelled = page_->run("return await act('cancelCommand', 'command-cancel');");
  test_support::post_control(service_, "/__control/commands/release", Json::object());
  ASSERT_EQ(cancelled["ok"], true) << cancelled;
  EXPECT_EQ(cancelled["value"]["cancel_requested"], true);
  const Json settled = page_->run(
      "await until(() => P.outcomes.runCommand.count > window.__runs, 30000);"
      " return P.outcomes.runCommand.value;");
  ASSERT_TRUE(settled.is_object()) << page_->run("return P.outcomes.runCommand;");
  EXPECT_EQ(settled["code"], "consumption_or_final_authority_uncertain") << settled;
  EXPECT_EQ(settled["outcome"], "unknown");
  EXPECT_TRUE(settled["consumption_id"].is_null());
}

}  // namespace
}  // namespace e2e
