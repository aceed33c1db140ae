// The consent actions over the one retained AI request: the person acknowledges the exact
// request in a native dialog and the device-signed consent is recorded with the hosted
// service; the service's record of it can be read back or revoked while the request is
// retained.
//
//   auto outcome = QS_TRY(request_consent::run(env, window, reference, ticket, "acknowledge"));
//   // {"review_id", "generation", "state", "consent_id", "expires_at", "egress_authorized",
//   //  "upstream_verified"}
//
// Before and after the dialog the account and role, the AI destination, the evidence and the
// diagnosis attempt are checked again, so a change while the dialog was open stops the
// acknowledgement before anything is signed. A service request that fails answers the state
// "uncertain" rather than an error: the acknowledgement stays with the retained request.
#pragma once

#include <string_view>

#include "assistant/ipc/context_action.h"
#include "assistant/request/context_request_ownership.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/calling_window.h"
#include "terminal_ipc/arguments.h"

namespace terminal::ipc {

struct ContextEnv;

namespace request_consent {

inline constexpr std::string_view kConsentIdentityInvalid = "Original consent identity invalid.";
inline constexpr std::string_view kActionInvalid = "Native consent action invalid.";
inline constexpr std::string_view kProofEncoding = "Consent proof encoding failed.";
inline constexpr std::string_view kOutcomeEncoding = "Consent outcome encoding failed.";
inline constexpr std::string_view kRequesterRequired = "Current requester access is required.";
inline constexpr std::string_view kPermissionsChanged = "Request account or permissions changed.";
inline constexpr std::string_view kDialogFailed = "Native acknowledgement dialog failed.";
inline constexpr std::string_view kSigningAccountChanged = "Consent signing account changed.";
inline constexpr std::string_view kClockUnavailable = "Consent clock unavailable.";
inline constexpr std::string_view kLiveWorkerFailed = "Live source worker failed.";
inline constexpr std::string_view kSourceWorkerFailed = "Original source worker failed.";
inline constexpr std::string_view kDialogTitle = "Acknowledge AI request";
inline constexpr std::uint64_t kReplyLimit = 65'536;

// `mode`: "acknowledge", "read" or "revoke".
[[nodiscard]] core::Result<core::json::Value> run(const ContextEnv& env,
                                                  const platform::CallingWindow& window,
                                                  const SessionReference& reference,
                                                  const ReviewTicket& ticket,
                                                  std::string_view mode);

// Re-checks the request against the live terminal (a live capture) or the stores (a saved
// context) and gives it back.
[[nodiscard]] core::Result<context_request_ownership::NativeReviewedRequest> sources(
    context_request_ownership::NativeReviewedRequest request, const ContextEnv& env,
    const SessionReference& reference);

}  // namespace request_consent
}  // namespace terminal::ipc
