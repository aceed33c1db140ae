/*
 * Builds the body of a terminal proposal from a diagnosis candidate, the consent proof of its
 * request and the limits a person chose. `prepare` refuses unless the candidate and the signed
 * intent agree on identity, digests, generations and time, and unless the draft is one of a fixed
 * set of literals with citations. It then describes the diagnosis by ids and digests, with quotes
 * appearing only as hashes, and attaches that object to the body made by
 * `terminal_proposal::request`. The current time is passed in by the caller, and temporary JSON
 * used for digests is wiped after use.
 */
#include "assistant/request/context_proposal.h"

#include <algorithm>

#include "core/record.h"
#include "core/uuid.h"
#include "identity/terminal_identity.h"
#include "identity/terminal_proposal.h"

namespace terminal::context_proposal {
namespace {

using core::json::Value;
using context_provider_consent::member;
using context_provider_consent::non_negative;

std::unexpected<std::string> fail(std::string_view sentence) {
  return core::fail(std::string(sentence));
}

// Takes the value over and wipes it before looking at the result, so the text is cleared even when
// encoding fails, for example by exceeding the bound. The canonical text is wiped once it has been
// hashed.
core::Result<std::string> digest_of(Value value) {
  auto text = terminal_identity::canonical_limited(value, kCanonicalBound);
  wipe(value);
  if (!text) return std::unexpected(text.error());
  std::string out = context::hash(*text);
  core::wipe(*text);
  return out;
}

// A missing member or one that is not a string compares as unequal, so absent intent fields make
// the match fail without a separate test.
bool equals_text(const Value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == text;
}

}  // namespace

// Only the shape is read here; the ranges are left to `validate`, which `prepare` calls itself.
core::Result<HumanSelection> HumanSelection::read(const Value& value) {
  core::record::Reader r(value, "struct HumanSelection",
                         {"proposal_id", "timeout_seconds", "output_limit_bytes"});
  HumanSelection s{.proposal_id = r.string("proposal_id"),
                   .timeout_seconds = r.u64("timeout_seconds"),
                   .output_limit_bytes = r.u64("output_limit_bytes")};
  return r.finish(std::move(s));
}

// Both ends of each range are allowed: 1 and 300 seconds pass, 0 and 301 do not, and the output
// limit may be 1 to 1,048,576 bytes.
core::Status HumanSelection::validate(const HumanSelection& s) {
  if (!core::is_uuid(s.proposal_id) || s.timeout_seconds < 1 || s.timeout_seconds > 300 ||
      s.output_limit_bytes < 1 || s.output_limit_bytes > 1'048'576)
    return fail(kSelectionInvalid);
  return {};
}

// Overwrites string contents in place, descending through arrays and objects. Object keys, numbers
// and booleans stay as they are, so nothing secret should be used as a key.
void wipe(Value& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    core::secure_zero(text.data(), text.size());
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) wipe(item);
  }
}

core::Result<std::string> canonical_digest(const BoundDiagnosisCandidate& record) {
  return digest_of(record.to_json());
}

core::Result<std::string> canonical_digest(const BoundDraft& record) {
  return digest_of(record.to_json());
}

// Turns citations into rows in the same order; one bad citation fails the whole list, while an
// empty list gives an empty result.
core::Result<std::vector<Value>> reference(const BoundDiagnosisCandidate& candidate,
                                           const std::vector<BoundCitation>& citations) {
  std::vector<Value> out;
  for (const auto& c : citations) {
    const auto& row = c.original.row;
    // Labels count from 1 and indexes from 0, so index 0 must be "source:1" and index 31
    // "source:32". The byte range is half-open: start 10 and end 15 need a quote of exactly 5
    // bytes. Testing start < end first keeps the later subtraction from wrapping.
    if (c.original.context_id != candidate.context_id || row.item_index >= 32 ||
        row.source_id != "source:" + std::to_string(row.item_index + 1) ||
        !(c.request_start_byte < c.request_end_byte) ||
        c.request_end_byte > row.request_projection_bytes ||
        c.request_end_byte - c.request_start_byte != c.quote.size())
      return fail(kCitationInvalid);
    Value v = Value::object();
    v["source_id"] = row.source_id;
    v["item_index"] = row.item_index;
    v["source_digest"] = row.source_digest;
    v["saved_projection_digest"] = row.saved_projection_digest;
    v["request_projection_digest"] = row.request_projection_digest;
    v["request_projection_bytes"] = row.request_projection_bytes;
    v["request_start_byte"] = c.request_start_byte;
    v["request_end_byte"] = c.request_end_byte;
    // The quoted evidence itself stays out of the row; only its hash is carried into the proposal.
    v["quote_digest"] = context::hash(c.quote);
    out.push_back(std::move(v));
  }
  return out;
}

