// Real programs in a real pseudo-terminal whose rows show a secret cut apart: bash in a tmux left
// pane beside a clock (tmux's clock mode, or watch), the window resized before or after the line
// is typed, so that tmux draws the pane's rows anew and a label's row or a value's row ends at the
// border with whatever character stands there; and vim at 40 columns showing a file whose token
// it continues on the next row by its address, read while vim runs and after it quit. Each
// output is read as a recording and live output read it (drawn at the widths it was drawn at)
// and through a snapshot of the screen: no 8 characters of the token are left together, and the
// command stays readable. fish with an emoji in its prompt, resized while typing, is counted:
// where its redraw lands a column off, the terminal itself shows the token cut apart, and the
// reading as drawn may leave only what the terminal shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "assistant/context/drawn_readings.h"
#include "assistant/context/real_shells.h"
#include "support/temp_dir.h"

namespace terminal {
namespace {

using namespace std::chrono_literals;
using drawn_readings::drawn_redacted;
using drawn_readings::leaks;
using namespace real_shells;

// A secret with the characters a password holds besides letters and digits.
std::string password(std::mt19937& rng, std::size_t n) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789%!";
  std::string s;
  for (std::size_t k = 0; k < n; ++k) s += kAlphabet[rng() % kAlphabet.size()];
  return s;
}

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t k = 0;
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string_view::npos;
       at += needle.size())
    ++k;
  return k;
}

struct Found {
  int readings = 0;
  std::vector<std::string> left;
  // Reads `text` (one reading of `what`): the token left, or the command masked, is noted. The
  // command may stand on several rows of a pane: it is looked for with the rows joined.
  void read(const std::string& what, std::string_view how, const std::string& text,
            const std::string& token, const std::string& readable) {
    ++readings;
    std::string joined;
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (text.compare(k, 3, "\u2502") == 0) {
        k += 2;
      } else if (text[k] != '\n') {
        joined += text[k];
      }
    }
    if (leaks(token, text) || joined.find(readable) == std::string::npos)
      left.push_back(what + ", " + std::string(how) + ": " + testing::PrintToString(text));
  }
};

