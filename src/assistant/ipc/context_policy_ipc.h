// Checking the acknowledged, retained AI request against the signed workspace policy: the
// signed consent goes to the hosted service's provider policy route and its reply is evaluated
// locally. Everything the answer depends on (requester, attempt, destination, evidence,
// signing account, synchronised policy, session target) is verified before and after the
// service call; "deny" is an answer, not a failure.
//
//   auto outcome = QS_TRY(request_policy::run(env, reference, ticket));
//   // {"review_id", "generation", "consent_id", "state": "allow" | "deny", "expires_at", ...}
#pragma once

#include <string_view>

#include "assistant/ipc/context_action.h"
#include "assistant/ipc/context_request_common.h"
#include "core/json.h"
#include "core/result.h"
#include "terminal_ipc/arguments.h"

namespace terminal::ipc {

struct ContextEnv;

namespace request_policy {

inline constexpr std::string_view kCheckRunning = "Another policy check is running.";
inline constexpr std::string_view kRequesterChanged = "Original requester access changed.";
inline constexpr std::string_view kSourceWorker = "Original policy source worker failed.";
inline constexpr std::string_view kSigningAccountChanged = "Policy signing account changed.";
inline constexpr std::string_view kPolicyUnavailable =
    "Current signed workspace policy is unavailable.";
inline constexpr std::string_view kIdentityInvalid = "Original acknowledgement identity invalid.";
inline constexpr std::string_view kProofEncoding = "Original proof encoding failed.";
inline constexpr std::string_view kPolicyChanged = "Workspace policy changed during the check.";
inline constexpr std::string_view kTargetChanged = "Session target changed during the check.";
inline constexpr std::string_view kClockUnavailable = "Policy clock unavailable.";
inline constexpr std::string_view kReceiptEncoding = "Policy display receipt encoding failed.";
inline constexpr std::uint64_t kReplyLimit = 131'072;
inline constexpr std::uint64_t kTargetLimit = 65'536;

// The single-flight guard of the check (its workers hold clones).
[[nodiscard]] core::Result<request_common::FlightLease> acquire_lease();

[[nodiscard]] core::Result<core::json::Value> run(const ContextEnv& env,
                                                  const SessionReference& reference,
                                                  const ReviewTicket& ticket);

}  // namespace request_policy
}  // namespace terminal::ipc
