// The runbook step preparation checks against documents the local service builds on its own
// (tests/service/runbook.js): its documents pass, and each one-member change is refused by the
// rule it breaks.
#include "runbook/terminal_runbook.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/ed25519.h"
#include "runbook/runbook_documents.h"
#include "runbook/terminal_runbook_compensations.h"

namespace {

using namespace runbook_documents;
namespace rb = terminal_runbook;
namespace comp = terminal_runbook::compensations;

// These ids go into the scope, the evidence and the hand-built target alike. The service's
// documents have to carry the same ones, or even the unchanged world would be refused.
const std::string kTenant = "tenant-1";
const std::string kWorkspace = "ws";
const std::string kActor = "u-ada";
const std::string kDevice = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
const std::string kSession = "33333333-4444-4555-8666-777777777777";
// One fixed second serves as the clock for the checks, so the window tests can hit a boundary
// exactly. With a 120 s window the oldest accepted observation is 1700000480 and 1700000479 is
// refused.
constexpr std::uint64_t kNow = 1'700'000'600;
// Built from the two strings above, so it has to stay below them: objects in one source file are
// initialised in the order they are declared.
const rb::Scope kScope{.tenant_id = kTenant, .workspace_id = kWorkspace};
// The error text a refused request carries. It does not say which rule failed; the tests read that
// from last_refusal().
const std::string kSentence(rb::kRefusal);

// The owner is a parameter so that a test can hand the target to another account while the tenant,
// device and session still match the evidence.
Value target_document(const std::string& owner = kActor) {
  return {{"status", "current"},
          {"binding",
           {{"tenant_id", kTenant},
            {"workspace_id", kWorkspace},
            {"device_id", kDevice},
            {"session_id", kSession},
            {"owner_id", owner},
            {"binding_id", "55555555-6666-4777-8888-999999999999"},
            {"accepted_revision_id", "66666666-7777-4888-8999-aaaaaaaaaaaa"}}},
          {"target",
           {{"accepted", true}, {"revision_id", "55555555-6666-4777-8888-999999999999"}}}};
}

Value policies_document() {
  return {{"published",
           {{"revision_id", "77777777-8888-4999-8aaa-bbbbbbbbbbbb"},
            {"generation", 3},
            {"digest", std::string(64, '5')}}}};
}

// The documents of one world and the request evidence over them.
struct Prepared {
  // One answer of the service: the entry, conditions, preparation, selection and source, plus the
  // digests the service worked out for itself.
  Value world;
  // The target and the policies do not come from the service. As defaulted members they let a test
  // replace one of them in a designated initialiser and keep the rest valid.
  Value target = target_document();
  Value policies = policies_document();
  std::uint64_t now = kNow;

