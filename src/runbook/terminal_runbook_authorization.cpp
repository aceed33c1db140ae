/*
 * Turns a device-signed command review and current evidence into a grant request, and later ties a
 * saved request to the grant issued for it. The main path checks the caller's values, the signed
 * entry, a request rebuilt from current evidence, the target and the approvals, and only then
 * fills a GrantRequest with its context. That request is signed behind a domain prefix; a saved
 * copy is afterwards compared with a rebuilt one and becomes an OriginalIssuance, which can match
 * a verified grant or state what to expect of one. Refusals made here return one shared text,
 * while a thread-local code keeps the particular reason.
 */
#include "runbook/terminal_runbook_authorization.h"

#include <algorithm>
#include <array>
#include <set>
#include <span>

#include "batch/terminal_batch.h"
#include "commands/terminal_command_review.h"
#include "core/base64.h"
#include "core/hex.h"
#include "core/record.h"
#include "policy/boundary.h"
#include "runbook/json_checks.h"

namespace terminal_runbook_authorization {
namespace {

namespace grants = orvex_terminal_policy::grants;
namespace model = orvex_terminal_policy::model;
namespace boundary = orvex_terminal_policy::boundary;
using core::json::equal;
using core::json::member;
using namespace terminal_runbook::json_checks;

// Bounds the arrays read through list(), the votes among them: 64 elements pass and 65 are
// refused.
constexpr std::size_t kMaxList = 64;
constexpr std::uint64_t kMaxApprovers = 16;
// Longest span from voted_at to expires_at, in the unit of the timestamps: 1000 to 1300 passes,
// 1000 to 1301 is refused.
constexpr std::uint64_t kVoteLifetime = 300;
// Serves two spans: from observing the conditions to issuing the device's request, and from the
// grant request to the grant. A difference of exactly 120 still passes in both.
constexpr std::uint64_t kSigningWindow = 120;
constexpr std::size_t kReceiptBound = 16'384;
constexpr std::size_t kMaxReasons = 128;
constexpr std::size_t kMaxObligations = 16;

// A status outside this list refuses the view. Of those in it, only "current" counts towards the
// quorum.
constexpr std::string_view kVoteStatuses[] = {
    "current",         "expired",          "revoked",         "ineligible",
    "stale_source",    "stale_authority",  "unmet_conditions", "unavailable_authority"};

// One per thread, so checks running in parallel do not overwrite each other's reason.
thread_local std::string t_last_refusal;

// The caller sees the same text for each refusal made here, so the reason has to be noted before
// returning. Errors passed up from helpers elsewhere do not go through this function.
std::unexpected<std::string> refuse(std::string_view why) {
  t_last_refusal = why;
  return core::fail(std::string(kRefresh));
}

bool digest_text(const Value& value) { return terminal_runbook::is_digest(value); }

// Strict unpadded base64url of exactly N bytes (the decoder accepts only texts that encode
// back to themselves).
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_exact(std::string_view text) {
  return core::base64_decode_array<N>(text, core::Base64Variant::kUrlSafeUnpadded);
}

}  // namespace

// ---- Checked readers ------------------------------------------------------------------------

core::Result<std::string> text(const Value& value) {
  if (!value.is_string()) return refuse("text");
  return value.get<std::string>();
}

core::Result<std::vector<Value>> list(const Value& value) {
  if (!value.is_array() || value.size() > kMaxList) return refuse("list");
  return std::vector<Value>(value.begin(), value.end());
}

core::Status fields(const Value& value, std::initializer_list<std::string_view> names) {
  // Equal size together with the presence of each name rules out extra members. This holds only
  // while `names` contains no name twice.
  if (!value.is_object() || value.size() != names.size()) return refuse("fields");
  for (auto name : names)
    if (!value.contains(name)) return refuse("fields");
  return {};
}

core::Status require(bool condition) {
  if (!condition) return refuse("require");
  return {};
}

core::Result<std::uint64_t> timestamp(const Value& value) {
  // Integers held as signed or unsigned are both accepted from 0 up to kMaxSafeInteger. Negative
  // numbers, fractions, texts and larger values fall through to the refusal.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= kMaxSafeInteger) return n;
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= kMaxSafeInteger)
      return static_cast<std::uint64_t>(n);
  }
  return refuse("timestamp");
}

core::Result<std::uint64_t> positive(const Value& value) {
  auto n = timestamp(value);
  // A value that is no timestamp at all also ends here, so the noted reason becomes "positive" in
  // place of "timestamp".
  if (!n || *n == 0) return refuse("positive");
  return *n;
}

core::Result<std::string> hash_value(const Value& value) {
  return terminal_runbook::hash_value(value, kHashBound);
}

std::string hash(std::string_view bytes) { return terminal_runbook::hash(bytes); }

bool uuid(std::string_view text) { return grants::uuid(text); }

