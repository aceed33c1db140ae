// Durable commit of a whole-file state: write the pending file, flush it, rename it over the
// current file, flush the folder. A reader therefore sees either the previous or the next
// complete current file, never a mix; a crash part-way leaves the pending file behind, and
// the owning store treats its presence as "a commit was interrupted" and refuses to go on
// until someone reconciles it. Nothing here ever deletes a pending file.
//
//   auto r = core::durable::commit({.path = folder}, text_bytes);
//   if (!r) switch (r.error().step) { ... each store maps steps to its own sentences ... }
//
//   if (auto p = core::durable::pending_present({.path = folder}); !p || *p)
//     return core::fail("... commit is uncertain ...");
//
// What a failure (or a kill) at each step leaves on disk:
//   create_pending          nothing changed (an existing pending file fails here with EEXIST)
//   write/sync_pending      pending file with some or all of the bytes; current unchanged
//   rename                  complete pending file; current unchanged
//   open/sync_folder        current holds the new bytes; no pending file
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/fd.h"
#include "core/file_layer.h"

namespace core::durable {

// Where the files live. With a held directory descriptor (fd >= 0) every name resolves
// relative to it and it is the descriptor flushed after the rename; otherwise names are
// joined to `path` and the folder is opened again by path for the flush.
struct Folder {
  int fd = -1;
  std::string path;
};

enum class FolderFlush : std::uint8_t { after_rename, none };

struct Options {
  std::string pending = "pending.json";
  std::string current = "current.json";
  FolderFlush folder_flush = FolderFlush::after_rename;
  mode_t mode = 0600;
};

enum class Step : std::uint8_t {
  create_pending,  // exclusive create (no link followed) and the private-file check
  write_pending,
  sync_pending,
  rename,
  open_folder,
  sync_folder,
};
std::string_view step_name(Step step);

struct Failure {
  Step step;
  int error;  // errno; EPERM when the created file is not a private regular file of ours
};

[[nodiscard]] std::expected<void, Failure> commit(FileLayer& files, const Folder& folder,
                                                  std::span<const std::uint8_t> bytes,
                                                  const Options& options = {});
[[nodiscard]] inline std::expected<void, Failure> commit(const Folder& folder,
                                                         std::span<const std::uint8_t> bytes,
                                                         const Options& options = {}) {
  return commit(posix_file_layer(), folder, bytes, options);
}

// Whether anything at all (file, folder, dangling link) exists under the pending name,
// looked up without following a link. An error other than "not found" is returned as errno;
// stores differ in whether that blocks them.
[[nodiscard]] SysResult<bool> pending_present(FileLayer& files, const Folder& folder,
                                              const std::string& name = "pending.json");
[[nodiscard]] inline SysResult<bool> pending_present(const Folder& folder,
                                                     const std::string& name = "pending.json") {
  return pending_present(posix_file_layer(), folder, name);
}

}  // namespace core::durable
