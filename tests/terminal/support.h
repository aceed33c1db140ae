// Helpers shared by the terminal tests: waiting for a condition without timing assertions,
// and capturing what a real program writes to a real terminal.
#pragma once

#include <fcntl.h>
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

// Polls `f` until it holds; the limit only guards against a hung test. ThreadSanitizer slows a
// shell's output through the host many times over, so it gets more.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(150);
#else
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(30);
#endif
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = kPatience) {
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

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <variant>

#include "terminal/flow.h"
#include "terminal/host.h"

namespace terminal::test {

inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A renderer on the other side of a sink. The sink runs under the session's flow lock, so it
// only stores packets; the test thread acknowledges output afterwards, as a web view would.
class Renderer {
 public:
  Renderer() : state_(std::make_shared<State>()) {}

  terminal::Sink sink() const {
    return [state = state_](terminal::Packet p) -> core::Status {
      std::lock_guard l(state->mutex);
      if (state->fail_with) return core::fail(*state->fail_with);
      state->packets.push_back(std::move(p));
      return {};
    };
  }
  void fail_with(std::optional<std::string> text) {
    std::lock_guard l(state_->mutex);
    state_->fail_with = std::move(text);
  }

  // Appends the bytes of output packets not seen yet to `text` and acknowledges the last one.
  core::Status ack_new(terminal::session::Session& session, const std::string& id) {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> last;
    {
      std::lock_guard l(state_->mutex);
      for (; state_->seen < state_->packets.size(); ++state_->seen) {
        // What the renderer shows: its attach snapshot's text, then the output after it.
        if (auto* at = std::get_if<terminal::Attachment>(&state_->packets[state_->seen])) {
          text_ += at->snapshot.text;
        }
        if (auto* o = std::get_if<terminal::OutputPacket>(&state_->packets[state_->seen])) {
          text_.append(o->bytes.begin(), o->bytes.end());
          last = {o->sequence, o->end_offset};
          outputs_.push_back(*o);
        }
      }
    }
    if (!last) return {};
    return session.ack(id, last->first, last->second);
  }

  // Acknowledges output until the text holds `needle`.
  bool wait_for(terminal::session::Session& session, const std::string& id,
                std::string_view needle) {
    return eventually([&] {
      (void)ack_new(session, id);
      return text_.find(needle) != std::string::npos;
    });
  }

  // Types a command and waits for its answer: the shell is then reading input.
  bool wait_ready(terminal::session::Session& session, const std::string& id) {
    if (!session.write(id, bytes("echo rea''dy\n"))) return false;
    return wait_for(session, id, "ready");
  }

  const std::string& text() const { return text_; }
  const std::vector<terminal::OutputPacket>& outputs() const { return outputs_; }
  std::vector<terminal::Packet> packets() const {
    std::lock_guard l(state_->mutex);
    return state_->packets;
  }
  std::optional<terminal::Diagnostics> last_state() const {
    std::lock_guard l(state_->mutex);
    for (auto it = state_->packets.rbegin(); it != state_->packets.rend(); ++it) {
      if (auto* d = std::get_if<terminal::Diagnostics>(&*it)) return *d;
    }
    return std::nullopt;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<terminal::Packet> packets;
    std::size_t seen = 0;
    std::optional<std::string> fail_with;
  };
  std::shared_ptr<State> state_;
  std::string text_;
  std::vector<terminal::OutputPacket> outputs_;
};

// Live (not zombie) process?
inline bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A child that is not a process. Its id lies beyond the kernel's largest process id
// (PID_MAX_LIMIT is 4,194,304), so signalling its group reaches nothing.
class FakeChild final : public platform::pty::Child {
 public:
  enum class Mode { kRunsUntilKilled, kExits, kNeverReaped, kWaitFails, kBlocksWait };

  struct Control {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;  // unblocks kBlocksWait
    std::atomic<int> kills{0};
  };

  FakeChild(std::uint32_t pid, Mode mode, std::shared_ptr<Control> control,
            std::uint32_t exit_code = 0)
      : pid_(pid), mode_(mode), control_(std::move(control)), exit_code_(exit_code) {}

  std::optional<std::uint32_t> pid() const override { return pid_; }

  core::Result<std::optional<platform::pty::ExitStatus>> try_wait() override {
    switch (mode_) {
      case Mode::kExits:
        return std::optional<platform::pty::ExitStatus>{{exit_code_, std::nullopt}};
      case Mode::kNeverReaped:
        return std::optional<platform::pty::ExitStatus>{};
      case Mode::kWaitFails:
        return core::fail("waitpid: No child processes");
      case Mode::kBlocksWait: {
        std::unique_lock l(control_->mutex);
        control_->cv.wait(l, [&] { return control_->release; });
        return std::optional<platform::pty::ExitStatus>{{0, std::nullopt}};
      }
      case Mode::kRunsUntilKilled:
        if (killed_) return std::optional<platform::pty::ExitStatus>{{137, "SIGKILL"}};
        return std::optional<platform::pty::ExitStatus>{};
    }
    return std::optional<platform::pty::ExitStatus>{};
  }
  core::Result<platform::pty::ExitStatus> wait() override {
    return platform::pty::ExitStatus{137, "SIGKILL"};
  }
  core::Status kill() override {
    killed_ = true;
    ++control_->kills;
    return {};
  }

 private:
  std::uint32_t pid_;
  Mode mode_;
  std::shared_ptr<Control> control_;
  std::uint32_t exit_code_;
  std::atomic<bool> killed_{false};
};

// A pseudo-terminal system whose terminals are real but whose children are fakes, or whose
// steps fail on demand.
class FakeSystem final : public platform::pty::System {
 public:
  enum class Master { kPty, kDirectory };

  bool fail_open = false;
  bool fail_spawn = false;
  bool no_pid = false;
  Master master = Master::kPty;
  FakeChild::Mode mode = FakeChild::Mode::kRunsUntilKilled;
  std::uint32_t exit_code = 0;
  std::shared_ptr<FakeChild::Control> control = std::make_shared<FakeChild::Control>();
  std::atomic<std::uint32_t> spawned{0};

  core::Result<platform::pty::Pair> open(platform::pty::Size size) override {
    if (fail_open) return core::fail("no pty");
    auto pair = platform::pty::native().open(size);
    if (!pair || master == Master::kPty) return pair;
    // A directory in place of the master: reads fail with EISDIR, writes with EBADF.
    core::UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return platform::pty::Pair{platform::pty::Master(std::move(dir)), std::move(pair->slave)};
  }

  core::Result<std::unique_ptr<platform::pty::Child>> spawn(const platform::pty::Command&,
                                                            const platform::pty::Slave&) override {
    if (fail_spawn) return core::fail("no spawn");
    const std::uint32_t n = ++spawned;
    return std::unique_ptr<platform::pty::Child>(
        std::make_unique<FakeChild>(no_pid ? 0 : 0x40000000u + n, mode, control, exit_code));
  }
};

}  // namespace terminal::test
