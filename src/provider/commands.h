// The provider commands of the web application. `terminal_provider_status` reports whether a
// provider key is stored for the selected provider, model and capability, and the registry
// generation the other provider commands take back; `terminal_provider_inspect` asks the local
// Ollama service of an "ollama" profile what the model reports; `terminal_provider_credential`
// imports a key from a private file chosen in a native dialog, or removes the stored key after
// a native confirmation. No reply ever authorizes a provider request: `request_authorized` is
// always false.
//
// The bodies run on the network pool (they fetch the registry and the binding, and the
// inspection talks to the local service); the keychain work and the dialogs run on the blocking
// pool, the keychain work under VAULT_LOCK and the item's lock file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <functional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "desktop/desktop_api.h"
#include "identity/terminal_identity.h"
#include "platform/calling_window.h"
#include "platform/credential_store.h"
#include "platform/dialogs.h"

namespace terminal_provider {

inline constexpr std::string_view kStatusRequiresMain = "Provider status requires the main window.";
inline constexpr std::string_view kStorageUnavailable = "Credential storage unavailable.";
inline constexpr std::string_view kWorkerFailed = "Credential worker failed.";
inline constexpr std::string_view kInspectRequiresMain =
    "Model inspection requires the main window.";
inline constexpr std::string_view kSelectOllama = "Refresh and select a configured Ollama model.";
inline constexpr std::string_view kInspectionMoved =
    "Account, workspace or provider changed. Refresh and inspect again.";
inline constexpr std::string_view kCredentialRequiresMain =
    "Provider credentials require the main window.";
inline constexpr std::string_view kInvalidOperation = "Invalid credential operation.";
inline constexpr std::string_view kDialogOpen = "Finish the current credential dialog first.";
inline constexpr std::string_view kRegistryChanged = "Provider registry changed. Refresh and retry.";
inline constexpr std::string_view kOllamaNoKey = "Ollama does not require a provider key.";
inline constexpr std::string_view kDialogFailed = "Credential dialog failed.";
inline constexpr std::string_view kChooseLocalFile = "Choose a local private key file.";
inline constexpr std::string_view kSelectionMoved =
    "Provider selection or account changed. Refresh and retry.";
inline constexpr std::string_view kSessionMovedAfterChange =
    "Provider account session changed. No provider request is authorized.";

// One credential dialog per process: held from the start of a credential command to its end.
inline std::atomic<bool> CREDENTIAL_DIALOG{false};
class DialogGuard {
 public:
  [[nodiscard]] static core::Result<DialogGuard> acquire();
  DialogGuard(DialogGuard&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  DialogGuard& operator=(DialogGuard&&) = delete;
  ~DialogGuard();

 private:
  DialogGuard() : held_(true) {}
  bool held_;
};

// What the provider commands use besides their arguments.
struct ProviderContext {
  desktop_api::DesktopApiClient* client = nullptr;
  std::string app_id;  // the bundle identifier; names the keys' credential service
  std::function<core::Result<std::filesystem::path>()> data_folder;
  platform::CredentialStore* store = nullptr;
  // Runs work on the blocking pool. A task that is dropped or throws counts as not completed.
  std::function<void(std::function<void()>)> spawn_blocking;
  const core::CancelFlag* cancel = nullptr;
  platform::Dialogs* dialogs = nullptr;  // the credential command's native dialogs
  std::optional<platform::CallingWindow> parent;  // the dialogs' parent window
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

// {registry_generation, reported_capabilities, remote_model_reported, upstream_verified: false,
//  request_authorized: false}
[[nodiscard]] core::Result<core::json::Value> terminal_provider_inspect(
    const ProviderContext& context, const SelectionArgs& args, std::uint64_t registry_generation);

// `operation`: "import" or "remove".
// {action: "imported" | "removed" | "cancelled", credential_state: "available" | "missing" |
//  "unchanged", registry_generation, request_authorized: false}
[[nodiscard]] core::Result<core::json::Value> terminal_provider_credential(
    const ProviderContext& context, const SelectionArgs& args, std::uint64_t registry_generation,
    std::string_view operation);

}  // namespace terminal_provider
