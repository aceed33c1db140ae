// The workspace's provider registry fetched from the hosted service: a request for an AI
// destination (provider, model, capability) turned into a `SelectedProfile`, a saved selection
// checked against the current registry before it is used again, and the binding of a
// provider-credential operation to the signed-in user, the workspace and the provider.
//
// All three block on the network: call them from a command body (it runs on the network pool)
// and pass the call's cancel flag. Nothing is cached; every call fetches afresh.
//
//   auto chosen = QS_TRY(terminal_provider::selected_profile(client, origin, scope, "p", "m",
//                                                            "json", &call.cancel));
//   QS_TRY(terminal_provider::recheck_selected(client, origin, scope, saved, &call.cancel));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/runtime.h"
#include "desktop/desktop_api.h"
#include "identity/terminal_identity.h"
#include "provider/terminal_provider.h"

namespace terminal_provider {

using terminal_identity::Scope;

inline constexpr std::uint64_t kRegistryReplyLimit = 65'536;

inline constexpr std::string_view kSavedSelectionInvalid = "Saved provider selection invalid.";
inline constexpr std::string_view kDestinationChanged =
    "AI destination changed. Save a new local review.";
inline constexpr std::string_view kPermissionChanged =
    "Provider account or workspace permission changed. Refresh and retry.";

// What a provider-credential operation is bound to; in memory only.
struct CredentialBinding {
  std::string user_id;
  std::string kind;
  std::string endpoint;
  std::string upstream;
  std::uint64_t registry_generation = 0;
  std::uint64_t account_generation = 0;  // read before the work and found unchanged after it
};

// Fetches "{scope path}/providers" (at most 64 KiB), reads it strictly and selects from it; the
// selection holds only the chosen model.
[[nodiscard]] core::Result<SelectedProfile> selected_profile(
    desktop_api::DesktopApiClient& client, std::string_view origin, const Scope& scope,
    std::string_view provider_id, std::string_view model_id, std::string_view capability,
    const core::CancelFlag* cancel = nullptr);

// Selects the saved destination again; any difference, a new registry generation included, is
// "AI destination changed. Save a new local review.".
[[nodiscard]] core::Result<SelectedProfile> recheck_selected(
    desktop_api::DesktopApiClient& client, std::string_view origin, const Scope& scope,
    const SelectedProfile& saved, const core::CancelFlag* cancel = nullptr);

// The selection, the signed-in user and the workspace document, with the account generation
// unchanged throughout. `require_role`: the workspace role must be "owner" or "requester".
[[nodiscard]] core::Result<CredentialBinding> credential_binding(
    desktop_api::DesktopApiClient& client, std::string_view origin, const Scope& scope,
    std::string_view provider_id, std::string_view model_id, std::string_view capability,
    bool require_role, const core::CancelFlag* cancel = nullptr);

}  // namespace terminal_provider