  // The evidence holds pointers into this object, so the Prepared must stay alive and in place for
  // as long as the evidence is used. The selection is dereferenced without a check, so the world
  // must hold a readable one.
  rb::RequestEvidence evidence() const {
    return {.scope = kScope,
            .actor_id = kActor,
            .device_id = kDevice,
            .session_id = kSession,
            .selection = *rb::Selection::read(world["selection"]),
            .entry = &world["entry"],
            .preparation = &world["preparation"],
            .conditions = &world["conditions"],
            .target = &target,
            .policies = &policies,
            .executable_digest = std::string(64, 'e'),
            .now = now};
  }
};

// Listed in the order first_refusal runs the checks. A refusal at the request stage therefore also
// says that the entry and the conditions passed on their own.
enum class Stage { entry, conditions, request };

// The first refusal met on the way from the entry to the request, as (stage, reason).
std::pair<Stage, std::string> first_refusal(const Prepared& p) {
  const Value& w = p.world;
  // The reason is copied out straight after the failing check, because last_refusal() is shared by
  // the checks and a later one may replace it.
  if (auto steps = rb::checked_entry(w["entry"], kScope, kActor); !steps)
    return {Stage::entry, std::string(rb::last_refusal())};
  // Conditions are judged against the entry they belong to, which is why the entry has to pass
  // first.
  if (auto state = rb::checked_conditions(w["conditions"], w["entry"], kActor, p.now); !state)
    return {Stage::conditions, std::string(rb::last_refusal())};
  // No dependency review is handed over here, so a step whose dependencies are met still ends with
  // dependency_review_missing.
  if (auto request = rb::checked_request_with_dependencies(p.evidence(), nullptr); !request)
    return {Stage::request, std::string(rb::last_refusal())};
  // Acceptance shares the request stage, which lets the case table describe accepted and refused
  // worlds in the same form.
  return {Stage::request, "accepted"};
}

// Calls the three checks one by one instead of through first_refusal, because it also compares the
// values they return with what the service computed.
TEST(RunbookPreparation, ServiceDocumentsPassAndTheSignedRequestVerifies) {
  // One empty options object asks for one world with nothing changed.
  auto answers = worlds({Value::object()});
  ASSERT_EQ(answers.size(), 1u);
  Prepared p{.world = answers[0]};
  const Value& w = p.world;

  const auto steps = rb::checked_entry(w["entry"], kScope, kActor);
  ASSERT_TRUE(steps) << steps.error() << " " << rb::last_refusal();
  EXPECT_EQ((*steps)->size(), 2u);
  const auto state = rb::checked_conditions(w["conditions"], w["entry"], kActor, kNow);
  ASSERT_TRUE(state) << state.error() << " " << rb::last_refusal();
  // The check returns the source state digest it derived. Equality with the service's own value
  // shows that both sides hash the same canonical form.
  EXPECT_EQ(*state, w["source_state_digest"].get<std::string>());

  const auto request = rb::checked_request_with_dependencies(p.evidence(), nullptr);
  ASSERT_TRUE(request) << request.error() << " " << rb::last_refusal();
  EXPECT_EQ(request->size(), 9u);
  EXPECT_EQ((*request)["schema_version"], 1);
  // The request takes its conditions digest over from the preparation, which is the link that ties
  // the signature to the observed conditions.
  EXPECT_EQ((*request)["conditions_digest"], w["preparation"]["conditions_digest"]);
  EXPECT_EQ((*request)["diagnostic"]["selection"]["literal"], "Orvex Ruvidir");

  // Signed with a device key, the service verifies it; one changed byte it refuses.
  std::array<std::uint8_t, 32> seed{};
  // A fixed seed gives the same key on each run, and Ed25519 signing is deterministic, so the
  // signature depends on the payload alone.
  seed[0] = 3;
  const auto key = *core::ed25519::KeyPair::from_seed(seed);
  const auto payload = rb::signing_payload(*request);
  ASSERT_TRUE(payload);
  // The first line of the signed text names the purpose and the version, so a signature for one
  // request version does not hold for another.
  EXPECT_TRUE(payload->starts_with("orvex-runbook-command-request-v1\n"));
  const auto signature = core::base64url_encode(
      key.sign({reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size()}));
  // A signature is 64 bytes, or 512 bits. At 6 bits a character that takes 86 characters without
  // padding; padded base64 would give 88.
  EXPECT_EQ(signature.size(), 86u);
  Value tampered = *request;
  // The change has an effect only while the unchanged world observes its conditions at another
  // second than kNow. With an equal value the bytes would be the same and the old signature would
  // still verify.
  tampered["conditions_observed_at"] = kNow;
  // Both requests go out in one call with the same signature and key, so the request text is the
  // sole difference between the two verdicts.
  const auto verdicts = service(
      {{{"op", "verify_command"},
        {"signed", {{"request", *request}, {"signature", signature}}},
        {"device_public_key", core::base64url_encode(key.public_key())}},
       {{"op", "verify_command"},
        {"signed", {{"request", tampered}, {"signature", signature}}},
        {"device_public_key", core::base64url_encode(key.public_key())}}});
  ASSERT_TRUE(verdicts) << verdicts.error();
  EXPECT_EQ((*verdicts)[0]["ok"], true) << (*verdicts)[0].dump();
  EXPECT_EQ((*verdicts)[1]["ok"], false);
}

TEST(RunbookPreparation, OneMemberChangesAreRefusedByTheirRule) {
  // One character outside the basic plane: 4 bytes in UTF-8, 2 units in UTF-16 and 1 code point.
  const std::string u1f600 = "\xF0\x9F\x98\x80";
  std::string label_256, label_512;
  for (int i = 0; i < 256; ++i) label_256 += u1f600;
  // The short title has 256 code points, 512 UTF-16 units and 1024 bytes; the long one has twice
  // as many of each. Under a bound of 512, counting code points would pass both and counting bytes
  // would refuse both, so only UTF-16 counting separates them.
  label_512 = label_256 + label_256;
  const Value two_sources = {{"sources", 2}};

  // A case holds the options the service builds a world from, then the stage and reason where the
  // checks are expected to stop.
  struct Case {
    const char* name;
    Value options;
    Stage stage;
    std::string reason;
  };
  // Wraps a single mutation into options. Changed titles that are still accepted show that a
  // manifest change is made before the digests over it are computed; otherwise they would end at
  // manifest_digest.
  const auto m = [](std::string_view at, Value path, Value value) {
    return with({mutation(at, std::move(path), std::move(value))});
  };
  // Describes the step list itself instead of changing a built document, and picks the step and
  // command index that the request is for.
  const auto steps = [](Value list, Value select) {
    Value o = Value::object();
    o["steps"] = std::move(list);
    o["select"] = std::move(select);
    return o;
  };
  // JavaScript has a single number type and writes 1.0 as 1, so the fraction travels as text
  // inside a marker object. The cases using it show that a schema version must be an integer, not
  // merely equal to 1.
  const Value float_one = {{"$float", "1.0"}};
  // Removal needs its own marker because null is a real value: the preparation case with a
  // fourteenth member adds one that is null.
  const Value remove = {{"$delete", true}};
  // Cases follow the order of the stages. Where a rule has a limit or an exception, an accepted
  // neighbour stands near the refused case, so that a rule grown too strict fails as well.
  std::vector<Case> cases = {
      {"as built", Value::object(), Stage::request, "accepted"},
      {"entry extra member", m("entry", {"extra"}, 1), Stage::entry, "entry_fields"},
      {"manifest member missing", m("manifest", {"title"}, remove), Stage::entry,
       "manifest_fields"},
      {"manifest schema 1.0", m("manifest", {"schema_version"}, float_one), Stage::entry,
       "manifest_scope"},
      {"imported by another account", m("manifest", {"imported_by"}, "u-bob"), Stage::entry,
       "manifest_importer"},
      {"revision 129", m("manifest", {"revision"}, 129), Stage::entry, "manifest_identity"},
      {"revision 2 without previous digest", m("manifest", {"revision"}, 2), Stage::entry,
       "manifest_previous_digest"},
      {"revision 1 with previous digest",
       m("manifest", {"previous_digest"}, std::string(64, 'a')), Stage::entry,
       "manifest_previous_digest"},
      {"title with a tab", m("manifest", {"title"}, "a\tb"), Stage::entry, "manifest_values"},
      {"title of 256 U+1F600", m("manifest", {"title"}, label_256), Stage::request, "accepted"},
      {"title of 512 U+1F600", m("manifest", {"title"}, label_512), Stage::entry,
       "manifest_values"},
      {"title U+0085 allowed", m("manifest", {"title"}, "a\xC2\x85"), Stage::request,
       "accepted"},
      {"procedure not authoritative", m("manifest", {"procedure_status"}, "draft"), Stage::entry,
       "manifest_values"},
      {"entry not reviewed", m("entry", {"status"}, "draft"), Stage::entry, "entry_values"},
      {"entry can review", m("entry", {"can_review"}, true), Stage::entry, "entry_values"},
      {"manifest digest", m("entry", {"digest"}, std::string(64, '0')), Stage::entry,
       "manifest_digest"},
      {"source url with user", m("source", {0, "url"}, "https://ada@docs.example.test/"),
       Stage::entry, "source_url"},
      {"source url with password", m("source", {0, "url"}, "https://:pw@docs.example.test/"),
       Stage::entry, "source_url"},
      {"source url ftp", m("source", {0, "url"}, "ftp://docs.example.test/"), Stage::entry,
       "source_url"},
      {"source url plain http", m("source", {0, "url"}, "http://docs.example.test/"),
       Stage::request, "accepted"},
      {"source not approved", m("source", {0, "status"}, "pending"), Stage::entry,
       "source_status"},
      {"refresh freshness", [&] {
         // The path points at the second source, so the options must also ask for two sources.
         Value o = m("source", {1, "refresh", "freshness"}, "stale");
         o["sources"] = 2;
         return o;
       }(), Stage::entry, "source_refresh"},
      {"repeated source id", [&] {
         // Gives the second source the id of the first. Each source is valid by itself; only the
         // repetition is refused.
         Value o = m("source", {1, "source_id"}, "src-1");
         o["sources"] = 2;
         return o;
       }(), Stage::entry, "source_id"},
      {"step depends on itself", m("step", {0, "dependencies"}, Value::array({"step-1"})),
       Stage::entry, "step_dependencies"},
      {"step depends on a later step", m("step", {0, "dependencies"}, Value::array({"step-2"})),
       Stage::entry, "step_dependencies"},
      {"step names an unknown source", m("step", {1, "source_ids"}, Value::array({"src-9"})),
       Stage::entry, "step_source_ids"},
      {"repeated step id", m("step", {1, "step_id"}, "step-1"), Stage::entry, "step_id"},
      {"step status", m("step", {1, "status"}, "done"), Stage::entry, "step_status"},
      {"review by the importer", m("review", {0, "reviewer_id"}, kActor), Stage::entry,
       "review_independence"},
      {"two reviews by one reviewer", Value{{"reviewers", Value::array({"r-1", "r-1"})}},
       Stage::entry, "review_independence"},
      {"current review rejects", m("review", {0, "decision"}, "reject"), Stage::entry,
       "review_current_rejects"},
      {"no current review", m("review_item", {0, "status"}, "unavailable_authority"),
       Stage::entry, "review_no_current_approval"},
      {"one current approval among unavailable ones", [&] {
         // The second review rejects but is not current, so it must not block the first reviewer's
         // approval. Compare the case above where a current review rejects and the entry is
         // refused.
         Value o = m("review_item", {1, "status"}, "unavailable_authority");
         o["reviewers"] = Value::array({"r-1", "r-2"});
         // Added to the list that already holds the status change, because the case needs both.
         // With the rejection alone the second review would still be current and would refuse the
         // entry.
         o["mutations"].push_back(mutation("review", {1, "decision"}, "reject"));
         return o;
       }(), Stage::request, "accepted"},
      {"reviewed before import", m("review", {0, "reviewed_at"}, 1), Stage::entry,
       "review_time"},
      {"review of another importer", m("review", {0, "imported_by"}, "u-bob"), Stage::entry,
       "review_binding"},
      {"review digest", m("review_item", {0, "digest"}, std::string(64, '0')), Stage::entry,
       "review_digest"},

      {"conditions third member", m("conditions", {"extra"}, 1), Stage::conditions,
       "conditions_fields"},
      {"conditions without digest", m("conditions", {"digest"}, remove), Stage::conditions,
       "conditions_fields"},
      {"snapshot schema 1.0", m("snapshot", {"schema_version"}, float_one), Stage::conditions,
       "conditions_snapshot"},
      {"snapshot of another actor", m("snapshot", {"actor_id"}, "u-bob"), Stage::conditions,
       "conditions_snapshot"},
      {"snapshot observed_at beyond bound", m("snapshot", {"observed_at"}, 8'640'000'000'001),
       Stage::conditions, "conditions_observed_at"},
      {"terminal linked", m("snapshot_step", {1, "terminal", "outcome"}, "linked"),
       Stage::conditions, "conditions_step"},
      {"first of two steps",
       steps(Value::array({{{"step_id", "s-1"}, {"completion", true}}, {{"step_id", "s-2"}}}),
             {{"step_id", "s-1"}, {"command_index", 0}}),
       Stage::request, "accepted"},
      {"verdict flipped", m("snapshot_step", {0, "effective_procedure_completion"}, false),
       Stage::conditions, "conditions_step"},
      {"conditions digest", m("conditions", {"digest"}, std::string(64, '0')), Stage::conditions,
       "conditions_digest"},
      {"completion with a status", m("metadata", {0, "completion", "status"}, "complete"),
       Stage::conditions, "metadata_fields"},
      {"record id with a space", m("metadata", {0, "completion", "record_id"}, "c 1"),
       Stage::conditions, "metadata_ids"},
      {"recorded_at 2^53", m("metadata", {0, "completion", "recorded_at"}, 9007199254740992ULL),
       Stage::conditions, "metadata_time"},
      {"metadata digest in upper case", [&] {
         // A first world is built only to learn the right digest. It fits the second world as long
         // as the service builds the same default documents each time.
         auto answers = worlds({Value::object()});
         std::string digest =
             answers.at(0)["conditions"]["snapshot"]["steps"][0]["completion"]["metadata_digest"];
         // The digest keeps its value and changes only its letter case, so the refusal shows that
         // digests are compared as lower-case text. Hex digits are plain ASCII, which keeps
         // toupper within its valid range.
         for (auto& c : digest) c = static_cast<char>(std::toupper(c));
         // The digest itself is what changes here, hence metadata_sealed and not the metadata
         // target that the other record cases use.
         return m("metadata_sealed", {0, "completion", "metadata_digest"}, digest);
       }(), Stage::conditions, "metadata_digest"},

      {"preparation approval available", m("preparation", {"approval_available"}, true),
       Stage::request, "preparation_flags"},
      {"preparation fourteenth member", m("preparation", {"compensation"}, nullptr),
       Stage::request, "preparation_fields"},
      {"preparation literal", m("preparation", {"literal"}, "ORVEX_REVIEW_OK"), Stage::request,
       "preparation_literal"},
      {"preparation source ids", m("preparation", {"source_ids"}, Value::array({"src-2"})),
       Stage::request, "preparation_source_ids"},
      {"preparation source state", m("preparation", {"source_state_digest"}, std::string(64, 'a')),
       Stage::request, "preparation_source_state"},
      {"source text re-indented",
       m("preparation", {"source_command_json"},
         "{\n  \"command\": \"/usr/bin/printf '%s' 'Orvex Ruvidir'\",\n  \"source_id\": "
         "\"src-1\",\n  \"note\": null\n}"),
       Stage::request, "source_text_digest"},
      {"source text too long", m("preparation", {"source_command_json"}, std::string(8193, ' ')),
       Stage::request, "preparation_source_text"},
      {"step under review", steps(Value::array({{{"step_id", "step-1"}, {"completion", true}},
                                                {{"step_id", "step-2"},
                                                 {"dependencies", Value::array()},
                                                 {"status", "review"}}}),
                                  {{"step_id", "step-2"}, {"command_index", 0}}),
       Stage::request, "step_status"},
      {"command index past the step", steps(Value::array({{{"step_id", "step-1"}}}),
                                            {{"step_id", "step-1"}, {"command_index", 1}}),
       Stage::request, "source_rebuild"},
      {"approval required and missing",
       steps(Value::array({{{"step_id", "step-1"}, {"requires_approval", true}}}),
             {{"step_id", "step-1"}, {"command_index", 0}}),
       Stage::request, "conditions_unmet"},
      {"approval required and recorded",
       steps(Value::array(
                 {{{"step_id", "step-1"}, {"requires_approval", true}, {"approval", true}}}),
             {{"step_id", "step-1"}, {"command_index", 0}}),
       Stage::request, "accepted"},
      {"evidence pending", steps(Value::array({{{"step_id", "step-1"},
                                                {"evidence_required", true},
                                                {"evidence", "pending"}}}),
                                 {{"step_id", "step-1"}, {"command_index", 0}}),
       Stage::request, "conditions_unmet"},
      {"evidence status in another case", [&] {
         // Starts from a valid complete record, so that the capital letter added below is the only
         // thing wrong with it.
         Value o = steps(Value::array({{{"step_id", "step-1"},
                                        {"evidence_required", true},
                                        {"evidence", "complete"}}}),
                         {{"step_id", "step-1"}, {"command_index", 0}});
         // The steps helper leaves no mutation list behind, so the list is assigned whole instead
         // of being appended to.
         o["mutations"] = Value::array({mutation("metadata", {0, "evidence", "status"}, "Complete")});
         return o;
       }(), Stage::conditions, "metadata_status"},
      {"step with dependencies needs their review",
       steps(Value::array({{{"step_id", "step-1"}, {"completion", true}}, {{"step_id", "step-2"}}}),
             {{"step_id", "step-2"}, {"command_index", 0}}),
       Stage::request, "dependency_review_missing"},
  };

  std::vector<Value> options;
  for (const auto& c : cases) options.push_back(c.options);
  // All worlds are requested in one call, and answers are matched to cases by position alone.
  const auto answers = worlds(options);
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A world the service could not build says nothing about the checks, so the test stops there
    // instead of reporting a misleading reason.
    ASSERT_EQ(answers[i]["ok"], true) << cases[i].name << ": " << answers[i].dump();
    Prepared p{.world = answers[i]};
    const auto [stage, reason] = first_refusal(p);
    EXPECT_EQ(reason, cases[i].reason) << cases[i].name;
    // The stage is compared only once the reason fits, which avoids two failures for one cause. It
    // still matters: step_status is the reason both for status "done" at the entry and for a
    // selected step under review at the request.
    if (reason == cases[i].reason) {
      EXPECT_EQ(stage, cases[i].stage) << cases[i].name;
    }
  }
}

