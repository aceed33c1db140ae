// The official Grok command-line client ("Grok Build 1.0.62 [alpha]"), signed in by the user
// outside this program. Every run is isolated: a private home inside the call's run folder, only
// the sign-in file of the user's real setup, a fixed agent definition, and a fixed set of
// environment switches and arguments.
//
// The answer run keeps its client-facing arguments, but its output is watched while it streams:
// the first "available_commands" event that lists any tool ends the run at once (kind 13), so a
// tool the client offered despite the deny list never gets to act on the untrusted prompt.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "personal_ai/error.h"
#include "personal_ai/http.h"
#include "personal_ai/runner.h"

namespace personal_ai::grok {

inline constexpr std::string_view kVersion = "grok 1.0.62 (1474f9cbdd91)";
inline constexpr std::string_view kSignIn =
    "Sign in through the official Grok client, then retry Test connection. A signed-out model "
    "catalog does not verify account access.";
inline constexpr std::string_view kAgentFile = "personal.md";
inline constexpr std::string_view kPromptFile = "prompt.txt";
inline constexpr std::size_t kMaxListedModels = 4'096;

// The agent definition (493 bytes).
[[nodiscard]] std::string agent_text();

struct Prepared {
  std::filesystem::path executable;
  cli::PrivateDirectory directory;
  std::filesystem::path agent;
  std::optional<std::filesystem::path> home;  // this program's HOME

  [[nodiscard]] static Result<Prepared> make(const std::filesystem::path& executable,
                                             const std::optional<std::filesystem::path>& home);
  [[nodiscard]] Result<cli::Command> command() const;
  [[nodiscard]] Result<cli::Command> isolated_command() const;
};

// A new file (never an existing name), write only, mode 0600, written whole.
[[nodiscard]] Result<std::filesystem::path> private_file(const std::filesystem::path& directory,
                                                         std::string_view name,
                                                         std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<cli::Command> inference_command(const Prepared& prepared,
                                                     std::string_view model,
                                                     const std::filesystem::path& prompt_file);
[[nodiscard]] Result<std::vector<http::Model>> models(const cli::Output& output);
[[nodiscard]] Result<std::string> response(const cli::Output& output);
[[nodiscard]] Error failure(const cli::Output& output);
// For the answer run: true once standard output holds an "available_commands" event whose
// tools are not an empty array. Judges the whole lines after byte `judged` and moves it past
// them, so a stream is read once however often it is looked at.
[[nodiscard]] bool lists_a_tool(std::span<const std::uint8_t> stdout_so_far, std::size_t& judged);

}  // namespace personal_ai::grok
