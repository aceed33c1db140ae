/*
 * Exercises the diagnosis wire protocol from end to end: stored contracts, the payload of question
 * and evidence, the request body or its preview, and the reply decoded back into findings with
 * byte offsets into the sent sources. The same payload text is used on both sides, since an answer
 * is resolved against what was sent. Most tests are tables whose rows hold one input and the exact
 * refusal sentence, an empty sentence meaning success. Limits are tested at the last accepted size
 * and one past it, and some rows fix the order in which checks run.
 */
#include "provider/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "protocol_fixtures.h"

namespace terminal_provider::protocol {
namespace {

using core::json::Value;
using namespace terminal_provider::test;

constexpr DiagnosisProtocol kDiag = DiagnosisProtocol::Diagnosis;
constexpr DiagnosisProtocol kLive = DiagnosisProtocol::LiveDiagnosis;

// ---- Contracts --------------------------------------------------------------------------------

TEST(DiagnosisContracts, StoredTextsAndNames) {
  // These lengths fix the stored contract texts, whose prompt and schema go into request bodies.
  // An edited contract therefore also needs new sizes and digests in the golden test below.
  EXPECT_EQ(DiagnosisProtocol(kDiag).contract_text().size(), 3039u);
  EXPECT_EQ(DiagnosisProtocol(kLive).contract_text().size(), 3855u);
  for (DiagnosisProtocol p : {kDiag, kLive}) {
    auto c = ProtocolContract::load(p);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->protocol, p.name());
    EXPECT_EQ(c->schema_version, p.schema_version());
    EXPECT_EQ(c->system_prompt.size(), p == kDiag ? 523u : 748u);
    // Name and protocol must convert both ways without loss, because the name is what contracts
    // and previews carry.
    EXPECT_EQ(*DiagnosisProtocol::from_name(p.name()), p);
  }
  // Matching is exact: another version number, a trailing space, upper case and a missing version
  // suffix are refused, with no trimming or case folding.
  for (std::string_view bad : {"orvex-openai-diagnosis-2", "", "orvex-openai-diagnosis-1 ",
                               "ORVEX-openai-diagnosis-1", "orvex-openai-live-diagnosis"}) {
    auto p = DiagnosisProtocol::from_name(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error(), "Unknown diagnosis protocol.");
  }
}

TEST(DiagnosisContracts, KeyOrderSurvivesCompactWriting) {
  // Parsing and writing must keep the stored key order. Sorted keys would mean the same to a JSON
  // reader but would change the body bytes and so the golden digests.
  const std::string schema = core::json::write(ProtocolContract::load(kDiag)->response_schema);
  EXPECT_TRUE(schema.starts_with(
      R"({"type":"object","additionalProperties":false,"required":["schema_version","findings","proposal_draft"],"properties":{"schema_version":{"type":"integer","enum":[1]},)"))
      << schema;
  EXPECT_NE(schema.find(R"("enum":["ORVEX_REVIEW_OK","ORVEX_REVIEW_READY","Orvex Ruvidir"])"),
            std::string::npos);
  // The live schema states 16 findings and lists of one to eight, the same bounds that the answer
  // tests see enforced when a reply is resolved.
  const std::string live = core::json::write(ProtocolContract::load(kLive)->response_schema);
  EXPECT_NE(live.find(R"("findings":{"type":"array","maxItems":16,"items":)"), std::string::npos);
  EXPECT_NE(live.find(R"({"type":"array","minItems":1,"maxItems":8,"items":)"), std::string::npos);
}

TEST(DiagnosisContracts, RefusesBrokenContracts) {
  // Versions and schemas are passed as plain values, so rows can hold a wrong number or an array
  // in place of an object.
  auto contract = [](Value schema_version, std::string protocol, std::string prompt, Value schema) {
    return core::json::write(Value{{"schema_version", schema_version},
                                   {"protocol", protocol},
                                   {"system_prompt", prompt},
                                   {"response_schema", schema}});
  };
  const std::string name(DiagnosisProtocol(kDiag).name());
  // The prompt may be 1 to 8,192 bytes; these two calls take both ends, and the refused rows take
  // 0 and 8,193.
  EXPECT_TRUE(ProtocolContract::read(kDiag, contract(1, name, "p", Value::object())));
  EXPECT_TRUE(
      ProtocolContract::read(kDiag, contract(1, name, std::string(8192, 'p'), Value::object())));
  // The positional form is accepted as well: an array with the fields in the order version,
  // protocol, prompt, schema.
  EXPECT_TRUE(ProtocolContract::read(kDiag, R"([1,"orvex-openai-diagnosis-1","p",{}])"));
  // A well-formed contract is still refused when it names the other protocol or another version
  // than the one asked for, so the two stored texts cannot be swapped unnoticed.
  const std::string refused[] = {
      contract(1, std::string(DiagnosisProtocol(kLive).name()), "p", Value::object()),
      contract(2, name, "p", Value::object()),
      contract(0, name, "p", Value::object()),
      contract(1, name, "", Value::object()),
      contract(1, name, std::string(8193, 'p'), Value::object()),
      contract(1, name, "p", Value::array()),
      contract(256, name, "p", Value::object()),
      R"({"schema_version":1,"protocol":"orvex-openai-diagnosis-1","system_prompt":"p","response_schema":{},"x":1})",
      R"({"schema_version":1,"schema_version":1,"protocol":"orvex-openai-diagnosis-1","system_prompt":"p","response_schema":{}})",
  };
  for (const auto& text : refused) EXPECT_FALSE(ProtocolContract::read(kDiag, text)) << text;
}

// ---- Payload ---------------------------------------------------------------------------------

TEST(Payload, Rules) {
  struct Case {
    std::string text;
    std::string_view sentence;  // empty: accepted
  };
  // One more than the 32 evidence entries that the second row shows as accepted.
  std::vector<std::string> many(33, "t");
  // The rows also fix the order of the checks. 1,048,577 spaces, one past 1 MiB, would not parse
  // either, yet the answer is the bound sentence, so size comes before parsing. Shape comes next,
  // and rules on content last: a question that is not blank (U+3000 counts as blank), 1 to 32
  // texts that are not empty, and ids that count "source:1", "source:2" in order without leading
  // zeros.
  const Case cases[] = {
      {payload_text("q", {"a"}), ""},
      {payload_text("q", std::vector<std::string>(32, "t")), ""},
      {payload_text(std::string(8192, 'q'), {"a"}), ""},
      {R"(["q",[["source:1","a"]]])", ""},
      {"", kPayloadBound},
      {std::string(1'048'577, ' '), kPayloadBound},
      {"{", kPayloadSchema},
      {R"({"question":"q","evidence":[{"source_id":"source:1","text":"a"}],"x":1})",
       kPayloadSchema},
      {R"({"question":"q","question":"q","evidence":[{"source_id":"source:1","text":"a"}]})",
       kPayloadSchema},
      {R"({"question":"q","evidence":[{"source_id":"source:1"}]})", kPayloadSchema},
      {payload_text(" \t\n\u3000", {"a"}), kSourceSelection},
      {payload_text(std::string(8193, 'q'), {"a"}), kSourceSelection},
      {payload_text("q", {}), kSourceSelection},
      {payload_text("q", many), kSourceSelection},
      {payload_text("q", {""}), kSourceSelection},
      {R"({"question":"q","evidence":[{"source_id":"source:0","text":"a"}]})", kSourceSelection},
      {R"({"question":"q","evidence":[{"source_id":"source:01","text":"a"}]})", kSourceSelection},
      {R"({"question":"q","evidence":[{"source_id":"source:2","text":"a"},{"source_id":"source:1","text":"b"}]})",
       kSourceSelection},
  };
  for (const auto& c : cases) {
    auto p = payload(c.text);
    if (c.sentence.empty()) {
      // Just the first 80 bytes are printed, as one input is over a megabyte long.
      EXPECT_TRUE(p) << c.text.substr(0, 80) << ": " << p.error();
    } else {
      ASSERT_FALSE(p) << c.text.substr(0, 80);
      EXPECT_EQ(p.error(), c.sentence) << c.text.substr(0, 80);
    }
  }
}

TEST(Payload, LiveNeedsOneBoundedSource) {
  // The live protocol takes exactly one source of at most 32,768 bytes. Both refused payloads pass
  // the general rules, so kLiveSource comes from the narrower live check.
  EXPECT_TRUE(live::validate_payload(payload_text("q", {std::string(32768, 'x')})));
  for (const auto& text :
       {payload_text("q", {std::string(32769, 'x')}), payload_text("q", {"a", "b"})}) {
    auto p = live::validate_payload(text);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), kLiveSource);
  }
  // The general check runs first: an empty text gets the payload's own bound sentence and not the
  // live one.
  EXPECT_EQ(live::validate_payload("").error(), kPayloadBound);
}

