// Where the connections panel finds the programs it runs on this machine: the official
// command-line clients (and the terminal that runs their sign-in), the Tailscale client and the
// Tailscale app's desktop entry. One shared state object of the application; the program keeps
// the defaults, tests point them at stand-in programs.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "connections/client_status.h"
#include "connections/secure_network.h"
#include "connections/secure_network_commands.h"

namespace client_connections {

struct LocalClients {
  // None: the standard folders under the HOME of the moment (read at each command).
  std::optional<Search> search;
  secure_network::Tailscale tailscale;
  std::vector<std::filesystem::path> app_entries = secure_network::kAppEntries;

  Search search_now() const { return search ? *search : Search::from_environment(); }
};

}  // namespace client_connections
