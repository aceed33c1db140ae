/*
 * Builds small signed audit trails, bends one thing at a time and checks the verifier's answer,
 * down to the exact refusal text. A World supplies pins, scope and stream and makes the export.
 * The helper run writes that export as canonical text, parses it and verifies the outcome, so a
 * change made in memory has to survive the trip through text. Two row tables feed the tamper
 * tests, while other tests set up edges of time, rotation and witnesses by hand and sign what they
 * changed again.
 */
#include <gtest/gtest.h>

#include "audit/terminal_audit_verify.h"
#include "audit/tamper_rows.h"

namespace {

using namespace audit_world;

// A parser refusal returns early through QS_TRY and looks to the caller just like one from verify.
// With the default null witness the export is judged on its own.
core::Result<v::Verified> run(const World& w, const v::Export& e, const v::Witness* witness = nullptr) {
  auto text = canonical(e.to_json());
  auto parsed = QS_TRY(v::parse_export(text));
  return v::verify(parsed, w.pins(), w.scope, w.stream, witness);
}

TEST(AuditExport, VerifiesTrailsOfEachStream) {
  for (auto stream : {v::Stream::server_intents, v::Stream::device_observations}) {
    // Zero is a valid trail: its checkpoint has sequence 0 and nothing is left unwitnessed.
    for (std::size_t count : {0u, 1u, 7u, 48u}) {
      World w;
      w.stream = stream;
      auto result = run(w, w.make_export(count));
      ASSERT_TRUE(result) << v::stream_name(stream) << " " << count << ": " << result.error();
      EXPECT_EQ(result->checkpoint.sequence, count);
      EXPECT_EQ(result->unwitnessed_entries, count);
      EXPECT_TRUE(result->witnesses.empty());
      const auto json = result->to_json();
      EXPECT_EQ(json["completeness_attested"], false);
      EXPECT_EQ(json["process_effects_attested"], false);
    }
  }
}

TEST(AuditExport, ParseRefusesNonCanonicalAndOversizedText) {
  World w;
  const auto text = canonical(w.make_export(2).to_json());
  EXPECT_TRUE(v::parse_export(text));
  EXPECT_EQ(v::parse_export(text + " ").error(), "Audit verification failed: canonical_export.");
  auto extra = text;
  // Position 1 is just after the opening brace, so the text stays well-formed JSON with one
  // unknown member. The refusal has to name the schema rule, not the canonical one.
  extra.insert(1, "\"zz\":1,");
  EXPECT_EQ(v::parse_export(extra).error(), "Audit verification failed: export_schema.");
  auto reordered = *core::json::parse(text);
  // Relies on Value keeping insertion order: stream goes in first and the rest follow in their old
  // order, so the members and values are unchanged and key order alone breaks the rule.
  Value moved = Value::object();
  moved["stream"] = reordered["stream"];
  for (auto& [k, val] : reordered.items())
    if (k != "stream") moved[k] = val;
  EXPECT_EQ(v::parse_export(core::json::write(moved)).error(),
            "Audit verification failed: canonical_export.");
  // One byte over 8 * 1024 * 1024. Blanks alone are not JSON, so getting export_limit shows that
  // the size is judged before the content.
  EXPECT_EQ(v::parse_export(std::string(8'388'609, ' ')).error(),
            "Audit verification failed: export_limit.");
}

// One row per rule: the trail is rebuilt with one change and re-signed, so exactly that rule
// breaks.
TEST(AuditExport, TamperTable) {
  for (const auto& row : export_rows()) {
    World w;
    auto e = w.make_export(4);
    row.change(w, e);
    auto result = run(w, e);
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error(), row.expected) << row.name;
  }
}

TEST(AuditExport, DeviceStreamRules) {
  for (const auto& row : device_rows()) {
    World w;
    w.stream = v::Stream::device_observations;
    // The hook bends a record while the trail is being built, unlike TamperTable, which changes a
    // finished export.
    auto e = w.make_export(12, [&](std::uint64_t n, Value& r) { row.hook(w, n, r); });
    auto result = run(w, e);
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error(), row.expected) << row.name;
  }
}