// Follows a condition through steps that depend on one another, then checks that the snapshot must
// list the manifest's steps completely and in order.
TEST(RunbookPreparation, BlockedEvidencePropagatesAlongTheChain) {
  // Two separate chains: a, b, c starts from blocked evidence, and d, e starts from a step still
  // under review. They lead to different statuses further down.
  const Value chain = Value::array({
      {{"step_id", "a"}, {"evidence_required", true}, {"evidence", "blocked"}},
      {{"step_id", "b"}, {"dependencies", Value::array({"a"})}},
      {{"step_id", "c"}, {"dependencies", Value::array({"b"})}},
      {{"step_id", "d"}, {"dependencies", Value::array()}, {"status", "review"}},
      {{"step_id", "e"}, {"dependencies", Value::array({"d"})}},
  });
  // Selects c, the far end of the blocked chain, so the request has to feel a block that is two
  // steps away.
  auto answers = worlds({{{"steps", chain}, {"select", {{"step_id", "c"}, {"command_index", 0}}}}});
  ASSERT_EQ(answers.size(), 1u);
  Prepared p{.world = answers[0]};
  // Passing means that the checker reached the same statuses as the service; the lines below then
  // pin down what those statuses are.
  ASSERT_TRUE(rb::checked_conditions(p.world["conditions"], p.world["entry"], kActor, kNow))
      << rb::last_refusal();
  const Value& snapshot_steps = p.world["conditions"]["snapshot"]["steps"];
  // Index 2 is c, which names only b. The options give b no evidence of its own, so "blocked" can
  // only have come from a by way of b.
  EXPECT_EQ(snapshot_steps[2]["conditions"][0]["status"], "blocked");
  EXPECT_EQ(snapshot_steps[2]["procedure_conditions_met"], false);
  // Index 4 is e. Its prerequisite d is merely under review, with nothing blocked behind it, so
  // the status is "unmet" and not "blocked".
  EXPECT_EQ(snapshot_steps[4]["conditions"][0]["status"], "unmet");
  // Step c also has dependencies and no dependency review is given, yet the reason is the unmet
  // conditions. Those are therefore judged before the review is asked for.
  EXPECT_EQ(first_refusal(p).second, "conditions_unmet");

  // Steps in another order than the manifest's are refused even when each is right.
  Value swapped = p.world;
  auto& s = swapped["conditions"]["snapshot"]["steps"];
  // Exchanges d and e in a copy and leaves the snapshot digest as it was. The reason is still
  // conditions_step, so the steps are compared before the digest.
  std::swap(s[3], s[4]);
  EXPECT_FALSE(rb::checked_conditions(swapped["conditions"], swapped["entry"], kActor, kNow));
  EXPECT_EQ(rb::last_refusal(), "conditions_step");
  // One step fewer than the manifest.
  Value fewer = p.world;
  // Drops e, the last step. The steps that remain are in place and correct, so the count alone
  // gives the change away.
  fewer["conditions"]["snapshot"]["steps"].erase(4);
  EXPECT_FALSE(rb::checked_conditions(fewer["conditions"], fewer["entry"], kActor, kNow));
  EXPECT_EQ(rb::last_refusal(), "conditions_step_count");
}