// The view points into this thread's string, so it is good only until the next refusal or clearing
// on the same thread. Copy it to keep it.
std::string_view last_refusal() { return t_last_refusal; }

// ---- Selection ----------------------------------------------------------------------------

namespace {
constexpr std::string_view kGrantSelectionMembers[] = {"source", "proposal_id", "review_digest",
                                                       "authority_digest"};
}

// Reads the four members but does not judge the digests; callers still need check(). The fields
// are not to be used before finish() has reported on the reads.
core::Result<GrantSelection> GrantSelection::read(const Value& value) {
  core::record::Reader r(value, "struct GrantSelection",
                         std::span<const std::string_view>(kGrantSelectionMembers));
  GrantSelection selection{.source = r.required("source", terminal_runbook::read_source),
                           .proposal_id = r.string("proposal_id"),
                           .review_digest = r.string("review_digest"),
                           .authority_digest = r.string("authority_digest")};
  return r.finish(std::move(selection));
}

// Writes the same four names that read() expects, so a selection can be read back from its own
// output.
Value GrantSelection::to_json() const {
  Value out = Value::object();
  out["source"] = source.to_json();
  out["proposal_id"] = proposal_id;
  out["review_digest"] = review_digest;
  out["authority_digest"] = authority_digest;
  return out;
}

core::Status GrantSelection::check() const {
  // Read back through the runbook selection reader, so both checks see the same record.
  Value probe = Value::object();
  probe["source"] = source.to_json();
  probe["proposal_id"] = proposal_id;
  // A GrantSelection has no timeout or output limit, so both are filled with 1 just to complete
  // the record. The real values are taken from the signed diagnostic when the request is
  // authorized.
  probe["timeout_seconds"] = 1;
  probe["output_limit_bytes"] = 1;
  auto selection = Selection::read(probe);
  if (!selection) return refuse("grant_selection_read");
  QS_TRY(selection->check());
  if (!digest_text(Value(review_digest)) || !digest_text(Value(authority_digest)))
    return refuse("grant_selection_digests");
  return {};
}

// ---- Grant request --------------------------------------------------------------------------

Value GrantRequest::to_json() const {
  // `context` is left out, so it is neither signed nor part of the request digest, and
  // matches_grant compares it separately. Adding or renaming a member here changes the signed
  // bytes and the digest, and requests saved before would no longer compare equal.
  Value out = Value::object();
  out["schema_version"] = schema_version;
  out["kind"] = kind;
  out["tenant_id"] = scope.tenant_id;
  out["workspace_id"] = scope.workspace_id;
  out["request_id"] = request_id;
  out["device_id"] = device_id;
  out["issued_at"] = issued_at;
  out["proposal_id"] = proposal_id;
  out["review_digest"] = review_digest;
  out["authority_digest"] = authority_digest;
  out["source"] = source.to_json();
  out["source_state_digest"] = source_state_digest;
  out["conditions_digest"] = conditions_digest;
  return out;
}

// ---- Approvals ------------------------------------------------------------------------------

core::Status receipt(const Value& value) {
  auto read = boundary::Receipt::read(value);
  if (!read) return refuse("receipt_read");
  // The canonical text is not kept; the call is made for its bound, so a receipt that is well
  // formed but too large is refused.
  if (!terminal_identity::canonical_limited(value, kReceiptBound)) return refuse("receipt_bound");
  const auto& r = *read;
  // The application's decision and Cedar's must both be Allow, and a receipt without a Cedar part
  // or an input digest fails. The optional members are tested before they are dereferenced, so the
  // order of these operands matters.
  const bool allowed =
      r.evaluator == boundary::kEvaluator && r.schema == boundary::kSchema &&
      r.application_decision == "Allow" && r.code == "allowed" && r.risk == "observational" &&
      r.input_digest && digest_text(Value(*r.input_digest)) && r.cedar &&
      r.cedar->decision == "Allow" && r.cedar->reasons.size() <= kMaxReasons &&
      r.cedar->errors.empty() && r.obligations.size() <= kMaxObligations &&
      !r.fallback_authorized;
  if (!allowed) return refuse("receipt_values");
  return {};
}

namespace {

constexpr std::string_view kViewMembers[] = {
    "schema_version",  "kind",           "tenant_id",         "workspace_id",
    "source",          "source_state_digest", "conditions_digest", "actor_id",
    "proposal_id",     "revision",       "review_digest",     "command_status",
    "authority_digest", "status",        "required_approvers", "current_approvals",
    "votes",           "can_vote",       "policy_receipt",    "authority_expires_at",
    "rules_digest",    "registry_digest", "grant_available",  "dispatch_authorized"};
constexpr std::string_view kVoteElementMembers[] = {"vote", "digest", "status", "can_revoke"};
constexpr std::string_view kVoteMembers[] = {
    "schema_version",  "kind",           "tenant_id",       "workspace_id",   "source",
    "source_state_digest", "conditions_digest", "vote_id",  "request_id",     "proposal_id",
    "revision",        "review_digest",  "command_digest",  "requester_id",   "reviewer_id",
    "delegation_id",   "decision",       "authority_digest", "rules_digest",  "registry_digest",
    "requester_epoch", "reviewer_epoch", "device_epoch",    "policy_receipt", "voted_at",
    "expires_at"};

}  // namespace