// ---- Request body and preview -----------------------------------------------------------------

const std::string kGoldenPayload =
    payload_text("Why did it fail?\n", {"error: disk \"full\" / \xC3\xBC\x01\ttab"});

// Fixes the exact bytes of the body, since a digest changes with key order, escaping, contract
// text, model id or stream mode alike. The fixtures feed these numbers too, so changing a model
// id, a slug or the payload there calls for new values here.
TEST(RequestBody, GoldenBytesForEachProtocolAndTheRouter) {
  // Lengths and digests computed apart from this code from the same contracts and payload.
  struct Case {
    DiagnosisProtocol protocol;
    SelectedProfile selection;
    bool stream;
    std::size_t bytes;
    std::string_view digest;
  };
  const Case cases[] = {
      {kDiag, local_selection("json"), false, 1890,
       "0f54a7044bcc58cb67922e63798233a1e89606566cfde83e57fa48a93e581df7"},
      {kLive, local_selection("stream"), true, 2387,
       "6a5bf3e29bc71556cc1edbc4ad1b508588f5ce4e46f9807073c101b6dffd1086"},
      {kDiag, router_selection("stream"), true, 2024,
       "4494c5ea334b5add4f5018eef413e2d5633eaea1b61ad3872c48d01fba39c411"},
  };
  // The limit of 1,048,576 is the largest one accepted, so the budget plays no part in these
  // cases.
  for (const auto& c : cases) {
    auto plan = prepare_request_for(c.protocol, c.selection, kGoldenPayload, c.stream, 1'048'576);
    ASSERT_TRUE(plan);
    const std::string_view body(plan->body.data(), plan->body.size());
    EXPECT_EQ(body.size(), c.bytes) << body;
    EXPECT_EQ(plan->body_digest, c.digest);
    // The digest stored in the plan has to equal one taken anew over the body.
    EXPECT_EQ(digest(body), c.digest);
    // Escapes: line feed as \n, the control byte as \u0001, non-ASCII and "/" raw.
    EXPECT_NE(body.find(R"(Why did it fail?\\n)"), std::string::npos);
    EXPECT_NE(body.find(R"(\\u0001\\ttab)"), std::string::npos);
    EXPECT_NE(body.find("/ \xC3\xBC"), std::string::npos);
    EXPECT_EQ(body.find("\\/"), std::string::npos);
    // Same inputs, same bytes.
    auto again = prepare_request_for(c.protocol, c.selection, kGoldenPayload, c.stream, 1'048'576);
    // Nothing that varies from call to call, such as a time or a random id, may enter the body, or
    // a digest taken once would not fit the next build.
    EXPECT_EQ(again->body, plan->body);
  }
  // 4,096 bytes are enough here, because the routed body measured above has 2,024.
  auto routed = prepare_request_for(kDiag, router_selection("stream"), kGoldenPayload, true, 4096);
  EXPECT_EQ(routed->request_url, "https://openrouter.ai/api/v1/chat/completions");
  const std::string_view body(routed->body.data(), routed->body.size());
  // The routing block closes the body and names the slug from the fixture both as order and as
  // sole choice, with fallbacks off.
  EXPECT_TRUE(body.ends_with(
      R"(,"provider":{"order":["vendor/region-1"],"only":["vendor/region-1"],"allow_fallbacks":false,"require_parameters":true,"data_collection":"deny"}})"));
}

