/*
 * Verifies, without I/O, that the steps a runbook command depends on were really run, reported and
 * accepted, and condenses that into one conditions digest. `checked_dependency_review` finds the
 * ancestors of the chosen step, then checks each of their results: the signed command, the process
 * receipt, the grant behind it and the acceptance. Completion is worked out step by step and must
 * match what the packet claims. Much of the hashing works on slices of a single canonical text, so
 * that text has to outlive the slices. Refusals share one message, and a thread-local string keeps
 * the short reason.
 */
#include "runbook/terminal_runbook_dependencies.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "commands/terminal_command_review.h"
#include "core/base64.h"
#include "core/ed25519.h"
#include "core/url.h"
#include "core/utf8.h"
#include "policy/grants.h"
#include "runbook/json_checks.h"
#include "runbook/terminal_runbook_process_history.h"

namespace terminal_runbook::dependencies {
namespace {

namespace grants = orvex_terminal_policy::grants;
namespace model = orvex_terminal_policy::model;
using core::json::equal;
using core::json::member;
using namespace terminal_runbook::json_checks;

// The four sizes are bytes of canonical text. Where they are tested directly in this code the
// comparison is `>`, so a text of exactly the bound still passes.
constexpr std::size_t kCommandBound = 65'536;
constexpr std::size_t kReviewEntryBound = 32'768;
constexpr std::size_t kResultReviewBound = 98'304;
constexpr std::size_t kPacketBound = 1'048'576;
constexpr std::size_t kMaxEndpointUnits = 512;
// Both limits are in the same unit as the timestamps they are compared with, and both are
// inclusive.
constexpr std::uint64_t kSigningWindow = 120;
constexpr std::uint64_t kMaxGrantLifetime = 300;
constexpr std::uint64_t kMaxApprovers = 16;
// This limits the command digests summed over all ancestors, while `kMaxResults` applies to one
// step and `kMaxAncestors` to the number of records.
constexpr std::size_t kMaxAncestorCommands = 64;
constexpr std::size_t kMaxAncestors = 512;
constexpr std::size_t kMaxResults = 128;

// The member tables are used for exact shape tests, so a member the service adds or drops must be
// changed here as well, or records that are otherwise right will be refused.
constexpr std::string_view kRequestMembers[] = {
    "schema_version",      "kind",              "tenant_id",
    "workspace_id",        "source",            "source_state_digest",
    "conditions_digest",   "conditions_observed_at", "diagnostic"};
constexpr std::string_view kDiagnosticMembers[] = {
    "schema_version",       "kind",              "tenant_id",          "workspace_id",
    "request_id",           "device_id",         "session_id",         "selection",
    "accepted_revision_id", "target_binding_id", "policy_revision_id", "policy_generation",
    "policy_digest",        "executable_digest", "issued_at"};
constexpr std::string_view kSelectionMembers[] = {"proposal_id", "revision", "previous_digest",
                                                  "literal", "timeout_seconds",
                                                  "output_limit_bytes"};
constexpr std::string_view kEntryStatuses[] = {"prepared", "stale_source", "stale_authority",
                                               "unmet_conditions", "unavailable_authority"};
constexpr std::string_view kResultMembers[] = {"command", "issuance", "review"};
constexpr std::string_view kReviewMembers[] = {
    "schema_version",  "kind",          "tenant_id",      "workspace_id",
    "actor_id",        "source",        "proposal_id",    "review_digest",
    "observed_at",     "grant_packet",  "process_receipt", "acceptance",
    "can_accept",      "independent_process_witness", "procedure_completion_authorized",
    "execution_retry_authorized", "dependency_unlock_authorized"};
constexpr std::string_view kAcceptanceMembers[] = {"record", "digest", "status"};
constexpr std::string_view kAcceptanceRecordMembers[] = {
    "schema_version",   "kind",           "tenant_id",       "workspace_id",
    "review_id",        "request_id",     "source",          "requester_id",
    "reviewer_id",      "reviewer_epoch", "delegation_id",   "proposal_id",
    "review_digest",    "grant_id",       "grant_digest",    "process_receipt_digest",
    "proof_digest",     "operation_id",   "consumption_id",  "device_id",
    "outcome",          "observation_basis", "accepted_at",  "independent_process_witness",
    "procedure_completion_authorized", "execution_retry_authorized",
    "dependency_unlock_authorized"};
// These four names also stand in `kReviewMembers` and `kAcceptanceRecordMembers`. A new flag
// belongs in all three tables: there so that its presence is accepted, here so that its value is
// tested.
constexpr std::string_view kAuthorityFlags[] = {
    "independent_process_witness", "procedure_completion_authorized",
    "execution_retry_authorized", "dependency_unlock_authorized"};
constexpr std::string_view kAncestorMembers[] = {"step_id", "step_digest", "results",
                                                 "reviewed_results_complete",
                                                 "effective_dependency_completion"};
constexpr std::string_view kPacketMembers[] = {"snapshot", "digest"};
constexpr std::string_view kSnapshotMembers[] = {
    "schema_version", "kind",        "tenant_id",          "workspace_id",
    "actor_id",       "source",      "source_state_digest", "observed_at",
    "procedure",      "ancestors",   "prerequisites_met",  "observation_only",
    "dispatch_authorized", "execution_retry_authorized", "independent_process_witness"};

// Callers receive the same sentence for every refusal raised through `refuse`; the reason is kept
// aside here. Each thread has its own copy, so parallel checks do not overwrite each other's
// reason.
thread_local std::string t_last_refusal;

std::unexpected<std::string> refuse(std::string_view why) {
  t_last_refusal = why;
  return core::fail(std::string(kRefusal));
}

bool int_in(const Value& value, std::uint64_t low, std::uint64_t high) {
  const auto n = safe_uint(value);
  return n && *n >= low && *n <= high;
}
// Covers spaces beyond ASCII, such as U+00A0 and U+3000, and the control U+0085, which the plain
// control test in `endpoint` lets through.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

// The view points into the thread's string. The next refusal or dependency review on this thread
// overwrites it, so copy it to keep it.
std::string_view last_refusal() { return t_last_refusal; }

namespace {
core::Result<std::string> checked_command(const Value& command, std::string_view command_text,
                                          const Scope& scope, std::string_view actor_id,
                                          const Value& source, const Value& step,
                                          std::uint64_t observed_at);
// `reviewed_result` with the canonical texts of the result's command and review, when the
// dependency review has them from the packet's text.
struct ResultTexts {
  // Both views are slices of the packet's canonical text and own nothing; they are valid only
  // while that text is alive and unchanged.
  std::string_view command;
  std::string_view review;
};
core::Result<bool> checked_result(const Value& result, const ResultTexts* texts,
                                  const Scope& scope, std::string_view actor_id,
                                  const Value& source, const Value& step, const Value& devices,
                                  std::uint64_t observed_at);
}  // namespace

core::Result<std::uint64_t> timestamp(const Value& value) {
  const auto n = safe_uint(value);
  if (!n) return refuse("timestamp");
  return *n;
}

// Used for the review and again for its acceptance record. Each flag must be present as false, so
// neither object can carry authority beyond an observation.
core::Status no_authority(const Value& record) {
  for (auto flag : kAuthorityFlags)
    if (!is_false(at(record, flag))) return refuse("authority_flag");
  return {};
}

// Accepts a target address only in the exact form in which it would be written back. The length
// counts UTF-16 units, so a character beyond U+FFFF counts as two, and a text that cannot be
// counted is refused.
bool endpoint(std::string_view text) {
  const auto units = utf16_units(text);
  if (!units || *units > kMaxEndpointUnits) return false;
  // The loop has no step of its own: `next_code_point` moves `i` past the character it reads, and
  // a failed read ends the check.
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = core::utf8::next_code_point(text, i);
    if (!cp || *cp < 0x20 || *cp == 0x7F || white_space(*cp)) return false;
  }
  // Comparing `href()` with the input refuses any spelling the parser would normalise. Two
  // different texts for one address therefore cannot both pass, which matters as the address is
  // later compared and hashed as text.
  const auto url = core::url::Url::parse(text);
  return url && url->scheme() == "https" && url->username().empty() &&
         url->password().empty() && !url->query() && !url->fragment() && url->href() == text;
}

// ---- Original command and grant -------------------------------------------------------------

core::Result<std::string> original_command(const Value& command, const Scope& scope,
                                           std::string_view actor_id, const Value& source,
                                           const Value& step, std::uint64_t observed_at) {
  // For callers without a ready canonical text. Writing it under the bound also limits the work
  // done afterwards. On success the result is the text of the device key that signed the request.
  const std::string text = QS_TRY(terminal_identity::canonical_limited(command, kCommandBound));
  return checked_command(command, text, scope, actor_id, source, step, observed_at);
}

namespace {

// `original_command` over the entry's canonical text (`command_text`), which the dependency
// review cuts from the packet's text instead of writing it again.
core::Result<std::string> checked_command(const Value& command, std::string_view command_text,
                                          const Scope& scope, std::string_view actor_id,
                                          const Value& source, const Value& step,
                                          std::uint64_t observed_at) {
  // A text cut from the packet has so far been held only to the much larger packet bound, so the
  // command's own bound is applied here.
  if (command_text.size() > kCommandBound)
    return core::fail(std::string(terminal_identity::kCanonicalTooLong));
  // Two members are called `diagnostic`: the one in the request is what the device signed, the one
  // in the record is the review made of it. The latter is named `review` here to keep them apart.
  const Value& record = at(command, "record");
  const Value& request = at(record, "request");
  const Value& diagnostic = at(request, "diagnostic");
  const Value& selection = at(diagnostic, "selection");
  const Value& review = at(record, "diagnostic");
  // The shapes of all five levels are settled before any value is read. The review's own shape is
  // left to `Record::read` further down.
  if (!has_exactly(command, kEntryMembers) || !has_exactly(record, kRecordMembers) ||
      !has_exactly(request, kRequestMembers) || !has_exactly(diagnostic, kDiagnosticMembers) ||
      !has_exactly(selection, kSelectionMembers))
    return refuse("command_shape");

  // `status` must be one of the five known words, but a stale one is not refused here. It sits
  // outside the record, so the record's digest does not cover it.
  const bool record_values =
      is_int(at(record, "schema_version"), 1) &&
      is_text(at(record, "kind"), "terminal_runbook_command_review") &&
      is_text(at(record, "tenant_id"), scope.tenant_id) &&
      is_text(at(record, "workspace_id"), scope.workspace_id) &&
      is_text(at(record, "requester_id"), actor_id) &&
      is_false(at(command, "approval_available")) && is_false(at(command, "dispatch_authorized")) &&
      at(command, "status").is_string() &&
      std::ranges::find(kEntryStatuses, at(command, "status").get<std::string>()) !=
          std::end(kEntryStatuses);
  if (!record_values) return refuse("command_record");
  // The record's canonical text is a slice of the entry's; no second pass over it.
  if (!at(command, "digest").is_string()) return refuse("command_digest");
  const auto record_text = canonical_member_text(command_text, "record");
  if (!record_text) return refuse("command_digest");
  // The digest is taken over the slice exactly as it stands in the canonical text and compared
  // with the one the entry states. From here on the digest names this record.
  const auto record_digest = hash(*record_text);
  if (!is_text(at(command, "digest"), record_digest)) return refuse("command_digest");

  const bool request_values =
      is_int(at(request, "schema_version"), 1) &&
      is_text(at(request, "kind"), "terminal_runbook_command_request") &&
      is_text(at(request, "tenant_id"), scope.tenant_id) &&
      is_text(at(request, "workspace_id"), scope.workspace_id) &&
      equal(at(request, "source"), source) && is_digest(at(request, "source_state_digest")) &&
      is_digest(at(request, "conditions_digest"));
  if (!request_values) return refuse("command_request");
  // Only a first revision passes: revision 1 with no previous digest. The ranges include their
  // ends, so a timeout of 30 is accepted and 31 is not.
  const bool diagnostic_values =
      is_int(at(diagnostic, "schema_version"), 1) &&
      is_text(at(diagnostic, "kind"), "printf_proposal_request") &&
      is_text(at(diagnostic, "tenant_id"), scope.tenant_id) &&
      is_text(at(diagnostic, "workspace_id"), scope.workspace_id) &&
      uuid_text(at(diagnostic, "request_id")) && uuid_text(at(diagnostic, "device_id")) &&
      uuid_text(at(diagnostic, "session_id")) && uuid_text(at(selection, "proposal_id")) &&
      is_int(at(selection, "revision"), 1) && at(selection, "previous_digest").is_null() &&
      int_in(at(selection, "timeout_seconds"), 1, 30) &&
      int_in(at(selection, "output_limit_bytes"), 1, 1'048'576) &&
      equal(at(record, "source_ids"), at(step, "source_ids"));
  if (!diagnostic_values) return refuse("command_diagnostic");

  const auto issued = QS_TRY(timestamp(at(diagnostic, "issued_at")));
  const auto conditions = QS_TRY(timestamp(at(request, "conditions_observed_at")));
  const auto created = QS_TRY(timestamp(at(review, "proposal", "created_at")));
  // `conditions <= issued` has to be tested before the subtraction, which is unsigned. With
  // conditions observed at 1000, a request issued at 1120 passes and one at 1121 is refused. The
  // proposal's creation is compared only with the observation, not with the issue time.
  if (!(issued <= observed_at && conditions <= issued && issued - conditions <= kSigningWindow &&
        created <= observed_at))
    return refuse("command_times");

  const Value& source_ids = at(record, "source_ids");
  // The type tests guard the string references taken just below. An empty list of source ids is
  // refused, as is one with more than 64.
  if (!at(record, "source_command_json").is_string() ||
      !at(source, "source_command_digest").is_string() || !source_ids.is_array() ||
      source_ids.empty() || source_ids.size() > 64)
    return refuse("command_source_text");
  // Declared outside the block because the signature check at the end needs the same bytes.
  std::string payload;
  // The literal is derived from the source command's text, its digest and the ids. The selection
  // and the proposal's arguments are then compared with this value instead of with each other.
  const auto literal = QS_TRY(source_literal(
      at(record, "source_command_json").get_ref<const std::string&>(),
      at(source, "source_command_digest").get_ref<const std::string&>(), source_ids));

  {
    const Value& argv = at(review, "proposal", "argv");
    // The signing text is the domain line and the request's canonical text (the same bound), so
    // the request digest is taken over its tail.
    const auto request_text = canonical_member_text(*record_text, "request");
    if (!request_text) return refuse("command_request");
    payload = QS_TRY(signing_payload(request, *request_text));
    // The text after the first line break is the request's canonical text. For a payload of the
    // form `domain`, line break, `{...}`, the digest covers `{...}` alone, while the signature
    // covers the whole.
    const auto request_digest = hash(std::string_view(payload).substr(payload.find('\n') + 1));
    // Compares the review with the signed request point by point: command, session, limits,
    // executable, target and policy. Without this a valid signature could be shown next to a
    // review of some other command.
    const bool same =
        is_text(at(selection, "literal"), literal) && argv.is_array() && argv.size() >= 2 &&
        is_text(argv[1], literal) && equal(at(review, "request_id"), at(diagnostic, "request_id")) &&
        is_text(at(review, "request_digest"), request_digest) &&
        at(review, "previous_digest").is_null() &&
        equal(at(review, "proposal", "session_id"), at(diagnostic, "session_id")) &&
        equal(at(review, "proposal", "timeout_seconds"), at(selection, "timeout_seconds")) &&
        equal(at(review, "proposal", "output_limit_bytes"), at(selection, "output_limit_bytes")) &&
        equal(at(review, "profile", "executable_digest"), at(diagnostic, "executable_digest")) &&
        equal(at(review, "target", "binding_id"), at(diagnostic, "target_binding_id")) &&
        equal(at(review, "target", "accepted_revision_id"),
              at(diagnostic, "accepted_revision_id")) &&
        equal(at(review, "policy", "revision_id"), at(diagnostic, "policy_revision_id")) &&
        equal(at(review, "policy", "digest"), at(diagnostic, "policy_digest")) &&
        equal(at(review, "policy", "generation"), at(diagnostic, "policy_generation")) &&
        is_id(at(review, "target", "asset_id")) && at(review, "target", "endpoint").is_string();
    if (!same) return refuse("command_review");
    const auto& text = at(review, "target", "endpoint").get_ref<const std::string&>();
    // The length test repeats the one in `endpoint`. Its effect is on the recorded reason: a text
    // too long or not countable counts as a bad review, other faults as a bad endpoint.
    const auto units = utf16_units(text);
    if (!units || *units > kMaxEndpointUnits) return refuse("command_review");
    if (!endpoint(text)) return refuse("endpoint");
  }

  // The review's canonical text is a slice of the record's.
  const auto review_text = canonical_member_text(*record_text, "diagnostic");
  if (!review_text) return refuse("review_entry");
  if (review_text->size() > kReviewEntryBound)
    return core::fail(std::string(terminal_identity::kCanonicalTooLong));
  // The review entry the command review module checks, read from the record in place.
  auto reviewed = terminal_command_review::Record::read(review);
  if (!reviewed) return refuse("review_entry");
  // The record holds just the review, so the entry around it is built here. The status and both
  // flags are fixed values of this function, not something the service sent.
  const terminal_command_review::Entry entry{.record = std::move(*reviewed),
                                             .digest = hash(*review_text),
                                             .status = "proposed",
                                             .approval_available = false,
                                             .dispatch_authorized = false};
  // `check_received` takes these by string reference, so their type is settled first.
  if (!at(diagnostic, "device_id").is_string() || !at(selection, "proposal_id").is_string() ||
      !at(diagnostic, "executable_digest").is_string())
    return refuse("review_entry");
  // The review's proposal's canonical text is a slice of the review's.
  const auto proposal_text = canonical_member_text(*review_text, "proposal");
  if (!proposal_text) return refuse("review_entry");
  // Hands the review to the module that checks ordinary command reviews, with the scope, actor,
  // device, proposal and executable expected by the signed request. The proposal's digest comes
  // from the slice, so nothing is written out again.
  QS_TRY(entry.check_received(review, hash(*proposal_text),
                              model::Scope{scope.tenant_id, scope.workspace_id}, actor_id,
                              at(diagnostic, "device_id").get_ref<const std::string&>(),
                              at(selection, "proposal_id").get_ref<const std::string&>(), 1,
                              entry.digest,
                              at(diagnostic, "executable_digest").get_ref<const std::string&>()));

  const Value& key_text = at(record, "device_public_key");
  const Value& signature_text = at(record, "signature");
  if (!key_text.is_string() || !signature_text.is_string()) return refuse("device_key");
  // The fixed sizes refuse a key that does not decode to 32 bytes or a signature that does not
  // decode to 64.
  const auto key = core::base64_decode_array<32>(key_text.get_ref<const std::string&>(),
                                                 core::Base64Variant::kUrlSafeUnpadded);
  const auto signature = core::base64_decode_array<64>(
      signature_text.get_ref<const std::string&>(), core::Base64Variant::kUrlSafeUnpadded);
  // The key's digest is taken over its encoded text, not over the decoded bytes.
  if (!key || !signature ||
      !is_text(at(record, "device_public_key_digest"),
               hash(key_text.get_ref<const std::string&>())))
    return refuse("device_key");
  // The signature covers the domain line and the request, not the review. The review is bound to
  // the request by the comparisons above, which is why both parts are needed.
  if (!core::ed25519::verify(*key, bytes_of(payload), *signature)) return refuse("signature");
  // The text form is returned because the receipt and device checks take the key as text.
  return key_text.get<std::string>();
}

}  // namespace

// Ties a grant to the command it was issued for, then to the run, then checks its own form. Both
// callers in these sources run the process receipt check first; this function looks at neither a
// signature nor the current time.
core::Status grant_command(const orvex_terminal_policy::runbook_grants::Grant& grant,
                           const Value& command, const Value& issuance, const Value& receipt,
                           const Value& source) {
  const Value& record = at(command, "record");
  const Value& request = at(record, "request");
  const Value& diagnostic = at(request, "diagnostic");
  const Value& review = at(record, "diagnostic");
  // `review_digest` is compared with the entry's digest, which covers the whole record, while
  // `command_digest` is compared with a member of the review inside it. Swapping the two would
  // make genuine grants fail.
  const bool bound =
      is_text(at(record, "tenant_id"), grant.tenant_id) &&
      is_text(at(record, "workspace_id"), grant.workspace_id) &&
      is_text(at(record, "requester_id"), grant.requester_id) &&
      is_text(at(diagnostic, "device_id"), grant.device_id) &&
      is_text(at(diagnostic, "session_id"), grant.session_id) &&
      is_text(at(diagnostic, "selection", "proposal_id"), grant.proposal_id) &&
      is_text(at(command, "digest"), grant.review_digest) &&
      is_text(at(review, "command_digest"), grant.command_digest) &&
      equal(grant.source.to_json(), source) &&
      is_text(at(request, "source_state_digest"), grant.source_state_digest) &&
      is_text(at(request, "conditions_digest"), grant.conditions_digest) &&
      is_text(at(review, "target", "binding_id"), grant.target_binding_id) &&
      is_text(at(review, "target", "accepted_revision_id"), grant.accepted_revision_id) &&
      is_text(at(review, "policy", "revision_id"), grant.policy_revision_id) &&
      is_text(at(review, "policy", "digest"), grant.policy_digest) &&
      is_int(at(review, "policy", "generation"), grant.policy_generation) &&
      is_text(at(review, "profile", "config", "digest"), grant.config_digest);
  if (!bound) return refuse("grant_binding");

  const auto diagnostic_issued = QS_TRY(timestamp(at(diagnostic, "issued_at")));
  const auto issuance_issued = QS_TRY(timestamp(at(issuance, "proof", "request", "issued_at")));
  // The device's request must not be later than the request for issuance. Equal times pass.
  if (diagnostic_issued > issuance_issued) return refuse("grant_order");

  const Value& output = at(receipt, "receipt", "proof", "outcome");
  const Value& public_output = at(at(output, "report"), "public_output");
  // A report may leave its public output null. When there is one, it must be exactly the literal
  // the command was asked to print.
  if (!public_output.is_null() && !equal(public_output, at(diagnostic, "selection", "literal")))
    return refuse("grant_output");

  // Epochs, generations and versions start at 1, so 0 is refused as unset.
  const auto in_range = [](std::uint64_t n) { return n >= 1 && n <= kMaxSafeInteger; };
  const auto digest = [](const std::string& text) { return is_digest(Value(text)); };
  // The views point into `grant.approvals`, which outlives the set. A repeated vote id makes
  // `insert` report false, so two approvals with one vote id cannot stand for two approvers.
  std::set<std::string_view> vote_ids;
  bool approvals_ok = true;
  for (const auto& approval : grant.approvals) {
    approvals_ok = approvals_ok && grants::uuid(approval.vote_id) && digest(approval.digest) &&
                   vote_ids.insert(approval.vote_id).second;
  }
  // The number of approvals must equal the number required: with 2 required, 3 approvals are
  // refused just as 1 is. The order of the times is tested before their unsigned difference, so a
  // grant from 1000 to 1300 passes and one to 1301 does not.
  const bool formed =
      in_range(grant.requester_epoch) && in_range(grant.policy_generation) &&
      in_range(grant.target_generation) && in_range(grant.trust_version) &&
      in_range(grant.device_epoch) && grant.required_approvers >= 1 &&
      grant.required_approvers <= kMaxApprovers &&
      grant.required_approvers == grant.approvals.size() && grant.issued_at < grant.expires_at &&
      grant.expires_at <= kMaxSafeInteger &&
      grant.expires_at - grant.issued_at <= kMaxGrantLifetime && id(grant.issuer_id) &&
      grants::uuid(grant.grant_id) && grants::uuid(grant.request_id) &&
      grants::uuid(grant.nonce) && digest(grant.request_digest) &&
      digest(grant.authority_digest) && digest(grant.rules_digest) &&
      digest(grant.registry_digest) && digest(grant.trust_digest) && approvals_ok;
  if (!formed) return refuse("grant_form");
  return {};
}

// ---- Reviewed result ------------------------------------------------------------------------

core::Result<bool> reviewed_result(const Value& result, const Scope& scope,
                                   std::string_view actor_id, const Value& source,
                                   const Value& step, const Value& devices,
                                   std::uint64_t observed_at) {
  // Without ready texts the check writes its own canonical forms. The result has three meanings:
  // true for a verified result with a current acceptance, false for a verified one whose
  // acceptance no longer counts, and a failure for evidence that does not hold.
  return checked_result(result, nullptr, scope, actor_id, source, step, devices, observed_at);
}

namespace {

core::Result<bool> checked_result(const Value& result, const ResultTexts* texts,
                                  const Scope& scope, std::string_view actor_id,
                                  const Value& source, const Value& step, const Value& devices,
                                  std::uint64_t observed_at) {
  if (!has_exactly(result, kResultMembers)) return refuse("result_shape");
  const Value& command = at(result, "command");
  // The owned strings are declared at function level because the views used below may point into
  // them.
  std::string own_command_text;
  if (!texts)
    own_command_text = QS_TRY(terminal_identity::canonical_limited(command, kCommandBound));
  // The command comes first: its key is needed by the receipt check and, for a current acceptance,
  // by the device check.
  const auto key = QS_TRY(checked_command(command, texts ? texts->command : own_command_text,
                                          scope, actor_id, source, step, observed_at));

  const Value& review = at(result, "review");
  // The receipt and grant packet checks read their canonical texts out of the review's.
  std::string own_review_text;
  if (!texts)
    own_review_text = QS_TRY(terminal_identity::canonical_limited(review, kResultReviewBound));
  const std::string_view review_text = texts ? texts->review : own_review_text;
  if (review_text.size() > kResultReviewBound)
    return core::fail(std::string(terminal_identity::kCanonicalTooLong));
  // `observed_at` must equal the caller's value, not merely precede it, so reviews made at
  // different moments cannot be combined in one packet. `can_accept` must be false.
  const bool review_values =
      has_exactly(review, kReviewMembers) && is_int(at(review, "schema_version"), 1) &&
      is_text(at(review, "kind"), "runbook_result_evidence_review") &&
      is_text(at(review, "tenant_id"), scope.tenant_id) &&
      is_text(at(review, "workspace_id"), scope.workspace_id) &&
      is_text(at(review, "actor_id"), actor_id) && equal(at(review, "source"), source) &&
      equal(at(review, "proposal_id"),
            at(at(at(command, "record", "request"), "diagnostic", "selection"), "proposal_id")) &&
      equal(at(review, "review_digest"), at(command, "digest")) &&
      is_int(at(review, "observed_at"), observed_at) && is_false(at(review, "can_accept"));
  if (!review_values) return refuse("result_review");
  QS_TRY(no_authority(review));

  const Value& process = at(review, "process_receipt");
  const auto receipt_text = canonical_member_text(review_text, "process_receipt");
  const auto packet_text = canonical_member_text(review_text, "grant_packet");
  if (!receipt_text || !packet_text) return refuse("result_review");
  // The receipt check reads the grant out of the packet's payload; it is read once.
  std::optional<orvex_terminal_policy::runbook_grants::Grant> grant;
  // `grant` is filled through the pointer while the receipt is checked, which saves a second parse
  // of the payload.
  const terminal_runbook_broker::process_history::CanonicalTexts evidence_texts{
      .receipt = *receipt_text, .grant_packet = *packet_text, .grant = &grant};
  QS_TRY(terminal_runbook_broker::process_history::check_remote_process_receipt(
      process, at(result, "issuance"), at(review, "grant_packet"), scope, actor_id, source, key,
      &evidence_texts));
  const Value& r = at(process, "receipt");
  // The receipt check can succeed only with a grant in hand for the next step, so an empty one is
  // a refusal and is never dereferenced.
  if (!grant) return refuse("grant_payload");
  QS_TRY(grant_command(*grant, command, at(result, "issuance"), process, source));

  const Value& acceptance = at(review, "acceptance");
  const Value& a = at(acceptance, "record");
  if (!has_exactly(acceptance, kAcceptanceMembers) || !has_exactly(a, kAcceptanceRecordMembers))
    return refuse("acceptance_shape");
  QS_TRY(no_authority(a));

  // The reviewer must be someone other than the requester, so users cannot accept their own
  // results.
  const bool identity =
      is_int(at(a, "schema_version"), 1) &&
      is_text(at(a, "kind"), "terminal_runbook_result_evidence_acceptance") &&
      is_text(at(a, "tenant_id"), scope.tenant_id) &&
      is_text(at(a, "workspace_id"), scope.workspace_id) && uuid_text(at(a, "review_id")) &&
      uuid_text(at(a, "request_id")) && equal(at(a, "source"), source) &&
      is_text(at(a, "requester_id"), actor_id) && is_id(at(a, "reviewer_id")) &&
      !is_text(at(a, "reviewer_id"), actor_id);
  if (!identity) return refuse("acceptance_identity");
  // Read as a time, then held to the epoch rule: an epoch starts at 1.
  const auto reviewer_epoch = QS_TRY(timestamp(at(a, "reviewer_epoch")));
  if (reviewer_epoch < 1) return refuse("acceptance_epoch");
  const Value& delegation = at(a, "delegation_id");
  // Null is allowed and stands for no delegation; anything else must have the form of a UUID.
  if (!(delegation.is_null() || uuid_text(delegation))) return refuse("acceptance_delegation");
  // The acceptance repeats the ids and digests of what was accepted. Comparing each with the
  // receipt and command stops an acceptance of one run from being attached to another.
  const bool bound =
      equal(at(a, "proposal_id"), at(review, "proposal_id")) &&
      equal(at(a, "review_digest"), at(command, "digest")) &&
      equal(at(a, "grant_id"), at(r, "grant_id")) &&
      equal(at(a, "grant_digest"), at(r, "grant_digest")) &&
      equal(at(a, "process_receipt_digest"), at(process, "digest")) &&
      equal(at(a, "proof_digest"), at(r, "proof_digest")) &&
      equal(at(a, "operation_id"), at(r, "operation_id")) &&
      equal(at(a, "consumption_id"), at(r, "consumption_id")) &&
      equal(at(a, "device_id"), at(r, "device_id"));
  if (!bound) return refuse("acceptance_binding");
  // An accepted failure is not enough: both the acceptance and, below, the device's report must
  // say that the run succeeded.
  if (!is_text(at(a, "outcome"), "succeeded") ||
      !is_text(at(a, "observation_basis"), "device_report_only"))
    return refuse("acceptance_outcome");
  const Value& report = at(at(r, "proof"), "outcome", "report");
  // The exit code is tested for its number type as well as its value, so a zero written as a
  // fraction does not pass.
  if (!is_text(at(report, "outcome"), "succeeded") || !is_int(at(report, "exit_code"), 0) ||
      !core::json::is_integer(at(report, "exit_code")))
    return refuse("report_outcome");
  const auto accepted_at = QS_TRY(timestamp(at(a, "accepted_at")));
  const auto received_at = QS_TRY(timestamp(at(r, "received_at")));
  // The receipt arrives, then is accepted, then is observed. Neighbouring times may be equal.
  if (!(received_at <= accepted_at && accepted_at <= observed_at)) return refuse("accepted_at");
  // The acceptance record's canonical text is a slice of the review's (within its bound).
  const auto acceptance_text = canonical_member_text(review_text, "acceptance");
  // Either slice may be missing, and that ends in the same refusal as a digest that does not
  // match.
  const auto acceptance_record_text =
      acceptance_text ? canonical_member_text(*acceptance_text, "record") : std::nullopt;
  if (!acceptance_record_text || !is_text(at(acceptance, "digest"), hash(*acceptance_record_text)))
    return refuse("acceptance_digest");

  const Value& status = at(acceptance, "status");
  // The device list is consulted only for a current acceptance, and it must still hold the device
  // with the key that signed the command. If it does not, the whole result is refused instead of
  // being counted as incomplete.
  if (is_text(status, "current")) {
    const Value& device_id = at(r, "device_id");
    if (!device_id.is_string()) return refuse("device_id");
    QS_TRY(checked_device(devices, scope.tenant_id, scope.workspace_id, actor_id,
                          device_id.get_ref<const std::string&>(), key));
    return true;
  }
  // The evidence was checked in full above, so these two lead to false: the caller marks the step
  // incomplete and goes on. An unknown status is refused, since its meaning for completion is
  // open.
  if (is_text(status, "stale_source") || is_text(status, "unavailable_authority")) return false;
  return refuse("acceptance_status");
}

}  // namespace

// ---- Dependency review ----------------------------------------------------------------------

core::Result<DependencyReview> checked_dependency_review(const Value& packet, const Value& entry,
                                                         const Scope& scope,
                                                         std::string_view actor_id,
                                                         const Value& source,
                                                         const Value& devices, std::uint64_t now,
                                                         const Checks& checks) {
  // Clears the reason left by an earlier call on this thread. It can stay empty after a failure
  // too, when a neighbouring check failed with its own message.
  t_last_refusal.clear();
  QS_TRY(scope.path());
  if (!id(actor_id) || now > kMaxSafeInteger) return refuse("caller_values");
  // Kept: once the packet's shape is known, its snapshot's canonical text is a slice of it.
  const std::string packet_text =
      QS_TRY(terminal_identity::canonical_limited(packet, kPacketBound));
  // The caller's `checks.entry` validates the entry and returns its steps. The step pointers kept
  // below point into that array, so it must stay unchanged during the review.
  const Value* const steps_of_entry = QS_TRY(checks.entry(entry, scope, actor_id));
  if (!steps_of_entry || !steps_of_entry->is_array()) return refuse("entry_steps");
  const Value& steps = *steps_of_entry;

  auto selected = read_source(source);
  if (!selected) return refuse("source_read");
  // The source alone is under test; the proposal id and the limits of 1 are fillers needed to
  // reuse the selection's own check.
  const Selection placeholder{.source = *selected,
                              .proposal_id = std::string(kPlaceholderProposal),
                              .timeout_seconds = 1,
                              .output_limit_bytes = 1};
  if (!placeholder.check()) return refuse("source_check");

  // `emplace` keeps the first step of a given id. The search for the target also stops at the
  // first match, so both agree if an id occurs twice.
  std::map<std::string, const Value*> by_id;
  for (const Value& step : steps) {
    const Value& id_value = at(step, "step_id");
    if (id_value.is_string()) by_id.emplace(id_value.get<std::string>(), &step);
  }
  const Value* target = nullptr;
  for (const Value& step : steps)
    if (is_text(at(step, "step_id"), selected->step_id)) {
      target = &step;
      break;
    }
  if (!target) return refuse("target_step");

  {
    const Value& manifest = at(entry, "manifest");
    const Value& digests = at(*target, "command_digests");
    Value expected = Value::object();
    expected["runbook_id"] = at(manifest, "runbook_id");
    expected["runbook_revision"] = at(manifest, "revision");
    expected["manifest_digest"] = at(entry, "digest");
    expected["plan_id"] = at(manifest, "plan_id");
    expected["plan_digest"] = at(manifest, "plan_digest");
    expected["step_id"] = at(*target, "step_id");
    expected["step_digest"] = at(*target, "step_digest");
    expected["command_index"] = selected->command_index;
    // An index past the end yields null in place of a digest. With two commands, index 2 gives
    // null, which no digest text equals, so the source is refused without reading outside the
    // array.
    expected["source_command_digest"] =
        digests.is_array() && selected->command_index < digests.size()
            ? digests[selected->command_index]
            : Value();
    // The first comparison binds the source to this entry. The second shows that reading it into
    // `selected` lost or altered nothing, so the two can be used side by side below.
    if (!equal(source, expected) || !equal(selected->to_json(), source))
      return refuse("expected_source");
  }

  // Every step reachable through the dependencies, each visited once.
  std::set<std::string> ancestors;
  {
    std::vector<Value> stack;
    const Value& first = at(*target, "dependencies");
    if (first.is_array()) stack.assign(first.begin(), first.end());
    while (!stack.empty()) {
      Value next = std::move(stack.back());
      stack.pop_back();
      if (!next.is_string()) return refuse("dependency_id");
      auto name = next.get<std::string>();
      // Marking visited steps makes shared dependencies cheap and ends the walk on a cycle. If C
      // needs A and B, and B needs A, the walk takes B, pushes A again, takes it once and skips
      // the second, leaving {A, B}.
      if (ancestors.contains(name)) continue;
      auto found = by_id.find(name);
      // A dependency on a step the entry does not contain is refused; skipping it would let a
      // command run with an unproved prerequisite.
      if (found == by_id.end()) return refuse("dependency_unknown");
      ancestors.insert(std::move(name));
      const Value& more = at(*found->second, "dependencies");
      if (more.is_array()) stack.insert(stack.end(), more.begin(), more.end());
    }
  }
  // Kept in the entry's order, not in the order of discovery, because the packet's ancestor
  // records are matched by position.
  std::vector<const Value*> ancestor_steps;
  std::size_t commands = 0;
  for (const Value& step : steps) {
    const Value& id_value = at(step, "step_id");
    if (id_value.is_string() && ancestors.contains(id_value.get<std::string>())) {
      ancestor_steps.push_back(&step);
      const Value& digests = at(step, "command_digests");
      commands += digests.is_array() ? digests.size() : 0;
    }
  }
  // The sum is limited before any result is verified, which caps the number of signature checks. A
  // total of 64 commands passes, 65 is refused.
  if (commands > kMaxAncestorCommands) return refuse("ancestor_commands");

  if (!has_exactly(packet, kPacketMembers)) return refuse("packet_shape");
  const Value& snapshot = at(packet, "snapshot");
  if (!has_exactly(snapshot, kSnapshotMembers)) return refuse("snapshot_shape");
  const Value& procedure = at(snapshot, "procedure");
  // The caller's check of the procedure supplies the source state digest. The snapshot's own copy
  // is compared with it further down and is not used as input.
  const auto source_state_digest = QS_TRY(checks.conditions(procedure, entry, actor_id, now));
  const auto observed_at = QS_TRY(timestamp(at(snapshot, "observed_at")));
  // Procedure and packet must have been observed at the same moment, or conditions from one time
  // could be paired with results from another.
  if (!is_int(at(procedure, "snapshot", "observed_at"), observed_at))
    return refuse("procedure_observed_at");
  const Value& procedure_steps = at(procedure, "snapshot", "steps");
  if (!procedure_steps.is_array()) return refuse("procedure_steps");
  const Value& received_ancestors = at(snapshot, "ancestors");
  // There must be one record for each ancestor. With equal counts, the loop below can index both
  // lists with the same `i`.
  if (!received_ancestors.is_array() || received_ancestors.size() > kMaxAncestors ||
      received_ancestors.size() != ancestor_steps.size())
    return refuse("ancestors_count");

  // The first procedure record of each step id.
  std::map<std::string, const Value*, std::less<>> procedure_by_id;
  for (const Value& s : procedure_steps) {
    const Value& id_value = at(s, "step_id");
    if (id_value.is_string()) procedure_by_id.emplace(id_value.get<std::string>(), &s);
  }
  const auto procedure_step = [&](const Value& step_id) -> const Value* {
    if (!step_id.is_string()) return nullptr;
    auto found = procedure_by_id.find(step_id.get_ref<const std::string&>());
    return found == procedure_by_id.end() ? nullptr : found->second;
  };
  // Filled in the entry's order as the loop proceeds. A dependency with no value yet counts as
  // incomplete: with A before B and B needing A, A's value is there in time, but if B came first
  // it would be judged incomplete. A step with an empty dependency list counts as satisfied.
  std::map<std::string, bool> completion;
  const auto dependencies_complete = [&](const Value& step) {
    const Value& deps = at(step, "dependencies");
    if (!deps.is_array()) return false;
    return std::ranges::all_of(deps, [&](const Value& d) {
      if (!d.is_string()) return false;
      auto found = completion.find(d.get<std::string>());
      return found != completion.end() && found->second;
    });
  };

  // Each reviewed result's command and review texts are cut from the packet's canonical text,
  // which holds them already.
  // Every member and element cut below (here and in the checks of each result) is a slice of
  // the packet's text: their ends are found in one pass over it.
  const CanonicalIndex index(packet_text);
  // The slices cut from here to the end of the function point into `packet_text`, which must not
  // change. `index` is declared before `use_index`, so it is also destroyed after it.
  const CanonicalIndex::Use use_index(index);
  const auto snapshot_text = canonical_member_text(packet_text, "snapshot");
  const auto ancestors_text =
      snapshot_text ? canonical_member_text(*snapshot_text, "ancestors") : std::nullopt;
  // A missing slice is no refusal yet: an empty list makes the result checks write their own
  // texts. The snapshot's slice becomes mandatory later, when its digest is compared.
  const auto record_texts =
      ancestors_text ? canonical_elements(*ancestors_text) : std::vector<std::string_view>();

  Value summaries = Value::array();
  for (std::size_t i = 0; i < ancestor_steps.size(); ++i) {
    const Value& step = *ancestor_steps[i];
    const Value& record = received_ancestors[i];
    const Value& results = at(record, "results");
    std::vector<std::string_view> result_texts;
    // Slices are matched to records by position, so they are used only when their number agrees.
    if (record_texts.size() == ancestor_steps.size())
      if (auto t = canonical_member_text(record_texts[i], "results"))
        result_texts = canonical_elements(*t);
    const Value& digests = at(step, "command_digests");
    // There must be exactly one result slot for each command of the step. A command that has not
    // been reviewed still takes its place, as null.
    if (!results.is_array() || results.size() > kMaxResults || !digests.is_array() ||
        results.size() != digests.size())
      return refuse("results_count");
    bool reviewed_complete = true;
    Value result_summaries = Value::array();
    for (std::size_t j = 0; j < results.size(); ++j) {
      const Value& result = results[j];
      if (result.is_null()) {
        // The step stays incomplete, but the results after it are still verified in full.
        reviewed_complete = false;
        result_summaries.push_back(nullptr);
        continue;
      }
      // The runbook, manifest and plan members stay those of the target, so a result from another
      // runbook or plan cannot match. Only the step and command change: for `j` 0 the index is 0
      // and the digest is `digests[0]`.
      Value expected = source;
      expected["step_id"] = at(step, "step_id");
      expected["step_digest"] = at(step, "step_digest");
      expected["command_index"] = j;
      expected["source_command_digest"] = digests[j];
      std::optional<ResultTexts> texts;
      if (result_texts.size() == results.size()) {
        const auto command_text = canonical_member_text(result_texts[j], "command");
        const auto review_text = canonical_member_text(result_texts[j], "review");
        if (command_text && review_text)
          texts = ResultTexts{.command = *command_text, .review = *review_text};
      }
      // A failure here ends the whole review, while false only lowers the step's completion. That
      // separates evidence that does not hold from evidence that has gone stale.
      const bool yes = QS_TRY(checked_result(result, texts ? &*texts : nullptr, scope, actor_id,
                                             expected, step, devices, observed_at));
      reviewed_complete = reviewed_complete && yes;
      // The summary goes into the conditions digest. The acceptance is included whole, so a change
      // in its status alone also changes that digest.
      Value summary = Value::object();
      summary["command_digest"] = at(result, "command", "digest");
      summary["grant_digest"] = at(result, "review", "grant_packet", "digest");
      summary["receipt_digest"] = at(result, "review", "process_receipt", "digest");
      summary["issuance"] = at(result, "issuance", "proof");
      summary["acceptance"] = at(result, "review", "acceptance");
      result_summaries.push_back(std::move(summary));
    }
    const Value* procedure_record = procedure_step(at(step, "step_id"));
    if (!procedure_record) return refuse("procedure_step");
    // Three things must hold together: each result is currently accepted, the procedure marks the
    // step as complete, and its own dependencies are complete. One stale result far up the chain
    // thus reaches every step that builds on it.
    const bool effective = reviewed_complete &&
                           is_true(at(*procedure_record, "effective_procedure_completion")) &&
                           dependencies_complete(step);
    // The record must equal {step_id, step_digest, results, reviewed_results_complete,
    // effective_dependency_completion}; its results are the ones just verified, so they are
    // not copied to be compared with themselves.
    const bool same_record =
        has_exactly(record, kAncestorMembers) && equal(at(record, "step_id"), at(step, "step_id")) &&
        equal(at(record, "step_digest"), at(step, "step_digest")) &&
        at(record, "reviewed_results_complete") == Value(reviewed_complete) &&
        at(record, "effective_dependency_completion") == Value(effective);
    // The packet's claims are compared in both directions. A step reported complete that was found
    // incomplete is refused, and so is the reverse.
    if (!same_record) return refuse("ancestor_record");
    Value summary = Value::object();
    summary["step_id"] = at(step, "step_id");
    summary["step_digest"] = at(step, "step_digest");
    summary["effective_dependency_completion"] = effective;
    summary["results"] = std::move(result_summaries);
    summaries.push_back(std::move(summary));
    // Stored only after the record matched, for the dependants that come later in the loop. The id
    // is known to be text, since it was tested when the ancestors were collected.
    completion[at(step, "step_id").get<std::string>()] = effective;
  }

  const Value* target_procedure = procedure_step(at(*target, "step_id"));
  if (!target_procedure) return refuse("procedure_step");
  // Unmet prerequisites are not a refusal. The value is returned in the review, and the caller has
  // to look at it before going further.
  const bool prerequisites_met = is_true(at(*target_procedure, "procedure_conditions_met")) &&
                                 dependencies_complete(*target);

  // The snapshot must equal the one rebuilt from the values above. Its procedure is the one
  // received and each ancestor record was compared above, so the rest is compared member by
  // member, without copying the evidence.
  const bool same_snapshot =
      is_int(at(snapshot, "schema_version"), 1) &&
      is_text(at(snapshot, "kind"), "terminal_runbook_dependency_review") &&
      is_text(at(snapshot, "tenant_id"), scope.tenant_id) &&
      is_text(at(snapshot, "workspace_id"), scope.workspace_id) &&
      is_text(at(snapshot, "actor_id"), actor_id) && equal(at(snapshot, "source"), source) &&
      is_text(at(snapshot, "source_state_digest"), source_state_digest) &&
      at(snapshot, "prerequisites_met") == Value(prerequisites_met) &&
      is_true(at(snapshot, "observation_only")) && is_false(at(snapshot, "dispatch_authorized")) &&
      is_false(at(snapshot, "execution_retry_authorized")) &&
      is_false(at(snapshot, "independent_process_witness"));
  if (!same_snapshot) return refuse("snapshot");
  const Value& received_digest = at(packet, "digest");
  if (!received_digest.is_string() || !snapshot_text) return refuse("packet_digest");
  // The hash covers the snapshot's slice, so it includes the members that were not compared one by
  // one above.
  const std::string snapshot_digest = hash(*snapshot_text);
  if (!is_text(received_digest, snapshot_digest)) return refuse("packet_digest");

  // The conditions {kind, tenant_id, workspace_id, actor_id, source, source_state_digest,
  // prerequisites_met, procedure, ancestors} are written as canonical text directly: their
  // procedure steps are slices of the packet's text, so the records are not copied or written
  // again. Members go in the canonical (byte) order of their names.
  const auto procedure_text =
      snapshot_text ? canonical_member_text(*snapshot_text, "procedure") : std::nullopt;
  const auto procedure_snapshot_text =
      procedure_text ? canonical_member_text(*procedure_text, "snapshot") : std::nullopt;
  const auto steps_text = procedure_snapshot_text
                              ? canonical_member_text(*procedure_snapshot_text, "steps")
                              : std::nullopt;
  const auto step_texts =
      steps_text ? canonical_elements(*steps_text) : std::vector<std::string_view>();
  // Slices are picked by the index of the parsed steps, so the counts must agree. This also
  // catches a procedure whose slice could not be found.
  if (step_texts.size() != procedure_steps.size()) return refuse("procedure_steps");
  const auto text_of = [](const Value& v) {
    return terminal_identity::canonical_limited(v, kPacketBound);
  };
  // This text is hashed as it stands, so a missing comma, a space or a member out of order would
  // give a different digest. A new member has to be inserted at its sorted place.
  std::string conditions = "{\"actor_id\":";
  conditions += QS_TRY(text_of(Value(actor_id)));
  conditions += ",\"ancestors\":";
  conditions += QS_TRY(text_of(summaries));
  conditions += ",\"kind\":\"runbook_command_dependency_conditions_v1\",\"prerequisites_met\":";
  conditions += prerequisites_met ? "true" : "false";
  conditions += ",\"procedure\":[";
  bool first = true;
  for (std::size_t i = 0; i < procedure_steps.size(); ++i) {
    const Value& step_id = at(procedure_steps[i], "step_id");
    // Just the target and its ancestors are written, so the records of unrelated steps do not
    // enter this part of the digest.
    if (is_text(step_id, selected->step_id) ||
        (step_id.is_string() && ancestors.contains(step_id.get<std::string>()))) {
      // The index cannot decide about the comma, as steps may be left out. When steps 0 and 2 of
      // three are chosen, one comma goes before step 2; when only step 2 is chosen, there is none.
      if (!first) conditions += ',';
      first = false;
      conditions += step_texts[i];
    }
  }
  // `source` goes before `source_state_digest` because a name that is the beginning of another
  // sorts first.
  conditions += "],\"source\":";
  conditions += QS_TRY(text_of(source));
  conditions += ",\"source_state_digest\":";
  conditions += QS_TRY(text_of(Value(source_state_digest)));
  conditions += ",\"tenant_id\":";
  conditions += QS_TRY(text_of(Value(scope.tenant_id)));
  conditions += ",\"workspace_id\":";
  conditions += QS_TRY(text_of(Value(scope.workspace_id)));
  conditions += '}';
  // The parts were limited one at a time, so the joined text is held to the bound once more.
  if (conditions.size() > kPacketBound)
    return core::fail(std::string(terminal_identity::kCanonicalTooLong));

  DependencyReview review;
  review.digest = hash(conditions);
  review.source_state_digest = source_state_digest;
  review.source = source;
  // This points into the caller's packet and is not a copy. The packet must outlive the review and
  // stay unchanged while `steps` is in use.
  review.steps = &procedure_steps;
  review.observed_at = observed_at;
  review.prerequisites_met = prerequisites_met;
  return review;
}

}  // namespace terminal_runbook::dependencies
