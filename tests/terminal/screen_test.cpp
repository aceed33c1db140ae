#include "terminal/screen.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <variant>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "core/utf8.h"
#include "support.h"

namespace {

using terminal::Screen;

// Replaying a screen's "ansi" into a fresh screen of the same size must reproduce it: the same
// text, cursor and alternate-screen flag, and (through the same serialisation) the same cells
// and pen.
void expect_replays(const Screen& screen, const std::string& where) {
  const auto ansi = screen.ansi();
  Screen replay(screen.rows(), screen.cols());
  replay.feed(std::span(ansi));
  EXPECT_EQ(replay.text(), screen.text()) << where;
  EXPECT_EQ(replay.cursor(), screen.cursor()) << where;
  EXPECT_EQ(replay.alternate_screen(), screen.alternate_screen()) << where;
  EXPECT_EQ(replay.cursor_visible(), screen.cursor_visible()) << where;
  const auto again = replay.ansi();
  EXPECT_EQ(std::string(again.begin(), again.end()), std::string(ansi.begin(), ansi.end()))
      << where;
}

struct Replayed {
  int checks = 0;
  int alternate = 0;
};

// Feeds `corpus` in chunks of `chunk` bytes, checking the replay after each one.
Replayed replay_along(const std::string& corpus, std::uint16_t rows, std::uint16_t cols,
                      std::size_t chunk, const std::string& name) {
  Replayed r;
  Screen screen(rows, cols);
  for (std::size_t at = 0; at < corpus.size(); at += chunk) {
    screen.feed(std::string_view(corpus).substr(at, chunk));
    expect_replays(screen, name + " @" + std::to_string(at));
    ++r.checks;
    r.alternate += screen.alternate_screen();
    if (::testing::Test::HasFailure()) break;
  }
  return r;
}

const std::string kMixed =
    "plain line\r\n"
    "\x1b[1;31mbold red\x1b[0m \x1b[3;4mitalic under\x1b[0m \x1b[21mdouble\x1b[24m "
    "\x1b[4:3mcurly\x1b[0m\r\n"
    "\x1b[38;5;202m256-colour\x1b[48;5;17m on blue\x1b[0m "
    "\x1b[38;2;10;200;30mtrue colour\x1b[48;2;1;2;3m bg\x1b[0m\r\n"
    "\x1b[92mbright\x1b[105m bright bg\x1b[0m \x1b[7mreverse\x1b[27m \x1b[9mstrike\x1b[29m "
    "\x1b[5mblink\x1b[25m \x1b[11mfont1\x1b[10m\r\n"
    "wide: 你好世界 emoji: 😀 combining: e\xcc\x81 a\xcc\x88\xcc\x81\r\n"
    "\x1b[44m\x1b[Kfilled with blue\x1b[0m\r\n"
    "\x1b[41m   \x1b[0m gap \x1b[42m\x1b[5X\x1b[0m\r\n"
    "\x1b#6double width\r\n"
    "\x1b[10;70Hpositioned\x1b[12;1H\ttab\tstops\r\n"
    "\x1b[1;32mleft pen selected";

TEST(Screen, ReplayOfSyntheticStates) {
  struct Case {
    const char* name;
    std::uint16_t rows, cols;
    std::string bytes;
  } cases[] = {
      {"empty", 24, 80, ""},
      {"mixed", 24, 80, kMixed},
      {"last column filled", 4, 10, "0123456789abcdefghij\x1b[2;3H"},
      {"cursor hidden", 24, 80, "text\x1b[?25l"},
      {"reverse video", 24, 80, "\x1b[?5hinverted"},
      // Found by fuzzing: a line made double-width after a tab leaves the cursor past its half.
      {"cursor beyond a double-width line", 19, 13, "\t\x1b#6"},
      // Found by fuzzing: a wide character across the middle of a line made double-width keeps
      // its left half in the last column shown.
      {"wide character cut by a double-width line", 4, 10, "\xe6\xe6rl\xe5\xa5\xbd\x1b#6"},
      // Found by fuzzing: libvterm writes past its parameter array on a 16th separator.
      {"control sequence with many empty parameters", 41, 74, "\x1b[;;;;;;;;;;;;;;;;;;;;;"},
      {"control sequence with many parameters", 4, 20,
       "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;31mred?"},
      {"wide character cut by a double-height line", 4, 10,
       "\x1b[44mabcd\xe5\xa5\xbd\x1b[41m\x1b#3\x1b[2;1Habcd\xe5\xa5\xbd\x1b#4"},
      {"cursor style", 24, 80, "\x1b[6 qbar"},
      {"alternate screen", 24, 80,
       "primary\x1b[?1049h\x1b[2;2H\x1b[33malt \xe2\x94\x80\xe2\x94\x80"},
      {"scroll region", 10, 20, "\x1b[3;6r\x1b[3;1Ha\nb\nc\nd\ne\nf\ng\x1b[r"},
      {"insert and delete", 10, 40, "abcdef\x1b[1;3H\x1b[2@XY\x1b[2;1Hline\x1b[1L\x1b[3P"},
      {"wrapped line", 5, 10, "a long line that wraps over several rows"},
      {"large", 300, 500, kMixed + "\x1b[299;490Hcorner 你"},
      // Found by fuzzing: a combining mark alone does not move the cursor, in the replay too.
      {"lone combining mark, then a tab", 41, 14, "\xcc\x92\t_"},
      // A lone mark right after a character must not join it when replayed.
      {"lone combining mark after a character", 4, 20, "ab\x1b[2G\xcc\x92\x1b[5Gx"},
      {"lone marks side by side", 4, 20, "\x1b[3G\xcc\x81\xcc\x88\x1b[4G\xe2\x80\x8b!"},
      // U+1F680 is wide to libvterm: its right half, overwritten, is written over again.
      {"wide emoji with its right half overwritten", 4, 10, "\xf0\x9f\x9a\x80\x1b[1;2Hx"},
      // Found by fuzzing: an insertion pushes a wide character into the last column, where it
      // keeps no right half and is a blank in the text as in the replay.
      {"wide character pushed into the last column", 4, 10,
       "abcdefgh\xe4\xbd\x93\x1b[9G\x1b[@\x1b[2;1H\x1b[44mabcdefg\xe4\xbd\x93\x1b[8G\x1b['}"},
  };
  for (const auto& c : cases) {
    Screen screen(c.rows, c.cols);
    screen.feed(c.bytes);
    expect_replays(screen, c.name);
  }
}

TEST(Screen, TextCursorAndAlternateScreen) {
  Screen screen(6, 20);
  screen.feed(std::string_view("ab  \r\n\r\n  c 你\x1b[1;1H"));
  EXPECT_EQ(screen.text(), "ab\n\n  c 你");
  EXPECT_EQ(screen.cursor(), (std::array<std::uint16_t, 2>{0, 0}));
  EXPECT_FALSE(screen.alternate_screen());
  screen.feed(std::string_view("\x1b[?1049h\x1b[3;4Hx"));
  EXPECT_TRUE(screen.alternate_screen());
  EXPECT_EQ(screen.text(), "\n\n   x");
  EXPECT_EQ(screen.cursor(), (std::array<std::uint16_t, 2>{2, 4}));
  screen.feed(std::string_view("\x1b[?1049l"));
  EXPECT_FALSE(screen.alternate_screen());
  EXPECT_EQ(screen.text(), "ab\n\n  c 你") << "the primary screen survives";
}

// Sequences libvterm 0.1.4 lacks or does otherwise than the page's terminal (xterm.js), which
// the screen does as the page's does; each shown by the text, cursor and screen it leaves, fed
// whole and byte by byte (libvterm then reads the start of a sequence before the screen sees its
// end), and replayed.
TEST(Screen, SequencesActAsInThePagesTerminal) {
  struct Case {
    const char* name;
    std::uint16_t rows, cols;
    std::string bytes;
    std::string text;
    std::array<std::uint16_t, 2> cursor;
    bool alternate = false;
  } cases[] = {
      {"CSI s and CSI u save and restore the cursor", 4, 10, "ab\x1b[s\x1b[3;5Hxy\x1b[uZ",
       "abZ\n\n    xy", {0, 3}},
      {"CSI s leaves the cursor where it is", 4, 10, "abc\x1b[sd", "abcd", {0, 4}},
      {"mode 47 shows the alternate screen", 4, 10, "main\x1b[?47h\x1b[2;1Halt", "\nalt", {1, 3},
       true},
      {"mode 47 reset shows the primary screen again", 4, 10, "main\x1b[?47halt\x1b[?47l", "main",
       {0, 7}},
      {"mode 47 among others", 4, 10, "main\x1b[?25;47h", "", {0, 4}, true},
      {"inserted lines take the cursor to the first column", 4, 10, "abc\r\ndef\x1b[1;2H\x1b[L",
       "\nabc\ndef", {0, 0}},
      {"deleted lines take the cursor to the first column", 4, 10, "abc\r\ndef\x1b[1;2H\x1b[M",
       "def", {0, 0}},
      {"lines outside the scroll region leave it in its column", 4, 10,
       "abc\x1b[2;3r\x1b[1;3H\x1b[L", "abc", {0, 2}},
      {"a move down stops at the region's bottom", 6, 10, "\x1b[2;4r\x1b[2;1H\x1b[9Bx",
       "\n\n\nx", {3, 1}},
      {"a move down below the region goes on", 6, 10, "\x1b[2;4r\x1b[5;1H\x1b[9Bx",
       "\n\n\n\n\nx", {5, 1}},
      {"to the next line too", 6, 10, "\x1b[2;4r\x1b[2;3H\x1b[9Ex", "\n\n\nx", {3, 1}},
      {"a move up stops at the region's top", 6, 10, "\x1b[2;4r\x1b[4;1H\x1b[9Ax", "\nx", {1, 1}},
      {"a region of one row is ignored", 6, 10, "\x1b[3;3H\x1b[4;4r\x1b[9Bx",
       "\n\n\n\n\n  x", {5, 3}},
      {"a wide character's left half written over", 4, 10, "\xe4\xb8\xad\xe6\x96\x87\rA",
       "A \xe6\x96\x87", {0, 1}},
      {"a wide character's right half written over", 4, 10,
       "\xe4\xb8\xad\xe6\x96\x87\x1b[1;2HA", " A\xe6\x96\x87", {0, 2}},
      {"a wide character's right half erased", 4, 10, "\xe4\xb8\xad\xe6\x96\x87\x1b[1;2H\x1b[X",
       "  \xe6\x96\x87", {0, 1}},
      {"a wide character's right half deleted", 4, 10,
       "\xe4\xb8\xad\xe6\x96\x87x\x1b[1;2H\x1b[P", " \xe6\x96\x87x", {0, 1}},
      {"tab stops cleared on one screen only", 4, 20, "\x1b[3g\x1b[?1049h\tX", "        X",
       {0, 9}, true},
      {"and kept on the other", 4, 20, "\x1b[3g\x1b[?1049h\x1b[?1049l\tX", "                   X",
       {0, 19}},
      {"a cursor saved per screen", 6, 10, "\x1b[3;4H\x1b[?1049h\x1b[1;1H\x1b" "7\x1b[?1049lx",
       "\n\n   x", {2, 4}},
      {"the alternate screen entered again keeps its text", 4, 10, "\x1b[?1049hkeep\x1b[?1047h",
       "keep", {0, 4}, true},
      {"an erase to the row's end waiting to wrap at the margin erases none of it", 4, 10,
       "0123456789\x1b[31m\x1b[K", "0123456789", {0, 9}},
      {"and a second one none either", 4, 10, "0123456789\x1b[K\x1b[K", "0123456789", {0, 9}},
      {"an erase of the screen below waiting to wrap at the margin erases only the rows below",
       4, 10, "\x1b[2;1Hbelow\x1b[H0123456789\x1b[J", "0123456789", {0, 9}},
      {"after it the next character wraps", 4, 10, "\x1b[2;1Hbelow\x1b[H0123456789\x1b[31m\x1b[Jx",
       "0123456789\nx", {1, 1}},
      {"also after a wide character", 4, 10, "\x1b[2;1Hbelow\x1b[H01234567\xe4\xb8\xad\x1b[J",
       "01234567\xe4\xb8\xad", {0, 9}},
      {"an erase to the row's end after a move there erases the last column", 4, 10,
       "0123456789\r\x1b[9C\x1b[K", "012345678", {0, 9}},
      {"a wide character up to the margin: the cursor on the last column", 4, 10,
       "01234567\xe4\xb8\xad", "01234567\xe4\xb8\xad", {0, 9}},
      {"the next character wraps", 4, 10, "01234567\xe4\xb8\xadx", "01234567\xe4\xb8\xad\nx",
       {1, 1}},
      {"a wide character written on the last column blanks it", 4, 10,
       "0123456789\x1b[1;10H\xe4\xb8\xad", "012345678\n\xe4\xb8\xad", {1, 2}},
      {"a saved cursor goes up with the rows a line feed scrolls above the screen", 4, 10,
       "\x1b[3;2H\x1b" "7\x1b[4;1H\n\n\x1b" "8x", " x", {0, 2}},
      {"the alternate screen's own scroll region", 4, 10,
       "\x1b[1;2r\x1b[?1049h\x1b[2;1Hx\n\ny", "\nx\n\n y", {3, 2}, true},
      {"a soft reset drops the scroll region", 6, 10, "\x1b[2;4r\x1b[!p\x1b[2;1H\x1b[9Bx",
       "\n\n\n\n\nx", {5, 1}},
      {"a soft reset makes the saved cursor the top left cell", 6, 10,
       "\x1b[3;5H\x1b" "7\x1b[!p\x1b[2;2H\x1b" "8x", "x", {0, 1}},
      {"a soft reset ends the origin and insert modes", 4, 10,
       "abc\x1b[4h\x1b[?6h\x1b[2;3r\x1b[!p\x1b[1;1HX", "Xbc", {0, 1}},
  };
  for (const auto& c : cases) {
    for (const bool bytewise : {false, true}) {
      Screen screen(c.rows, c.cols);
      if (bytewise) {
        for (const char ch : c.bytes) screen.feed(std::string_view(&ch, 1));
      } else {
        screen.feed(c.bytes);
      }
      const std::string where = std::string(c.name) + (bytewise ? " (byte by byte)" : "");
      EXPECT_EQ(screen.text(), c.text) << where;
      EXPECT_EQ(screen.cursor(), c.cursor) << where;
      EXPECT_EQ(screen.alternate_screen(), c.alternate) << where;
      expect_replays(screen, where);
    }
  }
}

// Tab stops are set again at each resize as the page's terminal sets them: every eight columns
// from the last stop left below the new width.
TEST(Screen, TabStopsAreSetAgainAtAResize) {
  Screen screen(4, 20);
  screen.feed(std::string_view("\x1b[3g\tX"));
  EXPECT_EQ(screen.text(), "                   X") << "no stops: to the last column";
  screen.resize(4, 30);
  screen.feed(std::string_view("\r\n\tY"));
  EXPECT_EQ(screen.text(), "                   X\n        Y");
  screen.feed(std::string_view("\r\n\x1b[3g\x1b[4GZ\x1bH"));  // a stop at column 5 only
  screen.resize(4, 40);
  screen.feed(std::string_view("\r\n\t\t\tW"));
  EXPECT_EQ(screen.cursor(), (std::array<std::uint16_t, 2>{3, 21}))
      << "stops at 5, 13, 21: from the last one left";
}

// libvterm keeps one set of line attributes for both screens: a line made double-width or
// double-height on one screen shows only its left half on the other too, whose cells past the
// half stay behind unseen. The text, the snapshot and its replay all hold the shown half.
TEST(Screen, LineMadeDoubleOnTheOtherScreenShowsItsHalf) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"double-height top", "0123456789abcdefghij\x1b[?1049h\x1b#3\x1b[?1049l", "0123456789"},
      {"double-height bottom", "0123456789abcdefghij\x1b[?1049h\x1b#4\x1b[?1049l", "0123456789"},
      {"double-width", "0123456789abcdefghij\x1b[?1049h\x1b#6\x1b[?1049l", "0123456789"},
      {"wide character across the half",
       "012345678\xe4\xbd\xa0"
       "cdefghij\x1b[?1049h\x1b#3\x1b[?1049l",
       "012345678\xe4\xbd\xa0"},
      {"coloured text on a line made double-height later",
       "\x1b[1;32m0123456789abcdefghij\x1b[0m"
       "\x1b[?1049h\x1b#3\x1b[?1049l\x1b[2;1Hnext",
       "0123456789\nnext"},
  };
  for (const auto& c : cases) {
    Screen screen(4, 20);
    screen.feed(c.bytes);
    EXPECT_EQ(screen.text(), c.text) << c.name;
    const auto snap = screen.snapshot(1, c.bytes.size());
    EXPECT_EQ(snap.text, c.text) << c.name;
    expect_replays(screen, c.name);
  }
}

