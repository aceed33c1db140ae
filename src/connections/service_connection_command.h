// `desktop_service_connection`, the one command behind the connections panel's outside-service
// connections. Ten operations: "status" and "list" (probe the saved connection), "load" (show
// what is saved), "connect" (a pasted provider token) and "oauth" (the Google Drive browser
// sign-in), "disconnect", "cancel", and the confirmed changes "create", "update", "delete".
//
// Each connection is one credential-store item named by the service origin, the signed-in user
// and the source; work on an item holds its lock file. Connect and oauth are single-flight
// (CONNECT_BUSY) and save only when nothing overtook them: no account change, and no disconnect
// or cancel (REVISION) since they began; the saved secret is read back before the save stands.
//
//   service_connections::ConnectionEnv env{...};
//   auto receipt = QS_TRY(service_connections::desktop_service_connection(env, args));
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "connections/client_connections.h"
#include "connections/service_connections.h"
#include "connections/service_oauth.h"
#include "connections/service_probes.h"
#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"
#include "platform/credential_store.h"
#include "platform/dialogs.h"

namespace service_connections {

inline std::atomic<bool> CONNECT_BUSY{false};
inline std::atomic<std::uint64_t> REVISION{0};

inline constexpr std::string_view kLockFolder = "service-connection-locks";
inline constexpr std::string_view kBadToken = "Enter only the provider token, up to 8 KiB.";

// The application's setting of where outside-service requests connect (a shared state object).
struct OutsideSettings {
  desktop_http::ClientOptions options;
};

struct ConnectionEnv {
  client_connections::ServiceClient* client = nullptr;
  std::string app_id;
  std::function<core::Result<std::filesystem::path>()> data_folder;
  platform::CredentialStore* store = nullptr;
  platform::Dialogs* dialogs = nullptr;
  std::optional<platform::CallingWindow> parent;
  std::function<void(std::function<void()>)> spawn_blocking;
  Outside outside;
  service_oauth::Env oauth;
};

struct ConnectionArgs {
  std::string window_label;
  std::string origin;
  Configuration configuration;
  std::string operation;
  std::optional<Mutation> payload;
};

// The token a user entered in the hidden-text dialog, trimmed of trailing line breaks; none
// when the user cancelled either dialog. Blocking.
[[nodiscard]] core::Result<std::optional<core::SecretString>> token_entry(
    platform::Dialogs& dialogs, const std::optional<platform::CallingWindow>& parent,
    std::string_view endpoint);

// Trailing line feeds and carriage returns removed; then 8 to 8,192 bytes of the token alphabet
// with at most two "=" at the end. The sentence otherwise.
[[nodiscard]] core::Result<core::SecretString> accept_token(core::SecretString text);

[[nodiscard]] core::Result<core::json::Value> desktop_service_connection(
    const ConnectionEnv& env, const ConnectionArgs& args);

}  // namespace service_connections
