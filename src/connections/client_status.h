// The official command-line clients of the connections panel (claude, codex, grok, gh, aws):
// whether each is installed and signed in, and a terminal window that runs its own sign-in or a
// first command. Nothing here reads a client's credentials: the status comes from the client's
// own status command, and signing in happens inside the client, driven by the user.
//
// The status probe runs the client in a process group of its own, with the application's
// environment less the credential variables, for at most 10 seconds and 16 KiB per output
// stream; the whole group is killed at the deadline and once the client has ended, so a
// grandchild holding the pipes cannot stretch the probe.
//
// On Linux the terminal is `x-terminal-emulator -e /bin/sh <launcher>`, started detached (its
// exit is reaped by a small thread); the clients are looked for in HOME/.local/bin, /usr/local/bin
// and /usr/bin.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connections/client_connections.h"
#include "core/json.h"
#include "core/result.h"

namespace client_connections {

enum class Client { claude, codex, grok, github, aws };

// The JSON form: one of "claude", "codex", "grok", "github", "aws".
[[nodiscard]] core::Result<Client> read_client(const core::json::Value& value);

inline constexpr std::string_view kGitHubHost = "github.com";
inline constexpr std::size_t kMaxOutputBytes = 16'384;

// Where the clients are looked for.
struct Search {
  std::optional<std::filesystem::path> home;  // HOME; none: nothing is found (but grok's list)
  std::vector<std::filesystem::path> folders = {"/usr/local/bin", "/usr/bin"};
  std::vector<std::filesystem::path> grok_fixed = {"/usr/local/bin/grok", "/usr/bin/grok"};
  // The environment the probe starts from; empty: the application's own.
  std::optional<std::vector<std::string>> environment;
  std::chrono::milliseconds deadline{10'000};
  std::chrono::milliseconds poll{50};
  // The terminal that runs a launcher, followed by the launcher's path.
  std::vector<std::string> terminal = {"/usr/bin/x-terminal-emulator", "-e", "/bin/sh"};

  static Search from_environment();
};

struct Status {
  bool installed = false;
  std::string state;  // "not_installed", "connected", "signed_out", "unknown"
  core::json::Value to_json() const;
};

[[nodiscard]] std::optional<std::filesystem::path> executable(Client client, const Search& search);

// The fixed arguments of a client's action ("login", "launch", "configure").
[[nodiscard]] core::Result<std::vector<std::string>> action_args(Client client,
                                                                 std::string_view action);

// The AWS profile ("default" when omitted), 1 to 128 letters, digits, ".", "_" or "-".
[[nodiscard]] core::Result<std::string> profile(const std::optional<std::string>& text);

// Whether the client's output proves it is signed in, signed out, or neither.
[[nodiscard]] std::string classify(Client client, bool succeeded, std::string_view out,
                                   std::string_view err);

// Runs the client's status command. Blocking, for up to the deadline.
[[nodiscard]] core::Result<Status> check(Client client, const std::string& aws_profile,
                                         const Search& search);

// The launcher script's text (each line ends with a line feed).
[[nodiscard]] std::string launcher_script(Client client, const std::filesystem::path& launcher,
                                          const std::filesystem::path& program,
                                          const std::vector<std::string>& args);
// A text in single quotes for the shell, every "'" written as '\''.
[[nodiscard]] std::string shell_quote(std::string_view text);

struct CommandEnv {
  ServiceClient* client = nullptr;
  std::function<void(std::function<void()>)> spawn_blocking;
  std::function<core::Result<std::filesystem::path>()> data_folder;
  Search search = Search::from_environment();
};

[[nodiscard]] core::Result<core::json::Value> desktop_client_status(
    const CommandEnv& env, std::string_view window_label, std::string_view origin, Client client,
    const std::optional<std::string>& profile_text);

[[nodiscard]] core::Result<core::json::Value> desktop_client_open(
    const CommandEnv& env, std::string_view window_label, std::string_view origin, Client client,
    std::string_view action, const std::optional<std::string>& profile_text);

}  // namespace client_connections
