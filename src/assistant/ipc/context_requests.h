// The request actions of `terminal_context`: review and cancel of the one retained AI request,
// its acknowledgement and consent record, its policy check, the completed result and the
// proposal staged from it. Each runs in its own module; this routes the action to it.
#pragma once

#include "assistant/ipc/context_action.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/calling_window.h"
#include "terminal_ipc/arguments.h"

namespace terminal::ipc {

struct ContextEnv;

// One of the eight request actions (review_inference ... prepare_inference_proposal), already
// validated; its handler's answer or sentence.
[[nodiscard]] core::Result<core::json::Value> request_action(const ContextEnv& env,
                                                             const platform::CallingWindow& window,
                                                             const SessionReference& reference,
                                                             const ContextAction& action);

}  // namespace terminal::ipc
