#include "platform/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace platform {

std::expected<FileLock, LockError> try_lock(core::UniqueFd fd) {
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) return std::unexpected(LockError{LockFault::busy});
    return std::unexpected(LockError{LockFault::failed, err});
  }
}

RetryClock RetryClock::system() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

std::expected<FileLock, LockError> lock_with_retry(core::UniqueFd fd, RetryPolicy policy,
                                                   const RetryClock& clock,
                                                   const std::function<bool()>& still_current) {
  const auto start = clock.now();
  for (;;) {
    if (still_current && !still_current()) return std::unexpected(LockError{LockFault::abandoned});
    // flock leaves the descriptor alone on failure, so a busy attempt can be repeated on it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR)
      return std::unexpected(LockError{LockFault::failed, err});
    if (err == EINTR) continue;
    if (clock.now() - start >= policy.limit) return std::unexpected(LockError{LockFault::busy});
    clock.sleep(policy.interval);
  }
}

LockFolder& LockFolder::operator=(LockFolder&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::rmdir(path_.c_str());
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

LockFolder::~LockFolder() {
  // A failed removal is ignored: the folder then reads as a stale lock, which is the safe side.
  if (!path_.empty()) ::rmdir(path_.c_str());
}

core::SysResult<LockFolder> acquire_lock_folder(std::string path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return std::unexpected(errno);
  return LockFolder(std::move(path));
}

core::UniqueFd lock_owned_folder(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {};
  int locked;
  do locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  struct stat held {
  }, named{};
  if (locked != 0 || ::fstat(fd.get(), &held) != 0 || ::lstat(path.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino || held.st_uid != ::geteuid())
    return {};
  return fd;
}

}  // namespace platform
