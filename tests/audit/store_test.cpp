/*
 * Drives WitnessStore and Recovery through saving, reopening, damage and interruption, mostly with
 * an in-memory keychain and a file layer that fails at a chosen call. The store keeps two things
 * in step: a small mark in the keychain and the witness in current.json, which is written as
 * pending.json first and then renamed. A save that stops in between can leave pending.json behind,
 * and that blocks opening until Recovery reviews and completes it. One holder at a time may use a
 * folder, so the tests drop a store or recovery before they open the next.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "audit/terminal_audit_store.h"
#include "audit/trail_world.h"
#include "support/keyring.h"
#include "support/temp_dir.h"

namespace {

using namespace audit_world;
namespace s = terminal_audit_store;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Mode 0600 matters here: a group-readable cache is refused for its permissions, so a planted file
// without it could fail for that reason instead of for its content.
void spill(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), 0600);
}
bool exists(const std::string& path) { return std::filesystem::exists(path); }

// One actor's store in a folder of its own. The namespace string serves both as the keychain
// account and as the folder name. Stores opened here work on this fixture's keys and files, so a
// test can arm a failure while a store is open, and it must keep the fixture alive longer than the
// store.
struct Fixture {
  World w;
  test_support::TempDir dir;
  platform::MemoryCredentialStore keys;
  core::FaultyFileLayer files;
  s::Location where;

  Fixture() {
    auto ns = *s::witness_namespace("http://localhost:8787/", "u-ada", w.scope, w.stream);
    where = {.service = std::string(s::kService),
             .account = ns,
             .folder = dir.path() + "/" + ns,
             .scope = w.scope,
             .actor_id = "u-ada",
             .stream = w.stream};
  }
  s::Backing backing() { return {.credentials = keys, .files = files}; }
  core::Result<s::WitnessStore> open() { return s::WitnessStore::open(backing(), where, w.pins()); }
  platform::CredentialKey key() const { return {where.service, where.account}; }
  // Gives the raw bytes of the mark, so comparisons catch a change of form as well as of value. A
  // missing item reads as an empty string.
  std::string mark_text() const {
    auto m = keys.peek(key());
    return m ? std::string(m->begin(), m->end()) : std::string();
  }
  // A witness over a trail of `count` entries, observed at its checkpoint's time.
  v::Witness witness(std::size_t count) const {
    auto e = w.make_export(count);
    auto verified = *v::verify(e, w.pins(), w.scope, w.stream, nullptr);
    return *v::make_witness(e, verified.checkpoint, verified.checkpoint.issued_at + count);
  }
  std::string path(std::string_view name) const { return where.folder + "/" + std::string(name); }
};

TEST(AuditWitnessStore, NamespaceIgnoresTrailingSlashes) {
  World w;
  EXPECT_EQ(*s::witness_namespace("http://a/", "u", w.scope, w.stream),
            *s::witness_namespace("http://a", "u", w.scope, w.stream));
  EXPECT_EQ(*s::witness_namespace("http://a///", "u", w.scope, w.stream),
            *s::witness_namespace("http://a", "u", w.scope, w.stream));
  // The stream is part of the namespace, so two streams of the same actor and scope get separate
  // accounts and folders.
  EXPECT_NE(*s::witness_namespace("http://a", "u", w.scope, v::Stream::device_observations),
            *s::witness_namespace("http://a", "u", w.scope, w.stream));
}

TEST(AuditWitnessStore, FirstOpenRetainAndReopen) {
  Fixture f;
  {
    auto store = f.open();
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->cached(), nullptr);
    EXPECT_TRUE(exists(f.path("state.lock")));
    // The first open already writes a mark, with sequence 0 and null digests. Later opens can
    // therefore tell a store that never saved anything from one whose keychain item has gone.
    EXPECT_EQ(f.mark_text(),
              R"({"actor_id":"u-ada","checkpoint_at":0,"head_hash":null,"observed_at":0,"schema_version":1,"scope":{"tenant_id":"tenant-1","workspace_id":"workspace.main"},"sequence":0,"stream":"server_intents","trust_digest":null,"trust_version":0,"witness_digest":null})");
    ASSERT_TRUE(store->retain(f.witness(3), f.w.pins()));
    EXPECT_EQ(store->mark().sequence, 3u);
    // The same witness again, and a later one.
    ASSERT_TRUE(store->retain(f.witness(3), f.w.pins()));
    ASSERT_TRUE(store->retain(f.witness(5), f.w.pins()));
    // Lower, or a different head at the same sequence: refused.
    EXPECT_EQ(store->retain(f.witness(4), f.w.pins()).error(), s::kRollback);
    // Sequence 6 is above the retained 5, so the order rule would let it through and only the
    // changed source can cause the refusal.
    auto imported = f.witness(6);
    imported.source = "verifier_export";
    EXPECT_EQ(store->retain(imported, f.w.pins()).error(), s::kImported);
  }
  // The inner block has destroyed the first store by now; otherwise this open would be refused as
  // already active.
  auto again = f.open();
  ASSERT_TRUE(again) << again.error();
  ASSERT_NE(again->cached(), nullptr);
  EXPECT_EQ(again->mark().sequence, 5u);
  EXPECT_EQ(slurp(f.path("current.json")), canonical(again->cached()->to_json()));
}

// Each row starts from a store that was opened once and closed again, so there is an empty mark
// and a folder without a cache. The row then breaks one part of that state, and the error must
// name that part.
TEST(AuditWitnessStore, OpenStateTable) {
  struct Row {
    const char* name;
    std::function<void(Fixture&)> arrange;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"keychain item removed, folder kept",
       [](Fixture& f) {
         { auto st = f.open(); ASSERT_TRUE(st->retain(f.witness(1), f.w.pins())); }
         // The folder still holds the cache from the retain, so the missing mark cannot be taken
         // for a first open and replaced with an empty one.
         f.keys.erase(f.key());
       },
       std::string(s::kProtectedMissing)},
      {"pending file, even with a locked keychain",
       [](Fixture& f) {
         // With the keychain failing as well, the interrupted error shows that a pending file
         // takes precedence over a locked keychain. Its content plays no part in this answer.
         spill(f.path("pending.json"), "{}");
         f.keys.fail_next(platform::MemoryCredentialStore::Op::get, 5);
       },
       std::string(s::kInterrupted)},
      {"locked keychain",
       [](Fixture& f) { f.keys.fail_next(platform::MemoryCredentialStore::Op::get, 1); },
       std::string(s::kLocked)},
      {"empty mark with a cache file",
       [](Fixture& f) { spill(f.path("current.json"), "{}"); }, std::string(s::kDisagreement)},
      {"mark with whitespace",
       [](Fixture& f) {
         // The JSON value stays the same and only the bytes differ: a leading space is enough for
         // the mark to count as changed.
         auto text = " " + f.mark_text();
         f.keys.put(f.key(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
       },
       std::string(s::kProtectedChanged)},
      {"mark of 2049 bytes",
       [](Fixture& f) {
         std::string text(2'049, ' ');
         f.keys.put(f.key(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
       },
       std::string(s::kProtectedInvalid)},
      {"mark of another actor",
       [](Fixture& f) {
         // This mark is well formed and canonical but belongs to u-bob while it sits under the key
         // of u-ada. The refusal comes from comparing the identity inside the mark with the
         // location being opened.
         auto m = s::Mark::empty(f.w.scope, "u-bob", f.w.stream);
         auto text = canonical(m.to_json());
         f.keys.put(f.key(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
       },
       std::string(s::kProtectedChanged)},
  };
  for (const auto& row : rows) {
    Fixture f;
    // The temporary store is destroyed at the end of this statement, which releases the folder and
    // leaves the empty mark for the row to work on.
    ASSERT_TRUE(f.open());
    row.arrange(f);
    auto r = f.open();
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error(), row.expected) << row.name;
  }
}

// Each row starts with witness 3 saved and the store closed, then alters only current.json. The
// mark in the keychain stays correct, so it is the reference that exposes a replaced file, even
// when that file is a valid older witness.
TEST(AuditWitnessStore, CacheTampering) {
  struct Row {
    const char* name;
    std::function<void(Fixture&)> arrange;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"one byte changed",
       [](Fixture& f) {
         auto t = slurp(f.path("current.json"));
         // The searched text is 14 characters long, so this is the position of the first digit of
         // the time.
         const auto at = t.find("\"observed_at\":") + 14;
         // Swaps one digit for another, 9 to 8 or otherwise one up, such as 1 to 2. The file keeps
         // its length and remains valid JSON, so a parser alone would not notice.
         t[at] = t[at] == '9' ? '8' : static_cast<char>(t[at] + 1);
         spill(f.path("current.json"), t);
       },
       std::string(s::kCacheReplaced)},
      {"trailing line feed",
       [](Fixture& f) { spill(f.path("current.json"), slurp(f.path("current.json")) + "\n"); },
       std::string(s::kCacheReplaced)},
      {"older witness", [](Fixture& f) { spill(f.path("current.json"), canonical(f.witness(2).to_json())); },
       std::string(s::kCacheReplaced)},
      {"other source",
       [](Fixture& f) {
         // Apart from its source this is the witness that was saved. The error names the source
         // and not a replaced cache, which shows that the source is judged first.
         auto wt = f.witness(3);
         wt.source = "browser_store";
         spill(f.path("current.json"), canonical(wt.to_json()));
       },
       std::string(s::kSourceInvalid)},
      {"missing", [](Fixture& f) { std::filesystem::remove(f.path("current.json")); },
       "Command journal file unavailable."},
      {"group readable", [](Fixture& f) { ::chmod(f.path("current.json").c_str(), 0640); },
       "Command journal permissions invalid."},
  };
  for (const auto& row : rows) {
    Fixture f;
    {
      auto store = f.open();
      ASSERT_TRUE(store->retain(f.witness(3), f.w.pins()));
    }
    row.arrange(f);
    auto r = f.open();
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error(), row.expected) << row.name;
  }
}

// A first open whose keychain write failed leaves the folder with only "state.lock"; the next
// open must still start the store instead of reporting the protected state missing for ever.
TEST(AuditWitnessStore, FailedFirstOpenCanBeRetried) {
  Fixture f;
  f.keys.fail_next(platform::MemoryCredentialStore::Op::set, 1);
  EXPECT_EQ(f.open().error(), s::kNotSaved);
  EXPECT_TRUE(exists(f.path("state.lock")));
  auto store = f.open();
  ASSERT_TRUE(store) << store.error();
  // With anything else in the folder the store is not new.
  Fixture g;
  // A locked keychain stops this open only after the folder has been made. The stray file below
  // relies on that, since writing a file does not create its directory.
  g.keys.fail_next(platform::MemoryCredentialStore::Op::get, 1);
  EXPECT_EQ(g.open().error(), s::kLocked);
  spill(g.path("stray"), "x");
  EXPECT_EQ(g.open().error(), s::kProtectedMissing);
}

TEST(AuditWitnessStore, ConcurrentOpensExcludeEachOther) {
  Fixture f;
  // Sets up the folder and the mark beforehand, so the threads compete for an existing store and
  // not over its creation.
  ASSERT_TRUE(f.open());
  std::atomic<int> wins{0}, busy{0};
  std::vector<std::thread> threads;
  // Holds the winning store until the test ends. If the winner were dropped inside its thread, a
  // slower thread could open the store too and the count of one would fail.
  std::vector<std::optional<s::WitnessStore>> held(4);
  std::mutex mu;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      auto r = f.open();
      // Taken after the open, so that the four opens can overlap; the mutex only covers storing
      // the result.
      std::lock_guard lock(mu);
      if (r) {
        ++wins;
        held[i].emplace(std::move(*r));
      } else if (r.error() == s::kAlreadyActive) {
        ++busy;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(busy.load(), 3);

  // Another process while this one holds the store.
  const pid_t child = ::fork();
  if (child == 0) {
    auto r = s::WitnessStore::open(f.backing(), f.where, f.w.pins());
    // Exit code 0 means refused as already active; success or another error gives 1. Using _exit
    // skips destructors and exit handlers, so the child does not clean up the parent's fixture or
    // run the rest of the tests.
    _exit(!r && r.error() == s::kAlreadyActive ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Stops `retain` at every file step (the process counts as killed from there) and at every
// keychain step, then checks what the next open, a review and a completion make of it.
TEST(AuditWitnessStore, CrashAtEveryStepOfRetain) {
  // Eight steps go beyond what every outcome needs: when the chosen step is not reached the file
  // layer has not crashed, and the retain must then succeed.
  for (int step = 0; step < 8; ++step) {
    Fixture f;
    std::string before;
    {
      auto store = f.open();
      ASSERT_TRUE(store->retain(f.witness(2), f.w.pins()));
      before = f.mark_text();
      // The crash point is an absolute step count. Adding the steps already taken skips those of
      // the open and the first retain, so step 0 stops the second retain at its start.
      f.files.crash_after(f.files.steps() + step);
      auto r = store->retain(f.witness(4), f.w.pins());
      const bool crashed = f.files.crashed();
      if (!crashed) {
        ASSERT_TRUE(r) << step;
      } else {
        ASSERT_FALSE(r) << step;
        // After a failed save the store object can no longer tell what was written, so it refuses
        // the same witness until the store is opened afresh.
        EXPECT_EQ(store->retain(f.witness(4), f.w.pins()).error(), s::kUncertain);
      }
    }
    // A fresh file layer plays the part of a restarted process, while the keychain and the folder
    // keep what the stopped one left.
    core::FaultyFileLayer clean;
    s::Backing backing{.credentials = f.keys, .files = clean};
    auto reopened = s::WitnessStore::open(backing, f.where, f.w.pins());
    const bool pending = exists(f.path("pending.json"));
    if (pending) {
      EXPECT_EQ(reopened.error(), s::kInterrupted) << step;
      auto review = s::Recovery::open(backing, f.where, f.w.pins());
      if (!review) {
        // A torn "pending.json" cannot be reviewed; it stays, and so does the new mark.
        EXPECT_EQ(review.error(), s::kCacheInvalid) << step;
        EXPECT_NE(f.mark_text(), before) << step;
        continue;
      }
      const auto token = review->view().review_token;
      auto done = s::Recovery::complete(std::move(*review), token, [] { return core::Status{}; });
      if (!done) {
        // A torn "pending.json" cannot be completed; nothing was deleted.
        EXPECT_TRUE(exists(f.path("pending.json")));
        continue;
      }
      EXPECT_TRUE(done->completed);
      reopened = s::WitnessStore::open(backing, f.where, f.w.pins());
    }
    ASSERT_TRUE(reopened) << step << ": " << reopened.error();
    const auto seq = reopened->mark().sequence;
    // Either the old state survived whole or the new one was finished. For the retain from 2 to 4
    // no other sequence may appear.
    EXPECT_TRUE(seq == 2 || seq == 4) << step;
    // The mark never moves back.
    if (seq == 2) {
      EXPECT_EQ(f.mark_text(), before) << step;
    }
  }
}

// Stops the first open at each of its file steps (the folder, "state.lock") and at each of its
// keychain steps; the next open must start the store as new, never report the protected state
// missing.
TEST(AuditWitnessStore, StopAtEveryStepOfTheFirstOpen) {
  using Op = platform::MemoryCredentialStore::Op;
  struct Row {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string expected;  // of the stopped open
  };
  std::vector<Row> rows = {
      {"keychain locked", [](Fixture& f) { f.keys.fail_next(Op::get, 1); }, std::string(s::kLocked)},
      {"mark not written", [](Fixture& f) { f.keys.fail_next(Op::set, 1); }, std::string(s::kNotSaved)},
      {"mark written, read-back refused",
       [](Fixture& f) {
         // The first get is the lookup that finds no item; the second is the read-back.
         auto calls = std::make_shared<int>(0);
         // The failure is armed from inside the first set, because arming it in advance would hit
         // the lookup instead. The counter is shared so that it lives on in the hook after this
         // function returns.
         f.keys.on_set([calls](platform::MemoryCredentialStore& k, const platform::CredentialKey&) {
           if ((*calls)++ == 0) k.fail_next(Op::get, 1);
         });
       },
       std::string(s::kReadbackFailed)},
  };
  // These rows leave the expected text empty: the open must fail, but the message is not checked.
  for (int step = 0; step < 2; ++step)
    rows.push_back({"files stop after " + std::to_string(step),
                    [step](Fixture& f) { f.files.crash_after(step); }, ""});
  for (const auto& row : rows) {
    Fixture f;
    row.arrange(f);
    auto stopped = f.open();
    ASSERT_FALSE(stopped) << row.name;
    if (!row.expected.empty()) {
      EXPECT_EQ(stopped.error(), row.expected) << row.name;
    }
    stopped = std::unexpected(std::string());

    core::FaultyFileLayer clean;
    s::Backing backing{.credentials = f.keys, .files = clean};
    auto store = s::WitnessStore::open(backing, f.where, f.w.pins());
    ASSERT_TRUE(store) << row.name << ": " << store.error();
    // An empty mark shows that the store was started as new, whichever step the earlier open had
    // reached.
    EXPECT_EQ(store->mark(), s::Mark::empty(f.w.scope, "u-ada", f.w.stream)) << row.name;
    EXPECT_EQ(store->cached(), nullptr);
    ASSERT_TRUE(store->retain(f.witness(2), f.w.pins())) << row.name;
    // Assigning an error destroys the store held in the result and so releases the folder for the
    // next open.
    store = std::unexpected(std::string());
    auto again = s::WitnessStore::open(backing, f.where, f.w.pins());
    ASSERT_TRUE(again) << row.name << ": " << again.error();
    EXPECT_EQ(again->mark().sequence, 2u) << row.name;
  }
}

// Stops `Recovery::complete` at every file step, whole or with its write torn, then checks that
// nothing was deleted, the keychain was not touched, and a new review and completion (or, once
// the rename happened, a plain open) finish the save.
TEST(AuditWitnessRecovery, StopAtEveryStepOfComplete) {
  auto names = [](const std::string& folder) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      out.insert(e.path().filename().string());
    return out;
  };
  for (bool tear : {false, true}) {
    // The loop has no upper bound. It ends at the first step number that complete does not reach,
    // so added file steps are covered without changing the test.
    for (int step = 0;; ++step) {
      Fixture f;
      {
        auto store = f.open();
        ASSERT_TRUE(store->retain(f.witness(2), f.w.pins()));
        // Call indexes start at 0, so the number of renames so far is the index of the next one.
        // Only that rename fails, which leaves a whole pending.json, the old current.json and a
        // mark already at sequence 4.
        f.files.fail(core::FileCall::rename, f.files.calls(core::FileCall::rename), EIO);
        ASSERT_EQ(store->retain(f.witness(4), f.w.pins()).error(), s::kCacheCommit);
      }
      const auto mark = f.mark_text();
      const auto previous = slurp(f.path("current.json"));
      const auto pending = slurp(f.path("pending.json"));
      const auto before = names(f.where.folder);
      auto review = s::Recovery::open(f.backing(), f.where, f.w.pins());
      ASSERT_TRUE(review) << review.error();
      const auto token = review->view().review_token;
      if (tear) {
        // Half the size of the previous cache makes the tear fall inside the preservation copy, so
        // a partial recovery file is left on disk.
        f.files.tear_write_at(f.files.steps() + step, previous.size() / 2);
      } else {
        f.files.crash_after(f.files.steps() + step);
      }
      auto done = s::Recovery::complete(std::move(*review), token, [] { return core::Status{}; });
      if (!f.files.crashed()) {
        ASSERT_TRUE(done) << step << ": " << done.error();
        EXPECT_GE(step, 4);  // preservation create, write, flush, folder flush, pending flush, ...
        break;
      }
      const std::string where = (tear ? "torn at " : "stopped at ") + std::to_string(step);
      ASSERT_FALSE(done) << where;
      EXPECT_EQ(f.mark_text(), mark) << where;
      const auto after = names(f.where.folder);
      // The rename turns pending.json into current.json, so its absence tells on which side of
      // that step the stop fell.
      const bool renamed = !after.contains("pending.json");
      // Compares with the names from before: new files are allowed, but a file may vanish only if
      // it is pending.json and was renamed.
      for (const auto& name : before)
        EXPECT_TRUE(after.contains(name) || (renamed && name == "pending.json")) << where << " " << name;

      core::FaultyFileLayer clean;
      s::Backing backing{.credentials = f.keys, .files = clean};
      if (!renamed) {
        EXPECT_EQ(slurp(f.path("current.json")), previous) << where;
        EXPECT_EQ(s::WitnessStore::open(backing, f.where, f.w.pins()).error(), s::kInterrupted);
        auto again = s::Recovery::open(backing, f.where, f.w.pins());
        ASSERT_TRUE(again) << where << ": " << again.error();
        // The same folder and mark give the same token again. The second try therefore uses the
        // same preservation file name and can pick up where the stopped one left off, even after a
        // torn write.
        EXPECT_EQ(again->view().review_token, token) << where;
        auto finished = s::Recovery::complete(std::move(*again), token, [] { return core::Status{}; });
        ASSERT_TRUE(finished) << where << ": " << finished.error();
      }
      // Both paths must end alike: the current file has the bytes that were pending, and the old
      // cache survives in the preservation file.
      EXPECT_EQ(slurp(f.path("current.json")), pending) << where;
      EXPECT_EQ(slurp(f.path("recovery-" + token + "-previous.json")), previous) << where;
      auto store = s::WitnessStore::open(backing, f.where, f.w.pins());
      ASSERT_TRUE(store) << where << ": " << store.error();
      EXPECT_EQ(store->mark().sequence, 4u) << where;
      // Recovery finishes the file side only. The mark had already moved during the interrupted
      // retain and must keep its exact bytes.
      EXPECT_EQ(f.mark_text(), mark) << where;
    }
  }
}

// In each row the retain fails while the process goes on running, so it can still undo its work.
// The old mark must be back byte for byte and no pending file may remain, or the reopen at the end
// would fail.
TEST(AuditWitnessStore, KeychainFailuresInRetainPutThePreviousMarkBack) {
  using Op = platform::MemoryCredentialStore::Op;
  struct Row {
    const char* name;
    std::function<void(Fixture&)> arrange;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"write refused", [](Fixture& f) { f.keys.fail_next(Op::set, 1); }, std::string(s::kNotSaved)},
      {"read-back refused", [](Fixture& f) { f.keys.fail_next(Op::get, 1); },
       std::string(s::kReadbackFailed)},
      {"read-back differs",
       [](Fixture& f) {
         // Only the first set is spoiled. The set that puts the previous mark back must go through
         // untouched, or the check of the restored mark would fail.
         auto once = std::make_shared<int>(0);
         f.keys.on_set([once](platform::MemoryCredentialStore& k, const platform::CredentialKey& key) {
           if ((*once)++ == 0) {
             const std::string x = "x";
             k.put(key, std::span(reinterpret_cast<const std::uint8_t*>(x.data()), 1));
           }
         });
       },
       std::string(s::kReadbackMismatch)},
      {"pending cannot be created",
       [](Fixture& f) {
         // The new witness cannot even be started on disk here, so a mark left at sequence 4 would
         // have no file to match it.
         f.files.fail(core::FileCall::create_exclusive,
                      f.files.calls(core::FileCall::create_exclusive), EACCES);
       },
       "Command journal file unavailable."},
  };
  for (const auto& row : rows) {
    Fixture f;
    auto store = f.open();
    ASSERT_TRUE(store->retain(f.witness(2), f.w.pins()));
    const auto before = f.mark_text();
    row.arrange(f);
    EXPECT_EQ(store->retain(f.witness(4), f.w.pins()).error(), row.expected) << row.name;
    EXPECT_EQ(f.mark_text(), before) << row.name;
    store = std::unexpected(std::string());
    auto again = f.open();
    ASSERT_TRUE(again) << row.name << ": " << again.error();
    EXPECT_EQ(again->mark().sequence, 2u);
  }
}

TEST(AuditWitnessRecovery, ReviewAndComplete) {
  Fixture f;
  {
    auto store = f.open();
    ASSERT_TRUE(store->retain(f.witness(2), f.w.pins()));
    f.files.fail(core::FileCall::rename, f.files.calls(core::FileCall::rename), EIO);
    EXPECT_EQ(store->retain(f.witness(4), f.w.pins()).error(), s::kCacheCommit);
  }
  const auto previous = slurp(f.path("current.json"));
  auto review = s::Recovery::open(f.backing(), f.where, f.w.pins());
  ASSERT_TRUE(review) << review.error();
  const auto view = review->view();
  EXPECT_EQ(view.sequence, 4u);
  EXPECT_TRUE(view.previous_cache_present);
  EXPECT_FALSE(view.completed);
  // While a recovery is open neither the store nor another recovery can be opened.
  EXPECT_EQ(f.open().error(), s::kAlreadyActive);
  EXPECT_EQ(s::Recovery::open(f.backing(), f.where, f.w.pins()).error(), s::kAlreadyActive);

  // The token does not match the review, so nothing is completed. The review is used up by the
  // call all the same, and the folder is free for the next recovery.
  EXPECT_EQ(s::Recovery::complete(std::move(*review), std::string(64, '0'), [] { return core::Status{}; })
                .error(),
            s::kReviewChanged);
  // A preservation file with other bytes stops it; pending stays.
  const auto preserved = f.path("recovery-" + view.review_token + "-previous.json");
  spill(preserved, "other");
  auto second = s::Recovery::open(f.backing(), f.where, f.w.pins());
  EXPECT_EQ(s::Recovery::complete(std::move(*second), view.review_token, [] { return core::Status{}; })
                .error(),
            s::kPreservationConflict);
  EXPECT_TRUE(exists(f.path("pending.json")));
  // A preservation file that already exists is accepted when its bytes equal the previous cache,
  // so this repair lets the third attempt pass.
  spill(preserved, previous);
  auto third = s::Recovery::open(f.backing(), f.where, f.w.pins());
  auto done = s::Recovery::complete(std::move(*third), view.review_token, [] { return core::Status{}; });
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->completed);
  EXPECT_EQ(slurp(preserved), previous);
  EXPECT_FALSE(exists(f.path("pending.json")));
  auto store = f.open();
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->mark().sequence, 4u);
  // Completing again: there is no pending file any more.
  EXPECT_EQ(s::Recovery::open(f.backing(), f.where, f.w.pins()).error(), s::kAlreadyActive);
  // While the store was open the lock answered first. Once it is released, the recovery gets as
  // far as looking for pending.json and reports that it is missing.
  store = std::unexpected(std::string());
  EXPECT_EQ(s::Recovery::open(f.backing(), f.where, f.w.pins()).error(),
            "Command journal file unavailable.");
}

TEST(AuditWitnessRecovery, Refusals) {
  {
    Fixture f;
    EXPECT_EQ(s::Recovery::open(f.backing(), f.where, f.w.pins()).error(), s::kNoRecovery);
    // A refused recovery must leave no folder behind, since it has nothing to recover.
    EXPECT_FALSE(exists(f.where.folder));
  }
  {
    // A first save interrupted: no previous cache, keychain changed between review and completion.
    Fixture f;
    {
      auto store = f.open();
      // Index 0 is the first rename of this fixture, which is the one in the first retain, so
      // there is no earlier current.json to preserve.
      f.files.fail(core::FileCall::rename, 0, EIO);
      EXPECT_FALSE(store->retain(f.witness(2), f.w.pins()));
    }
    auto review = s::Recovery::open(f.backing(), f.where, f.w.pins());
    ASSERT_TRUE(review) << review.error();
    EXPECT_FALSE(review->view().previous_cache_present);
    const auto token = review->view().review_token;
    // Armed after the review was opened, so the failure can only hit a read made by complete: the
    // keychain is read again and the reviewed state is not simply reused.
    f.keys.fail_next(platform::MemoryCredentialStore::Op::get, 1);
    EXPECT_EQ(s::Recovery::complete(std::move(*review), token, [] { return core::Status{}; }).error(),
              s::kBecameUnavailable);
    f.keys.fail_next(platform::MemoryCredentialStore::Op::get, 1);
    EXPECT_EQ(s::Recovery::open(f.backing(), f.where, f.w.pins()).error(), s::kRecoveryKeystore);
    // A truncated pending file cannot be completed.
    auto text = slurp(f.path("pending.json"));
    // Cuts off the last byte, the closing brace, so the text is no longer valid JSON.
    spill(f.path("pending.json"), text.substr(0, text.size() - 1));
    EXPECT_EQ(s::Recovery::open(f.backing(), f.where, f.w.pins()).error(), s::kCacheInvalid);
    spill(f.path("pending.json"), text);
    auto again = s::Recovery::open(f.backing(), f.where, f.w.pins());
    ASSERT_TRUE(again);
    // With the original bytes restored the token is the same as before, so the failed attempts in
    // between did not alter the reviewed state.
    EXPECT_EQ(again->view().review_token, token);
    // The callback has the last word on completion. Its error stops the operation and reaches the
    // caller unchanged.
    auto changed = s::Recovery::complete(std::move(*again), token, [] {
      return core::Status(core::fail("Application identity or window changed."));
    });
    EXPECT_EQ(changed.error(), "Application identity or window changed.");
  }
}

// The real Secret Service of the test session: a whole save and reopen.
TEST(AuditWitnessStore, RealCredentialStore) {
  REQUIRE_KEYRING();
  Fixture f;
  platform::SecretServiceStore real;
  s::Backing backing{.credentials = real};
  // Process number and time make the account name unique, because this keychain is shared and may
  // hold items from other runs. The folder keeps the fixture's own name.
  f.where.account = *s::witness_namespace("http://localhost:8787", "u-" + std::to_string(::getpid()) +
                                                                     "-" + std::to_string(::time(nullptr)),
                                          f.w.scope, f.w.stream);
  f.where.actor_id = "u-ada";
  {
    auto store = s::WitnessStore::open(backing, f.where, f.w.pins());
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store->retain(f.witness(3), f.w.pins()));
  }
  auto again = s::WitnessStore::open(backing, f.where, f.w.pins());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->mark().sequence, 3u);
  // Closes the store before its item is removed, so the clean-up does not take the mark away from
  // an open store.
  again = std::unexpected(std::string());
  (void)real.remove({f.where.service, f.where.account});
}

}  // namespace
