// Terminal output as the lines a person saw: what a line editor drew (a wrap at the margin, the
// cursor moved back and the rest rewritten) is drawn the way the terminal did; everything else
// is copied byte for byte. Checked on exact byte sequences and on what a real bash draws in a
// real terminal narrower than the line typed.
#include "assistant/context/context_drawn_lines.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "assistant/context/context.h"
#include "assistant/context/context_fixture.h"
#include "assistant/context/drawn_readings.h"
#include "assistant/redaction/context_redaction.h"
#include "core/utf8.h"
#include "core/utf8_lossy.h"
#include "terminal/screen.h"
#include "terminal/support.h"

namespace terminal {
namespace {

// The lines as drawn, without what other readings mask.
std::string drawn(std::string_view output, std::uint16_t cols = 0) {
  context::DrawnMasks masks;
  return std::string(context::drawn_lines(output, cols, masks));
}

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
      // A tab moves to the next tab stop.
      {"tab", "a\tb\bc\r\n", "a       c\r\n"},
      // Beyond one line editor's line: cursor addressing, a move above the line, an unfinished
      // sequence. Copied as they were.
      {"addressing", "a\x1b[2;5Hb\r\n", "a\x1b[2;5Hb\r\n"},
      {"up out of the line", "ab\x1b[Acd\r\n", "ab\x1b[Acd\r\n"},
      // A line begun a row up (up, to the previous line, a reverse index) and redrawn there.
      {"begun a row up", "\x1b[A\recho tok\r\x1b[Jecho token=s3cret\r\n", "echo token=s3cret\r\n"},
      {"begun on the previous line", "\x1b[Fecho tok\r\x1b[Jecho token=s3cret\r\n",
       "echo token=s3cret\r\n"},
      {"begun after a reverse index", "\x1bM\recho tok\r\x1b[Jecho token=s3cret\r\n",
       "echo token=s3cret\r\n"},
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
      {"bash's wrap at the margin", 30, "$ echo \"deploy failed: token=a \rbc123secret\"\r\n",
       "$ echo \"deploy failed: token=abc123secret\"\r\n"},
      {"a row ending in an option, its value typed after the wrap", 20,
       "$ echo -p --password \r s3cret-Value\r\n", "$ echo -p --password s3cret-Value\r\n"},
      {"two rows wrapped", 10, "0123456789 \rabcdefghij \rXYZ\r\n", "0123456789abcdefghijXYZ\r\n"},
      {"progress", 80, "X:  10% \rX:  55% \rX: 100%, done.\r\n", "X: 100%, done.\r\n"},
      {"progress with a long label", 80,
       "Receiving objects:  10% (1/10) \rReceiving objects:  55% (6/10) \r"
       "Receiving objects: 100% (10/10), done.\r\n",
       "Receiving objects: 100% (10/10), done.\r\n"},
      {"progress on a line of two rows", 20,
       "Receiving objects:  10% \rReceiving objects: 100%\r\n",
       "Receiving objects:  Receiving objects: 100%\r\n"},
      // Drawn over itself at 40 columns, the line hides the name before the secret (below: what
      // the reading without the width masks stays masked).
      {"a space and a return away from the margin", 40,
       "$ echo \"deploy failed: token=a \rbc123secret\"\r\n",
       "bc123secret\"oy failed: token=a\r\n"},
      // A row that only ends at the margin is followed by a line of its own.
      {"a full row before a line feed", 20, "\x1b[?2004l\r" + row20 + "\r\n$ ls\r\n",
       row20 + "\r\n$ ls\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(drawn(c.output, c.cols), c.lines) << c.what;
  // Without the width, bash's wrap still shows it.
  EXPECT_EQ(drawn(cases[0].output), cases[0].lines);
}

// A line typed at a prompt in a terminal `cols` wide, drawn as readline draws it: the character
// that fills a row's last column is followed by a space and a carriage return, which take the
// cursor to the start of the next row; the line ends with the user's Enter.
std::string typed(std::string_view line, std::size_t cols) {
  const std::string full = "$ " + std::string(line);
  std::string out;
  std::size_t column = 0;
  for (const char c : full) {
    out += c;
    if (++column == cols) {
      out += " \r";
      column = 0;
    }
  }
  return out + "\r\n";
}

// Which characters of `secret` a redacted text still shows: those inside a run of four or more
// of its characters found in the text.
std::vector<bool> shown(std::string_view secret, std::string_view text) {
  std::vector<bool> out(secret.size(), false);
  for (std::size_t k = 0; k + 4 <= secret.size(); ++k)
    if (text.find(secret.substr(k, 4)) != std::string_view::npos)
      for (std::size_t m = k; m < k + 4; ++m) out[m] = true;
  return out;
}

std::string redacted(std::string_view text) {
  std::uint64_t masked = 0, removed = 0;
  auto out = context_redaction::redact(text, masked, removed);
  return out ? std::string(*out) : std::string();
}

// Output drawn at `cols` and redacted as a recording's item is: its redacted text and the number
// of masked values its redaction record gives.
struct Counted {
  std::string text;
  std::uint64_t masked = 0;
};
Counted counted(std::string_view output, std::uint16_t cols) {
  context::DrawnMasks masks;
  const core::SecretString lines = context::drawn_lines(output, cols, masks);
  auto text = context::visible_text(lines);
  if (!text) return {};
  ContextItem item{{context_fixture::recording_citation(1, 1)},
                   std::move(*text),
                   std::nullopt,
                   context::masks_as_read(lines, masks)};
  if (!context_redaction::apply(item)) return {};
  EXPECT_TRUE(item.drawn_masks.empty());
  return {std::string(item.text), item.redaction->masked_spans};
}

// A drawn line also masks what its plain reading and its reading without the width mask: a
// redraw that hides a name before its value, and lines read at a width they were not typed at
// (a wrap read as a return to the start of the row), as the redaction then sees them.
TEST(ContextDrawnLines, ADrawnLineMasksWhatAnyReadingMasks) {
  const std::string token = "ghs_Q7wE9rT2yU4iO6pA8sD0fG3hJ5kL1zX7cV9b";
  struct Case {
    const char* what;
    std::uint16_t cols;
    std::string output;
    std::string lines;
  };
  const Case cases[] = {
      // The redraw hides the name; what is left of the value stays masked.
      {"a redraw over a name", 0, "password=hunter2-Secret\rXXXXXXXXX\r\n",
       "XXXXXXXXX[REDACTED]\n"},
      {"typed at 20, read at 30", 30, typed("mysql -u root -pZx8Cv6Bn4Mq2Wl db_prod", 20),
       "[REDACTED] db_prod\n"},
      {"a space and a return away from the margin", 40,
       "$ echo \"deploy failed: token=a \rbc123secret\"\r\n",
       "[REDACTED]oy failed: token=[REDACTED]\n"},
      // Drawn at 80, the line shows the token's two pieces in the wrong order: every character
      // of either is masked.
      {"typed at 40, read at 80", 80, typed("export GH_TOKEN=" + token, 40), "[REDACTED]\n"},
      {"typed at 40, read at 40", 40, typed("export GH_TOKEN=" + token, 40),
       "$ export GH_TOKEN=[REDACTED]\n"},
      // At 20 a command of two rows, "echo ..." written over it from the row above down into
      // the second row. Without the width (the wrap taken for a margin at 30) the echo stays on
      // the first row, so its line feed only moves down, and that reading runs on into the next
      // line, which begins with a move: read on from the line before, the move ends a piece that
      // read alone it does not. The lines are masked whole; the second, which the drawing cannot
      // follow, is handed on as its row shows it (after the cell the move passed over).
      {"a line that begins with a move after a line read on into it", 20,
       "mysql -u root -pZx8Cv6Bn4Mq2Wl \r\x1b[Aecho abcdefghijklmnopq\r\n\x1b[Cok\x1b[A\r\n",
       "[REDACTED]\n [REDACTED]\n"},
  };
  for (const auto& c : cases) {
    const std::string text = counted(c.output, c.cols).text;
    EXPECT_EQ(text, c.lines) << c.what;
    for (const char* part : {"Cv6Bn4", "rT2yU4", "hunter", "bc123"})
      EXPECT_EQ(text.find(part), std::string::npos) << c.what << ": " << text;
  }
}

// Lines holding a secret, typed at every width from 20 to 200 columns and read at every other
// width and with none: the folded reading never shows a character of the secret that the
// reading of the raw output, or the reading with no width, masks, and its redaction record
// counts every marker it shows. Widths past a line's length draw the same bytes (and read them
// the same way), so each distinct output is read once per distinct reading width.
TEST(ContextDrawnLines, FoldingAtAnyWidthMasksWhatTheRawReadingMasks) {
  struct Typed {
    std::string line;
    std::string secret;
  };
  const Typed lines[] = {
      {"mysql -u root -pZx8Cv6Bn4Mq2Wl db_prod", "Zx8Cv6Bn4Mq2Wl"},
      {"export GH_TOKEN=ghs_Q7wE9rT2yU4iO6pA8sD0fG3hJ5kL1zX7cV9b",
       "ghs_Q7wE9rT2yU4iO6pA8sD0fG3hJ5kL1zX7cV9b"},
      {"echo \"deploy failed: token=Pk2Jd7Sx4Lm9Qe\"", "Pk2Jd7Sx4Lm9Qe"},
      {"sshpass -p 'Hq4Wz8Ty3Ux6Rs' ssh deploy@10.0.0.7", "Hq4Wz8Ty3Ux6Rs"},
      {"psql postgresql://app:Vb7Nm3Xc9Kd2Fg@db.example.test:5432/app", "Vb7Nm3Xc9Kd2Fg"},
      {"curl -H 'Authorization: Bearer Tz9Qw3Er5Ty7Ui1OpLk4' https://ci.example.test",
       "Tz9Qw3Er5Ty7Ui1OpLk4"},
      {"docker login -u ada --password Mn8Bv6Cx4Za2Sd ghcr.io", "Mn8Bv6Cx4Za2Sd"},
      {"aws configure set aws_secret_access_key Wc3Ev5Rb7Tn9Ym2Ui4Op6As8Df0Gh1Jk3Lz5Xq7",
       "Wc3Ev5Rb7Tn9Ym2Ui4Op6As8Df0Gh1Jk3Lz5Xq7"},
  };
  constexpr std::size_t kNarrowest = 20, kWidest = 200;
  std::size_t pairs = 0, failing_pairs = 0, readings = 0, failures = 0, uncounted = 0;
  std::string per_line;
  for (const auto& t : lines) {
    // Each distinct output with the widths it was typed at.
    std::map<std::string, std::vector<std::size_t>> outputs;
    for (std::size_t cols = kNarrowest; cols <= kWidest; ++cols)
      outputs[typed(t.line, cols)].push_back(cols);
    std::size_t line_failures = 0;
    for (const auto& [output, typed_at] : outputs) {
      const std::vector<bool> raw = shown(t.secret, redacted(output));
      const std::vector<bool> none = shown(t.secret, counted(output, 0).text);
      // Each distinct reading width (0: none), with the widths that read alike: every width past
      // the output's length.
      const std::size_t past = output.size() + 2;
      std::map<std::size_t, std::size_t> read_at = {{0, 1}};
      for (std::size_t cols = kNarrowest; cols <= kWidest; ++cols) ++read_at[std::min(cols, past)];
      for (const auto& [cols, alike] : read_at) {
        // The pairs of a typing width and another reading width this reading stands for.
        std::size_t stands_for = 0;
        for (const std::size_t at : typed_at)
          stands_for += alike - (cols != 0 && std::min(at, past) == cols ? 1 : 0);
        pairs += stands_for;
        ++readings;
        const Counted got = counted(output, static_cast<std::uint16_t>(cols));
        const std::string& folded = got.text;
        // Each marker shown is a masked value its redaction record counts.
        std::size_t markers = 0;
        for (std::size_t at = folded.find("[REDACTED"); at != std::string::npos;
             at = folded.find("[REDACTED", at + 1))
          ++markers;
        if (got.masked < markers && ++uncounted <= 5)
          ADD_FAILURE() << "typed at " << typed_at.front() << ", read at " << cols << ": "
                        << got.masked << " counted in " << testing::PrintToString(folded);
        const std::vector<bool> left = shown(t.secret, folded);
        bool unmasked = false;
        for (std::size_t k = 0; k < left.size(); ++k) unmasked |= left[k] && !(raw[k] && none[k]);
        if (!unmasked) continue;
        ++failures;
        ++line_failures;
        failing_pairs += stands_for;
        if (failures <= 5)
          ADD_FAILURE() << "typed at " << typed_at.front() << ", read at " << cols << ": "
                        << testing::PrintToString(folded);
      }
    }
    per_line += " " + std::to_string(line_failures);
  }
  EXPECT_EQ(failures, 0u) << failures << " of " << readings << " distinct readings unmask";
  EXPECT_EQ(uncounted, 0u) << uncounted << " of " << readings
                           << " distinct readings show more markers than they count";
  std::cout << "[ folding ] " << std::size(lines) << " lines, " << pairs << " width pairs ("
            << failing_pairs << " unmasking), " << readings << " distinct readings (" << failures
            << " unmasking; per line:" << per_line << ")\n";
}

// Every value masked in a drawn line is counted once in its item's redaction record: what only
// another reading masks as one value where the redaction's rules leave it, and what a rule masks
// by that rule.
// Output lines shown as written, around a drawn line or a secret of several lines: the screen's
// reading leaves out the lines between two others shown as written (the drawn output's redaction
// reads them the same), and a drawn line masks among them what it masks alone.
TEST(ContextDrawnLines, ADrawnLineAmongOutputLinesMasksAsAlone) {
  const std::string token = "ghs_Q7wE9rT2yU4iO6pA8sD0fG3hJ5kL1zX7cV9b";
  std::string around;
  for (int k = 0; k < 12; ++k)
    around += k % 3 ? "drwxr-x---  9 ada ada  4096 Dec 14 09:12 build\r\n"
                    : "\x1b[32m[ 18%] Built target quillspan_terminal\x1b[0m\r\n";
  const std::string key =
      "-----BEGIN OPENSSH PRIVATE KEY-----\r\n"
      "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\r\n"
      "QyNTUxOQAAACBQ7wE9rT2yU4iO6pA8sD0fG3hJ5kL1zX7cV9bN2mQ4wAAAAJhQ7wE9rT2y\r\n"
      "U4iO6pA8sD0fG3hJ5kL1zX7cV9bN2mQ4wAAAAtzc2gtZWQyNTUxOQAAACBQ7wE9rT2yU4\r\n"
      "-----END OPENSSH PRIVATE KEY-----\r\n";
  struct Case {
    const char* what;
    std::uint16_t cols;
    std::string line;
  };
  const Case cases[] = {
      {"typed at 20, read at 30", 30, typed("mysql -u root -pZx8Cv6Bn4Mq2Wl db_prod", 20)},
      {"typed at 40, read at 80", 80, typed("export GH_TOKEN=" + token, 40)},
      {"a redraw over a name", 80, "password=hunter2-Secret\rXXXXXXXXX\r\n"},
      {"a key printed as lines", 80, key},
  };
  for (const auto& c : cases) {
    const std::string alone = counted(c.line, c.cols).text;
    const std::string among = counted(around + c.line + around, c.cols).text;
    EXPECT_NE(among.find(alone), std::string::npos) << c.what << ": " << among;
    for (const char* part : {"Cv6Bn4", "rT2yU4", "hunter", "b3BlbnNzaC1rZXkt", "QyNTUxOQ"})
      EXPECT_EQ(among.find(part), std::string::npos) << c.what << ": " << among;
  }
}

TEST(ContextDrawnLines, TheMasksOfTheDrawingAreCountedOnce) {
  const std::string mysql = "mysql -u root -pZx8Cv6Bn4Mq2Wl db_prod";
  struct Case {
    const char* what;
    std::string output;
    std::uint16_t cols;
    std::string text;
    std::uint64_t masked;
  };
  const Case cases[] = {
      // Only the drawing masks.
      {"typed at 20, read at 30", typed(mysql, 20), 30, "[REDACTED] db_prod\n", 1},
      {"a redraw over a name", "password=hunter2-Secret\rXXXXXXXXX\r\n", 0, "XXXXXXXXX[REDACTED]\n",
       1},
      {"after colours and a byte that is not UTF-8",
       "\x1b[31mred\x1b[0m \xff\r\n" + typed(mysql, 20), 30, "red \uFFFD\n[REDACTED] db_prod\n", 1},
      // A value the redaction masks before one only the drawing masks: each counted once.
      {"a masked line before", "export DB_PASS=hunter2\r\n" + typed(mysql, 20), 30,
       "export DB_PASS=[REDACTED]\n[REDACTED] db_prod\n", 2},
      // A value after a name, which the redaction's own rule masks and counts, and the rest of
      // the line, which only another reading masks.
      {"a name left before a marker", "$ echo \"deploy failed: token=a \rbc123secret\"\r\n", 40,
       "[REDACTED]oy failed: token=[REDACTED]\n", 2},
      // The redaction alone masks: as before.
      {"a plain line", "export DB_PASS=hunter2\r\n", 0, "export DB_PASS=[REDACTED]\n", 1},
      {"typed at 30, read at 30", typed(mysql, 30), 30, "$ mysql -u root -p[REDACTED] db_prod\n",
       1},
      // No secret.
      {"plain lines", "ls -l\r\ntotal 0\r\n", 0, "ls -l\ntotal 0\n", 0},
      {"no secret typed at 20, read at 30", typed("echo the quick brown fox jumps over it", 20), 30,
       "wn fox jumps over it\n", 0},
  };
  for (const auto& c : cases) {
    const Counted got = counted(c.output, c.cols);
    EXPECT_EQ(got.text, c.text) << c.what;
    EXPECT_EQ(got.masked, c.masked) << c.what << ": " << got.text;
  }
}

TEST(ContextDrawnLines, TheWidthsARecordingGives) {
  const std::string head =
      "{\"basis\":\"consented_output_only\",\"image\":{\"sequence\":7,"
      "\"accepted_bytes\":120,\"cols\":";
  EXPECT_EQ(context::recorded_width(head + "132,\"rows\":24,\"cursor\":[0,0]}}"), 132);
  EXPECT_EQ(context::recorded_width(head + "9,\"rows\":24}}"), 0);
  EXPECT_EQ(context::recorded_width(head + "501,\"rows\":24}}"), 0);
  EXPECT_EQ(context::recorded_width(head + "80"), 0);
  EXPECT_EQ(context::recorded_width("{\"basis\":\"other\",\"image\":{\"cols\":80,"), 0);
  // In a recording whose first event is output (stored before every snapshot of a width was),
  // output is drawn at the width of the first snapshot stored after it, else of the last one
  // before it; output of one width is drawn in one piece.
  auto payload = [&](int cols) { return head + std::to_string(cols) + ",\"rows\":24}}"; };
  const std::string line = "echo \"deploy failed: token=abc123secret\"";
  const std::string at30 = typed(line, 30), at25 = typed(line, 25), at40 = typed(line, 40);
  std::string collected;
  context::RecordedWidths widths(5, 9);
  widths.output();
  widths.snapshot(2, payload(100), collected.size());  // before the range
  collected += at30;
  widths.snapshot(5, payload(30), collected.size());
  collected += at30;
  widths.snapshot(6, payload(30), collected.size());
  collected += at25;
  widths.snapshot(8, payload(25), collected.size());
  collected += at40;
  widths.snapshot(12, payload(40), collected.size());  // after the range
  widths.snapshot(13, payload(90), collected.size());
  context::DrawnMasks masks;
  EXPECT_EQ(std::string(widths.drawn(collected, masks)),
            drawn(at30 + at30, 30) + drawn(at25, 25) + drawn(at40, 40));
  masks.clear();
  const core::SecretString lines = widths.drawn(collected, masks);
  EXPECT_EQ(std::string(lines), repeated("$ " + line + "\r\n", 4));
  // The other readings mask nothing the lines as drawn leave.
  std::uint64_t masked = 0, removed = 0;
  const auto with_masks = context_redaction::redact(lines, masks, masked, removed);
  ASSERT_TRUE(with_masks.has_value());
  EXPECT_EQ(std::string(*with_masks), redacted(lines));
  masks.clear();
  // Output after the last snapshot (a recording cut short) takes its width.
  context::RecordedWidths cut(5, 9);
  cut.output();
  cut.snapshot(4, payload(25), 0);
  EXPECT_EQ(std::string(cut.drawn(at25, masks)), drawn(at25, 25));
  masks.clear();

  // A recording that stores a snapshot before its first output and after each change of width:
  // output is drawn at the width of the last snapshot before it, in a range still being written
  // and once snapshots of other widths follow it alike.
  const auto each_change = [&](bool more) {
    context::RecordedWidths w(3, 9);
    std::string out;
    w.snapshot(1, payload(100), out.size());  // the recording's first event
    w.output();
    w.snapshot(4, payload(30), out.size());  // after a change of width, before the range
    w.output();
    out += at30;
    w.snapshot(6, payload(30), out.size());  // before the width changes
    w.snapshot(7, payload(25), out.size());  // after it
    w.output();
    out += at25;
    if (more) {
      w.snapshot(10, payload(25), out.size());
      w.snapshot(11, payload(40), out.size());
    }
    context::DrawnMasks m;
    return std::string(w.drawn(out, m));
  };
  EXPECT_EQ(each_change(false), drawn(at30, 30) + drawn(at25, 25));
  EXPECT_EQ(each_change(true), each_change(false));

  // A file with a snapshot every 8 or 300 bytes, the width changing at each (hostile or
  // damaged): its output is read with at most one change of width per 2 KiB, so that it costs
  // what a recording with a few changes costs.
  std::string listing;
  for (int k = 0; k < 4000; ++k) listing += "line " + std::to_string(k) + "\r\n";
  for (const std::size_t every : {8, 300}) {
    context::RecordedWidths hostile(1, 1'000'000);
    std::uint64_t event = 1;
    for (std::size_t at = 0; at < listing.size(); at += every) {
      hostile.snapshot(event++, payload(at / every % 2 ? 100 : 30), at);
      hostile.output();
      ++event;
    }
    EXPECT_LE(hostile.runs(listing.size()).size(), 16 + listing.size() / 2048) << every;
  }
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
      const std::string lines = drawn(output, cols);
      EXPECT_NE(lines.find(t.shown + "\r\n"), std::string::npos) << t.what << ": " << lines;
      // Redacted, no part of the secret is left.
      const std::string redacted = counted(output, cols).text;
      EXPECT_EQ(redacted.find("ecret"), std::string::npos) << redacted;
    }
  }
}

