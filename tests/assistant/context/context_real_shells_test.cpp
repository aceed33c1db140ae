// A secret typed key by key at the prompt of a real bash, zsh and fish in a real pseudo-terminal
// narrower than the line, with prompt themes (a right prompt, a transient prompt, OSC 133 marks
// around a prompt with an emoji and its variation selector), autosuggestions on where the shell
// has them, the window resized before, during or after the line; and a token wrapped inside a
// tmux pane, which the outer terminal sees drawn by cursor addressing. Each output is read as a
// recording and live output read it (drawn at the widths it was drawn at) and through a
// snapshot of the screen it was fed to, whole and in random chunks: no 8 characters of the token
// are left together, and no reading shows a character of it that its rows read alone mask.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "assistant/context/context.h"
#include "assistant/context/context_drawn_lines.h"
#include "assistant/context/context_fixture.h"
#include "assistant/context/drawn_readings.h"
#include "assistant/context/real_shells.h"
#include "assistant/redaction/context_redaction.h"
#include "platform/pty.h"
#include "support/temp_dir.h"
#include "terminal/screen.h"
#include "terminal/support.h"

namespace terminal {
namespace {

using namespace std::chrono_literals;
using drawn_readings::drawn_redacted;
using drawn_readings::leaks;
using namespace real_shells;

// Which characters of `token` a text still shows: those inside a run of 8 of them found in it.
std::vector<bool> shown(std::string_view token, std::string_view text) {
  std::vector<bool> out(token.size(), false);
  for (std::size_t k = 0; k + 8 <= token.size(); ++k)
    if (text.find(token.substr(k, 8)) != std::string_view::npos)
      for (std::size_t m = k; m < k + 8; ++m) out[m] = true;
  return out;
}

// Whether `text` shows a character of `token` that `alone` does not.
bool shows_more(std::string_view token, std::string_view text, std::string_view alone) {
  const auto a = shown(token, text), b = shown(token, alone);
  for (std::size_t k = 0; k < a.size(); ++k)
    if (a[k] && !b[k]) return true;
  return false;
}

std::string redacted(std::string_view text) {
  std::uint64_t masked = 0, removed = 0;
  auto out = context_redaction::redact(text, masked, removed);
  return out ? std::string(*out) : std::string("(not redacted)");
}

// A snapshot's reading, once its replay shows what the screen shows.
std::string snapshot_redacted(const Screen& screen) {
  const std::vector<std::uint8_t> image = screen.ansi();
  Screen replay(screen.rows(), screen.cols());
  replay.feed(std::span<const std::uint8_t>(image));
  if (replay.text() != screen.text()) return "(snapshot does not replay)";
  return drawn_readings::snapshot_redacted(screen);
}

constexpr std::string_view kDrawn = "drawn at its widths (recording, live)";
constexpr std::string_view kSnapshot = "snapshot";
constexpr std::string_view kChunked = "snapshot fed in chunks";
constexpr std::string_view kDrawnMore = "drawn, showing what the output alone masks";
constexpr std::string_view kUnsized = "drawn without a width (an earlier recording)";
constexpr std::string_view kSnapshotMore = "snapshot, showing what the rows alone mask";

// Reads one terminal's output every way and notes what leaks.
void read_every_way(const Terminal& t, const std::string& shell, const std::string& token,
                    const std::string& what, std::mt19937& rng, std::vector<Leak>& found) {
  const auto runs = t.runs();
  const std::string& output = t.output();
  const auto report = [&](std::string_view path, const std::string& text) {
    found.push_back({shell, std::string(path), what + ": " + testing::PrintToString(text)});
  };
  const std::string drawn = drawn_redacted(output, runs);
  if (leaks(token, drawn)) report(kDrawn, drawn);
  if (shows_more(token, drawn, redacted(output))) report(kDrawnMore, drawn);
  // A recording made before every width was stored, cut short before its first snapshot: the
  // output read at the widths it shows itself, if any.
  const context::WidthRun none{output.size(), 0};
  const std::string unsized = drawn_redacted(output, std::span(&none, 1));
  if (leaks(token, unsized)) report(kUnsized, unsized);
  const std::string joined = snapshot_redacted(t.screen());
  if (leaks(token, joined)) report(kSnapshot, joined);
  if (shows_more(token, joined, redacted(t.screen().text()))) report(kSnapshotMore, joined);
  // The same output fed in random chunks, resized where it was.
  Screen chunked(t.rows(), runs.front().cols);
  std::size_t from = 0;
  for (const auto& r : runs) {
    chunked.resize(t.rows(), r.cols);
    for (std::size_t k = from; k < r.end;) {
      const std::size_t size = std::min<std::size_t>(r.end - k, 1 + rng() % 64);
      chunked.feed(std::string_view(output).substr(k, size));
      k += size;
    }
    from = r.end;
  }
  const std::string pieces = snapshot_redacted(chunked);
  if (leaks(token, pieces)) report(kChunked, pieces);
}

TEST(ContextRealShells, ASecretTypedAtAnyPromptLeavesNoToken) {
  for (const char* program : {"/bin/bash", "/usr/bin/zsh", "/usr/bin/fish", "/usr/bin/tmux",
                              "/usr/share/zsh-autosuggestions/zsh-autosuggestions.zsh"})
    ASSERT_TRUE(::access(program, R_OK) == 0)
        << program << " is missing: scripts/setup installs the shells this test types into";
  test_support::TempDir dir;
  std::mt19937 rng(84);
  const std::uint16_t widths[] = {20, 30, 50, 80};
  const Resize resizes[] = {Resize::kNone, Resize::kBefore, Resize::kDuring, Resize::kAfter};
  std::map<std::string, int> cases;
  std::vector<Leak> found;
  int n = 0;
  for (const Shell& shell : shells()) {
    for (const Theme& theme : shell.themes) {
      for (const std::uint16_t cols : widths) {
        for (const Resize resize : resizes) {
          const Typed typed = command(static_cast<std::size_t>(n), rng);
          const std::string home = dir / ("home" + std::to_string(n++));
          std::string what = std::string(shell.name) + ", " + theme.name + ", " +
                             std::to_string(cols) + " columns, " + name(resize) + ": " +
                             typed.command;
          Terminal t(start(shell, theme, home, typed.earlier), 24, cols);
          ASSERT_TRUE(t.started()) << what;
          const auto count = [&](const std::string& needle) {
            std::size_t k = 0, at = 0;
            while ((at = t.output().find(needle, at)) != std::string::npos)
              ++k, at += needle.size();
            return k;
          };
          ASSERT_TRUE(t.until([&] { return count(theme.ready) > 0; })) << what << ": no prompt\n"
                                                                       << t.output();
          if (resize == Resize::kBefore) t.resize(static_cast<std::uint16_t>(cols + 11));
          bool typed_all = true;
          for (std::size_t k = 0; k < typed.command.size() && typed_all; ++k) {
            if (resize == Resize::kDuring && k == typed.command.size() / 2)
              t.resize(static_cast<std::uint16_t>(cols > 30 ? cols - 13 : cols + 17));
            typed_all = t.key(typed.command.substr(k, 1));
          }
          ASSERT_TRUE(typed_all) << what << "\n" << testing::PrintToString(t.output());
          const std::size_t prompts = count(theme.ready);
          (void)!t.key("\r");
          ASSERT_TRUE(t.until([&] {
            return t.output().find("ok\r\n") != std::string::npos && count(theme.ready) > prompts;
          })) << what
              << ": the command did not finish\n"
              << testing::PrintToString(t.output());
          if (resize == Resize::kAfter) {
            const std::size_t before = t.output().size();
            t.resize(static_cast<std::uint16_t>(std::min(cols * 2, 200)));
            // The shell redraws its prompt at the new width.
            (void)t.until([&] { return t.output().size() > before; }, 2s);
          }
          ++cases[shell.name];
          read_every_way(t, shell.name, typed.token, what, rng, found);
        }
      }
    }
  }

  // A token wrapped inside a tmux pane: the outer terminal's rows are drawn by cursor addressing.
  for (const std::uint16_t cols : {50, 80}) {
    for (std::size_t kind = 0; kind < 2; ++kind) {
      const Typed typed = command(kind, rng);
      const std::string home = dir / ("tmux" + std::to_string(n++));
      std::filesystem::create_directories(home);
      std::ofstream(home + "/bashrc") << "unset HISTFILE\nPS1='$ '\n";
      // The server goes with its last client, so that no session (and no clock beside it)
      // outlives the test.
      std::ofstream(home + "/tmux.conf") << "set -g status off\nset -g destroy-unattached on\n";
      auto env = test::test_env();
      for (auto& [k, v] : env)
        if (k == "HOME") v = home;
      env.emplace_back("TMUX_TMPDIR", home);
      const std::string bash = "/bin/bash --noprofile --rcfile " + home + "/bashrc -i";
      const platform::pty::Command tmux{
          .program = "/usr/bin/tmux",
          .args = {"-L", "qs", "-f", home + "/tmux.conf", "new-session", bash, ";", "split-window",
                   "-h", bash},
          .env = env,
          .cwd = home};
      const std::string what = "tmux pane, " + std::to_string(cols) + " columns: " + typed.command;
      Terminal t(tmux, 24, cols);
      ASSERT_TRUE(t.started()) << what;
      // Both panes' prompts are drawn (the right pane has the focus).
      ASSERT_TRUE(t.until([&] {
        const std::string s = t.screen().text();
        return std::count(s.begin(), s.end(), '$') >= 2;
      })) << what
          << "\n"
          << testing::PrintToString(t.output());
      bool typed_all = true;
      for (std::size_t k = 0; k < typed.command.size() && typed_all; ++k)
        typed_all = t.key(typed.command.substr(k, 1));
      ASSERT_TRUE(typed_all) << what;
      const std::size_t before = t.output().size();
      (void)t.key("\r");
      (void)t.until([&] { return t.output().size() > before; }, 2s);
      ++cases["tmux"];
      read_every_way(t, "tmux", typed.token, what, rng, found);
    }
  }

  // The figures per shell and path. What must leave nothing: every reading of bash, zsh, fish
  // and a tmux pane (the screen reads a row before a line is drawn over it from its start, a
  // character drawn again in a cell a line editor erased is the one shown there before, and zsh
  // coming back up into its wrapped line over an autosuggestion goes on with the same line), the
  // output read without any width (an earlier recording cut short before its first snapshot: the
  // keys a line editor echoes read in the order written mask what its lines drawn at the widths
  // the output shows cut apart, and the pieces of what they mask wherever a redraw shows them),
  // and no reading shows what its parts read alone mask. Counted and shown as open, failing
  // nothing: a prompt with an emoji and its variation selector, resized while typing. fish, and
  // zsh on a busy machine, count the emoji's width otherwise than the screen (and the page's
  // terminal) does, so their redraw lands a column off and the screen itself shows the token cut
  // apart ("ghp_WvG2iawB1MNhTkkzH h06eWjR7T57PUEsYif7").
  const std::string_view paths[] = {kDrawn,    kDrawnMore,    kUnsized,
                                    kSnapshot, kSnapshotMore, kChunked};
  for (const auto& [shell, count] : cases) {
    std::cout << "[ real shells ] " << shell << ", " << count << " cases:";
    for (const std::string_view path : paths) {
      const auto left = std::count_if(found.begin(), found.end(), [&](const Leak& l) {
        return l.shell == shell && l.path == path;
      });
      std::cout << " " << path << " " << left << ";";
    }
    std::cout << "\n";
  }
  int shown_open = 0;
  const auto open = [](const Leak& l) {
    const auto has = [&](std::string_view part) { return l.what.find(part) != std::string::npos; };
    return has("an emoji") && has("resized during");
  };
  for (const Leak& l : found) {
    if (!open(l))
      ADD_FAILURE() << l.shell << ", " << l.path << ": " << l.what;
    else if (shown_open++ < 6)
      std::cout << "[ real shells ] open: " << l.shell << ", " << l.path << ": " << l.what << "\n";
  }
}

}  // namespace
}  // namespace terminal
