// The local AI setup of a terminal: registering the app's own local model runtime as a provider
// profile of the workspace and binding an app-owned local terminal to it, and reading back
// what is set up (`prepare_local_ai_setup`, `read_local_ai_setup`).
//
//   const local_setup::Env env{.authority = context, .host = &host, .cancel = &call.cancel()};
//   auto binding = QS_TRY(local_setup::owner(env, reference, attachment_id));
//   auto answer = local_setup::run(env, reference, attachment_id, /*prepare=*/true);
//
// Local AI validation is a build setting, off in default and release builds. Off, `owner` ends
// every call after the online authority check with "Local AI validation is not configured in
// this build.", so nothing further is read from or written to the hosted service, and the live
// start and review actions end there too. On, `owner` also requires the workspace owner, the
// app-owned local shell holding the attachment and an unchanged account, and `run` registers
// the local profile and binds the session's local target at most once each, reporting them only
// when two reads of the session agree.
#pragma once

#include <string_view>

#include "core/sync.h"
#include "core/json.h"
#include "core/result.h"
#include "terminal/host.h"
#include "terminal_ipc/authority.h"

namespace terminal::ipc::local_setup {

inline constexpr std::string_view kNotConfigured =
    "Local AI validation is not configured in this build.";
inline constexpr std::string_view kNotOwner =
    "Only the current workspace owner can prepare local AI setup details.";
inline constexpr std::string_view kLocalShell = "Select an app-owned local shell.";
inline constexpr std::string_view kAccountChanged = "Setup account changed.";
inline constexpr std::string_view kProfileChanged = "Local profile changed during setup.";
inline constexpr std::string_view kOwnerChanged = "Setup owner changed.";
inline constexpr std::string_view kBindingChanged =
    "Local binding changed during setup. Read setup details again.";
inline constexpr std::string_view kModelId = "qwen2.5:14b-instruct";
inline constexpr std::string_view kCapability = "stream";
inline constexpr std::uint64_t kReadLimit = 65'536;

// Whether this build carries the local AI validation path.
[[nodiscard]] bool validation_enabled();

struct Env {
  const AuthorityContext& authority;
  session::Host* host = nullptr;              // null: "Select an app-owned local shell."
  const core::CancelFlag* cancel = nullptr;  // handed to every service request
};

// The online binding: the authority check of the reference against the hosted service, and
// (validation on) the owner, local shell and account checks.
[[nodiscard]] core::Result<Binding> owner(const Env& env, const SessionReference& reference,
                                          std::string_view attachment_id);

[[nodiscard]] core::Result<core::json::Value> run(const Env& env,
                                                  const SessionReference& reference,
                                                  std::string_view attachment_id, bool prepare);

}  // namespace terminal::ipc::local_setup
