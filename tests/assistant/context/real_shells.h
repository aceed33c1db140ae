// Real shells in real pseudo-terminals for the context tests: a program's output kept whole, a
// screen following it (answering its queries), the offsets where the window's width changed, and
// every chunk read and every change of size handed to whoever records the terminal; bash, zsh and
// fish with prompt themes and autosuggestions, started from their own configuration only; and
// commands holding a random token, typed key by key.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/context/context_drawn_lines.h"
#include "platform/pty.h"
#include "terminal/screen.h"
#include "terminal/support.h"

namespace real_shells {

using namespace std::chrono_literals;
using terminal::Screen;
namespace context = terminal::context;
namespace test = terminal::test;

// A program in a real pseudo-terminal, its output kept whole, a screen following it (and
// answering its queries), and the offsets where the window's width changed. `read` is given every
// chunk read, and `resized` every change of size after the pseudo-terminal took it, as a session
// hands them to its recorder.
struct Watch {
  std::function<void(std::string_view)> read;
  std::function<void(std::uint16_t rows, std::uint16_t cols)> resized;
};

class Terminal {
 public:
  Terminal(const platform::pty::Command& command, std::uint16_t rows, std::uint16_t cols,
           Watch watch = {})
      : screen_(rows, cols, Screen::Queries::kAnswer),
        rows_(rows),
        cols_(cols),
        watch_(std::move(watch)) {
    auto pair = platform::pty::native().open({.rows = rows, .cols = cols});
    if (!pair) return;
    auto child = platform::pty::native().spawn(command, pair->slave);
    if (!child) return;
    { auto drop = std::move(pair->slave); }
    master_.emplace(std::move(pair->master));
    child_ = std::move(*child);
  }
  ~Terminal() {
    if (child_) {
      (void)child_->kill();
      (void)child_->wait();
    }
  }
  bool started() const { return child_ != nullptr; }

  // Reads until `done` holds or `bound` passes; false then.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{master_->fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[8192];
      const ssize_t n = ::read(master_->fd(), buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return done();
      }
      out_.append(buf, static_cast<std::size_t>(n));
      if (watch_.read) watch_.read(std::string_view(buf, static_cast<std::size_t>(n)));
      screen_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
      const auto replies = screen_.take_replies();
      if (!replies.empty()) (void)!::write(master_->fd(), replies.data(), replies.size());
    }
    return true;
  }

  // Types one key: written, then read until the program answered it. A line editor may draw
  // its answer in several writes; the next key may then come while it draws, as a quick typist's
  // does.
  bool key(std::string_view k) {
    const std::size_t before = out_.size();
    (void)!::write(master_->fd(), k.data(), k.size());
    return until([&] { return out_.size() > before; });
  }

  void resize(std::uint16_t cols) {
    if (cols == cols_) return;
    runs_.push_back({out_.size(), cols_});
    (void)master_->resize({.rows = rows_, .cols = cols});
    screen_.resize(rows_, cols);
    cols_ = cols;
    if (watch_.resized) watch_.resized(rows_, cols);
  }

  const std::string& output() const { return out_; }
  const Screen& screen() const { return screen_; }
  std::vector<context::WidthRun> runs() const {
    auto runs = runs_;
    runs.push_back({out_.size(), cols_});
    return runs;
  }
  std::uint16_t rows() const { return rows_; }

 private:
  std::optional<platform::pty::Master> master_;
  std::unique_ptr<platform::pty::Child> child_;
  Screen screen_;
  std::string out_;
  std::uint16_t rows_, cols_;
  std::vector<context::WidthRun> runs_;
  Watch watch_;
};

enum class Resize { kNone, kBefore, kDuring, kAfter };
inline const char* name(Resize r) {
  switch (r) {
    case Resize::kNone:
      return "kept";
    case Resize::kBefore:
      return "resized before";
    case Resize::kDuring:
      return "resized during";
    case Resize::kAfter:
      return "widened after";
  }
  return "";
}

// What one reading of one case left: the shell, the path it was read by and the text.
struct Leak {
  std::string shell;
  std::string path;
  std::string what;
};

struct Theme {
  const char* name;
  std::string config;  // the shell's start-up file
  std::string ready;   // in the output once the prompt is drawn
};

struct Shell {
  const char* name;
  std::string program;
  std::vector<Theme> themes;
};

inline const std::string kEmoji = "\xe2\x9a\x99\xef\xb8\x8f";  // U+2699 U+FE0F

