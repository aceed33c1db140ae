/*
 * Pins down the durable side of a batch: checking a frozen plan signed by a device, the JSON forms
 * of journal actions, and the journal that keeps a run as a chain of events in a folder. Journal
 * tests open a folder with a BatchRun's binding, commit steps of the targets' roads, and compare
 * the observation in memory with current.json or with a reopened journal. An open journal holds
 * its folder's lock, so it must be closed before the same folder can be opened again. A newly
 * created journal is live and takes commits, while one opened over an existing file is recovered
 * and read-only. Refusals are compared by their exact sentence, since that text is what tells one
 * check from another.
 */
#include "batch/terminal_batch_controller.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "batch/batch_world.h"
#include "core/file_layer.h"
#include "support/temp_dir.h"

namespace {

namespace controller = terminal_batch_controller;
namespace batch = orvex_terminal_policy::batch;
namespace fx = test_support::batch_plan;
using test_support::TempDir;
using test_support::batch_world::kIssuedAt;
using test_support::batch_world::World;
using test_support::batch_world::BatchRun;
using Kind = controller::Action::Kind;

// Many checks share this sentence, so a row expecting it proves the refusal but not which check
// made it. Such rows therefore change one thing at a time.
constexpr std::string_view kChanged = controller::sentence::kChanged;

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened reads
// as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the whole file, and sets the owner-only mode that the journal gives its own files, so a
// planted file differs from a real one in its bytes alone.
void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  ::chmod(path.c_str(), 0600);
}

// ---- Frozen batch --------------------------------------------------------------------------

