// The application's verifiers against tests/service/audit_verify.js, a verifier written apart
// from them: on every trail of the tables below both must give the same `Verified` record or the
// same sentence, and that sentence must be the one the row names. The service's verifier leaves
// out the journal-order rule, so on rows of that rule only the application is held to the row.
#include <gtest/gtest.h>

#include "audit/tamper_rows.h"
#include "support/node.h"
#include "support/temp_dir.h"

namespace {

using namespace audit_world;

constexpr std::string_view kOk = "ok";

// One case with all that a check needs except the scope, which check_all takes from the world it
// is given. Trails built by other worlds therefore rely on the same scope in each World. Text and
// pins are copies, so the world that built them may be gone by then.
struct Trail {
  std::string name;
  bool archive = false;
  std::string text;
  v::Stream stream = v::Stream::server_intents;
  v::Pins pins;
  std::optional<v::Witness> witness;
  std::string expected;  // kOk or the exact sentence
  bool journal_rule = false;
};

Value pins_json(const v::Pins& pins) {
  Value roots = Value::object();
  for (const auto& [id, key] : pins.roots) roots[id] = key;
  Value forbidden = Value::array();
  for (const auto& key : pins.forbidden_keys) forbidden.push_back(key);
  return Value{{"purpose", pins.purpose}, {"roots", roots}, {"forbidden_keys", forbidden}};
}

// The application's answer: the `Verified` record or the sentence.
core::Result<Value> ours(const Trail& t, const World& w) {
  const v::Witness* witness = t.witness ? &*t.witness : nullptr;
  if (t.archive) {
    auto r = QS_TRY(a::verify_text(t.text, t.pins, w.scope, t.stream, witness,
                                   [] { return core::Status{}; }));
    return r.verified.to_json();
  }
  // An export takes two steps, parsing and verifying, and QS_TRY returns the first refusal, so
  // text errors such as export_limit win over rule errors.
  auto e = QS_TRY(v::parse_export(t.text));
  return QS_TRY(v::verify(e, t.pins, w.scope, t.stream, witness)).to_json();
}

// Runs the Node verifier once for the whole table: texts go to numbered files, requests to one
// line each, and answer i belongs to trail i. The application then checks the same texts in this
// process.
void check_all(const std::vector<Trail>& trails, const World& w) {
  test_support::TempDir tmp;
  std::string input;
  for (std::size_t i = 0; i < trails.size(); ++i) {
    const auto& t = trails[i];
    const auto path = tmp / std::to_string(i);
    // Passing a path keeps the request line short even for a text of 67,108,865 bytes, and gives
    // both verifiers the same bytes.
    test_support::write_file(path, t.text);
    Value request{{"op", t.archive ? "archive" : "export"},
                  {"path", path},
                  {"pins", pins_json(t.pins)},
                  {"scope", Value{{"tenant_id", w.scope.tenant_id},
                                  {"workspace_id", w.scope.workspace_id}}},
                  {"stream", std::string(v::stream_name(t.stream))}};
    if (t.witness) request["witness"] = t.witness->to_json();
    input += core::json::write(request) + "\n";
  }
  auto output = test_support::run_node(test_support::service_script("audit_verify.js"), input);
  ASSERT_TRUE(output) << output.error();
  std::vector<Value> answers;
  std::size_t start = 0;
  // Takes only lines that end in a line feed, so an answer cut off at the end is not counted. The
  // size check below then stops the test before answers[i] could be read out of range.
  for (std::size_t end; (end = output->find('\n', start)) != std::string::npos; start = end + 1)
    answers.push_back(core::json::parse(output->substr(start, end - start)).value());
  ASSERT_EQ(answers.size(), trails.size());

  for (std::size_t i = 0; i < trails.size(); ++i) {
    const auto& t = trails[i];
    const auto& theirs = answers[i];
    ASSERT_FALSE(theirs.contains("fault")) << t.name << ": " << core::json::write(theirs);
    const auto mine = ours(t, w);
    const std::string my_word = mine ? std::string(kOk) : mine.error();
    EXPECT_EQ(my_word, t.expected) << t.name;
    // Left before the other verifier's word is read, so its answer to such a row is neither
    // compared nor required to be a refusal.
    if (t.journal_rule) continue;
    const std::string their_word =
        theirs["ok"].get<bool>() ? std::string(kOk) : theirs["error"].get<std::string>();
    EXPECT_EQ(their_word, t.expected) << t.name << " (audit_verify.js)";
    if (mine && theirs["ok"].get<bool>()) {
      EXPECT_EQ(canonical(*mine), canonical(theirs["verified"])) << t.name;
    }
  }
}

// Writes the text at once, in canonical form, and takes stream and pins from w as they are now.
// Later changes to e or w do not reach the trail, which lets a test change one export step by step
// and add a trail after each.
Trail export_trail(const World& w, std::string name, const v::Export& e, std::string expected,
                   std::optional<v::Witness> witness = std::nullopt) {
  return {.name = std::move(name), .text = canonical(e.to_json()), .stream = w.stream,
          .pins = w.pins(), .witness = std::move(witness), .expected = std::move(expected)};
}
Trail archive_trail(const World& w, std::string name, std::string text, std::string expected,
                    std::optional<v::Witness> witness = std::nullopt) {
  return {.name = std::move(name), .archive = true, .text = std::move(text), .stream = w.stream,
          .pins = w.pins(), .witness = std::move(witness), .expected = std::move(expected)};
}

std::string failed(std::string_view code) {
  return "Audit verification failed: " + std::string(code) + ".";
}
// For rules that name a receipt. Zero is written out too, so archive_snapshot_or_schema with 0
// ends in "at receipt 0." and differs from the sentence without a number.
std::string failed(std::string_view code, std::uint64_t n) {
  return "Audit verification failed: " + std::string(code) + " at receipt " + std::to_string(n) +
         ".";
}

// Trails of every stream that verify: empty, one entry, rotations, a witness; exports and
// archives.
TEST(AuditCrossImplementation, AcceptedTrailsOfEveryStream) {
  std::vector<Trail> trails;
  World base;
  for (auto stream : {v::Stream::server_intents, v::Stream::device_observations,
                      v::Stream::runbook_device_observations}) {
    World w;
    w.stream = stream;
    const std::string name(v::stream_name(stream));
    for (std::size_t count : {0u, 1u, 13u})
      trails.push_back(export_trail(w, name + " export " + std::to_string(count),
                                    w.make_export(count), std::string(kOk)));
    // The last argument counts the manifests: 4 are the first one and three rotations.
    trails.push_back(export_trail(w, name + " export after three rotations",
                                  w.make_export(7, {}, 4), std::string(kOk)));
    for (std::size_t count : {0u, 1u, 129u})
      trails.push_back(archive_trail(w, name + " archive " + std::to_string(count),
                                     w.make_archive(count).text(), std::string(kOk)));
    trails.push_back(archive_trail(w, name + " archive after three rotations",
                                   w.make_archive(300, 128, {}, 4).text(), std::string(kOk)));
    // A witness of the first 5 entries covers them in a longer trail.
    auto older = w.make_export(5);
    auto checked = v::verify(older, w.pins(), w.scope, stream, nullptr);
    ASSERT_TRUE(checked) << checked.error();
    auto witness = *v::make_witness(older, checked->checkpoint, checked->checkpoint.issued_at);
    auto newer = w.make_export(9);
    // The older checkpoint goes in front, so the longer export holds both the one the witness saw
    // and its own, oldest first. The first 5 entries are the same in both, as one world made them.
    newer.checkpoints.insert(newer.checkpoints.begin(), older.checkpoints[0]);
    trails.push_back(export_trail(w, name + " export over a witness", newer, std::string(kOk), witness));
    trails.push_back(archive_trail(w, name + " archive over a witness", w.make_archive(9).text(),
                                   std::string(kOk), witness));
  }
  // The largest export, and the largest archive (in full pages).
  trails.push_back(export_trail(base, "2,048 entries", base.make_export(2'048), std::string(kOk)));
  trails.push_back(archive_trail(base, "65,536 entries", base.make_archive(65'536).text(),
                                 std::string(kOk)));
  check_all(trails, base);
}

// One row per code of export verification: the shared tamper tables plus the rules they leave
// out (text limits, pins, payloads, witnesses, the runbook binding).
TEST(AuditCrossImplementation, ExportTamperTable) {
  std::vector<Trail> trails;
  World base;
  for (const auto& row : export_rows()) {
    World w;
    auto e = w.make_export(4);
    row.change(w, e);
    trails.push_back(export_trail(w, row.name, e, row.expected));
  }
  for (const auto& row : device_rows()) {
    World w;
    w.stream = v::Stream::device_observations;
    // Device rows act while the trail is built, not afterwards, so the entries after a changed
    // receipt are chained over the changed one.
    auto e = w.make_export(12, [&](std::uint64_t n, Value& r) { row.hook(w, n, r); });
    auto t = export_trail(w, std::string("device: ") + row.name, e, row.expected);
    // Taken from the wording of the expected sentence: if that code is renamed, the flag goes
    // false and the other verifier is held to a rule it does not have.
    t.journal_rule = row.expected.find("device_order_or_metadata") != std::string::npos;
    trails.push_back(std::move(t));
  }

  const auto four = canonical(base.make_export(4).to_json());
  // Borrows an empty export for the stream, pins and sentence, then replaces its text. It suits
  // rows that must not go through canonical(), which would put the text right again.
  auto text_row = [&](std::string name, std::string text, std::string expected) {
    Trail t = export_trail(base, std::move(name), base.make_export(0), std::move(expected));
    t.text = std::move(text);
    trails.push_back(std::move(t));
  };
  text_row("8,388,609 bytes", std::string(8'388'609, ' '), failed("export_limit"));
  text_row("not an export", "{\"schema_version\":1}", failed("export_schema"));
  text_row("trailing space", four + " ", failed("canonical_export"));
  {
    // The same members and values with stream moved to the front: the content is valid and only
    // the order is wrong. The row relies on Value writing members in the order they were added.
    auto moved = *core::json::parse(four);
    Value reordered = Value::object();
    reordered["stream"] = moved["stream"];
    for (auto& [k, val] : moved.items())
      if (k != "stream") reordered[k] = val;
    text_row("keys out of order", core::json::write(reordered), failed("canonical_export"));
  }
  {
    auto t = export_trail(base, "pins of another purpose", base.make_export(1), failed("invalid_pins_or_trust"));
    t.pins.purpose = "policy";
    trails.push_back(t);
    auto f = export_trail(base, "root forbidden", base.make_export(1), failed("wrong_key_purpose"));
    f.pins.forbidden_keys = {base.root.public_hex()};
    trails.push_back(f);
  }
  {
    auto e = base.make_export(1);
    // Signed by the pinned root, so the signature holds and the refusal has to come from the
    // payload, which has only its kind.
    e.trust_history[0] = base.root.sign_payload(v::kTrustDomain, R"({"kind":"audit_checkpoint_trust"})");
    trails.push_back(export_trail(base, "manifest payload unreadable", e, failed("invalid_payload")));
  }
  {
    auto e = base.make_export(3);
    e.entries[1].receipt = Value(7);
    trails.push_back(export_trail(base, "receipt not an object", e, failed("receipt_schema")));
  }
  {
    auto e = base.make_export(3);
    e.scope.workspace_id = "elsewhere";
    trails.push_back(export_trail(base, "export of another workspace", e, failed("export_schema_or_scope")));
  }
  {
    World w;
    w.stream = v::Stream::runbook_device_observations;
    auto e = w.make_export(8, [&](std::uint64_t n, Value& r) {
      if (n == 4) {
        r["source"]["runbook"]["device_public_hex"] = std::string(64, '7');
        // Sealed again after the change, so that the row reaches the device binding rule and does
        // not stop at a stale seal.
        w.seal_device(r);
      }
    });
    Trail t = export_trail(w, "runbook context names another device", e, failed("device_binding", 4));
    trails.push_back(t);
  }
  // Witness rules.
  {
    auto older = base.make_export(3);
    // The witness made from this checkpoint stands at receipt 3. A trail of 2 ends before it, and
    // a trail of 4 covers it unless entry 3 itself was changed.
    auto c = v::verify(older, base.pins(), base.scope, base.stream, nullptr)->checkpoint;
    auto witness = *v::make_witness(older, c, c.issued_at);
    trails.push_back(export_trail(base, "witness ahead of the trail", base.make_export(2),
                                  failed("witness_tail_missing", 3), witness));
    auto rewritten = base.make_export(4, [](std::uint64_t n, Value& r) {
      if (n == 3) r["source"]["subject_digest"] = std::string(64, 'b');
    });
    trails.push_back(export_trail(base, "witnessed entry rewritten", rewritten,
                                  failed("witness_head_replaced", 3), witness));
    auto early = witness;
    early.observed_at = c.issued_at - 1;
    trails.push_back(export_trail(base, "witness observed before its checkpoint",
                                  base.make_export(4), failed("witness_time", 3), early));
    auto foreign = witness;
    foreign.kind = "audit_witness";
    trails.push_back(export_trail(base, "witness of another kind", base.make_export(4),
                                  failed("witness_schema_or_scope"), foreign));
    // Two manifests in the witness against one in the trail: accepting it would take the key
    // history backwards.
    auto rotated = base.make_export(3, {}, 2);
    auto rc = v::verify(rotated, base.pins(), base.scope, base.stream, nullptr)->checkpoint;
    auto ahead = *v::make_witness(rotated, rc, rc.issued_at);
    trails.push_back(export_trail(base, "witness under a longer history", base.make_export(4),
                                  failed("witness_trust_rollback", 3), ahead));
    // The export's newest checkpoint is older than the witnessed one.
    auto later = base.make_export(3);
    auto lc = v::verify(later, base.pins(), base.scope, base.stream, nullptr)->checkpoint;
    // The newer time has to be signed again, and exported_at moves along with it. The trail of 4
    // entries is longer than the witnessed 3, yet its checkpoint is older by time, and that is
    // what refuses it.
    lc.issued_at += 50;
    later.exported_at = lc.issued_at;
    later.checkpoints = {base.sign(lc)};
    auto late_witness = *v::make_witness(later, lc, lc.issued_at);
    trails.push_back(export_trail(base, "trail older than its witness", base.make_export(4),
                                  failed("witness_time", 3), late_witness));
  }
  check_all(trails, base);
}

// Key windows, manifest lifetimes and entry counts at their edges.
TEST(AuditCrossImplementation, Boundaries) {
  std::vector<Trail> trails;
  World w;
  const auto m = w.manifest();
  // The key window includes activates_at and excludes expires_at: both ends are tried with the
  // value just inside and the value just outside.
  for (auto [at, expected] :
       {std::pair{m.activates_at, std::string(kOk)}, std::pair{m.expires_at - 1, std::string(kOk)},
        std::pair{m.expires_at, failed("checkpoint_binding_or_key_window", 0)},
        std::pair{m.activates_at - 1, failed("checkpoint_binding_or_key_window", 0)}}) {
    auto e = w.make_export(0);
    e.exported_at = at;
    e.checkpoints[0] = w.sign(w.checkpoint(0, std::nullopt, e.trust_history, at));
    trails.push_back(export_trail(w, "checkpoint at " + std::to_string(at), e, expected));
  }
  {
    auto e = w.make_export(0, {}, 2);
    // The checkpoint names the history as it was before the rotation. At the second manifest's
    // activation time that history is out of date, and one less is still in time.
    const auto next = v::trust(e.trust_history, w.pins(), w.scope).value()[1].manifest.activates_at;
    auto c = w.checkpoint(0, std::nullopt, {e.trust_history[0]}, next);
    e.checkpoints = {w.sign(c)};
    trails.push_back(export_trail(w, "old key at the next activation", e,
                                  failed("checkpoint_binding_or_key_window", 0)));
    c.issued_at -= 1;
    e.checkpoints = {w.sign(c)};
    trails.push_back(export_trail(w, "old key just before the next activation", e, std::string(kOk)));
  }
  for (auto [life, expected] : {std::pair{31'536'000ull, std::string(kOk)},
                                std::pair{31'536'001ull, failed("trust_rotation_or_scope")}}) {
    auto mm = w.manifest();
    // A lifetime of 31,536,000 is the longest accepted. The manifest is signed first and the
    // checkpoint after it, since the checkpoint is built from the history that holds the manifest.
    mm.expires_at = mm.issued_at + life;
    auto e = w.make_export(0);
    e.trust_history = {w.sign(mm)};
    e.checkpoints = {w.sign(w.checkpoint(0, std::nullopt, e.trust_history, w.t0 + 100'000))};
    trails.push_back(export_trail(w, "lifetime " + std::to_string(life), e, expected));
  }
  {
    auto e = w.make_export(2'048);
    trails.push_back(export_trail(w, "2,048 entries", e, std::string(kOk)));
    auto more = w.make_export(2'049);
    trails.push_back(export_trail(w, "2,049 entries", more, failed("export_schema_or_scope")));
  }
  check_all(trails, w);
}

// One row per code of the paged archive verifier that an archive text can reach.
TEST(AuditCrossImplementation, ArchiveTamperTable) {
  std::vector<Trail> trails;
  World w;
  auto row = [&](std::string name, std::string text, std::string expected,
                 std::optional<v::Witness> witness = std::nullopt) {
    trails.push_back(archive_trail(w, std::move(name), std::move(text), std::move(expected),
                                   std::move(witness)));
  };
  const auto good = w.make_archive(300);
  const auto text = good.text();
  // first_line is where the first page begins and second_line where the second does, each just
  // past a line feed. Rows below cut there to put damage on a frame boundary; second_line - 1 is
  // the line feed that ends the first page.
  const auto first_line = text.find('\n') + 1;
  const auto second_line = text.find('\n', first_line) + 1;

  row("empty text", "", failed("archive_total_or_framing"));
  row("no final line feed", text.substr(0, text.size() - 1), failed("archive_total_or_framing"));
  // 67,108,864 spaces and a line feed come to 67,108,865 bytes, one over the total, so the answer
  // is about the whole text and not about its over-long frame.
  row("67,108,865 bytes", std::string(67'108'864, ' ') + "\n", failed("archive_total_or_framing"));
  row("empty line between pages",
      text.substr(0, second_line) + "\n" + text.substr(second_line), failed("archive_frame_schema"));
  row("frame of 2,097,153 bytes", text.substr(0, first_line) + std::string(2'097'153, 'x') + "\n",
      failed("archive_frame_limit"));
  row("trailing space in a frame",
      text.substr(0, second_line - 1) + " " + text.substr(second_line - 1), failed("canonical_archive"));
  {
    auto a = good;
    a.snapshot.page_size = 64;
    // Without resealing, the pages would still name the old snapshot; with it, the snapshot's own
    // content is what is left to refuse.
    a.reseal();
    row("page size 64", a.text(), failed("archive_scope_or_schema"));
    a = good;
    a.snapshot.completeness_attested = true;
    a.reseal();
    row("completeness attested", a.text(), failed("archive_scope_or_schema"));
  }
  {
    // 65,536 is allowed, so the verifier goes on and misses receipt 1, as the text has no entries.
    // 65,537 is refused on the snapshot alone.
    for (auto [count, expected] :
         {std::pair{65'536ull, failed("archive_tail_missing", 1)},
          std::pair{65'537ull, failed("archive_entry_limit", 65'537)}}) {
      auto a = w.make_archive(0);
      a.snapshot.checkpoint = w.sign(w.checkpoint(count, std::string(64, 'a'), a.snapshot.trust_history,
                                                  w.t0 + 100'000));
      a.reseal();
      row("snapshot over " + std::to_string(count), a.text(), expected);
    }
  }
  for (auto [size, expected] : {std::pair{128u, std::string(kOk)},
                                std::pair{129u, failed("archive_snapshot_or_schema", 0)}}) {
    row(std::to_string(size) + " per page", w.make_archive(300, size).text(), expected);
  }
  {
    auto a = good;
    // The first page is in, so the position is 128. Snapshot and schema refusals name that number,
    // while page order refusals name 129, the entry that was due.
    a.pages[1].entries.clear();
    row("page without entries", a.text(), failed("archive_snapshot_or_schema", 128));
    a = good;
    a.pages[1].snapshot_digest = std::string(64, '0');
    row("page of another snapshot", a.text(), failed("archive_snapshot_or_schema", 128));
    a = good;
    a.pages.erase(a.pages.begin() + 1);
    row("page skipped", a.text(), failed("archive_page_order", 129));
    a = good;
    a.pages.insert(a.pages.begin() + 1, a.pages[0]);
    row("page repeated", a.text(), failed("archive_page_order", 129));
    a = good;
    a.pages[1].previous_hash = std::string(64, '0');
    row("page previous hash", a.text(), failed("archive_page_order", 129));
    a = good;
    a.pages.pop_back();
    row("last page missing", a.text(), failed("archive_tail_missing", 257));
  }
  {
    // The snapshot stops at 130 while the pages carry 131.
    auto a = w.make_archive(131);
    // The second page starts at receipt 129, so its entry at index 1 is receipt 130. The
    // checkpoint is signed over that true head, which leaves the surplus entry 131 as the thing to
    // refuse. The sentence names 129, the first receipt of the page, not 131.
    const auto head = a.pages[1].entries[1].digest;
    a.snapshot.checkpoint = w.sign(w.checkpoint(130, head, a.snapshot.trust_history, w.t0 + 100'000));
    a.reseal();
    row("page beyond the checkpoint", a.text(), failed("archive_extra_tail", 129));
    // The checkpoint names a head the last entry does not have.
    auto b = w.make_archive(131);
    // Here the count is right and the head is made up, so the pages pass and the comparison at the
    // end fails.
    b.snapshot.checkpoint =
        w.sign(w.checkpoint(131, std::string(64, 'd'), b.snapshot.trust_history, w.t0 + 100'000));
    b.reseal();
    row("checkpoint head", b.text(), failed("checkpoint_head", 131));
  }
  {
    // The page rules hold, so the refusal comes from the entry itself and names 200, not the start
    // of its page at 129.
    auto a = w.make_archive(300, 128, [](std::uint64_t n, Value& r) {
      if (n == 200) r["received_at"] = 1;
    });
    row("entry rule inside a page", a.text(), failed("intent_binding", 200));
  }
  {
    auto older = w.make_archive(100);
    auto result = a::verify_text(older.text(), w.pins(), w.scope, w.stream, nullptr,
                                 [] { return core::Status{}; });
    ASSERT_TRUE(result) << result.error();
    // The witness stands at receipt 100, inside the first page of 128, so its head has to be
    // checked in the middle of a page.
    auto witness = *a::make_witness(older.snapshot, result->verified.checkpoint,
                                    result->verified.checkpoint.issued_at);
    row("witness covered", w.make_archive(300).text(), std::string(kOk), witness);
    row("witness ahead", w.make_archive(50).text(), failed("witness_tail_missing", 100), witness);
    auto rewritten = w.make_archive(300, 128, [](std::uint64_t n, Value& r) {
      if (n == 100) r["source"]["subject_digest"] = std::string(64, 'b');
    });
    row("witnessed entry rewritten", rewritten.text(), failed("witness_head_replaced", 100), witness);
    auto rotated = w.make_archive(100, 128, {}, 2);
    auto rr = a::verify_text(rotated.text(), w.pins(), w.scope, w.stream, nullptr,
                             [] { return core::Status{}; });
    ASSERT_TRUE(rr) << rr.error();
    auto ahead = *a::make_witness(rotated.snapshot, rr->verified.checkpoint,
                                  rr->verified.checkpoint.issued_at);
    row("witness under a longer history", w.make_archive(300).text(),
        failed("witness_trust_rollback", 100), ahead);
  }
  check_all(trails, w);
}

}  // namespace