// A prompt as a themed shell prints it, in pieces: text the cursor moves over, and sequences that
// move nothing (colours, a title, a clock drawn in a corner between ESC 7 and ESC 8).
struct PromptPiece {
  std::string text;
  bool invisible = false;
};
struct Prompt {
  const char* what;
  std::vector<PromptPiece> pieces;
};

const std::vector<Prompt>& prompts() {
  static const std::vector<Prompt> p = {
      {"plain", {{"$ "}}},
      {"emoji with a variation selector", {{"\u26a1\ufe0f ~/src $ "}}},
      {"emoji", {{"\u26a1 ~/src $ "}}},
      {"decomposed accent", {{"~/cafe\u0301/src $ "}}},
      {"wide characters", {{"~/\u9879\u76ee $ "}}},
      {"tab", {{"ada\t$ "}}},
      // The column is filled in per width: the clock stands in the top row's last columns.
      {"clock",
       {{"\x1b"
         "7\x1b[1;{}H12:34:56\x1b"
         "8",
         true},
        {"~/src $ "}}},
      {"colours",
       {{"\x1b[01;32m", true},
        {"ada@host"},
        {"\x1b[0m", true},
        {":"},
        {"\x1b[01;34m", true},
        {"~/src"},
        {"\x1b[0m", true},
        {"$ "}}},
      {"title", {{"\x1b]0;ada@host: ~/src\x07", true}, {"~/src $ "}}},
      {"all of them",
       {{"\x1b]0;ada@host\x07\x1b"
         "7\x1b[1;{}H12:34:56\x1b"
         "8\x1b[32m",
         true},
        {"\u26a1\ufe0f e\u0301\t\u9879 "},
        {"\x1b[0m", true},
        {"$ "}}},
  };
  return p;
}