TEST(RequestBody, UrlIgnoresTrailingSlashes) {
  // Joining the path to an endpoint that ends in a slash must not leave a double slash.
  for (std::string endpoint : {"http://127.0.0.1:8317/v1", "http://127.0.0.1:8317/v1/"}) {
    SelectedProfile proxy = local_selection("json", endpoint);
    proxy.profile.kind = "vibeproxy";
    // Upstream and endpoint now differ, so the expected URL shows that the request goes to the
    // endpoint.
    proxy.profile.models[0].upstream = "https://api.example.com/v1";
    auto plan = prepare_request_for(kDiag, proxy, kGoldenPayload, false, 1'048'576);
    ASSERT_TRUE(plan) << endpoint << " " << int(plan.error().code);
    EXPECT_EQ(plan->request_url, "http://127.0.0.1:8317/v1/chat/completions");
  }
}

// Separates the ways a build can fail. A selection that is invalid in itself, or a limit outside 1
// to 1,048,576, gives the default outcome; the other refusals carry a code of their own, and the
// budget one also tells the size needed.
TEST(RequestBody, Outcomes) {
  using Code = BuildOutcome::Code;
  // Measured with the same inputs as the limit rows, so "exact" and "one short" stay right when
  // the contract changes.
  const std::size_t size =
      prepare_request_for(kDiag, local_selection(), kGoldenPayload, false, 1'048'576)->body.size();
  SelectedProfile no_json = local_selection();
  no_json.profile.models[0].capabilities.json = false;
  no_json.profile.models[0].capabilities.tools = true;
  // The selection moves to "tools", which the model does have. It stays valid, so the refusal is
  // about the missing JSON capability and not about the selection.
  no_json.capability = "tools";
  SelectedProfile no_stream = local_selection("stream");
  // Here the selection goes on naming "stream" while its model no longer offers it, which makes
  // the selection itself invalid.
  no_stream.profile.models[0].capabilities.stream = false;
  SelectedProfile broken = local_selection();
  // One past the highest generation allowed, with everything else left valid.
  broken.registry_generation = kMaxGeneration + 1;
  SelectedProfile unpinned = router_selection("json");
  // The slug is optional in the profile, so the selection remains valid without it; the build for
  // the router is what insists on it.
  unpinned.profile.models[0].router_endpoint_slug.reset();
  SelectedProfile slug_ignored = local_selection();
  struct Case {
    std::string_view name;
    DiagnosisProtocol protocol;
    SelectedProfile selection;
    std::string payload;
    bool stream;
    std::uint64_t limit;
    std::optional<BuildOutcome> outcome;  // none: built
  };
  // Being one byte short reports the full size and not the missing byte: with a limit of size - 1
  // the outcome holds size. A caller can therefore retry with the reported number.
  const Case cases[] = {
      {"limit exact", kDiag, local_selection(), kGoldenPayload, false, size, std::nullopt},
      {"limit one short", kDiag, local_selection(), kGoldenPayload, false, size - 1,
       BuildOutcome{Code::budget, size}},
      {"limit zero", kDiag, local_selection(), kGoldenPayload, false, 0, BuildOutcome{}},
      {"limit too big", kDiag, local_selection(), kGoldenPayload, false, 1'048'577, BuildOutcome{}},
      {"invalid selection", kDiag, broken, kGoldenPayload, false, size, BuildOutcome{}},
      {"json missing", kDiag, no_json, kGoldenPayload, false, size, BuildOutcome{Code::capability}},
      // The selection itself names a capability its model lacks: not a valid selection.
      {"stream missing", kDiag, no_stream, kGoldenPayload, true, size, BuildOutcome{}},
      {"mode and capability differ", kDiag, local_selection("json"), kGoldenPayload, true, size,
       BuildOutcome{Code::capability}},
      {"payload", kDiag, local_selection(), "{}", false, size, BuildOutcome{Code::payload_refused}},
      {"live payload", kLive, local_selection(), payload_text("q", {"a", "b"}), false, size,
       BuildOutcome{Code::payload_refused}},
      {"router pin", kDiag, unpinned, kGoldenPayload, false, size, BuildOutcome{Code::router_pin}},
  };
  for (const auto& c : cases) {
    // The stream flag is passed apart from the selected capability, and the two must agree: a
    // streamed build for a "json" selection ends in the capability outcome.
    auto plan = prepare_request_for(c.protocol, c.selection, c.payload, c.stream, c.limit);
    if (!c.outcome) {
      EXPECT_TRUE(plan) << c.name;
    } else {
      ASSERT_FALSE(plan) << c.name;
      // The comparison covers the whole outcome and not just its code; the code is cast to int to
      // be readable in the message.
      EXPECT_EQ(plan.error(), *c.outcome) << c.name << " " << int(plan.error().code);
    }
  }
}