// Checks the view itself against the signed record and the selection, then each vote, and counts
// the current ones. Votes that do not count are still checked for fields, binding, digest and
// lifetime, so one malformed expired vote refuses the whole view. The quorum is decided from this
// count and not from the service's figure.
core::Status approvals(const Value& view, const Value& record, const GrantSelection& selection,
                       std::string_view requester_id, std::uint64_t now) {
  const Value& request = at(record, "request");
  const Value& reviewed = at(record, "diagnostic");

  if (!has_exactly(view, kViewMembers)) return refuse("view_fields");
  // The view must be the requester's own, with the quorum met and nothing granted or dispatched
  // yet. `can_vote` has to be false in keeping with the rule below that requesters do not vote on
  // their own commands.
  const bool view_values =
      is_int(at(view, "schema_version"), 1) &&
      is_text(at(view, "kind"), "terminal_runbook_command_approval_view") &&
      equal(at(view, "tenant_id"), at(record, "tenant_id")) &&
      equal(at(view, "workspace_id"), at(record, "workspace_id")) &&
      is_text(at(view, "actor_id"), requester_id) &&
      is_text(at(view, "proposal_id"), selection.proposal_id) &&
      is_int(at(view, "revision"), 1) &&
      is_text(at(view, "review_digest"), selection.review_digest) &&
      equal(at(view, "source"), at(request, "source")) &&
      equal(at(view, "source_state_digest"), at(request, "source_state_digest")) &&
      equal(at(view, "conditions_digest"), at(request, "conditions_digest")) &&
      is_text(at(view, "command_status"), "prepared") && is_text(at(view, "status"), "quorum_met") &&
      is_text(at(view, "authority_digest"), selection.authority_digest) &&
      is_false(at(view, "can_vote")) && is_false(at(view, "grant_available")) &&
      is_false(at(view, "dispatch_authorized"));
  if (!view_values) return refuse("view_values");
  const auto authority_expires_at = QS_TRY(timestamp(at(view, "authority_expires_at")));
  // Strict, so at `now` equal to authority_expires_at the authority has already run out.
  if (!(now < authority_expires_at)) return refuse("authority_expired");
  const auto rules_digest = QS_TRY(text(at(view, "rules_digest")));
  const auto registry_digest = QS_TRY(text(at(view, "registry_digest")));
  if (!digest_text(Value(rules_digest)) || !digest_text(Value(registry_digest)))
    return refuse("view_digests");
  QS_TRY(receipt(at(view, "policy_receipt")));
  // positive() refuses zero, so a view cannot ask for no approvals at all; the accepted range is 1
  // to 16.
  const auto required = QS_TRY(positive(at(view, "required_approvers")));
  if (required > kMaxApprovers) return refuse("required_approvers");
  const auto votes = QS_TRY(list(at(view, "votes")));

  std::set<std::string> reviewers, vote_ids, request_ids;
  std::uint64_t counted = 0;
  for (const Value& element : votes) {
    const Value& vote = at(element, "vote");
    if (!has_exactly(element, kVoteElementMembers) || !has_exactly(vote, kVoteMembers))
      return refuse("vote_fields");
    auto reviewer_id = QS_TRY(text(at(vote, "reviewer_id")));
    auto vote_id = QS_TRY(text(at(vote, "vote_id")));
    auto vote_request_id = QS_TRY(text(at(vote, "request_id")));

    // A matching digest shows only that a vote is intact. This comparison is what ties it to this
    // command, source state and set of conditions, so a valid vote for another proposal is
    // refused.
    if (!(is_int(at(vote, "schema_version"), 1) &&
          is_text(at(vote, "kind"), "terminal_runbook_command_vote") &&
          equal(at(vote, "tenant_id"), at(record, "tenant_id")) &&
          equal(at(vote, "workspace_id"), at(record, "workspace_id")) &&
          equal(at(vote, "source"), at(request, "source")) &&
          equal(at(vote, "source_state_digest"), at(request, "source_state_digest")) &&
          equal(at(vote, "conditions_digest"), at(request, "conditions_digest")) &&
          is_text(at(vote, "proposal_id"), selection.proposal_id) &&
          is_int(at(vote, "revision"), 1) &&
          is_text(at(vote, "review_digest"), selection.review_digest) &&
          equal(at(vote, "command_digest"), at(reviewed, "command_digest")) &&
          is_text(at(vote, "requester_id"), requester_id)))
      return refuse("vote_binding");
    // Refuses the whole view instead of skipping the vote, even when enough other approvals
    // remain.
    if (reviewer_id == requester_id) return refuse("vote_self");
    if (!terminal_batch::id(reviewer_id) || !uuid(vote_id) || !uuid(vote_request_id))
      return refuse("vote_ids");
    // Uniqueness runs over every vote, whatever its status, so a vote cannot be replayed under
    // an expired twin.
    if (!reviewers.insert(reviewer_id).second || !vote_ids.insert(vote_id).second ||
        !request_ids.insert(vote_request_id).second)
      return refuse("vote_duplicate");
    const Value& delegation = at(vote, "delegation_id");
    if (!(delegation.is_null() || uuid_text(delegation))) return refuse("vote_delegation");
    const Value& decision = at(vote, "decision");
    if (!(is_text(decision, "approve") || is_text(decision, "reject")))
      return refuse("vote_decision");
    // Recomputed over the vote as received. approval_references later copies the stated digest
    // into the grant request's context, so it has to describe exactly these contents.
    const auto vote_digest = QS_TRY(hash_value(vote));
    if (!is_text(at(element, "digest"), vote_digest)) return refuse("vote_digest");
    if (!at(element, "can_revoke").is_boolean()) return refuse("vote_can_revoke");
    const auto status = QS_TRY(text(at(element, "status")));
    if (std::ranges::find(kVoteStatuses, status) == std::end(kVoteStatuses))
      return refuse("vote_status");

    // For votes in general only the form of the digests is tested, since a stale vote may carry
    // those of an older authority. Equality with the present ones is demanded further down, of
    // current votes.
    if (!digest_text(at(vote, "authority_digest")) || !digest_text(at(vote, "rules_digest")) ||
        !digest_text(at(vote, "registry_digest")))
      return refuse("vote_digests");
    QS_TRY(positive(at(vote, "requester_epoch")));
    QS_TRY(positive(at(vote, "reviewer_epoch")));
    QS_TRY(positive(at(vote, "device_epoch")));
    QS_TRY(receipt(at(vote, "policy_receipt")));
    const auto voted_at = QS_TRY(timestamp(at(vote, "voted_at")));
    const auto expires_at = QS_TRY(timestamp(at(vote, "expires_at")));
    // The order is tested first, so the unsigned subtraction cannot wrap around.
    if (!(voted_at < expires_at) || expires_at - voted_at > kVoteLifetime)
      return refuse("vote_lifetime");

    if (status == "current") {
      // The status text is not enough to make a vote count. A vote cast at 1000 that expires at
      // 1300 is accepted at 1299, while at 1300 a view still calling it current is refused.
      if (!(voted_at <= now && now < expires_at)) return refuse("vote_not_live");
      if (!is_text(at(vote, "authority_digest"), selection.authority_digest) ||
          !is_text(at(vote, "rules_digest"), rules_digest) ||
          !is_text(at(vote, "registry_digest"), registry_digest))
        return refuse("vote_authority");
      // One current vote to reject refuses the view, however many approvals stand beside it. A
      // rejecting vote with another status does not count and does no harm.
      if (!is_text(decision, "approve")) return refuse("vote_rejects");
      ++counted;
    }
  }
  const auto current_approvals = QS_TRY(timestamp(at(view, "current_approvals")));
  // More approvals than required are fine, such as 3 for a quorum of 2, but the service must
  // report the same number: 3 counted against 2 reported is refused by the next line.
  if (counted < required) return refuse("quorum");
  if (counted != current_approvals) return refuse("current_approvals");
  return {};
}