// A line editor at a prompt, as readline and zle draw: each character echoed, a space and a
// carriage return after the one that fills a row's last column; after a change of width, back up
// to the prompt's row, a carriage return, the screen erased below and the prompt and line drawn
// again at the new width.
class LineEditor {
 public:
  LineEditor(const Prompt& prompt, std::size_t cols) : prompt_(prompt), cols_(cols) {}

  const std::string& output() const { return out_; }
  void prompt() {
    for (const auto& piece : prompt_.pieces) {
      if (piece.invisible) {
        std::string text = piece.text;
        const std::size_t at = text.find("{}");
        if (at != std::string::npos) text.replace(at, 2, std::to_string(cols_ - 7));
        out_ += text;
      } else {
        put(piece.text, false);
      }
    }
  }
  void type(std::string_view text) {
    typed_ += text;
    put(text, true);
  }
  void resize(std::size_t cols) {
    if (row_ > 0) out_ += "\x1b[" + std::to_string(row_) + "A";
    out_ += "\r\x1b[J";
    cols_ = cols;
    row_ = column_ = 0;
    prompt();
    put(typed_, true);
  }
  void enter() { out_ += "\r\n"; }

 private:
  void put(std::string_view text, bool typed) {
    for (std::size_t k = 0; k < text.size();) {
      const std::size_t at = k;
      const char32_t cp = core::utf8::next_lossy(text, k);
      const std::size_t width = cp == U'\t' ? 8 - column_ % 8 : character_width(cp);
      if (column_ + width > cols_) {  // a wide character that does not fit wraps by itself
        ++row_;
        column_ = 0;
      }
      out_.append(text.substr(at, k - at));
      column_ += width;
      if (column_ == cols_ && typed) {
        out_ += " \r";
        ++row_;
        column_ = 0;
      }
    }
  }

