// The file-system calls that change what is on disk, behind one interface, so that every
// store's crash tests can stop or fail a commit at any step. Production code uses
// posix_file_layer(); tests wrap it in a FaultyFileLayer.
//
// Names are resolved relative to a directory descriptor, or to the working directory when
// `dir` is AT_FDCWD (then a name may be a whole path). Every open is close-on-exec and never
// follows a final symbolic link.
//
//   core::FaultyFileLayer layer;
//   layer.crash_after(3);                 // the 4th changing call and every later call fail
//   auto r = core::durable::commit(layer, {.path = folder}, bytes);
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/fd.h"

namespace core {

class FileLayer {
 public:
  virtual ~FileLayer() = default;

  // Calls that change the disk (counted as steps by FaultyFileLayer).
  // Creates a new file exclusively (O_RDWR | O_CREAT | O_EXCL), never through a link.
  [[nodiscard]] virtual SysResult<UniqueFd> create_exclusive(int dir, const std::string& name,
                                                             mode_t mode) = 0;
  // One write(2); may write fewer bytes than given.
  [[nodiscard]] virtual SysResult<std::size_t> write(int fd,
                                                     std::span<const std::uint8_t> bytes) = 0;
  // fsync of a file or a directory, retried on EINTR.
  [[nodiscard]] virtual SysResult<void> sync(int fd) = 0;
  [[nodiscard]] virtual SysResult<void> rename(int dir, const std::string& from,
                                               const std::string& to) = 0;
  // Rename within one directory that never replaces: fails with EEXIST when `to` exists
  // (renameat2 with RENAME_NOREPLACE).
  // (The real call by default, so layers written before it need not know it.)
  [[nodiscard]] virtual SysResult<void> rename_noreplace(int dir, const std::string& from,
                                                         const std::string& to);
  // Hard link within one directory; fails when `to` exists.
  [[nodiscard]] virtual SysResult<void> link(int dir, const std::string& from,
                                             const std::string& to) = 0;
  [[nodiscard]] virtual SysResult<void> unlink(int dir, const std::string& name) = 0;
  [[nodiscard]] virtual SysResult<void> make_directory(int dir, const std::string& name,
                                                       mode_t mode) = 0;

  // Calls that only look.
  // O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC.
  [[nodiscard]] virtual SysResult<UniqueFd> open_directory(int dir, const std::string& name) = 0;
  [[nodiscard]] virtual SysResult<struct stat> status(int fd) = 0;
  // Status of the name itself (a symbolic link is reported as one).
  [[nodiscard]] virtual SysResult<struct stat> status_at(int dir, const std::string& name) = 0;
};

// The real calls. One process-wide instance; stateless and thread-safe.
FileLayer& posix_file_layer();

// Kinds of call, for targeted fault injection.
enum class FileCall : std::uint8_t {
  create_exclusive,
  write,
  sync,
  rename,
  link,
  unlink,
  make_directory,
  open_directory,
  status,
  status_at,
  rename_noreplace,
};

// Wraps a layer and breaks it on demand:
//  - crash_after(n): the first n changing calls run; from the next call on the process counts
//    as killed: every call (looking ones too) fails with EIO and does nothing, so the disk is
//    left exactly as a process killed after step n would leave it.
//  - tear_write_at(n, keep): like crash_after(n), but when call n+1 is a write it first writes
//    `keep` bytes of it (a torn write).
//  - fail(call, occurrence, err): that occurrence (0-based) of that kind of call fails with
//    `err` and does nothing; the layer keeps working afterwards.
// Thread-safe; the counters are shared by all callers.
class FaultyFileLayer final : public FileLayer {
 public:
  explicit FaultyFileLayer(FileLayer& inner = posix_file_layer()) : inner_(inner) {}

  void crash_after(int steps);
  void tear_write_at(int steps, std::size_t keep);
  void fail(FileCall call, int occurrence, int err);

  // Changing calls that ran (successful or failed by the inner layer).
  int steps() const;
  // Calls of one kind that were made, including refused ones.
  int calls(FileCall call) const;
  bool crashed() const;

  SysResult<UniqueFd> create_exclusive(int dir, const std::string& name, mode_t mode) override;
  SysResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override;
  SysResult<void> sync(int fd) override;
  SysResult<void> rename(int dir, const std::string& from, const std::string& to) override;
  SysResult<void> rename_noreplace(int dir, const std::string& from,
                                   const std::string& to) override;
  SysResult<void> link(int dir, const std::string& from, const std::string& to) override;
  SysResult<void> unlink(int dir, const std::string& name) override;
  SysResult<void> make_directory(int dir, const std::string& name, mode_t mode) override;
  SysResult<UniqueFd> open_directory(int dir, const std::string& name) override;
  SysResult<struct stat> status(int fd) override;
  SysResult<struct stat> status_at(int dir, const std::string& name) override;

 private:
  struct Planned {
    FileCall call;
    int occurrence;
    int err;
  };
  enum class Verdict { run, refuse, tear };
  // Decides the fate of one call and records it. Holds mu_ only while deciding.
  Verdict admit(FileCall call, bool changing, int* err, std::size_t* keep);

  FileLayer& inner_;
  mutable std::mutex mu_;
  int crash_at_ = -1;  // index of the first changing call that does not run
  bool tear_ = false;
  std::size_t keep_ = 0;
  bool crashed_ = false;
  int steps_ = 0;
  int counts_[11] = {};
  std::vector<Planned> planned_;
};

}  // namespace core