// Expects a view that approvals() has accepted, because it selects by status alone and repeats
// none of the checks. It returns each current vote in the order of the view, so three approvals
// for a quorum of two give three references.
core::Result<std::vector<grants::ApprovalReference>> approval_references(const Value& view) {
  std::vector<grants::ApprovalReference> out;
  for (const Value& element : QS_TRY(list(at(view, "votes")))) {
    if (!is_text(at(element, "status"), "current")) continue;
    // Each member read before the record is built: an early return from inside a braced
    // initializer skips the destructors of the members already made.
    auto vote_id = QS_TRY(text(at(element, "vote", "vote_id")));
    auto digest = QS_TRY(text(at(element, "digest")));
    out.push_back({.vote_id = std::move(vote_id), .digest = std::move(digest)});
  }
  return out;
}

// ---- Request with evidence ------------------------------------------------------------------

namespace {

// Takes the place of evidence the caller left out, so later lookups read a null instead of testing
// a pointer. Its static lifetime keeps the references bound to it valid.
const Value kNull;

}  // namespace

// The order of the numbered steps matters. The signature is verified before the times and digests
// inside the request are relied on, `rebuild` runs only for a request that passed those checks,
// and the result is filled after the last check. `rebuild` must derive the request from current
// evidence, since copying the signed one would make the comparison empty.
core::Result<GrantRequest> authorization_request_with_evidence(const Evidence& evidence,
                                                               const RequestRebuilder& rebuild) {
  // Cleared so that a reason left by an earlier call on this thread is not taken for this one's.
  t_last_refusal.clear();
  const Value& entry = evidence.command_entry ? *evidence.command_entry : kNull;
  const Value& preparation = evidence.preparation ? *evidence.preparation : kNull;
  const Value& target = evidence.target ? *evidence.target : kNull;
  const Value& view = evidence.approvals ? *evidence.approvals : kNull;
  const GrantSelection& selection = evidence.selection;
  const std::uint64_t now = evidence.now;

  // 1-4: the caller's own values, then the entry's bound.
  QS_TRY(selection.check());
  QS_TRY(evidence.scope.path());
  if (!terminal_batch::id(evidence.requester_id) || !uuid(evidence.device_id) ||
      !uuid(evidence.request_id) || now > kMaxSafeInteger)
    return refuse("caller_values");
  // The canonical text is dropped; the call is there to refuse an entry that exceeds the bound
  // before its parts are taken apart and hashed.
  QS_TRY(terminal_identity::canonical_limited(entry, kHashBound));

  // 5-6: the command entry is the prepared review this device signed.
  if (!has_exactly(entry, kEntryMembers)) return refuse("entry_fields");
  const Value& record = at(entry, "record");
  if (!has_exactly(record, kRecordMembers)) return refuse("record_fields");
  const Value& request = at(record, "request");
  const Value& diagnostic = at(request, "diagnostic");
  const Value& reviewed = at(record, "diagnostic");
  {
    // The stated digest must equal the one the caller selected and, below, the hash of the record
    // as received. The first comparison alone would accept a changed record under the right
    // digest.
    if (!is_text(at(entry, "digest"), selection.review_digest)) return refuse("entry_digest");
    const auto record_digest = QS_TRY(hash_value(record));
    if (!is_text(at(entry, "digest"), record_digest)) return refuse("entry_digest");
    const bool entry_values =
        is_text(at(entry, "status"), "prepared") && is_false(at(entry, "approval_available")) &&
        is_false(at(entry, "dispatch_authorized")) && is_int(at(record, "schema_version"), 1) &&
        is_text(at(record, "kind"), "terminal_runbook_command_review") &&
        is_text(at(record, "tenant_id"), evidence.scope.tenant_id) &&
        is_text(at(record, "workspace_id"), evidence.scope.workspace_id) &&
        is_text(at(record, "requester_id"), evidence.requester_id);
    if (!entry_values) return refuse("entry_values");
    // Makes the key used for verification the same one the record names. The key digest is taken
    // over the encoded text, not over the 32 decoded bytes.
    if (!is_text(at(record, "device_public_key"), evidence.device_public_key) ||
        !is_text(at(record, "device_public_key_digest"), hash(evidence.device_public_key)))
      return refuse("device_key_binding");
  }

  // 7-9: the device's signature over the runbook command request.
  const auto key = decode_exact<32>(evidence.device_public_key);
  if (!key) return refuse("device_key_encoding");
  const auto signature_text = QS_TRY(text(at(record, "signature")));
  const auto signature = decode_exact<64>(signature_text);
  if (!signature) return refuse("signature_encoding");
  // The bytes are formed again from the request at hand, so a change to any part that
  // signing_payload covers makes the verification fail.
  const auto payload = QS_TRY(terminal_runbook::signing_payload(request));
  if (!core::ed25519::verify(*key, bytes_of(payload), *signature))
    return refuse("signature_verify");

  // 10-11: the review belongs to the signed request and the times are in order.
  const auto session_id = QS_TRY(text(at(diagnostic, "session_id")));
  if (!uuid(session_id)) return refuse("session_id");
  {
    if (!equal(at(reviewed, "request_id"), at(diagnostic, "request_id")) ||
        !uuid_text(at(diagnostic, "request_id")))
      return refuse("review_request_id");
    // The signature covers `request` but not the review lying next to it in the record. This
    // digest is what ties that review to the signed contents.
    const auto request_digest = QS_TRY(hash_value(request));
    if (!is_text(at(reviewed, "request_digest"), request_digest))
      return refuse("review_request_digest");
    // Only a first review is accepted, in step with the revision 1 demanded of the view, the votes
    // and the grant.
    if (!at(reviewed, "previous_digest").is_null()) return refuse("review_previous_digest");
    const auto created_at = QS_TRY(timestamp(at(reviewed, "proposal", "created_at")));
    const auto issued_at = QS_TRY(timestamp(at(diagnostic, "issued_at")));
    const auto observed = QS_TRY(timestamp(at(request, "conditions_observed_at")));
    if (created_at > now || issued_at > now) return refuse("future_time");
    // Conditions observed at 1000 allow an issue time up to 1120. The comparison comes before the
    // subtraction, so an observation later than the issue time is refused and does not wrap
    // around.
    if (!(observed <= issued_at && issued_at - observed <= kSigningWindow))
      return refuse("signing_window");
    if (!equal(at(record, "source_command_json"), at(preparation, "source_command_json")) ||
        !equal(at(record, "source_ids"), at(preparation, "source_ids")))
      return refuse("preparation_source");
  }

  // 12-13: current evidence reproduces the signed request.
  Value selection_value = Value::object();
  // The source and proposal come from the caller's selection, and the two limits from the signed
  // diagnostic, because GrantSelection carries none.
  selection_value["source"] = selection.source.to_json();
  selection_value["proposal_id"] = selection.proposal_id;
  selection_value["timeout_seconds"] = at(diagnostic, "selection", "timeout_seconds");
  selection_value["output_limit_bytes"] = at(diagnostic, "selection", "output_limit_bytes");
  auto runbook_selection = Selection::read(selection_value);
  if (!runbook_selection) return refuse("runbook_selection");
  Value rebuilt = QS_TRY(rebuild(evidence, session_id, *runbook_selection));
  if (!rebuilt.is_object()) return refuse("rebuilt_request");
  // Gives the assignments below an object to write into. If the rebuild produced no diagnostic,
  // the result still differs from the signed request and is refused unless that has nothing more
  // in it either.
  if (!rebuilt["diagnostic"].is_object()) rebuilt["diagnostic"] = Value::object();
  // The original id and the two times cannot be derived again from current evidence, so they are
  // copied from the signed request. Everything else has to come out equal by itself; copying a
  // further member here would take it out of the comparison.
  rebuilt["diagnostic"]["request_id"] = at(diagnostic, "request_id");
  rebuilt["diagnostic"]["issued_at"] = at(diagnostic, "issued_at");
  rebuilt["conditions_observed_at"] = at(request, "conditions_observed_at");
  if (!equal(rebuilt, request)) return refuse("rebuilt_request");

  // 14: the review entry and its checks.
  Value review_entry = Value::object();
  // The review is wrapped in a new entry so that the checks of terminal_command_review apply to
  // it. Status, flags and digest are supplied here and are no evidence in themselves; the record
  // digest compared earlier is what vouches for the contents.
  review_entry["record"] = reviewed;
  review_entry["digest"] = QS_TRY(hash_value(reviewed));
  review_entry["status"] = "proposed";
  review_entry["approval_available"] = false;
  review_entry["dispatch_authorized"] = false;
  auto review = terminal_command_review::Entry::read(review_entry);
  if (!review) return refuse("review_entry");
  QS_TRY(review->check(model::Scope{evidence.scope.tenant_id, evidence.scope.workspace_id},
                       evidence.requester_id, evidence.device_id, selection.proposal_id, 1,
                       review_entry["digest"].get_ref<const std::string&>(),
                       evidence.executable_digest));

  // 15: the review is the diagnostic's command, in the requester's session target.
  {
    const Value& argv = at(reviewed, "proposal", "argv");
    // argv[1] is compared with the diagnostic's literal, and with fewer than two arguments a null
    // takes its place. argv[0] is not compared here; the executable is matched through its digest.
    const Value& literal = argv.is_array() && argv.size() >= 2 ? argv[1] : kNull;
    const bool same =
        is_text(at(reviewed, "proposal", "session_id"), session_id) &&
        equal(at(reviewed, "proposal", "timeout_seconds"),
              at(diagnostic, "selection", "timeout_seconds")) &&
        equal(at(reviewed, "proposal", "output_limit_bytes"),
              at(diagnostic, "selection", "output_limit_bytes")) &&
        equal(literal, at(diagnostic, "selection", "literal")) &&
        equal(at(reviewed, "target", "binding_id"), at(diagnostic, "target_binding_id")) &&
        equal(at(reviewed, "target", "accepted_revision_id"),
              at(diagnostic, "accepted_revision_id")) &&
        equal(at(reviewed, "policy", "revision_id"), at(diagnostic, "policy_revision_id")) &&
        equal(at(reviewed, "policy", "generation"), at(diagnostic, "policy_generation")) &&
        equal(at(reviewed, "policy", "digest"), at(diagnostic, "policy_digest")) &&
        equal(at(reviewed, "profile", "executable_digest"), at(diagnostic, "executable_digest"));
    if (!same) return refuse("review_diagnostic");
    // The target is the current one, so ownership is tested as it stands now and not as it was
    // when the command was reviewed.
    if (!is_text(at(target, "binding", "owner_id"), evidence.requester_id))
      return refuse("target_owner");
    // The number itself is dropped; the last step reads it again for the context.
    QS_TRY(positive(at(target, "binding", "generation")));
  }

  // 16-17: the policy request against the current target, then the approvals.
  auto policy_target = model::Target::read(at(target, "target"));
  if (!policy_target) return refuse("target_read");
  auto policy_request = QS_TRY(review->operation(std::move(*policy_target)));
  QS_TRY(approvals(view, record, selection, evidence.requester_id, now));

  // 18: the request and its reviewed context.
  GrantRequest out;
  out.scope = evidence.scope;
  out.request_id = evidence.request_id;
  out.device_id = evidence.device_id;
  // The grant request gets the time of this call, not the issue time of the device's earlier
  // command request. It is still unsigned when returned.
  out.issued_at = now;
  out.proposal_id = selection.proposal_id;
  out.review_digest = selection.review_digest;
  out.authority_digest = selection.authority_digest;
  out.source = selection.source;
  out.source_state_digest = QS_TRY(text(at(request, "source_state_digest")));
  out.conditions_digest = QS_TRY(text(at(request, "conditions_digest")));
  // Most of this is copied from the checked review. The target generation comes from the current
  // target, while the rules, registry, quorum and approvals come from the approval view.
  auto& context = out.context;
  context.requester_id = evidence.requester_id;
  context.session_id = session_id;
  context.command_digest = QS_TRY(text(at(reviewed, "command_digest")));
  context.target_binding_id = QS_TRY(text(at(reviewed, "target", "binding_id")));
  context.accepted_revision_id = QS_TRY(text(at(reviewed, "target", "accepted_revision_id")));
  context.target_generation = QS_TRY(positive(at(target, "binding", "generation")));
  context.policy_revision_id = QS_TRY(text(at(reviewed, "policy", "revision_id")));
  context.policy_digest = QS_TRY(text(at(reviewed, "policy", "digest")));
  context.policy_generation = QS_TRY(positive(at(reviewed, "policy", "generation")));
  context.config_digest = QS_TRY(text(at(reviewed, "profile", "config", "digest")));
  context.rules_digest = QS_TRY(text(at(view, "rules_digest")));
  context.registry_digest = QS_TRY(text(at(view, "registry_digest")));
  context.required_approvers = QS_TRY(positive(at(view, "required_approvers")));
  context.approvals = QS_TRY(approval_references(view));
  context.policy_request = std::move(policy_request);
  return out;
}