// Both observations may be up to 120 s old, limit included, and may not lie ahead of the clock
// even by one second.
TEST(RunbookPreparation, ObservationWindowsOfConditionsAndPreparation) {
  struct Case {
    const char* name;
    // Seconds before kNow. The type is signed because a negative age places the observation in the
    // future.
    std::int64_t conditions_age;
    // Varied separately from the conditions' age, since a stale preparation is reported under a
    // reason of its own, preparation_conditions.
    std::int64_t preparation_age;
    std::string reason;
  };
  const Case cases[] = {
      {"both now", 0, 0, "accepted"},
      {"conditions 120 s old", 120, 0, "accepted"},
      {"conditions 121 s old", 121, 0, "conditions_observed_at"},
      {"conditions 1 s ahead", -1, 0, "conditions_observed_at"},
      {"preparation 120 s old", 0, 120, "accepted"},
      {"preparation 121 s old", 0, 121, "preparation_conditions"},
      {"preparation 1 s ahead", 0, -1, "preparation_conditions"},
  };
  std::vector<Value> options;
  // Each row moves one age and keeps the other at 0, so a refusal belongs to the age that moved.
  for (const auto& c : cases)
    options.push_back({{"conditions_age", c.conditions_age}, {"preparation_age", c.preparation_age}});
  const auto answers = worlds(options);
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    Prepared p{.world = answers[i]};
    EXPECT_EQ(first_refusal(p).second, cases[i].reason) << cases[i].name;
  }
}

