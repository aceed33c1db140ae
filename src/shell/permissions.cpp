#include "shell/permissions.h"

#include <algorithm>
#include <set>

namespace shell::permissions {
namespace {

struct CoreArea {
  std::string_view area;
  std::vector<std::string_view> commands;
  std::vector<std::string_view> defaults;  // the commands of the default set
};

// The framework's own command sources. Each command c has "allow-c" and "deny-c" (underscores
// written as hyphens); the default set names the allow permissions of the listed commands.
std::vector<CoreArea> core_areas() {
  return {
      {"app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon",
        "fetch_data_store_identifiers", "framework_version", "identifier", "name",
        "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
        "set_dock_visibility", "supports_multiple_windows", "version"},
       {"bundle_type", "framework_version", "identifier", "name", "register_listener",
        "remove_listener", "supports_multiple_windows", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {}},
      {"resources", {"close"}, {}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"},
       {}},
      {"webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
        "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
        "webview_show", "webview_size"},
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "center",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "request_user_attention",
        "scale_factor",
        "scene_identifier",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize",
        "unminimize"},
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
  };
}

std::string stem(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

void add_pair(Manifest& m, std::string_view identifier_stem, std::string_view command) {
  const std::string s(identifier_stem);
  m.permissions["allow-" + s] = Permission{"allow-" + s, {std::string(command)}, {}};
  m.permissions["deny-" + s] = Permission{"deny-" + s, {}, {std::string(command)}};
}

Manifest manifest_of_commands(std::string key, std::string area,
                              std::span<const std::string_view> commands) {
  Manifest m;
  m.key = std::move(key);
  m.area = std::move(area);
  for (std::string_view c : commands) add_pair(m, stem(c), c);
  return m;
}

// The declaration the grant table is resolved from: the application's own allow permissions
// and the core default set, for the window "main" and local pages.
struct Capability {
  std::vector<std::string> windows;
  bool local = true;
  std::vector<std::string> permissions;
};

class Resolver {
 public:
  Resolver(const std::map<std::string, Manifest>& manifests, const Grant& grant,
           std::map<std::string, std::vector<Grant>>& allowed)
      : manifests_(manifests), grant_(grant), allowed_(allowed) {}

  core::Status resolve(const std::string& reference, int depth = 0) {
    if (depth > 8) return core::fail("permission sets nest too deeply: " + reference);
    std::string manifest_key(kAppManifest);
    std::string id = reference;
    if (const std::size_t colon = reference.rfind(':'); colon != std::string::npos) {
      manifest_key = reference.substr(0, colon);
      id = reference.substr(colon + 1);
    }
    auto m = manifests_.find(manifest_key);
    if (m == manifests_.end()) return core::fail("unknown permission manifest: " + reference);
    const Manifest& manifest = m->second;
    if (id == "default") {
      if (!manifest.default_set) return core::fail("manifest has no default set: " + reference);
      for (const std::string& entry : manifest.default_set->permissions) {
        QS_TRY(resolve(entry.find(':') != std::string::npos ? entry : manifest.key + ":" + entry,
                       depth + 1));
      }
      return {};
    }
    auto p = manifest.permissions.find(id);
    if (p == manifest.permissions.end()) return core::fail("unknown permission: " + reference);
    for (const std::string& command : p->second.allow) {
      auto& grants = allowed_[command_key(manifest, command)];
      if (grants.empty()) grants.push_back(grant_);
    }
    return {};
  }

 private:
  const std::map<std::string, Manifest>& manifests_;
  const Grant& grant_;
  std::map<std::string, std::vector<Grant>>& allowed_;
};

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [label](const GlobPattern& p) { return p.matches(label); });
}

bool match_class(std::string_view pattern, std::size_t& i, char c) {
  // pattern[i] is just past '['.
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  while (i < pattern.size() && (first || pattern[i] != ']')) {
    first = false;
    char lo = pattern[i++];
    char hi = lo;
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      hi = pattern[i + 1];
      i += 2;
    }
    if (lo <= c && c <= hi) found = true;
  }
  ++i;  // ']'
  return found != negate;
}

bool glob_match(std::string_view pattern, std::size_t p, std::string_view text, std::size_t t) {
  while (p < pattern.size()) {
    const char pc = pattern[p];
    if (pc == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      if (p == pattern.size()) return true;
      for (std::size_t k = t; k <= text.size(); ++k) {
        if (glob_match(pattern, p, text, k)) return true;
      }
      return false;
    }
    if (t >= text.size()) return false;
    if (pc == '?') {
      ++p;
      ++t;
    } else if (pc == '[') {
      std::size_t i = p + 1;
      if (!match_class(pattern, i, text[t])) return false;
      p = i;
      ++t;
    } else {
      if (pc == '\\' && p + 1 < pattern.size()) ++p;
      if (pattern[p] != text[t]) return false;
      ++p;
      ++t;
    }
  }
  return t == text.size();
}

}  // namespace