// ---- Payload, signed request, original issuance --------------------------------------------

core::Result<std::string> grant_payload(const GrantRequest& request) {
  const auto canonical = QS_TRY(terminal_identity::canonical_limited(request.to_json(),
                                                                    kPayloadBound));
  std::string out;
  out.reserve(kRequestDomain.size() + 1 + canonical.size());
  // The domain line keeps a signature over a grant request from passing for one over another kind
  // of message with the same JSON. Signing and verifying both go through this function, so a
  // change here makes signatures already saved fail.
  out += kRequestDomain;
  out += '\n';
  out += canonical;
  return out;
}

// The signature covers the payload and not the JSON text placed beside it, so a verifier has to
// build the payload again from the request. The two members are exactly those
// checked_original_issuance accepts.
core::Result<Value> signed_request(GrantRequest request, const core::ed25519::KeyPair& device_key) {
  const auto payload = QS_TRY(grant_payload(request));
  const auto signature = device_key.sign(bytes_of(payload));
  Value out = Value::object();
  out["request"] = request.to_json();
  out["signature"] = core::base64url_encode(signature);
  return out;
}

// Shows that a saved request is one this device signed for the same evidence. The caller rebuilds
// the request with the time `latest`; apart from the issue time, the saved one has to equal it.
core::Result<OriginalIssuance> checked_original_issuance(const Value& saved, GrantRequest rebuilt,
                                                         std::string_view device_public_key,
                                                         std::uint64_t earliest,
                                                         std::uint64_t latest) {
  t_last_refusal.clear();
  if (!saved.is_object() || saved.size() != 2 || !saved.contains("request") ||
      !saved.contains("signature"))
    return refuse("saved_fields");
  const auto issued_at = timestamp(at(saved, "request", "issued_at"));
  if (!issued_at) return refuse("saved_issued_at");
  // Both bounds are inclusive. With 1000 as earliest and 1100 as latest, a saved time of 1050
  // passes, 1101 is refused, and so is a rebuilt request stamped with anything but 1100.
  if (earliest > kMaxSafeInteger || latest > kMaxSafeInteger || *issued_at < earliest ||
      *issued_at > latest || rebuilt.issued_at != latest)
    return refuse("issued_at_bounds");
  // The issue time is the one member allowed to differ, so the saved value is put in before
  // comparing. It also lets grant_payload below reproduce the bytes that were signed.
  rebuilt.issued_at = *issued_at;
  const Value request = rebuilt.to_json();
  if (!equal(request, at(saved, "request"))) return refuse("saved_request");

  const auto key = decode_exact<32>(device_public_key);
  if (!key) return refuse("device_key_encoding");
  const auto signature_text = QS_TRY(text(at(saved, "signature")));
  const auto signature = decode_exact<64>(signature_text);
  if (!signature) return refuse("signature_encoding");
  const auto payload = QS_TRY(grant_payload(rebuilt));
  if (!core::ed25519::verify(*key, bytes_of(payload), *signature))
    return refuse("signature_verify");

  OriginalIssuance out;
  out.request_digest = QS_TRY(hash_value(request));
  // Kept as hex because matches_grant compares it with the verified grant's device key in that
  // form.
  out.device_public_hex = core::hex_encode(*key);
  // The last use of `rebuilt`; the digest above was taken from its JSON before this move.
  out.request = std::move(rebuilt);
  return out;
}

