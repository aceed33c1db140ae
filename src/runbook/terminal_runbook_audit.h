// The runbook side of the device's audit evidence: the check, from a retained step journal
// alone, that the original grant request was signed by the device whose observations the
// journal holds, and the reader of a journal's device key text.
//
//   QS_TRY(terminal_runbook_broker::audit::checked_original_proof(proof, grant, observations));
//
// Pure: nothing is read from disk and nothing is kept. Every failed check reports the saved
// authorization's catch-all sentence unless a journal or signature sentence says more.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "policy/runbook_grants.h"

namespace terminal_runbook_broker {

// The saved runbook authorization's one sentence for a failed check.
inline constexpr std::string_view kCatchAll =
    "Refresh this exact saved runbook authorization and its original source/device/independent "
    "authority.";

// Why the last refusal of the broker checks on this thread was given: a short code for tests,
// so a case can assert which check fired. Never shown and never part of a result.
[[nodiscard]] std::string_view last_refusal();
// Records `why` and returns the catch-all.
[[nodiscard]] std::unexpected<std::string> refuse(std::string_view why);

}  // namespace terminal_runbook_broker

namespace terminal_runbook_broker::audit {

using core::json::Value;

inline constexpr std::string_view kMetadataInvalid = "Runbook audit metadata invalid.";
inline constexpr std::string_view kSignatureUnavailable =
    "Original runbook device signature unavailable.";
inline constexpr std::string_view kRequestDomain = "orvex-native-runbook-request-v1";

// The 32 key bytes of a journal's device key text: exactly 64 lowercase hexadecimal characters.
[[nodiscard]] core::Result<std::array<std::uint8_t, 32>> public_bytes(std::string_view text);

// The original grant request, rebuilt from the verified grant and the first observation's
// runbook context, is the proof's request, its digest is the grant's request_digest, and the
// device key of the journal signed it. `grant` is the saved authorization's verified grant.
[[nodiscard]] core::Status checked_original_proof(
    const Value& proof, const orvex_terminal_policy::runbook_grants::Grant& grant,
    std::span<const Value> observations);
// The same check for a caller that has just read `observations` into a journal state itself
// (the process-proof checks): the list is not read a second time.
struct ObservationsRead {};
[[nodiscard]] core::Status checked_original_proof(
    const Value& proof, const orvex_terminal_policy::runbook_grants::Grant& grant,
    std::span<const Value> observations, ObservationsRead);

}  // namespace terminal_runbook_broker::audit
