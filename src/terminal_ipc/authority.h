// The authority checks of the terminal commands: before a terminal is started, attached or
// recorded, and before stored recordings are read, the hosted service confirms that the
// signed-in account may act for a session reference. The workspace must be the caller's, the
// device this machine's active enrolled device with this application's key, and the session
// registered to that device and owner.
//
//   terminal::ipc::AuthorityContext context{.identity = env, .authorities = authorities};
//   auto [binding, writable] = QS_TRY(terminal::ipc::authority_mode(context, reference,
//                                                                   terminal::ipc::KeyMode::local));
//   auto read = QS_TRY(terminal::ipc::local_read_authority(context, reference));
//   if (read.local_offline) ...   // the service could not be reached
//
// Every successful online check remembers its binding in the client's local recording
// authorities, so that recordings of the session stay readable while the service cannot be
// reached. The checks block (service requests, key loads): call them from a command's task.
#pragma once

#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "desktop/desktop_api.h"
#include "desktop/local_authorities.h"
#include "identity/terminal_identity.h"
#include "terminal/records.h"
#include "terminal_ipc/arguments.h"

namespace terminal::ipc {

inline constexpr std::string_view kDeviceUnavailable = "Registered device unavailable.";
inline constexpr std::string_view kSessionUnavailable = "Registered session unavailable.";
inline constexpr std::string_view kBindingMismatch =
    "Terminal account, scope or device binding mismatch.";

// The remembered local recording authorities of the signed-in account.
using LocalAuthorities = desktop_api::LocalAuthorities<Binding>;

// What the checks use: the service client, the application identifier, the device-key vault
// and the runtime (inside `identity`), and the remembered authorities of the same client.
struct AuthorityContext {
  terminal_identity::Environment identity;
  LocalAuthorities& authorities;
};

// Which device-key loader the check uses: `local` creates a missing key, `existing` fails.
enum class KeyMode { local, existing };

struct Authority {
  Binding binding;
  bool writable = false;  // the workspace role is "owner" or "requester"
};

struct ReadAuthority {
  Binding binding;
  bool local_offline = false;  // the binding came from the remembered authority
};

// True when the record's schema_version is the JSON integer 1 and its tenant_id and
// workspace_id are JSON strings equal to the reference's scope. Anything missing fails.
[[nodiscard]] bool record_in_scope(const Json& record, const SessionReference& reference);

// The online check: validation, the account generation, the device key of the mode, then the
// workspace, "/devices" and "/sessions" of the scope path, one after another. Sentences of
// the callees pass through unchanged; otherwise "Registered device unavailable.",
// "Registered session unavailable." or "Terminal account, scope or device binding mismatch.".
[[nodiscard]] core::Result<Authority> authority_mode(const AuthorityContext& context,
                                                     const SessionReference& reference,
                                                     KeyMode mode);
// authority_mode in the existing-key mode: never creates a device key.
[[nodiscard]] core::Result<Authority> authority_existing(const AuthorityContext& context,
                                                         const SessionReference& reference);

// True for a failure of the service client that received no answer at all (no connection, no
// response head). Only such a failure lets a recording read fall back to the remembered
// authority: an answer that arrived, however broken, is never overridden.
[[nodiscard]] bool unreachable(std::string_view sentence);

// The read authority of the recording commands: the online check in the local mode, and only
// when the service could not be reached, the remembered binding of the session (whose
// sentence then replaces the network one).
// `mode` names the device-key loader of the online check (the AI context commands never
// create a key).
[[nodiscard]] core::Result<ReadAuthority> local_read_authority(const AuthorityContext& context,
                                                               const SessionReference& reference,
                                                               KeyMode mode = KeyMode::local);

}  // namespace terminal::ipc