// Compares what the grant states with both the signed request and the unsigned context, so a grant
// for the right request but, say, another target generation does not match. A mismatch gives plain
// false and leaves last_refusal() unchanged.
bool OriginalIssuance::matches_grant(
    const orvex_terminal_policy::runbook_grants::VerifiedGrant& verified) const {
  const auto& g = verified.grant;
  const auto& r = request;
  const auto& c = request.context;
  // The grant rests on exactly its quorum of votes, so a review that counted more current
  // approvals than the quorum is matched by a grant naming only some of them: every approval
  // the grant names must be one the review counted, not the other way round.
  const bool approvals_counted = std::ranges::all_of(g.approvals, [&c](const auto& a) {
    return std::ranges::find(c.approvals, a) != c.approvals.end();
  });
  // A grant may carry the request's own time or be up to 120 later: for a request at 1000, grants
  // issued from 1000 to 1120 match. The lower bound is tested before the subtraction, which would
  // otherwise wrap around.
  return g.tenant_id == r.scope.tenant_id && g.workspace_id == r.scope.workspace_id &&
         g.request_id == r.request_id && g.request_digest == request_digest &&
         g.requester_id == c.requester_id && g.device_id == r.device_id &&
         g.session_id == c.session_id && g.proposal_id == r.proposal_id && g.revision == 1 &&
         g.review_digest == r.review_digest && g.command_digest == c.command_digest &&
         g.target_binding_id == c.target_binding_id &&
         g.accepted_revision_id == c.accepted_revision_id &&
         g.target_generation == c.target_generation &&
         g.policy_revision_id == c.policy_revision_id && g.policy_digest == c.policy_digest &&
         g.policy_generation == c.policy_generation && g.config_digest == c.config_digest &&
         g.authority_digest == r.authority_digest && g.rules_digest == c.rules_digest &&
         g.registry_digest == c.registry_digest &&
         g.required_approvers == c.required_approvers && approvals_counted &&
         g.source == r.source && g.source_state_digest == r.source_state_digest &&
         g.conditions_digest == r.conditions_digest && g.issued_at >= r.issued_at &&
         g.issued_at - r.issued_at <= kSigningWindow &&
         verified.device_key == device_public_hex;
}

