/*
 * Checks a streaming byte search over recorded terminal output, first with hand-written event
 * lists and then against a naive search on pseudo-random streams. run() turns each Fed event into
 * a record header, feeds header and payload to a RawSearch in order, and collects hits and flags
 * into an Outcome to compare. A hit carries the sequences and recorded offsets of its first byte
 * and of the end just past its last byte. One test feeds the search from scan_verified instead,
 * with a recording read from disk.
 */
#include "terminal/capture/capture_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "terminal/capture/capture_store.h"
#include "terminal/capture/capture_support.h"

namespace {

using namespace terminal::capture_search;
using capture_test::binding;
using capture_test::bytes;
using capture_test::header;
using terminal::capture_crypto::GapReason;
using terminal::capture_crypto::RecordKind;

// One fed event: output at an offset, or a gap / snapshot.
struct Fed {
  RecordKind kind;
  std::uint64_t sequence;
  std::uint64_t start;
  std::string bytes;
};

struct Outcome {
  std::vector<SearchHit> hits;
  std::uint64_t searched;
  bool truncated;
  bool more;
};

Outcome run(std::string_view query, std::uint64_t limit, const std::vector<Fed>& events) {
  auto search = RawSearch::create(bytes(query), limit);
  EXPECT_TRUE(search) << search.error();
  const auto b = binding();
  std::uint64_t index = 1;
  for (const auto& e : events) {
    const std::uint64_t end = e.kind == RecordKind::output ? e.start + e.bytes.size() : e.start;
    auto h = header(b, index++, e.sequence, e.kind, e.start, end,
                    e.kind == RecordKind::gap ? std::optional(GapReason::paused) : std::nullopt);
    // accept must succeed even for output beyond the byte limit; running out of limit shows up in
    // truncated, not as a failed call.
    EXPECT_TRUE(search->accept(h, bytes(e.bytes)));
  }
  return {search->hits(), search->bytes_searched(), search->truncated(), search->more_matches()};
}

SearchHit hit(std::uint64_t s0, std::uint64_t s1, std::uint64_t o0, std::uint64_t o1) {
  return {s0, s1, o0, o1};
}

TEST(RawSearch, QueryRules) {
  struct Case {
    std::string query;
    std::uint64_t limit;
    bool valid;
  };
  // A query needs 1 to 256 bytes without a NUL, and the limit must be above zero. The explicit
  // lengths 3 and 1 keep the NULs in the strings; otherwise the first literal would stop at its
  // NUL and leave the valid query a.
  for (const Case& c : {Case{"a", 1, true}, Case{std::string(256, 'q'), 10, true},
                        Case{std::string(257, 'q'), 10, false}, Case{"", 10, false},
                        Case{std::string("a\0b", 3), 10, false},
                        Case{std::string("\0", 1), 10, false}, Case{"a", 0, false}}) {
    auto r = RawSearch::create(bytes(c.query), c.limit);
    EXPECT_EQ(r.has_value(), c.valid) << c.query.size();
    if (!r) {
      EXPECT_EQ(r.error(), "Recording search query invalid.");
    }
  }
}

TEST(RawSearch, MatchesTable) {
  using K = RecordKind;
  struct Case {
    const char* name;
    std::string query;
    std::uint64_t limit;
    std::vector<Fed> events;
    std::vector<SearchHit> hits;
    std::uint64_t searched;
    bool truncated;
  };
  // Offsets come from the headers, not from counting bytes: ab at 10 and cd at 50 give a hit from
  // 10 to 52 for a 4-byte query. searched counts output only, so the snapshot's {} is left out of
  // the 7. truncated needs output left over: 10 bytes under a limit of 10 do not set it, but 5
  // more bytes after them do.
  const std::vector<Case> cases = {
      {"overlapping",
       "aa",
       100,
       {{K::output, 1, 0, "aaa"}},
       {hit(1, 1, 0, 2), hit(1, 1, 1, 3)},
       3,
       false},
      {"across two outputs",
       "hello",
       100,
       {{K::output, 1, 0, "xhel"}, {K::output, 2, 4, "lo!"}},
       {hit(1, 2, 1, 6)},
       7,
       false},
      {"a gap ends a partial match",
       "hello",
       100,
       {{K::output, 1, 0, "xhel"}, {K::gap, 1, 4, ""}, {K::output, 2, 4, "lo!"}},
       {},
       7,
       false},
      {"a snapshot does not",
       "hello",
       100,
       {{K::output, 1, 0, "xhel"}, {K::snapshot, 1, 4, "{}"}, {K::output, 2, 4, "lo!"}},
       {hit(1, 2, 1, 6)},
       7,
       false},
      {"offsets as recorded, with a hole",
       "abcd",
       100,
       {{K::output, 1, 10, "ab"}, {K::output, 2, 50, "cd"}},
       {hit(1, 2, 10, 52)},
       4,
       false},
      {"byte limit leaves the tail unexamined",
       "xyz",
       10,
       {{K::output, 1, 0, "0123456789"}, {K::output, 2, 10, "abxyz"}},
       {},
       10,
       true},
      {"exactly the limit",
       "89",
       10,
       {{K::output, 1, 0, "0123456789"}},
       {hit(1, 1, 8, 10)},
       10,
       false},
      {"raw bytes, no folding",
       "\x1b[31m",
       100,
       {{K::output, 1, 0, "A\x1b[31mred\x1b[31M"}},
       {hit(1, 1, 1, 6)},
       14,
       false},
      {"empty output changes nothing",
       "ab",
       100,
       {{K::output, 1, 0, "a"}, {K::output, 2, 1, ""}, {K::output, 3, 1, "b"}},
       {hit(1, 3, 0, 2)},
       2,
       false},
      {"kmp fallback",
       "abab",
       100,
       {{K::output, 1, 0, "abababab"}},
       {hit(1, 1, 0, 4), hit(1, 1, 2, 6), hit(1, 1, 4, 8)},
       8,
       false},
  };
  for (const auto& c : cases) {
    auto o = run(c.query, c.limit, c.events);
    EXPECT_EQ(o.hits, c.hits) << c.name;
    EXPECT_EQ(o.searched, c.searched) << c.name;
    EXPECT_EQ(o.truncated, c.truncated) << c.name;
    EXPECT_FALSE(o.more) << c.name;
  }
}

// The search keeps the first 100 hits and sets more only when a further match exists: 101 x bytes
// give 100 hits with more set, 100 give 100 hits with it clear.
TEST(RawSearch, HitLimit) {
  auto o = run("x", 1000, {{RecordKind::output, 1, 0, std::string(101, 'x')}});
  ASSERT_EQ(o.hits.size(), 100u);
  EXPECT_TRUE(o.more);
  for (std::size_t i = 0; i < o.hits.size(); ++i) EXPECT_EQ(o.hits[i].start_offset, i);
  EXPECT_EQ(o.hits[0].to_json().dump(),
            R"({"start_sequence":1,"end_sequence":1,"start_offset":0,"end_offset":1})");
  auto exactly = run("x", 1000, {{RecordKind::output, 1, 0, std::string(100, 'x')}});
  EXPECT_FALSE(exactly.more);
}

// Err occupies offsets 16 to 19 and the second output starts at 19, so Error runs from 16 to 21
// over sequences 1 and 2. The lambda captures search by reference, which lets the hits be read
// after the scan returns.
TEST(RawSearch, AsTheVisitorOfAVerifiedScan) {
  test_support::TempDir dir;
  const auto key = capture_test::workspace_key();
  const auto b = binding();
  const std::string path =
      capture_test::write_recording(dir.path(), b, key,
                                    {{RecordKind::output, "make: *** [all] Err"},
                                     {RecordKind::output, "or 2\r\n"},
                                     {RecordKind::end, ""}});
  auto search = *RawSearch::create(bytes("Error"), kSearchByteLimit);
  auto scanned = terminal::capture_store::scan_verified(
      path, key, b, terminal::capture_store::kCommandFileLimit,
      [&](const auto& h, auto payload) { return search.accept(h, payload); });
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_EQ(search.hits(), (std::vector<SearchHit>{hit(1, 2, 16, 21)}));
}

}  // namespace

