#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "shell/commands.h"

namespace shell::permissions {
namespace {

const Authority& authority() {
  static const Authority a = [] {
    const auto names = command_names();
    auto built = build_authority(names);
    EXPECT_TRUE(built.has_value());
    return *built;
  }();
  return a;
}

std::vector<std::string> granted_core_keys() {
  const std::pair<std::string, std::vector<std::string>> areas[] = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "framework_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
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
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
  };
  std::vector<std::string> keys;
  for (const auto& [area, commands] : areas) {
    for (const auto& c : commands) keys.push_back("plugin:" + area + "|" + c);
  }
  return keys;
}

TEST(PermissionTables, HaveTheFixedCounts) {
  const Authority& a = authority();
  EXPECT_EQ(a.manifests.size(), 13u);
  std::size_t permissions = 0;
  for (const auto& [key, m] : a.manifests) {
    permissions += m.permissions.size();
    EXPECT_TRUE(m.sets.empty()) << key;
  }
  EXPECT_EQ(permissions, 448u);
  EXPECT_EQ(a.allowed.size(), 147u);
  EXPECT_TRUE(a.has_app_manifest);
  EXPECT_TRUE(a.denied.empty());
  EXPECT_TRUE(a.command_scopes.empty());
  EXPECT_TRUE(a.global_scopes.empty());
  EXPECT_EQ(granted_core_keys().size(), 92u);
}

TEST(PermissionTables, ManifestsHaveTheirCommandsAndDefaultSets) {
  struct Case {
    std::string manifest;
    std::size_t permissions;
    std::optional<std::size_t> defaults;
  };
  const Case cases[] = {
      {"__app-acl__", 110, std::nullopt},
      {"core", 0, 9},
      {"core:app", 30, 8},
      {"core:event", 8, 4},
      {"core:image", 10, 5},
      {"core:menu", 44, 22},
      {"core:path", 16, 8},
      {"core:resources", 2, 1},
      {"core:tray", 24, 12},
      {"core:webview", 36, 4},
      {"core:window", 156, 28},
      {"dialog", 10, 3},
      {"log", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    auto it = authority().manifests.find(c.manifest);
    ASSERT_NE(it, authority().manifests.end());
    EXPECT_EQ(it->second.permissions.size(), c.permissions);
    ASSERT_EQ(it->second.default_set.has_value(), c.defaults.has_value());
    if (c.defaults) {
      EXPECT_EQ(it->second.default_set->permissions.size(), *c.defaults);
      EXPECT_EQ(it->second.default_set->identifier, "default");
      EXPECT_EQ(it->second.default_set->description, "");
    }
  }
  const auto& core = authority().manifests.at("core").default_set->permissions;
  const std::vector<std::string> core_order = {
      "core:path:default",      "core:event:default", "core:window:default",
      "core:webview:default",   "core:app:default",   "core:image:default",
      "core:resources:default", "core:menu:default",  "core:tray:default"};
  EXPECT_EQ(core, core_order);
  const std::vector<std::string> dialog_defaults = {"allow-message", "allow-save", "allow-open"};
  EXPECT_EQ(authority().manifests.at("dialog").default_set->permissions, dialog_defaults);
}

TEST(PermissionTables, EveryPermissionFollowsTheNamingRule) {
  for (const auto& [key, m] : authority().manifests) {
    for (const auto& [id, p] : m.permissions) {
      SCOPED_TRACE(key + " " + id);
      EXPECT_EQ(id, p.identifier);
      const bool allow = id.starts_with("allow-");
      ASSERT_TRUE(allow || id.starts_with("deny-"));
      const auto& listed = allow ? p.allow : p.deny;
      const auto& other = allow ? p.deny : p.allow;
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_TRUE(other.empty());
      std::string stem = id.substr(allow ? 6 : 5);
      if (key == "dialog" && (stem == "ask" || stem == "confirm")) {
        EXPECT_EQ(listed[0], "message");
        continue;
      }
      std::replace(stem.begin(), stem.end(), '-', '_');
      EXPECT_EQ(listed[0], stem);
    }
  }
  const auto& app = authority().manifests.at("__app-acl__").permissions;
  EXPECT_EQ(app.at("allow-terminal-command-execute").allow,
            std::vector<std::string>{"terminal_command_execute"});
  EXPECT_EQ(authority()
                .manifests.at("core:menu")
                .permissions.at("allow-set-as-help-menu-for-nsapp")
                .allow,
            std::vector<std::string>{"set_as_help_menu_for_nsapp"});
}

TEST(PermissionTables, EveryGrantedKeyIsOpenToMainOnlyAndLocalPagesOnly) {
  std::vector<std::string> keys = granted_core_keys();
  for (std::string_view c : command_names()) keys.emplace_back(c);
  ASSERT_EQ(keys.size(), 147u);
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(authority().allowed.contains(key));
    const auto& grants = authority().allowed.at(key);
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].context, ExecutionContext::local);
    ASSERT_EQ(grants[0].windows.size(), 1u);
    EXPECT_EQ(grants[0].windows[0].text(), "main");
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_FALSE(grants[0].scope.has_value());