// The callers get the same general sentence whatever rule fails, while last_refusal() names the
// rule for diagnosis.
TEST(RunbookPreparation, TargetOfAnotherUserAndRefusalSentence) {
  auto answers = worlds({Value::object()});
  ASSERT_EQ(answers.size(), 1u);
  // Only the owner in the target's binding differs; the scope, device and session still match,
  // which leaves target_owner as the one rule to break.
  Prepared p{.world = answers[0], .target = target_document("u-bob")};
  const auto request = rb::checked_request_with_dependencies(p.evidence(), nullptr);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error(), kSentence);
  EXPECT_EQ(rb::last_refusal(), "target_owner");
}

TEST(RunbookPreparation, DependencyReviewDigestWindow) {
  auto answers = worlds(
      {{{"steps", Value::array({{{"step_id", "step-1"}, {"completion", true}}, {{"step_id", "step-2"}}})}}});
  ASSERT_EQ(answers.size(), 1u);
  Prepared p{.world = answers[0]};
  const Value& w = p.world;
  const Value& steps = w["conditions"]["snapshot"]["steps"];
  // A real list with one step fewer, for the case where the review speaks of other steps than the
  // conditions. It must outlive the loop, because a case points the review at it.
  Value fewer_steps = steps;
  fewer_steps.erase(0);
  // The review keeps a pointer to the steps inside p.world. After this point only the preparation
  // member may be replaced; assigning the whole world would leave that pointer dangling.
  rb::dependencies::DependencyReview review{.digest = std::string(64, 'd'),
                                            .source_state_digest = w["source_state_digest"],
                                            .source = w["source"],
                                            .steps = &steps,
                                            .observed_at = kNow - 30,
                                            .prerequisites_met = true};
  // The preparation's conditions digest is the dependency review's.
  p.world["preparation"]["conditions_digest"] = review.digest;

  struct Case {
    const char* name;
    // Changes one member of a fresh review. An empty function stands for no change.
    std::function<void(rb::dependencies::DependencyReview&)> edit;
    std::string reason;
  } cases[] = {
      {"current", nullptr, "accepted"},
      {"observed now", [](auto& r) { r.observed_at = kNow; }, "accepted"},
      {"observed 120 s ago", [](auto& r) { r.observed_at = kNow - 120; }, "accepted"},
      {"observed 121 s ago", [](auto& r) { r.observed_at = kNow - 121; },
       "dependency_observed_at"},
      {"observed 1 s ahead", [](auto& r) { r.observed_at = kNow + 1; }, "dependency_observed_at"},
      {"prerequisites unmet", [](auto& r) { r.prerequisites_met = false; },
       "dependency_prerequisites"},
      {"another source state", [](auto& r) { r.source_state_digest = std::string(64, '9'); },
       "dependency_source"},
      {"another step list", [&](auto& r) { r.steps = &fewer_steps; }, "dependency_steps"},
      {"no step list", [](auto& r) { r.steps = nullptr; }, "dependency_steps"},
  };
  for (const auto& c : cases) {
    // A new copy per case keeps edits from piling up. The copy is shallow for the steps, which
    // still point to the same list.
    auto r = review;
    // Calling an empty std::function throws, so the row without an edit has to be skipped here.
    if (c.edit) c.edit(r);
    const auto request = rb::checked_request_with_dependencies(p.evidence(), &r);
    EXPECT_EQ(request ? "accepted" : std::string(rb::last_refusal()), c.reason) << c.name;
  }
}