// A preview reports a capability, pin or budget failure as an "unavailable" state and not as an
// error. Errors are left for input that cannot be prepared at all, which the end of the test
// covers.
TEST(WirePreview, StatesAndTheirTwoWriters) {
  const std::size_t size =
      prepare_request_for(kDiag, local_selection(), kGoldenPayload, false, 1'048'576)->body.size();
  // The fixture's model can answer in JSON, but the selection is for tools, and that is enough to
  // make the preview unavailable.
  SelectedProfile tools = local_selection("tools");
  SelectedProfile unpinned = router_selection("json");
  unpinned.profile.models[0].router_endpoint_slug.reset();
  struct Case {
    SelectedProfile selection;
    std::uint64_t limit;
    std::string_view json;  // prefix of the compact preview, or the whole unavailable one
  };
  // required_body_bytes is filled for the budget case alone: the body needs 1,890 bytes, the size
  // of the first golden case, and the limit is one less. The other two codes write null.
  const Case cases[] = {
      {local_selection("json"), size,
       R"({"state":"prepared_locally","protocol":"orvex-openai-diagnosis-1","request_url":"http://127.0.0.1:11435/v1/chat/completions","model_id":"qwen2.5:14b-instruct","stream":false,"body":"{\"model\":)"},
      {local_selection("stream"), 1'048'576, R"({"state":"prepared_locally",)"},
      {tools, size,
       R"({"state":"unavailable","code":"json_capability_unavailable","required_body_bytes":null})"},
      {unpinned, size,
       R"({"state":"unavailable","code":"router_endpoint_pin_required","required_body_bytes":null})"},
      {local_selection("json"), size - 1,
       R"({"state":"unavailable","code":"wire_budget_exceeded","required_body_bytes":1890})"},
  };
  for (const auto& c : cases) {
    auto preview = preview_request_for(kDiag, c.selection, kGoldenPayload, c.limit);
    ASSERT_TRUE(preview) << c.json;
    std::string bytes;
    preview->write(bytes);
    EXPECT_TRUE(bytes.starts_with(c.json)) << bytes.substr(0, 300);
    // Writing straight into a buffer and going through a JSON value are separate paths, so they
    // are compared byte for byte; the secret buffer below must receive the same text.
    EXPECT_EQ(bytes, core::json::write(preview->to_json()));
    core::SecretString secret;
    preview->write(secret);
    EXPECT_EQ(std::string_view(secret.data(), secret.size()), bytes);
    if (preview->state == WirePreview::State::prepared_locally) {
      EXPECT_EQ(preview->body_bytes, preview->body.size());
      EXPECT_EQ(preview->body_digest, digest(preview->body));
      // The preview takes no stream argument: it follows the selection, true for "stream" and
      // false for "json".
      EXPECT_EQ(preview->stream, c.selection.capability == "stream");
      EXPECT_TRUE(bytes.ends_with(",\"wire_limit_bytes\":" + std::to_string(c.limit) + "}"));
    }
  }
  // A limit of 0, or one past 1 MiB, is a wrong call and gives an error, unlike a limit that is
  // valid but too small.
  for (std::uint64_t limit : {0ull, 1'048'577ull}) {
    auto preview = preview_request_for(kDiag, local_selection(), kGoldenPayload, limit);
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error(), kPreparationInvalid);
  }
  // The preview does not pass on the payload's own sentence; it gives the general preparation
  // error.
  EXPECT_EQ(preview_request_for(kDiag, local_selection(), "{}", 4096).error(), kPreparationInvalid);
}

