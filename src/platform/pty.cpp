#include "platform/pty.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace platform::pty {
namespace {

std::string errno_text(const char* what, int err) {
  const char* desc = strerrordesc_np(err);
  return std::string(what) + ": " + (desc ? desc : "error");
}

class NativeChild final : public Child {
 public:
  // The process descriptor is taken before anything can reap the child, so it names this
  // process and no later one with a reused id.
  explicit NativeChild(pid_t pid)
      : pid_(pid), exit_fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u))) {}

  ~NativeChild() override {
    // A child nobody reaped is killed and collected if it is already gone; one that cannot
    // be collected at once is left to the kernel rather than blocking the owner here.
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      while (::waitpid(pid_, &st, WNOHANG) < 0 && errno == EINTR) {
      }
    }
  }

  std::optional<std::uint32_t> pid() const override { return static_cast<std::uint32_t>(pid_); }
  int exit_descriptor() const override { return exit_fd_.get(); }

  core::Result<std::optional<ExitStatus>> try_wait() override {
    if (status_) return status_;
    int st = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == 0) return std::optional<ExitStatus>{};
      if (r == pid_) {
        status_ = exit_status_from_wait(st);
        return status_;
      }
      if (errno == EINTR) continue;
      return core::fail(errno_text("waitpid", errno));
    }
  }

  core::Result<ExitStatus> wait() override {
    if (status_) return *status_;
    int st = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &st, 0);
      if (r == pid_) {
        status_ = exit_status_from_wait(st);
        return *status_;
      }
      if (r < 0 && errno == EINTR) continue;
      return core::fail(errno_text("waitpid", errno));
    }
  }

  core::Status kill() override {
    if (status_) return {};
    if (::kill(pid_, SIGKILL) != 0) return core::fail(errno_text("kill", errno));
    return {};
  }

 private:
  pid_t pid_;
  core::UniqueFd exit_fd_;
  std::optional<ExitStatus> status_;
};

// Only async-signal-safe calls from here until execve: the child of a multithreaded process
// may not allocate or take locks.
[[noreturn]] void exec_child(const Command& command, int slave, int report, char* const* argv,
                             char* const* envp) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Dispositions survive exec only as "ignore"; the process ignores SIGPIPE, its children
  // must not.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);

  int err = 0;
  if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) < 0) {
    err = errno;
  } else if (dup2(slave, 0) < 0 || dup2(slave, 1) < 0 || dup2(slave, 2) < 0) {
    err = errno;
  } else if (!command.cwd.empty() && chdir(command.cwd.c_str()) < 0) {
    err = errno;
  } else {
    if (slave > 2) close(slave);
    // Descriptors another library opened without close-on-exec stay out of the child.
    syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    execve(argv[0], argv, envp);
    err = errno;
  }
  const ssize_t ignored = write(report, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

class NativeSystem final : public System {
 public:
  core::Result<Pair> open(Size size) override {
    core::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) return core::fail(errno_text("posix_openpt", errno));
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
      return core::fail(errno_text("unlockpt", errno));
    }
    // TIOCGPTPEER opens the slave without a path lookup; older kernels need the name.
    core::UniqueFd slave(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) {
      char name[128];
      if (::ptsname_r(master.get(), name, sizeof name) != 0) {
        return core::fail(errno_text("ptsname", errno));
      }
      slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
      if (!slave) return core::fail(errno_text("open slave", errno));
    }
    Master m(std::move(master));
    QS_TRY(m.resize(size));
    return Pair{std::move(m), Slave(std::move(slave))};
  }

  core::Result<std::unique_ptr<Child>> spawn(const Command& command, const Slave& slave) override {
    if (command.program.empty()) return core::fail("No program to run.");
    // Everything the child needs is built before the fork.
    std::vector<std::string> env_text;
    env_text.reserve(command.env.size());
    for (const auto& [k, v] : command.env) env_text.push_back(k + "=" + v);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return core::fail(errno_text("pipe2", errno));
    core::UniqueFd report_read(pipe_fds[0]);
    core::UniqueFd report_write(pipe_fds[1]);

    const pid_t pid = ::fork();
    if (pid < 0) return core::fail(errno_text("fork", errno));
    if (pid == 0) exec_child(command, slave.fd(), report_write.get(), argv.data(), envp.data());

    report_write.reset();
    // The report pipe closes on a successful exec; otherwise it carries the child's errno.
    int child_errno = 0;
    ssize_t n;
    do {
      n = ::read(report_read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    auto child = std::make_unique<NativeChild>(pid);
    if (n > 0) {
      (void)child->wait();
      return core::fail(errno_text("exec", child_errno));
    }
    return child;
  }
};

}  // namespace

core::Status Master::set_nonblocking() {
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0) return core::fail(errno_text("F_GETFL", errno));
  if (::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return core::fail(errno_text("F_SETFL", errno));
  }
  return {};
}

core::Result<core::UniqueFd> Master::clone() const {
  core::UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return core::fail(errno_text("dup", errno));
  return copy;
}

core::Status Master::resize(Size size) {
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return core::fail(errno_text("resize", errno));
  return {};
}

std::optional<pid_t> Master::foreground_process_group() const {
  const pid_t group = ::tcgetpgrp(fd_.get());
  if (group <= 0) return std::nullopt;
  return group;
}

System& native() {
  static NativeSystem system;
  return system;
}

core::Status kill_group(pid_t group, int signal) {
  if (group <= 0) return core::fail("Invalid process group.");
  if (::kill(-group, signal) != 0) return core::fail(errno_text("kill", errno));
  return {};
}

std::string signal_name(int signal) {
  const char* abbrev = ::sigabbrev_np(signal);
  if (abbrev) return std::string("SIG") + abbrev;
  return "SIG" + std::to_string(signal);
}

ExitStatus exit_status_from_wait(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    return ExitStatus{static_cast<std::uint32_t>(128 + sig), signal_name(sig)};
  }
  return ExitStatus{static_cast<std::uint32_t>(WEXITSTATUS(wait_status)), std::nullopt};
}

}  // namespace platform::pty
