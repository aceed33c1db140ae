/*
 * Checks the paged archive verifier by two routes: pages pushed one at a time into a verifier, and
 * a whole archive text read in one call. A World builds a signed snapshot and its pages, a test
 * may alter them, and the verifier must then return a record or one exact sentence. Stream, scope
 * and pins come from that World on both sides, so a test that wants another stream sets it before
 * building the archive. The receipt number in a sentence depends on the rule: page order names the
 * next entry expected, a wrong snapshot digest names the position already reached.
 */
#include <gtest/gtest.h>

#include "audit/terminal_audit_archive.h"
#include "audit/trail_world.h"

namespace {

using namespace audit_world;

core::Status always() { return {}; }

// Returns only the verified record; a refusal passes through QS_TRY as the error. The
// still-current check is set to succeed, so a result here depends on the text, the world and the
// witness alone.
core::Result<v::Verified> run_text(const World& w, const std::string& text,
                                   const v::Witness* witness = nullptr) {
  auto r = QS_TRY(a::verify_text(text, w.pins(), w.scope, w.stream, witness, always));
  return r.verified;
}

TEST(AuditArchive, VerifiesFetchedPagesAndText) {
  for (auto stream : {v::Stream::server_intents, v::Stream::device_observations}) {
    for (std::size_t count : {0u, 1u, 128u, 300u}) {
      World w;
      w.stream = stream;
      auto archive = w.make_archive(count);
      auto verifier = *a::Verifier::create(archive.snapshot, w.pins(), w.scope, w.stream, nullptr);
      for (const auto& page : archive.pages) {
        const auto body = verifier.request();
        EXPECT_EQ(body["after_sequence"], verifier.position());
        EXPECT_EQ(body, verifier.request());
        ASSERT_TRUE(verifier.push(page)) << count;
      }
      auto verified = verifier.finish();
      ASSERT_TRUE(verified) << verified.error();
      EXPECT_EQ(verified->unwitnessed_entries, count);
      EXPECT_EQ(verifier.total_bytes(), archive.text().size());
      auto from_text = run_text(w, archive.text());
      ASSERT_TRUE(from_text) << from_text.error();
      EXPECT_EQ(from_text->to_json(), verified->to_json());
    }
  }
}

TEST(AuditArchive, EntryLimitBoundary) {
  World w;
  // create() judges the count in the signed checkpoint before a page is pushed, so the made-up
  // head hash is not compared with an entry. 65,536 passes and 65,537 is refused, with the count
  // itself as the receipt number.
  for (auto [sequence, ok] : {std::pair{65'536ull, true}, std::pair{65'537ull, false}}) {
    auto archive = w.make_archive(0);
    archive.snapshot.checkpoint = w.sign(
        w.checkpoint(sequence, std::string(64, 'a'), archive.snapshot.trust_history, w.t0 + 100'000));
    auto r = a::Verifier::create(archive.snapshot, w.pins(), w.scope, w.stream, nullptr);
    EXPECT_EQ(r.has_value(), ok);
    if (!ok) { EXPECT_EQ(r.error(), "Audit verification failed: archive_entry_limit at receipt 65537."); }
  }
}

TEST(AuditArchive, FullSizeArchive) {
  World w;
  auto archive = w.make_archive(65'536);
  auto r = run_text(w, archive.text());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->checkpoint.sequence, 65'536u);
}

TEST(AuditArchive, RefusalTable) {
  struct Row {
    const char* name;
    std::function<std::string(World&, World::Archive&)> text;
    std::string expected;
  };
  // Writes the stored snapshot text and then the pages from first_page on, so lines(ar, 1) leaves
  // out entries 1 to 100 and the verifier is still waiting for receipt 1.
  auto lines = [](const World::Archive& ar, std::size_t first_page) {
    std::string out = ar.snapshot_text + "\n";
    for (std::size_t i = first_page; i < ar.pages.size(); ++i)
      out += canonical(ar.pages[i].to_json()) + "\n";
    return out;
  };
  const std::vector<Row> rows = {
      {"no final line feed", [](World&, World::Archive& ar) {
         auto t = ar.text(); t.pop_back(); return t; },
       "Audit verification failed: archive_total_or_framing."},
      {"empty", [](World&, World::Archive&) { return std::string(); },
       "Audit verification failed: archive_total_or_framing."},
      {"empty line", [](World&, World::Archive& ar) {
         return ar.snapshot_text + "\n\n" + canonical(ar.pages[0].to_json()) + "\n"; },
       "Audit verification failed: archive_frame_schema."},
      {"trailing space", [](World&, World::Archive& ar) { return ar.snapshot_text + " \n"; },
       "Audit verification failed: canonical_archive."},
      {"frame too long", [](World&, World::Archive&) { return std::string(2'097'153, 'x') + "\n"; },
       "Audit verification failed: archive_frame_limit."},
      {"missing previous_hash key", [](World&, World::Archive& ar) {
         auto page = ar.pages[0].to_json();
         page.erase("previous_hash");
         return ar.snapshot_text + "\n" + canonical(page) + "\n"; },
       "Audit verification failed: canonical_archive."},
      {"page size 64", [](World&, World::Archive& ar) {
         ar.snapshot.page_size = 64;
         return canonical(ar.snapshot.to_json()) + "\n"; },
       "Audit verification failed: archive_scope_or_schema."},
      {"skipped page", [&](World&, World::Archive& ar) { return lines(ar, 1); },
       "Audit verification failed: archive_page_order at receipt 1."},
      {"repeated page", [](World&, World::Archive& ar) {
         return ar.text() + canonical(ar.pages[0].to_json()) + "\n"; },
       "Audit verification failed: archive_page_order at receipt 201."},
      {"previous hash", [](World&, World::Archive& ar) {
         ar.pages[1].previous_hash = std::string(64, 'f'); return ar.text(); },
       "Audit verification failed: archive_page_order at receipt 101."},
      {"tail missing", [](World&, World::Archive& ar) {
         ar.pages.pop_back(); return ar.text(); },
       "Audit verification failed: archive_tail_missing at receipt 101."},
      {"other snapshot", [](World&, World::Archive& ar) {
         ar.pages[0].snapshot_digest = std::string(64, '0'); return ar.text(); },
       "Audit verification failed: archive_snapshot_or_schema at receipt 0."},
      {"page of 129", [](World& w, World::Archive& ar) {
         auto big = w.make_archive(200, 129);
         ar.pages = big.pages;
         return ar.text(); },
       "Audit verification failed: archive_snapshot_or_schema at receipt 0."},
      {"beyond the checkpoint", [](World& w, World::Archive& ar) {
         auto longer = w.make_archive(201, 100);
         ar.pages = longer.pages;
         // The borrowed pages must name this archive's snapshot, or the digest check would refuse
         // them first. They hold 100, 100 and 1 entries, so the third goes past the signed 200.
         for (auto& p : ar.pages) p.snapshot_digest = v::text_hash(ar.snapshot_text);
         return ar.text(); },
       "Audit verification failed: archive_extra_tail at receipt 201."},
      {"entry rewritten", [](World& w, World::Archive& ar) {
         // The hook changes entry 150 while the trail is built, so the entries after it chain
         // correctly over the changed one. The pages agree with each other, and only the head
         // signed at 200 gives the change away.
         auto other = w.make_archive(200, 100, [](std::uint64_t n, Value& r) {
           if (n == 150) r["source"]["subject_digest"] = std::string(64, 'c');
         });
         for (auto& p : other.pages) p.snapshot_digest = v::text_hash(ar.snapshot_text);
         ar.pages = other.pages;
         return ar.text(); },
       "Audit verification failed: checkpoint_head at receipt 200."},
  };
  for (const auto& row : rows) {
    World w;
    auto archive = w.make_archive(200, 100);
    const auto text = row.text(w, archive);
    auto r = run_text(w, text);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error(), row.expected) << row.name;
  }
}

TEST(AuditArchive, PageOf128PassesAndFailedVerifierStaysInvalid) {
  World w;
  auto archive = w.make_archive(256, 128);
  auto verifier = *a::Verifier::create(archive.snapshot, w.pins(), w.scope, w.stream, nullptr);
  // An intact page, wrong only in its turn: it starts at 129 while the verifier expects 1. After
  // that refusal even the right page gets archive_invalidated, and the number stays 0 because
  // nothing was accepted.
  auto wrong = archive.pages[1];
  EXPECT_EQ(verifier.push(wrong).error(), "Audit verification failed: archive_page_order at receipt 1.");
  EXPECT_EQ(verifier.push(archive.pages[0]).error(),
            "Audit verification failed: archive_invalidated at receipt 0.");
  EXPECT_EQ(verifier.finish().error(), "Audit verification failed: archive_invalidated at receipt 0.");

  auto fresh = *a::Verifier::create(archive.snapshot, w.pins(), w.scope, w.stream, nullptr);
  ASSERT_TRUE(fresh.push(archive.pages[0]));
  ASSERT_TRUE(fresh.push(archive.pages[1]));
  ASSERT_TRUE(fresh.finish());
  // A successful finish also closes the verifier, so the verdict can be taken once.
  EXPECT_EQ(fresh.finish().error(), "Audit verification failed: archive_invalidated at receipt 256.");
}

// The byte total counts every frame with its line feed; the page that would carry it past
// 67,108,864 bytes is refused before its entries are looked at.
TEST(AuditArchive, TotalBytesLimit) {
  World w;
  auto archive = w.make_archive(256, 128);
  auto verifier = *a::Verifier::create(archive.snapshot, w.pins(), w.scope, w.stream, nullptr);
  const std::size_t first = verifier.total_bytes();
  EXPECT_EQ(first, archive.snapshot_text.size() + 1);
  ASSERT_TRUE(verifier.push(archive.pages[0]));
  EXPECT_EQ(verifier.total_bytes(), first + canonical(archive.pages[0].to_json()).size() + 1);
  // The second argument of push gives the frame's length without its line feed. For at_limit,
  // 67,108,864 - first - 1 plus one line feed on top of first lands exactly on the limit and
  // passes. room leaves no byte for the line feed, so that push would reach 67,108,865.
  const std::size_t room = 67'108'864 - verifier.total_bytes();
  auto at_limit = *a::Verifier::create(archive.snapshot, w.pins(), w.scope, w.stream, nullptr);
  ASSERT_TRUE(at_limit.push(archive.pages[0], 67'108'864 - first - 1));
  EXPECT_EQ(at_limit.total_bytes(), 67'108'864u);
  EXPECT_EQ(verifier.push(archive.pages[1], room).error(),
            "Audit verification failed: archive_frame_or_total_limit at receipt 128.");
}

// The journal groups of a device archive are held to 8,388,608 canonical bytes: the entry that
// would carry them past it is refused, and the running size stops just below.
TEST(AuditArchive, DeviceGroupLimit) {
  World w;
  w.stream = v::Stream::device_observations;
  auto archive = w.make_archive(12'000);
  auto verifier = *a::Verifier::create(archive.snapshot, w.pins(), w.scope, w.stream, nullptr);
  core::Status last;
  for (const auto& page : archive.pages) {
    last = verifier.push(page);
    if (!last) break;
  }
  ASSERT_FALSE(last);
  // The failing receipt depends on how large the entries are, so it is read from the verifier: the
  // one after the last accepted position.
  EXPECT_EQ(last.error(), "Audit verification failed: archive_device_state_limit at receipt " +
                              std::to_string(verifier.position() + 1) + ".");
  std::size_t held = 0;
  // The group sizes add up to more than the limit while group_bytes() does not pass it, so after a
  // refusal the two totals differ and group_bytes() is the one that keeps the bound.
  for (const auto& [key, group] : verifier.groups()) held += group.size;
  EXPECT_GT(held, 8'388'608u);
  EXPECT_LE(verifier.group_bytes(), 8'388'608u);
}

TEST(AuditArchive, WitnessAndMakeWitness) {
  World w;
  auto first = w.make_archive(100);
  auto r = *a::verify_text(first.text(), w.pins(), w.scope, w.stream, nullptr, always);
  auto c = r.verified.checkpoint;
  // The local clock may equal the checkpoint's issue time but not precede it.
  EXPECT_TRUE(a::make_witness(first.snapshot, c, c.issued_at));
  EXPECT_EQ(a::make_witness(first.snapshot, c, c.issued_at - 1).error(),
            "Audit verification failed: local_clock_or_checkpoint_reference.");
  auto witness = *a::make_witness(first.snapshot, c, c.issued_at);

  // The same world builds the same first 100 entries, which is what lets the witness cover them:
  // 300 - 100 leaves 200 unwitnessed. A trail of 50 ends before the witnessed head, and a change
  // to entry 100 replaces it.
  auto later = w.make_archive(300);
  auto covered = run_text(w, later.text(), &witness);
  ASSERT_TRUE(covered) << covered.error();
  EXPECT_EQ(covered->independently_witnessed_through, 100u);
  EXPECT_EQ(covered->unwitnessed_entries, 200u);

  EXPECT_EQ(run_text(w, w.make_archive(50).text(), &witness).error(),
            "Audit verification failed: witness_tail_missing at receipt 100.");
  auto rewritten = w.make_archive(300, 128, [](std::uint64_t n, Value& rr) {
    if (n == 100) rr["source"]["subject_digest"] = std::string(64, 'c');
  });
  EXPECT_EQ(run_text(w, rewritten.text(), &witness).error(),
            "Audit verification failed: witness_head_replaced at receipt 100.");
}

// Three pages and the snapshot make four frames, so a failure on the third call comes before the
// text is used up. No further call follows, and the callback's sentence is returned unchanged,
// without the verification prefix.
TEST(AuditArchive, StillCurrentCheckRunsBetweenFrames) {
  World w;
  auto archive = w.make_archive(300, 100);
  int calls = 0;
  auto r = a::verify_text(archive.text(), w.pins(), w.scope, w.stream, nullptr, [&]() -> core::Status {
    if (++calls == 3) return core::fail("stop");
    return {};
  });
  EXPECT_EQ(r.error(), "stop");
  EXPECT_EQ(calls, 3);
}

}  // namespace
