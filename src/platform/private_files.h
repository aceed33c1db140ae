// Private folders and private files: the rules every store under the application-data folder
// relies on before it trusts what it reads or writes there.
//
//   private folder: a real directory (never a symbolic link), owned by the effective user,
//                   no group or other permission bits; new ones are made with mode 0700.
//   private file:   reached without following a final symbolic link, a regular file owned by
//                   the effective user with no group or other permission bits; new ones are
//                   made with mode 0600. Every descriptor is close-on-exec.
//
// Failures come back as a PrivateError (what was wrong, plus errno when a call failed). The
// stores keep their own sentences and map the faults onto them, e.g. the grant store:
//
//   auto dir = platform::ensure_owned_directory(path, platform::MissingFolder::create_one_level);
//   if (!dir) return core::fail(dir.error().fault == platform::PrivateFault::unavailable
//                                   ? "Grant cache unavailable."
//                                   : "Grant cache permissions invalid.");
//
// The *_at forms work inside a folder held open as a descriptor, so that a folder swapped for
// a link after it was checked cannot redirect later opens. Their names must be one path
// component: not empty, not "." or "..", no "/" (anything else fails with EINVAL).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/fd.h"
#include "core/file_layer.h"

namespace platform {

enum class PrivateFault : std::uint8_t {
  unavailable,  // a call failed (or a name was not one component); `error` says why
  wrong_type,   // not a directory / not a regular file, or a symbolic link where none may be
  wrong_owner,  // not owned by the effective user
  not_private,  // group or other permission bits are set
};

struct PrivateError {
  PrivateFault fault;
  int error = 0;  // errno for `unavailable`, else 0
};

template <class T>
using PrivateResult = std::expected<T, PrivateError>;

std::string_view fault_name(PrivateFault fault);

// What to do when nothing is at a folder path.
enum class MissingFolder : std::uint8_t {
  fail,                 // the lookup fails: unavailable (ENOENT)
  create_one_level,     // mkdir 0700; the parent must exist
  create_with_parents,  // mkdir 0700 for every missing level; an existing folder is accepted
};

// The owned-directory rule. With create_one_level the path is first looked up following
// links; if that fails, one mkdir(0700) is tried and any failure of it (EEXIST too, as for a
// dangling link) is `unavailable`. With create_with_parents, something other than a folder
// already at a level is `unavailable` (ENOTDIR). Then the path's own status (not following a
// link) must show a directory, owned by us, without group/other bits. The umask can only
// remove bits from 0700.
[[nodiscard]] PrivateResult<void> ensure_owned_directory(const std::string& path,
                                                         MissingFolder missing);

// The recordings' folder routine: creates the folder and missing parents with the default
// mode (0777 less the umask), requires a real directory (a link or anything else is
// wrong_type), sets its mode to 0700 and then requires that no group/other bit remains
// (not_private). The owner is not checked. Works on a descriptor of the folder, so the mode
// change cannot be redirected through a link.
[[nodiscard]] PrivateResult<void> make_private_directory(const std::string& path);

// Opens a folder read-only (O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) and checks the open object:
// a directory owned by us without group/other bits. A link or a non-folder fails the open
// itself (`unavailable`, ENOTDIR on Linux).
[[nodiscard]] PrivateResult<core::UniqueFd> open_owned_directory(const std::string& path);
[[nodiscard]] PrivateResult<core::UniqueFd> open_owned_directory_at(int dir, std::string_view name);

enum class Access : std::uint8_t { read_only, write_only, read_write };
enum class Creation : std::uint8_t {
  existing,        // must exist; never created or truncated
  create_new,      // created exclusively; anything at the name (even a dangling link) fails
  open_or_create,  // created when missing, else opened as it is
};

// The owned-file rule. The open never follows a final link (a link fails with ELOOP) and
// never blocks on a FIFO or device: it is opened non-blocking, checked, then switched back to
// blocking. Checks on the open descriptor: a regular file (else wrong_type), owned by us
// (else wrong_owner), no group/other bits (else not_private). Opening a folder for writing
// fails in the open itself (`unavailable`, EISDIR). New files get mode 0600.
[[nodiscard]] PrivateResult<core::UniqueFd> open_owned_file(const std::string& path, Access access,
                                                            Creation creation);
[[nodiscard]] PrivateResult<core::UniqueFd> open_owned_file_at(int dir, std::string_view name,
                                                               Access access, Creation creation);

// Checks an already open descriptor against the owned-file rule.
[[nodiscard]] PrivateResult<struct stat> check_owned_file(int fd);

// A creation marker: an empty private file that must stay a regular file once made. If
// something other than a regular file is at the name (folder, link, device) the result is
// wrong_type; if the lookup fails other than by absence, `unavailable`. When it is missing it
// is created exclusively with mode 0600, flushed, and the folder is flushed so that the name
// itself is durable; any failure there is `unavailable`. The layer is a seam for crash tests.
[[nodiscard]] PrivateResult<void> ensure_marker(const std::string& folder, std::string_view name,
                                                core::FileLayer& files = core::posix_file_layer());

enum class Follow : std::uint8_t { no, yes };

// stat / lstat, errno on failure.
[[nodiscard]] core::SysResult<struct stat> status(const std::string& path, Follow follow);
[[nodiscard]] core::SysResult<struct stat> status_at(int dir, std::string_view name, Follow follow);

// Whether anything exists at the name, not following a final link: ENOENT is false, any
// other error is returned.
[[nodiscard]] core::SysResult<bool> exists(const std::string& path);
[[nodiscard]] core::SysResult<bool> exists_at(int dir, std::string_view name);

// Opens a folder by path (read-only, no final link followed) and flushes it to disk, so that
// entries created or renamed in it are durable.
[[nodiscard]] core::SysResult<void> sync_directory(const std::string& path);

// One path component usable with the *_at calls.
bool is_single_name(std::string_view name);

}  // namespace platform
