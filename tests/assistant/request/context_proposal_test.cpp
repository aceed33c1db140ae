// Staging a finite diagnosis draft: the person's selection, the acknowledgement match, the
// finite-draft rule, the citation references and canonical digests, and the body it returns.
#include <gtest/gtest.h>

#include <functional>

#include "assistant/context/context_fixture.h"
#include "assistant/request/context_proposal.h"
#include "assistant/request/request_world.h"
#include "core/json.h"

namespace terminal {
namespace {

namespace cs = context_proposal;
namespace cc = context_provider_consent;
namespace cr = context_response;
using core::json::Value;

// Success becomes "ok", which lets the refusal table hold accepted bounds and refused values in
// the same column.
std::string error_of(const auto& r) { return r ? std::string("ok") : std::string(r.error()); }

// The second at which the proof is drafted and signed; the other times in these tests are offsets
// from it.
constexpr std::uint64_t kNow = 1'704'067'200;

// Has only the source and the quoted text, as a model would answer. The byte offsets checked later
// are added when the response is decoded.
Value citation(std::string_view quote) { return Value{{"source_id", "source:1"}, {"quote", quote}}; }

// Makes the candidate the long way, by decoding a whole chat completion, so that its digests,
// citations and offsets are the decoder's own and not written by hand.
struct Staging {
  Staging() {
    proof = cc::ConsentDraft::sign(cc::draft(*world.request, kNow).value(),
                                   core::ed25519::KeyPair::generate().value())
                .value();
    // One finding and one draft, each with its own quote. Only the draft's citation, "/var", is
    // expected in the staged reference.
    const Value answer{
        {"schema_version", 1},
        {"findings", Value::array({Value{{"summary", "the disk is full"},
                                         {"citations", Value::array({citation("full on")})}}})},
        {"proposal_draft", Value{{"literal", "ORVEX_REVIEW_READY"},
                                 {"rationale", "confirm the disk"},
                                 {"citations", Value::array({citation("/var")})}}}};
    // The content of a chat message is a string, so the answer is written to JSON here and then
    // escaped once more when the body is written.
    Value message{{"role", "assistant"}, {"content", core::json::write(answer)}};
    Value body{{"id", "chatcmpl-1"},
               {"object", "chat.completion"},
               {"model", "qwen2.5:14b-instruct"},
               {"choices", Value::array({Value{
                               {"index", 0}, {"message", message}, {"finish_reason", "stop"}}})}};
    auto input = cr::ResponseInput::completion(core::secret_string(core::json::write(body)));
    const auto& r = *world.request;
    // Decoding uses the request's own preview, review and generation. A refusal makes value()
    // throw, so a test cannot go on with a half-made candidate.
    candidate = cr::decode(world.binding, r.preview, r.review, r.runtime.generation(), input).value();
    // Generation and source check state are set by hand because no live run and no recheck happen
    // here. Staging needs both: the "other generation" and "not rechecked" rows are refused.
    candidate.runtime_generation = r.runtime.generation();
    candidate.source_check_state = cr::kRechecked;
  }

  // The default time is five seconds after signing, inside the proof's window. Target and policies
  // are made from the same binding as the request, so the rows vary only the selection, the
  // candidate or the time.
  core::Result<Value> prepare(cs::HumanSelection s, std::uint64_t now = kNow + 5) const {
    const Binding& b = world.binding;
    // The target's revision_id repeats the binding_id, as in a current remote record; the accepted
    // revision is a separate id.
    const Value target{{"binding",
                        {{"tenant_id", b.tenant_id},
                         {"workspace_id", b.workspace_id},
                         {"device_id", b.device_id},
                         {"session_id", b.session_id},
                         {"binding_id", "00000000-0000-4000-8000-000000000001"},
                         {"accepted_revision_id", "00000000-0000-4000-8000-000000000002"}}},
                       {"target", {{"revision_id", "00000000-0000-4000-8000-000000000001"},
                                   {"accepted", true}}},
                       {"status", "current"}};
    const Value policies{{"published",
                          {{"revision_id", "00000000-0000-4000-8000-000000000003"},
                           {"generation", 1},
                           {"digest", std::string(64, 'd')}}}};
    return cs::prepare(candidate, proof, std::move(s), target, policies, std::string(64, 'e'), now);
  }
  // A choice well inside the bounds, from which each row moves one field. No literal is set here;
  // it comes from the draft.
  static cs::HumanSelection selection() {
    return {.proposal_id = "00000000-0000-4000-8000-0000000000f1",
            .timeout_seconds = 30,
            .output_limit_bytes = 4096};
  }

