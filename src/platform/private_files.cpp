#include "platform/private_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

std::unexpected<PrivateError> fault(PrivateFault f, int error = 0) {
  return std::unexpected(PrivateError{f, error});
}

std::unexpected<PrivateError> unavailable(int error) {
  return fault(PrivateFault::unavailable, error);
}

// Owner and permission checks shared by folders and files; the type is checked by the caller.
PrivateResult<void> owned_and_private(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return fault(PrivateFault::wrong_owner);
  if ((st.st_mode & 077) != 0) return fault(PrivateFault::not_private);
  return {};
}

PrivateResult<void> owned_directory_status(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return fault(PrivateFault::wrong_type);
  return owned_and_private(st);
}

// mkdir -p with `mode` for every level it makes. An existing level must be a folder (links
// followed), as a recursive create would require.
core::SysResult<void> make_directories(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return {};
  const int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    return {};
  }
  if (err != ENOENT) return std::unexpected(err);
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const auto slash = parent.find_last_of('/');
  if (slash == std::string::npos) return std::unexpected(ENOENT);
  parent.resize(slash == 0 ? 1 : slash);
  if (auto r = make_directories(parent, mode); !r) return r;
  if (::mkdir(path.c_str(), mode) == 0) return {};
  if (errno == EEXIST) return make_directories(path, mode);
  return std::unexpected(errno);
}

int open_flags(Access access, Creation creation) {
  int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  switch (access) {
    case Access::read_only:
      flags |= O_RDONLY;
      break;
    case Access::write_only:
      flags |= O_WRONLY;
      break;
    case Access::read_write:
      flags |= O_RDWR;
      break;
  }
  switch (creation) {
    case Creation::existing:
      break;
    case Creation::create_new:
      flags |= O_CREAT | O_EXCL;
      break;
    case Creation::open_or_create:
      flags |= O_CREAT;
      break;
  }
  return flags;
}

PrivateResult<core::UniqueFd> open_file(int dir, const char* name, Access access,
                                        Creation creation) {
  core::UniqueFd fd(::openat(dir, name, open_flags(access, creation), 0600));
  if (!fd) return unavailable(errno);
  if (auto st = check_owned_file(fd.get()); !st) return std::unexpected(st.error());
  // O_NONBLOCK only guarded the open against FIFOs and devices; regular-file I/O ignores it,
  // but callers get the descriptor as a plain blocking one.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return unavailable(errno);
  return fd;
}

PrivateResult<core::UniqueFd> open_directory(int dir, const char* name) {
  core::UniqueFd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return unavailable(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unavailable(errno);
  if (auto r = owned_directory_status(st); !r) return std::unexpected(r.error());
  return fd;
}

std::string join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

std::string_view fault_name(PrivateFault f) {
  switch (f) {
    case PrivateFault::unavailable:
      return "unavailable";
    case PrivateFault::wrong_type:
      return "wrong_type";
    case PrivateFault::wrong_owner:
      return "wrong_owner";
    case PrivateFault::not_private:
      return "not_private";
  }
  return "unknown";
}

bool is_single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

PrivateResult<void> ensure_owned_directory(const std::string& path, MissingFolder missing) {
  switch (missing) {
    case MissingFolder::fail:
      break;
    case MissingFolder::create_one_level: {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 && ::mkdir(path.c_str(), 0700) != 0)
        return unavailable(errno);
      break;
    }
    case MissingFolder::create_with_parents:
      if (auto r = make_directories(path, 0700); !r) return unavailable(r.error());
      break;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return unavailable(errno);
  return owned_directory_status(st);
}

PrivateResult<void> make_private_directory(const std::string& path) {
  if (auto r = make_directories(path, 0777); !r) return unavailable(r.error());
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) return fault(PrivateFault::wrong_type);
    return unavailable(err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unavailable(errno);
  if (!S_ISDIR(st.st_mode)) return fault(PrivateFault::wrong_type);
  if (::fchmod(fd.get(), 0700) != 0) return unavailable(errno);
  if (::fstat(fd.get(), &st) != 0) return unavailable(errno);
  if ((st.st_mode & 077) != 0) return fault(PrivateFault::not_private);
  return {};
}

PrivateResult<core::UniqueFd> open_owned_directory(const std::string& path) {
  return open_directory(AT_FDCWD, path.c_str());
}

PrivateResult<core::UniqueFd> open_owned_directory_at(int dir, std::string_view name) {
  if (!is_single_name(name)) return unavailable(EINVAL);
  return open_directory(dir, std::string(name).c_str());
}

PrivateResult<core::UniqueFd> open_owned_file(const std::string& path, Access access,
                                              Creation creation) {
  return open_file(AT_FDCWD, path.c_str(), access, creation);
}

PrivateResult<core::UniqueFd> open_owned_file_at(int dir, std::string_view name, Access access,
                                                 Creation creation) {
  if (!is_single_name(name)) return unavailable(EINVAL);
  return open_file(dir, std::string(name).c_str(), access, creation);
}

PrivateResult<struct stat> check_owned_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unavailable(errno);
  if (!S_ISREG(st.st_mode)) return fault(PrivateFault::wrong_type);
  if (auto r = owned_and_private(st); !r) return std::unexpected(r.error());
  return st;
}

PrivateResult<void> ensure_marker(const std::string& folder, std::string_view name,
                                  core::FileLayer& files) {
  if (!is_single_name(name)) return unavailable(EINVAL);
  const std::string path = join(folder, name);
  auto st = files.status_at(AT_FDCWD, path);
  if (st) {
    if (S_ISREG(st->st_mode)) return {};
    return fault(PrivateFault::wrong_type);
  }
  if (st.error() != ENOENT) return unavailable(st.error());

  auto created = files.create_exclusive(AT_FDCWD, path, 0600);
  if (!created) return unavailable(created.error());
  if (auto r = files.sync(created->get()); !r) return unavailable(r.error());
  created->reset();
  // The marker only counts once its name survives a crash.
  auto dir = files.open_directory(AT_FDCWD, folder);
  if (!dir) return unavailable(dir.error());
  if (auto r = files.sync(dir->get()); !r) return unavailable(r.error());
  return {};
}

core::SysResult<struct stat> status(const std::string& path, Follow follow) {
  struct stat st {};
  const int rc = follow == Follow::yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(errno);
  return st;
}

core::SysResult<struct stat> status_at(int dir, std::string_view name, Follow follow) {
  if (!is_single_name(name)) return std::unexpected(EINVAL);
  struct stat st {};
  const std::string n(name);
  if (::fstatat(dir, n.c_str(), &st, follow == Follow::yes ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(errno);
  return st;
}

core::SysResult<bool> exists(const std::string& path) {
  auto st = status(path, Follow::no);
  if (st) return true;
  if (st.error() == ENOENT) return false;
  return std::unexpected(st.error());
}

core::SysResult<bool> exists_at(int dir, std::string_view name) {
  auto st = status_at(dir, name, Follow::no);
  if (st) return true;
  if (st.error() == ENOENT) return false;
  return std::unexpected(st.error());
}

core::SysResult<void> sync_directory(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return core::sync_retrying(fd.get());
}

}  // namespace platform
