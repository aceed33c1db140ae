// Which IPC commands the pages may call, and from which window. Every command source has a
// manifest with an "allow-" and a "deny-" permission per command; the application grants the
// allow permission of each of its own commands plus the core default set, all to the window
// labelled "main" and to our own pages only, and nothing else. The tables are built once at
// start-up and never change.
//
//   auto authority = QS_TRY(shell::permissions::build_authority(shell::command_names()));
//   auto d = shell::permissions::check(authority, "terminal_start", "main", "main", true);
//   if (d.verdict != shell::permissions::Verdict::allowed) reply_error(d.sentence);
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace shell::permissions {

inline constexpr std::string_view kAppManifest = "__app-acl__";

// A glob over window or webview labels: `*` any run, `?` one character, `[abc]`, `[a-z]`,
// `[!abc]`, and `\` to take the next character literally.
class GlobPattern {
 public:
  static core::Result<GlobPattern> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct Manifest {
  std::string key;
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;  // empty in every manifest
  // The area in "plugin:<area>|<command>" keys; empty for the application's own manifest.
  std::string area;
};

enum class ExecutionContext { local, remote };

struct Grant {
  ExecutionContext context = ExecutionContext::local;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::optional<std::string> scope;
};

struct Authority {
  std::map<std::string, Manifest> manifests;
  bool has_app_manifest = true;
  std::map<std::string, std::vector<Grant>> allowed;  // command key -> grants
  std::map<std::string, std::vector<Grant>> denied;
  std::map<std::string, std::string> command_scopes;
  std::map<std::string, std::string> global_scopes;
};

// Builds the manifests for the given application commands and resolves the grant table.
[[nodiscard]] core::Result<Authority> build_authority(
    std::span<const std::string_view> app_commands);

// The key a page uses for a command of a manifest: the bare name for the application's own
// commands, "plugin:<area>|<command>" for the others.
std::string command_key(const Manifest& manifest, std::string_view command);

enum class Verdict { allowed, not_found, refused };

struct Decision {
  Verdict verdict = Verdict::refused;
  std::string sentence;  // empty when allowed
};

// The check made before any command body runs.
Decision check(const Authority& authority, std::string_view key, std::string_view window_label,
               std::string_view webview_label, bool local_page);

}  // namespace shell::permissions