TEST(FrozenBatch, VerifyChecksEveryBindingInItsOrder) {
  struct Row {
    const char* name;
    // Edits the world before verification; null leaves it as built.
    std::function<void(World&)> change;
    // Replaces the plain w.verify() where a row needs another time, key or digest.
    std::function<core::Result<controller::VerifiedFrozenBatch>(const World&)> call;
    std::string_view expect;  // empty: verifies
  };
  // Verifies at a chosen time. The world's record is frozen 5 s after issue, so at(kIssuedAt + 5 -
  // 120) sees it exactly 120 s in the future, which passes; one second more is refused. In the
  // other direction even 10,000,000 s of age is accepted.
  const auto at = [](std::uint64_t now) {
    return [now](const World& w) { return w.verify(now); };
  };
  // Hands verify a different key text while the other arguments still match the entry. The text is
  // captured by value because the row outlives this call.
  const auto with_key = [](std::string key) {
    return [key](const World& w) {
      return w.entry.verify(w.scope, w.actor, w.plan().device_id, w.plan().batch_id,
                            w.entry.digest, key, kIssuedAt + 10);
    };
  };
  // Alters the digest the caller expects and leaves the entry's own digest alone, so the two no
  // longer agree.
  const auto with_review = [](std::function<std::string(std::string)> bend) {
    return [bend](const World& w) {
      return w.entry.verify(w.scope, w.actor, w.plan().device_id, w.plan().batch_id,
                            bend(w.entry.digest),
                            test_support::batch_world::public_text(w.key), kIssuedAt + 10);
    };
  };
  // Key text of an unchanged world, kept so that a row can replace w.key and still verify against
  // the original device.
  const auto key_text = test_support::batch_world::public_text(World().key);
  const std::vector<Row> rows = {
      {"as frozen", nullptr, nullptr, ""},
      {"status approved", [](World& w) { w.entry.status = "approved"; }, nullptr, kChanged},
      {"approval available", [](World& w) { w.entry.approval_available = true; }, nullptr,
       kChanged},
      {"dispatch authorized", [](World& w) { w.entry.dispatch_authorized = true; }, nullptr,
       kChanged},
      {"frozen 120 s after issue",
       [](World& w) {
         // seal() renews digest and signature after the edit, so the distance from the issue time
         // is the one thing judged. 120 s passes in either direction and 121 s does not.
         w.entry.record.created_at = kIssuedAt + 120;
         w.seal();
       },
       nullptr, ""},
      {"frozen 121 s after issue",
       [](World& w) {
         // Verified at 200 s after issue, when the record already lies in the past, so only the
         // gap of 121 s to the issue time can refuse it.
         w.entry.record.created_at = kIssuedAt + 121;
         w.seal();
       },
       at(kIssuedAt + 200), kChanged},
      {"frozen 120 s before issue",
       [](World& w) {
         w.entry.record.created_at = kIssuedAt - 120;
         w.seal();
       },
       nullptr, ""},
      {"frozen 121 s before issue",
       [](World& w) {
         w.entry.record.created_at = kIssuedAt - 121;
         w.seal();
       },
       nullptr, kChanged},
      {"frozen 120 s ahead of now", nullptr, at(kIssuedAt + 5 - 120), ""},
      {"frozen 121 s ahead of now", nullptr, at(kIssuedAt + 5 - 121), kChanged},
      {"frozen long ago", nullptr, at(kIssuedAt + 10'000'000), ""},
      {"padded key", nullptr, with_key(key_text + "="), "Original enrolled batch key unavailable."},
      {"standard alphabet key",
       nullptr,
       [&](const World& w) {
         // Rewrites the URL alphabet into the standard one. The first character is then forced to
         // '+', because a key might happen to contain neither '-' nor '_' and would come out
         // unchanged.
         auto k = key_text;
         for (auto& c : k) c = c == '-' ? '+' : c == '_' ? '/' : c;
         k[0] = '+';
         return with_key(k)(w);
       },
       "Original enrolled batch key unavailable."},
      {"non-canonical last key character",
       nullptr,
       [&](const World& w) {
         auto k = key_text;
         // 32 bytes leave two unused low bits in the last character.
         const std::string alphabet =
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
         // Setting the lowest spare bit changes the text but not the 32 decoded bytes: 'E', index
         // 4, becomes 'F', index 5. Accepting it would give one key two texts, and the public
         // digest is taken over the text.
         k.back() = alphabet[alphabet.find(k.back()) | 1];
         return with_key(k)(w);
       },
       "Original enrolled batch key unavailable."},
      {"padded signature", [](World& w) { w.entry.record.signature += "=="; }, nullptr,
       "Frozen batch signature invalid."},
      {"short signature",
       [](World& w) {
         // 84 characters still decode, to 63 bytes, so the text is readable and the length is what
         // gets refused. seal(false) renews the digest over the shortened signature without
         // signing again.
         w.entry.record.signature.resize(84);
         w.seal(false);
       },
       nullptr, kChanged},
      {"another key signed",
       [](World& w) {
         // The record is validly signed, but by another device. Verification uses the key text
         // saved above, so the signature does not match.
         w.key = test_support::batch_world::device_key("other device");
         w.seal();
       },
       with_key(key_text), "The original enrolled device did not sign this frozen batch."},
      {"review digest one character off",
       nullptr,
       with_review([](std::string d) {
         // Swaps in another hex digit, so the digest stays well formed and fails only by
         // comparison.
         d[5] = d[5] == '0' ? '1' : '0';
         return d;
       }),
       kChanged},
      {"review digest in upper case", nullptr,
       with_review([](std::string d) {
         // Same value in other letters: digests are compared as text, without folding case.
         for (auto& c : d) c = static_cast<char>(std::toupper(c));
         return d;
       }),
       kChanged},
      {"plan changed after signing, digests kept",
       [](World& w) { w.entry.record.request.plan.targets[2].revision = 2; }, nullptr, kChanged},
      {"plan changed after signing, digests remade",
       [](World& w) {
         // With the digest renewed, the digest check has nothing to object to, and the signature
         // over the original plan is what exposes the change. The row before keeps the old digest
         // and is caught there.
         w.entry.record.request.plan.targets[2].revision = 2;
         w.seal(false);
       },
       nullptr, "The original enrolled device did not sign this frozen batch."},
      {"plan invalid", [](World& w) { w.entry.record.request.plan.concurrency = 3; }, nullptr,
       "Frozen batch plan invalid."},
      {"target named apart from its asset",
       [](World& w) {
         // Signed correctly by the right device and refused all the same: in a frozen batch a
         // target must carry the id of its asset.
         w.entry.record.request.plan.targets[1].target_id = "other";
         w.seal();
       },
       nullptr, kChanged},
      {"two accepted revisions",
       [](World& w) {
         // All targets of a batch must name the same accepted revision, even when the device
         // signed the plan as it is.
         w.entry.record.request.plan.targets[2].accepted_revision_id = fx::uuid('c', 2);
         w.seal();
       },
       nullptr, kChanged},
      {"other scope", [](World& w) { w.scope.workspace_id = "workspace-2"; }, nullptr, kChanged},
      {"other actor", [](World& w) { w.actor = "user-2"; }, nullptr, kChanged},
      {"record of another kind",
       [](World& w) {
         w.entry.record.kind = "terminal_batch";
         w.seal();
       },
       nullptr, kChanged},
  };
  for (const auto& row : rows) {
    // A new world for each row, so an edit cannot leak into the next one.
    World w;
    if (row.change) row.change(w);
    const auto result = row.call ? row.call(w) : w.verify();
    if (row.expect.empty()) {
      ASSERT_TRUE(result) << row.name << ": " << result.error();
      EXPECT_EQ(result->review_digest, w.entry.digest);
      // The digest covers the key's JSON text, quotes included, and not the raw key bytes.
      EXPECT_EQ(result->original_public_digest,
                core::sha256_hex("\"" + test_support::batch_world::public_text(w.key) + "\""));
    } else {
      // Putting "verified" in place of an error makes a row that wrongly passes fail with a
      // readable message.
      EXPECT_EQ(result ? "verified" : result.error(), row.expect) << row.name;
    }
  }
}

