/*
 * Drives the journal through its files: opening, committing phases, reading back and observing,
 * with faults injected at each step. A journal lives in a folder holding current.json, a lock file
 * and, during a commit, pending.json. Opening a new journal commits the received event, and each
 * phase call then commits one more, in a fixed order. A handle has to be closed before the same
 * folder can be opened again, which is why many tests use inner blocks or temporaries. The crash
 * tests accept two results only: the state before or after a commit, or a journal that reports the
 * interruption.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "commands/terminal_command_journal.h"
#include "core/file_layer.h"
#include "core/json.h"
#include "journal_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace j = terminal_command_journal;
using journal_fixture::hex64;
using test_support::TempDir;

std::string sentence_of(const core::Status& s) { return s ? std::string("ok") : s.error(); }
// The overload for calls that return a value ignores the value. When a call such as open_context
// is passed in directly, its result is a temporary that ends with the statement, so no handle
// stays open for the next check.
template <class T>
std::string sentence_of(const core::Result<T>& r) {
  return r ? std::string("ok") : r.error();
}

// The same start time as the default of six_events(). Together with the offsets in run_all() it
// makes a journal written through the store equal to six_event_state(), hashes included.
constexpr std::uint64_t kT = 1'000'010;

// All values but the deadline are those of six_events(); the request id and digest must match what
// begin_consumption() was given.
j::Consumption consumption(std::uint64_t deadline) {
  return {.request_id = journal_fixture::kRequestId,
          .request_digest = hex64('9'),
          .consumption_id = journal_fixture::kConsumptionId,
          .receipt_digest = hex64('8'),
          .dispatch_deadline = deadline};
}

// Runs a command's remaining five commits; stops at the first failure.
core::Status run_all(j::Journal& journal) {
  // The calls follow the phase order, which the journal enforces. The sixth commit, the received
  // event, has already been made by open_context.
  QS_TRY(journal.begin_consumption(journal_fixture::kRequestId, hex64('9'), kT + 1));
  QS_TRY(journal.record_consumption(consumption(kT + 12), kT + 2));
  QS_TRY(journal.record_dispatch_boundary(kT + 3));
  QS_TRY(journal.record_started(4242, kT + 4));
  return journal.finish(j::Outcome::succeeded, 0, hex64('0'), kT + 5);
}

TEST(JournalStore, SixCommitsReadBackAndObserve) {
  TempDir tmp;
  // None of the parent folders exist yet, so opening also has to create the path above the
  // journal.
  const auto folder = tmp / "journals/scope/grant";
  {
    // The block closes the handle before the files are examined and the folder is opened again.
    // live() is false both before consumption begins and after the command is finished.
    auto journal = j::Journal::open_context(folder, journal_fixture::binding(), std::nullopt, kT);
    ASSERT_TRUE(journal) << journal.error();
    EXPECT_FALSE(journal->live());
    ASSERT_TRUE(run_all(*journal));
    EXPECT_FALSE(journal->live());
    EXPECT_EQ(journal->state(), journal_fixture::six_event_state());
  }
  EXPECT_EQ(test_support::mode_of(folder), 0700u);
  EXPECT_EQ(test_support::mode_of(folder + "/current.json"), 0600u);
  EXPECT_EQ(test_support::mode_of(folder + "/journal.lock"), 0600u);
  // The pending file must be gone after a successful commit, because its mere presence marks the
  // journal as interrupted.
  EXPECT_FALSE(test_support::exists_no_follow(folder + "/pending.json"));
  auto state = j::read_state(folder);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, journal_fixture::six_event_state());
  // The file is compared byte for byte: it must hold exactly the canonical text, since readers
  // refuse the same data written differently.
  EXPECT_EQ(test_support::read_file(folder + "/current.json"),
            *j::canonical_state(journal_fixture::six_event_state()));

  auto seen = j::observe(folder);
  ASSERT_TRUE(seen);
  // The whole text is compared, which fixes the order of the members as well as their values;
  // retry_authorized is false even for a command that succeeded.
  EXPECT_EQ(core::json::write(seen->to_json()),
            "{\"binding\":" + core::json::write(journal_fixture::binding().to_json()) +
                ",\"phase\":\"finished\",\"outcome\":\"succeeded\",\"last_observed_at\":" +
                std::to_string(kT + 5) + ",\"process_started\":true,\"exit_code\":0," +
                "\"output_digest\":\"" + hex64('0') + "\",\"retry_authorized\":false}");

  // Reopening does not look at the clock and finds the same state.
  auto again = j::Journal::open_context(folder, journal_fixture::binding(), std::nullopt, 0);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->state(), *state);
}

// The window for a new journal includes its start and excludes its end: 1'000'000 is accepted,
// 999'999 and 1'000'300 are refused.
TEST(JournalStore, OpeningRules) {
  TempDir tmp;
  const auto b = journal_fixture::binding();
  // The clock window of a new journal.
  EXPECT_EQ(sentence_of(j::Journal::open_context(tmp / "a", b, std::nullopt, b.expires_at)),
            "Command grant expired or clock unavailable.");
  EXPECT_EQ(sentence_of(j::Journal::open_context(tmp / "a", b, std::nullopt, b.issued_at - 1)),
            "Command grant expired or clock unavailable.");
  {
    // Uses the folder of the two refused attempts. A single event at the issue time shows that
    // neither of them committed anything.
    auto fresh = j::Journal::open_context(tmp / "a", b, std::nullopt, b.issued_at);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->state().events.size(), 1u);
    EXPECT_EQ(fresh->state().events[0].data.at, b.issued_at);
    // A second open in the same process is refused at once.
    EXPECT_EQ(sentence_of(j::Journal::open_context(tmp / "a", b, std::nullopt, b.issued_at)),
              "This command is already being reviewed or dispatched.");
  }
  // An invalid binding is refused before anything is created.
  auto bad = b;
  bad.grant_signature = "x";
  EXPECT_EQ(sentence_of(j::Journal::open_context(tmp / "b", bad, std::nullopt, kT)),
            "Command journal binding invalid.");
  EXPECT_FALSE(test_support::exists_no_follow(tmp / "b"));

  // Reopening with another binding, or adding a context.
  auto other = b;
  // The changed digest is still well formed, so the binding passes validation and the refusal
  // comes from comparing it with the stored one.
  other.review_digest = hex64('e');
  EXPECT_EQ(sentence_of(j::Journal::open_context(tmp / "a", other, std::nullopt, kT)),
            "Command journal identity or serialization mismatch.");

  // What stands where the folder should be. Creating the folder (with its parents) accepts an
  // existing folder, links followed, and fails on anything else before the folder is examined.
  test_support::write_file(tmp / "file", "x");
  // The target is a journal folder that opens normally under its own name, so the refusal can only
  // come from the link.
  std::filesystem::create_symlink(tmp / "a", tmp / "link");
  std::filesystem::create_symlink(tmp / "file", tmp / "file-link");
  std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling");
  // The mode is set by a separate chmod because the mode given at creation is reduced by the
  // process umask.
  std::filesystem::create_directory(tmp / "open");
  ::chmod((tmp / "open").c_str(), 0755);
  // Opening and reading have separate expectations: opening first tries to create the folder, so
  // it can fail there, while reading goes straight to examining what exists.
  struct Case {
    const char* name;
    std::string folder;
    const char* on_open;
    const char* on_read;
  };
  const Case cases[] = {
      {"a link to a directory", tmp / "link",
       "Command journal directory identity or permissions invalid.",
       "Command journal permissions invalid."},
      {"mode 0755", tmp / "open", "Command journal directory identity or permissions invalid.",
       "Command journal permissions invalid."},
      {"a regular file", tmp / "file", "Command journal directory unavailable.",
       "Command journal permissions invalid."},
      {"a link to a regular file", tmp / "file-link", "Command journal directory unavailable.",
       "Command journal permissions invalid."},
      {"a dangling link", tmp / "dangling", "Command journal directory unavailable.",
       "Command journal permissions invalid."},
      {"below a regular file", tmp / "file/grant", "Command journal directory unavailable.",
       "Command journal unavailable."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sentence_of(j::Journal::open_context(c.folder, b, std::nullopt, kT)), c.on_open)
        << c.name;
    EXPECT_EQ(sentence_of(j::read_state(c.folder)), c.on_read) << c.name;
  }
  // A refused open must not alter what it found: the file keeps its content and the folder its
  // mode.
  EXPECT_EQ(test_support::read_file(tmp / "file"), "x");
  EXPECT_EQ(test_support::mode_of(tmp / "open"), 0755u);
}

TEST(JournalStore, FileShapesOnOpenAndRead) {
  TempDir tmp;
  const auto b = journal_fixture::binding();
  const auto folder = tmp / "j";
  // The handle is a temporary and closes at once, leaving a valid journal with one event. Its text
  // is kept below to restore the file after each case.
  ASSERT_TRUE(j::Journal::open_context(folder, b, std::nullopt, kT));
  const auto current = folder + "/current.json";
  const std::string text = test_support::read_file(current);

  // Binding times that reach 2^53 pass the rulebook (the event is earlier) but not the
  // canonical writer, whose sentence comes back.
  const auto late = journal_fixture::binding(j::kSafeTimeLimit - 100);
  // Written with the plain JSON writer, because the canonical one refuses this state.
  const std::string late_text = core::json::write(
      journal_fixture::chain(late, {j::EventData{.phase = j::Phase::received,
                                                 .at = j::kSafeTimeLimit - 50}})
          .to_json());

  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* on_open;
    const char* on_read;
    std::optional<j::Binding> opened_with{};  // `b` when absent
  };
  // The oversized file holds only spaces, which is not JSON either; getting the capacity sentence
  // shows that size is checked before parsing. Where the bytes differ but the data does not,
  // opening and reading use different sentences for the same finding.
  const Case cases[] = {
      {"binding times reaching 2^53", [&] { test_support::write_file(current, late_text); },
       "Canonical numbers must be safe integers.", "Canonical numbers must be safe integers.",
       late},
      {"binding times reaching 2^53, opened with another binding",
       [&] { test_support::write_file(current, late_text); },
       "Command journal identity or serialization mismatch.",
       "Canonical numbers must be safe integers."},
      {"trailing newline", [&] { test_support::write_file(current, text + "\n"); },
       "Command journal identity or serialization mismatch.",
       "Command journal serialization mismatch."},
      {"reordered keys",
       [&] {
         // Same members and values in another order: the data is equal, so only the comparison of
         // bytes can refuse it.
         auto v = core::json::parse(text).value();
         core::json::Value r = core::json::Value::object();
         r["events"] = v["events"];
         r["binding"] = v["binding"];
         r["schema_version"] = v["schema_version"];
         test_support::write_file(current, core::json::write(r));
       },
       "Command journal identity or serialization mismatch.",
       "Command journal serialization mismatch."},
      {"32,769 bytes", [&] { test_support::write_file(current, std::string(32'769, ' ')); },
       "Command journal capacity exceeded.", "Command journal capacity exceeded."},
      {"not JSON", [&] { test_support::write_file(current, "{"); }, "Command journal invalid.",
       "Command journal invalid."},
      {"mode 0644", [&] { test_support::write_file(current, text, 0644); },
       "Command journal permissions invalid.", "Command journal permissions invalid."},
      {"symbolic link",
       [&] {
         // The link leads to the valid journal text, which shows that the link itself is refused
         // and not what it points to.
         test_support::write_file(tmp / "elsewhere", text);
         std::filesystem::remove(current);
         std::filesystem::create_symlink(tmp / "elsewhere", current);
       },
       "Command journal file unavailable.", "Command journal file unavailable."},
      {"a directory",
       [&] {
         // The file has to go first, since a directory cannot be created over it.
         std::filesystem::remove(current);
         std::filesystem::create_directory(current);
       },
       "Command journal file invalid.", "Command journal file invalid."},
      {"pending file", [&] { test_support::write_file(folder + "/pending.json", "x"); },
       "Interrupted command journal commit. Reconcile before continuing.",
       "Interrupted command journal commit; outcome is uncertain."},
      {"pending directory", [&] { std::filesystem::create_directory(folder + "/pending.json"); },
       "Interrupted command journal commit. Reconcile before continuing.",
       "Interrupted command journal commit; outcome is uncertain."},
      {"dangling pending link",
       [&] { std::filesystem::create_symlink(tmp / "nowhere", folder + "/pending.json"); },
       "Interrupted command journal commit. Reconcile before continuing.",
       "Interrupted command journal commit; outcome is uncertain."},
  };
  for (const auto& c : cases) {
    c.arrange();
    // Both calls see one arrangement, so the refused open must leave the files as they were for
    // the read to give its expected sentence. With pending.json present, current.json is still
    // valid and is refused all the same.
    EXPECT_EQ(sentence_of(j::Journal::open_context(folder, c.opened_with.value_or(b),
                                                   std::nullopt, kT)),
              c.on_open)
        << c.name;
    EXPECT_EQ(sentence_of(j::read_state(folder)), c.on_read) << c.name;
    // remove_all is used because a case may have left a directory under either name. It removes a
    // link and not its target, and does nothing when the path is missing. The link must go before
    // the rewrite, or the text would be written through it.
    std::filesystem::remove_all(folder + "/pending.json");
    std::filesystem::remove_all(current);
    test_support::write_file(current, text);
  }
  std::filesystem::remove(current);
  EXPECT_EQ(sentence_of(j::read_state(folder)), "Command journal file unavailable.");
}

TEST(JournalStore, PhaseOperationPreconditions) {
  TempDir tmp;
  const auto b = journal_fixture::binding();
  const auto folder = tmp / "j";
  {
    // Leaving this block with the phase at consume_pending stands for a restart: the next handle
    // knows only what the file holds.
    auto journal = j::Journal::open_context(folder, b, std::nullopt, kT);
    ASSERT_TRUE(journal);
    EXPECT_EQ(sentence_of(journal->record_started(1, kT)),
              "A process cannot be recorded outside this dispatch boundary.");
    ASSERT_TRUE(journal->begin_consumption(journal_fixture::kRequestId, hex64('9'), kT + 1));
    EXPECT_TRUE(journal->live());
    // A deadline 20 s out is refused by the rulebook and nothing is written.
    EXPECT_EQ(sentence_of(journal->record_consumption(consumption(kT + 21), kT + 1)),
              "Command consumption receipt invalid.");
    EXPECT_EQ(journal->state().events.size(), 2u);
  }
  EXPECT_EQ(j::read_state(folder)->events.size(), 2u);
  {
    auto recovered = j::Journal::open_context(folder, b, std::nullopt, kT);
    ASSERT_TRUE(recovered);
    // live() holds only for the handle that itself began the consumption. A recovered handle
    // cannot tell what happened to the request, so it may not repeat, confirm or dispatch it, and
    // can only finish as unknown.
    EXPECT_FALSE(recovered->live());
    EXPECT_EQ(sentence_of(recovered->begin_consumption(journal_fixture::kRequestId, hex64('9'), kT)),
              "An uncertain or consumed command cannot be retried.");
    EXPECT_EQ(sentence_of(recovered->record_consumption(consumption(kT + 12), kT + 2)),
              "Command consumption cannot be replayed.");
    EXPECT_EQ(sentence_of(recovered->record_dispatch_boundary(kT + 2)),
              "A fresh observed consumption is required for dispatch.");
    EXPECT_EQ(sentence_of(recovered->finish(j::Outcome::failed, 1, std::nullopt, kT + 2)),
              "A recovered uncertain command can only be marked unknown.");
    ASSERT_TRUE(recovered->finish(j::Outcome::unknown, std::nullopt, std::nullopt, kT + 2));
    // The first finish closed the journal, so even the same call again is refused as a transition.
    EXPECT_EQ(sentence_of(recovered->finish(j::Outcome::unknown, std::nullopt, std::nullopt, kT + 2)),
              "Command journal transition invalid.");
  }
  auto seen = j::observe(folder);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->phase, j::Phase::finished);
  EXPECT_EQ(seen->outcome, j::Outcome::unknown);
  EXPECT_FALSE(seen->process_started);

  // A journal still at received may begin its consumption after a restart.
  const auto fresh = tmp / "k";
  // The temporary handle closes here, which lets the following open succeed.
  ASSERT_TRUE(j::Journal::open_context(fresh, b, std::nullopt, kT));
  auto reopened = j::Journal::open_context(fresh, b, std::nullopt, kT);
  ASSERT_TRUE(reopened);
  ASSERT_TRUE(reopened->begin_consumption(journal_fixture::kRequestId, hex64('9'), kT + 1));
  EXPECT_TRUE(reopened->live());

  // Observed while the writing handle is still open, so observing does not need that handle to be
  // closed. Despite the variable's name, the phase is consume_pending.
  auto received = j::observe(tmp / "k");
  ASSERT_TRUE(received);
  EXPECT_EQ(received->phase, j::Phase::consume_pending);
  // An unfinished command is reported with the outcome unknown, while exit code and output digest
  // are written as null and not left out.
  EXPECT_EQ(received->outcome, j::Outcome::unknown);
  EXPECT_EQ(core::json::write(received->to_json()["exit_code"]), "null");
  EXPECT_EQ(core::json::write(received->to_json()["output_digest"]), "null");
}

TEST(JournalStore, RunbookJournalOpensAndObservesApart) {
  TempDir tmp;
  const auto grant = journal_fixture::runbook_grant();
  j::runbook_grants::VerifiedGrant verified{.grant = grant,
                                            .digest = hex64('a'),
                                            .envelope = journal_fixture::envelope(),
                                            .device_key = journal_fixture::device_hex()};
  // The original time is 3 s before the grant's issue time, within the 120 s a context allows, and
  // must be stored as given.
  auto journal = j::Journal::open_runbook(tmp / "r", verified, grant.issued_at - 3, kT);
  ASSERT_TRUE(journal) << journal.error();
  ASSERT_TRUE(journal->state().runbook);
  EXPECT_EQ(journal->state().runbook->original_issued_at, grant.issued_at - 3);
  // The plain observers refuse a journal that has a runbook context, although it is valid and was
  // opened without error.
  EXPECT_EQ(sentence_of(j::observe(tmp / "r")),
            "Runbook observations require source-bound recovery.");
  EXPECT_EQ(sentence_of(j::audit_events(tmp / "r")),
            "Runbook observations require a separate source-bound audit protocol.");
}

// The possible states after a crash: the journal as it was before some commit, or after it,
// or visibly interrupted; never anything in between.
void expect_settled(const std::string& folder, const j::State& full, std::size_t committed,
                    const std::string& label) {
  // `committed` is the number of commits the caller saw succeed. Both calls use the normal file
  // layer, so injected faults no longer apply and only what is on disk counts.
  auto read = j::read_state(folder);
  auto opened = j::Journal::open_context(folder, journal_fixture::binding(), std::nullopt, kT);
  if (!read) {
    if (read.error() == "Command journal file unavailable.") {
      EXPECT_EQ(committed, 0u) << label;  // the first commit never landed
      return;
    }
    EXPECT_EQ(read.error(), "Interrupted command journal commit; outcome is uncertain.") << label;
    EXPECT_EQ(sentence_of(opened), "Interrupted command journal commit. Reconcile before continuing.")
        << label;
    return;
  }
  const auto n = read->events.size();
  // One event more than committed is allowed: a commit can reach the file and still report failure
  // if a later step, such as the folder flush, breaks.
  EXPECT_TRUE(n == committed || n == committed + 1) << label << " events " << n;
  // Compares the stored events with the beginning of the full run, so a shorter journal passes
  // only if it is an exact prefix.
  EXPECT_TRUE(std::equal(read->events.begin(), read->events.end(), full.events.begin())) << label;
  ASSERT_TRUE(opened) << label << ": " << opened.error();
  EXPECT_EQ(opened->state(), *read) << label;
}

TEST(JournalStore, CrashAtEveryStepOfSixCommits) {
  const auto full = journal_fixture::six_event_state();
  // Mode 0 uses crash_after; modes 1 and 2 use tear_write_at, with 1 and 200 as second argument.
  // For each mode n moves the fault one step further until a run gets through without reaching it.
  for (int mode = 0; mode < 3; ++mode) {
    for (int n = 0;; ++n) {
      TempDir tmp;
      const auto folder = tmp / "j";
      core::FaultyFileLayer layer;
      if (mode == 0) layer.crash_after(n);
      else layer.tear_write_at(n, mode == 1 ? 1 : 200);
      std::size_t committed = 0;
      {
        // The block closes the handle before expect_settled() opens the same folder, which would
        // otherwise be refused as already in use. A failed open leaves `committed` at 0.
        auto journal = j::Journal::open_context(folder, journal_fixture::binding(), std::nullopt,
                                                kT, layer);
        if (journal) {
          committed = 1;
          auto steps = [&]() -> core::Status {
            // Each count goes up only after its call has returned success, and QS_TRY leaves the
            // lambda at the first failure, so the number stands for confirmed commits.
            QS_TRY(journal->begin_consumption(journal_fixture::kRequestId, hex64('9'), kT + 1));
            ++committed;
            QS_TRY(journal->record_consumption(consumption(kT + 12), kT + 2));
            ++committed;
            QS_TRY(journal->record_dispatch_boundary(kT + 3));
            ++committed;
            QS_TRY(journal->record_started(4242, kT + 4));
            ++committed;
            QS_TRY(journal->finish(j::Outcome::succeeded, 0, hex64('0'), kT + 5));
            ++committed;
            return {};
          };
          (void)steps();
          // The handle may hold one event more than was confirmed, for the same reason as the
          // file: it follows a commit that landed but was reported as failed.
          const auto held = journal->state().events.size();
          EXPECT_TRUE(held == committed || held == committed + 1);
        }
      }
      const std::string label = "mode " + std::to_string(mode) + " n " + std::to_string(n);
      expect_settled(folder, full, committed, label);
      // No crash means that n lies beyond the last step, so all six commits must have succeeded
      // and this mode is done.
      if (!layer.crashed()) {
        EXPECT_EQ(committed, 6u) << label;
        break;
      }
      // Stops the test if the fault is still being reached after 200 steps, instead of looping
      // without end.
      ASSERT_LT(n, 200);
    }
  }
}

// A failed folder flush comes after the rename: the handle follows what the file holds, so the
// next commit builds on it instead of overwriting it.
TEST(JournalStore, FolderFlushFailureKeepsHandleAndFileTogether) {
  TempDir tmp;
  core::FaultyFileLayer layer;
  auto journal =
      j::Journal::open_context(tmp / "j", journal_fixture::binding(), std::nullopt, kT, layer);
  ASSERT_TRUE(journal);
  layer.fail(core::FileCall::sync, 3, EIO);  // file and folder of the first commit, then file, folder
  // The call reports failure although its event is in the file, so a caller cannot read an error
  // as proof that nothing was written.
  EXPECT_EQ(sentence_of(journal->begin_consumption(journal_fixture::kRequestId, hex64('9'), kT + 1)),
            "Command journal directory durability unavailable.");
  EXPECT_EQ(journal->state().events.size(), 2u);
  EXPECT_EQ(j::read_state(tmp / "j")->events.size(), 2u);
  // After the uncertain commit the handle is treated like a recovered one: it is not live, and
  // finishing as unknown is accepted as the third event.
  EXPECT_FALSE(journal->live());
  ASSERT_TRUE(journal->finish(j::Outcome::unknown, std::nullopt, std::nullopt, kT + 2));
  EXPECT_EQ(j::read_state(tmp / "j")->events.size(), 3u);
}

// A real writer killed at random moments leaves every journal readable or visibly interrupted.
TEST(JournalStore, KilledWriterLeavesNoMixedFile) {
  TempDir tmp;
  // The fixed seed repeats the same delays on each run; where the kill lands still depends on
  // scheduling and the disk.
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    const auto base = tmp / ("round" + std::to_string(round));
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child writes one journal after another without an end condition, so it stops only by
      // the kill or through an exit code.
      for (int i = 0;; ++i) {
        char id[37];
        // The index fills the first eight hex digits, so 10 gives
        // 0000000a-0000-4000-8000-000000000000: 36 characters plus the terminator. The id is also
        // the folder name, which lets the parent rebuild the binding later.
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i);
        auto journal = j::Journal::open_context(base + "/" + id,
                                                journal_fixture::binding(1'000'000, 300, id),
                                                std::nullopt, kT);
        // _exit skips destructors and exit handlers, so the child does not remove the temporary
        // folder it shares with the parent. Codes 3 and 4 tell a failed open from a failed commit.
        if (!journal) ::_exit(3);
        if (!run_all(*journal)) ::_exit(4);
      }
    }
    // Let the writer get going (however slow the disk), then kill it at a random moment.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::filesystem::is_empty(base) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A delay of 0 to 39 ms spreads the kill over different points of the commits.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    ::kill(child, SIGKILL);
    // Waiting for the child ensures that it has ended before the folders are read; the status must
    // show a signal, since a normal exit means that a journal call failed.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself: " << WEXITSTATUS(status);
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(base)) {
      ++seen;
      auto state = j::read_state(entry.path());
      if (state) {
        // The expected chain is rebuilt with the folder name as grant id; a journal cut short must
        // match its beginning.
        auto expected = journal_fixture::chain(
            journal_fixture::binding(1'000'000, 300, entry.path().filename()),
            journal_fixture::six_events());
        EXPECT_TRUE(std::equal(state->events.begin(), state->events.end(), expected.events.begin()));
      } else {
        // Two refusals are legitimate: a pending file left by the kill, or a folder whose first
        // commit had not yet put current.json in place.
        EXPECT_TRUE(state.error() == "Interrupted command journal commit; outcome is uncertain." ||
                    state.error() == "Command journal file unavailable.")
            << state.error();
      }
    }
    // Without this check a round in which the writer created nothing would pass unnoticed.
    EXPECT_GT(seen, 0);
  }
}

}  // namespace
