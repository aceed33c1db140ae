// The connections panel's secure-network commands: `desktop_secure_network` reports the tailnet
// state, `desktop_secure_network_open` opens the official Tailscale app. Both are bound to the
// signed-in account: the identity is taken before the work and again after it.
//
// On Linux the app is its desktop entry, launched with "gio launch" under the same 3-second
// rule as opening a URL; without an entry the user is asked to install the app first.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "connections/client_connections.h"
#include "connections/secure_network.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/opener.h"

namespace secure_network {

// Where the official app's desktop entry is looked for, first regular file wins.
inline const std::vector<std::filesystem::path> kAppEntries = {
    "/usr/share/applications/tailscale.desktop",
    "/usr/local/share/applications/tailscale.desktop"};

struct CommandEnv {
  client_connections::ServiceClient* client = nullptr;
  std::function<void(std::function<void()>)> spawn_blocking;
  Tailscale tailscale;
  std::vector<std::filesystem::path> app_entries = kAppEntries;
  platform::Opener::Options launcher{.program = {"/usr/bin/gio", "launch"}};
};

[[nodiscard]] core::Result<core::json::Value> desktop_secure_network(
    const CommandEnv& env, std::string_view window_label, std::string_view origin);

[[nodiscard]] core::Result<core::json::Value> desktop_secure_network_open(
    const CommandEnv& env, std::string_view window_label, std::string_view origin);

}  // namespace secure_network
