/*
 * Turns one reviewed AI request into a signable statement of what the user accepts, then checks
 * that statement and the service's record of it. The central function is draft: signing consumes
 * its result, and the later match against the retained request runs it again and compares intents.
 * A new intent field must therefore come out the same from the same request and issue time, or be
 * carried over from the proof as the consent id and expiry are. Timestamps are whole seconds
 * supplied by the caller, while the time left comes from the request's runtime. Service records
 * are accepted only if their digests, ticket and timestamps agree with the proof.
 */
#include "assistant/request/context_provider_consent.h"

#include <algorithm>
#include <chrono>

#include "assistant/request/context_response.h"
#include "core/uuid.h"
#include "identity/terminal_identity.h"

namespace terminal::context_provider_consent {
namespace {

using core::json::Value;
// Exclusive bound for timestamps: integers below it are exact in a double, so a JSON reader that
// keeps numbers as doubles sees the same value.
constexpr std::uint64_t kSafeLimit = 9'007'199'254'740'992;  // 2^53

std::unexpected<std::string> fail(std::string_view sentence) {
  return core::fail(std::string(sentence));
}

// Checks the attempt and that it serves this review.
core::Status current(const NativeReviewedRequest& request, const Binding& binding) {
  // The runtime's own check comes first, so its error is the one reported when the review id
  // differs as well.
  QS_TRY(request.runtime.check(binding));
  if (request.runtime.review_id() != request.review.review_id)
    return fail(context_diagnosis_runtime::kReviewChanged);
  return {};
}


}  // namespace

const Value* member(const Value& value, std::string_view key) {
  // The result points into `value`, so it is valid only while that object lives and the member is
  // neither replaced nor erased.
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Floating-point numbers are refused even when whole: 5 is accepted, 5.0 and -1 are not. Unsigned
// values are read before the signed path so that those above the signed 64-bit maximum keep their
// value.
std::optional<std::uint64_t> non_negative(const Value* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto i = v->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

core::Result<std::string> digest(const Value& value) {
  auto text = QS_TRY(terminal_identity::canonical_limited(value, kCanonicalBound));
  std::string out = context::hash(text);
  // The canonical text can repeat sensitive content from `value`, so it is overwritten once the
  // hash is taken.
  core::wipe(text);
  return out;
}

Value ConsentProof::to_json() const {
  Value v = Value::object();
  v["intent"] = intent;
  v["signature"] = signature;
  return v;
}

// Without a proof, or when a field is absent or of the wrong type, the matching optional stays
// empty instead of causing a failure. The two flags are not set here and keep their default of
// false.
ConsentOutcome ConsentOutcome::local(const ReviewTicket& ticket, std::string_view state,
                                     const ConsentProof* proof) {
  ConsentOutcome o{.review_id = ticket.review_id,
                   .generation = ticket.generation,
                   .state = std::string(state),
                   .consent_id = std::nullopt,
                   .expires_at = std::nullopt};
  if (proof != nullptr) {
    if (const Value* id = member(proof->intent, "consent_id"); id && id->is_string())
      o.consent_id = id->get<std::string>();
    o.expires_at = non_negative(member(proof->intent, "expires_at"));
  }
  return o;
}

Value ConsentOutcome::to_json() const {
  Value v = Value::object();
  v["review_id"] = review_id;
  v["generation"] = generation;
  v["state"] = state;
  v["consent_id"] = consent_id ? Value(*consent_id) : Value(nullptr);
  v["expires_at"] = expires_at ? Value(*expires_at) : Value(nullptr);
  v["egress_authorized"] = egress_authorized;
  v["upstream_verified"] = upstream_verified;
  return v;
}

// Refusals come in order: stale attempt, unusable question, incomplete wire request, no time left,
// then unusable identity fields. Callers may pass an earlier issue time as `now`, as
// matches_request does, but the time left is still measured at the moment of the call.
core::Result<ConsentDraft> draft(const NativeReviewedRequest& request, std::uint64_t now) {
  const context_inference::RequestReview& review = request.review;
  const Binding binding = review.binding;
  QS_TRY(current(request, binding));
  const core::SecretString question =
      QS_TRY(context_response::checked_question(binding, request.preview, review));
  const auto& wire = review.wire_request;
  if (wire.state != terminal_provider::protocol::WirePreview::State::prepared_locally)
    return fail(kIncomplete);

  // Carries the runtime's remaining time over to the caller's clock. The cast drops fractions:
  // with 45.9 seconds left and `now` 1000 the consent expires at 1045, with 300 left the cap gives
  // 1120, and with 0.9 left the window is 0 and the draft is refused.
  const auto left = request.runtime.deadline() - request.runtime.clock().now();
  const std::uint64_t remaining =
      left.count() <= 0
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
  const std::uint64_t window = std::min(remaining, kMaxWindow);
  // Testing `now` first keeps the sum from wrapping, because the window is at most 120.
  if (now >= kSafeLimit || window == 0 || now + window >= kSafeLimit) return fail(kExpired);
  const std::uint64_t expires_at = now + window;

  const Value destination = review.destination.to_json();
  const Value* profile = member(destination, "profile");
  const Value* models = profile ? member(*profile, "models") : nullptr;
  const Value* first =
      models != nullptr && models->is_array() && !models->empty() ? &(*models)[0] : nullptr;
  // A missing level or key becomes JSON null here, so the intent can be assembled without
  // branches; the string checks further down refuse the draft before such a null can leave this
  // function.
  auto copied = [](const Value* from, std::string_view key) {
    const Value* v = from ? member(*from, key) : nullptr;
    return v ? *v : Value(nullptr);
  };
  const Value provider_id = copied(profile, "provider_id");
  const Value model_id = copied(first, "model_id");
  const Value endpoint = copied(profile, "endpoint");
  const Value upstream = copied(first, "upstream");

  Value operation = Value::object();
  operation["kind"] = "provider";
  operation["provider_id"] = provider_id;
  operation["model_id"] = model_id;
  operation["endpoint"] = endpoint;
  operation["upstream"] = upstream;
  operation["classification"] = "restricted";
  // Same value as payload_digest in the enclosing intent, repeated so that the operation's own
  // digest covers the content too.
  operation["redacted_content_digest"] = review.payload_digest;
  operation["redirects"] = Value::array();
  operation["fallback"] = false;

  Value intent = Value::object();
  intent["schema_version"] = 1;
  intent["kind"] = "provider_consent";
  intent["tenant_id"] = binding.tenant_id;
  intent["workspace_id"] = binding.workspace_id;
  // New on each call, so two drafts of one request differ here until matches_request copies the
  // proof's id over.
  intent["consent_id"] = core::new_uuid_v4();
  intent["actor_id"] = binding.owner_id;
  intent["device_id"] = binding.device_id;
  intent["session_id"] = binding.session_id;
  intent["review_id"] = review.review_id;
  intent["review_generation"] = request.runtime.generation();
  intent["context_id"] = review.context_id;
  intent["payload_digest"] = review.payload_digest;
  intent["wire_digest"] = wire.body_digest;
  intent["wire_bytes"] = wire.body_bytes;
  intent["registry_generation"] = review.destination.registry_generation;
  intent["capability"] = review.destination.capability;
  intent["issued_at"] = now;
  intent["expires_at"] = expires_at;
  intent["operation"] = std::move(operation);

  // Optional, and shown in the dialog text only: the intent has no field of its own for it. It
  // points into `destination`, which must outlive the text building below.
  const Value* pin = first ? member(*first, "router_endpoint_slug") : nullptr;
  if (!provider_id.is_string()) return fail(kProviderInvalid);
  if (!model_id.is_string()) return fail(kModelInvalid);
  if (!endpoint.is_string()) return fail(kEndpointInvalid);
  if (!upstream.is_string()) return fail(kUpstreamInvalid);

  // Secret storage, because the redacted question is appended to this text.
  core::SecretString text;
  auto line = [&](std::string_view a, std::string_view b = {}) {
    text.append(a);
    text.append(b);
    text.push_back('\n');
  };
  line("Acknowledge this exact request?");
  line("");
  line("Provider: ", provider_id.get_ref<const std::string&>());
  line("Model: ", model_id.get_ref<const std::string&>());
  line("Declared endpoint: ", endpoint.get_ref<const std::string&>());
  line("Declared upstream: ", upstream.get_ref<const std::string&>());
  if (pin != nullptr && pin->is_string())
    line("Declared router endpoint pin: ", pin->get_ref<const std::string&>());
  line("Data class: Restricted");
  line("Evidence sources: ", std::to_string(review.source_count));
  line("Full request: ", std::to_string(wire.body_bytes) + " UTF-8 bytes");
  line("SHA-256: ", wire.body_digest);
  line("");
  line("Redacted question:");
  line(question);
  line("");
  text.append(
      "Only consent metadata will be recorded. Nothing is sent to the model. Routing and policy "
      "remain unverified. No fallback or redirects are covered. Consent expires with this local "
      "review.");
  return ConsentDraft{.text = std::move(text), .intent = std::move(intent)};
}

core::Result<ConsentProof> ConsentDraft::sign(ConsentDraft draft,
                                              const core::ed25519::KeyPair& key) {
  auto canonical = QS_TRY(terminal_identity::canonical_limited(draft.intent, kCanonicalBound));
  // The prefix is part of the signed bytes and ties the signature to this kind of message. A
  // verifier must prepend the same bytes, newline included, to the same canonical form.
  core::SecretString message(kMessagePrefix.begin(), kMessagePrefix.end());
  message.append(canonical);
  core::wipe(canonical);
  std::string signature = terminal_identity::sign_text(key, message);
  // Zeroing must precede clear(), which sets the size to 0 and would leave nothing to overwrite.
  core::secure_zero(draft.text.data(), draft.text.size());
  draft.text.clear();
  return ConsentProof{.intent = std::move(draft.intent), .signature = std::move(signature)};
}

// Rebuilds the intent from the proof's own issue time and compares the whole of it. Since draft
// runs again, a request whose runtime has no full second left fails here even if the proof's
// expiry has not been reached.
core::Status matches_request(const ConsentProof& proof, const NativeReviewedRequest& request) {
  const auto issued = non_negative(member(proof.intent, "issued_at"));
  if (!issued) return fail(kTimestampInvalid);
  ConsentDraft redraft = QS_TRY(draft(request, *issued));
  core::secure_zero(redraft.text.data(), redraft.text.size());
  const Value* consent_id = member(proof.intent, "consent_id");
  // A missing id becomes null for now; the test below refuses it before the comparison.
  redraft.intent["consent_id"] = consent_id ? *consent_id : Value(nullptr);
  const auto expires = non_negative(member(proof.intent, "expires_at"));
  if (!expires) return fail(kExpiryInvalid);
  // The first test guards the subtraction, which would wrap if expiry came before issue.
  if (*expires <= *issued || *expires - *issued > kMaxWindow || consent_id == nullptr ||
      !consent_id->is_string() || !core::is_uuid(consent_id->get_ref<const std::string&>()))
    return fail(kOriginalInvalid);
  // Copied because the rebuilt window shrinks with time: a proof issued at 1000 and expiring at
  // 1120 would, with 90 seconds left, be redrafted to expire at 1090. The range test above bounds
  // the copied value instead.
  redraft.intent["expires_at"] = *member(proof.intent, "expires_at");
  // 64 signature bytes take 86 unpadded Base64 characters: 84 for the first 63 bytes and 2 for the
  // last.
  if (!core::json::equal(proof.intent, redraft.intent) || proof.signature.size() != 86)
    return fail(kDiffers);
  return {};
}

core::Result<ConsentOutcome> checked_outcome(const ReviewTicket& ticket, const ConsentProof& proof,
                                             Value reply) {
  if (!reply.is_object() || reply.size() != 1 || !reply.contains("consent"))
    return fail(kOutcomeInvalid);
  const Value& consent = reply["consent"];
  static constexpr std::string_view kKeys[] = {"intent",        "intent_digest",
                                               "operation_digest", "state",
                                               "recorded_at",   "closed_at",
                                               "egress_authorized", "upstream_verified"};
  // Equal size plus the presence of each listed key rules out extra members, and lets the lookups
  // below dereference without a null test.
  bool same = consent.is_object() && consent.size() == std::size(kKeys);
  for (const auto key : kKeys) same = same && member(consent, key) != nullptr;
  if (!same) return fail(kOutcomeDiffers);
  const auto is_false = [](const Value& v) { return v.is_boolean() && !v.get<bool>(); };
  if (!core::json::equal(*member(consent, "intent"), proof.intent) ||
      !is_false(*member(consent, "egress_authorized")) ||
      !is_false(*member(consent, "upstream_verified")))
    return fail(kOutcomeDiffers);
  // Both digests are computed from the proof held here, so the service's values are compared and
  // not adopted.
  const std::string intent_digest = QS_TRY(digest(proof.intent));
  const Value* operation = member(proof.intent, "operation");
  const std::string operation_digest = QS_TRY(digest(operation ? *operation : Value(nullptr)));
  const Value* review_id = member(proof.intent, "review_id");
  const Value* generation = member(proof.intent, "review_generation");
  const auto generation_value = non_negative(generation);
  if (*member(consent, "intent_digest") != Value(intent_digest) ||
      *member(consent, "operation_digest") != Value(operation_digest) || review_id == nullptr ||
      !review_id->is_string() || review_id->get_ref<const std::string&>() != ticket.review_id ||
      !generation_value || *generation_value != ticket.generation)
    return fail(kOutcomeDiffers);

  const Value& state = *member(consent, "state");
  if (!state.is_string()) return fail(kStateInvalid);
  const auto recorded = non_negative(member(consent, "recorded_at"));
  const auto issued = non_negative(member(proof.intent, "issued_at"));
  if (!recorded || *recorded >= kSafeLimit || !issued) return fail(kTimestampInvalid);
  const auto expires = non_negative(member(proof.intent, "expires_at"));
  if (!expires) return fail(kExpiryInvalid);

  const std::string& name = state.get_ref<const std::string&>();
  const Value& closed = *member(consent, "closed_at");
  // Recording must fall within the consent's life, end excluded: for 1000 to 1120, a record at
  // 1000 or 1119 passes and one at 1120 does not.
  bool lifecycle = *issued <= *recorded && *recorded < *expires;
  // These states must have no closing time, while consumed and revoked need one at or after
  // recording. Closing may be later than the expiry. An unknown state is refused.
  if (name == "recorded" || name == "expired" || name == "stale") {
    lifecycle = lifecycle && closed.is_null();
  } else if (name == "consumed" || name == "revoked") {
    const auto at = non_negative(&closed);
    lifecycle = lifecycle && at && *at >= *recorded && *at < kSafeLimit;
  } else {
    lifecycle = false;
  }
  if (!lifecycle) return fail(kLifecycle);
  // Id and expiry are taken from the proof, whose intent has just been found equal to the
  // record's.
  return ConsentOutcome::local(ticket, name, &proof);
}

core::Status recheck_with_store(const context::StoreContext& store,
                                const NativeReviewedRequest& request) {
  // Checked against the store's binding, not the review's own copy, so a request from another
  // binding is refused before the stores are read.
  QS_TRY(current(request, store.binding));
  {
    // Run for its checks alone; the question it returns is not needed and is overwritten at once.
    auto payload =
        QS_TRY(context_response::sources(store.binding, request.preview, request.review));
    core::secure_zero(payload.question.data(), payload.question.size());
  }
  const auto matches = QS_TRY(context::recheck_with_store(store, request.preview));
  // One item that no longer matches refuses the whole request.
  if (std::find(matches.begin(), matches.end(), false) != matches.end())
    return fail(kSourceUnavailable);
  // Repeated because the store reads can take time, during which the attempt may have ended.
  QS_TRY(current(request, store.binding));
  return {};
}

}  // namespace terminal::context_provider_consent