// The running size of each journal group equals the length of its list's canonical text.
TEST(AuditExport, JournalGroupSizesMatchTheirCanonicalText) {
  World w;
  w.stream = v::Stream::device_observations;
  auto e = w.make_export(24);
  const auto history = *v::trust(e.trust_history, w.pins(), w.scope);
  const auto keys = v::trust_keys(w.pins(), history);
  v::JournalGroups groups;
  std::optional<std::string> previous;
  for (std::size_t i = 0; i < e.entries.size(); ++i) {
    // Entries have to go in order: each call takes the 1-based sequence and the digest of the
    // entry before it (none for the first), and groups carries over from call to call.
    ASSERT_TRUE(v::verify_entry(e.entries[i], w.scope, w.stream, i + 1, previous, e.exported_at,
                                keys, groups));
    previous = e.entries[i].digest;
    for (const auto& [key, group] : groups) {
      Value list = Value::array();
      for (const auto& item : group.items) list.push_back(item);
      // Compared after each entry, not just at the end, so a running size that drifts and later
      // recovers is still caught. The text length includes the list's brackets and commas.
      EXPECT_EQ(group.size, canonical(list).size());
    }
  }
  // Without this count the inner loop would also pass if no group were ever formed.
  EXPECT_EQ(groups.size(), 4u);
}