// The reader accepts the entry as the sole member of an object or the sole element of an array. An
// unknown member, in the reply or inside the entry, is refused.
TEST(FrozenBatch, ReplyReaderTakesExactlyOneEntry) {
  World w;
  core::json::Value entry = {{"record", w.entry.record.to_json()},
                             {"digest", w.entry.digest},
                             {"status", "frozen"},
                             {"approval_available", false},
                             {"dispatch_authorized", false}};
  EXPECT_TRUE(controller::FrozenEntry::read_reply({{"entry", entry}}));
  EXPECT_TRUE(controller::FrozenEntry::read_reply(core::json::Value::array({entry})));
  EXPECT_FALSE(controller::FrozenEntry::read_reply({{"entry", entry}, {"note", 1}}));
  auto extra = entry;
  extra["note"] = 1;
  EXPECT_FALSE(controller::FrozenEntry::read_reply({{"entry", extra}}));
  auto read = controller::FrozenEntry::read_reply({{"entry", entry}});
  ASSERT_TRUE(read);
  // Verifying the entry that was read shows that reading lost nothing the digest or the signature
  // covers.
  EXPECT_TRUE(read->verify(w.scope, w.actor, w.plan().device_id, w.plan().batch_id,
                           w.entry.digest, test_support::batch_world::public_text(w.key),
                           kIssuedAt + 10));
}

// ---- Journal records -----------------------------------------------------------------------

TEST(BatchJournalRecords, ActionFormsAndRefusals) {
  // The texts must be valid JSON, since the parsed value is taken unchecked; a false result below
  // is therefore a refusal by Action::read.
  const auto read = [](std::string_view text) {
    return controller::Action::read(core::json::parse(text).value());
  };
  // observe tolerates an unknown member while uncertain, two lines down, does not, so strictness
  // depends on the kind.
  EXPECT_TRUE(read(R"({"kind":"observe","note":1})"));
  EXPECT_TRUE(read(R"(["pause"])"));
  EXPECT_FALSE(read(R"({"kind":"uncertain","index":1,"note":1})"));
  EXPECT_FALSE(read(R"({"kind":"uncertain"})"));
  EXPECT_FALSE(read(R"({"kind":"restart"})"));
  EXPECT_FALSE(read(R"({"index":1})"));
  // In the array form the values follow the kind in the order index, grant id, process id.
  auto started = read(R"(["started",2,"g",77])");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->process_id, 77u);
  // 4294967296 is 2^32, one more than a 32-bit process id can hold. It is refused instead of
  // wrapping to 0.
  EXPECT_FALSE(read(R"(["started",2,"g",4294967296])"));
  const auto written = core::json::write(started->to_json());
  // An action read from an array is written as an object with a fixed member order, and that text
  // reads back to an equal action.
  EXPECT_EQ(written, R"({"kind":"started","index":2,"grant_id":"g","process_id":77})");
  EXPECT_EQ(*read(written), *started);
  // The created event writes its null previous hash.
  controller::EventData created{.sequence = 1, .action = controller::Action::of(Kind::created)};
  // The first event has no predecessor; the member is written as null and not left out.
  EXPECT_NE(core::json::write(created.to_json()).find("\"previous_hash\":null"),
            std::string::npos);
}