// The checks run from the cheapest to the most specific, and nothing is assembled until they have
// passed, apart from the citation rows. `now` must use the same unit and epoch as the intent's
// `issued_at` and `expires_at`.
core::Result<Value> prepare(const BoundDiagnosisCandidate& candidate, const ConsentProof& proof,
                            HumanSelection selection, const Value& target, const Value& policies,
                            std::string_view executable_digest, std::uint64_t now) {
  const HumanSelection chosen = std::move(selection);
  QS_TRY(HumanSelection::validate(chosen));
  // Only schema version 1 with neither a copy-only flag nor a render contract can become a
  // proposal.
  if (candidate.schema_version != 1 || candidate.copy_only_suggestions ||
      candidate.render_contract)
    return fail(kCopyOnly);

  const Value& intent = proof.intent;
  // Expiry is looked up before issue time, so an intent lacking both reports the missing expiry.
  const auto expires = non_negative(member(intent, "expires_at"));
  if (!expires) return fail(kExpiryUnavailable);
  const auto issued = non_negative(member(intent, "issued_at"));
  if (!issued) return fail(kTimeUnavailable);
  const Binding& b = candidate.binding;
  const auto generation = non_negative(member(intent, "review_generation"));
  const auto registry = non_negative(member(intent, "registry_generation"));
  // The time tests come first because issued <= now < expires proves that the subtraction cannot
  // wrap. With issue at 1000 and expiry at 1120, now may be 1000 to 1119; an expiry of 1121
  // exceeds the 120 limit. The two generations are tested for presence before they are
  // dereferenced. Any mismatch gives the same sentence, which does not say which field differed.
  const bool matches =
      *issued <= now && now < *expires && *expires - *issued <= 120 &&
      equals_text(member(intent, "review_id"), candidate.review_id) && generation &&
      *generation == candidate.runtime_generation &&
      equals_text(member(intent, "context_id"), candidate.context_id) &&
      equals_text(member(intent, "payload_digest"), candidate.payload_digest) && registry &&
      *registry == candidate.destination.registry_generation &&
      equals_text(member(intent, "device_id"), b.device_id) &&
      equals_text(member(intent, "session_id"), b.session_id) &&
      equals_text(member(intent, "actor_id"), b.owner_id) &&
      equals_text(member(intent, "tenant_id"), b.tenant_id) &&
      equals_text(member(intent, "workspace_id"), b.workspace_id) &&
      !candidate.upstream_verified && !candidate.dispatch_authorized &&
      candidate.proposal_state == context_response::kDraftOnly &&
      candidate.source_check_state == context_response::kRechecked;
  if (!matches) return fail(kNoLongerMatches);

  if (!candidate.proposal_draft) return fail(kNoDraft);
  const BoundDraft& draft = *candidate.proposal_draft;
  // The draft must equal a listed literal exactly, so model text cannot bring in a command of its
  // own.
  const bool finite = std::find(std::begin(terminal_proposal::kLiterals),
                                std::end(terminal_proposal::kLiterals),
                                draft.literal) != std::end(terminal_proposal::kLiterals);
  if (!finite || draft.citations.empty() || draft.citations.size() > 8) return fail(kNotFinite);
  // A failure here is held back and returned only after the destination checks, so a changed
  // destination is reported ahead of an invalid citation.
  const auto citations = reference(candidate, draft.citations);

  // `profile` and `provider` point into this value, so it must stay alive while they are used.
  const Value destination = candidate.destination.to_json();
  const Value* profile = member(destination, "profile");
  const Value* provider = profile ? member(*profile, "provider_id") : nullptr;
  if (provider == nullptr) return fail(kDestinationUnavailable);
  const Value* operation = member(intent, "operation");
  const Value* op_provider = operation ? member(*operation, "provider_id") : nullptr;
  // The operation the user consented to must name the same provider as the candidate's destination
  // and the model the candidate requested. A non-null `op_provider` also implies that `operation`
  // exists.
  if (op_provider == nullptr || !core::json::equal(*op_provider, *provider) ||
      !equals_text(operation ? member(*operation, "model_id") : nullptr, candidate.requested_model))
    return fail(kDestinationChanged);

  Value diagnosis = Value::object();
  diagnosis["kind"] = "native_diagnosis_reference";
  diagnosis["basis"] = "device_asserted_not_independent_inference_attestation";
  diagnosis["review_id"] = candidate.review_id;
  diagnosis["review_generation"] = candidate.runtime_generation;
  diagnosis["context_id"] = candidate.context_id;
  diagnosis["source_content_digest"] = candidate.source_content_digest;
  diagnosis["payload_digest"] = candidate.payload_digest;
  // Both digests cover the full records as `to_json` writes them, so changing a serialised field
  // of the candidate or draft changes the reference.
  diagnosis["response_digest"] = QS_TRY(canonical_digest(candidate));
  diagnosis["draft_digest"] = QS_TRY(canonical_digest(draft));
  // An absent member is written as JSON null and is not an error, so the keys below are present in
  // every result.
  auto copied = [&](const Value* from, std::string_view key) {
    const Value* v = from ? member(*from, key) : nullptr;
    return v ? *v : Value(nullptr);
  };
  diagnosis["consent_id"] = copied(&intent, "consent_id");
  diagnosis["wire_digest"] = copied(&intent, "wire_digest");
  diagnosis["wire_bytes"] = copied(&intent, "wire_bytes");
  diagnosis["provider_id"] = *op_provider;
  diagnosis["model_id"] = candidate.requested_model;
  diagnosis["registry_generation"] = candidate.destination.registry_generation;
  diagnosis["expires_at"] = *expires;
  if (!citations) return fail(kCitationInvalid);
  diagnosis["citations"] = Value(*citations);

  // Always a first revision with no predecessor; the literal comes from the draft, while the two
  // limits come from the person's selection.
  terminal_proposal::Selection proposal{.proposal_id = chosen.proposal_id,
                                        .revision = 1,
                                        .previous_digest = std::nullopt,
                                        .literal = draft.literal,
                                        .timeout_seconds = chosen.timeout_seconds,
                                        .output_limit_bytes = chosen.output_limit_bytes};
  Value body = QS_TRY(terminal_proposal::request({b.tenant_id, b.workspace_id}, b.device_id,
                                                 b.session_id, std::move(proposal), target,
                                                 policies, executable_digest, now));
  // Added after `request` returns, so that function never sees the diagnosis; a member of the same
  // name in its body would be replaced.
  body["diagnosis"] = std::move(diagnosis);
  return body;
}

}  // namespace terminal::context_proposal
