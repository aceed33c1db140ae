#include "personal_ai/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/fd.h"
#include "core/uuid.h"
#include "platform/locks.h"

namespace personal_ai::cli {
namespace {

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

// How much of standard output was taken, and how much had been written to it when the child's
// end was seen: what is taken beyond that was written after the client ended, by a descendant
// that may not be done. A read and its count happen under `lock`, so the end's look at the pipe
// sees each byte either as taken or as still in the pipe, never both or neither.
struct StdoutTally {
  std::mutex lock;
  std::size_t taken = 0;
  std::size_t at_exit = SIZE_MAX;  // until the end is seen: nothing is taken beyond it

  ssize_t read(int fd, std::uint8_t* into, std::size_t size) {
    const std::lock_guard hold(lock);
    const ssize_t n = ::read(fd, into, size);
    if (n > 0) taken += static_cast<std::size_t>(n);
    return n;
  }
  // `fd` is another descriptor of the pipe's reading end: what is in the pipe is written, not
  // yet taken.
  void note_exit(int fd) {
    const std::lock_guard hold(lock);
    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) != 0 || pending < 0) return;
    at_exit = taken + static_cast<std::size_t>(pending);
  }
  bool took_more_than_at_exit() {
    const std::lock_guard hold(lock);
    return taken > at_exit;
  }
};

