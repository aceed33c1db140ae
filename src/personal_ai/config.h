// What a personal AI connection names: the provider, the exact model and, for a model server on
// this machine, its loopback address; and the one check every connection passes before it is
// stored, looked up or used.
//
//   auto configuration = QS_TRY(personal_ai::config::Configuration::read(json));
//   auto checked = QS_TRY(personal_ai::config::Configuration::checked(std::move(configuration)));
//   checked.endpoint;   // "http://127.0.0.1:11434/v1", "https://api.openai.com/v1", ...
//
// The official endpoints are part of the credential-store account of a saved connection, so
// they never change.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "personal_ai/error.h"

namespace personal_ai::config {

// In this order: API providers, then local model servers, then official clients.
enum class Provider : std::uint8_t { openai, anthropic, xai, ollama, lmstudio, codex, grok };

inline constexpr std::array<std::string_view, 7> kProviderNames = {
    "openai", "anthropic", "xai", "ollama", "lmstudio", "codex", "grok"};

inline constexpr std::string_view kOpenAiEndpoint = "https://api.openai.com/v1";
inline constexpr std::string_view kAnthropicEndpoint = "https://api.anthropic.com/v1";
inline constexpr std::string_view kXaiEndpoint = "https://api.x.ai/v1";
inline constexpr std::string_view kOllamaDefault = "http://127.0.0.1:11434/v1";
inline constexpr std::string_view kLmStudioDefault = "http://127.0.0.1:1234/v1";
inline constexpr std::string_view kCodexEndpoint = "official-client://codex";
inline constexpr std::string_view kGrokEndpoint = "official-client://grok";

inline constexpr std::size_t kMaxModelBytes = 256;
inline constexpr std::size_t kMaxEndpointBytes = 256;

[[nodiscard]] std::string_view name(Provider provider);
[[nodiscard]] constexpr bool is_api(Provider p) { return p <= Provider::xai; }
[[nodiscard]] constexpr bool is_local(Provider p) {
  return p == Provider::ollama || p == Provider::lmstudio;
}
[[nodiscard]] constexpr bool is_client(Provider p) { return p >= Provider::codex; }

// The name as a string, or the one-member object {"name": null}; other names are refused with
// the shared unknown-variant wording.
[[nodiscard]] core::Result<Provider> read_provider(const core::json::Value& value);

struct Configuration;

struct CheckedConfiguration;

struct Configuration {
  Provider provider = Provider::openai;
  std::string model;
  std::optional<std::string> local_endpoint;

  friend bool operator==(const Configuration&, const Configuration&) = default;

  // {"provider", "model", "local_endpoint"} (the last optional, null for none), or the array
  // [provider, model] / [provider, model, local_endpoint]. Unknown and repeated members are
  // refused.
  [[nodiscard]] static core::Result<Configuration> read(const core::json::Value& value);
  // All three members, "local_endpoint" null when there is none.
  [[nodiscard]] core::json::Value to_json() const;

  // Pure: the model's rules, then the endpoint (official, or a loopback address normalised to
  // the path "/v1"). The one failure is kInvalid.
  [[nodiscard]] static Result<CheckedConfiguration> checked(Configuration configuration);
};

struct CheckedConfiguration {
  Configuration configuration;  // local servers: local_endpoint is the normalised endpoint
  std::string endpoint;
  friend bool operator==(const CheckedConfiguration&, const CheckedConfiguration&) = default;
};

}  // namespace personal_ai::config
