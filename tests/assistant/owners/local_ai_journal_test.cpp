/*
 * Tests the local AI journal against real files in a temporary folder. JournalWorld supplies the
 * folder and a settable clock, and its create() passes a ticket and two digests to
 * Journal::create, which leaves one JSON record file per journal. mark() then moves that record
 * from outcome to outcome, and the tests read the files back to compare outcomes, times, exact
 * bytes and the folder's listing. Creating a journal also deals with what is already in the
 * folder, so several tests plant files there first, after ensure_private_directory has made the
 * folder.
 */
#include "assistant/owners/local_ai_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/json.h"
#include "core/uuid.h"
#include "support/temp_dir.h"

namespace terminal::local_ai_journal {
namespace {

namespace fs = std::filesystem;

struct Scope {
  std::string origin = "http://localhost:8787";
  std::string owner_id = "u-ada";
  std::string tenant_id = "t1";
  std::string workspace_id = "w1";
};

// Three different digits, so that a digest stored under the wrong key shows up in the exact-text
// comparison.
const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');
const std::string kHexC(64, 'c');

// One temporary folder with its clock. The closure from clock() keeps this object's address and
// reads clock_now at each call, so a test can move time under a live journal, and the world has to
// be declared before any journal that uses it.
struct JournalWorld {
  test_support::TempDir dir;
  std::string folder = dir / "local-ai-audit";
  std::int64_t clock_now = 1'700'000'000;
  Clock clock() {
    return [this]() -> std::optional<std::int64_t> { return clock_now; };
  }
  core::Result<Journal> create(const Ticket& ticket = {kHexA, 1}) {
    return Journal::create(folder, Scope{}, ticket, kHexB, kHexC, clock());
  }
  // Lists everything in the folder, not only records, so a count taken from it also catches
  // leftover scratch files. The folder must already exist.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::ranges::sort(out);
    return out;
  }
  // Both results are dereferenced unchecked, so the path must hold a whole, valid record.
  Record read(const std::string& path) const {
    return *Record::read(*core::json::parse(test_support::read_file(path)));
  }
  // A record file as an earlier run left it.
  std::string put(Outcome outcome, std::string_view name = {}) {
    // Both times are 5, far from clock_now, so a later rewrite of the record is visible in
    // updated_at.
    Record r{.review_id = kHexA, .generation = 1, .scope_digest = kHexA,
             .payload_digest = kHexB, .wire_digest = kHexC, .outcome = outcome,
             .created_at = 5, .updated_at = 5};
    const std::string path =
        folder + "/" + (name.empty() ? core::new_uuid_v4() + ".json" : std::string(name));
    EXPECT_TRUE(write(path, r, true));
    return path;
  }
};

TEST(LocalAiJournal, CreateMarkAndDrop) {
  JournalWorld w;
  auto journal = w.create();
  ASSERT_TRUE(journal) << journal.error();
  EXPECT_EQ(test_support::mode_of(w.folder) & 0777, 0700u);
  const std::string path = journal->path();
  EXPECT_EQ(test_support::mode_of(path) & 0777, 0600u);
  // The name is a 36-character UUID followed by the five characters of ".json".
  EXPECT_EQ(fs::path(path).filename().string().size(), 36u + 5);
  const std::string text = test_support::read_file(path);
  // Compares the whole file, which fixes the key order and the absence of spaces as well as the
  // values.
  EXPECT_EQ(text, R"({"schema_version":1,"review_id":")" + kHexA +
                      R"(","generation":1,"scope_digest":")" + journal->record().scope_digest +
                      R"(","payload_digest":")" + kHexB + R"(","wire_digest":")" + kHexC +
                      R"(","outcome":"reviewed","created_at":1700000000,"updated_at":1700000000})");

  // Ten seconds on, updated_at must become 1'700'000'010 while the file keeps its name.
  w.clock_now += 10;
  ASSERT_TRUE(journal->mark(Outcome::begun));
  ASSERT_TRUE(journal->mark(Outcome::validated));
  EXPECT_EQ(w.read(path).outcome, Outcome::validated);
  EXPECT_EQ(w.read(path).updated_at, 1'700'000'010);
  const std::string before = test_support::read_file(path);
  EXPECT_EQ(journal->mark(Outcome::cancelled).error(), kUnavailable);  // final stays final
  EXPECT_EQ(test_support::read_file(path), before);

  // Dropping an unfinished journal cancels its record.
  std::string second;
  {
    // The journal ends with this block while its record is still at reviewed, so its destructor
    // has to write the cancelled outcome.
    auto other = w.create({kHexB, 2});
    ASSERT_TRUE(other);
    second = other->path();
  }
  EXPECT_EQ(w.read(second).outcome, Outcome::cancelled);
  EXPECT_EQ(w.names().size(), 2u);  // no scratch file left
}

