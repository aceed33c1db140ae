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

// Where the terminal's width is known, rows are the terminal's: a space and a carriage return
// continue the line only where the space went past the margin; any other carriage return goes
// back to the start of the row, and the line reads as what was drawn over it last.
TEST(ContextDrawnLines, OnRowsOfTheTerminalsWidth) {
  struct Case {
    const char* what;
    std::uint16_t cols;
    std::string output;
    std::string lines;
  };
  const std::string row20 = "AKIAQM3XV7BK2PLW9ZRT";
  const Case cases[] = {
      {"bash's wrap at the margin", 30,
       "$ echo \"deploy failed: token=a \rbc123secret\"\r\n",
       "$ echo \"deploy failed: token=abc123secret\"\r\n"},
      {"a row ending in an option, its value typed after the wrap", 20,
       "$ echo -p --password \r s3cret-Value\r\n", "$ echo -p --password s3cret-Value\r\n"},
      {"two rows wrapped", 10, "0123456789 \rabcdefghij \rXYZ\r\n",
       "0123456789abcdefghijXYZ\r\n"},
      {"progress", 80, "X:  10% \rX:  55% \rX: 100%, done.\r\n", "X: 100%, done.\r\n"},
      {"progress with a long label", 80,
       "Receiving objects:  10% (1/10) \rReceiving objects:  55% (6/10) \r"
       "Receiving objects: 100% (10/10), done.\r\n",
       "Receiving objects: 100% (10/10), done.\r\n"},
      {"progress on a line of two rows", 20,
       "Receiving objects:  10% \rReceiving objects: 100%\r\n",
       "Receiving objects:  Receiving objects: 100%\r\n"},
      {"a space and a return away from the margin", 40,
       "$ echo \"deploy failed: token=a \rbc123secret\"\r\n",
       "bc123secret\"oy failed: token=a\r\n"},
      // A row that only ends at the margin is followed by a line of its own.
      {"a full row before a line feed", 20, "\x1b[?2004l\r" + row20 + "\r\n$ ls\r\n",
       row20 + "\r\n$ ls\r\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(std::string(context::drawn_lines(c.output, c.cols)), c.lines) << c.what;
  // Without the width, bash's wrap still shows it.
  EXPECT_EQ(drawn(cases[0].output), cases[0].lines);
}

TEST(ContextDrawnLines, TheWidthARecordedSnapshotGives) {
  const std::string head = "{\"basis\":\"consented_output_only\",\"image\":{\"sequence\":7,"
                           "\"accepted_bytes\":120,\"cols\":";
  EXPECT_EQ(context::recorded_width(head + "132,\"rows\":24,\"cursor\":[0,0]}}"), 132);
  EXPECT_EQ(context::recorded_width(head + "9,\"rows\":24}}"), 0);
  EXPECT_EQ(context::recorded_width(head + "501,\"rows\":24}}"), 0);
  EXPECT_EQ(context::recorded_width(head + "80"), 0);
  EXPECT_EQ(context::recorded_width("{\"basis\":\"other\",\"image\":{\"cols\":80,"), 0);
  // The first snapshot at or after the range, else the last one before it.
  auto payload = [&](int cols) { return head + std::to_string(cols) + ",\"rows\":24}}"; };
  context::RecordedWidth width(5);
  EXPECT_EQ(width.cols(), 0);
  width.snapshot(2, payload(100));
  width.snapshot(4, payload(90));
  EXPECT_EQ(width.cols(), 90);
  width.snapshot(6, payload(40));
  width.snapshot(9, payload(200));
  EXPECT_EQ(width.cols(), 40);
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
    // Drawn on rows of the terminal's width, or of the width the wrap shows.
    for (const std::uint16_t cols : {30, 0}) {
      const std::string lines(context::drawn_lines(output, cols));
      EXPECT_NE(lines.find(t.shown + "\r\n"), std::string::npos) << t.what << ": " << lines;
      // Redacted, no part of the secret is left.
      std::uint64_t masked = 0, removed = 0;
      auto redacted = context_redaction::redact(lines, masked, removed);
      ASSERT_TRUE(redacted.has_value());
      EXPECT_EQ(std::string(*redacted).find("secret"), std::string::npos) << *redacted;
      EXPECT_EQ(std::string(*redacted).find("ecret"), std::string::npos) << *redacted;
    }
  }
}

}  // namespace
}  // namespace terminal
