// Pseudo-terminals and the processes that run in them.
//
// Every descriptor is opened close-on-exec, so a fork anywhere else in the process never
// inherits a terminal side (an inherited slave would keep the terminal open after its child
// ended and the master would never see end of output). A child runs in a new session with the
// slave as its controlling terminal, so it and its jobs can be killed by process group.
//
//   auto pair = QS_TRY(platform::pty::native().open({.rows = 24, .cols = 80}));
//   auto child = QS_TRY(platform::pty::native().spawn(command, pair.slave));
//   // read and write pair.master; child->try_wait() until it reports an exit
//
// Reading the master after the last slave descriptor closed fails with EIO: that is the end
// of output, not an error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "core/result.h"

namespace platform::pty {

struct Size {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

// What to run in a terminal. The environment is the child's whole environment: nothing of
// this process's own environment is passed on unless it is listed here.
struct Command {
  std::string program;  // path of the executable, used as argv[0] too
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string cwd;  // empty: the current folder
};

// How a child ended. A child ended by a signal reports 128 + the signal number as its code,
// the way shells do, and the signal's name ("SIGKILL", "SIGHUP", ...).
struct ExitStatus {
  std::uint32_t code = 0;
  std::optional<std::string> signal;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// The controlling side of a pseudo-terminal.
class Master {
 public:
  explicit Master(core::UniqueFd fd) : fd_(std::move(fd)) {}

  // The raw descriptor, -1 when none.
  int fd() const { return fd_.get(); }

  // Adds O_NONBLOCK to the descriptor's status flags (F_GETFL, then F_SETFL).
  core::Status set_nonblocking();

  // An independent close-on-exec descriptor for the same terminal (the reader's or the
  // writer's own handle).
  core::Result<core::UniqueFd> clone() const;

  // Sets the window size; the kernel signals SIGWINCH to the foreground job.
  core::Status resize(Size size);

  // The terminal's foreground process group, when it has one.
  std::optional<pid_t> foreground_process_group() const;

 private:
  core::UniqueFd fd_;
};

// The side a child runs on. The parent drops it right after the spawn.
class Slave {
 public:
  explicit Slave(core::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  core::UniqueFd fd_;
};

struct Pair {
  Master master;
  Slave slave;
};

// A process started on a terminal. Waiting reaps it at most once; afterwards the stored
// status is reported again and kill does nothing, so a reused process id is never signalled.
class Child {
 public:
  virtual ~Child() = default;

  virtual std::optional<std::uint32_t> pid() const = 0;
  // The exit status when the child has ended (reaping it), nothing while it runs.
  virtual core::Result<std::optional<ExitStatus>> try_wait() = 0;
  // Blocks until the child ends.
  virtual core::Result<ExitStatus> wait() = 0;
  // SIGKILL to the child itself.
  virtual core::Status kill() = 0;
  // A descriptor that becomes readable once the child has ended, so a watcher can sleep until
  // then; -1 when there is none (the watcher polls try_wait instead). Owned by the child.
  virtual int exit_descriptor() const { return -1; }
};

// Opens terminals and starts children on them. The native system is the real one; tests
// substitute their own.
class System {
 public:
  virtual ~System() = default;

  virtual core::Result<Pair> open(Size size) = 0;
  virtual core::Result<std::unique_ptr<Child>> spawn(const Command& command,
                                                     const Slave& slave) = 0;
};

System& native();

// Sends a signal to every process of a group (kill with the negated group id).
core::Status kill_group(pid_t group, int signal);

// "SIGKILL" for SIGKILL; "SIG" followed by the number for signals without a name.
std::string signal_name(int signal);

// The status of a waitpid() result as an ExitStatus.
ExitStatus exit_status_from_wait(int wait_status);

}  // namespace platform::pty
