// The `terminal_remote_profiles` command: lists, saves and removes the remote connection
// profiles of the signed-in user in one workspace.
//
// Every call is bound to the signed-in identity and to the workspace as the hosted service
// describes it; a change of either while it runs fails it and nothing is written. Changing the
// list needs a role that may write ("owner" or "requester"), and a save needs the user's OK in
// a native dialog, preceded for a Tailscale route by a live check that its peer is online.
//
//   auto list = QS_TRY(terminal::remote_profiles(context, {.window_label = window.label(),
//                                                          .origin = origin, ...}));
//
// Runs as a command task; the Tailscale check, the dialog and the store work each run on the
// blocking pool, one after another, and are waited for.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "connections/client_connections.h"
#include "connections/secure_network.h"
#include "core/json.h"
#include "core/result.h"
#include "identity/terminal_identity.h"
#include "platform/credential_store.h"
#include "terminal/remote.h"

namespace terminal {

inline constexpr std::string_view kApprovalTitle = "Approve remote connection";

// What the command runs with; the application shell fills it.
struct RemoteProfilesContext {
  std::string app_id;  // the bundle identifier
  platform::CredentialStore* store = nullptr;
  client_connections::ServiceClient* client = nullptr;
  // Runs work on the blocking pool. A task that is dropped or throws counts as not completed.
  std::function<void(std::function<void()>)> spawn_blocking;
  // The native OK/Cancel message dialog; true for OK. Called on a blocking-pool worker.
  std::function<bool(const std::string& title, const std::string& message)> confirm;
  secure_network::Tailscale tailscale;
};

struct RemoteProfilesArgs {
  std::string window_label;
  std::string origin;
  terminal_identity::Scope scope;
  std::string operation;  // "list", "save" or "remove"
  std::optional<remote::Profile> profile;
  std::optional<std::string> id;
};

// The approval dialog's text for saving `profile`.
[[nodiscard]] std::string approval_message(const remote::Profile& profile);

// The profile list after the operation, as a JSON array of profile objects in list order.
[[nodiscard]] core::Result<core::json::Value> remote_profiles(const RemoteProfilesContext& context,
                                                              const RemoteProfilesArgs& args);

}  // namespace terminal
