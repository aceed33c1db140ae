#include "platform/opener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace platform {
namespace {

void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

pid_t spawn(const std::vector<std::string>& argv_text) {
  std::vector<char*> argv;
  for (const std::string& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Its own process group, so a timeout kills the whole launcher; default signal handling and
  // an empty mask, whatever this process ignores or blocks.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

}  // namespace

OpenResult Opener::open(std::string_view url,
                        const std::function<core::Status()>& keep_waiting) const {
  if (options_.program.empty() || url.empty() || url.front() == '-') {
    return {OpenOutcome::not_started, {}};
  }
  std::vector<std::string> argv = options_.program;
  argv.emplace_back(url);
  const pid_t pid = spawn(argv);
  if (pid < 0) return {OpenOutcome::not_started, {}};

  core::Clock& clock = options_.clock != nullptr ? *options_.clock : core::system_clock();
  const core::Instant deadline = clock.now() + options_.limit;
  while (clock.now() < deadline) {
    if (keep_waiting) {
      if (core::Status s = keep_waiting(); !s) {
        kill_and_reap(pid);
        return {OpenOutcome::abandoned, s.error()};
      }
    }
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      kill_and_reap(pid);
      return {OpenOutcome::poll_error, {}};
    }
    if (done == pid) {
      const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      return {ok ? OpenOutcome::opened : OpenOutcome::failed, {}};
    }
    clock.sleep_for(options_.poll);
  }
  kill_and_reap(pid);
  return {OpenOutcome::timed_out, {}};
}

}  // namespace platform
