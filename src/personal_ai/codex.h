// The official Codex command-line client, version 0.163.0 only, signed in by the user outside
// this program: the environment it gets, the feature switches that turn every feature off, the
// rewrite of its model catalog (no tools for any model), the one answer run ("exec", read-only,
// ephemeral, JSON events, the prompt on standard input), and the reading of its event stream.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"
#include "personal_ai/config.h"
#include "personal_ai/error.h"
#include "personal_ai/runner.h"

namespace personal_ai::cli {

inline constexpr std::string_view kVersion = "codex-cli 0.163.0";
inline constexpr std::string_view kSignIn =
    "Sign in through the official Codex client in Connections, then retry analysis.";
inline constexpr std::size_t kMaxFlags = 512;
inline constexpr std::size_t kMaxFeatureName = 128;
inline constexpr std::size_t kMaxCatalogModels = 4'096;
inline constexpr std::string_view kCatalogFile = "models.json";

struct Prepared {
  std::filesystem::path executable;
  PrivateDirectory directory;
  std::vector<std::string> flags;  // "features.<name>=false", in the order read
  core::json::Value catalog;
};

// A command for `program` in `directory`: HOME (the user's real one), PATH, LANG and TMPDIR only.
// `home` is the HOME of this program; none: kind 13.
[[nodiscard]] Result<Command> command(const std::filesystem::path& program,
                                      const std::filesystem::path& directory,
                                      const std::optional<std::filesystem::path>& home);
[[nodiscard]] Result<std::vector<std::string>> flags(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<core::json::Value> sanitized_catalog(std::span<const std::uint8_t> bytes);
// The slugs of the prepared catalog, in catalog order.
[[nodiscard]] std::vector<std::string> catalog_models(const core::json::Value& catalog);
// Writes the one-model catalog file and builds the answer run's command.
[[nodiscard]] Result<Command> inference_command(const Prepared& prepared,
                                                const config::Configuration& configuration,
                                                const std::optional<std::filesystem::path>& home);
[[nodiscard]] Result<std::string> response(const Output& output);
[[nodiscard]] Error failure(const Output& output);

}  // namespace personal_ai::cli