// ---- Text checks, citations and schema-1 answers ----------------------------------------------

TEST(AnswerText, Rules) {
  // The second argument is an inclusive bound, as these five bytes fit a limit of 5. Tab and line
  // feed are the controls accepted here; carriage return, vertical tab, DEL and the C1 range are
  // refused.
  EXPECT_TRUE(text("a\tb\nc", 5));
  EXPECT_TRUE(text(std::string(4096, 'a'), 4096));
  EXPECT_FALSE(text(std::string(4097, 'a'), 4096));
  EXPECT_FALSE(text("", 10));
  // The string is 8 bytes long, well within 20, so it fails for being blank: no-break space and
  // ideographic space count as white space.
  EXPECT_FALSE(text(" \t\n\u00a0\u3000", 20));
  EXPECT_FALSE(text("a\rb", 10));
  EXPECT_FALSE(text("a\x7f", 10));
  EXPECT_FALSE(text("a\u0085", 10));  // a C1 control
  EXPECT_FALSE(text("a\x0b", 10));
  // Blanks around visible text are allowed and do not make it invalid.
  EXPECT_TRUE(text("  \u00e9  ", 10));
}

// A quote has to lead to exactly one place in the source it names, as the result is a byte range
// that would otherwise be a guess.
TEST(Citations, ResolveOrRefuse) {
  const std::string sources = payload_text(
      "q", {"aaa once twice twice \xC3\xA9t\xC3\xA9 end", "shared", "line\nfeed \"quoted\""});
  const Payload sent = *payload(sources);
  struct Case {
    std::vector<Quote> list;
    std::string_view sentence;  // empty: resolved
  };
  auto q = [](std::string source, std::string quote) { return Quote{source, quote}; };
  // "aa" occurs in "aaa" at offsets 0 and 1, so overlapping matches count as ambiguous. Nine equal
  // quotes get the sentence about the count, which shows that the list length is checked before
  // repeats. Quotes are not trimmed: " once " resolves with its blanks because the source has
  // them.
  const Case cases[] = {
      {{q("source:1", "once")}, ""},
      {{q("source:1", "aa")}, "AI quote is ambiguous; a unique source excerpt is required."},
      {{q("source:1", "twice")}, "AI quote is ambiguous; a unique source excerpt is required."},
      {{q("source:1", "missing")}, "AI quote does not occur in its cited source."},
      {{q("source:4", "once")}, "AI cited a source outside this local request."},
      {{q("source:1", "once"), q("source:1", "once")}, "AI citation invalid or repeated."},
      {{q("source:1", "   ")}, "AI citation invalid or repeated."},
      {{q("source:1", std::string(2049, 'a'))}, "AI citation invalid or repeated."},
      {{}, "Each finding or draft needs one to eight exact citations."},
      {std::vector<Quote>(9, q("source:2", "shared")),
       "Each finding or draft needs one to eight exact citations."},
      {{q("source:1", " once ")}, ""},
      {{q("source:1", "once"), q("source:2", "shared")}, ""},
  };
  for (const auto& c : cases) {
    auto r = quotes(sent, c.list);
    if (c.sentence.empty()) {
      EXPECT_TRUE(r) << c.list.front().quote << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << (c.list.empty() ? "" : c.list.front().quote);
      EXPECT_EQ(r.error(), c.sentence);
    }
  }
  // Offsets are bytes of the decoded texts, on character boundaries.
  auto r = quotes(sent, {q("source:1", "\xC3\xA9t\xC3\xA9"), q("source:3", "\"quoted\"")});
  ASSERT_TRUE(r);
  // "aaa once twice twice " takes 21 bytes, and the quote has two letters of two bytes and one of
  // one byte, so it ends at 26. In the third source the line feed and the quotation marks count as
  // one byte each, not as their escapes: 4 + 1 + 4 + 1 puts the start at 10.
  EXPECT_EQ((*r)[0].source_start_byte, 21u);
  EXPECT_EQ((*r)[0].source_end_byte, 26u);
  EXPECT_EQ((*r)[1].source_start_byte, 10u);
  EXPECT_EQ((*r)[1].source_end_byte, 18u);
  // The search restarts one character on: "é" twice in a row is ambiguous, "éé" once is not.
  const Payload accents = *payload(payload_text("q", {"\xC3\xA9\xC3\xA9\xC3\xA9"}));
  // The three letters take 6 bytes, and the 4-byte quote fits at 0 and again at 2.
  EXPECT_FALSE(quotes(accents, {q("source:1", "\xC3\xA9\xC3\xA9")}));
  const Payload pair = *payload(payload_text("q", {"x\xC3\xA9\xC3\xA9y"}));
  // With two letters behind "x" the quote fits at byte 1 alone.
  EXPECT_TRUE(quotes(pair, {q("source:1", "\xC3\xA9\xC3\xA9")}));
  // A quote of exactly 2,048 bytes resolves.
  const Payload longer = *payload(payload_text("q", {"<" + std::string(2048, 'z') + ">"}));
  EXPECT_TRUE(quotes(longer, {q("source:1", std::string(2048, 'z'))}));
}

