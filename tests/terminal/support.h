// Helpers shared by the terminal tests: waiting for a condition without timing assertions,
// and capturing what a real program writes to a real terminal.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/pty.h"
#include "terminal/screen.h"

namespace terminal::test {

using namespace std::chrono_literals;

// Polls `f` until it holds; the limit only guards against a hung test.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

inline std::vector<std::pair<std::string, std::string>> test_env() {
  return {{"PATH", "/usr/bin:/bin"},
          {"TERM", "xterm-256color"},
          {"LANG", "C.UTF-8"},
          {"LC_ALL", "C.UTF-8"},
          {"HOME", "/tmp"}};
}

inline platform::pty::Command sh(std::string script) {
  return {.program = "/bin/sh", .args = {"-c", std::move(script)}, .env = test_env(), .cwd = "/"};
}

// Runs `command` in a terminal of the given size and returns everything it printed. Each
// step's bytes are typed once the output has been quiet for a moment; query answers come from
// a screen watching the output, as in a real session.
inline std::string capture_program(const platform::pty::Command& command, std::uint16_t rows,
                                   std::uint16_t cols, const std::vector<std::string>& steps) {
  auto pair = platform::pty::native().open({.rows = rows, .cols = cols});
  if (!pair) return {};
  auto child = platform::pty::native().spawn(command, pair->slave);
  if (!child) return {};
  { auto drop = std::move(pair->slave); }
  const int fd = pair->master.fd();
  terminal::Screen screen(rows, cols, terminal::Screen::Queries::kAnswer);
  std::string out;
  std::size_t step = 0;
  auto last_output = std::chrono::steady_clock::now();
  const auto deadline = last_output + 30s;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        screen.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        const auto replies = screen.take_replies();
        if (!replies.empty()) (void)!::write(fd, replies.data(), replies.size());
        last_output = std::chrono::steady_clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EIO: the program ended
    }
    if (step < steps.size() && std::chrono::steady_clock::now() - last_output > 150ms) {
      (void)!::write(fd, steps[step].data(), steps[step].size());
      ++step;
      last_output = std::chrono::steady_clock::now();
    }
  }
  (void)(*child)->kill();
  (void)(*child)->wait();
  return out;
}

}  // namespace terminal::test
