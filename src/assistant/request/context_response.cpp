/*
 * Re-derives a reviewed request from its saved preview, then ties a model's answer to it. `decode`
 * runs `sources` first, so the payload it works on has already been matched against the preview,
 * the source map and the wire bytes. It then takes the reply from one of three input forms, checks
 * its shape and model, and passes each citation list through `bind_quotes`. Writers at the top
 * turn the bound result into JSON. Checks run in a fixed order and the first failure returns its
 * own sentence, so a candidate exists only when all of them pass.
 */
#include "assistant/request/context_response.h"

#include <algorithm>

#include "assistant/redaction/context_redaction.h"
#include "assistant/context/context_validation.h"
#include "provider/protocol_internal.h"

namespace terminal::context_response {
namespace {

namespace protocol = terminal_provider::protocol;
using terminal_provider::DiagnosisProtocol;
using terminal_provider::protocol::detail::blank;

std::unexpected<std::string> fail(std::string_view sentence) { return core::fail(std::string(sentence)); }

// True when a cut at byte `at` does not split a UTF-8 character. Continuation bytes have the form
// 10xxxxxx, which the 0xC0 mask turns into 0x80. For the two bytes C3 A9, offsets 0 and 2 are
// boundaries and 1 is not. The end of the text counts as a boundary and is tested before indexing,
// while anything past it is refused.
bool on_boundary(std::string_view text, std::uint64_t at) {
  if (at > text.size()) return false;
  if (at == text.size()) return true;
  return (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// Flattens a wire preview into one secret string, so that `sources` can compare a rebuilt and a
// stored preview with a single byte comparison.
core::Result<core::SecretString> wire_text(const protocol::WirePreview& preview) {
  return context::encoded_with([&](context::Compact& out) {
    core::SecretString text;
    preview.write(text);
    out.raw(text);
    return true;
  });
}

// An empty list gives an empty array, not null.
core::json::Value citations_json(const std::vector<BoundCitation>& list) {
  core::json::Value v = core::json::Value::array();
  for (const auto& c : list) v.push_back(to_json(c));
  return v;
}

// Review fields against the preview and their fixed creation values.
bool review_consistent(const Binding& binding, const ContextPreview& preview,
                       const RequestReview& r, DiagnosisProtocol protocol) {
  using namespace context_inference;
  // The review's schema version follows the protocol: 3 for Diagnosis, 4 for the other one. These
  // differ from the answer versions 1 and 2 used in `decode`.
  const std::uint8_t version = protocol == DiagnosisProtocol::Diagnosis ? 3 : 4;
  // Order matters here: `preview.inference` is tested before it is dereferenced. The size rules
  // also carry weight later, because `source_count` must equal both the item count and the source
  // map's length, which is what lets the loop in `sources` index both without its own bounds
  // tests. The three authority flags must still be false and the states must still be those of an
  // unsent request.
  return r.schema_version == version && r.binding == binding &&
         r.source_content_digest == preview.content_digest && preview.inference &&
         preview.inference->destination == r.destination && r.payload_bytes == r.payload.size() &&
         context::hash(r.payload) == r.payload_digest &&
         r.payload_bytes <= r.request_limit_bytes &&
         r.request_limit_bytes == request_limit(preview.request) &&
         r.source_count == preview.items.size() && r.source_count >= 1 &&
         r.source_count <= kMaxItems && r.source_map.size() == r.source_count &&
         !r.egress_authorized && !r.upstream_verified && !r.local_offline &&
         r.policy_state == kNotEvaluated && r.consent_state == kNotRequested &&
         r.model_request_state == kNotSent && r.classification == kClassification &&
         r.classification_basis == kClassificationBasis && r.token_measure == kTokenMeasure &&
         r.redaction.profile == kRedactionProfile && r.redaction.coverage == kCoverage &&
         r.redaction.projection_digest == r.payload_digest;
}

}  // namespace

// ---- Writers ------------------------------------------------------------------------------

core::json::Value to_json(const BoundCitation& c) {
  // The source row is nested under `original`, apart from the quote and its offsets, since the
  // offsets refer to the evidence as sent and not to the saved item.
  core::json::Value original = core::json::Value::object();
  original["context_id"] = c.original.context_id;
  original["source_id"] = c.original.row.source_id;
  original["item_index"] = c.original.row.item_index;
  original["source_digest"] = c.original.row.source_digest;
  original["saved_projection_digest"] = c.original.row.saved_projection_digest;
  original["request_projection_digest"] = c.original.row.request_projection_digest;
  original["request_projection_bytes"] = c.original.row.request_projection_bytes;
  core::json::Value v = core::json::Value::object();
  v["quote"] = c.quote;
  // The range is half open: a 4-byte quote starting at 5 is written as 5 and 9.
  v["request_start_byte"] = c.request_start_byte;
  v["request_end_byte"] = c.request_end_byte;
  v["original"] = std::move(original);
  return v;
}

core::json::Value BoundDraft::to_json() const {
  core::json::Value v = core::json::Value::object();
  v["literal"] = literal;
  v["rationale"] = rationale;
  v["citations"] = citations_json(citations);
  return v;
}

// Keys are written whether or not their optional value is present; a missing value becomes null,
// so readers see the same set of keys for both protocols.
core::json::Value BoundDiagnosisCandidate::to_json() const {
  core::json::Value v = core::json::Value::object();
  v["schema_version"] = schema_version;
  v["review_id"] = review_id;
  v["runtime_generation"] = runtime_generation;
  v["context_id"] = context_id;
  v["binding"] = binding.to_json();
  v["source_content_digest"] = source_content_digest;
  v["payload_digest"] = payload_digest;
  v["destination"] = destination.to_json();
  v["requested_model"] = requested_model;
  v["reported_model"] = reported_model;
  v["reported_provider"] =
      reported_provider ? core::json::Value(*reported_provider) : core::json::Value(nullptr);
  v["upstream_verified"] = upstream_verified;
  core::json::Value findings_json = core::json::Value::array();
  for (const auto& f : findings) {
    core::json::Value item = core::json::Value::object();
    item["summary"] = f.summary;
    item["citations"] = citations_json(f.citations);
    findings_json.push_back(std::move(item));
  }
  v["findings"] = std::move(findings_json);
  v["proposal_draft"] = proposal_draft ? proposal_draft->to_json() : core::json::Value(nullptr);
  // Null and an empty array mean different things: null says the answer carried no suggestion list
  // at all, an empty array says the list was there with no entries.
  if (copy_only_suggestions) {
    core::json::Value list = core::json::Value::array();
    for (const auto& s : *copy_only_suggestions) {
      core::json::Value item = core::json::Value::object();
      item["kind"] = s.kind;
      item["text"] = s.text;
      item["rationale"] = s.rationale;
      item["citations"] = citations_json(s.citations);
      list.push_back(std::move(item));
    }
    v["copy_only_suggestions"] = std::move(list);
  } else {
    v["copy_only_suggestions"] = nullptr;
  }
  v["render_contract"] =
      render_contract ? core::json::Value(*render_contract) : core::json::Value(nullptr);
  v["citation_basis"] = citation_basis;
  v["source_check_state"] = source_check_state;
  v["proposal_state"] = proposal_state;
  v["dispatch_authorized"] = dispatch_authorized;
  return v;
}

// ---- Inputs -------------------------------------------------------------------------------

ResponseInput ResponseInput::completion(core::SecretString body) {
  // The index is the position in `Form`, and `decode` reads this form and the stream form back by
  // the same numbers 0 and 1. Reordering the variant means changing both places.
  return ResponseInput(Form(std::in_place_index<0>, std::move(body)));
}
ResponseInput ResponseInput::stream(protocol::StreamDecoder decoder) {
  return ResponseInput(Form(std::in_place_index<1>, std::move(decoder)));
}
ResponseInput ResponseInput::owned(context_network::OwnedResponse response) {
  return ResponseInput(Form(std::in_place_index<2>, std::move(response)));
}

// ---- Re-derivation ------------------------------------------------------------------------

core::Result<Payload> sources(const Binding& binding, const ContextPreview& preview,
                              const RequestReview& review) {
  // The preview and the review's own identity are checked before anything is derived from them.
  // The protocol then comes from the binding and preview, not from the review, so the review can
  // be tested against it.
  QS_TRY(context::validate_preview(preview, binding, review.context_id));
  QS_TRY(review.check_identity());
  const DiagnosisProtocol protocol = QS_TRY(context_inference::source_protocol(binding, preview));
  if (!review_consistent(binding, preview, review, protocol)) return fail(kScopeChanged);

  auto read = protocol::read_payload(review.payload);
  if (!read) return fail(kPayloadInvalid);
  Payload payload = std::move(*read);

  // Redacting the question again must leave it unchanged; a question that redaction would still
  // alter was not the reviewed one. The evidence count is checked here too, which keeps
  // `payload.evidence[i]` in range in the loop below.
  auto question = context_redaction::review_text(payload.question);
  if (!question) return core::fail(std::string(question.error()));
  if (blank(payload.question) || payload.question.size() > context_inference::kQuestionLimit ||
      question->text != payload.question || payload.evidence.size() != review.source_count)
    return fail(kQuestionChanged);
  // Writing the parsed payload out again must reproduce the stored bytes. A payload that parses to
  // the same values but is spelled differently is refused, because the digest and the wire request
  // cover exact bytes.
  auto again = QS_TRY(context::encoded_with(
      [&](context::Compact& out) { return context_inference::write_payload(out, payload); }));
  if (again != review.payload) return fail(kQuestionChanged);

  for (std::size_t i = 0; i < review.source_count; ++i) {
    const ContextItem& item = preview.items[i];
    const auto& evidence = payload.evidence[i];
    const RequestSource& row = review.source_map[i];
    // The saved item is redacted afresh and the result compared with the evidence in the payload,
    // so the evidence is shown to come from this item and not merely to match its own digest.
    auto redacted = context_redaction::review_text(item.text);
    if (!redacted) return core::fail(std::string(redacted.error()));
    // Source names count from 1 while indexes count from 0: for i = 0 the name must be "source:1"
    // and `item_index` must be 0. The same name is required in the map row and in the evidence,
    // which also makes names unique across the rows.
    const std::string id = "source:" + std::to_string(i + 1);
    if (row.source_id != id || row.item_index != i || evidence.source_id != id ||
        row.source_digest != item.citation.source_digest() ||
        context::hash(item.text) != row.saved_projection_digest ||
        redacted->text != evidence.text || row.request_projection_bytes != evidence.text.size() ||
        context::hash(evidence.text) != row.request_projection_digest)
      return fail(kProjectionChanged);
  }

  // The wire request is built again from the destination, payload and limit, then compared as text
  // with the stored one. This comes last because it relies on the payload and protocol already
  // proven above.
  auto wire = QS_TRY(protocol::preview_request_for(protocol, review.destination, review.payload,
                                                   review.request_limit_bytes));
  auto rebuilt = QS_TRY(wire_text(wire));
  auto stored = QS_TRY(wire_text(review.wire_request));
  if (rebuilt != stored) return fail(kWireChanged);
  return payload;
}

// Runs the complete re-derivation even though only the question is returned, so a caller cannot
// obtain the question from a review that no longer matches its preview.
core::Result<core::SecretString> checked_question(const Binding& binding,
                                                  const ContextPreview& preview,
                                                  const RequestReview& review) {
  auto payload = QS_TRY(sources(binding, preview, review));
  return std::move(payload.question);
}

// ---- Binding ------------------------------------------------------------------------------

core::Result<std::vector<BoundCitation>> bind_quotes(
    const RequestReview& review, const Payload& payload,
    const std::vector<protocol::ResolvedCitation>& citations) {
  // Binding is all or nothing: one citation that fails discards those already bound.
  std::vector<BoundCitation> bound;
  bound.reserve(citations.size());
  for (const auto& c : citations) {
    const auto row = std::find_if(review.source_map.begin(), review.source_map.end(),
                                  [&](const RequestSource& r) { return r.source_id == c.source_id; });
    if (row == review.source_map.end()) return fail(kUnknownSource);
    // `sources` already guarantees this for `decode`, but this function can be called with any
    // review and payload, so the index is tested before use.
    if (row->item_index >= payload.evidence.size()) return fail(kSourceIndex);
    const std::string_view text = payload.evidence[row->item_index].text;
    const std::uint64_t start = c.source_start_byte;
    const std::uint64_t end = c.source_end_byte;
    // The first two tests protect the rest: start < end rules out empty quotes and a wrapped
    // subtraction, and end <= size keeps `substr` within the text. In "disk full" (9 bytes) the
    // quote "full" must be 5 to 9: the length 4 matches, both ends are boundaries and the bytes
    // are equal. The same word with offsets 4 to 8 is refused, as those bytes are " ful".
    if (!(start < end) || end > text.size() || !on_boundary(text, start) ||
        !on_boundary(text, end) || end - start != c.quote.size() ||
        text.substr(start, end - start) != c.quote)
      return fail(kCoordinates);
    bound.push_back(BoundCitation{.quote = c.quote,
                                  .request_start_byte = start,
                                  .request_end_byte = end,
                                  .original = {.context_id = review.context_id, .row = *row}});
  }
  return bound;
}

core::Result<BoundDiagnosisCandidate> decode(const Binding& binding, const ContextPreview& preview,
                                             const RequestReview& review,
                                             std::uint64_t request_generation,
                                             ResponseInput& input) {
  // Nothing of the reply is touched until the request is proven, so a failure here leaves an owned
  // reply in `input` unspent.
  const Payload payload = QS_TRY(sources(binding, preview, review));
  const protocol::WirePreview& wire = review.wire_request;
  if (wire.state != protocol::WirePreview::State::prepared_locally) return fail(kNoWire);
  const auto named = DiagnosisProtocol::from_name(wire.protocol);
  if (!named) return fail(kUnknownProtocol);
  const DiagnosisProtocol protocol = *named;
  const bool live = protocol == DiagnosisProtocol::LiveDiagnosis;

  protocol::ResolvedResponse answer;
  // Declared outside the branches so that the lease outlives them and stays armed through the
  // shape checks and the quote binding.
  std::optional<context_diagnosis_runtime::ResponseLease> lease;
  if (auto* body = std::get_if<0>(&input.form_)) {
    // A whole body fits only a request reviewed as non-streaming, and the decoder branch below
    // demands the opposite.
    if (wire.stream) return fail(kModeDiffers);
    answer = QS_TRY(protocol::decode_completion_for(protocol, wire.model_id, *body, review.payload));
  } else if (auto* decoder = std::get_if<1>(&input.form_)) {
    if (!wire.stream) return fail(kModeDiffers);
    answer = QS_TRY(decoder->finish(review.payload));
  } else if (std::holds_alternative<context_network::OwnedResponse>(input.form_)) {
    context_network::OwnedResponse owned =
        std::move(std::get<context_network::OwnedResponse>(input.form_));
    // The input is marked spent before the reply is checked, so a refused reply is used up as well
    // and a second call ends in `kConsumed`.
    input.form_.emplace<ResponseInput::Spent>();
    // The reply's lease stays armed until the answer is bound: any refusal below drops it
    // armed, which cancels the attempt.
    const auto& runtime = owned.lease.runtime();
    QS_TRY(runtime.check(binding));
    if (runtime.review_id() != review.review_id) return fail(kReviewIdentity);
    // Ties the reply to this attempt from several sides: the caller's generation, the runtime's
    // generation, the review and the wire request must agree. `request_generation` is compared
    // only in this branch.
    if (!(owned.binding == binding) || owned.review_id != review.review_id ||
        owned.generation != request_generation || owned.generation != runtime.generation() ||
        owned.payload_digest != review.payload_digest || owned.model_id != wire.model_id ||
        owned.stream != wire.stream ||
        owned.resolved.schema_version != owned.protocol.schema_version() ||
        wire.protocol != owned.protocol.name())
      return fail(kResponseDiffers);
    // `runtime` was obtained from `owned.lease`, so it must not be used once the lease has been
    // moved out.
    answer = std::move(owned.resolved);
    lease.emplace(std::move(owned.lease));
  } else {
    return fail(kConsumed);
  }

  // The two protocols have exclusive shapes. A live answer has version 2, a suggestion list
  // (possibly empty) and no draft; a saved one has version 1, no suggestion list and an optional
  // draft. Hence at most one of the two optional blocks below runs.
  const bool shape_ok = live ? (answer.schema_version == 2 && !answer.proposal_draft &&
                                answer.copy_only_suggestions.has_value())
                             : (answer.schema_version == 1 && !answer.copy_only_suggestions);
  // Both the requested and the reported model must equal the reviewed one, so an answer reported
  // under another model name is refused. An answer claiming verification or dispatch authority is
  // refused too.
  if (!shape_ok || answer.requested_model != wire.model_id ||
      answer.reported_model != wire.model_id || answer.upstream_verified ||
      answer.dispatch_authorized)
    return fail(kAnswerInvalid);

  BoundDiagnosisCandidate c;
  for (const auto& f : answer.findings)
    c.findings.push_back(
        BoundFinding{.summary = f.summary,
                     .citations = QS_TRY(bind_quotes(review, payload, f.citations))});
  if (answer.proposal_draft) {
    const auto& d = *answer.proposal_draft;
    c.proposal_draft = BoundDraft{.literal = d.literal,
                                  .rationale = d.rationale,
                                  .citations = QS_TRY(bind_quotes(review, payload, d.citations))};
  }
  if (answer.copy_only_suggestions) {
    // Creates the list even when there are no suggestions, keeping the present-but-empty case
    // distinct from null in the JSON.
    c.copy_only_suggestions.emplace();
    for (const auto& s : *answer.copy_only_suggestions)
      c.copy_only_suggestions->push_back(
          BoundCopySuggestion{.kind = s.kind,
                              .text = s.text,
                              .rationale = s.rationale,
                              .citations = QS_TRY(bind_quotes(review, payload, s.citations))});
  }
  c.schema_version = live ? 2 : 1;
  c.review_id = review.review_id;
  // Generation 0 is written for every form of reply, including an owned one whose generation was
  // checked above.
  c.runtime_generation = 0;
  c.context_id = review.context_id;
  c.binding = binding;
  c.source_content_digest = review.source_content_digest;
  c.payload_digest = review.payload_digest;
  c.destination = review.destination;
  c.requested_model = answer.requested_model;
  c.reported_model = answer.reported_model;
  c.reported_provider = answer.reported_provider;
  c.upstream_verified = false;
  if (live) c.render_contract = std::string(kRenderContract);
  c.citation_basis = kCitationBasis;
  // Only the retained preview was compared here, so the candidate says its sources were not
  // rechecked.
  c.source_check_state = kNotRechecked;
  c.proposal_state = live ? kCopyOnly : kDraftOnly;
  c.dispatch_authorized = false;
  // Disarming is the last step before returning: done any earlier, a later refusal would no longer
  // cancel the attempt.
  if (lease) lease->disarm();
  return c;
}

}  // namespace terminal::context_response
