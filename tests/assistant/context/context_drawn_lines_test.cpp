// Terminal output as the lines a person saw: what a line editor drew (a wrap at the margin, the
// cursor moved back and the rest rewritten) is drawn the way the terminal did; everything else
// is copied byte for byte. Checked on exact byte sequences and on what a real bash draws in a
// real terminal narrower than the line typed.
#include "assistant/context/context_drawn_lines.h"

#include <gtest/gtest.h>

#include <string>

#include "assistant/context/context_redaction.h"
#include "terminal/support.h"

namespace terminal {
namespace {

std::string drawn(std::string_view output) { return std::string(context::drawn_lines(output)); }

std::string repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ContextDrawnLines, LinesAsTheTerminalLeftThem) {
  struct Case {
    const char* what;
    std::string output;
    std::string lines;
  };
  const Case cases[] = {
      // Copied byte for byte: plain lines, colours, a "\r\n" ending, a title, a bell.
      {"plain", "ls -l\r\ntotal 0\r\n", "ls -l\r\ntotal 0\r\n"},
      {"colours", "\x1b[01;34msrc\x1b[0m\r\n", "\x1b[01;34msrc\x1b[0m\r\n"},
      {"title", "\x1b]0;ada@host: ~\x07$ ls\r\n", "\x1b]0;ada@host: ~\x07$ ls\r\n"},
      {"no line feed", "partial", "partial"},
      // bash at 30 columns: the wrap at the margin (a space and a carriage return) leaves one
      // line; the line typed next is untouched.
      {"wrap", "$ echo \"deploy failed: token=a \rbc123secret\"\r\n\x1b[?2004l\rdeploy\r\n",
       "$ echo \"deploy failed: token=abc123secret\"\r\ndeploy\r\n"},
      {"two wraps", "$ echo \"deploy faile \rd: token=abc123secre \rtabcdefghijklmnop\"\r\n",
       "$ echo \"deploy faile"
       "d: token=abc123secre"
       "tabcdefghijklmnop\"\r\n"},
      // Eight steps left and "XY" typed: the rest of the line is written again after them.
      {"insert",
       "$ echo \"deploy failed: token=a \rbc123secret\"\b\b\b\b\b\b\b\bXY3secret\"\r"
       "\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C\x1b[C\r\n",
       "$ echo \"deploy failed: token=abc12XY3secret\"\r\n"},
      // Back over the wrap with cursor-up and forward moves, a line feed that only moves down
      // again, then the rest of the line retyped with its own wrap.
      {"backspace across the margin",
       "$ echo \"deploy failed: token=a \rbc123se" + repeated("\b\x1b[K", 6) + "\r\x1b[K\x1b[A" +
           repeated("\x1b[C", 29) + "\x1b[K\r\n\r\x1b[K\x1b[A" + repeated("\x1b[C", 29) +
           repeated("\b\x1b[K", 4) + "n=abc \r123se\r\n",
       "$ echo \"deploy failed: ton=abc123se\r\n"},
      {"home and insert",
       "$ echo \"deploy failed: token=a \rbc123secret\"\x1b[A\r\x1b[C\x1b[CX"
       "echo \"deploy failed: token=abc123secret\"\x1b[A\r\x1b[C\x1b[C\x1b[C\r\n\r\r\n",
       "$ Xecho \"deploy failed: token=abc123secret\"\r\n"},
      // Editing a short line: backspace and erase, a carriage return and the line drawn anew.
      {"backspaces", "$ passwd=hunter3\b\x1b[K2\r\n", "$ passwd=hunter2\r\n"},
      {"redrawn", "$ tok\r\x1b[K$ token=s3cret\r\n", "$ token=s3cret\r\n"},
      {"progress", "50%\r60%\r100% done\r\n", "100% done\r\n"},
      // Beyond one line editor's line: cursor addressing, a move above the line, a tab, an
      // unfinished sequence. Copied as they were.
      {"addressing", "a\x1b[2;5Hb\r\n", "a\x1b[2;5Hb\r\n"},
      {"up out of the line", "ab\x1b[Acd\r\n", "ab\x1b[Acd\r\n"},
      {"tab", "a\tb\bc\r\n", "a\tb\bc\r\n"},
      {"unfinished", "ab\b\x1b[", "ab\b\x1b["},
      {"ill-formed", "ab\b\xff\r\n", "ab\b\xff\r\n"},
      // Wide characters take two cells.
      {"wide", "\xe6\x97\xa5\xe6\x9c\xac x\b\by\r\n", "\xe6\x97\xa5\xe6\x9c\xacyx\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(drawn(c.output), c.lines) << c.what;
}

TEST(ContextDrawnLines, ScreenRowsFilledToTheMarginAreOneLine) {
  const std::string row30 = "$ echo \"deploy failed: token=a";
  ASSERT_EQ(row30.size(), 30u);
  EXPECT_EQ(std::string(context::joined_rows(row30 + "\nbc123secret\"\n$", 30)),
            row30 + "bc123secret\"\n$");
  EXPECT_EQ(std::string(context::joined_rows("short\nnext", 30)), "short\nnext");
  // Wide characters count two columns.
  EXPECT_EQ(std::string(context::joined_rows("\xe6\x97\xa5\xe6\x9c\xac\nx", 4)),
            "\xe6\x97\xa5\xe6\x9c\xacx");
}

// What bash draws in a real terminal of 30 columns for a line typed in two parts, the first
// ending at the margin, then edited.
TEST(ContextDrawnLines, WhatBashDrawsAtTheMargin) {
  const std::string line = "echo \"deploy failed: token=abc123secret\"";
  auto env = test::test_env();
  env.emplace_back("PS1", "$ ");
  const platform::pty::Command bash{
      .program = "/bin/bash", .args = {"--norc", "--noprofile", "-i"}, .env = env, .cwd = "/"};
  struct Typed {
    const char* what;
    std::vector<std::string> steps;
    std::string shown;
  };
  const Typed typed[] = {
      {"typed", {line.substr(0, 28), line.substr(28), "\n", "exit\n"}, "$ " + line},
      {"edited",
       {line.substr(0, 28), line.substr(28), "\x1b[D\x1b[D\x1b[D\x1b[D\x1b[D\x1b[D\x1b[D\x1b[D",
        "XY", "\n", "exit\n"},
       "$ echo \"deploy failed: token=abc12XY3secret\""},
  };
  for (const auto& t : typed) {
    const std::string output = test::capture_program(bash, 24, 30, t.steps);
    ASSERT_NE(output.find(" \r"), std::string::npos) << t.what << ": bash wrapped at the margin";
    const std::string lines = drawn(output);
    EXPECT_NE(lines.find(t.shown + "\r\n"), std::string::npos) << t.what << ": " << lines;
    // Redacted, no part of the secret is left.
    std::uint64_t masked = 0, removed = 0;
    auto redacted = context_redaction::redact(lines, masked, removed);
    ASSERT_TRUE(redacted.has_value());
    EXPECT_EQ(std::string(*redacted).find("secret"), std::string::npos) << *redacted;
    EXPECT_EQ(std::string(*redacted).find("ecret"), std::string::npos) << *redacted;
  }
}

}  // namespace
}  // namespace terminal
