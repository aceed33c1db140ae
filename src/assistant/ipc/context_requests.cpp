/*
 * Tries the variants of an action one after another and hands the first match to the module that
 * carries it out. The handler's result, answer or error, goes back unchanged, so nothing is
 * retried or reworded here.
 */
#include "assistant/ipc/context_requests.h"

#include "assistant/ipc/context_command.h"
#include "assistant/ipc/context_consent_ipc.h"
#include "assistant/ipc/context_policy_ipc.h"
#include "assistant/ipc/context_proposal_ipc.h"
#include "assistant/ipc/context_request_review.h"
#include "assistant/ipc/context_result_ipc.h"

namespace terminal::ipc {

core::Result<core::json::Value> request_action(const ContextEnv& env,
                                               const platform::CallingWindow& window,
                                               const SessionReference& reference,
                                               const ContextAction& action) {
  using A = ContextAction;
  // Review takes a whole request where the other branches take a ticket: the ticket only comes
  // into being with the review's answer.
  if (auto* a = action.as<A::ReviewInference>()) return request_review::review(env, reference, a->request);
  if (auto* a = action.as<A::CancelInferenceReview>())
    return request_review::cancel(env, reference, a->ticket);
  // The three consent branches share one entry point, told apart by the verb, and they alone pass
  // the calling window on.
  if (auto* a = action.as<A::AcknowledgeInferenceReview>())
    return request_consent::run(env, window, reference, a->ticket, "acknowledge");
  if (auto* a = action.as<A::ReadInferenceConsent>())
    return request_consent::run(env, window, reference, a->ticket, "read");
  if (auto* a = action.as<A::RevokeInferenceConsent>())
    return request_consent::run(env, window, reference, a->ticket, "revoke");
  if (auto* a = action.as<A::CheckInferencePolicy>())
    return request_policy::run(env, reference, a->ticket);
  if (auto* a = action.as<A::ReadInferenceResult>())
    return request_result::read(env, reference, a->ticket);
  if (auto* a = action.as<A::PrepareInferenceProposal>())
    return request_proposal::prepare(env, reference, a->ticket, a->selection);
  // Reached when none of the eight variants matched, so a misrouted action ends in an error.
  return core::fail("This AI request action is not available in this build.");
}

}  // namespace terminal::ipc
