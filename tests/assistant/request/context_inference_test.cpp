// The reviewed request (selection records, the review, its identity) and the answer binding
// (re-derivation of a retained review, decoding and binding quotes to evidence offsets).
#include <gtest/gtest.h>

#include <functional>

#include "assistant/context/context_compile.h"
#include "assistant/context/context_fixture.h"
#include "assistant/request/context_diagnosis_runtime.h"
#include "assistant/request/context_inference_review.h"
#include "assistant/request/context_response.h"
#include "core/json.h"

namespace terminal {
namespace {

namespace ci = context_inference;
namespace cr = context_response;
using core::json::Value;
using terminal_provider::protocol::ResolvedCitation;

std::string error_of(const auto& r) { return r ? std::string("ok") : std::string(r.error()); }

// Builds a saved preview and then gives it a destination, which ci::review needs: without one it
// answers kDestinationChanged. The budget becomes the preview's byte budget, one of the values
// that bound the size of the request.
ContextPreview prepared(std::vector<ContextItem> items, std::uint64_t budget = 1'048'576) {
  auto base = context_fixture::preview(4, std::move(items), {}, budget);
  auto p = context::prepare_destination(context_fixture::binding(), base, context_fixture::profile());
  EXPECT_TRUE(p.has_value()) << error_of(p);
  return *p;
}

// The decoding tests rely on byte positions in these two texts: "full on" sits at bytes 5 to 12 of
// the first and "denied" starts at byte 11 of the second. Changing a text means recomputing those
// numbers.
ContextPreview two_items() {
  return prepared({context_fixture::recording_item(1, 3, "disk full on /var\n"),
                   context_fixture::recording_item(5, 6, "permission denied\n")});
}

ci::RequestReview reviewed(const ContextPreview& p, std::string_view question = "why?") {
  auto r = ci::review(context_fixture::binding(), p, context_fixture::profile(), question);
  EXPECT_TRUE(r.has_value()) << error_of(r);
  return std::move(*r);
}

// Re-seals a review after a deliberate change, so only the checks after identity can notice.
void reseal(ci::RequestReview& r) { r.review_id = r.identity().value(); }

// Input is handled in two stages: read looks at the shape, refusing extra or missing keys, and
// validate looks at the values.
TEST(PreparationRequest, ReaderAndRules) {
  const std::string id(64, 'a');
  auto good = Value{{"context_id", id},
                    {"provider_id", "local"},
                    {"model_id", "qwen2.5:14b-instruct"},
                    {"capability", "json"},
                    {"registry_generation", 1}};
  ASSERT_TRUE(ci::PreparationRequest::read(good));
  auto extra = good;
  extra["note"] = 1;
  EXPECT_FALSE(ci::PreparationRequest::read(extra));
  // The fields may also come as a positional array, in the same order as the keys above.
  EXPECT_TRUE(ci::PreparationRequest::read(
      Value::array({id, "local", "m", "stream", 9'007'199'254'740'991ull})));
  EXPECT_FALSE(ci::ReviewRequest::read(Value{{"context_id", id}, {"question", "q"}, {"x", 1}}));
  EXPECT_FALSE(ci::ReviewRequest::read(Value{{"context_id", id}}));
  EXPECT_TRUE(ci::ReviewRequest::read(Value{{"context_id", id}, {"question", "q"}}));

  struct Case {
    const char* key;
    Value value;
    bool ok;
  };
  // Each row replaces one field of the good request. A registry generation of 0 or one above
  // 9,007,199,254,740,991 is refused, a model id of 129 characters is too long while a provider id
  // of 128 still fits, and a slash is allowed in a model id but not in a provider id.
  const Case cases[] = {
      {"registry_generation", 0, false},
      {"registry_generation", 9'007'199'254'740'992ull, false},
      {"registry_generation", 9'007'199'254'740'991ull, true},
      {"capability", "JSON", false},
      {"capability", "tools", true},
      {"model_id", "-model", false},
      {"model_id", "vendor/model:1", true},
      {"model_id", std::string(129, 'm'), false},
      {"provider_id", "a/b", false},
      {"provider_id", std::string(128, 'p'), true},
      {"context_id", std::string(64, 'A'), false},
      {"context_id", std::string(63, 'a'), false},
  };
  for (const auto& c : cases) {
    Value v = good;
    v[c.key] = c.value;
    auto read = ci::PreparationRequest::read(v);
    ASSERT_TRUE(read) << c.key;
    auto valid = ci::PreparationRequest::validate(*read);
    EXPECT_EQ(valid.has_value(), c.ok) << c.key << " " << c.value.dump();
    if (!valid) {
      EXPECT_EQ(valid.error(), ci::kSelectionInvalid);
    }
  }
}

TEST(RequestReview, DeterministicAndShaped) {
  const auto p = two_items();
  const auto a = reviewed(p);
  const auto b = reviewed(p);
  // Two reviews of the same input must encode to the same bytes: the id is a hash over that
  // encoding, so a clock value or random part in it would make the id unrepeatable.
  EXPECT_EQ(context::encoded(a).value(), context::encoded(b).value());
  EXPECT_EQ(a.review_id, b.review_id);
  EXPECT_TRUE(a.check_identity());
  EXPECT_EQ(a.schema_version, 3);
  ASSERT_EQ(a.source_map.size(), 2u);
  EXPECT_EQ(a.source_map[0].source_id, "source:1");
  EXPECT_EQ(a.source_map[1].source_id, "source:2");
  EXPECT_EQ(a.source_map[1].item_index, 1u);
  EXPECT_EQ(a.source_map[0].source_digest, p.items[0].citation.source_digest());
  EXPECT_EQ(a.redaction.projection_digest, a.payload_digest);
  EXPECT_EQ(a.payload_digest, context::hash(a.payload));
  // Pins the exact bytes, because they are hashed and counted: compact JSON, question first,
  // evidence in item order. In the raw string \n is the two-character JSON escape, not a line
  // break.
  EXPECT_EQ(std::string(a.payload),
            R"({"question":"why?","evidence":[{"source_id":"source:1","text":"disk full on /var\n"},)"
            R"({"source_id":"source:2","text":"permission denied\n"}]})");
  EXPECT_EQ(a.wire_request.state, terminal_provider::protocol::WirePreview::State::prepared_locally);
  EXPECT_EQ(a.wire_request.protocol, "orvex-openai-diagnosis-1");
  // The identity input is the compact [domain, review with an empty id].
  auto copy = a;
  copy.review_id.clear();
  const std::string input =
      "[\"orvex-inference-review-3\"," + std::string(context::encoded(copy).value()) + "]";
  EXPECT_EQ(a.review_id, context::hash(input));
  // The JSON form keeps the field order, and the binding's account generation is not written.
  auto json = a.to_json().value();
  EXPECT_EQ(json.begin().key(), "schema_version");
  EXPECT_FALSE(json["binding"].contains("generation"));
  EXPECT_EQ(std::prev(json.end()).key(), "local_offline");
}

// The mutated copies are not resealed, so the stored id belongs to the old content and
// check_identity must notice the difference. A field added to the review needs a row here, or its
// absence from the hash would go unseen.
TEST(RequestReview, EveryFieldIsCoveredByIdentity) {
  const auto base = reviewed(two_items());
  const std::vector<std::pair<const char*, std::function<void(ci::RequestReview&)>>> mutations = {
      {"local_offline", [](auto& r) { r.local_offline = true; }},
      {"egress", [](auto& r) { r.egress_authorized = true; }},
      {"binding", [](auto& r) { r.binding.session_id += "x"; }},
      {"context_id", [](auto& r) { r.context_id[0] = r.context_id[0] == 'a' ? 'b' : 'a'; }},
      {"destination", [](auto& r) { r.destination.registry_generation += 1; }},
      {"wire", [](auto& r) { r.wire_request.body_bytes += 1; }},
      {"payload", [](auto& r) { r.payload.back() = ' '; }},
      {"source map", [](auto& r) { r.source_map[1].request_projection_bytes += 1; }},
      {"redaction", [](auto& r) { r.redaction.masked_spans += 1; }},
      {"consent", [](auto& r) { r.consent_state = "recorded"; }},
      {"limit", [](auto& r) { r.request_limit_bytes -= 1; }},
      {"upper-case id", [](auto& r) { r.review_id[0] = 'A'; }},
      {"short id", [](auto& r) { r.review_id.pop_back(); }},
  };
  for (const auto& [name, mutate] : mutations) {
    auto r = base;
    // The last two rows damage the id itself rather than the content. The context_id row picks a
    // or b depending on the present digit, since a fixed letter could equal it and change nothing.
    mutate(r);
    EXPECT_EQ(error_of(r.check_identity()), ci::kReviewChanged) << name;
  }
  auto changed_generation = base;
  changed_generation.binding.generation += 1;  // held, not written
  EXPECT_TRUE(changed_generation.check_identity());
  auto v5 = base;
  // The version is tested before the hash: changing it also makes the id stale, yet the answer is
  // kUnknownVersion and not kReviewChanged.
  v5.schema_version = 5;
  EXPECT_EQ(error_of(v5.check_identity()), ci::kUnknownVersion);
}

TEST(RequestReview, RefusalsInOrder) {
  const auto p = two_items();
  const Binding b = context_fixture::binding();
  auto run = [&](const ContextPreview& preview, std::string_view q) {
    return error_of(ci::review(b, preview, context_fixture::profile(), q));
  };
  EXPECT_EQ(run(p, std::string(8193, 'q')), ci::kQuestionInvalid);
  EXPECT_EQ(run(p, " \t\n "), ci::kQuestionInvalid);
  EXPECT_EQ(run(p, "\xe3\x80\x80"), ci::kQuestionInvalid);  // ideographic space
  auto no_inference = p;
  // A preview with no destination gives the same error as a profile whose registry generation has
  // moved on since the preview was prepared.
  no_inference.inference.reset();
  EXPECT_EQ(run(no_inference, "q"), ci::kDestinationChanged);
  auto other = context_fixture::profile();
  other.registry_generation += 1;
  EXPECT_EQ(error_of(ci::review(b, p, other, "q")), ci::kDestinationChanged);
  auto egress = p;
  egress.egress_authorized = true;
  EXPECT_EQ(run(egress, "q"), ci::kContextRequired);
  auto unredacted = p;
  // Stripping the redaction record from the second item alone is enough: one item without it
  // refuses the whole request.
  unredacted.items[1].redaction.reset();
  EXPECT_EQ(run(unredacted, "q"), ci::kEvidenceInvalid);
  // Validation of the preview itself comes after the payload is built.
  auto foreign = p;
  foreign.owner_id = "someone-else";
  EXPECT_EQ(run(foreign, "q"), "Saved context scope or identity mismatch.");
}

TEST(RequestReview, QuestionAndBudgetBounds) {
  const auto p = two_items();
  // 8,192 bytes passes the first check; redaction of an e-mail address grows it past the bound.
  EXPECT_EQ(error_of(ci::review(context_fixture::binding(), p, context_fixture::profile(),
                                std::string(8192, 'q'))),
            "ok");
  // 8,180 letters plus the 11 bytes of " password=x" make 8,191, so the raw question passes the
  // length check. Masking the secret lengthens the text past the bound, and the masked question is
  // refused with an error of its own.
  const std::string growing = std::string(8180, 'q') + " password=x";
  ASSERT_LE(growing.size(), 8192u);
  EXPECT_EQ(error_of(ci::review(context_fixture::binding(), p, context_fixture::profile(),
                                growing)),
            ci::kRedactedQuestion);

  // A payload exactly at the limit passes; one byte more of question refuses it.
  const std::vector<ContextItem> items = {
      context_fixture::recording_item(1, 3, std::string(300, 'x') + "\n")};
  // A first pass with the default budget measures content_bytes, from which the tight limit is
  // derived. The extra 100 bytes leave room for the JSON around the text and a question.
  auto loose = prepared(items);
  const std::uint64_t limit = std::max<std::uint64_t>(loose.content_bytes, 256) + 100;
  auto bounded = prepared(items, limit);
  const auto one = reviewed(bounded, "q");
  ASSERT_EQ(one.request_limit_bytes, limit);
  // The payload in one already holds a single-letter question, so that letter is added back to the
  // free space. For example, with a limit of 401 and a payload of 366, exact has 401 - 366 + 1 =
  // 36 letters, and 365 + 36 gives 401 again.
  const std::string exact(limit - one.payload_bytes + 1, 'q');
  auto fits = ci::review(context_fixture::binding(), bounded, context_fixture::profile(), exact);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->payload_bytes, limit);
  EXPECT_EQ(error_of(ci::review(context_fixture::binding(), bounded, context_fixture::profile(),
                                exact + "q")),
            ci::kBudget);
  // The byte budget here is 1,048,576, but the token allowance of 1,000,000 is smaller and wins.
  EXPECT_EQ(reviewed(p).request_limit_bytes, 1'000'000u);  // the fixture's token allowance
  ContextRequest big{.sources = {}, .byte_budget = 5'000'000, .token_allowance = 4'000'000};
  // With the budget and the allowance both above it, the fixed ceiling of 1,048,576 applies: the
  // limit is the smallest of the three.
  EXPECT_EQ(ci::request_limit(big), 1'048'576u);
}

TEST(RequestReview, ThirtyTwoItems) {
  std::vector<ContextItem> items;
  for (std::uint64_t i = 0; i < 33; ++i)
    items.push_back(context_fixture::recording_item(10 * i + 1, 10 * i + 2, "row\n"));
  auto thirty_two = std::vector<ContextItem>(items.begin(), items.begin() + 32);
  const auto r = reviewed(prepared(thirty_two));
  EXPECT_EQ(r.source_count, 32u);
  EXPECT_EQ(r.source_map.back().source_id, "source:32");
  EXPECT_EQ(r.source_map.back().item_index, 31u);
  auto p = prepared(thirty_two);
  p.items.push_back(items[32]);  // the item count is checked before the preview is validated
  EXPECT_EQ(error_of(ci::review(context_fixture::binding(), p, context_fixture::profile(), "q")),
            ci::kContextRequired);
}

// ---- Answer binding -----------------------------------------------------------------------

TEST(ResponseSources, ReDerivesEverything) {
  const auto p = two_items();
  const Binding b = context_fixture::binding();
  const auto r = reviewed(p);
  // sources gives back the decoded payload once the review agrees with the binding and the
  // preview. The cases below change one claim each; those that reseal get past the identity check,
  // so a later comparison has to catch them.
  auto payload = cr::sources(b, p, r);
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(std::string(payload->question), "why?");
  EXPECT_EQ(std::string(cr::checked_question(b, p, r).value()), "why?");

  auto flipped = r;
  flipped.local_offline = true;
  EXPECT_EQ(error_of(cr::sources(b, p, flipped)), ci::kReviewChanged);

  auto moved = b;
  // The account generation is left out of the identity, so the review still checks out and the
  // scope comparison has to catch the change.
  moved.generation += 1;
  EXPECT_EQ(error_of(cr::sources(moved, p, r)), cr::kScopeChanged);

  auto other = r;
  // With a fresh id the review is consistent in itself; it is refused because the preview was
  // prepared for the earlier registry generation.
  other.destination.registry_generation += 1;
  reseal(other);
  EXPECT_EQ(error_of(cr::sources(b, p, other)), cr::kScopeChanged);

  // Same content, other spacing: digests and identity follow, the re-encoding does not.
  auto spaced = r;
  std::string text(spaced.payload);
  // Puts a space after the opening brace: still valid JSON with the same meaning, but not the
  // bytes that encoding it again produces.
  text.insert(1, " ");
  // Size and both digests must follow the new text, or a comparison of those could refuse the
  // review before the re-encoding is reached.
  spaced.payload = core::secret_string(text);
  spaced.payload_bytes = text.size();
  spaced.payload_digest = context::hash(text);
  spaced.redaction.projection_digest = spaced.payload_digest;
  spaced.request_limit_bytes = r.request_limit_bytes;
  reseal(spaced);
  EXPECT_EQ(error_of(cr::sources(b, p, spaced)), cr::kQuestionChanged);

  auto unreadable = spaced;
  // Valid JSON, but the evidence list is missing, so it cannot be read as a request payload.
  unreadable.payload = core::secret_string("{\"question\":\"q\"}");
  unreadable.payload_bytes = unreadable.payload.size();
  unreadable.payload_digest = context::hash(unreadable.payload);
  unreadable.redaction.projection_digest = unreadable.payload_digest;
  reseal(unreadable);
  EXPECT_EQ(error_of(cr::sources(b, p, unreadable)), cr::kPayloadInvalid);

  auto row = r;
  // Borrows a genuine digest from the other row: well formed, but not that of the second item. A
  // row has to match its own item, so a check of the digest's shape would not be enough.
  row.source_map[1].saved_projection_digest = row.source_map[0].saved_projection_digest;
  reseal(row);
  EXPECT_EQ(error_of(cr::sources(b, p, row)), cr::kProjectionChanged);

  auto wire = r;
  // Overwrites the last byte in place, so body_bytes still agrees and only the content of the body
  // differs.
  wire.wire_request.body.back() = ' ';
  reseal(wire);
  EXPECT_EQ(error_of(cr::sources(b, p, wire)), cr::kWireChanged);
}

Value answer1(Value findings, Value draft = nullptr) {
  return Value{{"schema_version", 1}, {"findings", findings}, {"proposal_draft", draft}};
}

Value citation(std::string_view quote, std::string_view source = "source:1") {
  return Value{{"source_id", source}, {"quote", quote}};
}

// Wraps an answer as a chat completion reply. The content field holds the answer as a JSON string,
// so it is encoded twice and has to be parsed twice on the way back.
core::SecretString completion(const Value& answer, std::string_view model = "qwen2.5:14b-instruct") {
  Value message{{"role", "assistant"}, {"content", core::json::write(answer)}};
  Value out{{"id", "chatcmpl-1"},
            {"object", "chat.completion"},
            {"model", model},
            {"choices",
             Value::array({Value{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})}};
  return core::secret_string(core::json::write(out));
}

TEST(ResponseDecode, CompletionBindsQuotesToEvidenceOffsets) {
  const auto p = two_items();
  const Binding b = context_fixture::binding();
  const auto r = reviewed(p);
  const Value draft{{"literal", "Orvex Ruvidir"},
                    {"rationale", "check"},
                    {"citations", Value::array({citation("denied", "source:2")})}};
  const Value findings = Value::array(
      {Value{{"summary", "the disk is full"}, {"citations", Value::array({citation("full on")})}}});
  auto input = cr::ResponseInput::completion(completion(answer1(findings, draft)));
  // A plain completion belongs to no attempt, so the 7 passed here is not taken over: the
  // candidate reports generation 0.
  auto c = cr::decode(b, p, r, 7, input);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->schema_version, 1);
  EXPECT_EQ(c->runtime_generation, 0u);
  EXPECT_EQ(c->proposal_state, cr::kDraftOnly);
  EXPECT_FALSE(c->render_contract);
  EXPECT_FALSE(c->copy_only_suggestions);
  ASSERT_EQ(c->findings.size(), 1u);
  const auto& cited = c->findings[0].citations[0];
  // A half-open range into the source text: "full on" starts after the five bytes of "disk " and
  // is seven bytes long, so it ends at 5 + 7 = 12.
  EXPECT_EQ(cited.request_start_byte, 5u);
  EXPECT_EQ(cited.request_end_byte, 12u);
  EXPECT_EQ(cited.original.context_id, p.context_id);
  EXPECT_EQ(cited.original.row, r.source_map[0]);
  ASSERT_TRUE(c->proposal_draft);
  EXPECT_EQ(c->proposal_draft->citations[0].original.row.source_id, "source:2");
  // Counted within the text of source:2, not within the whole payload: "permission " is 11 bytes
  // long.
  EXPECT_EQ(c->proposal_draft->citations[0].request_start_byte, 11u);
  auto json = c->to_json();
  EXPECT_EQ(json["copy_only_suggestions"], nullptr);
  EXPECT_EQ(json["citation_basis"],
            "unique_quote_in_request_projection_not_raw_offsets_or_fact_verification");

  // A streamed reply for a request that does not stream.
  auto decoder = terminal_provider::protocol::StreamDecoder::new_for(
      terminal_provider::DiagnosisProtocol::Diagnosis, "qwen2.5:14b-instruct");
  auto streamed = cr::ResponseInput::stream(std::move(*decoder));
  EXPECT_EQ(error_of(cr::decode(b, p, r, 7, streamed)), cr::kModeDiffers);
  // An ambiguous quote is the decoder's own refusal, passed on.
  auto twice = cr::ResponseInput::completion(completion(answer1(Value::array(
      {Value{{"summary", "s"}, {"citations", Value::array({citation("l", "source:1")})}}}))));
  // The letter l occurs twice in "disk full on /var", at bytes 7 and 8, so no single offset can be
  // named.
  EXPECT_EQ(error_of(cr::decode(b, p, r, 7, twice)),
            "AI quote is ambiguous; a unique source excerpt is required.");
}

TEST(ResponseDecode, BindQuotesRefusals) {
  const auto p = two_items();
  const auto r = reviewed(p);
  auto payload = cr::sources(context_fixture::binding(), p, r).value();
  // payload is captured by reference, so the text replaced further down is what the last two calls
  // see.
  auto bind = [&](ResolvedCitation c) { return error_of(cr::bind_quotes(r, payload, {c})); };
  EXPECT_EQ(bind({"source:1", "disk", 0, 4}), "ok");
  EXPECT_EQ(bind({"source:3", "disk", 0, 4}), cr::kUnknownSource);
  // Right length but wrong place: bytes 1 to 5 are "isk ". The next case has the right start, but
  // a range of five bytes cannot equal a four-byte quote.
  EXPECT_EQ(bind({"source:1", "disk", 1, 5}), cr::kCoordinates);
  EXPECT_EQ(bind({"source:1", "disk", 0, 5}), cr::kCoordinates);
  EXPECT_EQ(bind({"source:1", "", 0, 0}), cr::kCoordinates);
  // n is 18, so the closing line break occupies 17 to 18 and is the last quote that fits. Shifted
  // by one, the range leaves the text and must be refused.
  const std::size_t n = payload.evidence[0].text.size();
  EXPECT_EQ(bind({"source:1", "\n", n - 1, n}), "ok");
  EXPECT_EQ(bind({"source:1", "\n", n, n + 1}), cr::kCoordinates);
  auto shifted = r;
  shifted.source_map[0].item_index = 5;
  EXPECT_EQ(error_of(cr::bind_quotes(shifted, payload, {{"source:1", "disk", 0, 4}})),
            cr::kSourceIndex);
  // Offsets inside a multi-byte character.
  payload.evidence[0].text = core::secret_string("caf\xc3\xa9 ok");
  EXPECT_EQ(bind({"source:1", "\xc3\xa9", 3, 5}), "ok");
  // The quoted bytes do equal the text at 4 to 6, yet byte 4 is the second half of a two-byte
  // character, so the range does not start on a character boundary.
  EXPECT_EQ(bind({"source:1", "\xa9 ", 4, 6}), cr::kCoordinates);
}

TEST(ResponseDecode, OwnedResponseIsTakenOnce) {
  using context_diagnosis_runtime::DiagnosisRuntime;
  const auto p = two_items();
  const Binding b = context_fixture::binding();
  const auto r = reviewed(p);
  auto account = std::make_shared<std::atomic<std::uint64_t>>(b.generation);
  auto started = DiagnosisRuntime::start(b, account, r.review_id, std::chrono::seconds(120));
  ASSERT_TRUE(started) << started.error();
  auto& [runtime, cancel] = *started;
  const Value findings = Value::array(
      {Value{{"summary", "full"}, {"citations", Value::array({citation("disk full")})}}});
  // The quotes are resolved beforehand against the payload, as an owned response carries the
  // resolved answer and not the raw reply. The result is copied into each response below and so
  // can be reused.
  auto resolved = terminal_provider::protocol::decode_completion_for(
      terminal_provider::DiagnosisProtocol::Diagnosis, "qwen2.5:14b-instruct",
      completion(answer1(findings)), r.payload);
  ASSERT_TRUE(resolved) << resolved.error();
  // Every reply claims the attempt's one response; lease_of hands out further armed leases of
  // the same attempt for the refusal cases.
  auto claimed = runtime.claim_response(b, r.review_id);
  ASSERT_TRUE(claimed) << claimed.error();
  std::optional<context_diagnosis_runtime::ResponseLease> first(std::move(*claimed));
  // Builds a response that agrees with the review and the given generation, so that a case can
  // spoil one field. The lease is moved in: from then on, what happens to the response decides
  // whether the attempt is cancelled.
  auto owned = [&](context_diagnosis_runtime::ResponseLease lease, std::uint64_t generation) {
    return context_network::OwnedResponse{.binding = b,
                                          .review_id = r.review_id,
                                          .generation = generation,
                                          .model_id = "qwen2.5:14b-instruct",
                                          .payload_digest = r.payload_digest,
                                          .resolved = *resolved,
                                          .lease = std::move(lease),
                                          .stream = false,
                                          .protocol = terminal_provider::DiagnosisProtocol::Diagnosis};
  };
  auto input = cr::ResponseInput::owned(owned(std::move(*first), runtime.generation()));
  auto c = cr::decode(b, p, r, runtime.generation(), input);
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(input.spent());
  // The bound reply disarmed its lease: the attempt is still current.
  EXPECT_TRUE(runtime.check(b));
  EXPECT_EQ(error_of(cr::decode(b, p, r, runtime.generation(), input)), cr::kConsumed);

  const std::vector<std::pair<const char*, std::function<void(context_network::OwnedResponse&)>>>
      changes = {
          {"generation", [](auto& o) { o.generation += 1; }},
          {"digest", [](auto& o) { o.payload_digest[0] ^= 1; }},
          {"model", [](auto& o) { o.model_id = "other"; }},
          {"stream", [](auto& o) { o.stream = true; }},
          {"live", [](auto& o) { o.protocol = terminal_provider::DiagnosisProtocol::LiveDiagnosis; }},
          {"review", [](auto& o) { o.review_id[0] ^= 1; }},
      };
  // A refused reply drops its armed lease, which cancels the attempt: each case runs on an
  // attempt of its own.
  { auto gone = std::move(*started); }  // the next attempt may start only once this one is gone
  for (const auto& [name, change] : changes) {
    std::optional<context_diagnosis_runtime::CancelHandle> held;
    auto again = DiagnosisRuntime::start(b, account, r.review_id, std::chrono::seconds(120));
    ASSERT_TRUE(again) << again.error();
    DiagnosisRuntime current = std::move(again->first);
    // Keeps the cancel handle alive past the check of cancelled(), so that a cancellation seen
    // there comes from the lease and not from dropping the handle.
    held.emplace(std::move(again->second));
    auto lease = current.claim_response(b, r.review_id);
    ASSERT_TRUE(lease) << lease.error();
    auto o = owned(std::move(*lease), current.generation());
    change(o);
    auto in = cr::ResponseInput::owned(std::move(o));
    EXPECT_EQ(error_of(cr::decode(b, p, r, current.generation(), in)), cr::kResponseDiffers)
        << name;
    // The input is still in scope here, so decode itself must have let go of the lease when it
    // refused.
    EXPECT_TRUE(current.cancelled()) << name;
  }
}

TEST(ResponseDecode, OwnedResponseOfACancelledAttemptIsRefused) {
  using context_diagnosis_runtime::DiagnosisRuntime;
  const auto p = two_items();
  const Binding b = context_fixture::binding();
  const auto r = reviewed(p);
  auto account = std::make_shared<std::atomic<std::uint64_t>>(b.generation);
  auto started = DiagnosisRuntime::start(b, account, r.review_id, std::chrono::seconds(120));
  ASSERT_TRUE(started) << started.error();
  auto& [runtime, cancel] = *started;
  auto resolved = terminal_provider::protocol::decode_completion_for(
      terminal_provider::DiagnosisProtocol::Diagnosis, "qwen2.5:14b-instruct",
      completion(answer1(Value::array(
          {Value{{"summary", "full"}, {"citations", Value::array({citation("disk full")})}}}))),
      r.payload);
  ASSERT_TRUE(resolved) << resolved.error();
  auto lease = runtime.claim_response(b, r.review_id);
  ASSERT_TRUE(lease) << lease.error();
  auto owned = context_network::OwnedResponse{.binding = b,
                                              .review_id = r.review_id,
                                              .generation = runtime.generation(),
                                              .model_id = "qwen2.5:14b-instruct",
                                              .payload_digest = r.payload_digest,
                                              .resolved = *resolved,
                                              .lease = std::move(*lease)};
  cancel.cancel();
  auto late = cr::ResponseInput::owned(std::move(owned));
  // The response agrees with the review, so the refusal rests on the attempt's state; a mismatch
  // would have given kResponseDiffers.
  EXPECT_EQ(error_of(cr::decode(b, p, r, runtime.generation(), late)),
            context_diagnosis_runtime::kNotCurrent);
}

}  // namespace
}  // namespace terminal