TEST(Screen, SplitUtf8IsHeldBackUntilComplete) {
  const std::string text = "a你z é 😀 ─┼─ \xcc\x81 end";
  Screen whole(4, 40);
  whole.feed(text);
  ASSERT_EQ(whole.text(), text);
  // Every split point and several chunk sizes give the same screen as one write.
  for (std::size_t chunk = 1; chunk <= 7; ++chunk) {
    for (std::size_t first = 1; first < text.size(); ++first) {
      Screen s(4, 40);
      s.feed(std::string_view(text).substr(0, first));
      for (std::size_t at = first; at < text.size(); at += chunk) {
        s.feed(std::string_view(text).substr(at, chunk));
      }
      ASSERT_EQ(s.text(), text) << "chunk " << chunk << " first " << first;
    }
  }
  // A byte that can never continue the held-back character releases it as it is, with the
  // same result as when nothing was split.
  Screen bad(2, 20), bad_whole(2, 20);
  bad.feed(std::string_view("a\xe4"));
  bad.feed(std::string_view("b"));
  bad_whole.feed(
      std::string_view("a\xe4"
                       "b"));
  EXPECT_EQ(bad.text(), bad_whole.text());
}

TEST(Screen, CompleteUtf8Prefix) {
  struct Case {
    std::string bytes;
    std::size_t ready;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xe4", 1},
      {"a\xe4\xbd", 1},
      {"a\xe4\xbd\xa0", 4},
      {"\xf0\x9f\x98", 0},
      {"\xf0\x9f\x98\x80", 4},
      {"a\xc3", 1},
      {"a\xc3\xa9", 3},
      {"\x80\x80", 2},  // stray continuation bytes are not held
      {"a\xff", 2},     // never a lead byte
      {"\x80\x80\x80\x80\x80", 5},
  };
  for (const auto& c : cases) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    EXPECT_EQ(terminal::complete_utf8_prefix(std::span(p, c.bytes.size())), c.ready)
        << ::testing::PrintToString(c.bytes);
  }
}