// No expected results are written down. The service's answer decides each text, and the C++ rule
// has to give the same one, whichever it is.
TEST(RunbookPreparation, SourceUrlsAgreeWithNodeUrl) {
  // The list aims at spots where parsers differ: empty or encoded user parts, missing slashes,
  // blanks and tabs, a port above 65535. The two long texts straddle a length limit: the prefix
  // has 26 characters, so 4070 more make 4096 and 4071 make 4097.
  const std::vector<std::string> urls = {
      "https://docs.example.test/a",   "http://docs.example.test",  "HTTPS://Docs.Example.Test/",
      "https://ada@docs.example.test", "https://:x@docs.example.test/", "ftp://docs.example.test/",
      "https:docs.example.test",       "//docs.example.test/",      "https://",
      "https://docs.example.test:99999/", "https://[::1]/x",        "https://docs.example.test/ a",
      " https://docs.example.test/",   "https://d\tocs.example.test/", "file:///etc/passwd",
      "javascript:alert(1)",           "https://docs.example.test/" + std::string(4070, 'a'),
      "https://docs.example.test/" + std::string(4071, 'a'), "https://xn--nxasmq6b.test/",
      "https://@docs.example.test/",   "https://%41@docs.example.test/"};
  std::vector<Value> requests;
  for (const auto& u : urls) requests.push_back({{"op", "url"}, {"text", u}});
  const auto answers = service(requests);
  ASSERT_TRUE(answers) << answers.error();
  // The message is cut to 60 characters because two of the texts run to about four thousand.
  for (std::size_t i = 0; i < urls.size(); ++i)
    EXPECT_EQ(rb::source_url(Value(urls[i])), (*answers)[i]["allowed"].get<bool>())
        << urls[i].substr(0, 60);
}

// A record is valid only for the kind, step and plan its digest was made over, so it cannot be
// moved to another place and still pass.
TEST(RunbookPreparation, MetadataBindsRecordKindStepAndPlan) {
  auto answers = worlds({Value::object()});
  ASSERT_EQ(answers.size(), 1u);
  const Value& manifest = answers[0]["entry"]["manifest"];
  // The completion record of the first step, copied so that a changed version can be made from it
  // later.
  const Value record = answers[0]["conditions"]["snapshot"]["steps"][0]["completion"];
  const Value step_id = manifest["steps"][0]["step_id"];
  const auto plain = rb::metadata(record, manifest, step_id, "completion");
  ASSERT_TRUE(plain) << rb::last_refusal();
  // What comes back is the record without its digest, which has done its work once the check has
  // passed.
  EXPECT_FALSE(plain->contains("metadata_digest"));
  // A null record is an absent one, not a faulty one: the call succeeds and gives null back.
  EXPECT_TRUE(rb::metadata(Value(), manifest, step_id, "approval")->is_null());
  // The same untouched record is refused for another step, and on the next line for another kind.
  EXPECT_FALSE(rb::metadata(record, manifest, Value("step-2"), "completion"));
  EXPECT_FALSE(rb::metadata(record, manifest, step_id, "approval"));
  Value other_plan = manifest;
  // The plan digest comes from the manifest and not from the record, yet it enters the hash, so
  // the unchanged record no longer matches.
  other_plan["plan_digest"] = std::string(64, '7');
  EXPECT_FALSE(rb::metadata(record, other_plan, step_id, "completion"));
  EXPECT_EQ(rb::last_refusal(), "metadata_digest");
  Value negative = record;
  // The digest is not renewed and would fail as well. The reason metadata_time shows that the
  // range is checked first.
  negative["recorded_at"] = -1;
  EXPECT_FALSE(rb::metadata(negative, manifest, step_id, "completion"));
  EXPECT_EQ(rb::last_refusal(), "metadata_time");
}

// ---- Compensations --------------------------------------------------------------------------

Value reference(const Value& source) {
  // Works on a copy, since callers go on using the source as that of the command itself.
  Value original_source = source;
  // The compensated step has to differ from the step of the given source. If they were equal, the
  // compensation would point at its own command and be refused as such.
  original_source["step_id"] = "step-1";
  // Eleven members, the exact number the check expects. Ids are in the bare hyphenated form and
  // digests are 64 lower-case hex characters.
  return {{"source", original_source},
          {"proposal_id", "c0000000-0000-4000-8000-000000000001"},
          {"review_digest", std::string(64, '1')},
          {"device_id", kDevice},
          {"grant_id", "c0000000-0000-4000-8000-000000000002"},
          {"grant_digest", std::string(64, '2')},
          {"receipt_digest", std::string(64, '3')},
          {"proof_digest", std::string(64, '4')},
          {"operation_id", "c0000000-0000-4000-8000-000000000003"},
          {"consumption_id", "c0000000-0000-4000-8000-000000000004"},
          {"outcome", "succeeded"}};
}