namespace {

// A plain reference: the whole output since the last gap kept with each byte's origin.
std::vector<SearchHit> reference(std::string_view query, const std::vector<Fed>& events) {
  struct Byte {
    char c;
    std::uint64_t sequence, offset;
  };
  std::vector<Byte> since_gap;
  std::vector<SearchHit> hits;
  for (const auto& e : events) {
    if (e.kind == RecordKind::gap) since_gap.clear();
    if (e.kind != RecordKind::output) continue;
    for (std::size_t k = 0; k < e.bytes.size(); ++k) {
      since_gap.push_back({e.bytes[k], e.sequence, e.start + k});
      if (since_gap.size() < query.size()) continue;
      // The window ends at the byte just added, so hits come out in order of their end, as the
      // exact comparison of the vectors requires. The size check above keeps this subtraction from
      // wrapping around.
      const std::size_t from = since_gap.size() - query.size();
      bool same = true;
      for (std::size_t i = 0; i < query.size() && same; ++i)
        same = since_gap[from + i].c == query[i];
      if (same && hits.size() < kMaxHits)
        hits.push_back(
            {since_gap[from].sequence, e.sequence, since_gap[from].offset, e.start + k + 1});
    }
  }
  return hits;
}

TEST(RawSearch, AgreesWithAPlainSearchOnRandomStreams) {
  std::uint64_t seed = 12345;
  auto next = [&] {
    // The arithmetic wraps modulo 2^64, and the top 31 bits are used because the low bits of such
    // a generator repeat quickly. The fixed seed gives the same streams on each run.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(seed >> 33);
  };
  for (int round = 0; round < 300; ++round) {
    // A two-letter alphabet makes overlaps and partial matches across events common.
    std::string query;
    for (std::uint32_t i = 0, n = 1 + next() % 6; i < n; ++i) query += "ab"[next() % 2];
    std::vector<Fed> events;
    std::uint64_t offset = 0, sequence = 0;
    for (std::uint32_t i = 0, n = 1 + next() % 12; i < n; ++i) {
      const std::uint32_t kind = next() % 10;
      if (kind == 0) {
        events.push_back({RecordKind::gap, sequence, offset, ""});
      } else if (kind == 1) {
        events.push_back({RecordKind::snapshot, sequence, offset, "{}"});
      } else {
        std::string chunk;
        // Zero to 8 letters; c does not occur in a query, so it breaks partial matches.
        for (std::uint32_t j = 0, m = next() % 9; j < m; ++j) chunk += "abc"[next() % 3];
        events.push_back({RecordKind::output, ++sequence, offset, chunk});
        offset += chunk.size() + (next() % 4 == 0 ? 100 : 0);  // sometimes a hole in the offsets
      }
    }
    // At most 12 chunks of 8 bytes make 96 bytes, so neither the limit of 1000 nor the cap of 100
    // hits comes into play and both results must be equal in full.
    auto o = run(query, 1000, events);
    EXPECT_EQ(o.hits, reference(query, events)) << "round " << round << " query " << query;
  }
}

}  // namespace