  // Declared first because the constructor reads the request from it to make both the proof and
  // the candidate.
  request_world::World world;
  cc::ConsentProof proof;
  cr::BoundDiagnosisCandidate candidate;
};

TEST(ProposalStaging, BodyAndReference) {
  Staging s;
  auto body = s.prepare(Staging::selection());
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ((*body)["kind"], "printf_proposal_request");
  // The literal is the draft's, carried over unchanged into the person's selection.
  EXPECT_EQ((*body)["selection"]["literal"], "ORVEX_REVIEW_READY");
  EXPECT_EQ((*body)["selection"]["revision"], 1);
  const Value& d = (*body)["diagnosis"];
  // Collects the names in the order they are stored, so the comparison fixes the order as well as
  // the exact set.
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "kind", "basis", "review_id", "review_generation", "context_id",
                      "source_content_digest", "payload_digest", "response_digest", "draft_digest",
                      "consent_id", "wire_digest", "wire_bytes", "provider_id", "model_id",
                      "registry_generation", "expires_at", "citations"}));
  // Consent id and expiry come from the signed intent, which ties the staged body to the
  // permission the person gave.
  EXPECT_EQ(d["consent_id"], s.proof.intent["consent_id"]);
  EXPECT_EQ(d["expires_at"], s.proof.intent["expires_at"]);
  // Two separate digests: this one covers the whole candidate, the next only its draft.
  EXPECT_EQ(d["response_digest"], cs::canonical_digest(s.candidate).value());
  EXPECT_EQ(d["draft_digest"], cs::canonical_digest(*s.candidate.proposal_draft).value());
  // An ASSERT, because the next line indexes the first citation.
  ASSERT_EQ(d["citations"].size(), 1u);
  const Value& c = d["citations"][0];
  EXPECT_EQ(c["quote_digest"], context::hash("/var"));
  // The range is half open: 17 - 13 = 4, the length of "/var".
  EXPECT_EQ(c["request_start_byte"], 13);
  EXPECT_EQ(c["request_end_byte"], 17);
  // The quote goes out as digest and range only, so the evidence text is not repeated in the body.
  // The context id stands once on the diagnosis and not on each citation.
  EXPECT_FALSE(c.contains("quote"));
  EXPECT_FALSE(c.contains("context_id"));
}

