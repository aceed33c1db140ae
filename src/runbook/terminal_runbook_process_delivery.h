// Delivery of a verified process outcome to the service's audit trail: the body posted (the
// device-signed proof itself) and the check of the service's acknowledgement, which yields the
// service's receipt of the outcome.
//
//   auto body = QS_TRY(outcome.http_proof(scope));
//   ...POST body to {scope}/audit/runbook-process-outcomes...
//   auto entry = QS_TRY(outcome.acknowledge(status, text));   // {receipt, digest}
//
// Pure checks; nothing is sent or stored here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "identity/terminal_identity.h"

namespace terminal_runbook_broker::process_history::delivery {

using core::json::Value;

inline constexpr std::string_view kReceiptInvalid = "Command result receipt invalid.";
inline constexpr std::size_t kAnswerBound = 65'536;
inline constexpr std::size_t kProofBound = 32'768;

// A process proof verified against its grant and device, ready for delivery.
struct VerifiedProcessOutcome {
  std::string device_public_key;  // base64url without padding, 43 characters
  std::string grant_digest;       // of the grant packet the proof was verified under
  Value proof;                    // {outcome, signature}

  // A copy of the proof, when its binding names `scope` and it fits 32,768 canonical bytes.
  [[nodiscard]] core::Result<Value> http_proof(const terminal_identity::Scope& scope) const;
  // The receipt entry {receipt, digest} of an answer (status 201 "accepted" or 200
  // "duplicate"), checked member by member against this outcome.
  [[nodiscard]] core::Result<Value> acknowledge(std::uint16_t status, std::string_view body) const;
};

}  // namespace terminal_runbook_broker::process_history::delivery