// One call with several megabytes (which libvterm cannot take in one write) ends the same as
// the same bytes fed a read at a time, including characters that straddle the internal pieces.
TEST(Screen, LargeFeedMatchesReadSizedFeeds) {
  std::string corpus;
  const std::string_view words[] = {"\xe4\xbd\xa0\xe5\xa5\xbd ", "\xf0\x9f\x98\x80", "caf\xc3\xa9 ",
                                    "\x1b[31mred\x1b[0m ",       "\x1b[2J\x1b[H",    "x\r\n"};
  for (std::size_t i = 0; corpus.size() < 6 * 1024 * 1024; ++i)
    corpus += words[(i * 7 + i / 3) % 6];
  Screen whole(24, 80);
  whole.feed(corpus);
  Screen pieces(24, 80);
  for (std::size_t at = 0; at < corpus.size(); at += 4093)
    pieces.feed(std::string_view(corpus).substr(at, 4093));
  EXPECT_EQ(whole.text(), pieces.text());
  EXPECT_EQ(whole.cursor(), pieces.cursor());
  EXPECT_EQ(whole.ansi(), pieces.ansi());
  EXPECT_EQ(whole.text().find("\xef\xbf\xbd"), std::string::npos);  // no character was torn apart
}

TEST(Screen, QueriesAreAnsweredOnlyWhenAsked) {
  Screen answering(24, 80, Screen::Queries::kAnswer);
  answering.feed(std::string_view("abc\x1b[6n"));
  EXPECT_EQ(answering.take_replies(), "\x1b[1;4R");
  EXPECT_EQ(answering.take_replies(), "");
  answering.feed(std::string_view("\x1b[c"));
  EXPECT_TRUE(answering.take_replies().starts_with("\x1b[?")) << "device attributes";

  Screen watching(24, 80);
  watching.feed(std::string_view("abc\x1b[6n\x1b[c"));
  EXPECT_EQ(watching.take_replies(), "");
}

TEST(Screen, ResizeKeepsTheCursorInside) {
  Screen screen(24, 80);
  screen.feed(std::string_view("\x1b[24;80Hx"));
  screen.resize(10, 20);
  EXPECT_EQ(screen.rows(), 10);
  EXPECT_EQ(screen.cols(), 20);
  EXPECT_LT(screen.cursor()[0], 10);
  EXPECT_LT(screen.cursor()[1], 20);
  expect_replays(screen, "after resize");
  const auto snap = screen.snapshot(7, 99);
  EXPECT_EQ(snap.sequence, 7u);
  EXPECT_EQ(snap.accepted_bytes, 99u);
  EXPECT_EQ(snap.cols, 20);
  EXPECT_EQ(snap.rows, 10);
  EXPECT_EQ(snap.cursor, screen.cursor());
}

// Real programs in a real terminal: colour listings, a pager and an editor on the alternate
// screen, wide characters, and output cut at odd chunk sizes so UTF-8 characters split.
class ScreenReplayOfPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quillspan-screen-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream f(dir_ + "/sample.txt");
    for (int i = 0; i < 120; ++i) {
      f << "\x1b[3" << (i % 8) << "mline " << i << "\x1b[0m 你好 wörld ─┼─ 😀 "
        << std::string(static_cast<std::size_t>(i % 90), '=') << "\n";
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

std::string find_program(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates) {
    if (::access(c, X_OK) == 0) return c;
  }
  return {};
}

TEST_F(ScreenReplayOfPrograms, SnapshotsReplayThroughoutRealOutput) {
  using terminal::test::sh;
  struct Case {
    std::string name;
    platform::pty::Command command;
    std::vector<std::string> steps;
    bool uses_alternate;
  };
  std::vector<Case> cases = {
      {"ls", sh("ls --color=always -la /usr/include /usr/bin | head -300"), {}, false},
      {"grep", sh("grep --color=always -n -i -E 'vterm|screen' /usr/include/vterm.h"), {}, false},
      {"cat", sh("cat " + dir_ + "/sample.txt"), {}, false},
  };
  if (auto less = find_program({"/usr/bin/less"}); !less.empty()) {
    cases.push_back({"less",
                     {.program = less,
                      .args = {"-R", dir_ + "/sample.txt"},
                      .env = terminal::test::test_env(),
                      .cwd = dir_},
                     {" ", " ", "G", "g", "/wörld\r", "q"},
                     true});
  }
  if (auto vim = find_program({"/usr/bin/vim", "/usr/bin/vim.tiny", "/usr/bin/vi"}); !vim.empty()) {
    cases.push_back({"vim",
                     {.program = vim,
                      .args = {"-u", "NONE", "-N", "-i", "NONE", "-n", dir_ + "/sample.txt"},
                      .env = terminal::test::test_env(),
                      .cwd = dir_},
                     {"Ohello 你好 wörld\x1b", ":set number\r", "50G", "A appended\x1b", ":q!\r"},
                     true});
  }
  if (auto top = find_program({"/usr/bin/top"}); !top.empty()) {
    cases.push_back(
        {"top",
         {.program = top, .args = {"-d", "0.2"}, .env = terminal::test::test_env(), .cwd = "/"},
         {"", "q"},
         false});
  }
  for (const auto& c : cases) {
    const auto corpus = terminal::test::capture_program(c.command, 30, 100, c.steps);
    ASSERT_GT(corpus.size(), 100u) << c.name;
    for (std::size_t chunk : {4093u, 1021u}) {
      const auto r = replay_along(corpus, 30, 100, chunk, c.name);
      EXPECT_GT(r.checks, 0) << c.name;
      if (c.uses_alternate) {
        EXPECT_GT(r.alternate, 0) << c.name << " never showed the alternate screen";
      }
    }
  }
}

TEST(Screen, ReplayOfRandomisedEscapeSoup) {
  // Random mixes of text, colours, movements, insertions and erases at random chunk sizes.
  const char* pieces[] = {"x",
                          "你",
                          "é",
                          "😀",
                          "\r\n",
                          "\x1b[31m",
                          "\x1b[0m",
                          "\x1b[1;4m",
                          "\x1b[48;5;200m",
                          "\x1b[K",
                          "\x1b[2J",
                          "\x1b[5;5H",
                          "\x1b[A",
                          "\x1b[3X",
                          "\x1b[?1049h",
                          "\x1b[?1049l",
                          "\x1b[L",
                          "\x1b[2M",
                          "\t",
                          "\x1b[38;2;1;2;3m",
                          "\x1b[7m",
                          "\x1b[?25l",
                          "\x1b[?25h",
                          "\x1b[P",
                          "\b",
                          "\r",
                          "\x1b[3;8r",
                          "\x1b[r",
                          "\x1b[2S",
                          "\x1b[T",
                          "\x1b[1;29H",
                          "\x1b[@",
                          "\x1b[3@",
                          "\x1b['}"};
  std::mt19937 rng(1234);
  for (int round = 0; round < 60; ++round) {
    std::string corpus;
    for (int i = 0; i < 400; ++i) corpus += pieces[rng() % std::size(pieces)];
    Screen screen(12, 30);
    std::size_t at = 0;
    while (at < corpus.size()) {
      const std::size_t n = 1 + rng() % 64;
      screen.feed(std::string_view(corpus).substr(at, n));
      at += n;
    }
    expect_replays(screen, "round " + std::to_string(round));
    if (HasFailure()) break;
  }
}

// The same with the terminal resized anywhere, the screen followed or not: every layout it
// makes replays, and a followed screen's rows keep a source per byte of their text.
TEST(Screen, ReplayOfRandomisedEscapeSoupWithResizes) {
  const char* pieces[] = {"x",        "你",        "é",          "😀",          "🥰",
                          "\r\n",     "\x1b[31m",  "\x1b[0m",     "\x1b[K",      "\x1b[2J",
                          "\x1b[5;5H", "\x1b[A",    "\x1b[?1049h", "\x1b[?1049l", "\x1b[L",
                          "\x1b[2M",   "\t",        "\r",          "\x1b[3;8r",   "\x1b[r",
                          "\x1b7",     "\x1b8",     "\x1b[3J",     "\x1b[1J",     "abcdefghijklmnop",
                          "\x1b[?1047h", "\x1b[?1047l", "\x1b[4h", "\x1b[4l", "\x1b]0;t"};
  std::mt19937 rng(4321);
  for (int round = 0; round < 80; ++round) {
    std::string corpus;
    for (int i = 0; i < 300; ++i) corpus += pieces[rng() % std::size(pieces)];
    Screen screen(static_cast<std::uint16_t>(3 + rng() % 12),
                  static_cast<std::uint16_t>(4 + rng() % 36));
    const bool followed = round % 2 == 1;
    if (followed) screen.follow([](int, int, bool) {});
    std::size_t at = 0;
    while (at < corpus.size()) {
      const std::size_t n = 1 + rng() % 64;
      screen.feed(std::string_view(corpus).substr(at, n));
      at += n;
      if (rng() % 4 != 0) continue;
      screen.resize(static_cast<std::uint16_t>(2 + rng() % 14),
                    static_cast<std::uint16_t>(2 + rng() % 40));
      const std::string where = "round " + std::to_string(round) + " @" + std::to_string(at);
      expect_replays(screen, where);
      if (followed) {
        for (int r = 0; r < screen.rows(); ++r) {
          std::string text;
          std::vector<std::uint32_t> sources;
          screen.row_text(r, text, sources);
          EXPECT_EQ(text.size(), sources.size()) << where;
        }
      }
      if (HasFailure()) return;
    }
  }
}

}  // namespace

