// Turning the completed diagnosis of the retained AI request into a device-signed diagnostic
// command proposal for the person's selection. Before anything is staged the preparation proves
// again that the account and its device key, the device's enrolment, the session's accepted
// target, the AI destination, the consumed provider consent and every evidence source are what
// the diagnosis was built on; then, under the request owner's lock, the finite draft is staged
// as a proposal request and signed.
//
//   auto answer = QS_TRY(request_proposal::prepare(env, reference, ticket, selection));
//   // {"request": {...}, "signature": "<86 characters of URL-safe Base64>"}
//
// Every service call is a GET; nothing is sent for the proposal itself. One preparation runs in
// the process at a time; once it has taken its guard it runs to its end even when the command is
// abandoned, and the guard stays held until its last worker has ended.
#pragma once

#include <cstdint>
#include <string_view>

#include "assistant/ipc/context_action.h"
#include "assistant/ipc/context_request_common.h"
#include "assistant/request/context_proposal.h"
#include "assistant/request/context_request_ownership.h"
#include "core/ed25519.h"
#include "core/json.h"
#include "core/result.h"
#include "terminal_ipc/arguments.h"

namespace terminal::ipc {

struct ContextEnv;

namespace request_proposal {

inline constexpr std::string_view kPreparing = "Another diagnostic preparation is still finishing.";
inline constexpr std::string_view kRequesterChanged =
    "Diagnosis proposal requester access changed.";
inline constexpr std::string_view kKeyWorker = "Diagnosis key worker unavailable.";
inline constexpr std::string_view kAccountChanged = "Diagnosis proposal account changed.";
inline constexpr std::string_view kConsentIdentity = "Original consent identity unavailable.";
inline constexpr std::string_view kNotConsumed =
    "Read the exact consumed acknowledgement before preparing a diagnostic.";
inline constexpr std::string_view kDeviceKeyChanged = "Original enrolled device key changed.";
inline constexpr std::string_view kSessionChanged = "Diagnosis proposal session changed.";
inline constexpr std::string_view kExecutableWorker = "Diagnostic executable worker unavailable.";
inline constexpr std::string_view kInvalidClock = "Invalid clock.";
inline constexpr std::string_view kSourceWorker = "Diagnosis proposal source worker unavailable.";
inline constexpr std::string_view kController = "Diagnosis proposal controller unavailable.";
inline constexpr std::size_t kSignedBound = 65'536;

// What the staging step is handed besides the completed result and its consent.
struct StagingInputs {
  context_proposal::HumanSelection selection;
  core::json::Value target;    // the session's accepted target, as the service answered it
  core::json::Value policies;  // the scope's published policies, as the service answered it
  std::string executable_digest;
  core::ed25519::KeyPair key;  // the device key the answer is signed with
};

// The single-flight guard (its workers hold clones).
[[nodiscard]] core::Result<request_common::FlightLease> acquire_lease();

[[nodiscard]] core::Result<core::json::Value> prepare(const ContextEnv& env,
                                                      const SessionReference& reference,
                                                      const ReviewTicket& ticket,
                                                      context_proposal::HumanSelection selection);

// {"request", "signature"}: the signature covers the domain line, a line feed and the canonical
// text of `request` (at most 64 KiB, else "Canonical value exceeds limit.").
[[nodiscard]] core::Result<core::json::Value> signed_answer(core::json::Value request,
                                                            const core::ed25519::KeyPair& key);

// The staging step run under the owner's lock: the proposal request of the completed
// diagnosis, signed. `now` is UNIX seconds.
[[nodiscard]] core::Result<core::json::Value> stage(
    const context_request_ownership::CompletedResult& result,
    const context_provider_consent::ConsentProof& proof, const StagingInputs& inputs,
    std::uint64_t now);

}  // namespace request_proposal
}  // namespace terminal::ipc