// ---- Journal -------------------------------------------------------------------------------

TEST(BatchJournal, CompletesReopensRecoveredAndRefusesASecondController) {
  TempDir dir;
  const auto folder = dir / "batch";
  BatchRun run;
  auto journal = controller::Journal::open(folder, run.binding, run.now);
  ASSERT_TRUE(journal) << journal.error();
  EXPECT_TRUE(journal->live());
  // The lock also keeps out a second open from the same process while the first journal is alive.
  EXPECT_EQ(controller::Journal::open(folder, run.binding, run.now).error(),
            "This batch already has a native controller.");

  auto ready = journal->available(run.now);
  ASSERT_TRUE(ready);
  // Only target 0 is offered, because targets 1 and 2 belong to later stages.
  EXPECT_EQ(*ready, std::vector<std::size_t>{0});
  // While the grant request of the first target is outstanding nothing is offered.
  ASSERT_TRUE(journal->commit(run.road(0)[0], run.now));
  EXPECT_TRUE(journal->available(run.now)->empty());
  EXPECT_EQ(journal->observation().grant_request_pending, (std::vector<bool>{true, false, false}));
  // Even an identical repeat of the request is refused, so one target cannot be asked for twice.
  EXPECT_EQ(journal->commit(run.road(0)[0], run.now).error(),
            "Batch grant request cannot be repeated or retargeted.");
  const auto road = run.road(0);
  // Starts at 1 because step 0, the grant request, is already committed.
  for (std::size_t k = 1; k < road.size(); ++k) ASSERT_TRUE(journal->commit(road[k], run.now));
  // Step 4 records the started process; a second start of the same target is refused.
  EXPECT_EQ(journal->commit(road[4], run.now).error(),
            "Batch process observation cannot be repeated or invented.");
  ASSERT_TRUE(run.target(*journal, 1));
  ASSERT_TRUE(run.target(*journal, 2));
  const auto done = journal->observation();
  EXPECT_EQ(done.snapshot.phase, batch::Phase::complete);
  EXPECT_FALSE(done.continuation_available);
  // After the commits the file holds the canonical text of the state in memory, and pending.json,
  // the sign of an unfinished commit, is gone.
  const auto text = read_file(folder + "/current.json");
  EXPECT_EQ(text, *journal->state().canonical());
  EXPECT_FALSE(std::filesystem::exists(folder + "/pending.json"));
  EXPECT_EQ(std::filesystem::status(folder + "/current.json").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Reopened: the same events, read-only, shown unchanged because the batch completed.
  const auto last_at = journal->state().events.back().data.at;
  journal = std::unexpected(std::string("closed"));
  // Opening one second before the last event is a clock rollback, while opening at that very time
  // is allowed.
  EXPECT_EQ(controller::Journal::open(folder, run.binding, last_at - 1).error(),
            "Batch journal clock rollback denied.");
  auto again = controller::Journal::open(folder, run.binding, last_at);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->live());
  EXPECT_EQ(again->observation().snapshot, done.snapshot);
  // Holding the lock again does not make a recovered journal writable; even a cancel is refused.
  EXPECT_EQ(again->commit(controller::Action::of(Kind::cancel), last_at).error(),
            controller::sentence::kReadOnly);
  std::string shown;
  again->observation().write(shown);
  EXPECT_NE(shown.find("\"recovered\":true"), std::string::npos);
}

