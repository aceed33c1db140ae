#include "core/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/result.h"

namespace core::durable {
namespace {

// The directory to resolve against and the name to use there.
struct Place {
  int dir;
  std::string name;
};

Place place(const Folder& folder, const std::string& name) {
  if (folder.fd >= 0) return {folder.fd, name};
  QS_CHECK(!folder.path.empty(), "a durable commit needs a folder");
  return {AT_FDCWD, folder.path + "/" + name};
}

std::unexpected<Failure> failed(Step step, int error) {
  return std::unexpected(Failure{step, error});
}

}  // namespace

std::string_view step_name(Step step) {
  switch (step) {
    case Step::create_pending:
      return "create_pending";
    case Step::write_pending:
      return "write_pending";
    case Step::sync_pending:
      return "sync_pending";
    case Step::rename:
      return "rename";
    case Step::open_folder:
      return "open_folder";
    case Step::sync_folder:
      return "sync_folder";
  }
  return "unknown";
}

std::expected<void, Failure> commit(FileLayer& files, const Folder& folder,
                                    std::span<const std::uint8_t> bytes, const Options& options) {
  const Place pending = place(folder, options.pending);
  const Place current = place(folder, options.current);

  auto created = files.create_exclusive(pending.dir, pending.name, options.mode);
  if (!created) return failed(Step::create_pending, created.error());
  UniqueFd file = std::move(*created);
  auto st = files.status(file.get());
  if (!st) return failed(Step::create_pending, st.error());
  if (!S_ISREG(st->st_mode) || st->st_uid != ::geteuid() || (st->st_mode & 077) != 0)
    return failed(Step::create_pending, EPERM);

  while (!bytes.empty()) {
    auto n = files.write(file.get(), bytes);
    if (!n) return failed(Step::write_pending, n.error());
    if (*n == 0) return failed(Step::write_pending, EIO);
    bytes = bytes.subspan(*n);
  }
  if (auto r = files.sync(file.get()); !r) return failed(Step::sync_pending, r.error());

  // Same directory for both names, so the rename is atomic.
  if (auto r = files.rename(pending.dir, pending.name, current.name); !r)
    return failed(Step::rename, r.error());

  if (options.folder_flush == FolderFlush::none) return {};
  // The rename is only durable once the folder's entries are flushed.
  if (folder.fd >= 0) {
    if (auto r = files.sync(folder.fd); !r) return failed(Step::sync_folder, r.error());
    return {};
  }
  auto dir = files.open_directory(AT_FDCWD, folder.path);
  if (!dir) return failed(Step::open_folder, dir.error());
  if (auto r = files.sync(dir->get()); !r) return failed(Step::sync_folder, r.error());
  return {};
}

SysResult<bool> pending_present(FileLayer& files, const Folder& folder, const std::string& name) {
  const Place p = place(folder, name);
  auto st = files.status_at(p.dir, p.name);
  if (st) return true;
  if (st.error() == ENOENT) return false;
  return std::unexpected(st.error());
}

}  // namespace core::durable
