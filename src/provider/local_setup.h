// The one provider profile that points at the app-owned local runtime, and the change to a
// workspace's provider registry that adds it. The local AI setup submits the change and then
// requires the profile it reads back to equal `profile()` exactly.
//
//   auto step = QS_TRY(local_setup::preparation(registry_reply));
//   if (step) submit(core::json::write(*step));   // nothing: already present and identical
#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "provider/terminal_provider.h"

namespace terminal_provider::local_setup {

inline constexpr std::string_view kProviderId = "quillspan-local-ollama";
inline constexpr std::string_view kEmptyRegistryInvalid = "Invalid empty provider registry.";
inline constexpr std::string_view kProfileDiffers =
    "The dedicated local profile differs from the reviewed configuration. Ask the workspace "
    "owner to review it.";
inline constexpr std::string_view kCapacity = "Provider registry capacity reached.";

// The fixed local profile: "quillspan-local-ollama", kind "ollama", on 127.0.0.1:11435.
[[nodiscard]] const Profile& profile();

// Nothing when the registry already holds the fixed profile unchanged; otherwise the change
// {schema_version: 1, previous_generation (null for a never-written registry), providers}.
[[nodiscard]] core::Result<std::optional<Value>> preparation(const Value& registry);

}  // namespace terminal_provider::local_setup