TEST(BatchJournal, RecoveredJournalIsShownStoppedAndUncertain) {
  TempDir dir;
  const auto folder = dir / "batch";
  BatchRun run;
  {
    auto journal = controller::Journal::open(folder, run.binding, run.now);
    ASSERT_TRUE(journal);
    // Leaves target 0 complete, target 1 with a request and a claim but no result, and target 2
    // untouched. The end of the block closes the journal in the middle of the run.
    ASSERT_TRUE(run.target(*journal, 0));
    const auto road = run.road(1);
    ASSERT_TRUE(journal->commit(road[0], run.now));
    ASSERT_TRUE(journal->commit(road[1], run.now));
  }
  auto journal = controller::Journal::open(folder, run.binding, run.now + 1);
  ASSERT_TRUE(journal) << journal.error();
  const auto seen = journal->observation();
  EXPECT_TRUE(seen.recovered);
  EXPECT_FALSE(seen.continuation_available);
  EXPECT_EQ(seen.snapshot.phase, batch::Phase::stopped);
  ASSERT_TRUE(seen.snapshot.stop);
  EXPECT_EQ(seen.snapshot.stop->reason, batch::StopReason::uncertain);
  // The stop carries the time of the last event and not the later time of opening, and it names no
  // target.
  EXPECT_EQ(seen.snapshot.stop->at, run.now);
  EXPECT_FALSE(seen.snapshot.stop->target);
  // The claimed target may have run, so its outcome is unknown. Target 2 was never begun and gets
  // no outcome, yet launches are forbidden for all three.
  EXPECT_EQ(seen.snapshot.targets[1].outcome, batch::Outcome::unknown);
  EXPECT_FALSE(seen.snapshot.targets[2].outcome);
  for (const auto& t : seen.snapshot.targets) EXPECT_TRUE(t.launch_forbidden);
  // The engine itself is untouched by the adjustments.
  EXPECT_EQ(journal->replay().engine.phase(), batch::Phase::running);
}

TEST(BatchJournal, AnyPendingFileBlocksAndOnlyAbsenceCreates) {
  BatchRun run;
  // Whatever sits under the pending name counts. The dangling link is the hard case: a check that
  // follows links would call it absent.
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> pendings = {
      {"file", [](const std::string& p) { write_file(p, "{}"); }},
      {"folder", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }},
      {"dangling link", [](const std::string& p) { (void)::symlink("/nonexistent/x", p.c_str()); }},
  };
  for (const auto& [name, make] : pendings) {
    TempDir dir;
    const auto folder = dir / "batch";
    { ASSERT_TRUE(controller::Journal::open(folder, run.binding, run.now)); }
    // Planted beside a whole current.json, which shows that a readable journal does not outweigh a
    // pending entry.
    make(folder + "/pending.json");
    EXPECT_EQ(controller::Journal::open(folder, run.binding, run.now).error(),
              "Interrupted batch journal commit; reconcile before continuing.")
        << name;
  }
  // A failure to look at either file that is not "absent" refuses instead of creating.
  for (int occurrence : {0, 1}) {
    TempDir dir;
    const auto folder = dir / "batch";
    { ASSERT_TRUE(controller::Journal::open(folder, run.binding, run.now)); }
    const auto before = read_file(folder + "/current.json");
    core::FaultyFileLayer files;
    // Fails the first or the second status call with EIO, so each of the two files has a round in
    // which it cannot be looked at.
    files.fail(core::FileCall::status_at, occurrence, EIO);
    EXPECT_EQ(controller::Journal::open(folder, run.binding, run.now + 5, files).error(),
              "Batch journal read failed.")
        << occurrence;
    // Had the failed look counted as absence, a new journal would have replaced these bytes.
    EXPECT_EQ(read_file(folder + "/current.json"), before);
  }
}

