// Keys typed as fast as the X server takes them (XTest, no pause between keys): every character
// reaches the sign-in fields and the terminal's shell, in order, also when a click follows at
// once.
#include <string>

#include "flow_test.h"

namespace e2e {
namespace {

// Mixed case, digits and the shifted and unshifted symbols of the keyboard.
constexpr std::string_view kMixed =
    "Quick.Brown_Fox+42@Jumps-Over~The!Lazy#Dog$%^&*()=[]{}|;:,.<>?/`"
    "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789";

TEST_F(FlowTest, KeysTypedAtFullSpeedReachTheSignInFieldsInOrder) {
  d().go("account");
  d().click("#email");
  d().press("ctrl+a");
  d().type_at_once(kMixed);
  EXPECT_EQ(d().eval("return D.find('#email').value;"), kMixed);

  // The address and the password typed at full speed sign in.
  d().press("ctrl+a");
  d().type_at_once(kEmail);
  d().click("#password");
  d().type_at_once(kPassword);
  EXPECT_EQ(d().eval("return D.find('#email').value;"), kEmail);
  EXPECT_EQ(d().eval("return D.find('#password').value;"), kPassword);
  d().act("#sign-in-password");
  EXPECT_EQ(d().text("#account-status"), "Signed in as ada@example.test.");
}

// Keys typed at full speed and a click straight after them, as a person types an address, clicks
// the password field and types on: every key lands in the field it was typed into, in order,
// never in the one the click moved to.
TEST_F(FlowTest, KeysTypedBeforeAClickStayInTheirField) {
  d().go("account");
  d().click("#email");
  d().press("ctrl+a");
  d().type_and_click(kEmail, "#password");
  d().type_and_click(kPassword, "#sign-in-password");
  d().wait_settled();
  EXPECT_EQ(d().eval("return D.find('#email').value;"), kEmail);
  EXPECT_EQ(d().text("#account-status"), "Signed in as ada@example.test.");
}

// A shortcut leaves WebKit with a key event the page never sees; clicks and the keys typed
// after them in one burst still arrive in order, each field getting exactly what was typed
// into it.
TEST_F(FlowTest, KeysAndClicksAfterAShortcutKeepTheirOrder) {
  d().go("account");
  const Json origin = d().eval("return D.find('#origin').value;");
  d().click("#tenant");
  d().edit_and_click_in_one_burst({{"abcdefghij", "#workspace"}, {"klmnopqrst", "#origin"}});
  d().wait_settled();
  EXPECT_EQ(d().eval("return D.find('#tenant').value;"), "abcdefghij");
  EXPECT_EQ(d().eval("return D.find('#workspace').value;"), "klmnopqrst");
  EXPECT_EQ(d().eval("return D.find('#origin').value;"), origin);
}

// Run once with each terminal renderer: "webgl" (skipped where the page gets no WebGL2) and
// "dom".
class FastTyping : public FlowTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string page_query() const override { return std::string("renderer=") + GetParam(); }
  // WebGL needs WebKit's GPU path, which the program leaves off under the test display.
  platform::GraphicsAcceleration graphics() const override {
    return GetParam() == std::string("webgl") ? platform::GraphicsAcceleration::always
                                              : platform::GraphicsAcceleration::automatic;
  }

  // Sets up the workspace, starts the terminal and clicks into it; skips where the page gets
  // no WebGL2 for the "webgl" run.
  void open_terminal() {
    ASSERT_NO_FATAL_FAILURE(set_up_workspace());
    d().go("terminal");
    ASSERT_NO_FATAL_FAILURE(start_terminal());
    const Json kind = d().eval("return window.quillspanPage.terminal.renderer.kind;");
    if (GetParam() == std::string("webgl") && kind == "dom") GTEST_SKIP() << "no WebGL2 here";
    EXPECT_EQ(kind, GetParam());
    d().click("#terminal");
  }
};

TEST_P(FastTyping, ACommandTypedAtFullSpeedRunsAsTyped) {
  open_terminal();
  if (HasFatalFailure() || IsSkipped()) return;

  // Single quotes keep the shell from reading the symbols; the line and its Return go out in
  // one burst, and the shell prints the text back on a line of its own.
  const std::string text(kMixed.substr(0, kMixed.find('`')));
  std::string quoted;
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  d().type_at_once("echo '" + quoted + "'\n");
  const std::string screen = d().wait_screen("\n" + text + "\n");
  EXPECT_NE(screen.find("echo '" + quoted + "'\n" + text + "\n"), std::string::npos) << screen;
}

// A Return pressed on its own, as a separate key after the typed line, runs the line: at once
// after the last key and once the line's echo is on the screen.
TEST_P(FastTyping, ALineRunsOnAReturnPressedOnItsOwn) {
  open_terminal();
  if (HasFatalFailure() || IsSkipped()) return;
  for (int line = 1; line <= 6; ++line) {
    // The shell prints the sum, which the typed line never shows.
    const std::string typed = "echo $((700+" + std::to_string(line) + "))";
    d().type_at_once(typed);
    if (line % 2 == 0) d().wait_screen(typed);
    d().press("Return");
    d().wait_screen("\n" + std::to_string(700 + line) + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Renderers, FastTyping, ::testing::Values("webgl", "dom"),
                         [](const ::testing::TestParamInfo<const char*>& renderer) {
                           return std::string(renderer.param);
                         });

}  // namespace
}  // namespace e2e
