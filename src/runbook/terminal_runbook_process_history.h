// Process proofs of runbook steps and the service's receipts of them. A finished step leaves a
// device-signed process outcome (its six journal events, the execution report and the result);
// nothing downstream trusts it as it stands. `Candidate` re-checks one proof field by field
// against the grant it ran under and the device signature; `checked_remote_process_receipt`
// checks the service's receipt of a delivered outcome the same way, as the dependency review
// and the compensation review receive it.
//
//   auto receipt = QS_TRY(process_history::checked_remote_process_receipt(
//       process_receipt, request_view, grant_packet, scope, actor_id, source, device_key));
//
// Pure: no I/O, no clock. Every failed check reports the saved authorization's catch-all
// unless a journal, canonical or signature sentence says more.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "identity/terminal_identity.h"
#include "policy/grants.h"
#include "policy/runbook_grants.h"
#include "runbook/terminal_runbook_process_delivery.h"

namespace terminal_command_journal {
struct State;
}
namespace terminal_command_journal::runbook_process_retention::reconciliation {
class PendingProofReview;
}

namespace terminal_runbook_broker::process_history {

using core::json::Value;

inline constexpr std::string_view kOutcomeDomain = "orvex-device-runbook-process-outcome-v1";
inline constexpr std::string_view kSignatureUnavailable =
    "Original device process observation signature unavailable.";

// What the checks read of a saved runbook authorization: the grant packet and its grant.
struct GrantAuthority {
  const orvex_terminal_policy::grants::GrantPacket& packet;
  const orvex_terminal_policy::runbook_grants::Grant& grant;
};

struct Candidate {
  std::vector<Value> events;  // the step's runbook audit events, in journal order
  std::string grant_digest;   // of the grant packet the events were read under
  Value proof;                // {outcome, signature}

  // The proof's own consistency: the events belong to the grant, there are six of them in
  // phase order, and the outcome and its report agree with them and with the grant.
  [[nodiscard]] core::Status check_result(const GrantAuthority& saved) const;
  // `check_result`, then the step's local observation and the service's grant record agree
  // with the proof: the same binding, a finished journal, the service's consumption.
  [[nodiscard]] core::Status check(const GrantAuthority& saved, const Value& server_grant,
                                   const Value& observation) const;
  // `check_result`, the same grant, the original request signed by the journal's device, and
  // the device's signature over the outcome. Returns the proof.
  [[nodiscard]] core::Result<Value> verify(const Value& request_proof,
                                           const GrantAuthority& saved) &&;
  // `verify`, kept with the journal's device key and the grant digest for delivery.
  [[nodiscard]] core::Result<delivery::VerifiedProcessOutcome> verify_for_delivery(
      const Value& request_proof, const GrantAuthority& saved) &&;
};

struct ReconciliationProof;

// The pending proof of an interrupted proof commit under `review`, checked and verified as a
// committed one would be against the step's journal in `folder`; its review id and digest.
[[nodiscard]] core::Result<ReconciliationProof> verify_pending(
    const terminal_command_journal::runbook_process_retention::reconciliation::PendingProofReview&
        review,
    const std::string& folder, const GrantAuthority& saved, const Value& server_grant,
    const Value& observation, const Value& request_proof);

// The service's receipt {receipt, digest} of a process outcome delivered under `grant_packet`,
// requested by `actor_id` for `source` from the device whose key text is `device_public_key`;
// `request_view` is the grant request view holding the original request proof. Returns a copy
// of the receipt.
[[nodiscard]] core::Result<Value> checked_remote_process_receipt(
    const Value& receipt, const Value& request_view, const Value& grant_packet,
    const terminal_identity::Scope& scope, std::string_view actor_id, const Value& source,
    std::string_view device_public_key);
// The canonical texts of the receipt and the grant packet, when the caller has them already
// (cut from the text of a record that holds both). A caller that goes on to read the grant
// names `grant`: it receives the runbook grant the check read from the packet, once it passed.
struct CanonicalTexts {
  std::string_view receipt;
  std::string_view grant_packet;
  std::optional<orvex_terminal_policy::runbook_grants::Grant>* grant = nullptr;
};
// The same check for a caller that keeps reading the receipt it passed: nothing is copied.
[[nodiscard]] core::Status check_remote_process_receipt(
    const Value& receipt, const Value& request_view, const Value& grant_packet,
    const terminal_identity::Scope& scope, std::string_view actor_id, const Value& source,
    std::string_view device_public_key, const CanonicalTexts* texts = nullptr);

// The committed process proof of a step's retained journal folder as a checked candidate
// (`Candidate::check`);
// nothing when no proof was committed. `server_grant` and `observation` are the service's grant
// record and the folder's local observation the caller already holds.
[[nodiscard]] core::Result<std::optional<Candidate>> read(const std::string& folder,
                                                          const GrantAuthority& saved,
                                                          const Value& server_grant,
                                                          const Value& observation);
// The same read over the committed proof file's bytes and the step journal's state already
// read from its own file: the checks the folder read makes of what it finds there.
[[nodiscard]] core::Result<Candidate> read_bytes(std::string_view proof_text,
                                                 const terminal_command_journal::State& journal,
                                                 const GrantAuthority& saved,
                                                 const Value& server_grant,
                                                 const Value& observation);

}  // namespace terminal_runbook_broker::process_history