TEST(ProposalStaging, Refusals) {
  struct Case {
    const char* name;
    // Gets both the selection and the candidate, since a refusal can come from either; a row
    // ignores the one it does not need.
    std::function<void(cs::HumanSelection&, cr::BoundDiagnosisCandidate&)> change;
    std::uint64_t now;
    // The expected sentence, or "ok" where the row shows that a bound is still accepted.
    std::string_view sentence;
  };
  const std::uint64_t expires = kNow + 120;  // a fresh attempt leaves the whole window
  // The sentences differ by check, so a row also proves which check refused. The time window takes
  // kNow itself but neither kNow - 1 nor the expiry second, and a timeout of 300 passes where 301
  // does not.
  const Case cases[] = {
      {"timeout 0", [](auto& sel, auto&) { sel.timeout_seconds = 0; }, kNow, cs::kSelectionInvalid},
      {"timeout 301", [](auto& sel, auto&) { sel.timeout_seconds = 301; }, kNow,
       cs::kSelectionInvalid},
      {"timeout 300", [](auto& sel, auto&) { sel.timeout_seconds = 300; }, kNow, "ok"},
      {"output 0", [](auto& sel, auto&) { sel.output_limit_bytes = 0; }, kNow,
       cs::kSelectionInvalid},
      {"output 1048577", [](auto& sel, auto&) { sel.output_limit_bytes = 1'048'577; }, kNow,
       cs::kSelectionInvalid},
      {"not a UUID", [](auto& sel, auto&) { sel.proposal_id = "proposal"; }, kNow,
       cs::kSelectionInvalid},
      {"live with an empty list",
       [](auto&, auto& c) {
         // emplace() makes the list present but empty. Presence alone marks the candidate as copy
         // only, so it is refused without a single suggestion in it.
         c.schema_version = 2;
         c.copy_only_suggestions.emplace();
       },
       kNow, cs::kCopyOnly},
      {"at expiry", [](auto&, auto&) {}, expires, cs::kNoLongerMatches},
      {"before issue", [](auto&, auto&) {}, kNow - 1, cs::kNoLongerMatches},
      {"staged", [](auto&, auto& c) { c.proposal_state = "staged"; }, kNow, cs::kNoLongerMatches},
      {"not rechecked", [](auto&, auto& c) { c.source_check_state = cr::kNotRechecked; }, kNow,
       cs::kNoLongerMatches},
      {"other generation", [](auto&, auto& c) { c.runtime_generation += 1; }, kNow,
       cs::kNoLongerMatches},
      {"no draft", [](auto&, auto& c) { c.proposal_draft.reset(); }, kNow, cs::kNoDraft},
      {"literal with a blank",
       [](auto&, auto& c) { c.proposal_draft->literal = "ORVEX_REVIEW_OK "; }, kNow,
       cs::kNotFinite},
      {"nine citations",
       [](auto&, auto& c) {
         // Copied out first: assign() must not be given a reference to an element of the vector it
         // is refilling.
         auto one = c.proposal_draft->citations[0];
         c.proposal_draft->citations.assign(9, one);
       },
       kNow, cs::kNotFinite},
      {"other model", [](auto&, auto& c) { c.requested_model = "other"; }, kNow,
       cs::kDestinationChanged},
      {"empty quote",
       [](auto&, auto& c) {
         // End equal to start gives a range of zero bytes, which cites nothing.
         auto& q = c.proposal_draft->citations[0];
         q.request_end_byte = q.request_start_byte;
       },
       kNow, cs::kCitationInvalid},
      {"index 32",
       [](auto&, auto& c) {
         auto& q = c.proposal_draft->citations[0];
         // Index and source id are moved together, 32 and "source:33", because ids count from one.
         // They still agree, so the index being out of range is what is refused.
         q.original.row.item_index = 32;
         q.original.row.source_id = "source:33";
       },
       kNow, cs::kCitationInvalid},
      {"oversized",
       [](auto&, auto& c) { c.findings[0].summary = std::string(70'000, 'a'); }, kNow,
       "Canonical value exceeds limit."},
  };
  for (const auto& c : cases) {
    auto sel = Staging::selection();
    // A new fixture for each row, as the change edits its candidate in place.
    Staging t;
    c.change(sel, t.candidate);
    EXPECT_EQ(error_of(t.prepare(sel, c.now)), c.sentence) << c.name;
  }
}

TEST(ProposalStaging, WipeZeroesStringsOnly) {
  // Strings at the top level, in an array and in a nested object, beside a number, a boolean and a
  // null, to show that the walk reaches every depth and leaves other types alone.
  Value v{{"a", "secret"}, {"b", Value::array({"x", 1, true, nullptr})}, {"c", {{"d", "yy"}}}};
  cs::wipe(v);
  // The length stays six and each byte becomes zero. The expected string is built by count because
  // a literal would end at its first NUL.
  EXPECT_EQ(v["a"], std::string(6, '\0'));
  EXPECT_EQ(v["b"][0], std::string(1, '\0'));
  EXPECT_EQ(v["b"][1], 1);
  EXPECT_EQ(v["c"]["d"], std::string(2, '\0'));
  // Keys are not wiped, so the shape of the document can still be read afterwards.
  EXPECT_TRUE(v.contains("c"));
}

}  // namespace
}  // namespace terminal