TEST(RunbookCompensation, ReferenceOutcomes) {
  auto answers = worlds({Value::object()});
  ASSERT_EQ(answers.size(), 1u);
  const Value ref = reference(answers[0]["source"]);
  // A command that failed, timed out or never started can be referred to as well as one that
  // succeeded; what counts is that the outcome is known.
  for (auto outcome : {"succeeded", "failed", "timed_out", "cancelled", "spawn_failed"}) {
    Value r = ref;
    r["outcome"] = outcome;
    EXPECT_TRUE(comp::reference_validity(r)) << outcome;
  }
  // Each edit spoils one member of a valid reference, so the reason names the rule for that
  // member.
  struct Case {
    const char* name;
    std::function<void(Value&)> edit;
    std::string reason;
  } cases[] = {
      {"unknown outcome", [](Value& r) { r["outcome"] = "unknown"; }, "reference_outcome"},
      {"twelfth member", [](Value& r) { r["extra"] = 1; }, "reference_fields"},
      {"grant id braces",
       [](Value& r) { r["grant_id"] = "{c0000000-0000-4000-8000-000000000002}"; },
       "reference_ids"},
      {"digest upper case", [](Value& r) { r["proof_digest"] = std::string(64, 'A'); },
       "reference_digests"},
      {"source not a source", [](Value& r) { r["source"] = 1; }, "reference_selection"},
  };
  for (const auto& c : cases) {
    Value r = ref;
    c.edit(r);
    EXPECT_FALSE(comp::reference_validity(r)) << c.name;
    EXPECT_EQ(rb::last_refusal(), c.reason) << c.name;
  }
}

// Follows a compensation from the version-2 preparation to the signed request, then goes through
// the two halves, base_preparation and bind_request, on their own.
TEST(RunbookCompensation, BasePreparationAndBindingFormTheVersionTwoRequest) {
  auto answers = worlds({Value::object()});
  ASSERT_EQ(answers.size(), 1u);
  Prepared p{.world = answers[0]};
  const Value& w = p.world;
  // The review carries two conditions digests: its own, which the version-2 documents quote, and
  // the one of the source conditions, which the version-1 preparation quoted.
  comp::CompensationReview review{.digest = std::string(64, 'c'),
                                  .source_conditions_digest = w["preparation"]["conditions_digest"],
                                  .source_state_digest = w["source_state_digest"],
                                  .source = w["source"],
                                  .compensation = reference(w["source"]),
                                  .observed_at = kNow - 30};
  // The service's version-2 preparation.
  Value v2 = w["preparation"];
  // Three members separate the versions: the number, the conditions digest, now that of the
  // review, and the added compensation.
  v2["schema_version"] = 2;
  v2["conditions_digest"] = review.digest;
  v2["compensation"] = review.compensation;
  p.world["preparation"] = v2;

  // No dependency review is given; the compensation review is the only extra evidence.
  const auto request = rb::checked_request_with_evidence(p.evidence(), nullptr, &review);
  ASSERT_TRUE(request) << request.error() << " " << rb::last_refusal();
  EXPECT_EQ((*request)["schema_version"], 2);
  EXPECT_EQ((*request)["conditions_digest"], review.digest);
  EXPECT_EQ((*request)["compensation"], review.compensation);
  const auto payload = rb::signing_payload(*request);
  ASSERT_TRUE(payload) << rb::last_refusal();
  EXPECT_TRUE(payload->starts_with("orvex-runbook-command-request-v2\n"));
  {
    // The service verifies the version-2 text, and not the same request under the v1 domain.
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 5;
    const auto key = *core::ed25519::KeyPair::from_seed(seed);
    const auto sign = [&](const std::string& text) {
      return core::base64url_encode(
          key.sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    };
    std::string as_v1 = *payload;
    // The first match is in the opening line checked above. Both texts are 4 characters long, so
    // everything after that line stays the same; if nothing matched, replace would throw.
    as_v1.replace(as_v1.find("-v2\n"), 4, "-v1\n");
    const auto verdicts =
        service({{{"op", "verify_command"},
                  {"signed", {{"request", *request}, {"signature", sign(*payload)}}},
                  {"device_public_key", core::base64url_encode(key.public_key())}},
                 {{"op", "verify_command"},
                  {"signed", {{"request", *request}, {"signature", sign(as_v1)}}},
                  {"device_public_key", core::base64url_encode(key.public_key())}}});
    ASSERT_TRUE(verdicts) << verdicts.error();
    EXPECT_EQ((*verdicts)[0]["ok"], true) << (*verdicts)[0].dump();
    // The request itself is well formed and the key is right, so the opening line alone makes the
    // signature fail.
    EXPECT_EQ((*verdicts)[1]["reason"], "signature");
  }

  // Clock table for the review's observation in base_preparation and bind_request.
  struct Case {
    // Signed, so that -1 can stand for an observation one second ahead of the clock.
    std::int64_t age;
    bool ok;
  } clock[] = {{0, true}, {120, true}, {121, false}, {-1, false}};
  for (const auto& c : clock) {
    auto r = review;
    // Subtracts in signed arithmetic, so an age of -1 gives 1700000601 without relying on unsigned
    // wraparound.
    r.observed_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) - c.age);
    EXPECT_EQ(static_cast<bool>(r.base_preparation(v2, w["source"], kNow)), c.ok) << c.age;
    if (!c.ok) {
      EXPECT_EQ(rb::last_refusal(), "base_observed_at");
    }
    // The version-1 request is built from the unshifted review, 30 s old, and not from r. It
    // therefore exists in the rows where r is outside the window too, and bind_request gets tested
    // there.
    Value v1 = *rb::checked_request_with_dependencies(
        [&] {
          // The evidence points into this temporary, which lives until the end of the full
          // expression and so through the call. Storing the evidence in a variable first would
          // leave its pointers dangling.
          Prepared q = p;
          q.world["preparation"] = *review.base_preparation(v2, w["source"], kNow);
          return q;
        }().evidence(),
        nullptr);
    // bind_request edits the request in place, so a copy is kept to prove that a refusal leaves
    // nothing half written.
    Value before = v1;
    EXPECT_EQ(static_cast<bool>(r.bind_request(v1, kNow)), c.ok) << c.age;
    if (!c.ok) {
      EXPECT_EQ(rb::last_refusal(), "bind_observed_at");
      EXPECT_EQ(v1, before) << "unchanged on failure";
    }
  }

  // A compensation naming the command's own proposal is refused, and the request stays as it was.
  {
    Prepared q = p;
    q.world["preparation"] = *review.base_preparation(v2, w["source"], kNow);
    Value v1 = *rb::checked_request_with_dependencies(q.evidence(), nullptr);
    auto r = review;
    // Takes the proposal id from the request itself, so the compensation claims to undo the very
    // command it belongs to.
    r.compensation["proposal_id"] = v1["diagnostic"]["selection"]["proposal_id"];
    const Value before = v1;
    EXPECT_FALSE(r.bind_request(v1, kNow));
    EXPECT_EQ(rb::last_refusal(), "bind_binding");
    EXPECT_EQ(v1, before);
  }
  // A version-2 request that compensates its own source cannot be signed.
  Value self = *request;
  // The request was already accepted once, but signing_payload checks the compensation again, so a
  // request altered afterwards still gets no text to sign.
  self["compensation"]["source"] = self["source"];
  EXPECT_FALSE(rb::signing_payload(self));
  EXPECT_EQ(rb::last_refusal(), "payload_compensation_self");
  // A version-1 request with a compensation member is refused for its member count.
  Value extra = *request;
  // Keeps the compensation and only lowers the version, which leaves one member more than a
  // version-1 request may have.
  extra["schema_version"] = 1;
  EXPECT_FALSE(rb::signing_payload(extra));
  EXPECT_EQ(rb::last_refusal(), "payload_form");
}