TEST(BatchJournal, TamperedFilesAreRefused) {
  TempDir dir;
  const auto folder = dir / "batch";
  BatchRun run;
  {
    auto journal = controller::Journal::open(folder, run.binding, run.now);
    ASSERT_TRUE(journal);
    ASSERT_TRUE(run.target(*journal, 0));
  }
  const auto good = read_file(folder + "/current.json");
  const auto state = *controller::State::parse(good);
  // Writes the given bytes as current.json and opens the folder. The journal is closed again on
  // return, so the next call does not run into its lock.
  const auto open_with = [&](std::string_view bytes, const controller::Binding& binding,
                             std::uint64_t now) {
    write_file(folder + "/current.json", bytes);
    auto out = controller::Journal::open(folder, binding, now);
    return out ? std::string("opened") : out.error();
  };
  // The unchanged bytes open, so the refusals that follow are due to what each case alters.
  EXPECT_EQ(open_with(good, run.binding, run.now), "opened");

  // One flipped byte inside each event's data: the hash, chain or replay catches it, or the
  // text no longer reads.
  for (std::size_t k = 0; k < state.events.size(); ++k) {
    const auto event_text = core::json::write(state.events[k].data.to_json());
    // The canonical text of the event serves to find its place in the file.
    auto data = *orvex_terminal_policy::canonical::canonical(state.events[k].data.to_json());
    const auto at = good.find(data);
    ASSERT_NE(at, std::string::npos) << k;
    // The time digit, which keeps the text valid JSON and canonical.
    const auto digit = good.find("\"at\":", at) + 5 + 9;
    auto bad = good;
    // 9 becomes 8 and any other digit goes up by one, so the byte always changes while the text
    // keeps its length.
    bad[digit] = bad[digit] == '9' ? '8' : static_cast<char>(bad[digit] + 1);
    // Opened 100 s later, so that a raised event time is not refused merely as a clock rollback.
    const auto refused = open_with(bad, run.binding, run.now + 100);
    EXPECT_NE(refused, "opened") << "event " << k + 1;
  }
  // Both texts hold the same JSON value. They are refused because the file must match the
  // canonical bytes exactly.
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"trailing line feed", good + "\n"},
      {"added space", " " + good},
  };
  for (const auto& [name, bytes] : texts)
    EXPECT_EQ(open_with(bytes, run.binding, run.now),
              "Batch journal serialization, scope or original identity changed.")
        << name;
  // The file is unchanged here; it is the caller's binding that names another device key.
  auto other = run.binding;
  other.original_public_digest = fx::digest("another key");
  EXPECT_EQ(open_with(good, other, run.now),
            "Batch journal serialization, scope or original identity changed.");
  // One byte over the limit is refused for its size. Exactly at the limit the text is read, and
  // fails because spaces are no journal.
  EXPECT_EQ(open_with(std::string(controller::kMaxJournalBytes + 1, ' '), run.binding, run.now),
            "Batch journal capacity exceeded.");
  EXPECT_EQ(open_with(std::string(controller::kMaxJournalBytes, ' '), run.binding, run.now),
            "Batch journal invalid.");
  EXPECT_EQ(open_with(good, run.binding, run.now - 1), "Batch journal clock rollback denied.");
  // The good bytes still open at the end, so the refused attempts left nothing behind that blocks
  // the folder.
  EXPECT_EQ(open_with(good, run.binding, run.now), "opened");
}

// A commit stopped at each durable step: the journal in memory turns read-only, and the disk
// holds the previous state, the next state, or a pending file that blocks until reconciled.
TEST(BatchJournal, CrashAtEachDurableStep) {
  BatchRun run;
  // Each round lets one more durable step through before the crash. In the highest rounds the
  // commit may finish, which ends the round early.
  for (int step = 0; step < 8; ++step) {
    SCOPED_TRACE(step);
    TempDir dir;
    const auto folder = dir / "batch";
    core::FaultyFileLayer files;
    auto journal = controller::Journal::open(folder, run.binding, run.now, files);
    ASSERT_TRUE(journal);
    const auto sequence = journal->observation().state_sequence;
    // Opening the journal has used up some steps already. Counting from the current number puts
    // step 0 at the start of the commit.
    files.crash_after(files.steps() + step);
    const auto committed = journal->commit(controller::Action::of(Kind::pause), run.now);
    if (committed) continue;  // the crash came after both events were durable
    EXPECT_FALSE(journal->live());
    EXPECT_FALSE(journal->observation().continuation_available);
    EXPECT_EQ(journal->commit(controller::Action::of(Kind::observe), run.now).error(),
              controller::sentence::kReadOnly);
    journal = std::unexpected(std::string("closed"));
    // Opened without the faulty layer, as a new process would find the folder after the crash.
    auto reopened = controller::Journal::open(folder, run.binding, run.now);
    if (std::filesystem::exists(std::filesystem::symlink_status(folder + "/pending.json"))) {
      EXPECT_EQ(reopened.error(), "Interrupted batch journal commit; reconcile before continuing.");
      // Plays the part of the reconciling that the sentence asks for; current.json alone then
      // decides what was committed.
      std::filesystem::remove(folder + "/pending.json");
      reopened = controller::Journal::open(folder, run.binding, run.now);
    }
    ASSERT_TRUE(reopened) << reopened.error();
    // A commit writes an observe and then the action, so the disk holds neither, the first, or
    // both: sequence plus 0, 1 or 2.
    EXPECT_GE(reopened->observation().state_sequence, sequence);
    EXPECT_LE(reopened->observation().state_sequence, sequence + 2);
  }
}