// What the run and its three threads share. `stop` (an eventfd) is raised once to end every
// wait of the threads; `drain` (an eventfd) is raised once the child has ended, from when on a
// reader ends after a quiet time, or at `drain_end` whatever comes; `done` (an eventfd) counts
// readers that have ended.
struct Shared {
  std::atomic<std::size_t> counter{0};
  std::atomic<bool> overflow{false};
  std::atomic<bool> refused{false};
  std::atomic<bool> stopping{false};
  std::atomic<int> readers_left{2};
  std::atomic<std::chrono::steady_clock::rep> drain_end{0};  // 0 until the drain is raised
  StdoutTally stdout_tally;
  core::UniqueFd stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  core::UniqueFd drain{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  core::UniqueFd done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

  void raise_stop() {
    stopping.store(true);
    const std::uint64_t one = 1;
    (void)!::write(stop.get(), &one, sizeof one);
  }
  void raise_drain() {
    drain_end.store((std::chrono::steady_clock::now() + kDrain).time_since_epoch().count());
    const std::uint64_t one = 1;
    (void)!::write(drain.get(), &one, sizeof one);
  }
  // A clock's time plus kDrain is never 0, so a drain's end tells that it was raised.
  bool draining() const { return drain_end.load() != 0; }
  // How long the readers may still wait for bytes, once the drain is raised.
  std::chrono::steady_clock::duration drain_left() const {
    return std::chrono::steady_clock::duration(drain_end.load()) -
           std::chrono::steady_clock::now().time_since_epoch();
  }
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits until `fd` is ready for `events`; false once the stop is raised (or poll fails).
bool wait_ready(int fd, short events, const Shared& shared) {
  pollfd fds[2] = {{fd, events, 0}, {shared.stop.get(), POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && fds[1].revents == 0;
  }
}

// Why a wait for a pipe's bytes ended.
enum class Wait {
  ready,    // bytes, or the writers are gone
  stopped,  // the stop was raised (or poll failed)
  quiet,    // the child has ended and nothing came for the quiet time
  bound,    // the child has ended and the drain's time is up, bytes still coming
};

// Waits until the pipe `fd` has bytes (or its writers are gone), until the stop is raised, or,
// once the child has ended, until nothing came for the quiet time or the drain's time is up.
Wait wait_readable(int fd, const Shared& shared) {
  pollfd fds[3] = {
      {fd, POLLIN, 0}, {shared.stop.get(), POLLIN, 0}, {shared.drain.get(), POLLIN, 0}};
  for (;;) {
    // The drain stays raised: once it is seen, only the pipe and the stop are waited on, for the
    // quiet time but never past the drain's end (new bytes restart only the quiet time). A wait
    // cut by the drain's end is no quiet time: the last bytes came less than kQuiet before it.
    const bool draining = shared.draining();
    int timeout = -1;
    bool bounded = false;
    if (draining) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(shared.drain_left());
      if (left.count() <= 0) return Wait::bound;
      bounded = left < kQuiet;
      timeout = static_cast<int>(std::min(left, kQuiet).count());
    }
    const int n = ::poll(fds, draining ? 2 : 3, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && fds[1].revents != 0)) return Wait::stopped;
    if (n == 0) return bounded ? Wait::bound : Wait::quiet;
    if (fds[0].revents != 0) return Wait::ready;
  }
}

// Bytes in the pipe `fd` that nobody has taken yet.
bool holds_bytes(int fd) {
  int pending = 0;
  return ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
}

// Reads one pipe (non-blocking) into a zeroing buffer under the shared budget; a chunk that
// would cross it is dropped and the overflow flag raised. It ends at end-of-file, when the run
// stops it, or, once the child has ended, after the quiet time or at the drain's end: a
// descendant that left the group may hold the pipe open, and write to it, for ever, and what
// the child wrote is in the pipe by then. At the drain's end what the pipe holds is still taken,
// and nothing after it. Standard output is read through its tally (`tally`). Returns true when
// the read ended short of end-of-file after bytes written once the client had ended (taken, or
// left in the pipe): whoever wrote them still holds the pipe and may not be done, so what was
// read may be only the start of what was being written.
bool read_pipe(int fd, Shared& shared, core::SecretBytes& out, StdoutTally* tally,
               const Watch* watch) {
  std::uint8_t chunk[kReadChunk];
  std::optional<std::size_t> last;  // from the drain's end: what is left to take
  bool drained = false;             // ended by the drain, short of end-of-file
  while (!shared.stopping.load()) {
    if (!last && shared.draining() && shared.drain_left().count() <= 0) {
      int pending = 0;
      if (::ioctl(fd, FIONREAD, &pending) != 0 || pending < 0) pending = 0;
      last = static_cast<std::size_t>(pending);
    }
    if (last && *last == 0) {
      drained = true;
      break;
    }
    const std::size_t size_wanted = last ? std::min(*last, sizeof chunk) : sizeof chunk;
    const ssize_t n = tally ? tally->read(fd, chunk, size_wanted) : ::read(fd, chunk, size_wanted);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const Wait wait = wait_readable(fd, shared);
      if (wait == Wait::ready) continue;
      drained = wait == Wait::quiet || wait == Wait::bound;
      break;
    }
    if (n <= 0) break;
    const std::size_t size = static_cast<std::size_t>(n);
    if (last) *last -= std::min(*last, size);
    const std::size_t before = shared.counter.fetch_add(size);
    if (saturating_add(before, size) > kRunBudget) {
      shared.overflow.store(true);
      break;
    }
    out.insert(out.end(), chunk, chunk + size);
    if (watch && *watch && (*watch)(out)) {
      shared.refused.store(true);
      break;
    }
  }
  core::secure_zero(chunk, sizeof chunk);
  const bool cut = drained && tally && (tally->took_more_than_at_exit() || holds_bytes(fd));
  ::close(fd);
  shared.readers_left.fetch_sub(1);
  const std::uint64_t one = 1;
  (void)!::write(shared.done.get(), &one, sizeof one);
  return cut;
}

