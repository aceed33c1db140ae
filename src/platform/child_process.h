// Supervised child processes with a launch check that runs inside the child.
//
// The child is started with a vfork-style clone (fork under the sanitizers): it shares the
// parent's memory until execve, so starting it costs the same however large the parent's heap
// is. Everything the child touches (argv, envp, the check's inputs) is built before the clone;
// the child then makes only async-signal-safe calls: it restores the default signal state,
// reads the check's atomics and the wall clock, calls setsid, moves the null device and the two
// output pipes onto descriptors 0 to 2, marks every other descriptor close-on-exec and calls
// execve. A refusal (the check's ECANCELED or any failed call) reaches the parent as an errno
// through a close-on-exec pipe, so a launch either runs the program or fails with its reason.
//
//   platform::child_process::Spec spec{.program = "/usr/bin/printf", .args = {"%s", "hi"}, ...};
//   auto child = QS_TRY(platform::child_process::spawn(spec));  // error: Refusal{errno}
//   // poll child.stdout_fd(), child.stderr_fd(), child.pidfd(); child.try_wait() ...
//   child.stop();  // SIGKILL to the whole process group, then reap
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "core/result.h"

namespace platform::child_process {

// The launch check, evaluated in the child after the clone and before execve. It refuses with
// ECANCELED when the cancel flag is up, the generation moved, the clock cannot be read, the
// time is before `not_before` or at or after `deadline`. The child reads the wall clock as
// CLOCK_REALTIME plus `clock_offset` (the injected clock's distance from the real one, taken
// before the launch), so a test clock reaches the child as a plain number.
struct LaunchCheck {
  const std::atomic<bool>* cancel = nullptr;
  const std::atomic<std::uint64_t>* generation = nullptr;
  std::uint64_t expected_generation = 0;
  std::uint64_t not_before = 0;
  std::uint64_t deadline = 0;
  std::int64_t clock_offset = 0;
};

// What to run. The environment is the child's whole environment. Standard input is the null
// device; standard output and standard error are pipes to the parent. The child leads a new
// session and process group.
struct Spec {
  std::string program;            // absolute path, also argv[0]
  std::vector<std::string> args;  // argv[1..]
  std::vector<std::pair<std::string, std::string>> env;
  std::string cwd;  // empty: stay in the current folder
  std::optional<LaunchCheck> check;
};

// Why a launch failed: the errno the child reported (ECANCELED from the launch check) or the
// errno of a call in the parent.
struct Refusal {
  int error = 0;
  bool in_child = false;
};

// How a child ended: `code` for an exit, `signal` when a signal ended it.
struct Ended {
  int raw_status = 0;
  std::optional<int> code;
  std::optional<int> signal;
};

// One started child. Destroying it stops a child that still runs (SIGKILL to its group) and
// reaps it.
class Child {
 public:
  Child(pid_t pid, core::UniqueFd out, core::UniqueFd err, core::UniqueFd pidfd)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)), pidfd_(std::move(pidfd)) {}
  Child(Child&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        out_(std::move(other.out_)),
        err_(std::move(other.err_)),
        pidfd_(std::move(other.pidfd_)) {}
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // -1 once taken or closed.
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }
  // Readable once the child has ended; -1 when the kernel offers no process descriptors.
  int pidfd() const { return pidfd_.get(); }
  core::UniqueFd take_stdout() { return std::move(out_); }
  core::UniqueFd take_stderr() { return std::move(err_); }

  // Without blocking: the end of the child, nullopt while it runs, or the errno of waitpid.
  // After an end has been returned the child is reaped and owned no more.
  [[nodiscard]] std::expected<std::optional<Ended>, int> try_wait();
  // SIGKILL to the process group and to the child, then a blocking reap; errno of the wait on
  // failure. Nothing to do once the child was reaped. The output pipes are closed either way.
  [[nodiscard]] std::expected<void, int> stop();
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_;
  core::UniqueFd out_;
  core::UniqueFd err_;
  core::UniqueFd pidfd_;
};

[[nodiscard]] std::expected<Child, Refusal> spawn(const Spec& spec);

}  // namespace platform::child_process
