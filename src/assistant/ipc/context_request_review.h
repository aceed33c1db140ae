// Reviewing a question over a saved, destination-bound context into the one retained AI
// request of the process, and releasing it again.
//
//   auto answer = QS_TRY(request_review::review(env, reference, request));
//   // {"review": the exact request, "ticket": {"review_id", "generation"}, "lifetime_seconds": 120}
//   auto released = QS_TRY(request_review::cancel(env, reference, ticket));  // {"released": bool}
//
// A review clears whatever was retained before, then loads the saved context, re-checks its AI
// destination against the provider registry, fetches the graph facts, builds the request over
// the stores on the blocking pool, re-checks authority and destination and retains the request
// for 120 seconds. Nothing is sent anywhere. One review runs at a time in the process.
#pragma once

#include <memory>

#include "assistant/ipc/context_action.h"
#include "assistant/request/context_inference_review.h"
#include "core/json.h"
#include "core/result.h"
#include "terminal_ipc/arguments.h"

namespace terminal::ipc {

struct ContextEnv;

namespace request_review {

inline constexpr std::string_view kReviewRunning = "A local request review is already running.";
inline constexpr std::string_view kSaveDestination =
    "Save an AI destination before reviewing a request.";
inline constexpr std::string_view kAccountChangedDuringReview =
    "Context account or session changed during review.";
inline constexpr std::string_view kDestinationChangedDuringReview =
    "AI destination or account changed during review.";

// The single-flight guard: shared, cloned into every worker a review starts, so the flag stays
// set until the review and all its workers have ended, even when the call was abandoned.
class RequestReviewLease {
 public:
  [[nodiscard]] static core::Result<RequestReviewLease> acquire();

 private:
  struct Flag;
  explicit RequestReviewLease(std::shared_ptr<Flag> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<Flag> flag_;
};

[[nodiscard]] core::Result<core::json::Value> review(const ContextEnv& env,
                                                     const SessionReference& reference,
                                                     context_inference::ReviewRequest request);

// No network: the remembered binding of the session and the owner's cancel.
[[nodiscard]] core::Result<core::json::Value> cancel(const ContextEnv& env,
                                                     const SessionReference& reference,
                                                     const ReviewTicket& ticket);

}  // namespace request_review
}  // namespace terminal::ipc