// The defaults give the smallest valid shape; the draft is written as null because the key itself
// is required.
Value answer1(Value findings, Value draft = nullptr, Value version = 1) {
  return Value{{"schema_version", version}, {"findings", findings}, {"proposal_draft", draft}};
}

TEST(DiagnosisAnswer, ResolveFor) {
  const std::string sent = payload_text("q", {"disk full on /var", "permission denied"});
  const Value c1 = Value::array({citation("disk full")});
  const Value ok_draft = Value{{"literal", "Orvex Ruvidir"},
                               {"rationale", "because"},
                               {"citations", Value::array({citation("denied", "source:2")})}};
  Value sixteen = Value::array(), seventeen;
  // All sixteen findings cite the same words, and that is accepted: the ban on repeated citations
  // holds within one list, not across findings.
  for (int i = 0; i < 16; ++i) sixteen.push_back(finding("f", c1));
  seventeen = sixteen;
  seventeen.push_back(finding("f", c1));
  Value lower_draft = ok_draft;
  // The literal must match one of the schema's values letter for letter, so lower case is enough
  // to refuse it.
  lower_draft["literal"] = "orvex ruvidir";
  Value blank_rationale = ok_draft;
  blank_rationale["rationale"] = "  ";
  struct Case {
    std::string name;
    std::string answer;
    std::string_view sentence;
  };
  // Size is checked first, then shape, then version and count, then the texts and citations. A
  // left-out "proposal_draft" is a schema fault although null is accepted, and one byte behind the
  // closing brace spoils the whole answer.
  const Case cases[] = {
      {"empty result", core::json::write(answer1(Value::array())), ""},
      {"finding and draft",
       core::json::write(answer1(Value::array({finding("a\tb\nc", c1)}), ok_draft)), ""},
      {"sixteen findings", core::json::write(answer1(sixteen)), ""},
      {"positional", R"([1,[],null])", ""},
      {"no draft key", R"({"schema_version":1,"findings":[]})",
       "AI structured output schema invalid."},
      {"extra key", R"({"schema_version":1,"findings":[],"proposal_draft":null,"x":0})",
       "AI structured output schema invalid."},
      {"trailing text", core::json::write(answer1(Value::array())) + "x",
       "AI structured output schema invalid."},
      {"version 2", core::json::write(answer1(Value::array(), nullptr, 2)),
       "AI diagnosis version or finding limit invalid."},
      {"seventeen", core::json::write(answer1(seventeen)),
       "AI diagnosis version or finding limit invalid."},
      {"carriage return", core::json::write(answer1(Value::array({finding("a\rb", c1)}))),
       "AI finding text invalid."},
      {"literal case", core::json::write(answer1(Value::array(), lower_draft)),
       "AI proposal draft is outside the finite review adapter."},
      {"blank rationale", core::json::write(answer1(Value::array(), blank_rationale)),
       "AI proposal draft is outside the finite review adapter."},
      {"no citations", core::json::write(answer1(Value::array({finding("f", Value::array())}))),
       "Each finding or draft needs one to eight exact citations."},
      {"empty", "", "AI response exceeds its bound or is empty."},
      {"too long", std::string(65537, ' '), "AI response exceeds its bound or is empty."},
  };
  for (const auto& c : cases) {
    auto r = resolve_for(kDiag, kModel, std::string("prov"), c.answer, sent);
    if (c.sentence.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->schema_version, 1);
      EXPECT_EQ(r->requested_model, kModel);
      EXPECT_EQ(r->reported_model, kModel);
      // The provider name is handed through as reported; it is not compared with anything here.
      EXPECT_EQ(r->reported_provider, "prov");
      EXPECT_EQ(r->citation_basis, kCitationBasis);
      // A resolved answer leaves both flags false: matching quotes prove neither who answered nor
      // that anything may be sent.
      EXPECT_FALSE(r->upstream_verified || r->dispatch_authorized);
      EXPECT_FALSE(r->copy_only_suggestions);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.sentence) << c.name;
    }
  }
  auto full =
      resolve_for(kDiag, kModel, std::nullopt,
                  core::json::write(answer1(Value::array({finding("s", c1)}), ok_draft)), sent);
  ASSERT_TRUE(full);
  // "disk full" opens its source and is 9 bytes long, hence 0 to 9. The draft cites the second
  // source, where "permission " takes 11 bytes before "denied".
  EXPECT_EQ(full->findings[0].citations[0], (ResolvedCitation{"source:1", "disk full", 0, 9}));
  EXPECT_EQ(full->proposal_draft->literal, "Orvex Ruvidir");
  EXPECT_EQ(full->proposal_draft->citations[0].source_start_byte, 11u);
  // A broken payload gives the payload's own sentence.
  EXPECT_EQ(
      resolve_for(kDiag, kModel, std::nullopt, core::json::write(answer1(Value::array())), "{}")
          .error(),
      kPayloadSchema);
}

// ---- Non-streamed replies ---------------------------------------------------------------------

