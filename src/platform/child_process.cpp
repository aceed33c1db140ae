#include "platform/child_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QS_CHILD_USES_FORK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QS_CHILD_USES_FORK 1
#endif
#endif

namespace platform::child_process {
namespace {

// Everything the child reads, built before the clone.
struct ChildArgs {
  char* const* argv;
  char* const* envp;
  const char* cwd;  // nullptr: stay
  int null_in;
  int out_write;
  int err_write;
  int report;
  const LaunchCheck* check;
};

// The launch check; only atomic loads and clock_gettime.
int check_refusal(const LaunchCheck& check) {
  if (check.cancel && check.cancel->load(std::memory_order_acquire)) return ECANCELED;
  if (check.generation &&
      check.generation->load(std::memory_order_acquire) != check.expected_generation) {
    return ECANCELED;
  }
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return ECANCELED;
  const std::int64_t now = static_cast<std::int64_t>(ts.tv_sec) + check.clock_offset;
  if (now < 0) return ECANCELED;
  const auto unow = static_cast<std::uint64_t>(now);
  if (unow < check.not_before || unow >= check.deadline) return ECANCELED;
  return 0;
}

// Runs in the child: async-signal-safe calls only, no allocation, no locks.
int child_main(void* raw) {
  const ChildArgs& a = *static_cast<const ChildArgs*>(raw);
  // Handlers belong to the parent (and with a shared address space would run on its memory);
  // ignored signals such as the process's SIGPIPE must not reach the program either.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  int err = 0;
  if (a.check != nullptr) err = check_refusal(*a.check);
  if (err == 0 && setsid() < 0) err = errno;
  if (err == 0 && (dup2(a.null_in, 0) < 0 || dup2(a.out_write, 1) < 0 ||
                   dup2(a.err_write, 2) < 0)) {
    err = errno;
  }
  if (err == 0 && a.cwd != nullptr && chdir(a.cwd) < 0) err = errno;
  if (err == 0) {
    // Only 0 to 2 survive the exec, whatever another library left open without close-on-exec.
    syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    execve(a.argv[0], a.argv, a.envp);
    err = errno;
  }
  const ssize_t ignored = write(a.report, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

#ifndef QS_CHILD_USES_FORK
constexpr std::size_t kStackSize = 64 * 1024;
#endif

// Starts the child; the parent continues once it has exec'd or exited.
pid_t start_child(ChildArgs& args) {
#ifdef QS_CHILD_USES_FORK
  const pid_t pid = ::fork();
  if (pid == 0) child_main(&args);
  return pid;
#else
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // Signals stay blocked across the clone so no handler of this process runs in the child
  // while it shares this address space; the child restores the defaults first.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kStackSize,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  const int clone_errno = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, kStackSize);
  errno = clone_errno;
  return pid;
#endif
}

std::expected<void, int> reap(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return {};
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(r < 0 ? errno : ECHILD);
  }
}

}  // namespace

Child::~Child() {
  if (pid_ > 0) (void)stop();
}

std::expected<std::optional<Ended>, int> Child::try_wait() {
  if (pid_ <= 0) return std::unexpected(ECHILD);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return std::optional<Ended>();
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(r < 0 ? errno : ECHILD);
  }
  pid_ = -1;
  pidfd_.reset();
  Ended ended{.raw_status = status};
  if (WIFEXITED(status)) ended.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
  return std::optional<Ended>(ended);
}

std::expected<void, int> Child::stop() {
  std::expected<void, int> result;
  if (pid_ > 0) {
    const pid_t pid = std::exchange(pid_, -1);
    (void)::kill(-pid, SIGKILL);
    (void)::kill(pid, SIGKILL);
    result = reap(pid);
  }
  out_.reset();
  err_.reset();
  pidfd_.reset();
  return result;
}

std::expected<Child, Refusal> spawn(const Spec& spec) {
  auto parent_failure = [](int err) { return std::unexpected(Refusal{.error = err}); };
  if (spec.program.empty() || spec.program.front() != '/') return parent_failure(ENOENT);

  std::vector<std::string> env_text;
  env_text.reserve(spec.env.size());
  for (const auto& [name, value] : spec.env) env_text.push_back(name + "=" + value);
  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  core::UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in) return parent_failure(errno);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return parent_failure(errno);
  core::UniqueFd out_read(fds[0]), out_write(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return parent_failure(errno);
  core::UniqueFd err_read(fds[0]), err_write(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return parent_failure(errno);
  core::UniqueFd report_read(fds[0]), report_write(fds[1]);

  ChildArgs args{.argv = argv.data(),
                 .envp = envp.data(),
                 .cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str(),
                 .null_in = null_in.get(),
                 .out_write = out_write.get(),
                 .err_write = err_write.get(),
                 .report = report_write.get(),
                 .check = spec.check ? &*spec.check : nullptr};
  const pid_t pid = start_child(args);
  if (pid < 0) return parent_failure(errno);

  report_write.reset();
  out_write.reset();
  err_write.reset();
  null_in.reset();
  // The report pipe closes at a successful exec; otherwise it carries the child's errno.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n != 0) {
    (void)reap(pid);
    return std::unexpected(Refusal{.error = n > 0 ? child_errno : EIO, .in_child = n > 0});
  }
  core::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return Child(pid, std::move(out_read), std::move(err_read), std::move(pidfd));
}

}  // namespace platform::child_process
