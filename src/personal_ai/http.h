// Everything HTTP of the personal providers (OpenAI, Anthropic, xAI, and OpenAI-compatible
// Ollama and LM Studio servers on loopback): the sendable prompt, headers and bodies, the guard
// that runs one exchange under the owner's cancellation, the freshness check and a time limit,
// the bounded reading of JSON answers, the answer text, and model discovery.
//
//   auto prompt = QS_TRY(http::ApprovedPrompt::make(std::move(text)));
//   auto text = QS_TRY(http::infer_at({}, *snapshot, prompt, lease.cancellation, fresh));
//
// Blocking: an exchange waits on the network on the calling thread (a blocking-pool worker);
// a watcher thread checks the guard's conditions at least every 25 ms and raises the exchange's
// own stop flag, so a cancel or a cleared connection ends a request to an idle peer at once.
// Answers are plain text for the user to read and copy; nothing here runs them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/owners/personal_owner.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/secret.h"
#include "core/sync.h"
#include "desktop/http.h"
#include "personal_ai/config.h"
#include "personal_ai/connections.h"
#include "personal_ai/error.h"

namespace personal_ai::http {

using Cancellation = core::CancelFlag;
using connections::Fresh;
using connections::Snapshot;

inline constexpr std::size_t kMaxPromptBytes = 65'536;
inline constexpr std::size_t kMaxAnswerBytes = 65'536;
inline constexpr std::size_t kWireBudget = 2'097'152;
inline constexpr std::size_t kMaxPages = 16;
inline constexpr std::size_t kMaxModels = 4'096;
inline constexpr std::size_t kMaxModelId = 256;
inline constexpr std::chrono::milliseconds kInferenceLimit{120'000};
inline constexpr std::chrono::milliseconds kDiscoveryLimit{30'000};
inline constexpr std::chrono::milliseconds kConnectLimit{10'000};
inline constexpr std::chrono::milliseconds kTick{25};
inline constexpr std::string_view kInstructions = terminal::personal_owner::kInstructions;
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// The prompt as approved: not blank, at most 65,536 bytes; zeroed when dropped or refused.
class ApprovedPrompt {
 public:
  [[nodiscard]] static Result<ApprovedPrompt> make(core::SecretString text);
  std::string_view text() const { return text_; }

 private:
  explicit ApprovedPrompt(core::SecretString text) : text_(std::move(text)) {}
  core::SecretString text_;
};

struct Model {
  std::string id;
  core::json::Value to_json() const { return {{"id", id}}; }
  friend bool operator==(const Model&, const Model&) = default;
};

struct AssistantResponse {
  config::Provider provider = config::Provider::openai;
  std::string model;
  std::string text;
  std::uint64_t latency_ms = 0;
  // A client's output brought bytes after the client had ended and was still held open when it
  // was read for the last time, so the text may lack its end. Written as "may_be_incomplete": true only then; an answer read whole keeps
  // the four members alone.
  bool may_be_incomplete = false;
  core::json::Value to_json() const;
};

// How exchanges reach the network and tell the time. Production uses the defaults; tests send
// the official host names to stand-in servers (connect-to and a test CA) and move the clock.
struct Transport {
  desktop_http::ClientOptions options;
  core::Clock* clock = nullptr;  // none: the system clock
};

using Headers = std::vector<std::pair<std::string, core::SecretString>>;

// No proxy, no redirects, no retries (each request turns the proxy off).
[[nodiscard]] Result<std::shared_ptr<desktop_http::Client>> client(const Transport& transport);
[[nodiscard]] Result<Headers> headers(const Snapshot& snapshot);
[[nodiscard]] Result<core::SecretBytes> inference_body(const config::CheckedConfiguration& c,
                                                       const ApprovedPrompt& prompt);
// 256 + body + URL + (name + value + 4) per header the request names.
[[nodiscard]] std::size_t request_accounted_bytes(const desktop_http::Request& request);
[[nodiscard]] Error transport_error(const desktop_http::Result& result);

// Reads one JSON answer within the wire budget, `accounted` bytes of which are already spent.
class BoundedJson final : public desktop_http::Handler {
 public:
  explicit BoundedJson(std::size_t accounted) : accounted_(accounted) {}
  desktop_http::Step on_head(const desktop_http::Head& head) override;
  desktop_http::Step on_data(std::span<const std::uint8_t> chunk) override;
  // The value and the new accounted total, once the exchange has ended with `result`.
  [[nodiscard]] Result<std::pair<core::json::Value, std::size_t>> finish(
      const desktop_http::Result& result);

 private:
  std::size_t accounted_;
  std::size_t allowed_ = 0;
  std::optional<Error> error_;
  core::SecretBytes body_;
};

// Runs `work` with a stop flag for its exchange. Before the work and at least every 25 ms while
// it runs, in this order: the cancellation raised (kind 8), the snapshot dead or the freshness
// check false (kind 9; the check is not asked when the snapshot is dead), the deadline passed
// (kind 7); the first failure raises the stop flag and is the answer. A limit of zero or above
// 120 s fails at once with kind 7.
[[nodiscard]] Status guarded(const Cancellation& cancellation, const Snapshot& snapshot,
                             const Fresh& fresh, std::chrono::milliseconds limit,
                             const Transport& transport,
                             const std::function<Status(const core::CancelFlag& stop)>& work);

// The answer text of an Anthropic message or a chat completion (one choice), control
// characters but tab and line feed removed; at most 65,536 bytes, not blank.
[[nodiscard]] Result<std::string> assistant_text(config::Provider provider,
                                                 const core::json::Value& value);

// One inference: POST {endpoint}/messages (Anthropic) or {endpoint}/chat/completions, 120 s.
[[nodiscard]] Result<std::string> infer_at(const Transport& transport, const Snapshot& snapshot,
                                           const ApprovedPrompt& prompt,
                                           const Cancellation& cancellation, const Fresh& fresh);

// The provider's models, sorted by id and without repeats; at most 16 pages, 4,096 models, 30 s.
[[nodiscard]] Result<std::vector<Model>> discover_at(const Transport& transport,
                                                     const Snapshot& snapshot,
                                                     const Cancellation& cancellation,
                                                     const Fresh& fresh);

}  // namespace personal_ai::http
