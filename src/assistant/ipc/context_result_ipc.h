// Reading back the completed diagnosis of the retained AI request: after proving once more
// that the requester, the AI destination and every evidence source are what the diagnosis was
// built on, the bound answer is handed over as copy-only data for display.
//
//   auto answer = QS_TRY(request_result::read(env, reference, ticket));
//
// One read runs at a time in the process; the workspace key lives only in the two workers and
// between them.
#pragma once

#include <string_view>

#include "assistant/ipc/context_action.h"
#include "assistant/ipc/context_request_common.h"
#include "core/json.h"
#include "core/result.h"
#include "terminal_ipc/arguments.h"

namespace terminal::ipc {

struct ContextEnv;

namespace request_result {

inline constexpr std::string_view kReadRunning =
    "Another completed response read is still finishing.";
inline constexpr std::string_view kRequesterChanged =
    "Completed diagnosis requester access changed.";
inline constexpr std::string_view kKeyWorker = "Completed diagnosis key worker unavailable.";
inline constexpr std::string_view kSourceWorker = "Completed diagnosis source worker unavailable.";

// The single-flight guard of the read (its workers hold clones).
[[nodiscard]] core::Result<request_common::FlightLease> acquire_lease();

[[nodiscard]] core::Result<core::json::Value> read(const ContextEnv& env,
                                                   const SessionReference& reference,
                                                   const ReviewTicket& ticket);

}  // namespace request_result
}  // namespace terminal::ipc