TEST(BatchJournal, CapRefusalTurnsTheJournalReadOnly) {
  TempDir dir;
  const auto folder = dir / "batch";
  BatchRun run;
  auto journal = controller::Journal::open(folder, run.binding, run.now);
  ASSERT_TRUE(journal);
  // Pause and resume, two events each with their observes, up to 1,023 events.
  while (journal->state().events.size() + 2 <= 1023) {
    // Alternates by phase, because a ready batch refuses resume and each commit here has to be
    // accepted.
    const auto kind =
        journal->replay().engine.phase() == batch::Phase::paused ? Kind::resume : Kind::pause;
    ASSERT_TRUE(journal->commit(controller::Action::of(kind), run.now));
  }
  // The loop above ends at 1,022 or 1,023 events, and a single observe fills a gap of one.
  while (journal->state().events.size() < 1023)
    ASSERT_TRUE(journal->commit(controller::Action::of(Kind::observe), run.now));
  ASSERT_EQ(journal->state().events.size(), 1023u);
  EXPECT_TRUE(journal->observation().continuation_available);
  // The cancel needs two events, its observe and itself. The observe becomes event 1,024 and the
  // cancel no longer fits.
  EXPECT_EQ(journal->commit(controller::Action::of(Kind::cancel), run.now).error(),
            controller::sentence::kCapacity);
  EXPECT_EQ(journal->state().events.size(), 1024u);  // the observe stays
  EXPECT_FALSE(journal->live());
  EXPECT_FALSE(journal->observation().continuation_available);
  EXPECT_EQ(journal->commit(controller::Action::of(Kind::observe), run.now).error(),
            controller::sentence::kReadOnly);
  // What was written is a whole journal: it replays on open, byte for byte.
  const auto in_memory = *journal->state().canonical();
  journal = std::unexpected(std::string("closed"));
  // The refusal leaves disk and memory in agreement, including the observe that was written before
  // it.
  EXPECT_EQ(read_file(folder + "/current.json"), in_memory);
  EXPECT_TRUE(controller::Journal::open(folder, run.binding, run.now));
}

TEST(BatchJournal, CommitsRefuseEarlierTimesAndTickOnlyWhenDue) {
  TempDir dir;
  const auto folder = dir / "batch";
  BatchRun run;
  auto journal = controller::Journal::open(folder, run.binding, run.now);
  ASSERT_TRUE(journal);
  const auto road = run.road(0);
  ASSERT_TRUE(journal->commit(road[0], run.now));
  ASSERT_TRUE(journal->commit(road[1], run.now));
  const auto events = journal->state().events.size();
  // A commit dated before the last event is refused with the capacity sentence, but unlike a
  // reached limit it leaves the journal live.
  EXPECT_EQ(journal->commit(controller::Action::of(Kind::pause), run.now - 1).error(),
            controller::sentence::kCapacity);
  EXPECT_TRUE(journal->live());
  // One second into the target's time nothing is due, so the tick writes no event.
  ASSERT_TRUE(journal->tick(run.now + 1));
  EXPECT_EQ(journal->state().events.size(), events);
  // The request and the claim were committed at run.now, so the time limit counts from there.
  const auto deadline = run.now + run.world.plan().target_timeout_seconds;
  // The limit is inclusive: a tick at the deadline itself adds one event and stops the batch.
  ASSERT_TRUE(journal->tick(deadline));
  EXPECT_EQ(journal->state().events.size(), events + 1);
  EXPECT_EQ(journal->observation().snapshot.stop->reason, batch::StopReason::target_timeout);
  ASSERT_TRUE(journal->tick(deadline + 1));  // stopped: nothing more
  EXPECT_EQ(journal->state().events.size(), events + 1);
  // A tick that goes back in time has its own sentence, even though the batch is already stopped.
  EXPECT_EQ(journal->tick(deadline - 1).error(), "Batch clock invalid.");
}

