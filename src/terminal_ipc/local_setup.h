// The local AI setup of a terminal: registering the app's own local model runtime as a provider
// profile of the workspace and binding an app-owned local terminal to it, and reading back
// what is set up (`prepare_local_ai_setup`, `read_local_ai_setup`).
//
//   auto binding = QS_TRY(local_setup::owner(context, reference, attachment_id));
//   auto answer = local_setup::run(context, reference, attachment_id, /*prepare=*/true);
//
// Local AI validation is off in this build: `owner` ends every call after the online authority
// check with "Local AI validation is not configured in this build.", so nothing further is read
// from or written to the hosted service, and the live start and review actions end there too.
#pragma once

#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "terminal_ipc/authority.h"

namespace terminal::ipc::local_setup {

inline constexpr std::string_view kNotConfigured =
    "Local AI validation is not configured in this build.";

// The online binding: the authority check of the reference against the hosted service.
[[nodiscard]] core::Result<Binding> owner(const AuthorityContext& context,
                                          const SessionReference& reference,
                                          std::string_view attachment_id);

[[nodiscard]] core::Result<core::json::Value> run(const AuthorityContext& context,
                                                  const SessionReference& reference,
                                                  std::string_view attachment_id, bool prepare);

}  // namespace terminal::ipc::local_setup
