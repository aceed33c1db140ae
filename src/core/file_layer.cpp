#include "core/file_layer.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace core {

SysResult<void> FileLayer::rename_noreplace(int dir, const std::string& from,
                                            const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return std::unexpected(errno);
}

namespace {

static_assert(static_cast<int>(FileCall::rename_noreplace) == 10, "one counter per kind of call");

template <class F>
SysResult<void> zero_or_errno(F&& f) {
  if (f() != 0) return std::unexpected(errno);
  return {};
}

class PosixFileLayer final : public FileLayer {
 public:
  SysResult<UniqueFd> create_exclusive(int dir, const std::string& name, mode_t mode) override {
    const int fd =
        ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
  }
  SysResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override {
    for (;;) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(errno);
    }
  }
  SysResult<void> sync(int fd) override { return sync_retrying(fd); }
  SysResult<void> rename(int dir, const std::string& from, const std::string& to) override {
    return zero_or_errno([&] { return ::renameat(dir, from.c_str(), dir, to.c_str()); });
  }
  SysResult<void> link(int dir, const std::string& from, const std::string& to) override {
    return zero_or_errno([&] { return ::linkat(dir, from.c_str(), dir, to.c_str(), 0); });
  }
  SysResult<void> unlink(int dir, const std::string& name) override {
    return zero_or_errno([&] { return ::unlinkat(dir, name.c_str(), 0); });
  }
  SysResult<void> make_directory(int dir, const std::string& name, mode_t mode) override {
    return zero_or_errno([&] { return ::mkdirat(dir, name.c_str(), mode); });
  }
  SysResult<UniqueFd> open_directory(int dir, const std::string& name) override {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
  }
  SysResult<struct stat> status(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    return st;
  }
  SysResult<struct stat> status_at(int dir, const std::string& name) override {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    return st;
  }
};

}  // namespace

FileLayer& posix_file_layer() {
  static PosixFileLayer layer;
  return layer;
}

void FaultyFileLayer::crash_after(int steps) {
  std::lock_guard lock(mu_);
  crash_at_ = steps;
  tear_ = false;
}

void FaultyFileLayer::tear_write_at(int steps, std::size_t keep) {
  std::lock_guard lock(mu_);
  crash_at_ = steps;
  tear_ = true;
  keep_ = keep;
}

void FaultyFileLayer::fail(FileCall call, int occurrence, int err) {
  std::lock_guard lock(mu_);
  planned_.push_back({call, occurrence, err});
}

int FaultyFileLayer::steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

int FaultyFileLayer::calls(FileCall call) const {
  std::lock_guard lock(mu_);
  return counts_[static_cast<int>(call)];
}

bool FaultyFileLayer::crashed() const {
  std::lock_guard lock(mu_);
  return crashed_;
}

FaultyFileLayer::Verdict FaultyFileLayer::admit(FileCall call, bool changing, int* err,
                                                std::size_t* keep) {
  std::lock_guard lock(mu_);
  const int occurrence = counts_[static_cast<int>(call)]++;
  *err = EIO;
  if (crashed_) return Verdict::refuse;
  if (changing && crash_at_ >= 0 && steps_ >= crash_at_) {
    crashed_ = true;
    if (tear_ && call == FileCall::write) {
      *keep = keep_;
      return Verdict::tear;
    }
    return Verdict::refuse;
  }
  auto it = std::find_if(planned_.begin(), planned_.end(), [&](const Planned& p) {
    return p.call == call && p.occurrence == occurrence;
  });
  if (it != planned_.end()) {
    *err = it->err;
    planned_.erase(it);
    return Verdict::refuse;
  }
  if (changing) ++steps_;
  return Verdict::run;
}

SysResult<UniqueFd> FaultyFileLayer::create_exclusive(int dir, const std::string& name,
                                                      mode_t mode) {
  int err;
  std::size_t keep;
  if (admit(FileCall::create_exclusive, true, &err, &keep) != Verdict::run)
    return std::unexpected(err);
  return inner_.create_exclusive(dir, name, mode);
}

SysResult<std::size_t> FaultyFileLayer::write(int fd, std::span<const std::uint8_t> bytes) {
  int err;
  std::size_t keep = 0;
  switch (admit(FileCall::write, true, &err, &keep)) {
    case Verdict::run:
      return inner_.write(fd, bytes);
    case Verdict::tear: {
      // The kept prefix reaches the file; the caller never learns it did.
      auto prefix = bytes.first(std::min(keep, bytes.size()));
      while (!prefix.empty()) {
        auto n = inner_.write(fd, prefix);
        if (!n || *n == 0) break;
        prefix = prefix.subspan(*n);
      }
      return std::unexpected(err);
    }
    case Verdict::refuse:
      break;
  }
  return std::unexpected(err);
}

SysResult<void> FaultyFileLayer::sync(int fd) {
  int err;
  std::size_t keep;
  if (admit(FileCall::sync, true, &err, &keep) != Verdict::run) return std::unexpected(err);
  return inner_.sync(fd);
}

SysResult<void> FaultyFileLayer::rename_noreplace(int dir, const std::string& from,
                                                  const std::string& to) {
  int err = 0;
  std::size_t keep = 0;
  if (admit(FileCall::rename_noreplace, true, &err, &keep) != Verdict::run)
    return std::unexpected(err);
  return inner_.rename_noreplace(dir, from, to);
}

SysResult<void> FaultyFileLayer::rename(int dir, const std::string& from, const std::string& to) {
  int err;
  std::size_t keep;
  if (admit(FileCall::rename, true, &err, &keep) != Verdict::run) return std::unexpected(err);
  return inner_.rename(dir, from, to);
}

SysResult<void> FaultyFileLayer::link(int dir, const std::string& from, const std::string& to) {
  int err;
  std::size_t keep;
  if (admit(FileCall::link, true, &err, &keep) != Verdict::run) return std::unexpected(err);
  return inner_.link(dir, from, to);
}

SysResult<void> FaultyFileLayer::unlink(int dir, const std::string& name) {
  int err;
  std::size_t keep;
  if (admit(FileCall::unlink, true, &err, &keep) != Verdict::run) return std::unexpected(err);
  return inner_.unlink(dir, name);
}

SysResult<void> FaultyFileLayer::make_directory(int dir, const std::string& name, mode_t mode) {
  int err;
  std::size_t keep;
  if (admit(FileCall::make_directory, true, &err, &keep) != Verdict::run)
    return std::unexpected(err);
  return inner_.make_directory(dir, name, mode);
}

SysResult<UniqueFd> FaultyFileLayer::open_directory(int dir, const std::string& name) {
  int err;
  std::size_t keep;
  if (admit(FileCall::open_directory, false, &err, &keep) != Verdict::run)
    return std::unexpected(err);
  return inner_.open_directory(dir, name);
}

SysResult<struct stat> FaultyFileLayer::status(int fd) {
  int err;
  std::size_t keep;
  if (admit(FileCall::status, false, &err, &keep) != Verdict::run) return std::unexpected(err);
  return inner_.status(fd);
}

SysResult<struct stat> FaultyFileLayer::status_at(int dir, const std::string& name) {
  int err;
  std::size_t keep;
  if (admit(FileCall::status_at, false, &err, &keep) != Verdict::run) return std::unexpected(err);
  return inner_.status_at(dir, name);
}

}  // namespace core
