/*
 * Ties a process outcome to the service's answer about it. http_proof gives out the body to post,
 * acknowledge reads the reply, and both take the identity to compare from the binding of the
 * proof's first journal event. The reply is checked from the outside in: size, member sets,
 * status, acknowledgement, receipt, receive time, digest. The first mismatch ends the check with
 * its own refusal. Neither method changes the outcome, so a second answer to the same proof can be
 * checked against the same object.
 */
#include "runbook/terminal_runbook_process_delivery.h"

#include "policy/canonical.h"
#include "runbook/terminal_runbook_broker.h"

namespace terminal_runbook_broker::process_history::delivery {
namespace {

using core::json::member;
namespace canonical = orvex_terminal_policy::canonical;

// 2^53 - 1, the largest integer up to which a double holds every integer exactly.
constexpr std::uint64_t kSafeMax = 9'007'199'254'740'991ULL;

bool same(const Value& a, const Value& b) { return core::json::equal(a, b); }
bool is_false(const Value& v) { return v.is_boolean() && !v.get<bool>(); }
bool text_is(const Value& v, std::string_view s) {
  return v.is_string() && v.get_ref<const std::string&>() == s;
}
// The sign is tested before the unsigned read, so -1 cannot wrap into a large positive number. A
// float is refused even when its value equals n.
bool is_int(const Value& v, std::uint64_t n) {
  return !v.is_number_float() && v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
         v.get<std::uint64_t>() == n;
}

// The result refers into `proof` and lives only as long as it. The null is static so that the
// reference outlives the call, and the empty test keeps journal[0] in range.
const Value& binding_of(const Value& proof) {
  const Value& journal = member(member(proof, "outcome"), "journal");
  static const Value null;
  if (!journal.is_array() || journal.empty()) return null;
  return member(journal[0], "binding");
}

}  // namespace

core::Result<Value> VerifiedProcessOutcome::http_proof(const terminal_identity::Scope& scope) const {
  const Value& binding = binding_of(proof);
  if (!text_is(member(binding, "tenant_id"), scope.tenant_id) ||
      !text_is(member(binding, "workspace_id"), scope.workspace_id)) {
    // Only the size bound matters here; the canonical text itself is dropped.
    return refuse("delivery_scope");
  }
  (void)QS_TRY(terminal_identity::canonical_limited(proof, kProofBound));
  return proof;
}

core::Result<Value> VerifiedProcessOutcome::acknowledge(std::uint16_t status,
                                                        std::string_view body) const {
  // Tested before parsing, so the size of a reply bounds the work spent on it; exactly 65,536
  // bytes still pass.
  if (body.size() > kAnswerBound) return refuse("ack_size");
  auto parsed = core::json::parse(body);
  if (!parsed) return core::fail(std::string(kReceiptInvalid));
  const Value& ack = *parsed;
  // Each member list is checked before its object is indexed, because operator[] on a const object
  // needs the key to exist.
  QS_TRY(fields(ack, {"schema_version", "kind", "tenant_id", "workspace_id", "device_id",
                      "grant_id", "proof_digest", "status", "entry", "execution_retry_authorized",
                      "dependency_unlock_authorized"}));
  const Value& entry = ack["entry"];
  QS_TRY(fields(entry, {"receipt", "digest"}));
  const Value& receipt = entry["receipt"];
  QS_TRY(fields(receipt, {"schema_version", "kind", "tenant_id", "workspace_id", "requester_id",
                          "device_id", "grant_id", "grant_digest", "consumption_id",
                          "operation_id", "proof_digest", "proof", "device_public_key",
                          "received_at", "independent_process_witness",
                          "execution_retry_authorized", "dependency_unlock_authorized"}));
  // Status code and text must agree: 201 with "duplicate" is refused, as is 200 with "accepted".
  const bool status_ok = (status == 201 && text_is(ack["status"], "accepted")) ||
                         (status == 200 && text_is(ack["status"], "duplicate"));
  if (!status_ok) return refuse("ack_status");

  const Value& binding = binding_of(proof);
  const Value& report = member(member(proof, "outcome"), "report");
  // Computed from the proof held here, so the service's digest is compared with a local value and
  // not with another part of its reply.
  const auto proof_digest = canonical::digest(proof);
  if (!proof_digest) return refuse("proof_digest");
  if (!is_int(ack["schema_version"], 1)) return refuse("ack_schema");
  if (!text_is(ack["kind"], "runbook_process_outcome_acknowledgement")) return refuse("ack_kind");
  for (std::string_view id : {"tenant_id", "workspace_id", "device_id", "grant_id"}) {
    if (!same(ack[std::string(id)], member(binding, id))) return refuse("ack_ids");
  }
  if (!text_is(ack["proof_digest"], *proof_digest)) return refuse("ack_proof_digest");
  if (!is_false(ack["execution_retry_authorized"]) ||
      !is_false(ack["dependency_unlock_authorized"])) {
    return refuse("ack_flags");
  }

  if (!is_int(receipt["schema_version"], 1)) return refuse("receipt_schema");
  if (!text_is(receipt["kind"], "device_runbook_process_outcome_receipt"))
    return refuse("receipt_kind");
  for (std::string_view id : {"tenant_id", "workspace_id", "requester_id", "device_id", "grant_id"}) {
    if (!same(receipt[std::string(id)], member(binding, id))) return refuse("receipt_ids");
  }
  if (!text_is(receipt["grant_digest"], grant_digest)) return refuse("receipt_grant_digest");
  // The ids above settle whose run under which grant this is; operation and consumption come from
  // the report and settle which run.
  if (!same(receipt["operation_id"], member(report, "operation_id")))
    return refuse("receipt_operation");
  if (!same(receipt["consumption_id"], member(report, "consumption_id")))
    return refuse("receipt_consumption");
  if (!same(receipt["proof_digest"], ack["proof_digest"])) return refuse("receipt_proof_digest");
  if (!same(receipt["proof"], proof)) return refuse("receipt_proof");
  if (!text_is(receipt["device_public_key"], device_public_key)) return refuse("receipt_key");
  if (!is_false(receipt["independent_process_witness"]) ||
      !is_false(receipt["execution_retry_authorized"]) ||
      !is_false(receipt["dependency_unlock_authorized"])) {
    return refuse("receipt_flags");
  }
  const Value& received = receipt["received_at"];
  const Value& journal = member(member(proof, "outcome"), "journal");
  // An array without exactly six events stands in for the time itself and, being no integer, is
  // refused below.
  const Value& finished_at =
      journal.is_array() && journal.size() == 6 ? member(member(journal[5], "data"), "at") : journal;
  // Receipt in the same instant is accepted: with a finish at 1000, 1000 passes and 999 is
  // refused.
  if (received.is_number_float() || !received.is_number_integer() ||
      received.get<std::int64_t>() < 0 || received.get<std::uint64_t>() > kSafeMax ||
      finished_at.is_number_float() || !finished_at.is_number_integer() ||
      finished_at.get<std::int64_t>() < 0 ||
      received.get<std::uint64_t>() < finished_at.get<std::uint64_t>()) {
    return refuse("receipt_received_at");
  }
  // The digest covers the receipt alone, as it stands beside it in the entry.
  const auto receipt_digest = canonical::digest(receipt);
  if (!receipt_digest || !text_is(entry["digest"], *receipt_digest)) return refuse("entry_digest");
  (void)QS_TRY(terminal_identity::canonical_limited(entry, kAnswerBound));
  return entry;
}

}  // namespace terminal_runbook_broker::process_history::delivery