core::Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  // A class must be closed; a trailing escape has nothing to escape.
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 == pattern.size()) return core::fail("invalid glob pattern: trailing escape");
      ++i;
    } else if (pattern[i] == '[') {
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      if (j < pattern.size()) ++j;  // a ']' right after '[' is literal
      while (j < pattern.size() && pattern[j] != ']') ++j;
      if (j >= pattern.size()) return core::fail("invalid glob pattern: unclosed class");
      i = j;
    }
  }
  GlobPattern g;
  g.text_ = std::string(pattern);
  return g;
}

bool GlobPattern::matches(std::string_view text) const { return glob_match(text_, 0, text, 0); }

std::string command_key(const Manifest& manifest, std::string_view command) {
  if (manifest.area.empty()) return std::string(command);
  return "plugin:" + manifest.area + "|" + std::string(command);
}

core::Result<Authority> build_authority(std::span<const std::string_view> app_commands) {
  Authority authority;
  auto& manifests = authority.manifests;

  Manifest app = manifest_of_commands(std::string(kAppManifest), "", app_commands);
  manifests.emplace(app.key, std::move(app));

  Manifest core;
  core.key = "core";
  core.area = "core";
  core.default_set = PermissionSet{"default", "", {}};
  for (const CoreArea& area : core_areas()) {
    Manifest m = manifest_of_commands("core:" + std::string(area.area), std::string(area.area),
                                      area.commands);
    const auto& defaults = area.defaults.empty() ? area.commands : area.defaults;
    m.default_set = PermissionSet{"default", "", {}};
    for (std::string_view c : defaults) m.default_set->permissions.push_back("allow-" + stem(c));
    manifests.emplace(m.key, std::move(m));
  }
  for (std::string_view area :
       {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"}) {
    core.default_set->permissions.push_back("core:" + std::string(area) + ":default");
  }
  manifests.emplace(core.key, std::move(core));

  // Ask and confirm dialogs are message dialogs: their permissions name "message".
  Manifest dialog;
  dialog.key = "dialog";
  dialog.area = "dialog";
  add_pair(dialog, "ask", "message");
  add_pair(dialog, "confirm", "message");
  add_pair(dialog, "message", "message");
  add_pair(dialog, "open", "open");
  add_pair(dialog, "save", "save");
  dialog.default_set = PermissionSet{"default", "", {"allow-message", "allow-save", "allow-open"}};
  manifests.emplace(dialog.key, std::move(dialog));

  // Kept for completeness; nothing registers or grants it.
  const std::string_view log_commands[] = {"log"};
  Manifest log = manifest_of_commands("log", "log", log_commands);
  log.default_set = PermissionSet{"default", "", {"allow-log"}};
  manifests.emplace(log.key, std::move(log));

  Capability capability;
  capability.windows = {"main"};
  capability.local = true;
  capability.permissions.push_back("core:default");
  for (std::string_view c : app_commands) capability.permissions.push_back("allow-" + stem(c));

  Grant grant;
  grant.context = capability.local ? ExecutionContext::local : ExecutionContext::remote;
  for (const std::string& w : capability.windows) {
    grant.windows.push_back(QS_TRY(GlobPattern::compile(w)));
  }
  Resolver resolver(authority.manifests, grant, authority.allowed);
  for (const std::string& p : capability.permissions) QS_TRY(resolver.resolve(p));
  return authority;
}

Decision check(const Authority& authority, std::string_view key, std::string_view window_label,
               std::string_view webview_label, bool local_page) {
  const std::string k(key);
  auto it = authority.allowed.find(k);
  if (it == authority.allowed.end() || authority.denied.contains(k)) {
    bool known = false;
    for (const auto& [name, manifest] : authority.manifests) {
      for (const auto& [id, permission] : manifest.permissions) {
        for (const std::string& c : permission.allow)
          known = known || command_key(manifest, c) == k;
        for (const std::string& c : permission.deny) known = known || command_key(manifest, c) == k;
      }
    }
    if (!known) return {Verdict::not_found, "Command " + k + " not found"};
    return {Verdict::refused, "Command " + k + " not allowed."};
  }
  bool window_ok = false;
  for (const Grant& g : it->second) {
    if (!any_matches(g.windows, window_label)) continue;
    if (!g.webviews.empty() && !any_matches(g.webviews, webview_label)) continue;
    window_ok = true;
    if (g.context == ExecutionContext::local && local_page) return {Verdict::allowed, {}};
  }
  if (!window_ok) {
    return {Verdict::refused,
            "Command " + k + " not allowed on window \"" + std::string(window_label) + "\"."};
  }
  return {Verdict::refused, "Command " + k + " not allowed from this page."};
}

}  // namespace shell::permissions
