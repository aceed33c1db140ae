/*
 * Decides whether the signed record of a finished runbook command agrees with its journal and its
 * grant, for a proof held here and for a receipt that came back from the service. Full
 * verification on both paths meets in verify_proof: check_proof compares journal, outcome and
 * report, then the original request proof is checked, and last the device's Ed25519 signature over
 * the outcome. The Candidate methods bring their own events, while the receipt path takes them
 * from the proof itself. Canonical text is written once and sliced, so event hashes and signature
 * read the same bytes. The first failed check ends the run.
 */
#include "runbook/terminal_runbook_process_history.h"

#include <algorithm>
#include <array>
#include <limits>

#include "commands/terminal_command_journal.h"
#include "core/base64.h"
#include "core/ed25519.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "policy/canonical.h"
#include "runbook/json_checks.h"
#include "runbook/terminal_runbook_audit.h"

namespace terminal_runbook_broker::process_history {
namespace {

namespace journal = terminal_command_journal;
namespace grants = orvex_terminal_policy::grants;
using core::json::equal;
using core::json::member;
using namespace terminal_runbook::json_checks;

constexpr std::size_t kProofBound = 32'768;
constexpr std::size_t kReceiptBound = 65'536;

// These lists give the full shape of each object; a member added to a format has to be added here
// too, or its objects are refused.
constexpr std::string_view kProofMembers[] = {"outcome", "signature"};
constexpr std::string_view kOutcomeMembers[] = {
    "schema_version", "kind",   "journal", "prepared_at", "operation_digest",
    "report",         "dependency_unlock_authorized"};
constexpr std::string_view kReportMembers[] = {
    "schema_version", "kind",        "tenant_id",    "workspace_id",     "operation_id",
    "device_id",      "source",      "proposal_id",  "review_digest",    "grant_id",
    "consumption_id", "outcome",     "code",         "exit_code",        "output_digest",
    "public_output",  "retry_authorized", "rollback_claimed", "server_outcome_attested"};
constexpr std::string_view kReceiptPair[] = {"receipt", "digest"};
constexpr std::string_view kReceiptMembers[] = {
    "schema_version", "kind",           "tenant_id",    "workspace_id",
    "requester_id",   "device_id",      "grant_id",     "grant_digest",
    "consumption_id", "operation_id",   "proof_digest", "proof",
    "device_public_key", "received_at", "independent_process_witness",
    "execution_retry_authorized", "dependency_unlock_authorized"};
constexpr std::string_view kViewMembers[] = {"schema_version", "kind",        "tenant_id",
                                             "workspace_id",   "actor_id",    "grant_id",
                                             "grant_digest",   "proof",       "dispatch_authorized"};
// A success is accepted only with one of these texts, compared whole.
constexpr std::string_view kSucceededOutputs[] = {"ORVEX_REVIEW_OK", "Orvex Ruvidir",
                                                  "ORVEX_REVIEW_READY"};
constexpr std::string_view kFailedCodes[] = {"failed", "output_limit",
                                             "unexpected_public_output"};
// The position is the rule: event i must have phase i, and the array's size is the required event
// count. The fixed indexes used below, 2 for consumed, 3 for dispatch_boundary and 5 for finished,
// depend on this order.
constexpr journal::Phase kPhases[] = {journal::Phase::received, journal::Phase::consume_pending,
                                      journal::Phase::consumed, journal::Phase::dispatch_boundary,
                                      journal::Phase::started, journal::Phase::finished};

// The type is tested first because get_ref throws on a value that is not a string.
bool lower_hex64(const Value& value) {
  return value.is_string() && journal::digest_text(value.get_ref<const std::string&>());
}
bool one_of(const Value& value, std::span<const std::string_view> texts) {
  return value.is_string() &&
         std::ranges::find(texts, value.get_ref<const std::string&>()) != texts.end();
}
// The report's exit code is the recorded one: both absent (null), or the same 32-bit integer.
bool same_exit_code(const Value& value, const std::optional<std::int32_t>& recorded) {
  if (value.is_null()) return !recorded;
  if (!recorded || !core::json::is_integer(value)) return false;
  // The sign test has to come before the cast: a recorded -1 would turn into 18446744073709551615
  // and match a report that carries that number.
  if (value.is_number_unsigned())
    return *recorded >= 0 && value.get<std::uint64_t>() == static_cast<std::uint64_t>(*recorded);
  // Compared at 64 bits, so a number outside the 32-bit range is not cut down to one that happens
  // to match.
  return value.get<std::int64_t>() == *recorded;
}
bool text_equals(const Value& value, std::string_view expected) { return is_text(value, expected); }

// The result table: every combination it does not list is refused.
bool listed_result(const Value& report) {
  const Value& outcome = member(report, "outcome");
  const Value& code = member(report, "code");
  const Value& output = member(report, "public_output");
  // Success needs exit code 0 and a listed output; the other rows need a null output and leave the
  // exit code alone, since check_proof has already matched it to the journal. A report of
  // succeeded, succeeded and exit code 1 is therefore refused, and so is a timed_out report that
  // carries output.
  if (is_text(outcome, "succeeded"))
    return is_text(code, "succeeded") && core::json::is_integer(member(report, "exit_code")) &&
           is_int(member(report, "exit_code"), 0) && one_of(output, kSucceededOutputs);
  if (is_text(outcome, "failed")) return one_of(code, kFailedCodes) && output.is_null();
  if (is_text(outcome, "timed_out")) return is_text(code, "timed_out") && output.is_null();
  if (is_text(outcome, "cancelled")) return is_text(code, "cancelled") && output.is_null();
  return false;
}

// The result is a view into `object_text`, so that text has to outlive it.
core::Result<std::string_view> member_text(std::string_view object_text, std::string_view key) {
  const auto slice = canonical_member_text(object_text, key);
  if (!slice) return refuse("member_text");
  return *slice;
}

// The proof's checks over borrowed values; `proof_text` is the proof's canonical text.
core::Status check_proof(std::span<const Value> events, const Value& proof,
                         std::string_view proof_text, const GrantAuthority& saved);
// Declared ahead because the Candidate methods call these two, whose bodies follow in the second
// unnamed namespace.
core::Status verify_proof(std::span<const Value> events, std::string_view grant_digest,
                          const Value& proof, std::string_view proof_text,
                          const Value& request_proof, const GrantAuthority& saved);

}  // namespace

// Covers journal, outcome and report only. The request proof and the outcome signature are not
// looked at here; that takes verify.
core::Status Candidate::check_result(const GrantAuthority& saved) const {
  if (!has_exactly(proof, kProofMembers)) return refuse("proof_shape");
  const std::string text = QS_TRY(terminal_identity::canonical_limited(proof, kProofBound));
  return check_proof(events, proof, text, saved);
}

// Callable only on an expiring Candidate, because success moves the proof out of it. A refusal
// returns before the move and leaves the proof in place. `text` stays alive for the whole call, as
// verify_proof keeps slices of it while it works.
core::Result<Value> Candidate::verify(const Value& request_proof, const GrantAuthority& saved) && {
  if (!has_exactly(proof, kProofMembers)) return refuse("proof_shape");
  const std::string text = QS_TRY(terminal_identity::canonical_limited(proof, kProofBound));
  QS_TRY(verify_proof(events, grant_digest, proof, text, request_proof, saved));
  return std::move(proof);
}

// Compares three accounts of one run: the proof with its journal, the service's grant state and
// the local observation. check_result has to come first, since the reads below index events 0, 2
// and 5 without testing the count again.
core::Status Candidate::check(const GrantAuthority& saved, const Value& server_grant,
                              const Value& observation) const {
  QS_TRY(check_result(saved));
  // check_result holds six events in phase order and a report of its full shape.
  const Value& binding = member(events[0], "binding");
  const Value& runbook = member(events[0], "runbook");
  // Who ran what under which grant is held in the first event's binding; the loop after this one
  // takes source, proposal, session and authority from the same event's runbook part.
  for (std::string_view key : {"tenant_id", "workspace_id", "requester_id", "device_id",
                               "grant_id", "grant_digest", "review_digest"}) {
    if (!equal(member(observation, key), member(binding, key))) return refuse("observation_binding");
  }
  for (std::string_view key : {"source", "proposal_id", "session_id", "authority_digest"}) {
    if (!equal(member(observation, key), member(runbook, key))) return refuse("observation_runbook");
  }
  const bool observation_form =
      is_int(member(observation, "schema_version"), 1) &&
      is_text(member(observation, "kind"), "terminal_runbook_local_observation") &&
      is_text(member(observation, "observation_basis"), "retained_local_journal") &&
      is_text(member(observation, "operation_correlation"), "grant_only") &&
      is_false(member(observation, "dispatch_authorized")) &&
      is_false(member(observation, "retry_authorized")) &&
      is_false(member(observation, "server_outcome_attested"));
  if (!observation_form) return refuse("observation_form");

  const Value& consumed = member(member(member(events[2], "data"), "consumption"), "consumption_id");
  const Value& service_consumption = member(server_grant, "consumption_id");
  // The null test matters because two nulls compare equal, so an id absent on both sides would
  // otherwise count as a match.
  if (!is_text(member(server_grant, "state"), "consumed") || service_consumption.is_null() ||
      !equal(service_consumption, consumed)) {
    return refuse("service_consumption");
  }

  const Value& finished = events[5];
  const Value& report = member(member(proof, "outcome"), "report");
  // The observation must describe the run at its sixth and last event. Head digest and time are
  // compared with that event directly. The result members are compared with the report, which
  // check_result has already tied to the journal, so all three agree.
  const bool finished_here =
      is_text(member(observation, "phase"), "finished") &&
      is_int(member(observation, "event_count"), 6) &&
      is_true(member(observation, "process_started")) &&
      equal(member(observation, "event_head_digest"), member(finished, "hash")) &&
      equal(member(observation, "last_recorded_at"), member(member(finished, "data"), "at")) &&
      equal(member(observation, "recorded_outcome"), member(report, "outcome")) &&
      equal(member(observation, "recorded_exit_code"), member(report, "exit_code")) &&
      equal(member(observation, "recorded_output_digest"), member(report, "output_digest")) &&
      equal(member(observation, "consumption_id"), member(report, "consumption_id"));
  if (!finished_here) return refuse("observation_finished");
  return {};
}

core::Result<delivery::VerifiedProcessOutcome> Candidate::verify_for_delivery(
    const Value& request_proof, const GrantAuthority& saved) && {
  // Guards events[0]; the count of six is checked only later, inside verify.
  if (events.empty()) return refuse("delivery_device_key");
  const Value& hex = member(member(events[0], "runbook"), "device_public_hex");
  if (!lower_hex64(hex)) return refuse("delivery_device_key");
  // The journal holds the key as 64 hex digits, delivery wants it as base64url: 32 bytes are 256
  // bits, which at 6 bits a character makes 43 characters.
  const auto bytes = core::hex_decode_lower(hex.get_ref<const std::string&>());
  if (!bytes || bytes->size() != 32) return refuse("delivery_device_key");
  std::string key = core::base64url_encode(std::span<const std::uint8_t>(*bytes));
  // Key and digest are copied out before the call that uses up this object, but they reach the
  // caller only when verify succeeds.
  std::string digest = grant_digest;
  Value verified = QS_TRY(std::move(*this).verify(request_proof, saved));
  return delivery::VerifiedProcessOutcome{.device_public_key = std::move(key),
                                          .grant_digest = std::move(digest),
                                          .proof = std::move(verified)};
}

namespace {

// Works from the outside in: shapes, journal state, grant binding, phases, outcome, report, result
// table. Later steps index events and read optionals without testing again, so the order has to
// stay. `proof_text` must be the canonical text of `proof`; that is the caller's part and is not
// compared here.
core::Status check_proof(std::span<const Value> events, const Value& proof,
                         std::string_view proof_text, const GrantAuthority& saved) {
  if (!has_exactly(proof, kProofMembers)) return refuse("proof_shape");
  // The receipt path passes a slice of a text that may be up to 65,536 bytes long, so the proof's
  // own smaller bound is applied here.
  if (proof_text.size() > kProofBound)
    return core::fail(std::string(terminal_identity::kCanonicalTooLong));
  const Value& outcome = member(proof, "outcome");
  if (!has_exactly(outcome, kOutcomeMembers)) return refuse("outcome_shape");
  // Each event's data text is a slice of the proof's, so its hash is checked without writing
  // the data again.
  std::vector<std::string_view> data_texts;
  if (const auto outcome_text = canonical_member_text(proof_text, "outcome"))
    if (const auto journal_text = canonical_member_text(*outcome_text, "journal"))
      for (std::string_view event_text : canonical_elements(*journal_text)) {
        const auto data_text = canonical_member_text(event_text, "data");
        // Stopping leaves fewer texts than events, and that difference selects the plain reading
        // below. If the third of six events has no data, two texts stand against six events.
        if (!data_text) break;
        data_texts.push_back(*data_text);
      }
  // A journal whose events do not all have a data member is refused by the plain reading.
  const journal::State state =
      QS_TRY(data_texts.size() == events.size()
                 ? journal::runbook_observation_state(events, data_texts)
                 : journal::runbook_observation_state(events));
  // Up to here the journal has only been read as a journal; this step ties it to the saved grant,
  // packet digest and envelope.
  QS_TRY(journal::check_runbook_state_binding(state, saved.grant, saved.packet.digest,
                                              saved.packet.envelope));
  // The count is tested before the loop, which keeps kPhases[i] in range and makes the reads of
  // events 2, 3 and 5 valid.
  if (state.events.size() != std::size(kPhases)) return refuse("event_count");
  for (std::size_t i = 0; i < state.events.size(); ++i)
    if (state.events[i].data.phase != kPhases[i]) return refuse("event_phases");
  const Value& report = member(outcome, "report");
  if (!has_exactly(report, kReportMembers)) return refuse("report_shape");

  const journal::EventData& consumed = state.events[2].data;
  const journal::EventData& boundary = state.events[3].data;
  const journal::EventData& finished = state.events[5].data;
  // Both are optional in the event data and are read without a further test from here on.
  if (!consumed.consumption || !finished.outcome) return refuse("event_data");
  const journal::Consumption& consumption = *consumed.consumption;

  const Value& recorded = member(outcome, "journal");
  // The data texts above were cut from the proof, while `events` came from the caller. This
  // comparison, element by element and in order, shows that both are the same journal. The size
  // test also keeps std::equal from running past the recorded array.
  const bool same_journal =
      recorded.is_array() && recorded.size() == events.size() &&
      std::equal(events.begin(), events.end(), recorded.begin(),
                 [](const Value& a, const Value& b) { return equal(a, b); });
  // The outcome must have been prepared between consumption and the dispatch boundary, both ends
  // included, and strictly before the deadline. With consumption at 100, boundary at 120 and
  // deadline at 115, the times 100 to 114 pass and 115 is refused.
  const auto prepared_at = safe_uint(member(outcome, "prepared_at"));
  const bool outcome_values =
      is_int(member(outcome, "schema_version"), 1) &&
      is_text(member(outcome, "kind"), "device_runbook_process_outcome") && same_journal &&
      prepared_at && *prepared_at >= consumed.at && *prepared_at <= boundary.at &&
      *prepared_at < consumption.dispatch_deadline &&
      lower_hex64(member(outcome, "operation_digest")) &&
      is_false(member(outcome, "dependency_unlock_authorized"));
  if (!outcome_values) return refuse("outcome_values");

  const auto& grant = saved.grant;
  const std::string_view recorded_outcome = journal::outcome_name(*finished.outcome);
  // Identity members are held against the grant, result members against the finished event.
  // "unknown" is refused even when journal and report agree on it, and a finished event without an
  // output digest is refused too. For operation_id only the form is checked here; the receipt path
  // compares it with the receipt's own.
  const bool report_values =
      is_int(member(report, "schema_version"), 1) &&
      is_text(member(report, "kind"), "terminal_runbook_execution_report") &&
      text_equals(member(report, "tenant_id"), grant.tenant_id) &&
      text_equals(member(report, "workspace_id"), grant.workspace_id) &&
      text_equals(member(report, "device_id"), grant.device_id) &&
      text_equals(member(report, "grant_id"), grant.grant_id) &&
      text_equals(member(report, "proposal_id"), grant.proposal_id) &&
      text_equals(member(report, "review_digest"), grant.review_digest) &&
      uuid_text(member(report, "operation_id")) &&
      equal(member(report, "source"), grant.source.to_json()) &&
      text_equals(member(report, "consumption_id"), consumption.consumption_id) &&
      text_equals(member(report, "outcome"), recorded_outcome) && recorded_outcome != "unknown" &&
      same_exit_code(member(report, "exit_code"), finished.exit_code) &&
      finished.output_digest && text_equals(member(report, "output_digest"), *finished.output_digest) &&
      lower_hex64(member(report, "output_digest")) &&
      is_false(member(report, "retry_authorized")) &&
      is_false(member(report, "rollback_claimed")) &&
      is_false(member(report, "server_outcome_attested"));
  if (!report_values) return refuse("report_values");
  // Agreement with the journal is not enough, because neither the code nor the public output has
  // been compared so far. The table settles whether they fit the outcome.
  if (!listed_result(report)) return refuse("result_table");
  return {};
}

// check_proof runs first because the steps after it read the first event and the signed outcome
// without testing their shape again.
core::Status verify_proof(std::span<const Value> events, std::string_view grant_digest,
                          const Value& proof, std::string_view proof_text,
                          const Value& request_proof, const GrantAuthority& saved) {
  QS_TRY(check_proof(events, proof, proof_text, saved));
  // A Candidate carries its own grant digest, which must be that of the packet it is checked
  // under. The receipt path passes the packet's digest itself.
  if (grant_digest != saved.packet.digest) return refuse("candidate_grant_digest");
  // check_proof read the same events into a journal state a moment ago.
  QS_TRY(audit::checked_original_proof(request_proof, saved.grant, events, audit::ObservationsRead{}));
  // The key is taken from the journal's first event. On the receipt path it has already been
  // compared with the device key the caller passed.
  const Value& key_text = member(member(events.front(), "runbook"), "device_public_hex");
  if (!lower_hex64(key_text)) return refuse("device_public_hex");
  const auto key = QS_TRY(audit::public_bytes(key_text.get_ref<const std::string&>()));
  const Value& signature_text = member(proof, "signature");
  if (!signature_text.is_string()) return refuse("outcome_signature_text");
  // Decoding into a fixed array accepts exactly the 64 bytes of an Ed25519 signature.
  const auto signature = core::base64_decode_array<64>(signature_text.get_ref<const std::string&>(),
                                                       core::Base64Variant::kUrlSafeUnpadded);
  if (!signature) return refuse("outcome_signature_text");
  // The signed message is the domain text, a newline and the canonical outcome, without the
  // signature member beside it. The domain keeps a signature made for another purpose from passing
  // here. A change to any of the three parts makes existing signatures fail.
  std::string signed_text(kOutcomeDomain);
  signed_text += '\n';
  signed_text += QS_TRY(member_text(proof_text, "outcome"));
  if (!core::ed25519::verify(key, bytes_of(signed_text), *signature))
    return core::fail(std::string(kSignatureUnavailable));
  return {};
}

}  // namespace

// Works through the grant packet, the request view, the receipt's identity, its digests and
// finally the proof. Given `texts`, it takes them as the canonical texts of the same values and
// tests only their size; the caller has to make sure that they belong together.
core::Status check_remote_process_receipt(const Value& receipt, const Value& request_view,
                                          const Value& grant_packet,
                                          const terminal_identity::Scope& scope,
                                          std::string_view actor_id, const Value& source,
                                          std::string_view device_public_key,
                                          const CanonicalTexts* texts) {
  // Called only for its failure; the path itself is not used.
  QS_TRY(scope.path());
  // Declared outside the branch because `receipt_text` and the slices cut from it point into this
  // string up to the signature check.
  std::string own_receipt_text;
  std::string_view receipt_text;
  if (texts) {
    receipt_text = texts->receipt;
    if (texts->receipt.size() > kReceiptBound || texts->grant_packet.size() > kReceiptBound)
      return core::fail(std::string(terminal_identity::kCanonicalTooLong));
  } else {
    own_receipt_text = QS_TRY(terminal_identity::canonical_limited(receipt, kReceiptBound));
    receipt_text = own_receipt_text;
    QS_TRY(terminal_identity::canonical_limited(grant_packet, kReceiptBound));
  }
  if (!has_exactly(receipt, kReceiptPair)) return refuse("receipt_pair");

  auto packet = grants::GrantPacket::read(grant_packet);
  if (!packet) return refuse("grant_packet");
  auto parsed = orvex_terminal_policy::runbook_grants::Grant::parse(packet->envelope.payload);
  if (!parsed) return refuse("grant_payload");
  const auto& grant = *parsed;
  // Writing the parsed packet back must give the value that came in, so nothing that the reader
  // passed over or changed goes unnoticed.
  if (!equal(packet->to_json(), grant_packet)) return refuse("grant_packet");
  const std::string grant_text =
      QS_TRY(terminal_identity::canonical_limited(grant.to_json(), kReceiptBound));
  // The grant written out again must equal the payload byte for byte, so the same values in
  // another key order or spacing are refused. The digest is then taken over exactly those bytes.
  if (grant_text != packet->envelope.payload || core::sha256_hex(grant_text) != packet->digest)
    return refuse("grant_digest");
  const bool grant_values = grant.schema_version == 1 &&
                            grant.kind == "terminal_runbook_command_grant" && grant.revision == 1 &&
                            grant.tenant_id == scope.tenant_id &&
                            grant.workspace_id == scope.workspace_id &&
                            grant.requester_id == actor_id && equal(grant.source.to_json(), source);
  if (!grant_values) return refuse("grant_values");

  const Value& r = member(receipt, "receipt");
  if (!has_exactly(r, kReceiptMembers)) return refuse("receipt_shape");
  if (!has_exactly(request_view, kViewMembers)) return refuse("view_shape");
  // The view's proof member is not compared here; it is handed to verify_proof below as the
  // original request proof.
  const bool view_values =
      is_int(member(request_view, "schema_version"), 1) &&
      is_text(member(request_view, "kind"), "terminal_runbook_grant_request_view") &&
      is_text(member(request_view, "tenant_id"), scope.tenant_id) &&
      is_text(member(request_view, "workspace_id"), scope.workspace_id) &&
      is_text(member(request_view, "actor_id"), actor_id) &&
      is_text(member(request_view, "grant_id"), grant.grant_id) &&
      is_text(member(request_view, "grant_digest"), packet->digest) &&
      is_false(member(request_view, "dispatch_authorized"));
  if (!view_values) return refuse("view_values");

  const Value& proof = member(r, "proof");
  const Value& events = member(member(proof, "outcome"), "journal");
  // Has to precede the reads of events[0] and events[5] and the get_ref on the array further down.
  if (!events.is_array() || events.size() != std::size(kPhases)) return refuse("receipt_journal");
  // The caller's key is base64url and the journal's is hex, so it is decoded to 32 bytes here and
  // written as hex for the comparison below.
  const auto key = core::base64_decode_array<32>(device_public_key,
                                                 core::Base64Variant::kUrlSafeUnpadded);
  if (!key) return refuse("device_key_text");

  const bool identity =
      is_int(member(r, "schema_version"), 1) &&
      is_text(member(r, "kind"), "device_runbook_process_outcome_receipt") &&
      is_text(member(r, "tenant_id"), scope.tenant_id) &&
      is_text(member(r, "workspace_id"), scope.workspace_id) &&
      is_text(member(r, "requester_id"), actor_id) &&
      is_text(member(r, "device_id"), grant.device_id) &&
      is_text(member(r, "grant_id"), grant.grant_id) &&
      is_text(member(r, "grant_digest"), packet->digest) &&
      is_text(member(r, "device_public_key"), device_public_key);
  if (!identity) return refuse("receipt_identity");
  if (!is_text(member(member(events[0], "runbook"), "device_public_hex"), core::hex_encode(*key)))
    return refuse("receipt_device_hex");
  if (!is_false(member(r, "independent_process_witness")) ||
      !is_false(member(r, "execution_retry_authorized")) ||
      !is_false(member(r, "dependency_unlock_authorized")))
    return refuse("receipt_flags");
  // One canonical pass over the receipt serves every digest and signature below: the receipt
  // member, the proof and the signed outcome are slices of it.
  const std::string_view r_text = QS_TRY(member_text(receipt_text, "receipt"));
  const std::string_view proof_text = QS_TRY(member_text(r_text, "proof"));
  if (!is_text(member(r, "proof_digest"), core::sha256_hex(proof_text)))
    return refuse("receipt_proof_digest");
  const Value& outer = member(receipt, "digest");
  // The outer digest covers only the receipt member and so does not include itself. The proof
  // digest lies inside that member and is covered by it.
  if (!outer.is_string() || !is_text(outer, core::sha256_hex(r_text))) return refuse("receipt_digest");
  const Value& report = member(member(proof, "outcome"), "report");
  // Both ids appear in the receipt and again in the signed report; comparing them keeps the
  // receipt from naming another run than its proof does.
  if (!equal(member(r, "operation_id"), member(report, "operation_id")) ||
      !equal(member(r, "consumption_id"), member(report, "consumption_id")))
    return refuse("receipt_report");
  const auto received_at = safe_uint(member(r, "received_at"));
  const auto finished_at = safe_uint(member(member(events[5], "data"), "at"));
  // Equal times pass: with a finish at 2000, a receipt at 2000 is accepted and one at 1999
  // refused.
  if (!received_at || !finished_at || *received_at < *finished_at) return refuse("received_at");

  if (!has_exactly(proof, kProofMembers)) return refuse("proof_shape");
  // The events are the proof's own journal, so the same-journal test inside compares it with
  // itself. What ties it down on this path is the journal reading, the grant binding and the
  // device signature.
  QS_TRY(verify_proof(events.get_ref<const Value::array_t&>(), packet->digest, proof, proof_text,
                      member(request_view, "proof"),
                      GrantAuthority{.packet = *packet, .grant = grant}));
  // Written only after every check has passed, so a refusal leaves the caller's grant as it was.
  // `grant` refers to the object moved from here and must not be read after this line.
  if (texts && texts->grant) *texts->grant = std::move(*parsed);
  return {};
}

// For callers without ready-made texts: the canonical forms are written during the check, and
// success returns a copy of the receipt.
core::Result<Value> checked_remote_process_receipt(const Value& receipt,
                                                   const Value& request_view,
                                                   const Value& grant_packet,
                                                   const terminal_identity::Scope& scope,
                                                   std::string_view actor_id, const Value& source,
                                                   std::string_view device_public_key) {
  QS_TRY(check_remote_process_receipt(receipt, request_view, grant_packet, scope, actor_id, source,
                                      device_public_key));
  return receipt;
}

}  // namespace terminal_runbook_broker::process_history
