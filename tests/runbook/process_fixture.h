// A runbook command that ran under its grant, as the service hands it back: the grant packet,
// the six journal events the device signed into its process outcome, the original grant request
// proof in the grant request view, and the service's receipt of the outcome. Everything is
// signed by the fixture's device key, and `build` recomputes every digest and signature from the
// knobs, so a test changes one thing and meets every other check.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/terminal_command_journal.h"
#include "core/base64.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/sha256.h"
#include "identity/terminal_identity.h"
#include "policy/grants.h"
#include "policy/runbook_grants.h"
#include "runbook/runbook_fixture.h"

namespace runbook_fixture {

namespace rg = orvex_terminal_policy::runbook_grants;
namespace pg = orvex_terminal_policy::grants;
namespace journal = terminal_command_journal;

// The operation and consumption ids are constants, so separate runs share them and differ by grant
// id.
inline const std::string kOperation = "0a000000-0000-4000-8000-000000000001";
inline const std::string kConsumption = "e0000000-0000-4000-8000-000000000000";

// The one text form behind both sha() and sign_text(), so digests and signatures cover the same
// bytes. The value must have a canonical form within the limit, since the result is dereferenced
// directly.
inline std::string canonical_text(const Value& value) {
  return *terminal_identity::canonical_limited(value, 1'048'576);
}
inline std::string sha(const Value& value) { return core::sha256_hex(canonical_text(value)); }
// Signs the domain, a newline and the canonical text, for example
// "orvex-native-runbook-request-v1", a newline, then the request. The domain keeps a signature
// made for one kind of record from verifying as another kind.
inline std::string sign_text(std::string_view domain, const Value& value) {
  const std::string text = std::string(domain) + "\n" + canonical_text(value);
  return core::base64url_encode(device_key().sign(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}
inline std::string device_hex() { return core::hex_encode(device_key().public_key()); }

// A runbook grant for `source`, issued at kNow − 15 for 300 seconds; the request digest is set
// by `ProcessRun::build`.
inline rg::Grant grant_for(const Value& source, std::string grant_id) {
  rg::Grant g;
  g.schema_version = 1;
  g.kind = "terminal_runbook_command_grant";
  g.tenant_id = kTenant;
  g.workspace_id = kWorkspace;
  g.grant_id = std::move(grant_id);
  g.request_id = kGrantRequest;
  g.issuer_id = "issuer-1";
  g.requester_id = kUser;
  g.device_id = kDevice;
  g.session_id = kSession;
  g.proposal_id = kProposal;
  g.revision = 1;
  // Filler for callers that do not care about the command; Graph::result replaces this and
  // command_digest with the reviewed command's values before building.
  g.review_digest = std::string(64, 'b');
  g.command_digest = std::string(64, 'c');
  g.target_binding_id = kBinding;
  g.accepted_revision_id = kAccepted;
  g.target_generation = 2;
  g.policy_revision_id = kPolicyRevision;
  g.policy_digest = std::string(64, '5');
  g.policy_generation = 3;
  g.config_digest = kEmpty;
  g.authority_digest = kAuthority;
  g.rules_digest = kRules;
  g.registry_digest = kRegistry;
  g.requester_epoch = g.device_epoch = g.trust_version = 1;
  g.trust_digest = std::string(64, 'd');
  // Matches the two approvals listed next, which have different vote ids; a test that removes one
  // falls below the requirement.
  g.required_approvers = 2;
  g.approvals = {{.vote_id = "a1000000-0000-4000-8000-000000000001", .digest = std::string(64, 'a')},
                 {.vote_id = "a1000000-0000-4000-8000-000000000002", .digest = std::string(64, 'b')}};
  g.nonce = "d0000000-0000-4000-8000-000000000000";
  g.issued_at = kNow - 15;
  g.expires_at = kNow + 285;
  // The source must be readable as a rg::Source, because the result is dereferenced directly.
  g.source = *rg::Source::read(source);
  g.source_state_digest = std::string(64, '6');
  g.conditions_digest = std::string(64, '7');
  return g;
}

// Set the knobs first, then call build(), which assigns every result afresh. Changing a knob
// afterwards has no effect on the results until build() runs again.
struct ProcessRun {
  // Knobs.
  std::string outcome = "succeeded";
  // Goes into the report alone, while `outcome` goes into both the report and the finished event;
  // a consistent failure needs both knobs changed, and usually exit_code too.
  std::string code = "succeeded";
  // An empty value leaves the finished event without an exit code and becomes null in the report.
  std::optional<std::int32_t> exit_code = 0;
  // Changing this does not change output_digest, which is a fixed text in both the finished event
  // and the report.
  Value public_output = kLiteral;
  // One second before grant_for's issue time, as the request precedes the grant. It goes into the
  // signed request and also into the journal's runbook context, so the two agree.
  std::uint64_t original_issued_at = kNow - 16;
  std::uint64_t received_at = kNow - 10;
  // Runs before the signature, the proof digest and the receipt are made, so all of them cover the
  // edited outcome and a test reaches the checks behind the signature.
  std::function<void(Value&)> edit_outcome;  // the outcome, before it is signed
  // Runs after proof_digest is set: an edit of the proof inside the receipt leaves proof_digest at
  // its earlier value, while the receipt's own digest covers the edit.
  std::function<void(Value&)> edit_receipt;  // the receipt member, before it is digested

  // Results of `build`.
  rg::Grant grant;
  pg::GrantPacket packet;
  Value packet_json;
  std::vector<Value> events;
  Value proof;          // {outcome, signature}
  Value request_proof;  // {request, signature}
  Value view;           // the grant request view
  Value receipt;        // {receipt, digest}

  // Reads `grant`, so it is meaningful once build() has stored one. It leaves out the grant's
  // request_digest, which is the hash of this very value and could not be part of it.
  Value original_request() const {
    Value r = Value::object();
    r["schema_version"] = 1;
    r["kind"] = "terminal_runbook_grant_request";
    r["tenant_id"] = grant.tenant_id;
    r["workspace_id"] = grant.workspace_id;
    r["request_id"] = grant.request_id;
    r["device_id"] = grant.device_id;
    r["issued_at"] = original_issued_at;
    r["proposal_id"] = grant.proposal_id;
    r["review_digest"] = grant.review_digest;
    r["authority_digest"] = grant.authority_digest;
    r["source"] = grant.source.to_json();
    r["source_state_digest"] = grant.source_state_digest;
    r["conditions_digest"] = grant.conditions_digest;
    return r;
  }

  // Each stage feeds the next: the request's digest goes into the grant, the grant's payload gives
  // the packet digest, the journal binds that packet, the outcome carries the journal, and the
  // receipt carries the signed outcome. Moving a stage up would make it use empty or stale values.
  void build(rg::Grant g) {
    grant = std::move(g);
    const Value request = original_request();
    grant.request_digest = sha(request);
    request_proof = {{"request", request}, {"signature", ""}};
    request_proof["signature"] = sign_text("orvex-native-runbook-request-v1", request);

    // Taken after request_digest is set, since the payload and its digest must include it.
    const std::string payload = canonical_text(grant.to_json());
    // The envelope and trust signatures are fixed 128-character texts and no key produces them
    // here; the packet digest is the hash of the grant payload alone.
    packet = pg::GrantPacket{
        .envelope = {.key_id = "grant-key:1", .payload = payload, .signature = std::string(128, 'd')},
        .trust = {.key_id = "trust-key:1", .payload = "{}", .signature = std::string(128, 'e')},
        .digest = core::sha256_hex(payload)};
    packet_json = packet.to_json();

    using P = journal::Phase;
    const std::uint64_t t = grant.issued_at;
    // A text that read_outcome does not accept becomes `unknown` in the finished event, while the
    // report keeps the text as given.
    const auto recorded = journal::read_outcome(Value(outcome));
    // Times are offsets from the grant's issue, from t for the first event to t + 4 for the last.
    // With grant_for's t of kNow − 15 the process finishes at kNow − 11, one second before the
    // default received_at, and dispatch at t + 3 is well before the deadline of t + 12. The
    // consume request id and digest repeat in the second and third events and must stay equal.
    std::vector<journal::EventData> data = {
        {.phase = P::received, .at = t},
        {.phase = P::consume_pending, .at = t + 1, .request_id = kCommandRequest,
         .request_digest = std::string(64, '9')},
        {.phase = P::consumed, .at = t + 2,
         .consumption = journal::Consumption{.request_id = kCommandRequest,
                                             .request_digest = std::string(64, '9'),
                                             .consumption_id = kConsumption,
                                             .receipt_digest = std::string(64, '8'),
                                             .dispatch_deadline = t + 12}},
        {.phase = P::dispatch_boundary, .at = t + 3},
        {.phase = P::started, .at = t + 3, .process_id = 4242},
        {.phase = P::finished, .at = t + 4,
         .outcome = recorded ? *recorded : journal::Outcome::unknown, .exit_code = exit_code,
         .output_digest = std::string(64, '0')},
    };
    journal::State state{.schema_version = 1,
                         .binding = journal::binding_of(grant, packet.digest, packet.envelope),
                         .runbook = journal::context_of(grant, original_issued_at, device_hex())};
    // Links the events into a chain: sequences run from 1 to 6, and each event after the first
    // takes its predecessor's hash. Both members are filled in before the event is hashed, so
    // changing one event means rehashing those after it.
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i].sequence = i + 1;
      if (i > 0) data[i].previous_hash = state.events.back().hash;
      state.events.push_back({.data = data[i], .hash = *journal::hash(data[i])});
    }
    // Derived once the chain is complete, so the outcome's journal shows all the events.
    events = journal::runbook_observations_of(state);

    Value report = Value::object();
    report["schema_version"] = 1;
    report["kind"] = "terminal_runbook_execution_report";
    report["tenant_id"] = grant.tenant_id;
    report["workspace_id"] = grant.workspace_id;
    report["operation_id"] = kOperation;
    report["device_id"] = grant.device_id;
    report["source"] = grant.source.to_json();
    report["proposal_id"] = grant.proposal_id;
    report["review_digest"] = grant.review_digest;
    report["grant_id"] = grant.grant_id;
    report["consumption_id"] = kConsumption;
    report["outcome"] = outcome;
    report["code"] = code;
    report["exit_code"] = exit_code ? Value(*exit_code) : Value(nullptr);
    // The same text as the finished event's output_digest; change both together.
    report["output_digest"] = std::string(64, '0');
    report["public_output"] = public_output;
    report["retry_authorized"] = false;
    report["rollback_claimed"] = false;
    report["server_outcome_attested"] = false;
    Value out = Value::object();
    out["schema_version"] = 1;
    out["kind"] = "device_runbook_process_outcome";
    out["journal"] = Value(events);
    // The same second as the consumed event and one before the dispatch boundary, so the outcome's
    // preparation falls ahead of the process start.
    out["prepared_at"] = t + 2;
    out["operation_digest"] = std::string(64, 'f');
    out["report"] = report;
    out["dependency_unlock_authorized"] = false;
    if (edit_outcome) edit_outcome(out);
    proof = {{"outcome", out}, {"signature", sign_text("orvex-device-runbook-process-outcome-v1", out)}};

    view = Value::object();
    view["schema_version"] = 1;
    view["kind"] = "terminal_runbook_grant_request_view";
    view["tenant_id"] = grant.tenant_id;
    view["workspace_id"] = grant.workspace_id;
    view["actor_id"] = grant.requester_id;
    view["grant_id"] = grant.grant_id;
    view["grant_digest"] = packet.digest;
    // This is the proof of the grant request, not of the process outcome; the outcome's proof goes
    // into the receipt.
    view["proof"] = request_proof;
    view["dispatch_authorized"] = false;

    Value r = Value::object();
    r["schema_version"] = 1;
    r["kind"] = "device_runbook_process_outcome_receipt";
    r["tenant_id"] = grant.tenant_id;
    r["workspace_id"] = grant.workspace_id;
    r["requester_id"] = grant.requester_id;
    r["device_id"] = grant.device_id;
    r["grant_id"] = grant.grant_id;
    r["grant_digest"] = packet.digest;
    r["consumption_id"] = kConsumption;
    r["operation_id"] = kOperation;
    // Hashes the outcome together with its signature, so a change to either gives another proof
    // digest.
    r["proof_digest"] = sha(proof);
    r["proof"] = proof;
    r["device_public_key"] = device_key_text();
    r["received_at"] = received_at;
    r["independent_process_witness"] = false;
    r["execution_retry_authorized"] = false;
    r["dependency_unlock_authorized"] = false;
    if (edit_receipt) edit_receipt(r);
    // Digested after edit_receipt, so an edited receipt still matches its digest and a test meets
    // the check it aims at instead of a digest mismatch.
    receipt = {{"receipt", r}, {"digest", sha(r)}};
  }
};

}  // namespace runbook_fixture
