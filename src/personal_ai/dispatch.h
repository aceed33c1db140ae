// One approved prompt to the provider of a personal connection, and the models a provider
// offers. The five HTTP providers go to personal_ai::http; "codex" and "grok" to the user's own
// official clients, each run checked step by step (version, sign-in, features, catalog) under
// one deadline, the owner's cancellation and the caller's freshness check.
//
//   auto answer = QS_TRY(personal_ai::infer({}, snapshot, std::move(prompt), cancellation, fresh));
//   answer.to_json();   // {"provider", "model", "text", "latency_ms"}, and
//                       // "may_be_incomplete": true when a client's output was cut short
//
// Blocking: runs on a blocking-pool worker (HTTP exchanges and child runs wait there).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "personal_ai/codex.h"
#include "personal_ai/connections.h"
#include "personal_ai/grok.h"
#include "personal_ai/http.h"
#include "personal_ai/location.h"

namespace personal_ai {

inline constexpr std::chrono::milliseconds kClientInferenceLimit{120'000};
inline constexpr std::chrono::milliseconds kClientDiscoveryLimit{30'000};

// Where the clients are, whose HOME they get, and how HTTP reaches the providers. The default
// is this program's environment; tests point it at stand-ins.
struct Backends {
  http::Transport transport;
  ClientSearch search = ClientSearch::from_environment();
  core::Clock* clock = nullptr;  // none: the system clock
};

[[nodiscard]] Result<http::AssistantResponse> infer(const Backends& backends,
                                                    const connections::Snapshot& snapshot,
                                                    http::ApprovedPrompt prompt,
                                                    const http::Cancellation& cancellation,
                                                    const connections::Fresh& fresh);
[[nodiscard]] Result<std::vector<http::Model>> discover(const Backends& backends,
                                                        const connections::Snapshot& snapshot,
                                                        const http::Cancellation& cancellation,
                                                        const connections::Fresh& fresh);

namespace cli {
// Version, sign-in, features and catalog, in that order, in a new private folder.
[[nodiscard]] Result<Prepared> prepare_at(const std::filesystem::path& executable,
                                          const std::optional<std::filesystem::path>& home,
                                          const RunLimits& limits);
}  // namespace cli

namespace grok {
// The private home and agent file, then the version check.
[[nodiscard]] Result<Prepared> prepare(const std::filesystem::path& executable,
                                       const std::optional<std::filesystem::path>& home,
                                       const cli::RunLimits& limits);
}  // namespace grok

}  // namespace personal_ai