TEST(ContextRealPrograms, ATokenInAPaneOrAFullScreenProgramIsMaskedWhole) {
  for (const char* program : {"/bin/bash", "/usr/bin/tmux", "/usr/bin/watch", "/usr/bin/vim"})
    ASSERT_TRUE(::access(program, R_OK) == 0)
        << program << " is missing: scripts/setup installs the programs this test runs";
  test_support::TempDir dir;
  std::mt19937 rng(94);
  Found found;
  int n = 0;

  // bash in tmux's left pane (its focus), a clock in the right one. The screen's widths put the
  // pane's border at 18 to 25 columns, so that the line wraps in the pane.
  const std::uint16_t widths[] = {37, 40, 43, 46, 49, 52};
  for (const bool watch : {false, true}) {
    for (const Resize resize : {Resize::kBefore, Resize::kAfter}) {
      for (std::size_t kind = 0; kind < 4; ++kind, ++n) {
        const std::uint16_t cols = widths[static_cast<std::size_t>(n * 5 + 3 * kind) % 6];
        const std::string secret = password(rng, 15);
        const std::string command = kind % 2 ? "true curl -u admin:" + secret + " https://x.test/v1"
                                             : "export DB_PASSWORD='" + secret + "'";
        // The command's name: the rows of a pane may stand apart in a reading.
        const std::string readable = kind % 2 ? "true curl" : "export";
        const std::string home = dir / ("tmux" + std::to_string(n));
        std::filesystem::create_directories(home);
        // No history expansion: "!" is a password's character here.
        std::ofstream(home + "/bashrc") << "unset HISTFILE\nset +H\nPS1='$ '\n";
        // The server goes with its last client, so that no session (and no clock beside it)
        // outlives the test.
        std::ofstream(home + "/tmux.conf") << "set -g status off\nset -g destroy-unattached on\n";
        auto env = test::test_env();
        for (auto& [k, v] : env)
          if (k == "HOME") v = home;
        env.emplace_back("TMUX_TMPDIR", home);
        const std::string bash = "/bin/bash --noprofile --rcfile " + home + "/bashrc -i";
        std::vector<std::string> args = {"-L",          "qs", "-f", home + "/tmux.conf",
                                         "new-session", bash, ";",  "split-window",
                                         "-h",          "-d"};
        if (watch) {
          args.push_back("/usr/bin/watch -n 1 date");
        } else {
          args.insert(args.end(), {"/bin/sh", ";", "clock-mode", "-t", "{right}"});
        }
        const std::string what = std::string("tmux left pane beside ") +
                                 (watch ? "watch" : "a clock") + ", " + std::to_string(cols) +
                                 " columns, " + name(resize) + ": " + command;
        Terminal t({.program = "/usr/bin/tmux", .args = args, .env = env, .cwd = home}, 24, cols);
        ASSERT_TRUE(t.started()) << what;
        ASSERT_TRUE(t.until([&] {
          const std::string s = t.screen().text();
          return count(s, "$ ") == 1 && s.find("\u2502") != std::string::npos &&
                 (!watch || s.find(':') != std::string::npos);
        })) << what
            << "\n"
            << t.screen().text();
        const auto resized = [&](std::uint16_t to) {
          const std::size_t before = t.output().size();
          t.resize(to);
          // tmux draws the panes anew at the new width.
          ASSERT_TRUE(t.until([&] { return t.output().size() > before; })) << what;
        };
        if (resize == Resize::kBefore) {
          resized(static_cast<std::uint16_t>(cols - 9));
          // tmux gives the pane its new size a while after it draws the window anew: asked
          // until the pane's program is told the width the border shows, bash then takes it
          // (checkwinsize) before the line is typed.
          const auto row = [&](int r) {
            std::string text;
            std::vector<std::uint32_t> unused;
            (void)t.screen().row_text(r, text, unused);
            return text;
          };
          bool sized = false;
          for (int tries = 0; tries < 100 && !sized; ++tries) {
            for (const char c : std::string("clear; tput cols")) (void)t.key(std::string(1, c));
            (void)t.key("\r");
            ASSERT_TRUE(t.until([&] {
              const std::string first = row(0), second = row(1);
              return first.find_first_of("0123456789") == 0 && second.starts_with("$ ") &&
                     second.find("clear") == std::string::npos;
            })) << what
                << "\n"
                << t.screen().text();
            const std::string first = row(0);
            const std::size_t border = first.find("\u2502");
            sized = std::to_string(border) == first.substr(0, first.find(' '));
          }
          ASSERT_TRUE(sized) << what << ": the pane's program is not told its width\n"
                             << t.screen().text();
        }
        bool typed_all = true;
        for (std::size_t k = 0; k < command.size() && typed_all; ++k)
          typed_all = t.key(command.substr(k, 1));
        ASSERT_TRUE(typed_all) << what;
        if (resize == Resize::kAfter) resized(static_cast<std::uint16_t>(cols + 7));
        const std::size_t prompts = count(t.screen().text(), "$ ");
        (void)t.key("\r");
        ASSERT_TRUE(t.until([&] { return count(t.screen().text(), "$ ") > prompts; }))
            << what << ": no prompt after the command\n"
            << testing::PrintToString(t.output());
        found.read(what, "drawn", drawn_redacted(t.output(), t.runs()), secret, readable);
        found.read(what, "snapshot", drawn_readings::snapshot_redacted(t.screen()), secret,
                   readable);
      }
    }
  }

  // vim at 40 columns, the token's line wrapped: vim continues it on the next row by its address.
  for (int lines_before = 0; lines_before < 4; ++lines_before, ++n) {
    const std::string home = dir / ("vim" + std::to_string(n));
    std::filesystem::create_directories(home);
    const std::string token = "ghp_" + random_token(rng, 36);
    {
      std::ofstream file(home + "/app.env");
      for (int k = 0; k < lines_before; ++k) file << "APP_" << k << "=shop\n";
      file << "GITHUB_TOKEN=" << token << "\nDB_HOST=db.internal\n";
    }
    auto env = test::test_env();
    for (auto& [k, v] : env)
      if (k == "HOME") v = home;
    Terminal t({.program = "/usr/bin/vim",
                .args = {"-N", "-u", "NONE", "app.env"},
                .env = env,
                .cwd = home},
               24, 40);
    const std::string what =
        "vim at 40 columns, " + std::to_string(lines_before) + " lines before the token";
    ASSERT_TRUE(t.started()) << what;
    ASSERT_TRUE(t.until([&] { return t.screen().text().find("DB_HOST") != std::string::npos; }))
        << what << "\n"
        << testing::PrintToString(t.output());
    found.read(what, "drawn while it runs", drawn_redacted(t.output(), t.runs()), token,
               "GITHUB_TOKEN=");
    found.read(what, "snapshot while it runs", drawn_readings::snapshot_redacted(t.screen()), token,
               "GITHUB_TOKEN=");
    (void)t.key(":q\r");
    ASSERT_TRUE(t.until([&] { return !t.screen().alternate_screen(); })) << what;
    found.read(what, "drawn after it quit", drawn_redacted(t.output(), t.runs()), token,
               "GITHUB_TOKEN=");
  }

  std::cout << "[ real programs ] " << found.readings << " readings of tmux panes and vim, "
            << found.left.size() << " leaving a token or masking the command\n";
  for (const std::string& leak : found.left) ADD_FAILURE() << leak;

  // fish with an emoji and its variation selector in its prompt, resized while typing: counted.
  const Shell fish = shells()[2];
  const Theme& theme = fish.themes[3];
  int fish_readings = 0, drawn_left = 0, shown_left = 0;
  for (const std::uint16_t cols : {20, 30, 50, 80}) {
    for (std::size_t kind = 0; kind < 5; ++kind, ++n) {
      const Typed typed = command(kind, rng);
      const std::string home = dir / ("fish" + std::to_string(n));
      const std::string what = "fish, an emoji in the prompt, " + std::to_string(cols) +
                               " columns, resized during: " + typed.command;
      Terminal t(start(fish, theme, home, typed.earlier), 24, cols);
      ASSERT_TRUE(t.started()) << what;
      ASSERT_TRUE(t.until([&] { return count(t.output(), theme.ready) > 0; })) << what;
      bool typed_all = true;
      for (std::size_t k = 0; k < typed.command.size() && typed_all; ++k) {
        if (k == typed.command.size() / 2)
          t.resize(static_cast<std::uint16_t>(cols > 30 ? cols - 13 : cols + 17));
        typed_all = t.key(typed.command.substr(k, 1));
      }
      ASSERT_TRUE(typed_all) << what;
      const std::size_t prompts = count(t.output(), theme.ready);
      (void)t.key("\r");
      ASSERT_TRUE(t.until([&] {
        return t.output().find("ok\r\n") != std::string::npos &&
               count(t.output(), theme.ready) > prompts;
      })) << what;
      ++fish_readings;
      const std::string drawn = drawn_redacted(t.output(), t.runs());
      const bool shown = leaks(typed.token, drawn_readings::snapshot_redacted(t.screen()));
      if (leaks(typed.token, drawn)) {
        ++drawn_left;
        // The characters as written hold what the redraw cut apart: the reading leaves no more
        // than the terminal itself shows (a quoted value drawn with its quotation mark twice).
        if (!shown) ADD_FAILURE() << what << ": " << testing::PrintToString(drawn);
        std::cout << "[ real programs ] open: " << what << ": " << testing::PrintToString(drawn)
                  << "\n";
      }
      shown_left += shown;
    }
  }
  std::cout << "[ real programs ] fish with an emoji prompt resized while typing, " << fish_readings
            << " cases: drawn " << drawn_left << ", the screen itself " << shown_left
            << " showing the token cut apart\n";
}

}  // namespace
}  // namespace terminal
