/*
 * Builds the consent requests for a local result and judges the replies, without sending anything
 * itself. `acknowledge` turns a LocalConsumption into a ConsumedLocal only when the checked
 * outcome is "consumed", and keeps the consent from that reply. `check_retained` later holds
 * another reply against that kept consent by comparing digests.
 */
#include "assistant/request/context_local_consumption.h"

#include "core/uuid.h"
#include "identity/terminal_identity.h"
#include "policy/canonical.h"

namespace terminal::context_local_consumption {

using core::json::Value;

core::Result<ConsentRequest> consent_request(const Binding& binding,
                                             const context_provider_consent::ConsentProof& proof,
                                             std::string_view suffix) {
  const terminal_identity::Scope scope{binding.tenant_id, binding.workspace_id};
  const Value* id = context_provider_consent::member(proof.intent, "consent_id");
  // The id comes from our own signed intent, but it becomes a path segment: only the canonical
  // UUID text the consent routes use is let through.
  if (id == nullptr || !id->is_string() || !core::is_canonical_uuid(id->get<std::string>()))
    return core::fail(std::string(kConsentUnavailable));
  const std::string base = QS_TRY(scope.path());
  Value body;
  // A throw while the proof is encoded becomes an ordinary failed Result, so callers have one
  // error path.
  try {
    body = proof.to_json();
  } catch (...) {
    return core::fail(std::string(kEncodingFailed));
  }
  return ConsentRequest{.origin = binding.origin,
                        .path = base + "/providers/consents/" + id->get<std::string>() +
                                std::string(suffix),
                        .body = std::move(body),
                        .generation = binding.generation};
}

core::Result<ConsentRequest> LocalConsumption::request() const {
  return consent_request(binding, consent, kResultPolicy);
}

// Takes the consumption by value and moves its parts into the result.
core::Result<ConsumedLocal> LocalConsumption::acknowledge(LocalConsumption consumption,
                                                          core::json::Value answer) {
  Value consumed = nullptr;
  // The consent is copied out first because `answer` is moved into the check below. Without such a
  // member the value stays null.
  if (const Value* c = context_provider_consent::member(answer, "consent")) consumed = *c;
  const auto outcome = QS_TRY(context_provider_consent::checked_outcome(
      consumption.ticket, consumption.consent, std::move(answer)));
  if (outcome.state != "consumed") return core::fail(std::string(kNotConfirmed));
  return ConsumedLocal{.binding = std::move(consumption.binding),
                       .consent = std::move(consumption.consent),
                       .consumed = std::move(consumed)};
}

core::Result<ConsentRequest> ConsumedLocal::request() const {
  return consent_request(binding, consent, kResultPolicy);
}

core::Result<ConsentRequest> ConsumedLocal::retained_request() const {
  ConsentRequest r = QS_TRY(request());
  // The search resumes behind the inserted text, so the loop ends even if the replacement
  // contained the text being searched for.
  for (std::size_t at = r.path.find(kResultPolicy); at != std::string::npos;
       at = r.path.find(kResultPolicy, at + kRetainedState.size()))
    r.path.replace(at, kResultPolicy.size(), kRetainedState);
  return r;
}

core::Status ConsumedLocal::check_retained(const core::json::Value& answer,
                                           const core::json::Value& configuration) const {
  const auto changed = [] { return core::fail(std::string(kChangedAfterConsumption)); };
  // Four differently named members are required below, so a size of exactly four leaves no room
  // for an unexpected extra one.
  if (!answer.is_object() || answer.size() != 4) return changed();
  const Value* kind = context_provider_consent::member(answer, "kind");
  if (kind == nullptr || !kind->is_string() || kind->get<std::string>() != "retained_local_original")
    return changed();
  const Value* authorized = context_provider_consent::member(answer, "dispatch_authorized");
  // Only an explicit false passes; a missing member, another type or true counts as changed.
  if (authorized == nullptr || !authorized->is_boolean() || authorized->get<bool>())
    return changed();
  const Value* config = context_provider_consent::member(answer, "configuration");
  if (config == nullptr || !core::json::equal(*config, configuration)) return changed();
  const Value* stated = context_provider_consent::member(answer, "consumed_digest");
  // The digest is computed from the consent kept by `acknowledge`, not from anything in this
  // answer. If it cannot be computed, that is reported as kDigestInvalid, apart from a mismatch.
  const auto digest = orvex_terminal_policy::canonical::digest(consumed);
  if (!digest) return core::fail(std::string(kDigestInvalid));
  if (stated == nullptr || !stated->is_string() || stated->get<std::string>() != *digest)
    return changed();
  return {};
}

}  // namespace terminal::context_local_consumption