// Writes the input (non-blocking, until done or stopped) and closes the pipe. SIGPIPE is blocked
// on this thread, and one raised by a child that stopped reading is taken off again, so it can
// never end the application.
void write_pipe(int fd, const Shared& shared, core::SecretBytes input) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  std::size_t at = 0;
  while (at < input.size() && !shared.stopping.load()) {
    const ssize_t n = ::write(fd, input.data() + at, input.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!wait_ready(fd, POLLOUT, shared)) break;
      continue;
    }
    if (n < 0) {
      if (errno == EPIPE) {
        const timespec zero{};
        while (::sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
        }
      }
      break;
    }
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// A running child and the threads that serve it. Dropping it kills the group, reaps the child,
// stops the threads' waits and joins them.
class Process {
 public:
  Process(pid_t pid, std::shared_ptr<Shared> shared) : pid_(pid), shared_(std::move(shared)) {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (!reaped_) {
      ::killpg(pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    join();
  }

  // Kills the group of a child whose end was observed but not yet collected, then reaps it.
  int kill_and_reap() {
    ::killpg(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

  // Ends whatever wait the threads are in (our ends of the pipes close as they leave) and joins
  // them; the group is gone by now, so only a descendant outside it could still hold a pipe.
  void join() {
    shared_->raise_stop();
    if (writer.joinable()) writer.join();
    for (auto& reader : readers)
      if (reader.joinable()) reader.join();
  }

  pid_t pid() const { return pid_; }

  std::thread writer;
  std::thread readers[2];
  core::SecretBytes captured[2];
  bool stdout_cut = false;  // the standard-output reader's, read once it is joined

 private:
  pid_t pid_;
  std::shared_ptr<Shared> shared_;
  bool reaped_ = false;
};

}  // namespace

bool Output::succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

Result<PrivateDirectory> PrivateDirectory::make() {
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(Kind::client);
  // A start-up clean-up elsewhere may take a new folder's lock before we do and remove it; then
  // another name is tried.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto path = base / (std::string(kFolderPrefix) + core::new_uuid_v4());
    if (::mkdir(path.c_str(), 0700) != 0) return fail(Kind::client);
    if (core::UniqueFd lock = platform::lock_owned_folder(path))
      return PrivateDirectory(std::move(path), std::move(lock));
  }
  return fail(Kind::client);
}

PrivateDirectory::~PrivateDirectory() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::size_t remove_leftover_folders(const std::filesystem::path& base) {
  std::error_code ec;
  const std::filesystem::path folder =
      base.empty() ? std::filesystem::temp_directory_path(ec) : base;
  if (ec) return 0;
  const core::UniqueFd parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return 0;
  std::size_t removed = 0;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kFolderPrefix) || !core::is_uuid(name.substr(kFolderPrefix.size())))
      continue;
    // Held while the folder goes, so no running instance can take it meanwhile; removed through
    // that descriptor, so a folder put in its place after the look stays.
    const core::UniqueFd lock = platform::lock_owned_folder(it->path());
    if (!lock) continue;
    removed += platform::remove_held_folder(parent.get(), name, lock.get());
  }
  return removed;
}