// REP ("CSI Pn b") with nothing to repeat sends libvterm into an endless loop; such a REP must
// be ignored, while a REP after a printable character still repeats it, however the bytes are
// split between feeds. Rows without an expected text only have to finish.
TEST(Screen, RepeatWithNothingToRepeatIsIgnored) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> text;
  };
  const auto from_hex = [](std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
  };
  const Case cases[] = {
      {"at the start", "\x1b[b\x1b[5bok", "ok"},
      {"after a character", "a\x1b[3bZ", "aaaaZ"},
      {"after a reset",
       "x\x1b"
       "c\x1b[4by",
       "y"},
      {"after a soft reset", "x\x1b[!p\x1b[4by", std::nullopt},
      {"after a zero-width character", "\xe2\x80\x8b\x1b[4bq", std::nullopt},
      {"a string ended by BEL", "\x1b]0;t\x07z\x1b[2b", "zzz"},
      {"a private REP-like sequence", "\x1b[?3bk", "k"},
      // Found by fuzzing (on a 39 x 66 screen): it used to hang the screen for ever.
      {"fuzzed",
       from_hex("1b381b5b000000000000625b1b22081b223f62081b62081b405000236208081b081b221b"
                "62081b4050002362080000003444"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    for (std::size_t split = 0; split <= c.input.size(); ++split) {
      Screen screen(39, 66);
      screen.feed(std::string_view(c.input).substr(0, split));
      screen.feed(std::string_view(c.input).substr(split));
      if (c.text) {
        EXPECT_EQ(screen.text(), *c.text) << c.name << " split " << split;
      }
    }
  }
}

// Text reaches libvterm only as whole, well-formed characters: its decoder would otherwise keep
// a started character open across controls, and it moves the cursor left for the C1 controls
// (U+0080..U+009F), off the screen at column 0. Each case must also replay, however it is split.
TEST(Screen, TextReachesTheEmulatorAsWholeCharacters) {
  struct Case {
    const char* name;
    std::string input;
    std::string text;
    std::uint16_t column;
  };
  const Case cases[] = {
      {"C1 controls are dropped",
       "ab\xc2\x85\xc2\x9b"
       "cd",
       "abcd", 4},
      {"C1 controls at the left edge", "\xc2\x85\xc2\x85\xc2\x85x", "x", 1},
      {"a character cut by a control", "\xc2\r\x85x", "\xef\xbf\xbdx", 2},
      {"a character cut by an escape sequence", "\xe4\xbd\x1b[1m\xa0z",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz", 4},
      {"overlong and surrogate forms", "\xc0\x80\xed\xa0\x80.",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.", 6},
      {"well-formed text is unchanged", "\xc2\xa0\xc3\xa9\xe4\xbd\xa0\xf0\x9f\x98\x80.",
       "\xc2\xa0\xc3\xa9\xe4\xbd\xa0\xf0\x9f\x98\x80.", 7},
      {"bytes inside an escape sequence are left to it", "\x1b[\xc2\x85x", "\xef\xbf\xbdx", 2},
      // Found by fuzzing: libvterm 0.1.4 ignores SOS, PM and APC as escapes and shows what
      // follows them as text, so that text is filtered like any other.
      {"text after SOS",
       "\x1bXa\xc2\x85"
       "b",
       "ab", 2},
      {"text after PM and APC", "\x1b^\xff\x1b_\xc2\x85z\x7f", "\xef\xbf\xbdz", 2},
  };
  for (const auto& c : cases) {
    for (std::size_t split = 0; split <= c.input.size(); ++split) {
      Screen screen(4, 20);
      screen.feed(std::string_view(c.input).substr(0, split));
      screen.feed(std::string_view(c.input).substr(split));
      EXPECT_EQ(screen.text(), c.text) << c.name << " split " << split;
      EXPECT_EQ(screen.cursor(), (std::array<std::uint16_t, 2>{0, c.column}))
          << c.name << " split " << split;
      expect_replays(screen, c.name);
    }
  }
}

// Controls inside a string never reach libvterm: with them it loses track of where the string
// starts and reads past the end of what it was given when the terminator's backslash comes (each
// piece here is fed from a buffer of its own exact size, so the address sanitizer sees such a
// read). The string still ends at its terminator, and what follows is shown.
TEST(Screen, ControlsInsideAStringNeverReachTheEmulator) {
  const auto feed_exact = [](Screen& screen, std::string_view piece) {
    const std::vector<std::uint8_t> exact(piece.begin(), piece.end());
    screen.feed(std::span(exact));
  };
  const std::pair<const char*, std::string> cases[] = {
      {"a control after ESC", std::string("\x1b]0;t\x1b\0\\ok", 10)},
      {"an empty string", std::string("\x1b]\x1b\x01\\ok", 7)},
      {"several controls after ESC", std::string("\x1b]2;x\x1b\0\r\n\x07\\ok", 13)},
      {"a device control string", std::string("\x1bPq\x1b\x0d\\ok", 8)},
      {"controls and DEL in the string", std::string("\x1b]0;a\nb\x04\x7f\0c\x1b\\ok", 15)},
  };
  for (const auto& [name, input] : cases) {
    for (std::size_t split = 0; split <= input.size(); ++split) {
      Screen screen(4, 20);
      feed_exact(screen, std::string_view(input).substr(0, split));
      feed_exact(screen, std::string_view(input).substr(split));
      EXPECT_EQ(screen.text(), "ok") << name << " split " << split;
      EXPECT_EQ(screen.cursor(), (std::array<std::uint16_t, 2>{0, 2}))
          << name << " split " << split;
    }
  }
  // Every string of up to three bytes from text, controls, ESC, BEL and the backslash, ended by
  // the backslash, cut at every point: the same screen as fed whole.
  const std::string alphabet{'Q', '\x04', '\0', '\x07', '\n', '\x7f', '\x1b', '\\'};
  for (const char intro : {']', 'P'}) {
    for (std::size_t length = 1; length <= 3; ++length) {
      std::size_t combinations = 1;
      for (std::size_t i = 0; i < length; ++i) combinations *= alphabet.size();
      for (std::size_t k = 0; k < combinations; ++k) {
        std::string input = {'\x1b', intro};
        for (std::size_t i = 0, rest = k; i < length; ++i, rest /= alphabet.size())
          input += alphabet[rest % alphabet.size()];
        input += "\\ok";
        Screen whole(4, 20);
        feed_exact(whole, input);
        for (std::size_t split = 1; split < input.size(); ++split) {
          Screen cut(4, 20);
          feed_exact(cut, std::string_view(input).substr(0, split));
          feed_exact(cut, std::string_view(input).substr(split));
          ASSERT_EQ(cut.text(), whole.text()) << testing::PrintToString(input) << " @" << split;
          ASSERT_EQ(cut.cursor(), whole.cursor()) << testing::PrintToString(input) << " @" << split;
        }
      }
    }
  }
}

// lines(): the rows the terminal wrapped a line onto are joined to the row above, rows that only
// end at the margin are not, and the redraw keeps the wraps, fed whole or byte by byte.
TEST(Screen, LinesJoinOnlyTheRowsTheTerminalWrapped) {
  struct Case {
    const char* what;
    std::uint16_t rows, cols;
    std::string output;
    std::string lines;
  };
  const std::string npm = "npm_" + std::string(36, 'Q');
  const std::string ghp = "ghp_Q7wE9rT2yU4iO6pA8sD0fG3hJ5kL1zX7cV9b";
  const std::string reset = {'\x1b', 'c'};
  // zsh-autosuggestions' grey suggestion, each character with its colour, as it writes it.
  const auto grey = [](std::string_view text) {
    std::string out;
    for (const char c : text) out += std::string("\x1b[90m") + c;
    return out + "\x1b[39m";
  };
  const std::string suggested = grey("sshpass -p '40Ke9GGlOGnS7P' ssh");
  const Case cases[] = {
      {"a full row, then a prompt", 6, 20, "AKIAQM3XV7BK2PLW9ZRT\r\n$ ", "AKIAQM3XV7BK2PLW9ZRT\n$"},
      {"a full row, then a prompt at 40", 6, 40,
       "id: " + npm.substr(0, 36) + "\r\n" + npm + "\r\n$ ",
       "id: " + npm.substr(0, 36) + "\n" + npm + "\n$"},
      {"wrapped after a space", 6, 40,
       "mysql -h db.local -u admin12 --password hunter2-Secret\r\n$ ",
       "mysql -h db.local -u admin12 --password hunter2-Secret\n$"},
      {"three rows", 6, 10, "0123456789abcdefghijXYZ\r\n", "0123456789abcdefghijXYZ"},
      {"bash's wrap", 6, 30, "$ echo \"deploy failed: token=a \rbc123secret\"\r\n",
       "$ echo \"deploy failed: token=abc123secret\""},
      {"a wide character at the margin", 6, 10, "012345678\xe4\xbd\xa0x\r\n",
       "012345678\xe4\xbd\xa0x"},
      {"moved up by scrolling", 4, 10, "a\r\nb\r\n0123456789abc\r\nd\r\ne", "0123456789abc\nd\ne"},
      {"moved down by an inserted line", 6, 10, "0123456789abc\x1b[H\x1b[Lnew",
       "new\n0123456789abc"},
      {"cleared, then a full row and a line", 6, 10,
       "x\r\n0123456789abc\x1b[H\x1b[2Jx\r\n0123456789\r\nd", "x\n0123456789\nd"},
      // An erase ends whether the erased row wraps on into the next, never whether it continues
      // the row above (xterm's model): the row a line editor erased after its wrap goes on with
      // the same line. zsh at 20 columns, as it wrote "echo abcdefghijklmnopqrstuvw" typed key by
      // key: at the margin a space, a carriage return and an erase to the end of the row.
      {"zsh's wrap", 6, 20,
       "\x1b[0m\x1b[27m\x1b[24m\x1b[J% \x1b[K\x1b[?1h\x1b=\x1b[?2004he\x08"
       "echo abcdefghijklm "
       "\r\x1b[Kn\rnopqrstuvw",
       "% echo abcdefghijklmnopqrstuvw"},
      // zsh with autosuggestions at 20 columns, typing "true sshpass -p '40K": the suggestion
      // wraps past the row the line went on to, and zsh comes back up into its line and writes
      // the typed character over the suggestion's first one: still the same line.
      {"zsh coming back up into its line over a suggestion", 6, 20,
       "\x1b[0m\x1b[27m\x1b[24m\x1b[J% \x1b[K\x1b[?1h\x1b=\x1b[?2004htrue sshpass -p '\x1b[39m4" +
           suggested + "\x1b[A\r\x1b[39m0" + suggested + "\x1b[A\x1b[11D\r0\x1b[39mK\x1b[J\r\n",
       "% true sshpass -p '40K"},
      // The same line accepted: zsh goes back up to the margin, writes its wrap again (a space
      // and an erase), clears the row below, comes back up into the row left blank and writes
      // the line on there. The rows are still one line.
      {"zsh writing its line again after erasing the rows it wrapped onto", 6, 20,
       "\x1b[0m\x1b[27m\x1b[24m\x1b[J% \x1b[K\x1b[?1h\x1b=\x1b[?2004h"
       "true sshpass -p '40Ke9GGlOGnS7P' ssh deploy@db; ec"
       "\x1b[A\x1b[A\x1b[7C4 \x1b[K\x1b[1B\r\x1b[K\x1b[A0\r0Ke9GGlOGnS7P' ssh d \r\x1b[K\x1b[Ke\r"
       "eploy@db; echo o''k\r\r\n",
       "% true sshpass -p '40Ke9GGlOGnS7P' ssh deploy@db; echo o''k"},
      {"a line erased and written again", 6, 10, "0123456789abc\r\x1b[Kd", "0123456789d"},
      {"the row above cleared to its end", 6, 10, "0123456789abc\x1b[A\x1b[5G\x1b[K", "0123\nabc"},
      {"the row above erased whole", 6, 10, "0123456789abc\x1b[A\x1b[2K", "\nabc"},
      {"the rows below cleared", 6, 10, "0123456789abc\x1b[A\x1b[J", "012"},
      {"cleared by a selective erase", 4, 10,
       "0123456789abcdefghij\x1b[?2J\x1b[1;1Hcccccccccc\x1b[2;1Hdddddddddd",
       "cccccccccc\ndddddddddd"},
      {"a progress line drawn over itself", 6, 40, "X:  10% \rX:  55% \rX: 100%, done.\r\n",
       "X: 100%, done."},
      {"on the alternate screen and back", 6, 10,
       "0123456789abc\x1b[?1049h9876543210zyx\x1b[?1049l", "0123456789abc"},
      // A row continues the one above only while what the terminal wrapped into it is there:
      // a full reset clears the screen, and a row written again from its start after the cursor
      // was placed there holds a line of its own.
      {"a full reset, then a full row and a token", 6, 20,
       std::string(25, 'w') + reset + "build step 4 of 9 ok\r\n" + ghp + "\r\n",
       "build step 4 of 9 ok\n" + ghp},
      {"a full reset, then a full row and a password", 6, 20,
       std::string(25, 'w') + reset + "build step 4 of 9 ok\r\nsshpass -p Hq4Wz8Ty3U ssh x\r\n",
       "build step 4 of 9 ok\nsshpass -p Hq4Wz8Ty3U ssh x"},
      {"a wrapped row addressed and written again", 6, 20,
       std::string(25, 'w') + "\x1b[2;1Hmysql -uroot -pQw3rTy8Ui9\x1b[K",
       std::string(20, 'w') + "\nmysql -uroot -pQw3rTy8Ui9"},
      // The same after the cursor came up to the row from below (a program redrawing the lines
      // it printed, each taken for one row): up and a carriage return, up to the start of the
      // previous line, a reverse index and a carriage return.
      {"a wrapped row written again after up and a return", 6, 20,
       std::string(25, 'w') + "\r\n\x1b[A\rsshpass -p Hq4Wz8T\x1b[K",
       std::string(20, 'w') + "\nsshpass -p Hq4Wz8T"},
      {"a wrapped row written again after up to the previous line", 6, 20,
       std::string(25, 'w') + "\r\n\x1b[Fmysql -uroot -pQw3rTy8Ui9\x1b[K",
       std::string(20, 'w') + "\nmysql -uroot -pQw3rTy8Ui9"},
      {"a wrapped row written again after a reverse index and a return", 6, 20,
       std::string(25, 'w') + "\r\n\x1bM\r" + ghp, std::string(20, 'w') + "\n" + ghp},
      // A line editor going back to the row it wrapped to by relative moves and writing it
      // again, or a program drawing the same rows again by their address: still one line.
      {"a wrapped row edited after relative moves", 6, 10, "0123456789abc\x1b[A\x1b[B\rxyz\x1b[K",
       "0123456789xyz"},
      {"a wrapped row left and its characters written again", 6, 10,
       "0123456789abc\x1b[A\r\n\rabcd", "0123456789abcd"},
      {"wrapped rows drawn again by their address", 6, 10,
       "0123456789abc\x1b[1;1H0123456789\x1b[2;1Habc", "0123456789abc"},
      {"a wrapped row's characters written again after up and a return", 6, 10,
       "0123456789abc\r\n\x1b[A\rabc", "0123456789abc"},
      // Up into the line and down again before the row is written: the line editor's own
      // moves, from the row above.
      {"a wrapped row written after up and down", 6, 10, "0123456789abc\r\n\x1b[2A\x1b[B\rxyz",
       "0123456789xyz"},
  };
  for (const auto& c : cases) {
    Screen whole(c.rows, c.cols);
    whole.feed(c.output);
    std::vector<std::size_t> joins;
    EXPECT_EQ(whole.lines(&joins), c.lines) << c.what;
    // Where a row was joined: the rows read one by one are the joined text cut there.
    std::string rows;
    std::size_t at = 0;
    for (const std::size_t join : joins) {
      rows += c.lines.substr(at, join - at);
      while (!rows.empty() && rows.back() == ' ') rows.pop_back();
      rows += '\n';
      at = join;
    }
    rows += c.lines.substr(at);
    EXPECT_EQ(rows, whole.text()) << c.what;
    Screen bytes(c.rows, c.cols);
    for (char ch : c.output) bytes.feed(std::string_view(&ch, 1));
    EXPECT_EQ(bytes.lines(), c.lines) << c.what << ", byte by byte";
    const auto ansi = whole.ansi();
    Screen replay(c.rows, c.cols);
    replay.feed(std::span(ansi));
    EXPECT_EQ(replay.lines(), c.lines) << c.what << ", replayed";
    expect_replays(whole, c.what);
  }
}

// The line the cursor is on keeps its rows' cells across a resize (the page's terminal leaves it
// to the program to draw again), so a row that continued the one above still does: widened, the
// line reads without the blank cells the widening left at the row's end; narrowed, with what is
// left of the row above; losing rows, the marks scroll with the rows. A snapshot taken
// afterwards replays the same joins.
TEST(Screen, AResizeKeepsTheWraps) {
  struct Case {
    const char* what;
    std::uint16_t rows, cols;
    std::string output;
    std::uint16_t to_rows, to_cols;
    std::string lines;
  };
  const std::string ghp = "ghp_Q7wE9rT2yU4iO6pA8sD0fG3hJ5kL1zX7cV9b";
  const Case cases[] = {
      {"widened", 6, 10, "0123456789abc", 6, 12, "0123456789abc"},
      {"widened twice as wide", 6, 20, "$ echo " + ghp + "\r\n$ ", 6, 80, "$ echo " + ghp + "\n$"},
      {"a command run, then widened", 6, 40,
       "$ mysql -uroot -pZk8Qw3rTy8Ui9Op2As5Df7Gh1Jk db\r\nERROR 2002\r\n$ ", 6, 80,
       "$ mysql -uroot -pZk8Qw3rTy8Ui9Op2As5Df7Gh1Jk db\nERROR 2002\n$"},
      {"a wrap with blanks up to the margin, widened", 6, 10, "01234     abc", 6, 14,
       "01234     abc"},
      {"narrowed", 6, 10, "0123456789abc", 6, 8, "01234567abc"},
      {"losing rows", 6, 10, "a\r\nb\r\nc\r\n0123456789abc\r\n$ ", 3, 12, "0123456789abc\n$"},
      {"gaining rows", 3, 10, "0123456789abc\r\n$ ", 6, 10, "0123456789abc\n$"},
      {"on the alternate screen", 6, 10, "\x1b[?1049h0123456789abc", 4, 12, "0123456789abc"},
  };
  for (const auto& c : cases) {
    Screen screen(c.rows, c.cols);
    screen.feed(c.output);
    screen.resize(c.to_rows, c.to_cols);
    EXPECT_EQ(screen.lines(), c.lines) << c.what;
    const auto ansi = screen.ansi();
    Screen replay(c.to_rows, c.to_cols);
    replay.feed(std::span(ansi));
    EXPECT_EQ(replay.lines(), c.lines) << c.what << ", replayed";
    expect_replays(screen, c.what);
  }
}

// Rows of the screen as text, each with "+" in front when it continues the row above.
std::string rows_of(const Screen& screen) {
  std::string out;
  std::string text = screen.text();
  std::vector<std::string> rows;
  for (std::size_t at = 0;;) {
    const auto end = text.find('\n', at);
    rows.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  rows.resize(screen.rows());
  for (int r = 0; r < screen.rows(); ++r)
    out += (screen.continues(r) ? "+" : "") + rows[static_cast<std::size_t>(r)] + "|";
  return out;
}

// A width change lays out again the lines the terminal wrapped, as the page's terminal does:
// at the new width, narrower or wider, lines pushed above the screen coming back when there is
// room, the cursor's own line left to the program (its cells stay, cut at a narrower margin),
// and the cursor on the character it was on.
TEST(Screen, AWidthChangeLaysWrappedLinesOutAgain) {
  struct Step {
    std::uint16_t rows, cols;
    std::string shown;                       // rows_of after the resize
    std::array<std::uint16_t, 2> cursor;
  };
  struct Case {
    const char* what;
    std::uint16_t rows, cols;
    std::string output;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a wrapped line narrowed, then widened",
       5, 20, "0123456789abcdefghijKLMNO\r\n$ ab",
       {{5, 10, "0123456789|+abcdefghij|+KLMNO|$ ab||", {3, 4}},
        {5, 30, "0123456789abcdefghijKLMNO|$ ab||||", {1, 4}},
        {5, 8, "01234567|+89abcdef|+ghijKLMN|+O|$ ab|", {4, 4}}}},
      {"a line that was not wrapped wraps when narrowed, and joins again",
       4, 20, "0123456789abcdef\r\n$ ",
       {{4, 8, "01234567|+89abcdef|$||", {2, 2}}, {4, 20, "0123456789abcdef|$|||", {1, 2}}}},
      {"rows pushed above the screen come back",
       4, 10, "0123456789ABCDEFGHIJ\r\nx\r\n$ ",
       {{4, 5, "ABCDE|+FGHIJ|x|$|", {3, 2}},
        {4, 10, "0123456789|+ABCDEFGHIJ|x|$|", {3, 2}},
        {4, 20, "0123456789ABCDEFGHIJ|x|$||", {2, 2}}}},
      {"the cursor's line keeps its cells",
       4, 10, "$ 0123456789ab",
       {{4, 8, "$ 012345|+89ab|||", {1, 4}}, {4, 12, "$ 012345|+89ab|||", {1, 4}}}},
      {"a wide character that does not fit at the margin goes on to the next row",
       4, 10, "abcdefghi\xe4\xbd\xa0\xe5\xa5\xbd\r\n$ ",
       {{4, 5, "abcde|+fghi|+\xe4\xbd\xa0\xe5\xa5\xbd|$|", {3, 2}},
        {4, 12, "abcdefghi\xe4\xbd\xa0|+\xe5\xa5\xbd|$||", {2, 2}},
        {4, 20, "abcdefghi\xe4\xbd\xa0\xe5\xa5\xbd|$|||", {1, 2}}}},
      {"more rows than the screen holds: the top ones go above it",
       3, 10, "0123456789abcdefghij\r\n$ ",
       {{3, 4, "cdef|+ghij|$|", {2, 2}}, {3, 10, "0123456789|+abcdefghij|$|", {2, 2}}}},
      {"a screen one row high", 3, 10, "0123456789abc\r\n$ x",
       {{1, 8, "$ x|", {0, 3}}, {2, 20, "0123456789abc|$ x|", {1, 3}}}},
      // The page's terminal drops a row below the cursor for each row a line below it adds
      // (while the rows above the screen are empty), yet still reads the dropped rows from its
      // ring of lines: a line among them is laid out all the same, without its first row.
      {"rows a longer line below drops are laid out still, but for their first", 6, 10,
       "\x1b[4;1Hzzzzzzz\x1b[5;1H0123456789ABCDEFGHIJ\x1b[H$\r",
       {{6, 3, "z|+678|+9AB|+CDE|+FGH|+IJ|", {5, 0}}}},
      {"a taller screen brings rows back from above, a shorter one sends them there",
       3, 10, "one\r\ntwo\r\nthree\r\nfour\r\n$ ",
       {{5, 10, "one|two|three|four|$|", {4, 2}}, {2, 10, "four|$|", {1, 2}},
        {4, 10, "two|three|four|$|", {3, 2}}}},
  };
  for (const auto& c : cases) {
    Screen screen(c.rows, c.cols);
    screen.feed(c.output);
    std::string where = c.what;
    for (const auto& step : c.steps) {
      where += " > " + std::to_string(step.rows) + "x" + std::to_string(step.cols);
      screen.resize(step.rows, step.cols);
      EXPECT_EQ(rows_of(screen), step.shown) << where;
      EXPECT_EQ(screen.cursor(), step.cursor) << where;
      expect_replays(screen, where);
    }
  }
}

// Which rows the page's terminal lays out again as one line follows its own rules: a line feed
// onto a row, or an erase of the row from its first column or of the screen below, ends the
// row's continuation; an erase from further on does not.
TEST(Screen, ARowContinuesALineForTheLayoutByThePagesRules) {
  const auto flags_of = [](const Screen& screen) {
    std::string out;
    const std::string text = screen.text();
    std::size_t at = 0;
    for (int r = 0; r < screen.rows(); ++r) {
      const auto end = std::min(text.find('\n', at), text.size());
      out += (screen.wrapped(r) ? "+" : "") + (at < text.size() ? text.substr(at, end - at) : "");
      out += "|";
      at = end + 1;
    }
    return out;
  };
  const std::string line = "0123456789abc";
  const std::pair<std::string, std::string> cases[] = {
      {line + "\r\n$ \x1b[1;1H\n\x1b[3;3H", "01234|+56789|abc|$||"},
      {line + "\x1b[2K\rxyz\r\n$ ", "01234|+56789|xyz|$||"},
      {line + "\r\n$ \x1b[2;1H\x1b[K\x1b[3;3H", "01234|+56789||$||"},
      {line + "\r\n$ \x1b[2;3H\x1b[K\x1b[3;3H", "01234|+56789|+ab|$||"},
      {line + "\r\n$ \x1b[2;1H\x1b[J\x1b[3;3H", "01234|+56789||||"},
  };
  for (const auto& [output, shown] : cases) {
    Screen screen(5, 10);
    screen.feed(output);
    screen.resize(5, 5);
    EXPECT_EQ(flags_of(screen), shown) << output;
    EXPECT_EQ(screen.cursor(), (std::array<std::uint16_t, 2>{3, 2})) << output;
  }
}

// A line feed onto a row ends its continuation in the page's terminal; an index (IND, NEL) or a
// move down does not. Rows that a scroll, an insertion or a deletion of lines makes new continue
// nothing, also when libvterm erases a region whole instead of moving its rows (the scrolls of a
// region adding up to its height, or a count as large as the region). A back tab or a switch to
// the alternate screen does not end a wait to wrap at the margin.
TEST(Screen, ARowsContinuationFollowsThePagesLineFeedsAndScrolls) {
  const auto flags_of = [](const Screen& screen) {
    std::string out;
    for (int r = 0; r < screen.rows(); ++r) {
      std::string text;
      std::vector<std::uint32_t> sources;
      screen.row_text(r, text, sources);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      out += (screen.wrapped(r) ? "+" : "") + text + "|";
    }
    return out;
  };
  const std::string line = "0123456789";
  const std::pair<std::string, std::string> cases[] = {
      {line, "01234|+56789|||"},
      {line + "\x1b[1;3H\n", "01234|56789|||"},
      {line + "\x1b[1;3H\x0b", "01234|56789|||"},
      {line + "\x1b[1;3H\x1b" "D", "01234|+56789|||"},
      {line + "\x1b[1;1H\x1b" "E", "01234|+56789|||"},
      {line + "\x1b[1;3H\x1b[B", "01234|+56789|||"},
      {"\x1b[3;4r\x1b[3;1H" + line + "\r\n", "||+56789||"},
      {"\x1b[3;4r\x1b[3;1H" + line + "\r\n\n", "||||"},
      {"\x1b[3;4r\x1b[3;1H" + line + "\r\x1b" "D\x1b" "D\x1b" "D", "||||"},
      {line + "\x1b[1;1H\x1b[9M", "||||"},
      {line + "\x1b[1;1H\x1b[9L", "||||"},
      {line + "\x1b[9S", "||||"},
      {line + "\x1b[9T", "||||"},
      {line + "\x1b[1;1H\x1b[L", "|01234|+56789||"},
      // A back tab while the cursor waits to wrap leaves it waiting there.
      {"abcde\x1b[Zx", "abcde|+x|||"},
      {"abcd\x1b[Zx", "xbcd||||"},
      // So does a switch to the alternate screen.
      {"abcde\x1b[?1049hx", "|+x|||"},
  };
  for (const auto& [output, shown] : cases) {
    Screen screen(4, 5);
    screen.feed(output);
    EXPECT_EQ(flags_of(screen), shown) << output;
  }
  // A resize of the alternate screen keeps its top row's continuation of a row scrolled off.
  Screen screen(4, 5);
  screen.feed("\x1b[?1049h" + line + "\x1b[4;1H\n");
  ASSERT_EQ(flags_of(screen), "+56789||||");
  screen.resize(6, 5);
  EXPECT_EQ(flags_of(screen), "+56789||||||");
  screen.resize(4, 5);  // the rows below the cursor go
  EXPECT_EQ(flags_of(screen), "+56789||||");
}

// zsh with autosuggestions, keys typed faster than it draws (as the real-shell tests type): the
// suggestion fetched for the first keys stays drawn after the typed line, past the margin of the
// row below (zsh's own wrap: a space, a carriage return and an erase), and is erased row by row
// when the line is run; the command's output is written from the row below by a move down, not a
// line feed. Its rows stay a line of their own, widened, as in the page's terminal, so the token
// the command echoes is never read glued to the typed line's "o''k".
TEST(Screen, AStaleSuggestionErasedOnEnterLeavesTheOutputALineOfItsOwn) {
  const std::string token = "ghp_e83d8KnXk3xH8jWHnZOK0keInifFQsqdO4ON";
  const std::string up = "\x1b[A\x1b[A\x1b[22C";
  const std::string output =
      "% echo " + token + " o''k" + "\x1b[90mp_g9PyhNW6eMCwXutvVQta6ar2GANeKr7lkwaS\x1b[39m \r\x1b[K" +
      up + "\x1b[2B\r\x1b[K" + up + "\x1b[K\x1b[1B\r\x1b[K\x1b[1B\x1b[K" + up +
      "\x1b[?1l\x1b>\x1b[?2004l\x1b[1B\r" + token + " ok\r\n" +
      "\x1b[1m\x1b[7m#\x1b[27m\x1b[1m\x1b[0m" + std::string(29, ' ') +
      "\r \r\r\x1b[0m\x1b[27m\x1b[24m\x1b[J% ";
  const std::string lines = "% echo " + token + " o''k\n" + token + " ok\n%";
  Screen screen(24, 30);
  screen.feed(output);
  EXPECT_EQ(screen.lines(), lines);
  // The page's terminal: the typed line's second row and the output's second row continue.
  for (int r = 0; r < 5; ++r) EXPECT_EQ(screen.wrapped(r), r == 1 || r == 3) << "row " << r;
  screen.resize(24, 60);
  EXPECT_EQ(screen.lines(), lines);
  for (int r = 0; r < 3; ++r) {
    EXPECT_FALSE(screen.wrapped(r)) << "row " << r;
    EXPECT_FALSE(screen.continues(r)) << "row " << r;
  }
  EXPECT_EQ(screen.cursor(), (std::array<std::uint16_t, 2>{2, 2}));
}

// The person's case: a long export typed in fish 124 columns wide wraps once; the terminal is
// narrowed to 66 columns later. Every character stays on the screen, in the snapshot and in its
// replay, and the shell's next output goes on where the cursor is.
TEST(Screen, ANarrowedScreenKeepsEveryCharacterOfAWrappedLine) {
  std::string secret;
  for (int i = 0; i < 116; ++i)
    secret.push_back("fw5Kp9Ld3Xm7Qr2Tn6Bz8Hv4Jc1Gs0Ye7Ua3KiVy9Wz5Xa0Yb8Zc3"[(i * 7) % 52]);
  const std::string command = "export API_TOKEN=" + secret;
  const std::string prompt = "\x1b[32mroot@vm\x1b[m \x1b[01;34m~\x1b[m# ";
  Screen screen(30, 124);
  screen.feed(prompt + command + "\r\n" + prompt);
  ASSERT_EQ(screen.lines(), "root@vm ~# " + command + "\nroot@vm ~#");
  for (const std::uint16_t cols : {66, 40, 124, 200, 66}) {
    screen.resize(30, cols);
    const std::string where = std::to_string(cols) + " columns";
    EXPECT_EQ(screen.lines(), "root@vm ~# " + command + "\nroot@vm ~#") << where;
    const auto snap = screen.snapshot(1, 1);
    Screen replay(snap.rows, snap.cols);
    replay.feed(std::span(snap.ansi));
    EXPECT_EQ(replay.lines(), "root@vm ~# " + command + "\nroot@vm ~#") << where;
    EXPECT_EQ(snap.text, screen.text()) << where;
  }
  screen.feed("ls\r\n");
  EXPECT_EQ(screen.lines(), "root@vm ~# " + command + "\nroot@vm ~# ls") << screen.text();
}

// The same in a real fish session, recorded in a pseudo-terminal (tests/fixtures/screen_oracle):
// the export typed 124 columns wide and run, then the terminal narrowed to 66, widened and
// narrowed again and made shorter. After every resize the line is on the screen whole.
TEST(Screen, ARecordedFishSessionKeepsTheExportedSecretWholeThroughResizes) {
  std::ifstream in(std::string(QUILLSPAN_TESTS_DIR) +
                   "/fixtures/screen_oracle/fish-secret-narrowed.jsonl");
  ASSERT_TRUE(in) << "recorded session";
  const std::string command =
      "export API_TOKEN=fw5Kp9Ld3Xm7Qr2Tn6Bz8Hv4Jc1Gs0Ye7Ua3KiLq8Wm2Rt5Yp1Zn6Xc9Vb3Nd7Fh0Gj4Sk8"
      "Ea2Mw6Qs1Oc5Iv9Ur3Tx7Pl0Hy4Vy9Wz5Xa0Yb8Zc3";
  std::optional<Screen> screen;
  int resizes = 0;
  for (std::string line; std::getline(in, line);) {
    auto step = core::json::parse(line);
    ASSERT_TRUE(step) << line;
    if (step->contains("case")) {
      screen.emplace((*step)["rows"].get<std::uint16_t>(), (*step)["cols"].get<std::uint16_t>());
    } else if (step->contains("write")) {
      const auto bytes = core::base64_decode((*step)["write"].get<std::string>(),
                                             core::Base64Variant::kStandard);
      ASSERT_TRUE(bytes);
      screen->feed(std::span(*bytes));
    } else if (step->contains("resize")) {
      screen->resize((*step)["resize"][0].get<std::uint16_t>(),
                     (*step)["resize"][1].get<std::uint16_t>());
      ++resizes;
      EXPECT_NE(screen->lines().find(command), std::string::npos)
          << "after resize " << resizes << ":\n" << screen->text();
      expect_replays(*screen, "after resize " + std::to_string(resizes));
    }
  }
  EXPECT_EQ(resizes, 3);
}

// The alternate screen is not laid out again: its rows keep their cells, as in the page.
TEST(Screen, TheAlternateScreenKeepsItsCellsThroughAWidthChange) {
  Screen screen(4, 10);
  screen.feed("\x1b[?1049h0123456789abcdefghij\x1b[4;1H~");
  screen.resize(4, 5);
  EXPECT_EQ(rows_of(screen), "01234|+abcde||~|");
  screen.resize(4, 10);
  EXPECT_EQ(rows_of(screen), "01234|+abcde||~|");
  // Made shorter, it loses the rows below the cursor first, then those at the top.
  Screen shorter(6, 10);
  shorter.feed("\x1b[?1049ha\r\nb\r\nc\r\nd\r\ne\r\nf\x1b[4;2H");
  shorter.resize(3, 10);
  EXPECT_EQ(rows_of(shorter), "b|c|d|");
  EXPECT_EQ(shorter.cursor(), (std::array<std::uint16_t, 2>{2, 1}));
}

// The normal screen is laid out again while the alternate one is shown (a full-screen program
// running while the window is resized): back on it, the shell's lines are whole, and mode 1049
// puts the cursor back on the character it saved it on.
TEST(Screen, TheNormalScreenIsLaidOutAgainBehindTheAlternateOne) {
  struct Case {
    const char* what;
    std::uint16_t rows, cols;
    std::vector<std::variant<std::string, std::array<std::uint16_t, 2>>> steps;
    std::string shown;
    std::array<std::uint16_t, 2> cursor;
  };
  const std::string line = "0123456789abcdefghijKLMNO\r\n$ vim";
  const std::string saved = "0123456789abcdefghijKLMNO\r\n$ \x1b" "7vim";
  const Case cases[] = {
      {"narrowed", 5, 20,
       {line, "\x1b[?1049h\x1b[Hfull screen", std::array<std::uint16_t, 2>{5, 10}, "\x1b[?1049l"},
       "0123456789|+abcdefghij|+KLMNO|$ vim||", {3, 5}},
      {"narrowed twice", 5, 20,
       {line, "\x1b[?1049h\x1b[Hfull screen", std::array<std::uint16_t, 2>{5, 10},
        std::array<std::uint16_t, 2>{5, 8}, "\x1b[?1049l"},
       "01234567|+89abcdef|+ghijKLMN|+O|$ vim|", {4, 5}},
      {"by mode 1047: the cursor stays where it is", 5, 20,
       {line, "\x1b[?1047h\x1b[3;3Hx", std::array<std::uint16_t, 2>{5, 10}, "\x1b[?1047l"},
       "0123456789|+abcdefghij|+KLMNO|$ vim||", {2, 3}},
      {"narrowed behind it, widened after it", 3, 10,
       {"0123456789abcdefghij\r\n$ vim", "\x1b[?1049h\x1b[Hfull", std::array<std::uint16_t, 2>{3, 5},
        "\x1b[?1049l", std::array<std::uint16_t, 2>{3, 10}},
       "0123456789|+abcdefghij|$ vim|", {2, 4}},
      // The cursor the primary screen saved is laid out with its rows, and stays so.
      {"a cursor saved before it, restored after it", 5, 20,
       {saved, "\x1b[?1047h\x1b[Hfull", std::array<std::uint16_t, 2>{5, 10},
        "\x1b[?1047l\x1b[H\x1b" "8"},
       "0123456789|+abcdefghij|+KLMNO|$ vim||", {3, 2}},
      {"and restored again by leaving it a second time", 5, 20,
       {saved, "\x1b[?1047h\x1b[Hfull", std::array<std::uint16_t, 2>{5, 10}, "\x1b[?1049l",
        "\x1b[?47h\x1b[H\x1b[?1049l"},
       "0123456789|+abcdefghij|+KLMNO|$ vim||", {3, 2}},
  };
  for (const auto& c : cases) {
    Screen screen(c.rows, c.cols);
    for (const auto& step : c.steps) {
      if (const auto* bytes = std::get_if<std::string>(&step))
        screen.feed(*bytes);
      else
        screen.resize(std::get<1>(step)[0], std::get<1>(step)[1]);
    }
    EXPECT_FALSE(screen.alternate_screen()) << c.what;
    EXPECT_EQ(rows_of(screen), c.shown) << c.what;
    EXPECT_EQ(screen.cursor(), c.cursor) << c.what;
    expect_replays(screen, c.what);
  }
}

// A cursor saved on a row or column a smaller screen no longer has comes back on the nearest
// cell, whether restored by DECRC or by leaving the alternate screen: lines inserted there, text
// written there, land on the screen.
TEST(Screen, ARestoredCursorStaysOnAScreenMadeSmaller) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[3;8r\x1b[5;15H\x1b" "7", "\x1b" "8"},
      {"\x1b[5;15H\x1b[?1049h", "\x1b[?1049l"},
  };
  for (const auto& [before, after] : cases) {
    Screen screen(6, 21);
    screen.feed("one\r\ntwo\r\nthree" + before);
    screen.resize(2, 10);
    screen.feed(after);
    EXPECT_EQ(screen.cursor(), (std::array<std::uint16_t, 2>{1, 9})) << after;
    screen.feed("\x1b[Lx\x1b[2Myz");
    EXPECT_EQ(screen.rows(), 2);
    expect_replays(screen, after);
  }
}

// A resize between two reads that cut a control sequence in two: the sequence still takes
// effect whole, and nothing of it shows as text.
TEST(Screen, AResizeInsideAnUnfinishedSequenceLeavesItWhole) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[3", "1mred\x1b[m"},
      {"\x1b", "[1mbold\x1b[m"},
      {"\x1b]0;tit", "le\x07text"},
      {"\x1b]0;title\x1b", "\\text"},
  };
  for (const auto& [first, second] : cases) {
    Screen screen(4, 20);
    screen.feed("0123456789abcdefghijKL\r\n");
    screen.feed(first);
    screen.resize(4, 10);
    screen.feed(second);
    Screen whole(4, 20);
    whole.feed("0123456789abcdefghijKL\r\n" + first + second);
    whole.resize(4, 10);
    EXPECT_EQ(screen.text(), whole.text()) << first;
    const auto a = screen.ansi(), b = whole.ansi();
    EXPECT_EQ(std::string(a.begin(), a.end()), std::string(b.begin(), b.end())) << first;
  }
}

// The widths the screen gives characters are the ones the emulator draws with: a character after
// "ab" moves the cursor on by its width, and one of no width joins the "b" before it. They are
// the page's (Unicode 11) where libvterm's own table says otherwise: emoji of Unicode 10 and 11
// two columns wide, the Yijing hexagrams and unassigned code points of East Asian blocks one.
TEST(Screen, CharacterWidthsAreTheEmulators) {
  const std::pair<char32_t, int> cases[] = {
      {U'a', 1},          {U'\u00e9', 1},     {U'\u00ad', 1},     {U'\u00b1', 1},
      {U'\u2764', 1},     {U'\u4f60', 2},     {U'\u3000', 2},     {U'\u26a1', 2},
      {U'\U0001F600', 2}, {U'\U0001F3E0', 2}, {U'\U0001F525', 2}, {U'\U0001F970', 2},
      {U'\U0001F9E0', 2}, {U'\U0001F92F', 2}, {U'\U0001FA90', 2}, {U'\u4dc0', 1},
      {U'\u3040', 1},     {U'\uff00', 1},     {U'\U0002FC00', 2}, {U'\U0010FC00', 1},
      {U'\u0301', 0},     {U'\ufe0f', 0},     {U'\u200d', 0},     {U'\u200b', 0},
      {U'\u1161', 0},
  };
  for (const auto& [cp, width] : cases) {
    EXPECT_EQ(terminal::character_width(cp), width) << static_cast<std::uint32_t>(cp);
    Screen screen(2, 20);
    std::string bytes = "ab";
    core::utf8::append(bytes, cp);
    screen.feed(bytes + "x");
    EXPECT_EQ(screen.cursor()[1], 3 + width) << static_cast<std::uint32_t>(cp);
    // Shown as itself (a code point libvterm is given in another's stead shows as another).
    if (cp != U'\U0002FC00' && cp != U'\U0010FC00') {
      EXPECT_EQ(screen.text(), bytes + "x") << static_cast<std::uint32_t>(cp);
      const auto ansi = screen.ansi();
      Screen replay(2, 20);
      replay.feed(std::span(ansi));
      EXPECT_EQ(replay.text(), bytes + "x") << static_cast<std::uint32_t>(cp);
    }
  }
}

// Whole control sequences and runs of text are passed over in one step when they lie whole in
// what is fed; cut into single bytes, the same output goes through the parser model byte by
// byte. Both must leave the same screen.
TEST(Screen, OutputFedWholeOrByteByByteGivesTheSameScreen) {
  const auto same = [](const std::string& input, const std::string& name) {
    Screen whole(6, 40);
    whole.feed(input);
    Screen bytes(6, 40);
    for (std::size_t i = 0; i < input.size(); ++i) bytes.feed(std::string_view(input).substr(i, 1));
    const auto a = whole.ansi(), b = bytes.ansi();
    EXPECT_EQ(std::string(a.begin(), a.end()), std::string(b.begin(), b.end())) << name;
    EXPECT_EQ(whole.text(), bytes.text()) << name;
    EXPECT_EQ(whole.cursor(), bytes.cursor()) << name;
  };
  const std::string fifteen = "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;31mred";
  const std::string sixteen = "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;31mred?";
  const std::pair<const char*, std::string> cases[] = {
      {"REP after a long colour sequence", "a\x1b[1;2;3;4;5;6;7;8;9;10m\x1b[3bZ"},
      {"REP after only control sequences", "\x1b[38;2;1;2;3m\x1b[2bz\x1b[b"},
      {"REP with a private marker", "\x1b[?5bq\x1b[>1b"},
      {"fifteen separators", fifteen},
      {"sixteen separators", sixteen},
      {"sixteen colons", "\x1b[4::::::::::::::::3mx"},
      {"colon parameters", "\x1b[4:3mcurly\x1b[38:2::10:20:30mx\x1b[0m"},
      {"a marker after the first parameter", "\x1b[1?2mX\x1b[3<bY"},
      {"intermediates", "\x1b[1 qa\x1b[!p\x1b[2bb\x1b[3\"pc"},
      {"CAN and SUB inside a sequence",
       "a\x1b[12\x18m\x1b[3;4\x1a"
       "b\x1b[2b"},
      {"controls inside a sequence", "\x1b[1\r2mX\x1b[3\x08;1HY"},
      {"parameters across words", "\x1b[1;22;333;4444;55555;6mlong\x1b[1;22;333;4444;55555;6b"},
      {"text with controls at every offset",
       "abcdefgh\r\nijklmnopq\x1b[Krstuvwx\x07yz\x7f"
       "ABCDEFG\tH\bIJKLMNOP\x0b"
       "QRSTUVWXY"},
      {"strings",
       "\x1b]0;title [ with \x1b[ inside\x07"
       "after\x1bPq#0;2;0;0;0\x1b\\done"},
      {"UTF-8 between sequences", "\x1b[31m\xe2\x94\x80\xe4\xbd\xa0x\x1b[0m\xc3\xa9\xc2\x85\xff!"},
      {"a sequence cut by ESC", "\x1b[1;2\x1b[3mz\x1b\x1b[4b"},
  };
  for (const auto& [name, input] : cases) same(input, name);
  // The sixteenth parameter is the last one kept: it takes effect, and a seventeenth does not.
  for (const auto& [input, pen] : {std::pair{fifteen, "\x1b[0;1;3;4;5;7;9;15;31mred"},
                                   std::pair{sixteen, "\x1b[0;1;3;4;5;7;9;16mred?"}}) {
    Screen screen(6, 40);
    screen.feed(input);
    const auto ansi = screen.ansi();
    EXPECT_NE(std::string(ansi.begin(), ansi.end()).find(pen), std::string::npos) << input;
  }

  const char* pieces[] = {"x",
                          "hello world",
                          "你",
                          "\xe2\x94\x80",
                          "\r\n",
                          "\x1b[31m",
                          "\x1b[38;2;100;200;255m",
                          "\x1b[48;5;123m",
                          "\x1b[0m",
                          "\x1b[K",
                          "\x1b[2b",
                          "\x1b[?25l",
                          "\x1b[?25h",
                          "\x1b[3;7H",
                          "\t",
                          "\x7f",
                          "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17m",
                          "\x1b]2;t\x07",
                          "\x1b[4:3m",
                          "\x18",
                          "\x1b"};
  std::mt19937 rng(77);
  for (int round = 0; round < 20; ++round) {
    std::string corpus;
    for (int i = 0; i < 300; ++i) corpus += pieces[rng() % std::size(pieces)];
    same(corpus, "round " + std::to_string(round));
    if (HasFailure()) break;
  }
}

// Followed, a row is read before a new line is drawn over it from its start (a transient prompt
// replacing the prompt), not when the same text is drawn again or a row is edited within; a
// character drawn again in a cell a line editor's erase blanked is the one shown there before,
// but not after the screen was cleared whole. A row scrolled off the top, cleared by a full reset
// or with the whole screen is lost for good ("gone"); one erased or drawn over is not.
TEST(Screen, FollowedRowsDrawnOverAndDrawnAgain) {
  using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* what;
    std::string output;
    std::vector<std::string> read;  // row 0's text each time it was about to be lost
    Pairs redrawn;
  };
  const std::string gone = " (gone)";
  const Case cases[] = {
      {"a new line drawn over the row", "abc\r$ x", {"abc"}, {}},
      {"the same text drawn again", "abc\rabd", {}, {{4, 0}, {5, 1}}},
      {"an edit within the row", "abc\b\bX", {}, {}},
      {"drawn again after an erase of the line",
       "abc\r\x1b[Kabc",
       {"abc"},
       {{7, 0}, {8, 1}, {9, 2}}},
      {"drawn after the screen was cleared", "abc\x1b[H\x1b[2Jabc", {"abc" + gone}, {}},
      {"erased below the cursor from the top", "abc\x1b[H\x1b[J", {"abc"}, {}},
      {"scrolled off the top", "abc\r\n\n\n\nx", {"abc" + gone}, {}},
      {"a full reset",
       "abc\x1b"
       "c",
       {"abc" + gone},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Screen screen(4, 20);
    std::vector<std::string> read;
    screen.follow([&](int first, int end, bool lost) {
      if (first > 0 || end < 1 || !screen.changed(0)) return;
      std::string text;
      std::vector<std::uint32_t> sources;
      text.resize(screen.row_text(0, text, sources));
      read.push_back(lost ? text + gone : text);
      screen.read(0);
    });
    screen.feed(c.output);
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(screen.take_redrawn(), c.redrawn);
  }
}

