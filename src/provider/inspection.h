// What the local Ollama service says about one model: the URL of its model-description route
// ("/api/show") for a configured "ollama" profile, the reading of that route's answer, and the
// one request that fetches it.
//
//   auto url = QS_TRY(inspection::show_url(binding.endpoint));
//   auto seen = QS_TRY(inspection::inspect(binding.endpoint, model_id, &call.cancel()));
//   // seen.capabilities: the known ones, in the answer's order; seen.remote: it forwards
//
// Only numeric loopback endpoints are inspected, written as such: the host text of the endpoint
// must be exactly "127.0.0.1" or "[::1]" (a host that URL parsing merely turns into one, such
// as "2130706433", is refused), so the request can only ever reach this machine.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/sync.h"

namespace terminal_provider::inspection {

inline constexpr std::size_t kShowLimit = 262'144;

inline constexpr std::string_view kNeedsLoopback =
    "Model inspection requires a configured numeric loopback Ollama endpoint.";
inline constexpr std::string_view kTooLarge = "Model metadata exceeds its limit.";
inline constexpr std::string_view kInvalidMetadata = "Ollama model metadata is invalid.";
inline constexpr std::string_view kNoCompletion =
    "Selected model does not report valid completion capabilities.";
inline constexpr std::string_view kUnavailable = "Model inspection unavailable.";
inline constexpr std::string_view kOllamaDown =
    "Ollama is unavailable. Start your local service and retry.";
inline constexpr std::string_view kModelMissing =
    "Selected Ollama model is not available. Choose an installed model or install it using "
    "Ollama.";
inline constexpr std::string_view kUnexpected = "Ollama returned an unexpected model response.";
inline constexpr std::string_view kUnreadable = "Model metadata could not be read.";

// One inspection at a time per process; the inspect command holds it through InspectingGuard.
inline std::atomic<bool> INSPECTING{false};

// Sets INSPECTING for its lifetime; `acquire` fails while another guard holds it.
class InspectingGuard {
 public:
  [[nodiscard]] static core::Result<InspectingGuard> acquire();
  InspectingGuard(InspectingGuard&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  InspectingGuard& operator=(InspectingGuard&&) = delete;
  ~InspectingGuard();

 private:
  InspectingGuard() : held_(true) {}
  bool held_;
};
inline constexpr std::string_view kBusy = "Another model inspection is still finishing.";

struct ModelInspection {
  std::vector<std::string> capabilities;  // among the five known ones, in the answer's order
  bool remote = false;                     // the answer names a remote host or model
  bool operator==(const ModelInspection&) const = default;
};

// "http://127.0.0.1:PORT/api/show" (or "[::1]") from an endpoint "http://HOST:PORT/v1[/]".
[[nodiscard]] core::Result<std::string> show_url(std::string_view endpoint);

// Reads an "/api/show" answer (1 to 262,144 bytes).
[[nodiscard]] core::Result<ModelInspection> parse_show(std::string_view body);

// POSTs {"model": model_id, "verbose": false} to the endpoint's show URL on a fresh
// connection without proxy (2 s to connect, 5 s in all) and reads the answer. Blocks on the
// network: run it on the network pool with the job's cancel flag.
[[nodiscard]] core::Result<ModelInspection> inspect(std::string_view endpoint,
                                                    std::string_view model_id,
                                                    const core::CancelFlag* cancel = nullptr);

}  // namespace terminal_provider::inspection
