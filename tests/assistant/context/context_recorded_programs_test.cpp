// Output recorded from real programs whose rows the screen alone shows a secret cut apart in,
// kept as fixtures (tests/fixtures/context/) so that each reading is checked the same on every
// run: a tmux left pane beside a clock, resized before or after the line was typed (a label's
// row ends at the pane's border, or a row starts or ends with a character that is not a word's);
// vim at 40 columns continuing a wrapped token on the next row by its address, read while it
// runs and after it quit; and fish with an emoji and its variation selector in its prompt,
// resized while typing, whose redraw lands a column off. Each is read as a recording and live
// output read it (drawn at the widths it was drawn at): no 8 characters of the token are left
// together, and the command stays readable.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "assistant/context/context_drawn_lines.h"
#include "assistant/context/drawn_readings.h"
#include "terminal/screen.h"

namespace terminal {
namespace {

using drawn_readings::drawn_redacted;
using drawn_readings::leaks;

std::string fixture(const std::string& name) {
  std::ifstream in(QUILLSPAN_TESTS_DIR "/fixtures/context/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The screen the output leaves, fed at its widths.
Screen screen_of(std::string_view out, const std::vector<context::WidthRun>& runs) {
  Screen screen(24, runs.front().cols);
  std::size_t from = 0;
  for (const auto& r : runs) {
    screen.resize(24, r.cols);
    const std::size_t end = std::min(r.end, out.size());
    screen.feed(out.substr(from, end - from));
    from = end;
  }
  return screen;
}

TEST(ContextRecordedPrograms, ATokenTheScreenShowsCutApartIsMaskedWhole) {
  struct Case {
    const char* what;
    const char* file;
    std::vector<context::WidthRun> runs;  // the last run's end: the output's size
    std::string token;
    std::string readable;  // what the reading shows of the command
    bool snapshot = true;  // the screen's own rows (a snapshot) mask it too
  };
  const Case cases[] = {
      {"tmux left pane resized before, \"admin:\" at the border",
       "tmux_left_pane_label_at_edge.out",
       {{1359, 43}, {2163, 34}},
       "Q%y3p68OhoK3grY",
       "$ curl -u admin:"},
      {"tmux left pane beside watch resized before, \"admin:\" at the border",
       "tmux_left_pane_beside_watch.out",
       {{1514, 43}, {2486, 34}},
       "swX7gopRmO18NyO",
       "curl -u admin:"},
      {"tmux left pane widened after, \"!\" at the border",
       "tmux_left_pane_bang_at_edge.out",
       {{1462, 37}, {2422, 44}},
       "T!jE%LSkr0rZFOW",
       "$ curl -u admin:"},
      {"vim at 40 columns, running",
       "vim_wrapped_token_40.out",
       {{1247, 40}},
       "ghp_eT1O8xUwAAPCsLFrLSiHER8Nb0PqD775I8iL",
       "GITHUB_TOKEN="},
      {"vim at 40 columns, quit",
       "vim_wrapped_token_40.out",
       {{1373, 40}},
       "ghp_eT1O8xUwAAPCsLFrLSiHER8Nb0PqD775I8iL",
       "GITHUB_TOKEN="},
      // The screen shows the opening quotation mark twice ("-p ''SGRL…'").
      {"fish, an emoji in the prompt, 80 columns narrowed while typing",
       "fish_emoji_prompt_resized_80.out",
       {{255, 80}, {1495, 67}},
       "SGRLd4W4rjTXMC",
       "true sshpass -p "},
      // The same with a password of letters only, which no rule reads as random.
      {"fish, an emoji in the prompt, 30 columns widened while typing, a password of letters",
       "fish_emoji_prompt_doubled_quote_30.out",
       {{421, 30}, {1988, 47}},
       "UbPSOEGrlqsAoX",
       "true sshpass -p "},
      {"fish, an emoji in the prompt, 50 columns narrowed while typing, a password of letters",
       "fish_emoji_prompt_doubled_quote_50.out",
       {{2111, 50}, {3404, 37}},
       "wJmjmnXMyrXKuR",
       "true sshpass -p "},
      // The line as drawn before the change of width keeps the token's first 20 characters, of
      // which no rule masks more than the start: the other lines' masks give the rest.
      {"fish, an emoji in the prompt, 30 columns widened while typing",
       "fish_emoji_prompt_resized_30.out",
       {{1038, 30}, {2121, 47}},
       "ghp_MOADFGAnbghVzwymAsmFTFMWaImIrAK0Nzfa",
       "> echo "},
      // The screen itself shows these tokens cut apart ("…NdcwX 6E43…"): only the output's order
      // holds them whole.
      {"fish, an emoji in the prompt, 20 columns widened while typing",
       "fish_emoji_prompt_resized_20.out",
       {{878, 20}, {1987, 37}},
       "ghp_6AM0oBzuijhgNdcwX6E43Fk7KdtTHMnEO6yB",
       "> echo ",
       false},
      {"fish, an emoji in the prompt, 50 columns narrowed while typing",
       "fish_emoji_prompt_resized_50.out",
       {{1265, 50}, {2439, 37}},
       "ghp_LfzXJYDXXnTFbXF4amv1FSyNgOVQZE94xSoN",
       "> echo ",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string whole = fixture(c.file);
    ASSERT_GE(whole.size(), c.runs.back().end) << c.file;
    const std::string out = whole.substr(0, c.runs.back().end);
    const std::string drawn = drawn_redacted(out, c.runs);
    EXPECT_FALSE(leaks(c.token, drawn)) << testing::PrintToString(drawn);
    EXPECT_NE(drawn.find(c.readable), std::string::npos) << testing::PrintToString(drawn);
    // The screen's rows as a snapshot holds them.
    if (c.snapshot) {
      const std::string snapshot = drawn_readings::snapshot_redacted(screen_of(out, c.runs));
      EXPECT_FALSE(leaks(c.token, snapshot)) << testing::PrintToString(snapshot);
    }
  }
}

// The same kind of output from an earlier recording, cut short before its first snapshot: no
// width is known, so the lines are drawn at the widths the output shows itself, and a line
// editor's redraw after a change of width comes out cut apart, or drawn again and again a column
// further at each key. The keys read in the order written hold the secret whole; its pieces are
// masked wherever the drawing shows them, the end of one left on a row by itself too.
TEST(ContextRecordedPrograms, ReadWithoutAWidthNoPieceOfATokenIsLeft) {
  struct Case {
    const char* file;  // the shell, its prompt, the width typed at, and the resize
    std::string token;
    std::string readable;  // what the reading still shows of the command
  };
  const Case cases[] = {
      {"zsh_resized_while_typing_20.out", "ghp_J8AoR4UdHZq2JfwCep6ybXTq0mLznnA11nZt", "o''k"},
      {"zsh_right_prompt_resized_while_typing_50.out", "IksIzS9GDBJimSuPQJAivJiSPbxPrexK",
       "https://ci.example.test; echo o''k"},
      {"fish_right_prompt_resized_while_typing_20.out", "ghp_EjzeEZEqXlxevYxCH9YGfnF0SCqZrZ1oS3WP",
       "> echo "},
      {"fish_right_prompt_resized_before_30.out", "Rk18eAFsnyH6EY", "sshpass -p "},
      // Only the token's start is masked where its name is read, on its first row.
      {"fish_right_prompt_30.out", "XvZQZCmpeCTXrDil", " shop; echo o''k"},
      {"fish_transient_prompt_widened_after_20.out", "BszUIPfityNfhKhA", "$ true mysql -uroot -p"},
      {"fish_emoji_prompt_widened_after_20.out", "uxLHHvkhmqazYl", "true sshpass -p "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string out = fixture(c.file);
    ASSERT_FALSE(out.empty());
    const context::WidthRun none{out.size(), 0};
    const std::string drawn = drawn_redacted(out, std::span(&none, 1));
    EXPECT_FALSE(leaks(c.token, drawn)) << testing::PrintToString(drawn);
    // Nor half a token's end, left alone on a row.
    EXPECT_EQ(drawn.find(c.token.substr(c.token.size() / 2)), std::string::npos)
        << testing::PrintToString(drawn);
    EXPECT_NE(drawn.find(c.readable), std::string::npos) << testing::PrintToString(drawn);
  }
}

}  // namespace
}  // namespace terminal
