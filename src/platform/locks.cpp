#include "platform/locks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>
#include <vector>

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

namespace {

// Removes everything in the folder open as `folder`, walking down through descriptors opened
// relative to it without following a link. True when all of it went.
bool remove_contents(int folder) {
  std::vector<std::string> names;
  {
    // A description of its own, so the listing moves no offset of the caller's descriptor.
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return false;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
      ::close(listing);
      return false;
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
  }
  bool all = true;
  for (const auto& name : names) {
    struct stat entry {};
    if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      all = all && errno == ENOENT;
      continue;
    }
    if (S_ISDIR(entry.st_mode)) {
      const core::UniqueFd inner(
          ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!inner || !remove_contents(inner.get())) {
        all = false;
        continue;
      }
    }
    if (::unlinkat(folder, name.c_str(), S_ISDIR(entry.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
        errno != ENOENT)
      all = false;
  }
  return all;
}

}  // namespace

bool remove_held_folder(int parent, const std::string& name, int folder) {
  struct stat held {};
  struct stat now {};
  return ::fstat(folder, &held) == 0 && remove_contents(folder) &&
         ::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(now.st_mode) &&
         now.st_dev == held.st_dev && now.st_ino == held.st_ino &&
         ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace platform