Result<Output> run_accounted(const Command& command, core::SecretBytes input, std::size_t accounted,
                             const RunLimits& limits) {
  core::Clock& clock = limits.clock ? *limits.clock : core::system_clock();
  const std::size_t start = saturating_add(accounted, input.size());
  if (start > kRunBudget) return fail(Kind::size_limit);
  if (limits.cancellation.raised()) return fail(Kind::cancelled);
  if (!limits.fresh()) return fail(Kind::changed);
  if (clock.now() >= limits.deadline) return fail(Kind::timed_out);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    close_all();
    return fail(Kind::client);
  }

  std::vector<std::string> argv_text;
  argv_text.push_back(command.program.string());
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = command.env;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Descriptors this process inherited without close-on-exec stay out of the child too.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (spawned != 0) {
    close_all();
    return fail(Kind::client);
  }

  auto shared = std::make_shared<Shared>();
  shared->counter.store(start);
  Process process(pid, shared);
  if (!shared->stop || !shared->drain || !shared->done) {
    close_all();
    return fail(Kind::client);
  }
  // Our ends never block a thread: each waits on its pipe and the stop together.
  for (const int fd : {in[1], out[0], err[0]}) (void)::fcntl(fd, F_SETFL, O_NONBLOCK);
  // Where standard output stands when the child ends is looked at through a descriptor of our
  // own, which the reader's closing cannot hand to anything else meanwhile.
  core::UniqueFd stdout_look(::fcntl(out[0], F_DUPFD_CLOEXEC, 0));
  try {
    const int out_fd = std::exchange(out[0], -1);
    const int err_fd = std::exchange(err[0], -1);
    const int in_fd = std::exchange(in[1], -1);
    const Watch* watch = limits.watch ? &limits.watch : nullptr;
    process.readers[0] = std::thread([&process, shared, out_fd, watch] {
      process.stdout_cut =
          read_pipe(out_fd, *shared, process.captured[0], &shared->stdout_tally, watch);
    });
    process.readers[1] = std::thread([&process, shared, err_fd] {
      read_pipe(err_fd, *shared, process.captured[1], nullptr, nullptr);
    });
    process.writer = std::thread([shared, in_fd, input = std::move(input)]() mutable {
      write_pipe(in_fd, *shared, std::move(input));
    });
  } catch (const std::system_error&) {
    close_all();
    return fail(Kind::client);  // the Process kills the group and joins what did start
  }

  // Readable once the child has ended (close-on-exec by default); without it, plain 20 ms waits.
  const core::UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    if (limits.cancellation.raised()) return fail(Kind::cancelled);
    if (!limits.fresh()) return fail(Kind::changed);
    if (clock.now() >= limits.deadline) return fail(Kind::timed_out);
    if (shared->overflow.load()) return fail(Kind::size_limit);
    if (shared->refused.load()) return fail(Kind::client);
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return fail(Kind::client);
    }
    if (info.si_pid == pid) {
      // Before the group is killed and the child reaped, so whatever reaches the pipe from here
      // on was written after the client ended.
      if (stdout_look) shared->stdout_tally.note_exit(stdout_look.get());
      stdout_look.reset();
      break;
    }
    // Wait one poll interval, or less when the child ends sooner.
    if (exit_fd.get() >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(limits.deadline - clock.now());
      pollfd ended{exit_fd.get(), POLLIN, 0};
      (void)::poll(&ended, 1,
                   static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kPoll.count())));
    } else {
      (void)limits.cancellation.wait_until(clock,
                                           std::min(clock.deadline_after(kPoll), limits.deadline));
    }
  }
  Output output;
  output.status = process.kill_and_reap();
  // The readers end at end-of-file, which a descendant that left the group (setsid) can hold off
  // for ever: from now on they also end once their pipe stays quiet for a moment, and kDrain from
  // now whatever a descendant goes on writing, so the answer comes back then (marked cut short
  // when standard output brought bytes after the client's end). The wait for them keeps the
  // run's own limits too, and the drop of the Process stops them on every early return.
  shared->raise_drain();
  while (shared->readers_left.load() > 0) {
    if (limits.cancellation.raised()) return fail(Kind::cancelled);
    if (!limits.fresh()) return fail(Kind::changed);
    if (clock.now() >= limits.deadline) return fail(Kind::timed_out);
    if (shared->overflow.load()) return fail(Kind::size_limit);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limits.deadline - clock.now());
    pollfd done{shared->done.get(), POLLIN, 0};
    if (::poll(&done, 1,
               static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kPoll.count()))) > 0) {
      std::uint64_t ended = 0;
      (void)!::read(shared->done.get(), &ended, sizeof ended);
    }
  }
  process.join();
  output.stdout_bytes = std::move(process.captured[0]);
  output.stderr_bytes = std::move(process.captured[1]);
  output.cut_short = process.stdout_cut;
  if (shared->overflow.load()) return fail(Kind::size_limit);
  if (shared->refused.load()) return fail(Kind::client);
  if (limits.cancellation.raised()) return fail(Kind::cancelled);
  if (!limits.fresh()) return fail(Kind::changed);
  return output;
}

}  // namespace personal_ai::cli

namespace personal_ai::grok {

Result<cli::Output> run(const cli::Command& command, core::SecretBytes input, std::size_t accounted,
                        const cli::RunLimits& limits) {
  auto output = cli::run_accounted(command, std::move(input), accounted, limits);
  if (!output && output.error().kind == Kind::client) return fail(Kind::client, kUnsupported);
  return output;
}

}  // namespace personal_ai::grok
