// Cross-process exclusion for the stores under the application-data folder.
//
// Lock files: an exclusive flock(2) on an open lock file. flock belongs to the open file
// description, so two guards taken through two separate opens exclude each other inside one
// process as well as across processes (fcntl record locks would not: they are per process).
// The lock lasts while the FileLock lives; dropping it closes the descriptor, which releases
// the lock. Descriptors must be close-on-exec (the private-file openers make them so), or a
// child process would keep the lock alive.
//
//   auto fd = platform::open_owned_file(dir + "/state.lock", Access::read_write,
//                                       Creation::open_or_create);
//   auto lock = platform::try_lock(std::move(*fd));          // refused at once when held
//   auto lock = platform::lock_with_retry(std::move(*fd), {5ms, 2s}, clock, still_current);
//
// Lock folders: a folder whose existence is the lock (mkdir is atomic; a second creator fails
// with EEXIST without waiting). Dropping the LockFolder removes it. A process that dies while
// holding one leaves it behind; nothing here removes a folder it did not create.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "core/fd.h"

namespace platform {

enum class LockFault : std::uint8_t {
  busy,       // another holder has the lock (after the retries, when retrying)
  failed,     // the lock call failed for another reason; `error` says why
  abandoned,  // the caller's still-current test said stop while waiting
};

struct LockError {
  LockFault fault;
  int error = 0;  // errno for `failed`
};

class FileLock;

// One non-blocking attempt (LOCK_EX | LOCK_NB; EINTR retried). On failure the descriptor is
// closed.
[[nodiscard]] std::expected<FileLock, LockError> try_lock(core::UniqueFd fd);

// How long and how often to retry a busy lock: attempts continue while less than `limit` has
// passed since the first attempt, with a sleep of `interval` between them.
struct RetryPolicy {
  std::chrono::milliseconds interval;
  std::chrono::milliseconds limit;
};

// Time source and sleep of the retry loop; tests substitute both.
struct RetryClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  static RetryClock system();
};

// Retries a busy lock under `policy`. Before every attempt `still_current` (when given) is
// asked whether the work is still wanted; false ends the wait with `abandoned`. A failure
// other than "held elsewhere" ends it at once with `failed`.
[[nodiscard]] std::expected<FileLock, LockError> lock_with_retry(
    core::UniqueFd fd, RetryPolicy policy, const RetryClock& clock,
    const std::function<bool()>& still_current = {});

class FileLock {
 public:
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // The locked file, for callers that check or read it while holding the lock.
  int fd() const noexcept { return fd_.get(); }

 private:
  friend std::expected<FileLock, LockError> try_lock(core::UniqueFd fd);
  friend std::expected<FileLock, LockError> lock_with_retry(core::UniqueFd, RetryPolicy,
                                                            const RetryClock&,
                                                            const std::function<bool()>&);
  explicit FileLock(core::UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  core::UniqueFd fd_;
};

// A folder held by the process that works in it: an exclusive flock on a descriptor of the
// folder itself, so a later start can tell a folder a crash left behind (nobody holds it) from
// one a running process still uses. Nothing when the path is not a real folder of this user,
// when the lock is held elsewhere, or when the folder at the path is no longer the one opened
// once the lock is held (removed or replaced meanwhile). The lock lasts while the descriptor is
// open.
[[nodiscard]] core::UniqueFd lock_owned_folder(const std::string& path);

// Removes the folder open as `folder` (as lock_owned_folder gives it) with all it holds, through
// that descriptor and those opened below it without following a link, so only what lies in that
// very folder goes wherever its path leads by now; then its entry `name` in the folder open as
// `parent`, only while that entry still names it. True when all of it went. What a process of
// the same user puts in its place in the moment between that last look and the removal could
// still go, when it is an empty folder (the removal takes nothing else).
[[nodiscard]] bool remove_held_folder(int parent, const std::string& name, int folder);

class LockFolder;

// One non-recursive mkdir. EEXIST means held by someone else or left by a dead process;
// callers cannot tell which and report both alike. `mode` is reduced by the umask.
[[nodiscard]] core::SysResult<LockFolder> acquire_lock_folder(std::string path, mode_t mode = 0700);

class LockFolder {
 public:
  LockFolder(LockFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  LockFolder& operator=(LockFolder&& other) noexcept;
  LockFolder(const LockFolder&) = delete;
  LockFolder& operator=(const LockFolder&) = delete;
  ~LockFolder();

  const std::string& path() const noexcept { return path_; }

 private:
  friend core::SysResult<LockFolder> acquire_lock_folder(std::string path, mode_t mode);
  explicit LockFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;  // empty once moved from
};

}  // namespace platform
