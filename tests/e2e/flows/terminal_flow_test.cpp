// The terminal, by the pointer and the keyboard: started from its button at the size of its
// box, typed into, resized when an area opens beside it and when it closes again (the shell
// sees each size), closed; the host's status read back as a sentence.
#include <string>

#include "flow_test.h"

namespace e2e {
namespace {

// The shell's own idea of its size, "rows cols", printed with a marker in front.
std::pair<int, int> shell_size(WindowDriver& d, const std::string& marker) {
  d.click("#terminal");
  d.type("echo " + marker + "-$(stty size | tr ' ' x)\n");
  const std::string screen = d.wait_screen("\n" + marker + "-");
  const auto at = screen.rfind("\n" + marker + "-");
  int rows = 0, cols = 0;
  std::sscanf(screen.c_str() + at + marker.size() + 2, "%dx%d", &rows, &cols);
  return {rows, cols};
}

TEST_F(FlowTest, TheTerminalRunsTypesAndFollowsItsBox) {
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  d().go("terminal");
  EXPECT_EQ(d().text("#terminal-status"), "No terminal.");
  ASSERT_NO_FATAL_FAILURE(start_terminal());

  ASSERT_NO_FATAL_FAILURE(type_in_terminal("echo typed-by-keys\n"));
  d().wait_screen("\ntyped-by-keys");

  // The full-width terminal, then narrower beside an open area, then full width again: each
  // time the shell is told the size that fills the box.
  const Json wide = d().eval("return window.quillspanPage.terminal.size;");
  const auto [rows, cols] = shell_size(d(), "wide");
  EXPECT_EQ(cols, wide["cols"]) << wide;
  EXPECT_EQ(rows, wide["rows"]) << wide;

  d().go("recordings");
  const Json narrow = d().eval(
      "const was = " + wide.dump() +
      ";\n"
      "await until(() => window.quillspanPage.terminal.size.cols < was.cols &&"
      " window.quillspanPage.terminal.sentSize &&"
      " window.quillspanPage.terminal.sentSize.cols === window.quillspanPage.terminal.size.cols);\n"
      "return window.quillspanPage.terminal.size;");
  EXPECT_LT(narrow["cols"], wide["cols"]);
  const auto [narrow_rows, narrow_cols] = shell_size(d(), "narrow");
  EXPECT_EQ(narrow_cols, narrow["cols"]) << narrow;
  EXPECT_EQ(narrow_rows, narrow["rows"]) << narrow;
  d().expect_no_horizontal_overflow("with the recordings beside the terminal");

  d().click("#area-close");
  d().eval(
      "const was = " + wide.dump() +
      ";\n"
      "await until(() => window.quillspanPage.terminal.size.cols === was.cols);\nreturn true;");
  EXPECT_EQ(shell_size(d(), "again").second, wide["cols"].get<int>());

  // The developer drawer folds out under the terminal and takes rows from it.
  d().click("#developer-toggle");
  d().wait_shown("#developer");
  d().eval("const was = " + wide.dump() +
           ";\n"
           "await until(() => window.quillspanPage.terminal.size.rows < was.rows);\nreturn true;");
  EXPECT_LT(d().eval("return window.quillspanPage.terminal.size.rows;").get<int>(),
            wide["rows"].get<int>());
  d().expect_no_horizontal_overflow("with the developer drawer open");
  d().click("#developer-close");
  d().wait_shown("#developer", false);

  d().act("#terminal-host");
  EXPECT_EQ(d().text("#terminal-status"), "1 of 16 terminal sessions open.");
  d().act("#terminal-close");
  EXPECT_EQ(d().text("#terminal-status"), "Terminal closed.");
  d().screenshot("flow-terminal.png");
}

}  // namespace
}  // namespace e2e