TEST(LocalAiJournal, ClockFailureChangesNothing) {
  JournalWorld w;
  auto journal = Journal::create(w.folder, Scope{}, {kHexA, 1}, kHexB, kHexC,
                                 [&w]() -> std::optional<std::int64_t> {
                                   // A negative clock_now stands for a clock that cannot be read.
                                   // The journal is created while the clock works, so only the
                                   // later mark meets the failure.
                                   if (w.clock_now < 0) return std::nullopt;
                                   return w.clock_now;
                                 });
  ASSERT_TRUE(journal);
  w.clock_now = -1;
  EXPECT_EQ(journal->mark(Outcome::begun).error(), kUnavailable);
  EXPECT_EQ(journal->record().outcome, Outcome::reviewed);  // not even in memory
  w.clock_now = 7;
  // The failed mark must not have used up the step: with the clock back, the same move from
  // reviewed to begun succeeds.
  EXPECT_TRUE(journal->mark(Outcome::begun));
}

TEST(LocalAiJournal, AbandonsUnfinishedRecords) {
  JournalWorld w;
  ASSERT_TRUE(capture_keys::ensure_private_directory(w.folder));
  // Two records from an earlier run, one unfinished and one final. Creating a journal must rewrite
  // the first as abandoned at the current clock and leave the second byte for byte, which with the
  // new record makes three files.
  const std::string begun = w.put(Outcome::begun, "11111111-1111-4111-8111-111111111111.json");
  const std::string done = w.put(Outcome::validated, "22222222-2222-4222-8222-222222222222.json");
  const std::string done_text = test_support::read_file(done);
  auto journal = w.create();
  ASSERT_TRUE(journal) << journal.error();
  EXPECT_EQ(w.read(begun).outcome, Outcome::abandoned);
  EXPECT_EQ(w.read(begun).updated_at, w.clock_now);
  EXPECT_EQ(test_support::read_file(done), done_text);
  EXPECT_EQ(w.read(journal->path()).outcome, Outcome::reviewed);
  EXPECT_EQ(w.names().size(), 3u);
}

TEST(LocalAiJournal, Retention) {
  JournalWorld w;
  ASSERT_TRUE(capture_keys::ensure_private_directory(w.folder));
  // 255 finished records plus the one created next fill the folder to 256. All are final and still
  // count towards the limit, so the following create is refused and adds no file.
  for (int i = 0; i < 255; ++i) w.put(Outcome::validated);
  auto last = w.create();
  ASSERT_TRUE(last) << last.error();
  ASSERT_TRUE(last->mark(Outcome::validated));
  EXPECT_EQ(w.names().size(), 256u);
  EXPECT_EQ(w.create().error(), kRetentionFull);
  EXPECT_EQ(w.names().size(), 256u);
}

