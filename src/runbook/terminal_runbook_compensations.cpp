/*
 * Checks a service's review of a compensating runbook step and turns it into a
 * `CompensationReview`, which then guards how that step's command is prepared and requested. The
 * check goes from the outer binding and digest inwards to the original command, its receipt, its
 * grant and its device, and rebuilds the reference from those verified parts. Callers first reduce
 * the preparation with `base_preparation`, build a request from it, then call `bind_request`. Both
 * calls test the review's age again, because time passes between the steps. No state is shared
 * between calls.
 */
#include "runbook/terminal_runbook_compensations.h"

#include "identity/terminal_identity.h"
#include "policy/runbook_grants.h"
#include "runbook/json_checks.h"
#include "runbook/terminal_runbook.h"
#include "runbook/terminal_runbook_process_history.h"

namespace terminal_runbook::compensations {
namespace {

using core::json::equal;
using core::json::member;
using namespace terminal_runbook::json_checks;
namespace process_history = terminal_runbook_broker::process_history;

constexpr std::string_view kReferenceFields[] = {
    "source",        "proposal_id", "review_digest", "device_id",      "grant_id", "grant_digest",
    "receipt_digest", "proof_digest", "operation_id", "consumption_id", "outcome"};
constexpr std::string_view kSnapshotFields[] = {
    "schema_version",   "kind",           "tenant_id",         "workspace_id",
    "actor_id",         "source",         "source_state_digest", "source_conditions_digest",
    "compensation",     "original",       "observed_at",       "observation_only",
    "independent_process_witness", "execution_retry_authorized", "dependency_unlock_authorized",
    "dispatch_authorized", "rollback_claimed"};
constexpr std::string_view kOriginalFields[] = {"command", "issuance", "grant_packet",
                                                "process_receipt"};
constexpr std::string_view kPreparationFields[] = {
    "schema_version",      "tenant_id",         "workspace_id",        "actor_id",
    "source",              "source_ids",        "source_command_json", "literal",
    "source_state_digest", "conditions_digest", "observed_at",         "approval_available",
    "dispatch_authorized", "compensation"};
constexpr std::string_view kOutcomes[] = {"succeeded", "failed", "timed_out", "cancelled",
                                          "spawn_failed"};

// The order of the two tests matters because the times are unsigned: with `now` 100 and
// `observed_at` 105, the subtraction alone would wrap round. An age of exactly
// `kObservationWindow` still passes.
bool within(std::uint64_t observed_at, std::uint64_t now) {
  return observed_at <= now && now - observed_at <= kObservationWindow;
}

}  // namespace

// The field check comes first so that the lookups after it find their members. This tests form
// only; whether the reference names the right run is decided where it is compared with the rebuilt
// one.
core::Status reference_validity(const Value& reference) {
  if (!fields(reference, kReferenceFields)) return refuse("reference_fields");
  // A reference has a source and a proposal but no limits. The two limits of 1 are fillers that
  // let the ordinary selection reader and its check judge the source and proposal; the selection
  // is then dropped.
  Value probe = Value::object();
  probe["source"] = reference["source"];
  probe["proposal_id"] = reference["proposal_id"];
  probe["timeout_seconds"] = 1;
  probe["output_limit_bytes"] = 1;
  const auto selection = Selection::read(probe);
  if (!selection) return refuse("reference_selection");
  QS_TRY(selection->check());
  for (auto name : {"device_id", "grant_id", "operation_id", "consumption_id"})
    if (!uuid_text(reference[name])) return refuse("reference_ids");
  for (auto name : {"review_digest", "grant_digest", "receipt_digest", "proof_digest"})
    if (!is_digest(reference[name])) return refuse("reference_digests");
  const Value& outcome = reference["outcome"];
  if (!outcome.is_string() ||
      std::ranges::find(kOutcomes, std::string_view(outcome.get_ref<const std::string&>())) ==
          std::end(kOutcomes))
    return refuse("reference_outcome");
  return {};
}

// Everything returned is either an argument that the snapshot was found to match or a value
// rebuilt from verified evidence. `devices` and `now` belong to the caller, so the service's own
// clock and device claims do not decide the result.
core::Result<CompensationReview> checked_compensation_review(
    const Value& review, const Scope& scope, std::string_view actor_id, const Value& source,
    std::string_view source_state_digest, std::string_view source_conditions_digest,
    const Value& devices, std::uint64_t now) {
  QS_TRY(scope.path());
  if (!id(actor_id) || !is_digest(Value(source_state_digest)) ||
      !is_digest(Value(source_conditions_digest)) || now > kMaxSafeInteger)
    return refuse("compensation_inputs");
  // The canonical text is not kept. The call is there to refuse an oversized review, or one with
  // no canonical form, before its members are walked.
  QS_TRY(terminal_identity::canonical_limited(review, kCompensationBound));
  if (!fields(review, {"snapshot", "digest"})) return refuse("compensation_fields");
  const Value& snapshot = review["snapshot"];
  if (!fields(snapshot, kSnapshotFields)) return refuse("compensation_snapshot_fields");
  const auto observed_at = safe_uint(snapshot["observed_at"]);
  if (!observed_at || !within(*observed_at, now)) return refuse("compensation_observed_at");
  // Ties the snapshot to this account, this step source and the two digests the caller works with.
  // A genuine review of another step or of an earlier source state fails here.
  const bool bound =
      is_int(snapshot["schema_version"], 1) &&
      is_text(snapshot["kind"], "terminal_runbook_compensation_review") &&
      is_text(snapshot["tenant_id"], scope.tenant_id) &&
      is_text(snapshot["workspace_id"], scope.workspace_id) &&
      is_text(snapshot["actor_id"], actor_id) && equal(snapshot["source"], source) &&
      is_text(snapshot["source_state_digest"], source_state_digest) &&
      is_text(snapshot["source_conditions_digest"], source_conditions_digest);
  if (!bound) return refuse("compensation_binding");
  if (!is_true(snapshot["observation_only"])) return refuse("compensation_observation");
  for (auto flag : {"independent_process_witness", "execution_retry_authorized",
                    "dependency_unlock_authorized", "dispatch_authorized", "rollback_claimed"})
    if (!is_false(snapshot[flag])) return refuse("compensation_authority");
  // The digest is computed from the snapshot as received and compared with the one beside it, so
  // the two cannot be mixed from different reviews.
  const auto digest = QS_TRY(hash_value(snapshot, kCompensationBound));
  if (!is_text(review["digest"], digest)) return refuse("compensation_digest");

  const Value& original = snapshot["original"];
  if (!fields(original, kOriginalFields)) return refuse("compensation_original_fields");
  const Value& command = original["command"];
  const Value& original_source = at(command, "record", "request", "source");
  // A compensation has to answer another command, so an original with the very source of the
  // current step is refused.
  if (equal(original_source, source)) return refuse("compensation_self");
  // `original_command` reads nothing but `source_ids` from its step argument. The original's step
  // is not passed to this function, so the record's own ids fill that place.
  Value extra = Value::object();
  extra["source_ids"] = at(command, "record", "source_ids");
  // The result is the device's public key text that verified the original request. The receipt
  // check and the device check below both use it, which ties all three to one key.
  const std::string key_text = QS_TRY(dependencies::original_command(
      command, scope, actor_id, original_source, extra, *observed_at));
  const Value receipt = QS_TRY(process_history::checked_remote_process_receipt(
      original["process_receipt"], original["issuance"], original["grant_packet"], scope,
      actor_id, original_source, key_text));
  const Value& payload = at(original, "grant_packet", "envelope", "payload");
  if (!payload.is_string()) return refuse("compensation_grant_payload");
  // The receipt check returns the receipt alone, so the grant is parsed here from the packet's
  // payload for the comparison with the command.
  const auto grant =
      orvex_terminal_policy::runbook_grants::Grant::parse(payload.get_ref<const std::string&>());
  if (!grant) return refuse("compensation_grant_payload");
  QS_TRY(dependencies::grant_command(*grant, command, original["issuance"], receipt,
                                     original_source));
  // A receipt from after the review's observation could not have been part of what was reviewed.
  // Equal times pass.
  const auto received_at = safe_uint(at(receipt, "receipt", "received_at"));
  if (!received_at || *received_at > *observed_at) return refuse("compensation_received_at");
  if (!checked_device(devices, scope.tenant_id, scope.workspace_id, actor_id, grant->device_id,
                      key_text))
    return refuse("compensation_device");

  const Value& r = at(receipt, "receipt");
  // The reference is built afresh from the checked receipt, grant and command, then compared with
  // the snapshot's. The service's copy is thus a claim to be confirmed, not a source of values.
  Value reference = Value::object();
  reference["source"] = original_source;
  reference["proposal_id"] = grant->proposal_id;
  reference["review_digest"] = at(command, "digest");
  reference["device_id"] = at(r, "device_id");
  reference["grant_id"] = at(r, "grant_id");
  reference["grant_digest"] = at(r, "grant_digest");
  reference["receipt_digest"] = at(receipt, "digest");
  reference["proof_digest"] = at(r, "proof_digest");
  reference["operation_id"] = at(r, "operation_id");
  reference["consumption_id"] = at(r, "consumption_id");
  reference["outcome"] = at(at(at(r, "proof", "outcome"), "report"), "outcome");
  QS_TRY(reference_validity(reference));
  if (!equal(reference, snapshot["compensation"])) return refuse("compensation_reference");

  // The digest of this object becomes the review's `digest`, which a version 2 preparation must
  // carry. Adding, dropping or renaming a member changes that digest and makes preparations from
  // an unchanged service fail.
  Value conditions = Value::object();
  conditions["kind"] = "runbook_command_compensation_conditions_v1";
  conditions["tenant_id"] = scope.tenant_id;
  conditions["workspace_id"] = scope.workspace_id;
  conditions["actor_id"] = actor_id;
  conditions["source"] = source;
  conditions["source_state_digest"] = source_state_digest;
  conditions["source_conditions_digest"] = source_conditions_digest;
  conditions["compensation"] = reference;
  conditions["issuance"] = at(original, "issuance", "proof");
  return CompensationReview{.digest = QS_TRY(hash_value(conditions, kCompensationBound)),
                            .source_conditions_digest = std::string(source_conditions_digest),
                            .source_state_digest = std::string(source_state_digest),
                            .source = source,
                            .compensation = std::move(reference),
                            .observed_at = *observed_at};
}

// `preparation` is left as it was; the reduced form is a copy. A later reader of version 1
// preparations then needs no knowledge of compensations.
core::Result<Value> CompensationReview::base_preparation(const Value& preparation,
                                                         const Value& step_source,
                                                         std::uint64_t now) const {
  if (!fields(preparation, kPreparationFields)) return refuse("base_fields");
  // The step source is compared twice, with the preparation's and with the review's, so a review
  // made for one step cannot serve another.
  const bool same = is_int(preparation["schema_version"], 2) &&
                    equal(preparation["source"], step_source) && equal(source, step_source) &&
                    is_text(preparation["source_state_digest"], source_state_digest) &&
                    is_text(preparation["conditions_digest"], digest) &&
                    equal(preparation["compensation"], compensation);
  if (!same) return refuse("base_binding");
  if (!within(observed_at, now)) return refuse("base_observed_at");
  Value base = preparation;
  base.erase("compensation");
  base["schema_version"] = 1;
  base["conditions_digest"] = source_conditions_digest;
  return base;
}

// All tests come before the first write, which is what keeps a refused request unchanged. The
// proposal id must differ from the compensated one, so the original proposal cannot be sent again
// as its own compensation.
core::Status CompensationReview::bind_request(Value& request, std::uint64_t now) const {
  const bool same = is_int(member(request, "schema_version"), 1) &&
                    equal(member(request, "source"), source) &&
                    is_text(member(request, "source_state_digest"), source_state_digest) &&
                    is_text(member(request, "conditions_digest"), source_conditions_digest) &&
                    !equal(at(request, "diagnostic", "selection", "proposal_id"),
                           member(compensation, "proposal_id"));
  if (!same) return refuse("bind_binding");
  if (!within(observed_at, now)) return refuse("bind_observed_at");
  request["schema_version"] = 2;
  request["compensation"] = compensation;
  request["conditions_digest"] = digest;
  return {};
}

core::Result<std::optional<CompensationReview>> optional_review(
    const std::optional<CompensationSelection>& selection, const Value& step_reply,
    const Scope& scope, std::string_view actor_id, const Value& source, const Value& devices,
    std::uint64_t now, std::string_view sentence) {
  // Without a selection the step is an ordinary one, and any `compensation` in the reply is not
  // looked at.
  if (!selection) return std::optional<CompensationReview>();
  const Value& state = at(step_reply, "preparation", "source_state_digest");
  const Value& conditions =
      at(step_reply, "compensation", "snapshot", "source_conditions_digest");
  // The caller's `sentence` is used for this failure alone. Later failures keep the text of the
  // check that raised them.
  if (!state.is_string() || !conditions.is_string()) return core::fail(std::string(sentence));
  return std::optional<CompensationReview>(QS_TRY(checked_compensation_review(
      member(step_reply, "compensation"), scope, actor_id, source,
      state.get_ref<const std::string&>(), conditions.get_ref<const std::string&>(), devices,
      now)));
}

}  // namespace terminal_runbook::compensations