Value completion(Value content, Value extra = Value::object()) {
  Value message{{"role", "assistant"}, {"content", std::move(content)}};
  Value out{{"id", "chatcmpl-1"},
            {"object", "chat.completion"},
            {"model", kModel},
            {"choices",
             Value::array({Value{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})},
            {"usage", Value{{"total_tokens", 3}}}};
  // A prefix in the key picks the level: "message.refusal" sets refusal in the first choice's
  // message, "choice.index" sets index in that choice, and a key without a prefix goes to the top.
  // The numbers 8 and 7 are the lengths of the prefixes. An existing key is replaced, a new one is
  // added.
  for (auto& [k, v] : extra.items()) {
    if (k.starts_with("message."))
      out["choices"][0]["message"][k.substr(8)] = v;
    else if (k.starts_with("choice."))
      out["choices"][0][k.substr(7)] = v;
    else
      out[k] = v;
  }
  return out;
}

TEST(Completion, Decode) {
  const std::string sent = payload_text("q", {"disk full on /var"});
  // The answer is itself JSON text and travels as a string in the message content, so it is parsed
  // a second time once the envelope has been accepted.
  const std::string good = core::json::write(
      answer1(Value::array({finding("s", Value::array({citation("disk full")}))})));
  auto with = [&](Value extra) { return core::json::write(completion(good, std::move(extra))); };
  Value no_role = completion(good);
  // Overlays can add or replace keys but not remove them, so the role is erased by hand.
  no_role["choices"][0]["message"].erase("role");
  Value two = completion(good);
  two["choices"].push_back(two["choices"][0]);
  struct Case {
    std::string name;
    std::string body;
    std::string_view sentence;
  };
  // Unknown keys are ignored at the top level but refused inside the message, even with a null
  // value. Null counts as absent for "error" and "refusal", whereas an empty refusal or an empty
  // list of tool calls is already refused. The model must be the full requested id: "qwen2.5:14b"
  // is a prefix of it and still fails.
  const Case cases[] = {
      {"good", with(Value::object()), ""},
      {"provider and unknown keys", with(Value{{"provider", "Up"}, {"system_fingerprint", "x"}}),
       ""},
      {"null refusal", with(Value{{"message.refusal", nullptr}, {"message.reasoning", "r"}}), ""},
      {"null error", with(Value{{"error", nullptr}}), ""},
      {"empty refusal", with(Value{{"message.refusal", ""}}),
       "AI returned an unsupported role, refusal or tool call."},
      {"tool calls", with(Value{{"message.tool_calls", Value::array()}}),
       "AI returned an unsupported role, refusal or tool call."},
      {"user role", with(Value{{"message.role", "user"}}),
       "AI returned an unsupported role, refusal or tool call."},
      {"unknown message key", with(Value{{"message.audio", nullptr}}),
       "AI completion schema invalid."},
      {"null finish", with(Value{{"choice.finish_reason", nullptr}}),
       "AI completion schema invalid."},
      {"length finish", with(Value{{"choice.finish_reason", "length"}}),
       "AI completion did not finish successfully as an assistant."},
      {"no role", core::json::write(no_role),
       "AI completion did not finish successfully as an assistant."},
      {"error", with(Value{{"error", Value::object()}}),
       "AI completion failed or changed the requested identity."},
      {"object", with(Value{{"object", "chat.completion.chunk"}}),
       "AI completion failed or changed the requested identity."},
      {"model", with(Value{{"model", "qwen2.5:14b"}}),
       "AI completion failed or changed the requested identity."},
      {"id", with(Value{{"id", std::string(257, 'i')}}),
       "AI completion failed or changed the requested identity."},
      {"provider", with(Value{{"provider", "a\rb"}}),
       "AI completion failed or changed the requested identity."},
      {"index", with(Value{{"choice.index", 1}}),
       "AI completion failed or changed the requested identity."},
      {"two choices", core::json::write(two),
       "AI completion failed or changed the requested identity."},
      {"empty content", core::json::write(completion("")),
       "AI response exceeds its bound or is empty."},
      {"null content", core::json::write(completion(nullptr)),
       "AI response exceeds its bound or is empty."},
      {"duplicate key", R"({"id":"a","id":"b"})", "AI completion schema invalid."},
  };
  for (const auto& c : cases) {
    auto r = decode_completion_for(kDiag, kModel, c.body, sent);
    if (c.sentence.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      // The sentences tell the layers apart: envelope shape, identity, how the assistant finished,
      // and then the faults of the answer inside it.
      EXPECT_EQ(r.error(), c.sentence) << c.name;
    }
  }
  auto provider = decode_completion_for(kDiag, kModel, with(Value{{"provider", "Up"}}), sent);
  EXPECT_EQ(provider->reported_provider, "Up");
  // The body bound is checked before parsing: 131,072 bytes are read, one more is not.
  std::string padded = with(Value::object());
  // White space behind the JSON keeps it valid, so the length alone decides. The subtraction is
  // unsigned and relies on the body being shorter than 131,072 bytes.
  padded.append(131'072 - padded.size(), ' ');
  EXPECT_TRUE(decode_completion_for(kDiag, kModel, padded, sent));
  padded.push_back(' ');
  EXPECT_EQ(decode_completion_for(kDiag, kModel, padded, sent).error(),
            "AI completion exceeds its bound or model is invalid.");
  // A malformed model name is refused under the same sentence as an oversized body, although this
  // body is a good one.
  EXPECT_EQ(decode_completion_for(kDiag, "-bad", with(Value::object()), sent).error(),
            "AI completion exceeds its bound or model is invalid.");
}

// ---- Live answers -----------------------------------------------------------------------------

Value suggestion(std::string kind, std::string text, std::string rationale, Value citations) {
  return Value{{"kind", kind}, {"text", text}, {"rationale", rationale}, {"citations", citations}};
}

TEST(LiveAnswer, Resolve) {
  // One short source, as the live protocol demands; both quotes used below occur in it just once.
  const std::string sent = payload_text("why?", {"$ make\nerror: missing header foo.h\n"});
  const Value c1 = Value::array({citation("missing header")});
  auto answer = [](Value findings, Value suggestions, Value version = 2) {
    return core::json::write(Value{{"schema_version", version},
                                   {"findings", findings},
                                   {"copy_only_suggestions", suggestions}});
  };
  // One past each limit: the live answer takes up to 8 suggestions and 16 findings.
  Value nine = Value::array(), seventeen = Value::array();
  for (int i = 0; i < 9; ++i) nine.push_back(suggestion("text", "t", "r", c1));
  for (int i = 0; i < 17; ++i) seventeen.push_back(finding("f", c1));
  Value nine_citations = Value::array();
  // Nine copies of one quote break two rules, the count and the ban on repeats; the expected
  // sentence is the one for the count.
  for (int i = 0; i < 9; ++i) nine_citations.push_back(citation("foo.h"));
  Value extra = suggestion("command", "ls", "r", c1);
  extra["x"] = 1;
  struct Case {
    std::string name;
    std::string answer;
    std::string_view sentence;
  };
  // The kind is matched with its case, so "Command" fails. Suggestion text ends at 4,096 bytes,
  // the length used in the accepted "full" row. A wrong kind, a bad text and a blank rationale
  // share one sentence, while citation faults keep the same wording as in the other protocol.
  const Case cases[] = {
      {"empty lists", answer(Value::array(), Value::array()), ""},
      {"full",
       answer(Value::array({finding("f", c1)}),
              Value::array({suggestion("command", "apt install libfoo-dev", "r", c1),
                            suggestion("text", std::string(4096, 't'), "r", c1)})),
       ""},
      {"version 1", answer(Value::array(), Value::array(), 1),
       "AI live diagnosis version or count invalid."},
      {"nine suggestions", answer(Value::array(), nine),
       "AI live diagnosis version or count invalid."},
      {"seventeen findings", answer(seventeen, Value::array()),
       "AI live diagnosis version or count invalid."},
      {"kind case", answer(Value::array(), Value::array({suggestion("Command", "t", "r", c1)})),
       "AI copy-only suggestion invalid."},
      {"carriage return",
       answer(Value::array(), Value::array({suggestion("text", "a\rb", "r", c1)})),
       "AI copy-only suggestion invalid."},
      {"blank rationale", answer(Value::array(), Value::array({suggestion("text", "t", "  ", c1)})),
       "AI copy-only suggestion invalid."},
      {"4097 bytes",
       answer(Value::array(), Value::array({suggestion("text", std::string(4097, 't'), "r", c1)})),
       "AI copy-only suggestion invalid."},
      {"no citations",
       answer(Value::array(), Value::array({suggestion("text", "t", "r", Value::array())})),
       "Each finding or draft needs one to eight exact citations."},
      {"nine citations",
       answer(Value::array(), Value::array({suggestion("text", "t", "r", nine_citations)})),
       "Each finding or draft needs one to eight exact citations."},
      {"extra key", answer(Value::array(), Value::array({extra})),
       "AI live output schema invalid."},
      {"extra top key", R"({"schema_version":2,"findings":[],"copy_only_suggestions":[],"x":1})",
       "AI live output schema invalid."},
      {"empty", "", "AI response exceeds its bound or is empty."},
      {"too long", std::string(65537, ' '), "AI response exceeds its bound or is empty."},
  };
  for (const auto& c : cases) {
    auto r = resolve_for(kLive, kModel, std::nullopt, c.answer, sent);
    if (c.sentence.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->schema_version, 2);
      // The list is present even when the answer holds no suggestions, and the draft is absent; a
      // schema-1 result has it the other way round, with no suggestion list at all.
      ASSERT_TRUE(r->copy_only_suggestions);
      EXPECT_FALSE(r->proposal_draft);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.sentence) << c.name;
    }
  }
  // The answer is valid and both payloads pass the general rules, so the refusal comes from the
  // live source rule, which is applied again when an answer is resolved and not just when a
  // request is built.
  for (const auto& bad :
       {payload_text("q", {"a", "b"}), payload_text("q", {std::string(32769, 'a')})})
    EXPECT_EQ(resolve_for(kLive, kModel, std::nullopt, answer(Value::array(), Value::array()), bad)
                  .error(),
              kLiveSource);
}

}  // namespace
}  // namespace terminal_provider::protocol