  const Prompt& prompt_;
  std::size_t cols_;
  std::size_t row_ = 0, column_ = 0;
  std::string typed_;
  std::string out_;
};

using drawn_readings::drawn_redacted;
using drawn_readings::leaks;
using drawn_readings::snapshot_redacted;

// Generated cases: a prompt from the table, a command holding a token of a known format or a
// named secret, typed at a width from 20 to 200 with none to three changes of width at random
// points while it is typed. Read as a recording reads its output (drawn at the widths its
// snapshots give) and through a snapshot of the screen it was fed to (whole, and in random
// chunks): no 8 characters of the token are left together, and the snapshot's joined rows never
// show a character of it that its rows read one by one mask.
// A multiplexer draws each row of a pane by its address, so the outer terminal has no wrap to
// join a line the pane wrapped: a word filled to the pane's right edge reads on into the same
// pane's row below, in the output as drawn and in a snapshot.
// `line` in the right pane of a multiplexer 50 columns wide (a left pane of 24 columns, a
// border, a right pane of 25), each of its rows placed by its address, and a prompt after it.
std::string in_right_pane(std::string_view line) {
  std::string out = "\x1b[H\x1b[2J";
  for (int r = 1; r <= 5; ++r) out += "\x1b[" + std::to_string(r) + ";25H\xe2\x94\x82";
  int row = 1;
  for (std::size_t k = 0; k < line.size(); k += 25, ++row)
    out += "\x1b[" + std::to_string(row) + ";26H" + std::string(line.substr(k, 25));
  return out + "\x1b[" + std::to_string(row + 1) + ";26H$ ";
}