TEST(AuditExport, KeyWindowAndLifetimeBoundaries) {
  World w;
  const auto m = w.manifest();
  // Checkpoint issued at activates_at passes, at expires_at fails.
  for (auto [at, ok] : {std::pair{m.activates_at, true}, std::pair{m.expires_at - 1, true},
                        std::pair{m.expires_at, false}}) {
    auto e = w.make_export(0);
    // The export time moves along with the checkpoint, so that the key window is what decides the
    // case.
    e.exported_at = at;
    e.checkpoints[0] = w.sign(w.checkpoint(0, std::nullopt, e.trust_history, at));
    auto r = run(w, e);
    EXPECT_EQ(r.has_value(), ok) << at;
    if (!ok) { EXPECT_EQ(r.error(), "Audit verification failed: checkpoint_binding_or_key_window at receipt 0."); }
  }
  // Signed by manifest 1 exactly when manifest 2 activates.
  {
    auto e = w.make_export(0, {}, 2);
    auto m2 = *v::trust(e.trust_history, w.pins(), w.scope);
    // This checkpoint is built on manifest 1 alone although the export carries both. It is refused
    // at the very moment manifest 2 activates and accepted one unit earlier, so the older key's
    // turn ends just before that moment.
    auto c = w.checkpoint(0, std::nullopt, {e.trust_history[0]}, m2[1].manifest.activates_at);
    e.checkpoints = {w.sign(c)};
    EXPECT_EQ(run(w, e).error(),
              "Audit verification failed: checkpoint_binding_or_key_window at receipt 0.");
    c.issued_at -= 1;
    e.checkpoints = {w.sign(c)};
    EXPECT_TRUE(run(w, e));
  }
  for (auto [life, ok] : {std::pair{31'536'000ull, true}, std::pair{31'536'001ull, false}}) {
    auto mm = w.manifest();
    // The lifetime counts from issued_at, and the limit itself is still allowed. The checkpoint is
    // built over the trust history, so it is made anew after the manifest is replaced.
    mm.expires_at = mm.issued_at + life;
    auto e = w.make_export(0);
    e.trust_history = {w.sign(mm)};
    e.checkpoints = {w.sign(w.checkpoint(0, std::nullopt, e.trust_history, w.t0 + 100'000))};
    auto r = run(w, e);
    EXPECT_EQ(r.has_value(), ok) << life;
    if (!ok) { EXPECT_EQ(r.error(), "Audit verification failed: trust_rotation_or_scope."); }
  }
}

TEST(AuditExport, NewestCheckpointAndRotation) {
  World w;
  auto e = w.make_export(3, {}, 3);
  ASSERT_TRUE(run(w, e)) << run(w, e).error();
  // Equal sequence: the later issued_at wins; equal pairs, the later one in the list.
  auto first = e.checkpoints[0];
  auto c = *v::from_text<v::Checkpoint>(first.payload);
  c.issued_at -= 5;
  // The older checkpoint stands last. With issue times T and T - 5, taking the last in the list
  // would give T - 5, but the expected answer is T.
  e.checkpoints = {first, w.sign(c)};
  auto r = run(w, e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->checkpoint.issued_at, c.issued_at + 5);
}

TEST(AuditExport, WitnessCoverageAndRollback) {
  World w;
  auto older = w.make_export(3);
  auto verified = *run(w, older);
  auto witness = *v::make_witness(older, verified.checkpoint, w.t0 + 100'000);
  EXPECT_EQ(witness.source, "native_store");

  // The same trail grown: covered through 3.
  auto newer = w.make_export(5);
  newer.checkpoints.insert(newer.checkpoints.begin(), older.checkpoints[0]);
  auto r = run(w, newer, &witness);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->independently_witnessed_through, 3u);
  // Five entries less the three the witness covers leaves two.
  EXPECT_EQ(r->unwitnessed_entries, 2u);
  ASSERT_EQ(r->witnesses.size(), 1u);
  EXPECT_EQ(r->witnesses[0].observed_at, w.t0 + 100'000);

  // Truncated below the witness.
  EXPECT_EQ(run(w, w.make_export(2), &witness).error(),
            "Audit verification failed: witness_tail_missing at receipt 3.");
  // Entry 3 rewritten.
  auto rewritten = w.make_export(4, [](std::uint64_t n, Value& rr) {
    if (n == 3) rr["source"]["subject_digest"] = std::string(64, 'b');
  });
  EXPECT_EQ(run(w, rewritten, &witness).error(),
            "Audit verification failed: witness_head_replaced at receipt 3.");
  // A witness under a longer history than the export's.
  auto rotated = w.make_export(3, {}, 2);
  auto rv = *run(w, rotated);
  auto ahead = *v::make_witness(rotated, rv.checkpoint, rv.checkpoint.issued_at);
  // This export reaches past receipt 3, so a missing tail cannot be the reason; its shorter trust
  // history is.
  EXPECT_EQ(run(w, w.make_export(4), &ahead).error(),
            "Audit verification failed: witness_trust_rollback at receipt 3.");
  // Observed before its checkpoint.
  auto early = witness;
  early.observed_at = w.t0 + 99'999;
  EXPECT_EQ(run(w, newer, &early).error(), "Audit verification failed: witness_time at receipt 3.");
  auto foreign = witness;
  foreign.source = "elsewhere";
  EXPECT_EQ(run(w, newer, &foreign).error(), "Audit verification failed: witness_schema_or_scope.");
}

TEST(AuditExport, MakeWitnessClock) {
  World w;
  auto e = w.make_export(1);
  auto c = run(w, e)->checkpoint;
  EXPECT_TRUE(v::make_witness(e, c, c.issued_at));
  // A witness may be observed at the moment its checkpoint was issued, but not one unit before.
  EXPECT_EQ(v::make_witness(e, c, c.issued_at - 1).error(), "Audit verification failed: local_clock.");
  EXPECT_EQ(v::make_witness(e, c, v::kMaxSafe + 1).error(), "Audit verification failed: local_clock.");
  // The export has one entry, so no checkpoint in it has sequence 9. The clock value is valid
  // here, which leaves the reference as the reason for refusal.
  c.sequence = 9;
  EXPECT_EQ(v::make_witness(e, c, c.issued_at).error(),
            "Audit verification failed: checkpoint_reference.");
}

TEST(AuditExport, PinsAndStream) {
  World w;
  auto pins = w.pins();
  EXPECT_TRUE(v::validate_pins(pins));
  // The root key is well-formed but also listed as forbidden, which is a clash of purpose. The
  // malformed text below gets a different error.
  pins.forbidden_keys = {w.root.public_hex()};
  EXPECT_EQ(v::validate_pins(pins).error(), "Audit verification failed: wrong_key_purpose.");
  pins.forbidden_keys = {"ABC"};
  EXPECT_EQ(v::validate_pins(pins).error(), "Audit verification failed: invalid_pins_or_trust.");
  EXPECT_FALSE(v::from_text<v::Pins>("{}"));

  EXPECT_EQ(*v::read_stream(Value("device_observations")), v::Stream::device_observations);
  // A stream may be written as a plain string or as an object whose one key is the name and whose
  // value is null. Any other value there, such as 1, is refused, and so is different letter case.
  EXPECT_EQ(*v::read_stream(*core::json::parse(R"({"server_intents":null})")),
            v::Stream::server_intents);
  EXPECT_FALSE(v::read_stream(Value("Server_intents")));
  EXPECT_FALSE(v::read_stream(*core::json::parse(R"({"server_intents":1})")));
}

}  // namespace