TEST(BatchJournal, LockHeldByAnotherProcess) {
  TempDir dir;
  const auto folder = dir / "batch";
  BatchRun run;
  { ASSERT_TRUE(controller::Journal::open(folder, run.binding, run.now)); }
  // ready reports whether the child got the lock; release keeps the child alive, and so the lock
  // held, until the parent has made its attempt.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens the lock file itself. flock belongs to the open file, so this lock is
    // independent of any the parent takes.
    const int fd = ::open((folder + "/journal.lock").c_str(), O_RDWR | O_CLOEXEC);
    const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    char c = locked ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has reported, so the open below is sure to meet a held lock.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  EXPECT_EQ(controller::Journal::open(folder, run.binding, run.now).error(),
            "This batch already has a native controller.");
  (void)!::write(release[1], "x", 1);
  // The kernel drops the child's lock when the child exits. Waiting for that exit makes certain
  // the last open finds the folder free.
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  EXPECT_TRUE(controller::Journal::open(folder, run.binding, run.now));
}

// Apply refusals that the journal turns into its own sentences.
TEST(BatchJournal, ApplyRefusals) {
  TempDir dir;
  BatchRun run;
  // All rows run against this one journal, so a refused action must leave the batch as ready as it
  // was for the next row.
  auto journal = controller::Journal::open(dir / "batch", run.binding, run.now);
  ASSERT_TRUE(journal);
  struct Row {
    const char* name;
    controller::Action action;
    std::string_view expect;
  };
  auto claim_without_request = run.road(0)[1];
  auto unknown_with_code = controller::Action{
      .kind = Kind::finish, .report = fx::report(run.world.plan(), 0, batch::Outcome::unknown)};
  // An unknown outcome means that nothing was observed; an exit code beside it contradicts that,
  // and the report is refused.
  unknown_with_code.report->exit_code = 1;
  auto foreign_report = controller::Action{.kind = Kind::finish,
                                           .report = fx::report(run.world.plan(), 0)};
  // The rest of the report fits target 0, so the refusal is about the target's name.
  foreign_report.report->target_id = "nobody";
  const std::vector<Row> rows = {
      {"created again", controller::Action::of(Kind::created),
       "Duplicate batch journal initialization."},
      {"claim without its request", claim_without_request,
       "Batch grant does not match its durable original request."},
      {"begin for a later target", controller::Action::begin_grant(1, run.request_id(1), run.request_digest(1)),
       "Batch grant request cannot be repeated or retargeted."},
      {"begin with a bad request id", controller::Action::begin_grant(0, "x", run.request_digest(0)),
       "Batch grant request cannot be repeated or retargeted."},
      {"started with process 0",
       controller::Action{.kind = Kind::started, .index = 0, .grant_id = fx::grant_id(0)},
       "Batch process observation cannot be repeated or invented."},
      {"report of an unknown target", foreign_report, "Batch report identity invalid."},
      {"unknown outcome with an exit code", unknown_with_code,
       "Batch outcome cannot be replaced or inferred."},
      {"resume of a ready batch", controller::Action::of(Kind::resume),
       controller::sentence::kTransitionDenied},
  };
  for (const auto& row : rows) {
    auto out = journal->commit(row.action, run.now);
    EXPECT_EQ(out ? "committed" : out.error(), row.expect) << row.name;
    // A refused action is not a failed write: the journal stays live, unlike after a crash or at
    // the event limit.
    EXPECT_TRUE(journal->live()) << row.name;
  }
}

}  // namespace
