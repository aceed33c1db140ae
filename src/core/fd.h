// Owned file descriptors and the few raw I/O loops every file-touching module repeats: write
// everything, read a bounded amount, flush to stable storage. Errors are errno values; the
// modules that call these turn them into their own sentences.
//
//   core::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   auto bytes = core::read_up_to(fd.get(), kLimit + 1);   // one byte more detects "too large"
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

namespace core {

// errno on failure.
template <class T>
using SysResult = std::expected<T, int>;

// Closes the descriptor when dropped. Move-only; -1 means "none".
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the current descriptor (a failed close is ignored: the descriptor is gone either
  // way on Linux) and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Writes every byte, continuing after short writes and EINTR. A write that makes no progress
// is EIO.
[[nodiscard]] SysResult<void> write_all(int fd, std::span<const std::uint8_t> bytes);

// Reads until end of file or until `limit` bytes are held, whichever comes first.
[[nodiscard]] SysResult<std::vector<std::uint8_t>> read_up_to(int fd, std::size_t limit);

// fsync, repeated while it is interrupted. fsync rather than fdatasync: the files committed
// this way grow, so their size must be durable too.
[[nodiscard]] SysResult<void> sync_retrying(int fd);

}  // namespace core