core::Result<orvex_terminal_policy::runbook_grants::ExpectedRunbookGrant>
OriginalIssuance::expected_review(const Scope& scope) const {
  // The caller states the scope on its own, and an issuance from another tenant or workspace is
  // refused instead of being relabelled.
  if (!(scope == request.scope)) return refuse("expected_scope");
  const auto& c = request.context;
  orvex_terminal_policy::runbook_grants::ExpectedRunbookGrant out;
  // Filled from the checked request and its context, with revision 1 and no batch. The target
  // generation, the rules and registry digests, the quorum and the approvals are not carried over;
  // matches_grant is where those are compared, so one does not replace the other.
  out.common = {.scope = {scope.tenant_id, scope.workspace_id},
                .requester_id = c.requester_id,
                .device_id = request.device_id,
                .request_id = request.request_id,
                .request_digest = request_digest,
                .proposal_id = request.proposal_id,
                .review_digest = request.review_digest,
                .command_digest = c.command_digest,
                .revision = 1,
                .batch = std::nullopt};
  out.source = request.source;
  out.source_state_digest = request.source_state_digest;
  out.conditions_digest = request.conditions_digest;
  out.authority_digest = request.authority_digest;
  out.session_id = c.session_id;
  out.target_binding_id = c.target_binding_id;
  out.accepted_revision_id = c.accepted_revision_id;
  out.policy_revision_id = c.policy_revision_id;
  out.policy_digest = c.policy_digest;
  out.config_digest = c.config_digest;
  out.policy_generation = c.policy_generation;
  return out;
}

}  // namespace terminal_runbook_authorization
