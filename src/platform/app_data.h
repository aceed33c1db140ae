// The per-user application-data folder: $XDG_DATA_HOME/<identifier> (by default
// ~/.local/share/<identifier>), a private folder of the current user. Start-up creates it; the
// stores of later subsystems keep their files inside it.
//
//   auto folder = QS_TRY(platform::application_data_folder("diz.erodivedizoz.adadade"));
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace platform {

// The folder for `identifier`, created with mode 0700 when missing. An existing folder must be
// a real directory (not a symbolic link) owned by the effective user; group and other access is
// removed from it. Reads the environment on every call, so tests can point XDG_DATA_HOME at a
// temporary folder.
[[nodiscard]] core::Result<std::filesystem::path> application_data_folder(
    std::string_view identifier);

// The base folder the application-data folder lives in ($XDG_DATA_HOME when it is an absolute
// path, else $HOME/.local/share).
[[nodiscard]] core::Result<std::filesystem::path> user_data_home();

}  // namespace platform