    EXPECT_EQ(check(authority(), key, "main", "main", true).verdict, Verdict::allowed);
    for (std::string_view label : {"Main", "main ", "main2", "other", ""}) {
      const Decision d = check(authority(), key, label, label, true);
      EXPECT_EQ(d.verdict, Verdict::refused) << label;
      EXPECT_EQ(d.sentence,
                "Command " + key + " not allowed on window \"" + std::string(label) + "\".");
    }
    const Decision remote = check(authority(), key, "main", "main", false);
    EXPECT_EQ(remote.verdict, Verdict::refused);
    EXPECT_EQ(remote.sentence, "Command " + key + " not allowed from this page.");
  }
}

TEST(PermissionTables, UngrantedAndUnknownCommandsAreRefused) {
  struct Case {
    std::string key;
    Verdict verdict;
  };
  std::vector<Case> cases = {
      {"plugin:window|set_size", Verdict::refused},
      {"plugin:window|close", Verdict::refused},
      {"plugin:dialog|open", Verdict::refused},
      {"plugin:dialog|message", Verdict::refused},
      {"plugin:dialog|save", Verdict::refused},
      {"plugin:log|log", Verdict::refused},
      {"plugin:app|app_hide", Verdict::refused},
      {"plugin:webview|print", Verdict::refused},
      {"plugin:window|unminimize", Verdict::refused},
      {"plugin:window|inner_size", Verdict::allowed},
      {"terminal_start", Verdict::allowed},
      {"Terminal_start", Verdict::not_found},
      {"terminal_start ", Verdict::not_found},
      {"plugin:window|no_such_command", Verdict::not_found},
      {"plugin:dialog|ask", Verdict::not_found},
      {"no_such_command", Verdict::not_found},
      {"", Verdict::not_found},
  };
  // Every ungranted core command, counted: 71 in all.
  std::size_t ungranted = 0;
  const std::set<std::string> granted([] {
    auto g = granted_core_keys();
    return std::set<std::string>(g.begin(), g.end());
  }());
  for (const auto& [key, m] : authority().manifests) {
    if (!key.starts_with("core:")) continue;
    for (const auto& [id, p] : m.permissions) {
      if (!id.starts_with("allow-")) continue;
      const std::string k = command_key(m, p.allow[0]);
      if (granted.contains(k)) continue;
      ++ungranted;
      cases.push_back({k, Verdict::refused});
    }
  }
  EXPECT_EQ(ungranted, 71u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Decision d = check(authority(), c.key, "main", "main", true);
    EXPECT_EQ(d.verdict, c.verdict);
    if (c.verdict == Verdict::not_found) {
      EXPECT_EQ(d.sentence, "Command " + c.key + " not found");
    }
    if (c.verdict == Verdict::refused) {
      EXPECT_EQ(d.sentence, "Command " + c.key + " not allowed.");
    }
  }
}

TEST(GlobPattern, MatchesLabels) {
  struct Case {
    std::string pattern;
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},     {"main", "Main", false},  {"main", "main2", false},
      {"main", "", false},        {"main*", "main2", true}, {"m?in", "main", true},
      {"m?in", "min", false},     {"*", "", true},          {"[mn]ain", "nain", true},
      {"[!m]ain", "main", false}, {"[a-c]x", "bx", true},   {"\\*", "*", true},
      {"\\*", "a", false},        {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false},
  };
  for (const Case& c : cases) {
    auto p = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(p.has_value()) << c.pattern;
    EXPECT_EQ(p->matches(c.text), c.matches) << c.pattern << " / " << c.text;
  }
  EXPECT_FALSE(GlobPattern::compile("[abc").has_value());
  EXPECT_FALSE(GlobPattern::compile("abc\\").has_value());
}

}  // namespace
}  // namespace shell::permissions
