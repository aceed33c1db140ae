// What this application is: identity, package information, its one window, the
// content-security policy of its pages and the framework's security switches. Everything here
// is fixed when the program is built; nothing is read from a file at run time.
//
//   shell::AppConfig config = QS_TRY(shell::make_app_config());
//   std::string header = shell::page_content_security_policy(config.content_security_policy,
//                                                            assets.script_hashes(key));
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace shell {

inline constexpr std::string_view kMainWindowLabel = "main";

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "MAJOR.MINOR.PATCH" with no leading zeros, nothing before or after.
[[nodiscard]] core::Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct WindowConfig {
  std::string label;
  std::string page;  // the asset the window opens
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorated = true;
  bool visible = true;
  bool focused = true;
  bool centered = false;
  bool drag_and_drop = true;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct SecuritySwitches {
  bool csp_modification_disabled = false;  // the framework may add hashes to every directive
  bool freeze_prototype = false;
  bool asset_protocol = false;  // no file-access protocol: the asset table is the only source
  bool isolation = false;       // pages call the native commands directly
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  PackageInfo package;
  SecuritySwitches security;
};

// The eleven-directive policy of every page. The sixth connect-src source admits every host
// under the hosting domain; a build without a hosting domain has no such source.
std::string content_security_policy(std::string_view hosting_domain);

// `policy` with `hashes` appended, in order, to the sources of its script-src directive.
std::string page_content_security_policy(std::string_view policy,
                                         std::span<const std::string_view> hashes);

// Builds the configuration from the compiled-in settings. Fails only when one of the parsed
// constants (development server address, version) does not parse.
[[nodiscard]] core::Result<AppConfig> make_app_config();

// The default window icon: 32 by 32 pixels, 8-bit RGBA.
inline constexpr int kWindowIconSize = 32;
std::span<const std::uint8_t> default_window_icon();

}  // namespace shell
