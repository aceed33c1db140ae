/*
 * Builds one request record from a preview, a destination and a question, and gives it an id that
 * is a digest of its own fields. `review` redacts the question and each item's text, encodes them
 * as the payload, chooses the protocol, obtains the wire request and computes the id last.
 * `write_compact` feeds both the digest and the JSON handed out, so a change in its field order or
 * spelling changes the ids. `check_identity` repeats that encoding later to show that no written
 * field has moved.
 */
#include "assistant/request/context_inference_review.h"

#include <algorithm>
#include <optional>

#include "assistant/context/context_records_detail.h"
#include "assistant/redaction/context_redaction.h"
#include "assistant/context/context_validation.h"
#include "core/record.h"
#include "core/utf8.h"
#include "provider/protocol_internal.h"

namespace terminal::context_inference {
namespace {

namespace rec = core::record;
using terminal_provider::protocol::detail::blank;

// Reads the string by reference, so no plain std::string holding the question is made on the way
// into the SecretString.
core::Result<core::SecretString> secret_text(const core::json::Value& v) {
  if (!v.is_string()) return core::fail(rec::invalid_type(v, "a string"));
  const auto& s = v.get_ref<const std::string&>();
  return core::SecretString(s.begin(), s.end());
}

// The account generation is left out, so the same review made under generations 4 and 5 gets the
// same id. The id alone therefore does not reveal an account change.
bool write_binding(context::Compact& out, const Binding& b) {
  out.open_object();
  const bool ok = out.key("origin") && out.string(b.origin) && out.key("tenant_id") &&
                  out.string(b.tenant_id) && out.key("workspace_id") &&
                  out.string(b.workspace_id) && out.key("owner_id") && out.string(b.owner_id) &&
                  out.key("device_id") && out.string(b.device_id) && out.key("session_id") &&
                  out.string(b.session_id);
  out.close_object();
  return ok;
}

// An empty result means an unknown version, which `identity` refuses. A new schema version needs
// its entry here, or `review` fails at its last step.
std::string_view domain_of(std::uint8_t version) {
  if (version == 3) return "orvex-inference-review-3";
  if (version == 4) return "orvex-inference-review-4";
  return {};
}

}  // namespace

// ---- IPC records --------------------------------------------------------------------------

core::Result<PreparationRequest> PreparationRequest::read(const core::json::Value& value) {
  rec::Reader r(value, "struct PreparationRequest",
                {"context_id", "provider_id", "model_id", "capability", "registry_generation"});
  PreparationRequest p{.context_id = r.string("context_id"),
                       .provider_id = r.string("provider_id"),
                       .model_id = r.string("model_id"),
                       .capability = r.string("capability"),
                       .registry_generation = r.u64("registry_generation")};
  return r.finish(std::move(p));
}

core::Status PreparationRequest::validate(const PreparationRequest& p) {
  // Checks form only; nothing is looked up. Generation 0, the field's default, is refused, so a
  // record that was never filled in does not pass.
  const bool ok = context_detail::lower_hex_digest(p.context_id) &&
                  context_detail::identifier(p.provider_id) &&
                  terminal_provider::valid_model_id(p.model_id) &&
                  (p.capability == "json" || p.capability == "tools" || p.capability == "stream") &&
                  p.registry_generation >= 1 && p.registry_generation <= kMaxGeneration;
  if (!ok) return core::fail(std::string(kSelectionInvalid));
  return {};
}

core::Result<ReviewRequest> ReviewRequest::read(const core::json::Value& value) {
  rec::Reader r(value, "struct ReviewRequest", {"context_id", "question"});
  ReviewRequest q{.context_id = r.string("context_id"),
                  .question = r.required("question", secret_text)};
  return r.finish(std::move(q));
}

// ---- Writers ------------------------------------------------------------------------------

bool write_payload(context::Compact& out, const Payload& p) {
  out.open_object();
  // A failed write still leaves the brackets balanced, so the false return is the only sign that
  // the text is incomplete.
  bool ok = out.key("question") && out.string(p.question) && out.key("evidence");
  out.open_array();
  for (const auto& e : p.evidence) {
    if (!ok) break;
    out.open_object();
    ok = out.key("source_id") && out.string(e.source_id) && out.key("text") && out.string(e.text);
    out.close_object();
  }
  out.close_array();
  out.close_object();
  return ok;
}

bool RequestSource::write_compact(context::Compact& out) const {
  out.open_object();
  bool ok = out.key("source_id") && out.string(source_id) && out.key("item_index");
  // `number` reports no failure of its own, so the guard keeps a value from being written without
  // its key.
  if (ok) out.number(item_index);
  ok = ok && out.key("source_digest") && out.string(source_digest) &&
       out.key("saved_projection_digest") && out.string(saved_projection_digest) &&
       out.key("request_projection_digest") && out.string(request_projection_digest) &&
       out.key("request_projection_bytes");
  if (ok) out.number(request_projection_bytes);
  out.close_object();
  return ok;
}

bool RequestReview::write_compact(context::Compact& out, bool blank_id) const {
  auto number = [&](std::string_view name, std::uint64_t v) {
    if (!out.key(name)) return false;
    out.number(v);
    return true;
  };
  auto flag = [&](std::string_view name, bool v) {
    if (!out.key(name)) return false;
    out.boolean(v);
    return true;
  };
  auto text = [&](std::string_view name, std::string_view v) {
    return out.key(name) && out.string(v);
  };
  out.open_object();
  // The id is blanked, not omitted, so the text hashed before the id exists equals the text hashed
  // when it is checked later.
  bool ok = number("schema_version", schema_version) &&
            text("review_id", blank_id ? std::string_view{} : std::string_view(review_id)) &&
            out.key("binding") && write_binding(out, binding) && text("context_id", context_id) &&
            text("source_content_digest", source_content_digest) && out.key("destination");
  // Raw because the destination is already encoded JSON; `string` would quote and escape it into a
  // text value.
  if (ok) out.raw(destination.to_text());
  ok = ok && out.key("wire_request");
  if (ok) {
    // The wire request is built from the payload text, so its temporary copy is also kept in a
    // SecretString.
    core::SecretString wire;
    wire_request.write(wire);
    out.raw(wire);
  }
  ok = ok && text("classification", classification) &&
       text("classification_basis", classification_basis) && text("payload", payload) &&
       number("payload_bytes", payload_bytes) &&
       number("request_limit_bytes", request_limit_bytes) &&
       text("token_measure", token_measure) && text("payload_digest", payload_digest) &&
       number("source_count", source_count) && out.key("source_map");
  out.open_array();
  for (const auto& row : source_map) ok = ok && row.write_compact(out);
  out.close_array();
  ok = ok && out.key("redaction") && redaction.write_compact(out) &&
       text("policy_state", policy_state) && flag("upstream_verified", upstream_verified) &&
       text("consent_state", consent_state) && text("model_request_state", model_request_state) &&
       flag("egress_authorized", egress_authorized) && flag("local_offline", local_offline);
  out.close_object();
  return ok;
}

core::Result<core::json::Value> RequestReview::to_json() const {
  auto text = QS_TRY(context::encoded(*this));
  auto value = core::json::parse(text);
  if (!value) return core::fail("Context encoding failed.");
  return std::move(*value);
}

// Hashes a two-element array. For a live review the text starts
// ["orvex-inference-review-4",{"schema_version":4,"review_id":"", so a digest made for one version
// cannot stand for the other.
core::Result<std::string> RequestReview::identity() const {
  const std::string_view domain = domain_of(schema_version);
  if (domain.empty()) return core::fail(std::string(kUnknownVersion));
  auto text = QS_TRY(context::encoded_with([&](context::Compact& out) {
    out.open_array();
    const bool ok = out.string(domain) && write_compact(out, true);
    out.close_array();
    return ok;
  }));
  return context::hash(text);
}

core::Status RequestReview::check_identity() const {
  // The form check comes first, so an empty or malformed id is refused without encoding the whole
  // review.
  if (!context_detail::lower_hex_digest(review_id)) return core::fail(std::string(kReviewChanged));
  const auto id = QS_TRY(identity());
  if (id != review_id) return core::fail(std::string(kReviewChanged));
  return {};
}

// ---- Review -------------------------------------------------------------------------------

std::uint64_t request_limit(const ContextRequest& request) {
  // The token allowance is compared as if it were bytes: a byte budget of 65,536 with an allowance
  // of 8,000 gives a limit of 8,000 bytes.
  return std::min({request.byte_budget, request.token_allowance, kRequestCeiling});
}

// One live source or one live citation is enough. A preview that mixes live and saved parts thus
// counts as live and is then refused by `source_protocol`, instead of passing as a saved one.
bool is_live(const ContextPreview& preview) {
  const bool source = std::any_of(preview.request.sources.begin(), preview.request.sources.end(),
                                  [](const ContextSource& s) { return s.as<LiveSelection>(); });
  const bool cited = std::any_of(preview.items.begin(), preview.items.end(), [](const auto& i) {
    return i.citation.template as<LiveCitation>() != nullptr;
  });
  return source || cited;
}

core::Result<DiagnosisProtocol> source_protocol(const Binding& binding,
                                                const ContextPreview& preview) {
  QS_TRY(context::validate_preview(preview, binding, preview.context_id));
  if (!is_live(preview)) return DiagnosisProtocol(DiagnosisProtocol::Diagnosis);
  const LiveSelection* source = nullptr;
  const LiveCitation* citation = nullptr;
  // Both pointers stay null unless there is exactly one item, one source and no exclusion, so a
  // wrong count and a wrong kind end in the same kLiveShape refusal. The size tests must also
  // precede the calls to `front`.
  if (preview.schema_version == 10 && preview.items.size() == 1 &&
      preview.request.sources.size() == 1 && preview.exclusions.empty()) {
    source = preview.request.sources.front().as<LiveSelection>();
    citation = preview.items.front().citation.as<LiveCitation>();
  }
  if (source == nullptr || citation == nullptr) return core::fail(std::string(kLiveShape));
  // The source and its citation must name the same capture. A text of exactly 32,768 bytes passes;
  // one byte more is refused with the same message as a changed identity.
  if (citation->live_capture_id != source->live_capture_id ||
      preview.items.front().text.size() > kLiveTextLimit)
    return core::fail(std::string(kLiveIdentity));
  return DiagnosisProtocol(DiagnosisProtocol::LiveDiagnosis);
}

core::Result<RequestReview> review(const Binding& binding, const ContextPreview& preview,
                                   SelectedProfile destination, std::string_view question_text) {
  const core::SecretString question(question_text.begin(), question_text.end());
  // The limit counts bytes, not characters, so an "é" in UTF-8 uses two of the 8,192.
  if (!context_detail::lower_hex_digest(preview.context_id) || blank(question) ||
      question.size() > kQuestionLimit)
    return core::fail(std::string(kQuestionInvalid));
  // The destination must equal the one saved with the preview, so context prepared for one model
  // cannot be reviewed for another.
  if (!preview.inference || !PreparedInference::valid(*preview.inference) ||
      !(preview.inference->destination == destination))
    return core::fail(std::string(kDestinationChanged));
  if (preview.items.empty() || preview.items.size() > kMaxItems || preview.egress_authorized ||
      !SelectedProfile::valid(destination))
    return core::fail(std::string(kContextRequired));

  auto asked = context_redaction::review_text(question);
  if (!asked) return core::fail(std::string(kQuestionRedaction));
  // Redaction rewrites the text, so the blank and size tests made on the original question have to
  // be repeated on the result.
  if (blank(asked->text) || asked->text.size() > kQuestionLimit)
    return core::fail(std::string(kRedactedQuestion));
  // The totals cover this pass only: one span masked in the question and two in the items give 3.
  // Spans masked when the preview was saved are not added.
  std::uint64_t masked = asked->redaction.masked_spans;
  std::uint64_t removed = asked->redaction.removed_control_characters;

  Payload payload{.question = std::move(asked->text), .evidence = {}};
  std::vector<RequestSource> map;
  for (std::size_t i = 0; i < preview.items.size(); ++i) {
    const ContextItem& item = preview.items[i];
    // The saved text must still match its own redaction record before it is redacted again;
    // otherwise the digests below would vouch for altered evidence.
    if (!item.redaction || !item.redaction->valid(item.text))
      return core::fail(std::string(kEvidenceInvalid));
    auto again = context_redaction::review_text(item.text);
    if (!again) return core::fail(std::string(kEvidenceRedaction));
    masked += again->redaction.masked_spans;
    removed += again->redaction.removed_control_characters;
    const std::string id = "source:" + std::to_string(i + 1);
    // The item at index 0 is labelled "source:1". Both digests are kept because the second
    // redaction may change the saved text, and the row must be built before that text is moved
    // into the payload.
    map.push_back(RequestSource{.source_id = id,
                                .item_index = i,
                                .source_digest = item.citation.source_digest(),
                                .saved_projection_digest = context::hash(item.text),
                                .request_projection_digest = context::hash(again->text),
                                .request_projection_bytes = again->text.size()});
    payload.evidence.push_back(Evidence{.source_id = id, .text = std::move(again->text)});
  }

  auto text = QS_TRY(context::encoded_with(
      [&](context::Compact& out) { return write_payload(out, payload); }));
  // The limit applies to the encoded payload, so keys, labels and escapes count too: a quotation
  // mark inside the evidence takes two bytes.
  const std::uint64_t limit = request_limit(preview.request);
  if (text.size() > limit) return core::fail(std::string(kBudget));
  if (!core::utf8::is_valid(text)) return core::fail(std::string(kEncoding));
  const std::string digest = context::hash(text);

  // The full preview validation happens inside this call, after the items were read, which is why
  // the loop above makes its own checks.
  const DiagnosisProtocol protocol = QS_TRY(source_protocol(binding, preview));
  auto wire =
      QS_TRY(terminal_provider::protocol::preview_request_for(protocol, destination, text, limit));

  RequestReview r;
  // The version follows the protocol and selects the identity domain, so these three must change
  // together.
  r.schema_version = protocol == DiagnosisProtocol::Diagnosis ? 3 : 4;
  r.binding = binding;
  r.context_id = preview.context_id;
  r.source_content_digest = preview.content_digest;
  r.destination = std::move(destination);
  r.wire_request = std::move(wire);
  r.classification = kClassification;
  r.classification_basis = kClassificationBasis;
  // The size is taken before the text is moved away on the next line.
  r.payload_bytes = text.size();
  r.payload = std::move(text);
  r.request_limit_bytes = limit;
  r.token_measure = kTokenMeasure;
  r.payload_digest = digest;
  r.source_count = map.size();
  r.source_map = std::move(map);
  r.redaction = Redaction{.profile = std::string(kRedactionProfile),
                          .masked_spans = masked,
                          .removed_control_characters = removed,
                          .projection_digest = digest,
                          .coverage = asked->redaction.coverage};
  // These states and the flags left false are covered by the id, so a later step cannot record its
  // progress here without failing `check_identity`.
  r.policy_state = kNotEvaluated;
  r.consent_state = kNotRequested;
  r.model_request_state = kNotSent;
  // Must stay the last assignment: a written field set after it would no longer match the id.
  r.review_id = QS_TRY(r.identity());
  return r;
}

}  // namespace terminal::context_inference
