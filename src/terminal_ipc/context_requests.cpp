/*
 * Answers every request action with the same failure, without looking at the environment, window,
 * reference or action it is given.
 */
#include "terminal_ipc/context_requests.h"

#include "terminal_ipc/context_command.h"

namespace terminal::ipc {

core::Result<core::json::Value> request_action(const ContextEnv&, const platform::CallingWindow&,
                                               const SessionReference&, const ContextAction&) {
  return core::fail("AI request review is not available in this build.");
}

}  // namespace terminal::ipc