inline std::vector<Shell> shells() {
  return {
      {"bash",
       "/bin/bash",
       {
           {"plain", "PS1='$ '\n", "$ "},
           {"right prompt", "PS1='\\[\\e7\\e[999C\\e[9D[rp 12:00]\\e8\\]$ '\n", "$ "},
           {"osc 133 and an emoji",
            "PS1='\\[\\e]133;A\\a\\]" + kEmoji + " \\W \\[\\e]133;B\\a\\]$ '\n", kEmoji},
       }},
      {"zsh",
       "/usr/bin/zsh",
       {
           {"plain", "PS1='%% '\n", "% "},
           {"right prompt", "PS1='%% '\nRPROMPT='[rp 12:00]'\n", "[rp 12:00]"},
           {"transient prompt",
            "precmd() { PROMPT='%F{blue}>>%f '; RPROMPT='[%n 12:00]' }\n"
            "qs_transient() { PROMPT='$ '; RPROMPT=''; zle .reset-prompt }\n"
            "zle -N zle-line-finish qs_transient\n",
            ">>"},
           {"osc 133 and an emoji",
            "PS1=$'%{\\e]133;A\\a%}" + kEmoji + " %1~ %{\\e]133;B\\a%}%% '\n", kEmoji},
       }},
      {"fish",
       "/usr/bin/fish",
       {
           {"plain", "function fish_prompt; echo -n '> '; end\n", "> "},
           {"right prompt",
            "function fish_prompt; echo -n '> '; end\n"
            "function fish_right_prompt; echo -n '[rp 12:00]'; end\n",
            "[rp 12:00]"},
           {"transient prompt",
            "function fish_prompt\n if set -q qs_transient; echo -n '$ '; else; echo -n '>> '; "
            "end\nend\n"
            "function fish_right_prompt; set -q qs_transient; or echo -n '[12:00]'; end\n"
            "function qs_enter; set -g qs_transient 1; commandline -f repaint execute; end\n"
            "function qs_clear --on-event fish_preexec; set -e qs_transient; end\n"
            "bind \\r qs_enter\n",
            ">> "},
           {"osc 133 and an emoji",
            "function fish_prompt; printf '\\e]133;A\\a" + kEmoji +
                " %s \\e]133;B\\a> ' (prompt_pwd); end\n",
            kEmoji},
       }},
  };
}

// Each shell's start: its own configuration only, autosuggestions on (fish's own; zsh's from
// the Debian package), a history holding a command like the one typed, so that a suggestion is
// drawn after the cursor.
inline platform::pty::Command start(const Shell& shell, const Theme& theme, const std::string& home,
                                    const std::string& history) {
  auto env = test::test_env();
  for (auto& [k, v] : env)
    if (k == "HOME") v = home;
  std::filesystem::create_directories(home);
  const std::string name = shell.name;
  if (name == "bash") {
    std::ofstream(home + "/bashrc") << "unset HISTFILE\n" << theme.config;
    return {.program = shell.program,
            .args = {"--noprofile", "--rcfile", home + "/bashrc", "-i"},
            .env = env,
            .cwd = home};
  }
  if (name == "zsh") {
    std::ofstream(home + "/.zshrc")
        << "HISTFILE=" << home << "/history\nSAVEHIST=100\nHISTSIZE=100\n"
        << "source /usr/share/zsh-autosuggestions/zsh-autosuggestions.zsh\n"
        << theme.config;
    std::ofstream(home + "/history") << history << "\n";
    env.emplace_back("ZDOTDIR", home);
    return {.program = shell.program, .args = {"-i"}, .env = env, .cwd = home};
  }
  std::filesystem::create_directories(home + "/config/fish");
  std::filesystem::create_directories(home + "/data/fish");
  std::ofstream(home + "/config/fish/config.fish") << "set -g fish_greeting ''\n" << theme.config;
  std::ofstream(home + "/data/fish/fish_history")
      << "- cmd: " << history << "\n  when: 1700000000\n";
  env.emplace_back("XDG_CONFIG_HOME", home + "/config");
  env.emplace_back("XDG_DATA_HOME", home + "/data");
  return {.program = shell.program, .args = {"-i"}, .env = env, .cwd = home};
}

inline std::string random_token(std::mt19937& rng, std::size_t n) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (std::size_t k = 0; k < n; ++k) s += kAlphabet[rng() % kAlphabet.size()];
  return s;
}

// A command holding a token, harmless to run, that prints "ok" when done (typed "o''k", so the
// echoed line does not show it).
struct Typed {
  std::string command;
  std::string token;
  std::string earlier;  // a command like it in the history
};
inline Typed command(std::size_t kind, std::mt19937& rng) {
  switch (kind % 5) {
    case 0: {
      const std::string t = "ghp_" + random_token(rng, 36);
      return {"echo " + t + " o''k", t, "echo ghp_" + random_token(rng, 36)};
    }
    case 1: {
      const std::string t = random_token(rng, 40);
      return {"export AWS_SECRET_ACCESS_KEY=" + t + "; echo o''k", t,
              "export AWS_SECRET_ACCESS_KEY=" + t};
    }
    case 2: {
      const std::string t = random_token(rng, 16);
      return {"true mysql -uroot -p" + t + " shop; echo o''k", t, "true mysql -uroot -p" + t};
    }
    case 3: {
      const std::string t = random_token(rng, 14);
      return {"true sshpass -p '" + t + "' ssh deploy@db; echo o''k", t,
              "true sshpass -p '" + t + "' ssh"};
    }
    default: {
      const std::string t = random_token(rng, 32);
      return {"true curl -H 'Authorization: Bearer " + t + "' https://ci.example.test; echo o''k",
              t, "true curl -H 'Authorization: Bearer " + t + "'"};
    }
  }
}

}  // namespace real_shells