TEST(LocalAiJournal, RefusedInputsAndForeignFiles) {
  JournalWorld w;
  std::string upper = kHexA;
  // A single upper-case digit is enough to refuse the ticket: review ids are lower-case hex.
  upper[3] = 'A';
  EXPECT_EQ(w.create({upper, 1}).error(), kTicketInvalid);
  EXPECT_EQ(w.create({kHexA, 0}).error(), kTicketInvalid);
  // This is 2^53, one more than the largest integer up to which a double holds every whole number
  // exactly. Zero is refused at the other end of the range.
  EXPECT_EQ(w.create({kHexA, 9'007'199'254'740'992}).error(), kTicketInvalid);
  // A malformed digest is reported as kUnavailable, unlike a malformed ticket.
  EXPECT_EQ(Journal::create(w.folder, Scope{}, {kHexA, 1}, "x", kHexC, w.clock()).error(),
            kUnavailable);

  const std::string record_text = [&] {
    Record r{.review_id = kHexA, .generation = 1, .scope_digest = kHexA, .payload_digest = kHexB,
             .wire_digest = kHexC, .outcome = Outcome::validated};
    return core::json::write(r.to_json());
  }();
  // Each case departs from an acceptable record file in one respect. The extra key replaces the
  // closing brace with a further member, the schema case swaps everything before the first comma,
  // and the oversized case adds only spaces, which JSON allows, so that size alone is the reason
  // for refusal.
  const struct {
    const char* name;
    std::string file;
    std::string content;
    mode_t mode;
  } cases[] = {
      {"another extension", "a.txt", record_text, 0600},
      {"an extra key", "b.json", record_text.substr(0, record_text.size() - 1) + R"(,"x":1})", 0600},
      {"schema version 2", "c.json",
       std::string(R"({"schema_version":2)") + record_text.substr(record_text.find(',')), 0600},
      {"readable by others", "d.json", record_text, 0644},
      {"too large", "e.json", record_text + std::string(4'096, ' '), 0600},
      {"a stray scratch-like name", "f.tmp", "x", 0600},
  };
  for (const auto& c : cases) {
    // A new world for each case, so that one planted file cannot cause the refusal expected of
    // another.
    JournalWorld v;
    ASSERT_TRUE(capture_keys::ensure_private_directory(v.folder));
    test_support::write_file(v.folder + "/" + c.file, c.content, c.mode);
    EXPECT_EQ(v.create().error(), kUnavailable) << c.name;
  }
  // The array form of a record is read too.
  JournalWorld v;
  ASSERT_TRUE(capture_keys::ensure_private_directory(v.folder));
  core::json::Value positional = core::json::Value::array();
  const core::json::Value keyed = *core::json::parse(record_text);
  // Pushes the values in the order the keyed form lists them, since position is all that
  // identifies a field in the array.
  for (const auto& [key, value] : keyed.items()) positional.push_back(value);
  test_support::write_file(v.folder + "/g.json", core::json::write(positional), 0600);
  EXPECT_TRUE(v.create());
}

// A write killed at each point leaves either no record or a whole one, and the next create
// clears what is left and goes on.
TEST(LocalAiJournal, WriteKilledAtEachStep) {
  // The steps leave an empty scratch file, half a record, a whole scratch file without a record,
  // and finally the record and scratch names together.
  for (int step = 0; step < 4; ++step) {
    JournalWorld w;
    ASSERT_TRUE(capture_keys::ensure_private_directory(w.folder));
    const std::string record = w.folder + "/33333333-3333-4333-8333-333333333333.json";
    const std::string scratch =
        w.folder + "/33333333-3333-4333-8333-333333333333.44444444-4444-4444-8444-444444444444.tmp";
    Record r{.review_id = kHexA, .generation = 1, .scope_digest = kHexA,
             .payload_digest = kHexB, .wire_digest = kHexC, .outcome = Outcome::reviewed};
    const std::string text = core::json::write(r.to_json());
    // The child leaves only through _exit, which runs no destructors or exit handlers, so it
    // neither deletes the parent's temporary folder nor prints test output of its own.
    const pid_t child = ::fork();
    if (child == 0) {
      // The writer's steps, the process ending dead after `step` of them.
      const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (step == 0) ::_exit(0);
      (void)!::write(fd, text.data(), text.size() / 2);
      if (step == 1) ::_exit(0);
      (void)!::write(fd, text.data() + text.size() / 2, text.size() - text.size() / 2);
      ::fsync(fd);
      if (step == 2) ::_exit(0);
      ::link(scratch.c_str(), record.c_str());  // in place, the scratch name not yet removed
      ::_exit(0);
    }
    // The child must be gone before create runs, or the folder could still be changing underneath
    // it.
    int status = 0;
    ::waitpid(child, &status, 0);
    auto journal = w.create();
    ASSERT_TRUE(journal) << "step " << step << ": " << journal.error();
    // Only step 3 got as far as linking the record, so it leaves that one beside the new
    // journal's; the other steps leave the new one alone.
    EXPECT_EQ(w.names().size(), step == 3 ? 2u : 1u) << "step " << step;
    EXPECT_FALSE(fs::exists(scratch)) << "step " << step;
    if (step == 3) {
      EXPECT_EQ(w.read(record).outcome, Outcome::abandoned);
    }
  }
}

TEST(LocalAiJournal, ConcurrentJournalsInOneFolder) {
  JournalWorld w;
  std::vector<std::thread> threads;
  std::atomic<int> made{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // No clock is passed here, so the threads do not share JournalWorld's unsynchronised
      // clock_now.
      auto j = Journal::create(w.folder, Scope{}, {kHexA, static_cast<std::uint64_t>(i + 1)},
                               kHexB, kHexC);
      // Counts a thread only if create and both marks succeed. Reaching 8 therefore shows that a
      // create in one thread does not disturb a journal another thread still has unfinished.
      if (j && j->mark(Outcome::begun) && j->mark(Outcome::failed)) ++made;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 8);
  EXPECT_EQ(w.names().size(), 8u);
  for (const auto& name : w.names()) EXPECT_TRUE(name.ends_with(".json")) << name;
}

}  // namespace
}  // namespace terminal::local_ai_journal
