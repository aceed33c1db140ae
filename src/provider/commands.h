// The provider commands of the web application. `terminal_provider_status` reports whether a
// provider key is stored for the selected provider, model and capability, and the registry
// generation the other provider commands take back. No reply ever authorizes a provider
// request: `request_authorized` is always false.
//
// The body runs on the network pool (it fetches the registry and the binding); the keychain
// work runs on the blocking pool under VAULT_LOCK and the item's lock file.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "desktop/desktop_api.h"
#include "identity/terminal_identity.h"
#include "platform/credential_store.h"

namespace terminal_provider {

inline constexpr std::string_view kStatusRequiresMain = "Provider status requires the main window.";
inline constexpr std::string_view kStorageUnavailable = "Credential storage unavailable.";
inline constexpr std::string_view kWorkerFailed = "Credential worker failed.";

// What the provider commands use besides their arguments.
struct ProviderContext {
  desktop_api::DesktopApiClient* client = nullptr;
  std::string app_id;  // the bundle identifier; names the keys' credential service
  std::function<core::Result<std::filesystem::path>()> data_folder;
  platform::CredentialStore* store = nullptr;
  // Runs work on the blocking pool. A task that is dropped or throws counts as not completed.
  std::function<void(std::function<void()>)> spawn_blocking;
  const core::CancelFlag* cancel = nullptr;
};

struct SelectionArgs {
  std::string window_label;
  std::string origin;
  terminal_identity::Scope scope;
  std::string provider_id;
  std::string model_id;
  std::string capability;
};

// {credential_state: "available" | "missing" | "not_required", registry_generation,
//  request_authorized: false}
[[nodiscard]] core::Result<core::json::Value> terminal_provider_status(
    const ProviderContext& context, const SelectionArgs& args);

}  // namespace terminal_provider
