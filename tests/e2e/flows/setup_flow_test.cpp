// From sign-in to a synchronised workspace policy, by the pointer and the keyboard: the setup
// flow names the next step at each point, each answer is a sentence in the page, identifiers
// are shown with a way to copy them whole, and no element of the page ever reaches past the
// window's width.
#include <regex>

#include "flow_test.h"
#include "assistant/ipc/local_setup.h"

namespace e2e {
namespace {

const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

TEST_F(FlowTest, SignInEnrolRegisterStartAndSyncThePolicy) {
  d().expect_no_horizontal_overflow("on the first page");
  d().go("account");
  EXPECT_EQ(d().text("#setup-flow-next"), "Next: sign in with your account (Account, above).");

  // A wrong password is refused with the service's status; nobody is signed in.
  d().fill("#email", kEmail);
  d().fill("#password", "not the password");
  d().act("#sign-in-password");
  EXPECT_EQ(d().text("#account-status"), "The service refused the sign-in (status 401).");
  EXPECT_EQ(d().text("#account-badge"), "Signed out");

  // The right one, submitted with the Return key from the password field.
  d().fill("#password", kPassword);
  d().press("Return");
  d().wait_text("#account-status", "Signed in as ada@example.test.");
  EXPECT_EQ(d().text("#account-badge"), "ada@example.test");
  EXPECT_EQ(d().eval("return document.getElementById('password').value;"), "");
  const Json id = d().eval("return window.quillspanPage.state.account.id;");
  ASSERT_TRUE(id.is_string());
  owner_ = id.get<std::string>();
  EXPECT_EQ(d().text("#setup-flow-next"),
            "Next: enrol this device in the workspace (Enrol device).");
  d().expect_no_horizontal_overflow("after sign-in");

  ASSERT_NO_FATAL_FAILURE(use_workspace());
  d().act("#enroll");
  EXPECT_EQ(d().text("#workspace-status"), "Device enrolled.");
  const std::string device = d().text("#device-id");
  EXPECT_TRUE(std::regex_match(device, kUuid)) << device;
  // The copy button beside it holds the whole id.
  EXPECT_EQ(d().eval("return document.querySelector('#device-id button.copy').dataset.copy;"),
            device);
  EXPECT_EQ(d().text("#setup-flow-next"),
            "Next: register a session for the terminal (Register session).");

  d().act("#register");
  EXPECT_EQ(d().text("#workspace-status"), "Session registered.");
  EXPECT_TRUE(std::regex_match(d().text("#session-id"), kUuid)) << d().text("#session-id");
  EXPECT_EQ(d().text("#setup-flow-next"),
            "Next: start the terminal (Start terminal, beside the terminal).");

  ASSERT_NO_FATAL_FAILURE(start_terminal());
  // This build has no local AI validation (its setup says so once a terminal is attached), so
  // the Local AI area stays out of the navigation.
  if (!terminal::ipc::local_setup::validation_enabled()) {
    EXPECT_EQ(d().eval("const asked = () => [...document.querySelectorAll('#log strong')]"
                       ".some((s) => s.textContent === 'terminal_context');\n"
                       "await until(asked).catch(() => {});\n"
                       "return [asked(), document.getElementById('nav-local-ai').hidden];"),
              Json::parse("[true, true]"));
  }
  EXPECT_EQ(d().text("#setup-flow-next"), "Next: synchronise the workspace policy (Sync policy).");

  d().act("#policy-sync");
  EXPECT_EQ(d().text("#workspace-status"), "Policy synchronized.");
  const std::string policy = d().text("#policy-status");
  EXPECT_TRUE(policy.starts_with(
      "Revision 1 (trust version 1) is current and in force (policy_current); valid until "))
      << policy;
  EXPECT_EQ(d().text("#setup-flow-next"),
            "Set up: the terminal runs under a synchronised workspace policy.");
  // Every step of the flow is marked done.
  EXPECT_EQ(
      d().eval(
          "return [...document.querySelectorAll('#setup-flow li')].map((li) => li.dataset.state);"),
      Json::parse(R"(["done","done","done","done","done"])"));
  d().expect_no_horizontal_overflow("after the policy sync");
  d().screenshot("flow-setup.png");

  // Every area can be opened from the navigation without the page itself scrolling or
  // overflowing; the terminal comes back with its own entry.
  const Json areas = d().eval(
      "return [...document.querySelectorAll('#areas button:not([hidden])')].map((b) => "
      "b.dataset.area);");
  ASSERT_GE(areas.size(), 10u) << areas;
  for (const auto& area : areas) {
    d().go(area.get<std::string>());
    d().expect_no_horizontal_overflow("in " + area.get<std::string>());
    EXPECT_EQ(d().eval("return [document.scrollingElement.scrollTop, document.body.scrollTop];"),
              Json::parse("[0,0]"));
  }
  d().go("terminal");
  EXPECT_FALSE(d().shown("#area-panel"));
}

}  // namespace
}  // namespace e2e