TEST(ContextDrawnLines, ATokenWrappedInsideAPaneIsReadAcrossItsEdge) {
  const std::string token = "ghp_Qm7xT2vLr9KpZ4wN8cYh3JdF6sBg1AeU5oXi";
  struct Case {
    const char* what;
    std::string line;
  };
  const Case cases[] = {
      {"a token across the pane's edge", "$ echo " + token + " done"},
      {"a token across two edges", "$ export GH_TOKEN_FOR_THE_CI=" + token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = in_right_pane(c.line);
    Screen screen(24, 50);
    screen.feed(out);
    const std::string readings[] = {counted(out, 50).text, snapshot_redacted(screen)};
    for (const std::string& text : readings)
      for (std::size_t k = 0; k + 8 <= token.size(); ++k)
        EXPECT_EQ(text.find(token.substr(k, 8)), std::string::npos) << text;
  }
}

// The screen's reading is taken after the lines are written: what it masks lands on the line it
// read, wherever that line was handed on (after output drawn before it into the same text, or as a
// line the drawing drew), and a line the screen shows exactly as it was handed on is masked by
// the redaction of the text handed on, as every other line is.
TEST(ContextDrawnLines, WhatTheScreenMasksLandsOnTheLineItRead) {
  const std::string token = "ghp_Qm7xT2vLr9KpZ4wN8cYh3JdF6sBg1AeU5oXi";
  // The token across a pane's edge: only the screen's reading joins it.
  const std::string pane = in_right_pane("$ echo " + token + " done");
  const std::string before = "\x1b[1mbuild\x1b[0m finished\r\n" + typed("make -j8 test", 50);

  context::DrawnMasks masks;
  core::SecretString text;
  const context::WidthRun width{0, 50};
  context::append_drawn_lines(text, masks, before, std::span(&width, 1));
  const std::size_t first = text.size();
  context::append_drawn_lines(text, masks, pane, std::span(&width, 1));
  ASSERT_FALSE(masks.empty());
  for (const auto& m : masks) EXPECT_GE(m.start, first) << "a mask before the pane's output";
  auto visible = context::visible_text(text);
  ASSERT_TRUE(visible);
  ContextItem item{{context_fixture::recording_citation(1, 1)},
                   std::move(*visible),
                   std::nullopt,
                   context::masks_as_read(text, masks)};
  ASSERT_TRUE(context_redaction::apply(item));
  const std::string got(item.text);
  EXPECT_NE(got.find("build finished\n$ make -j8 test\n"), std::string::npos) << got;
  for (std::size_t k = 0; k + 8 <= token.size(); ++k)
    EXPECT_EQ(got.find(token.substr(k, 8)), std::string::npos) << got;

  // Commands typed at the terminal's width one after another, each wrapped at the margin: the
  // screen shows each as drawn. Secrets masked, a public address readable.
  const std::string url = "https://cdn.example.test/v2/assets/build-2024-12-14.tar.gz?download=1";
  std::string typed_lines;
  for (int k = 0; k < 6; ++k) {
    typed_lines +=
        typed("curl -H 'Authorization: Bearer " + token + "' https://ci.example.test", 40);
    typed_lines += typed("curl -O '" + url + "'", 40);
    typed_lines += typed("mysql -u root -pZx8Cv6Bn4Mq2Wl -h db.example.test db_prod", 40);
  }
  const std::string folded = counted(typed_lines, 40).text;
  for (std::size_t k = 0; k + 8 <= token.size(); ++k)
    EXPECT_EQ(folded.find(token.substr(k, 8)), std::string::npos) << folded;
  EXPECT_EQ(folded.find("Cv6Bn4"), std::string::npos) << folded;
  EXPECT_NE(folded.find(url), std::string::npos) << folded;

  // A line the drawing leaves otherwise than the screen does (wide characters, a combining
  // accent, a wrap, and the terminal's wrap turned off near its end), between output lines: the
  // screen's reading of it is still read, and masks the token's middle, which the text handed on
  // shows cut from its prefix.
  const std::string around = "ls -l\r\ntotal 0\r\n";
  const std::string odd =
      around +
      "$ echo tok\ben=ghp_Qm\x1b[K\xe4\xbd\xa0"
      "7xT2vLr9KpZ4wN8cYh3JdF6sBe\xcc\x81 \rg1AeU5o\xe4\xbd\xa0\x1b[?7lXi\x1b[K\r done\r\n" +
      around;
  const std::string odd_folded = counted(odd, 20).text;
  EXPECT_EQ(odd_folded.find("7xT2vLr9"), std::string::npos) << odd_folded;
  EXPECT_NE(odd_folded.find("ls -l\ntotal 0\n$ echo "), std::string::npos) << odd_folded;
}

// A line the drawing cannot follow (the cursor addressed to other rows) is handed on as the
// screen's rows show it when the line ends, after the rows it sent off the top: what it wrote
// and drew over before any reading took the row is not handed on at all.
TEST(ContextDrawnLines, ALineTheDrawingCannotFollowIsHandedOnAsItsRowsShowIt) {
  struct Case {
    const char* what;
    std::uint16_t cols;
    std::string output;
    std::string text;
  };
  std::string rows;
  for (int k = 0; k < 30; ++k) rows += "row " + std::to_string(k) + "\033E";
  std::string many;
  for (int k = 0; k < 30; ++k) many += "row " + std::to_string(k) + "\n";
  // A token typed at 20 columns, each key after the margin drawn as a line of its own, placed
  // by its address on the row the terminal wrapped into: only the screen joins the rows.
  const std::string token = "ghp_Qm7xT2vLr9KpZ4wN8cYh3JdF6s";
  std::string keys = "$ echo " + token.substr(0, 14);
  for (std::size_t k = 14; k < token.size(); ++k) {
    if (k > 14) keys += "\x1b[2;" + std::to_string(k - 12) + "H";
    keys += token.substr(k, 1) + "\x1b[1;1H\n";
  }
  const Case cases[] = {
      // The value, written before its label, drawn over from the middle of the row: as written
      // it shows in the clear, on the screen it never did.
      {"a value drawn over before the row was read", 40,
       "start\r\n\x1b[3;11HQv9rTx2mWp\x1b[3;1Hpassword: \x1b[3;11Hxxxxxxxxxx\r\nok\r\n",
       "start\npassword: [REDACTED]\nok\n"},
      {"progress redrawn from above", 40,
       "pull\r\nlayer1: waiting\r\nlayer2: waiting\r\n\x1b[2A\rlayer1: done   \r\n\x1b[1B\r"
       "layer2: done   \r\nfinished\r\n",
       "pull\nlayer1: waiting\nlayer2: waiting\nlayer1: done\nlayer2: done\nfinished\n"},
      // Rows that scroll off the top while the line is drawn come first, in order.
      {"a line taller than the screen", 40, "start\r\n\x1b[A\x1b[B" + rows + "end\r\nok\r\n",
       "start\n" + many + "end\nok\n"},
      // The lines one after another are handed on once, as the rows were left, and what the
      // screen masks in the rows is masked in them.
      {"keys drawn as lines of their own", 20, keys + "\nok\r\n",
       "$ echo [REDACTED TOKEN]\n\nok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(counted(c.output, c.cols).text, c.text);
  }
}

// Public values and ordinary text that folding must leave readable, read on every path (drawn at
// the width they were drawn at and without it, and through a snapshot fed whole and in chunks):
// a digest the margin wrapped, which the rows alone would take for random tokens; a key name with
// no value at a row's end whose next row was written again after the cursor was restored there;
// rows a full-screen program or a multiplexer placed by their address, a password word at one's
// edge and prose on the next.
TEST(ContextDrawnLines, NearMissesStayReadableOnEveryPath) {
  const std::string sha512 =
      "sha512-5M53BsOqcReBM10CEzSaGC4lddbxUMy9v+"
      "iLQ8GPQl2d27nb8yuN8GHr8JhtKZe3H3AIIBvsdZDfCqO8lqGa6Q"
      "==";
  const std::string sha384 =
      "sha384-b8T5Zq/xmMKz+UFsDBk5+tGxFLaN3wyQEY/mLnY5Bb6xjAUf9BiuEFvlVk78Hj34";
  const std::string h1 = "h1:SEEmU8OXg8VggJArx4aaxr0uxzF7YXIL7UWceti3crA=";
  const std::string nix = "sha256-2T/H0Q3fWzComEgjP1J/SDoNiG+nS9bADAz0kXd1Kqo=";
  const std::string hex64 = "a172cedcae47474b615c54d510a5d84a8dea3032e958587430b413538be3f333";
  const std::string hex40 = "84a516841ba77a5b4648de2cd0dfcb30ea46dbb4";
  // A row of exactly `cols` columns: `text` padded on the left.
  const auto row = [](std::string_view text, std::size_t cols) {
    return std::string(cols - text.size(), ' ') + std::string(text);
  };
  // Rows each placed by its address, from row 1, starting at column `col`.
  const auto placed = [](const std::vector<std::string>& rows, int col) {
    std::string out = "\x1b[H\x1b[2J";
    for (std::size_t r = 0; r < rows.size(); ++r)
      out += "\x1b[" + std::to_string(r + 1) + ";" + std::to_string(col) + "H" + rows[r];
    return out + "\x1b[" + std::to_string(rows.size() + 1) + ";1H";
  };
  // A full row ending in a key name, the status after it wrapped onto the next row, written
  // over from its start after the cursor saved there was restored (`save`, `restore`).
  const auto restored = [&](std::size_t cols, std::string_view save, std::string_view restore,
                            std::string_view name, std::string_view status,
                            std::string_view result) {
    const std::string head = cols >= 40 ? "missing from .env, add it: " : "add it: ";
    return row(head + std::string(name), cols) + std::string(status) + "\r" + std::string(save) +
           "\r\nscanning the docs...\r\n" + std::string(restore) + std::string(result) +
           "\x1b[K\r\n";
  };
  // Tmux-like panes: a left pane of 24 columns, a border, the right pane's rows.
  const auto pane = [](const std::vector<std::string>& rows) {
    std::string out = "\x1b[H\x1b[2J";
    for (std::size_t r = 1; r <= rows.size() + 1; ++r)
      out += "\x1b[" + std::to_string(r) + ";25H\xe2\x94\x82";
    for (std::size_t r = 0; r < rows.size(); ++r)
      out += "\x1b[" + std::to_string(r + 1) + ";26H" + rows[r];
    return out;
  };
  enum Kind { kDigest, kRestored, kPlaced };
  struct Case {
    Kind kind;
    const char* what;
    std::uint16_t cols;
    std::string output;
    std::vector<std::string> readable;
    // What a snapshot shows of rows it must not join (the redaction masks a value on the line
    // after its name, "NAME=" or "Password:", whatever folding does: that word stays masked).
    std::vector<std::string> apart = {};
  };
  const Case cases[] = {
      // Digests the margin wrapped.
      {kDigest,
       "an npm lockfile's integrity at 40",
       40,
       "      \"integrity\": \"" + sha512 + "\",\r\n",
       {sha512}},
      {kDigest,
       "an npm lockfile's integrity at 80",
       80,
       "      \"integrity\": \"" + sha512 + "\",\r\n",
       {sha512}},
      {kDigest, "yarn.lock's integrity at 50", 50, "  integrity " + sha512 + "\r\n", {sha512}},
      {kDigest,
       "a pnpm lockfile's resolution at 60",
       60,
       "    resolution: {integrity: " + sha512 + "}\r\n",
       {sha512}},
      {kDigest,
       "a script tag's subresource integrity at 60",
       60,
       "<script src=\"/js/bootstrap.min.js\" integrity=\"" + sha384 +
           "\" crossorigin=\"anonymous\"></script>\r\n",
       {sha384}},
      {kDigest, "a go.sum line at 40", 40, "golang.org/x/text v0.14.0 " + h1 + "\r\n", {h1}},
      {kDigest, "a nix hash at 30", 30, "  hash = \"" + nix + "\";\r\n", {nix}},
      {kDigest, "sha256sum's output at 40", 40, hex64 + "  dist/app.tar.gz\r\n", {hex64}},
      {kDigest,
       "a docker digest at 40",
       40,
       "Digest: sha256:" + hex64 + "\r\n",
       {"sha256:" + hex64}},
      {kDigest, "a git commit at 30", 30, "commit " + hex40 + "\r\n", {hex40}},
      {kDigest,
       "npm view's integrity typed and printed at 40",
       40,
       typed("npm view left-pad dist.integrity", 40) + sha512 + "\r\n$ ",
       {sha512}},
      {kDigest,
       "an integrity typed at a prompt of 40",
       40,
       typed("echo " + sha512 + " >> SHASUMS", 40),
       {sha512}},
      // A key name with no value, its next row written over after a restore.
      {kRestored,
       "ESC 7 and ESC 8 at 40",
       40,
       restored(40,
                "\x1b"
                "7",
                "\x1b"
                "8",
                "API_KEY=", "(checking)", "see docs/keys.md"),
       {"API_KEY=", "docs/keys.md"},
       {"API_KEY=\n"}},
      {kRestored,
       "a secret key's name at 50",
       50,
       restored(50,
                "\x1b"
                "7",
                "\x1b"
                "8",
                "SECRET_KEY=", "(checking)", "see docs/keys.md"),
       {"SECRET_KEY=", "docs/keys.md"},
       {"SECRET_KEY=\n"}},
      {kRestored,
       "ESC 7 and ESC 8 at 60",
       60,
       restored(60,
                "\x1b"
                "7",
                "\x1b"
                "8",
                "DB_PASSWORD=", "(checking)", "found in docs/database.md"),
       {"DB_PASSWORD=", "in docs/database.md"},
       {"DB_PASSWORD=\n"}},
      {kRestored,
       "a token name at 30",
       30,
       restored(30,
                "\x1b"
                "7",
                "\x1b"
                "8",
                "GH_TOKEN=", "(wait)", "see docs/ci/tokens.md"),
       {"GH_TOKEN=", "docs/ci/tokens.md"},
       {"GH_TOKEN=\n"}},
      // Rows placed by their address.
      {kPlaced,
       "less showing prose at 40",
       40,
       placed({row("Rotate it yearly; the admin password=", 40), "stored in the vault, ask ops",
               "(END)"},
              1),
       {"Rotate it yearly", "in the vault, ask ops"},
       {"password=\n"}},
      {kPlaced,
       "top's command column at 40",
       40,
       placed({row("1234 ada  vault server --password", 40), "in the vault config file", "",
               "5678 ada  bash"},
              1),
       {"in the vault config file"}},
      {kPlaced,
       "a form in a full-screen program at 40",
       40,
       placed({row("Password:", 40), "Reset it in the admin console", "[ OK ]"}, 1),
       {"Password:", "it in the admin console"},
       {"Password:\n"}},
      {kPlaced,
       "a pane's prose",
       50,
       pane({"Rotate the root password=", "kept in the vault by ops", "$ "}),
       {"Rotate the root", "in the vault by ops"},
       {"password=\n"}},
      {kPlaced,
       "a pane's help text",
       50,
       pane({"--password  read the pass", "word from the vault", "$ "}),
       {"word from the vault"}},
  };
  const char* const kinds[] = {"digests wrapped", "rows written over after a restore",
                               "rows placed by their address"};
  std::size_t unchanged[3] = {}, total[3] = {};
  std::mt19937 rng(84);
  for (const auto& c : cases) {
    ++total[c.kind];
    const context::WidthRun at{c.output.size(), c.cols}, none{c.output.size(), 0};
    Screen whole(24, c.cols), chunked(24, c.cols);
    whole.feed(c.output);
    for (std::size_t k = 0; k < c.output.size();) {
      const std::size_t size = std::min<std::size_t>(c.output.size() - k, 1 + rng() % 9);
      chunked.feed(std::string_view(c.output).substr(k, size));
      k += size;
    }
    const std::pair<const char*, std::string> readings[] = {
        {"drawn at its width", drawn_readings::drawn_redacted(c.output, std::span(&at, 1))},
        {"drawn without a width", drawn_readings::drawn_redacted(c.output, std::span(&none, 1))},
        {"a snapshot", drawn_readings::snapshot_redacted(whole)},
        {"a snapshot fed in chunks", drawn_readings::snapshot_redacted(chunked)},
    };
    bool masked = false;
    for (const auto& [how, text] : readings)
      for (const std::string& part : c.readable)
        if (text.find(part) == std::string::npos) {
          masked = true;
          ADD_FAILURE() << c.what << ", " << how << ": " << part << " masked in "
                        << testing::PrintToString(text);
        }
    for (const auto& [how, text] : std::span(readings).subspan(2))
      for (const std::string& part : c.apart)
        if (text.find(part) == std::string::npos) {
          masked = true;
          ADD_FAILURE() << c.what << ", " << how << ": rows joined in "
                        << testing::PrintToString(text);
        }
    unchanged[c.kind] += masked;
  }
  std::cout << "[ near-misses ]";
  for (int k = 0; k < 3; ++k)
    std::cout << " " << kinds[k] << ": " << unchanged[k] << " of " << total[k]
              << " masked or joined;";
  std::cout << "\n";
}

// Lines a shell drew again over what it showed, as recorded from real shells (trimmed): the
// characters a person saw before the redraw are the ones the redraw shows, so a token the screen
// reads whole only after the redraw is masked where it was first drawn too.
TEST(ContextDrawnLines, ALineDrawnAgainMasksWhatItShowedBefore) {
  struct Case {
    const char* what;
    std::string token;
    std::string output;
    std::vector<context::WidthRun> runs;
  };
  std::vector<Case> cases;
  {
    // bash with a right prompt, resized while typing: the readline redraw erases the row and
    // writes the line again from its start, the token's first half in the cells it had.
    const std::string token = "ghp_L52PFnADDgiq6B4FZq2AZk9ODJgPjEIqdIed";
    const std::string prompt =
        "\x1b"
        "7\x1b[999C\x1b[9D[rp 12:00]\x1b"
        "8$ ";
    std::string out = prompt;
    const std::string first = "echo " + token.substr(0, 20);
    for (const char c : first) out += c;
    const std::size_t resized = out.size();
    out += "\r\x1b[K\r" + prompt + "echo " + token + " o''k\r\n" + token + " ok\r\n" + prompt;
    cases.push_back({"bash, erased and drawn again after a resize",
                     token,
                     out,
                     {{resized, 80}, {out.size(), 67}}});
  }
  {
    // fish with a transient prompt: each key drawn in its column with the rest of an
    // autosuggestion after it, then the line drawn over from the row's start with a shorter
    // prompt, without an erase, so that no cell keeps its character.
    const std::string token = "WKyQULa9SVDuKv4Z";
    const std::string command = "true mysql -uroot -p" + token + " shop; echo o''k";
    const std::string right = "\r\x1b[84C[12:00]\r\x1b[84C";
    std::string out = "\r>> \x1b[J" + right;
    for (std::size_t k = 0; k < command.size(); ++k)
      out += "\r\x1b[" + std::to_string(3 + k) + "C" + command[k] + "\x1b[38;5;240m" +
             command.substr(k + 1) + "\x1b[m" + right;
    out += "\r$ \x1b[34mtrue\x1b[m" + command.substr(4) + "\x1b[K\r\nok\r\n>> ";
    cases.push_back(
        {"fish, a transient prompt drawn over the line", token, out, {{out.size(), 91}}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = drawn_redacted(c.output, c.runs);
    EXPECT_FALSE(leaks(c.token, text)) << text;
    Screen screen(24, c.runs.front().cols);
    std::size_t from = 0;
    for (const auto& r : c.runs) {
      screen.resize(24, r.cols);
      screen.feed(std::string_view(c.output).substr(from, r.end - from));
      from = r.end;
    }
    const std::string joined = snapshot_redacted(screen);
    EXPECT_FALSE(leaks(c.token, joined)) << joined;
  }
}

// A number below `n`, and `n` random letters and digits, from `rng`.
std::size_t picked(std::mt19937& rng, std::size_t n) { return static_cast<std::size_t>(rng() % n); }
std::string random_token(std::mt19937& rng, std::size_t n) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (std::size_t k = 0; k < n; ++k) s += kAlphabet[picked(rng, kAlphabet.size())];
  return s;
}

TEST(ContextDrawnLines, GeneratedPromptsWidthsAndResizesLeaveNoToken) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kCases = 150;
#else
  constexpr int kCases = 1500;
#endif
  std::mt19937 rng(76);
  const auto pick = [&](std::size_t n) { return picked(rng, n); };
  const auto random = [&](std::size_t n) { return random_token(rng, n); };
  // A command and the token in it.
  const std::function<std::pair<std::string, std::string>()> commands[] = {
      [&] {
        const std::string t = "ghp_" + random(36);
        return std::pair{"echo " + t, t};
      },
      [&] {
        const std::string t = "glpat-" + random(20);
        return std::pair{"git clone https://oauth2:" + t + "@gitlab.example.test/app.git", t};
      },
      [&] {
        const std::string t = random(32);
        return std::pair{"curl -H 'Authorization: Bearer " + t + "' https://ci.example.test", t};
      },
      [&] {
        const std::string t = random(16);
        return std::pair{"mysql -u root -p" + t + " db_prod", t};
      },
      [&] {
        const std::string t = random(14);
        return std::pair{"sshpass -p '" + t + "' ssh deploy@10.0.0.7", t};
      },
      [&] {
        const std::string t = random(40);
        return std::pair{"export AWS_SECRET_ACCESS_KEY=" + t, t};
      },
  };
  struct Tally {
    int cases = 0, recorded = 0, snapshot = 0, joined = 0, chunked = 0;
  } tally;
  const auto report = [&](int& count, const std::string& what, const std::string& text) {
    if (++count <= 3) ADD_FAILURE() << what << ": " << testing::PrintToString(text);
  };
  for (int n = 0; n < kCases; ++n) {
    const Prompt& prompt = prompts()[pick(prompts().size())];
    const auto [command, token] = commands[pick(std::size(commands))]();
    const auto first = static_cast<std::uint16_t>(20 + pick(181));
    // The changes of width: where in the command, and to what.
    std::map<std::size_t, std::uint16_t> changes;
    for (std::size_t k = pick(4); k > 0; --k)
      changes[1 + pick(command.size() - 1)] = static_cast<std::uint16_t>(20 + pick(181));
    // Before it, a listing; or a line of output that wrapped, and the cursor brought up to the
    // row it wrapped onto (up and a return, up to the previous line, a reverse index and a
    // return), where the line is then written without a prompt, as a program redrawing the lines
    // it printed writes them.
    static const char* const kUp[] = {"\x1b[A\r", "\x1b[F", "\x1bM\r"};
    const bool rewrite = pick(4) == 0;
    const std::string before =
        rewrite ? std::string(first + 5, 'w') + "\r\n" + kUp[pick(3)] : "ls\r\nREADME.md  src\r\n";
    static const Prompt kNone{"no prompt", {}};
    LineEditor editor(rewrite ? kNone : prompt, first);
    editor.prompt();
    // The output up to each change, as the recorder cuts it, with the width it was drawn at.
    std::vector<context::WidthRun> runs;
    std::uint16_t cols = first;
    std::size_t typed = 0;
    for (const auto& [at, to] : changes) {
      editor.type(std::string_view(command).substr(typed, at - typed));
      typed = at;
      if (to == cols) continue;
      runs.push_back({before.size() + editor.output().size(), cols});
      editor.resize(to);
      cols = to;
    }
    editor.type(std::string_view(command).substr(typed));
    editor.enter();
    editor.prompt();
    const std::string output = before + editor.output();
    runs.push_back({output.size(), cols});
    std::string what = std::string(rewrite ? "written over a wrapped row" : prompt.what) +
                       ", typed at " + std::to_string(first);
    for (std::size_t k = 1; k < runs.size(); ++k) what += " to " + std::to_string(runs[k].cols);
    what += ": " + testing::PrintToString(output);
    ++tally.cases;

    // As a recording reads it.
    const std::string text = drawn_redacted(output, runs);
    if (leaks(token, text)) report(tally.recorded, what, text);

    // Through the screen, fed whole and in random chunks, resized where the recording was.
    Screen whole(24, first), chunked(24, first);
    std::size_t from = 0;
    for (const auto& r : runs) {
      whole.resize(24, r.cols);
      chunked.resize(24, r.cols);
      const std::string_view piece = std::string_view(output).substr(from, r.end - from);
      whole.feed(piece);
      for (std::size_t k = 0; k < piece.size();) {
        const std::size_t size = std::min(piece.size() - k, 1 + pick(12));
        chunked.feed(piece.substr(k, size));
        k += size;
      }
      from = r.end;
    }
    if (chunked.lines() != whole.lines() || chunked.text() != whole.text())
      report(tally.chunked, what, chunked.lines() + " against " + whole.lines());
    const std::string joined = snapshot_redacted(whole);
    if (leaks(token, joined)) report(tally.snapshot, what, joined);
    const std::vector<bool> one_by_one = shown(token, redacted(whole.text()));
    const std::vector<bool> left = shown(token, joined);
    for (std::size_t k = 0; k < left.size(); ++k) {
      if (left[k] && !one_by_one[k]) {
        report(tally.joined, what, joined);
        break;
      }
    }
  }
  std::cout << "[ generated ] " << tally.cases
            << " cases; tokens left by the recording's reading: " << tally.recorded
            << ", by the snapshot's: " << tally.snapshot
            << "; joined rows showing what the rows mask: " << tally.joined
            << "; chunked screens differing: " << tally.chunked << "\n";
  EXPECT_EQ(tally.recorded + tally.snapshot + tally.joined + tally.chunked, 0);
}

// The screen is given only the rows of a long stretch of plain lines that stay on it, which
// must read exactly as giving it every byte would: whatever is drawn around the stretch (a line
// editor's line and its redraw after a resize, rows drawn over from above, a clear, the
// alternate screen, a scroll region, wrapping turned off, insert mode, a saved cursor) and
// whatever the lines hold (secrets, a label on one line and its value on the next, wraps at the
// margin by the terminal or by a line editor, colours, lines exactly as wide as the terminal,
// empty lines and trailing spaces, which the screen's reading drops).
TEST(ContextDrawnLines, AStretchOfPlainLinesReadsAsEveryRowGivenToTheScreen) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kCases = 60;
#else
  constexpr int kCases = 400;
#endif
  std::mt19937 rng(86);
  const auto pick = [&](std::size_t n) { return picked(rng, n); };
  const auto random = [&](std::size_t n) { return random_token(rng, n); };
  std::vector<std::string> secrets;
  const auto secret = [&](std::size_t n) { return secrets.emplace_back(random(n)); };
  // A plain line's text: log lines, secrets on one line or a label then its value, a URL.
  const std::function<std::string()> texts[] = {
      [&] { return "Dec 14 09:12:44 host app[2211]: GET /healthz 200 " + random(pick(20)); },
      [&] { return "export GITHUB_TOKEN=ghp_" + secret(36); },
      [&] { return std::string("Password:"); },
      [&] { return random(8 + pick(30)); },
      [&] { return "curl 'https://cdn.example.test/a?sig=" + secret(20) + "&kid=" + random(9); },
      [&] { return std::string(pick(3) * 40 + pick(40), 'k'); },
      [&] { return "\x1b[32m" + random(6) + "\x1b[0m done " + secret(24); },
  };
  // What is drawn between stretches, at `cols`.
  const std::function<std::string(std::uint16_t)> between[] = {
      [&](std::uint16_t cols) {
        LineEditor editor(prompts()[pick(prompts().size())], cols);
        editor.prompt();
        editor.type("mysql -u root -p" + secret(16) + " db_prod");
        if (pick(2)) editor.resize(static_cast<std::uint16_t>(20 + pick(100)));
        editor.enter();
        return editor.output();
      },
      [&](std::uint16_t) { return "\x1b[3A\r" + random(30) + "\x1b[K\r\n\r\n\r\n"; },
      [&](std::uint16_t) { return std::string("\x1b[H\x1b[2J"); },
      [&](std::uint16_t) { return "\x1b[?1049h\x1b[H" + random(20) + "\r\n\x1b[?1049l"; },
      [&](std::uint16_t) { return std::string(pick(2) ? "\x1b[3;20r" : "\x1b[r"); },
      [&](std::uint16_t) { return std::string(pick(2) ? "\x1b[?7l" : "\x1b[?7h"); },
      [&](std::uint16_t) { return std::string(pick(2) ? "\x1b[4h" : "\x1b[4l"); },
      [&](std::uint16_t) {
        return "\x1b"
               "7\x1b[1;5Hclock\x1b"
               "8" +
               random(10) + "\r\n";
      },
      [&](std::uint16_t) { return "Receiving " + random(5) + "\r" + random(12) + "\r\n"; },
  };
  int apart = 0, leaving = 0;
  std::size_t bytes = 0;
  (void)context::take_bytes_passed_over_for_testing();
  for (int n = 0; n < kCases; ++n) {
    const auto cols = static_cast<std::uint16_t>(20 + pick(120));
    secrets.clear();
    std::string output;
    for (std::size_t part = 1 + pick(5); part > 0; --part) {
      for (std::size_t k = pick(3) ? pick(150) : pick(4); k > 0; --k) {
        // An empty line now and then.
        const std::string text = pick(30) ? texts[pick(std::size(texts))]() : std::string();
        // A line editor's wrap at the margin, or the terminal's.
        if (pick(3) == 0 && text.find('\x1b') == std::string::npos) {
          output += typed(text, cols);
        } else {
          output += text + "\r\n";
        }
      }
      output += between[pick(std::size(between))](cols);
    }
    const context::WidthRun run{output.size(), cols};
    context::read_every_row_for_testing(true);
    const std::string every = drawn_readings::drawn_redacted(output, std::span(&run, 1));
    context::read_every_row_for_testing(false);
    const std::string stretched = drawn_readings::drawn_redacted(output, std::span(&run, 1));
    bytes += output.size();
    if (stretched == every) continue;
    const auto left = std::find_if(secrets.begin(), secrets.end(), [&](const std::string& t) {
      return drawn_readings::leaks(t, stretched) && !drawn_readings::leaks(t, every);
    });
    leaving += left != secrets.end();
    if (++apart <= 3)
      ADD_FAILURE() << "at " << cols << ": " << testing::PrintToString(output) << "\nreads "
                    << testing::PrintToString(stretched) << "\nagainst "
                    << testing::PrintToString(every);
  }
  const std::size_t passed_over = context::take_bytes_passed_over_for_testing();
  std::cout << "[ stretches ] " << kCases << " cases, " << passed_over << " of " << bytes
            << " bytes passed over; read otherwise: " << apart << ", leaving a secret: " << leaving
            << "\n";
  EXPECT_EQ(apart, 0);
  // Long stretches are passed over: a good share of the output (a fifth with these cases).
  EXPECT_GT(passed_over, bytes / 10);
}

}  // namespace
}  // namespace terminal