TEST(RunbookCompensation, ReviewSnapshotWindowAndFlags) {
  auto answers = worlds({Value::object()});
  ASSERT_EQ(answers.size(), 1u);
  const Value source = answers[0]["source"];
  // Invented digests will do, because the check gets the same two strings as the values it has to
  // find in the snapshot.
  const std::string state(64, '6'), conditions(64, '7');
  // Seventeen members, the exact number expected. The four original records are empty, so the
  // check cannot end in acceptance; the cases below look at how far it gets.
  Value snapshot = {{"schema_version", 1},
                    {"kind", "terminal_runbook_compensation_review"},
                    {"tenant_id", kTenant},
                    {"workspace_id", kWorkspace},
                    {"actor_id", kActor},
                    {"source", source},
                    {"source_state_digest", state},
                    {"source_conditions_digest", conditions},
                    {"compensation", reference(source)},
                    {"original",
                     {{"command", Value::object()},
                      {"issuance", Value::object()},
                      {"grant_packet", Value::object()},
                      {"process_receipt", Value::object()}}},
                    {"observed_at", kNow - 10},
                    {"observation_only", true},
                    {"independent_process_witness", false},
                    {"execution_retry_authorized", false},
                    {"dependency_unlock_authorized", false},
                    {"dispatch_authorized", false},
                    {"rollback_claimed", false}};
  // Computes the digest anew for each changed snapshot, so that a change is refused by its own
  // rule and not for a stale digest. If hashing fails, a filler of the right length takes its
  // place.
  const auto review_of = [](const Value& s) {
    const auto digest = rb::hash_value(s, comp::kCompensationBound);
    return Value{{"snapshot", s}, {"digest", digest ? *digest : std::string(64, '0')}};
  };
  // Clears the stored reason before each run. The checks of the original command keep theirs in
  // the dependencies namespace, and an old reason left here would hide that.
  const auto reason = [&](const Value& s) {
    (void)rb::refuse("");
    auto r = comp::checked_compensation_review(review_of(s), kScope, kActor, source, state,
                                               conditions, Value(), kNow);
    if (r) return std::string("accepted");
    // An empty reason after a refusal means it came from the original command's checks; the prefix
    // keeps those apart from the compensation's own reasons.
    if (rb::last_refusal().empty())
      return "original:" + std::string(rb::dependencies::last_refusal());
    return std::string(rb::last_refusal());
  };
  // A well-formed snapshot gets as far as the original command (an empty record here).
  EXPECT_EQ(reason(snapshot), "original:command_shape");
  struct Case {
    std::int64_t age;
    bool in_window;
  } clock[] = {{0, true}, {120, true}, {121, false}, {-1, false}};
  for (const auto& c : clock) {
    Value s = snapshot;
    s["observed_at"] = static_cast<std::int64_t>(kNow) - c.age;
    // Snapshots inside the window are refused too, only later, for the empty command. The test
    // therefore asks just whether the time was the reason.
    EXPECT_EQ(reason(s) != "compensation_observed_at", c.in_window) << c.age;
  }
  for (auto flag : {"independent_process_witness", "execution_retry_authorized",
                    "dependency_unlock_authorized", "dispatch_authorized", "rollback_claimed"}) {
    Value s = snapshot;
    // One flag at a time, so that each is shown to be checked by itself: a single true value is
    // enough for a refusal.
    s[flag] = true;
    EXPECT_EQ(reason(s), "compensation_authority") << flag;
  }
  Value not_observation = snapshot;
  // The opposite of the flags above: this one must be true, and it has a reason of its own.
  not_observation["observation_only"] = false;
  EXPECT_EQ(reason(not_observation), "compensation_observation");
  Value eighteenth = snapshot;
  eighteenth["extra"] = 1;
  EXPECT_EQ(reason(eighteenth), "compensation_snapshot_fields");
  Value self = snapshot;
  // The command holds nothing but the source in its request and would fail on its shape. The
  // reason compensation_self shows that the comparison of the sources comes first.
  self["original"]["command"] = {{"record", {{"request", {{"source", source}}}}}};
  EXPECT_EQ(reason(self), "compensation_self");
  Value large = snapshot;
  // Padding of 200,000 characters takes the snapshot past the bound for canonical text, so no
  // digest can be computed for it.
  large["original"]["command"] = {{"padding", std::string(200'000, 'x')}};
  // Called directly, since the interest here is the error text: the size limit comes through with
  // its own message instead of the general refusal sentence.
  const auto refused = comp::checked_compensation_review(review_of(large), kScope, kActor, source,
                                                         state, conditions, Value(), kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Canonical value exceeds limit.");
}

}  // namespace
