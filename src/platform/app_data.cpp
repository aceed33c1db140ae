#include "platform/app_data.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/private_files.h"

namespace platform {
namespace {

constexpr const char* kUnavailable = "The application data folder is unavailable.";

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
  if (!is_single_name(identifier)) return core::fail(kUnavailable);
  const std::filesystem::path base = QS_TRY(user_data_home());
  const std::filesystem::path folder = base / std::string(identifier);
  // Created with its parents when missing; an existing folder keeps its content but loses any
  // group or other access. A link or anything but a folder is refused, and so is a folder
  // that belongs to another user.
  if (!make_private_directory(folder.string())) return core::fail(kUnavailable);
  if (!open_owned_directory(folder.string())) return core::fail(kUnavailable);
  return folder;
}

}  // namespace platform
