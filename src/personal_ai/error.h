// The one failure of personal-AI work: a fixed sentence, shown as it stands, and a kind code the
// callers branch on but never show.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace personal_ai {

enum class Kind : std::uint8_t {
  invalid = 0,            // a configuration, scope or key that fails its check
  not_saved = 1,          // no saved connection or key
  no_model = 2,           // no model chosen
  unreachable = 3,        // provider offline or unreachable
  model_unavailable = 4,  // the provider does not know the model
  credentials = 5,        // key refused, or the official client is signed out
  rate_limited = 6,
  timed_out = 7,
  cancelled = 8,
  changed = 9,      // selection or connection changed
  size_limit = 10,  // request or answer too large
  unusable = 11,    // no usable plain-text answer
  keychain = 12,    // the credential store failed
  client = 13,      // official client missing, unsupported or misbehaving
};

struct Error {
  Kind kind;
  std::string sentence;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline constexpr std::string_view kInvalid =
    "Choose an exact model and an official provider or loopback local endpoint.";
inline constexpr std::string_view kNotSaved = "Save this provider connection and API key first.";
inline constexpr std::string_view kNoModel =
    "Discover or enter an exact model before sending analysis.";
inline constexpr std::string_view kUnreachable = "AI service is offline or unreachable.";
inline constexpr std::string_view kModelUnavailable =
    "The selected model is unavailable. Refresh models or enter an exact available model.";
inline constexpr std::string_view kCredentials = "AI credentials were rejected. Save a valid key.";
inline constexpr std::string_view kRateLimited =
    "AI service rate limit reached. Retry explicitly later.";
inline constexpr std::string_view kTimedOut =
    "AI request timed out. Remote processing may have started.";
inline constexpr std::string_view kCancelled =
    "AI request cancelled. Remote processing may have started.";
inline constexpr std::string_view kChanged =
    "Connection or terminal selection changed. Prepare a fresh preview.";
inline constexpr std::string_view kSizeLimit = "AI request or response exceeded its size limit.";
inline constexpr std::string_view kUnusable = "AI returned no usable plain text response.";
// Not the vault's own "OS credential store locked or unavailable.": that one never reaches
// callers of this subsystem.
inline constexpr std::string_view kKeychain = "OS credential store is locked or unavailable.";

inline constexpr std::string_view kCodexUnsupported =
    "Embedded Codex requires verified official client 0.163.0. Install a supported client or "
    "open Codex in Connections.";

inline std::unexpected<Error> fail(Kind kind, std::string_view sentence) {
  return std::unexpected(Error{kind, std::string(sentence)});
}

// The usual sentence of a kind (kinds 5 and 13 have further sentences of their own).
std::unexpected<Error> fail(Kind kind);

}  // namespace personal_ai
