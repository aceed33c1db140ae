// The workspace's AI provider registry as the hosted service returns it, and the pick of one
// provider, one model and one capability out of it (`SelectedProfile`, the destination of an AI
// request). Everything here is pure: no input or output, no shared state.
//
//   auto registry = QS_TRY(terminal_provider::Registry::read(reply));
//   auto chosen = QS_TRY(terminal_provider::Registry::select(registry, "p", "m", "json"));
//   if (!terminal_provider::SelectedProfile::valid(saved)) ...
//
// JSON forms: objects with exactly the declared keys (only `router_endpoint_slug` may be left
// out, and never null), or the positional arrays of the values in declared order. Writers emit
// the keys in declared order; the compact text is digested by the records that embed a
// selection, so the order is part of the format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/url.h"

namespace terminal_provider {

using Value = core::json::Value;

inline constexpr std::string_view kInvalidRegistry = "Invalid provider registry.";
inline constexpr std::string_view kInvalidEndpoint = "Invalid provider endpoint.";
inline constexpr std::string_view kInvalidPin = "Invalid router endpoint pin.";
inline constexpr std::string_view kInvalidModel = "Invalid provider model.";
inline constexpr std::string_view kInvalidUpstream = "Invalid provider upstream.";
inline constexpr std::string_view kNotConfigured =
    "Provider or model is not configured for this workspace.";
inline constexpr std::string_view kUnsupportedCapability =
    "Requested model capability is not supported.";

// The router service's fixed API base; an "openrouter" endpoint must be exactly this text.
inline constexpr std::string_view kRouterBase = "https://openrouter.ai/api/v1";
static_assert(kRouterBase.size() == 28);

inline constexpr std::uint64_t kMaxGeneration = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr std::size_t kMaxProfiles = 16;
inline constexpr std::size_t kMaxModels = 32;

struct Capabilities {
  bool stream = false;
  bool json = false;
  bool tools = false;

  [[nodiscard]] static core::Result<Capabilities> read(const Value& value);
  Value to_json() const;
  bool operator==(const Capabilities&) const = default;
};

struct Model {
  std::string model_id;
  std::string upstream;
  Capabilities capabilities;
  std::optional<std::string> router_endpoint_slug;

  [[nodiscard]] static core::Result<Model> read(const Value& value);
  Value to_json() const;
  bool operator==(const Model&) const = default;
};

struct Profile {
  std::uint32_t schema_version = 0;
  std::string provider_id;
  std::string kind;
  std::string label;
  std::string endpoint;
  std::vector<Model> models;

  [[nodiscard]] static core::Result<Profile> read(const Value& value);
  Value to_json() const;
  bool operator==(const Profile&) const = default;
};

// The chosen profile and model: views into the registry they were selected from.
struct Selection {
  const Profile* profile;
  const Model* model;
};

struct Registry {
  std::vector<Profile> providers;
  std::uint64_t generation = 0;

  [[nodiscard]] static core::Result<Registry> read(const Value& value);
  Value to_json() const;
  bool operator==(const Registry&) const = default;

  // The first rule the registry breaks, as its sentence.
  [[nodiscard]] static core::Status validate(const Registry& registry);
  // Validates the whole registry, then finds the profile and model and checks the capability.
  [[nodiscard]] static core::Result<Selection> select(const Registry& registry,
                                                      std::string_view provider_id,
                                                      std::string_view model_id,
                                                      std::string_view capability);
};

struct SelectedProfile {
  Profile profile;  // holds exactly the chosen model
  std::uint64_t registry_generation = 0;
  std::string capability;  // "json", "tools" or "stream"

  [[nodiscard]] static core::Result<SelectedProfile> read(const Value& value);
  [[nodiscard]] static core::Result<SelectedProfile> read_text(std::string_view text);
  Value to_json() const;
  std::string to_text() const;  // compact
  bool operator==(const SelectedProfile&) const = default;

  // Whether the saved selection still stands on its own: one model, and a one-profile registry
  // made of it yields the same selection.
  [[nodiscard]] static bool valid(const SelectedProfile& selection);
};

// A provider endpoint or upstream: at most 512 bytes, no backslash, an absolute http or https
// URL without user name, password, query or fragment. Refusal: "Invalid provider endpoint.".
[[nodiscard]] core::Result<core::url::Url> endpoint(std::string_view text);

// The endpoint rule of a profile's kind, applied after `endpoint` accepted the text.
[[nodiscard]] bool endpoint_fits_kind(std::string_view kind, std::string_view text,
                                      const core::url::Url& parsed);

// A model id: 1 to 128 bytes, an ASCII letter or digit first, then letters, digits and "-./:_".
// The same rule holds for the model a provider reports back.
[[nodiscard]] bool valid_model_id(std::string_view id);

// A router endpoint pin: 1 to 128 bytes of letters, digits and "-./_", first byte a letter or
// digit, no trailing "/", no "//", no "." or ".." segment.
[[nodiscard]] bool valid_router_pin(std::string_view text);

}  // namespace terminal_provider
