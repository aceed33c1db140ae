#include "platform/app_data.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace platform {
namespace {

constexpr const char* kUnavailable = "The application data folder is unavailable.";

core::Status make_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return core::fail(kUnavailable);
}

// Creates every missing ancestor of `path` (private to the user, like the leaf).
core::Status make_parents(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (partial == path) break;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return core::fail(kUnavailable);
      continue;
    }
    QS_TRY(make_directory(partial));
  }
  return {};
}

}  // namespace

core::Result<std::filesystem::path> user_data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') {
    home = env;
  } else if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  if (home.empty() || home[0] != '/') return core::fail(kUnavailable);
  return std::filesystem::path(home) / ".local" / "share";
}

core::Result<std::filesystem::path> application_data_folder(std::string_view identifier) {
  if (identifier.empty() || identifier.find('/') != std::string_view::npos ||
      identifier == "." || identifier == "..") {
    return core::fail(kUnavailable);
  }
  const std::filesystem::path base = QS_TRY(user_data_home());
  const std::filesystem::path folder = base / std::string(identifier);
  QS_TRY(make_parents(folder));
  QS_TRY(make_directory(folder));

  // Check the folder itself through a descriptor that refuses to follow a symbolic link.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::fail(kUnavailable);
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                  ((st.st_mode & 077) == 0 || ::fchmod(fd, 0700) == 0);
  ::close(fd);
  if (!ok) return core::fail(kUnavailable);
  return folder;
}

}  // namespace platform
