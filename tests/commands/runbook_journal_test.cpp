// Runbook step journals: their event observations and local record, the audit list read back
// into a state, and the retained process proof with its crash behaviour.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "commands/proof_reconciliation.h"
#include "commands/runbook_process_retention.h"
#include "commands/terminal_command_journal.h"
#include "core/file_layer.h"
#include "core/uuid.h"
#include "identity/terminal_identity.h"
#include "journal_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace j = terminal_command_journal;
namespace r = terminal_command_journal::runbook_process_retention;
namespace rc = terminal_command_journal::runbook_process_retention::reconciliation;
using terminal_runbook_broker::process_history::ReconciliationProof;
using core::json::Value;
using journal_fixture::hex64;
using test_support::TempDir;

// Gives success and failure one textual form, so a single EXPECT_EQ checks both that a call was
// refused and the exact wording. Success reads as "ok", which lets a table of cases hold accepted
// and refused inputs side by side.
std::string sentence_of(const core::Status& s) { return s ? std::string("ok") : s.error(); }
template <class T>
std::string sentence_of(const core::Result<T>& x) {
  return x ? std::string("ok") : x.error();
}

// Base time that the journal commits are offset from: consumption is recorded at kT + 2 =
// 1,000,012 and the finish at kT + 5 = 1,000,015. One case below spells 1000012 out as text, so
// changing this value means changing that string too.
constexpr std::uint64_t kT = 1'000'010;

// The grant, digest and envelope here are the original authorization a journal is bound to. Tests
// that read the journal back must pass the same three, including hex64('a') as the digest, or the
// read is refused.
j::runbook_grants::VerifiedGrant verified() {
  return {.grant = journal_fixture::runbook_grant(),
          .digest = hex64('a'),
          .envelope = journal_fixture::envelope(),
          .device_key = journal_fixture::device_hex()};
}

// A runbook step journal driven through `phases` of its six commits after received.
core::Result<j::Journal> runbook_journal(const std::string& folder, int phases = 5) {
  // Opening already commits the received event, so the number of events is phases + 1: phases = 1
  // leaves two and the default of 5 leaves six.
  auto journal = QS_TRY(j::Journal::open_runbook(folder, verified(), kT - 20, kT));
  const std::string request = journal_fixture::kRequestId;
  // The conditions are cumulative, so a later commit never runs without the earlier ones. QS_TRY
  // hands the first failure back to the caller instead of a half-driven journal.
  if (phases >= 1) QS_TRY(journal.begin_consumption(request, hex64('9'), kT + 1));
  if (phases >= 2)
    QS_TRY(journal.record_consumption({.request_id = request,
                                       .request_digest = hex64('9'),
                                       .consumption_id = journal_fixture::kConsumptionId,
                                       .receipt_digest = hex64('8'),
                                       .dispatch_deadline = kT + 12},
                                      kT + 2));
  // The boundary at kT + 3 falls before the dispatch deadline of kT + 12 recorded with the
  // consumption.
  if (phases >= 3) QS_TRY(journal.record_dispatch_boundary(kT + 3));
  if (phases >= 4) QS_TRY(journal.record_started(77, kT + 4));
  if (phases >= 5) QS_TRY(journal.finish(j::Outcome::succeeded, 0, hex64('0'), kT + 5));
  return journal;
}

// Takes the audit list of a complete journal, rebuilds the state from it, then alters one thing at
// a time and expects the sentence of the check that catches it.
TEST(RunbookObservations, AuditListReadsBackAndEachAlterationIsRefused) {
  TempDir tmp;
  // The returned journal is a temporary that is gone at the end of this statement, so the calls
  // below work from the folder alone.
  ASSERT_TRUE(runbook_journal(tmp / "j"));
  const auto grant = journal_fixture::runbook_grant();
  auto list = j::runbook_audit_events(tmp / "j", grant, hex64('a'), journal_fixture::envelope());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 6u);
  auto state = j::runbook_observation_state(*list);
  ASSERT_TRUE(state) << state.error();
  // The state rebuilt from the list must equal the one read from disk, which shows the audit form
  // loses nothing that the state compares.
  EXPECT_EQ(*state, *j::read_state(tmp / "j"));

  struct Case {
    const char* name;
    std::function<void(std::vector<Value>&)> change;
    const char* sentence;
  };
  // Entry 0 supplies the binding and context, so damage there is reported as such, while later
  // entries must repeat them and fail as source metadata. Equal-looking forms are refused too:
  // schema 1.0 is not the integer 1, and an erased exit_code is not a null one. The last case
  // moves the final time from kT + 5 to kT + 6, still in ascending order, and continuity breaks
  // all the same.
  const Case cases[] = {
      {"empty", [](auto& l) { l.clear(); }, "Runbook audit journal is empty."},
      {"binding unreadable", [](auto& l) { l[0]["binding"] = 1; }, "Runbook audit binding invalid."},
      {"null context", [](auto& l) { l[0]["runbook"] = nullptr; }, "Runbook audit context invalid."},
      {"second binding differs", [](auto& l) { l[1]["binding"]["nonce"] = "x"; },
       "Runbook audit source metadata invalid."},
      {"second context differs", [](auto& l) { l[1]["runbook"]["authority_digest"] = hex64('0'); },
       "Runbook audit source metadata invalid."},
      {"seventh member", [](auto& l) { l[2]["extra"] = 1; }, "Runbook audit source metadata invalid."},
      {"schema 1.0", [](auto& l) { l[2]["schema_version"] = 1.0; },
       "Runbook audit source metadata invalid."},
      {"other kind", [](auto& l) { l[2]["kind"] = "device_command_observation"; },
       "Runbook audit source metadata invalid."},
      {"unreadable event", [](auto& l) { l[3]["data"]["phase"] = "paused"; },
       "Runbook audit event invalid."},
      {"phase in object form", [](auto& l) { l[3]["data"]["phase"] = Value{{"dispatch_boundary", nullptr}}; },
       "Runbook audit event metadata incomplete."},
      {"omitted null", [](auto& l) { l[3]["data"].erase("exit_code"); },
       "Runbook audit event metadata incomplete."},
      {"broken chain", [](auto& l) { std::swap(l[3], l[4]); }, "Command journal continuity invalid."},
      {"changed time", [](auto& l) { l[5]["data"]["at"] = kT + 6; }, "Command journal continuity invalid."},
  };
  for (const auto& c : cases) {
    // Each case alters its own copy, so alterations do not add up and a sentence can be tied to a
    // single change.
    auto changed = *list;
    c.change(changed);
    EXPECT_EQ(sentence_of(j::runbook_observation_state(changed)), c.sentence) << c.name;
  }
  // Command observations are not runbook observations, and the reverse.
  EXPECT_EQ(sentence_of(j::validate_runbook_audit_observations(
                j::audit_observations_of(journal_fixture::six_event_state()))),
            "Runbook audit context invalid.");
}

// Checks what a journal stopped partway reports about itself, and that the report is given only to
// a caller holding the authorization the journal was opened with.
TEST(RunbookObservations, LocalRecordAndTheOriginalAuthorization) {
  TempDir tmp;
  ASSERT_TRUE(runbook_journal(tmp / "j", 1));  // stopped after consume_pending
  const auto grant = journal_fixture::runbook_grant();
  auto seen = j::observe_runbook(tmp / "j", grant, hex64('a'), journal_fixture::envelope());
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ((*seen)["phase"], "consume_pending");
  // With no finish recorded the outcome reads as "unknown", and the values that later commits
  // would supply are present as nulls rather than left out.
  EXPECT_EQ((*seen)["recorded_outcome"], "unknown");
  EXPECT_EQ((*seen)["process_started"], false);
  EXPECT_TRUE((*seen)["consumption_id"].is_null());
  EXPECT_TRUE((*seen)["recorded_exit_code"].is_null());
  EXPECT_TRUE((*seen)["recorded_output_digest"].is_null());
  EXPECT_EQ((*seen)["event_count"], 2);
  // Pins the size of the record, so adding or dropping a member fails here even when the members
  // checked by name are unchanged.
  EXPECT_EQ((*seen).size(), 27u);
  EXPECT_EQ((*seen)["observation_basis"], "retained_local_journal");
  EXPECT_EQ(j::runbook_audit_events(tmp / "j", grant, hex64('a'), journal_fixture::envelope())->size(), 2u);

  // Only the signature changes while grant and digest stay right, so the envelope itself must be
  // part of the comparison. The next case does the same for one field of the grant.
  auto envelope = journal_fixture::envelope();
  envelope.signature = std::string(128, 'e');
  EXPECT_EQ(sentence_of(j::observe_runbook(tmp / "j", grant, hex64('a'), envelope)),
            "Retained runbook metadata does not match the original authorization.");
  auto other = grant;
  other.authority_digest = hex64('0');
  EXPECT_EQ(sentence_of(j::runbook_audit_events(tmp / "j", other, hex64('a'), journal_fixture::envelope())),
            "Retained runbook metadata does not match the original authorization.");

  // A command journal is not source-bound.
  ASSERT_TRUE(j::Journal::open_context(tmp / "c", journal_fixture::binding(), std::nullopt, kT));
  EXPECT_EQ(sentence_of(j::observe_runbook(tmp / "c", grant, hex64('a'), journal_fixture::envelope())),
            "Source-bound journal unavailable.");
}

// A journal together with a process result that matches it, ready to be retained. Member order
// matters: folder is built from tmp, and journal is destroyed before the temporary directory. The
// execution points at the journal inside this object; the atomic member makes the struct
// non-copyable, so that pointer cannot end up referring to another copy's journal.
struct Retained {
  TempDir tmp;
  std::string folder = tmp / "j";
  std::optional<j::Journal> journal;
  terminal_runbook_dispatch::RunbookExecution execution;
  std::atomic<std::uint64_t> generation{3};
  Value result;

  // Builds the proof from the journal's own events and the execution's own values, so it is
  // consistent until a test alters it. ADD_FAILURE is used because the ASSERT macros return from
  // the function, which a constructor does not allow.
  explicit Retained(int phases = 5) {
    auto opened = runbook_journal(folder, phases);
    if (!opened) {
      ADD_FAILURE() << opened.error();
      return;
    }
    journal.emplace(std::move(*opened));
    // Taken only after the emplace, when the journal has reached its final place. Retention
    // refuses an execution whose pointer is not this journal.
    execution.journal = &*journal;
    // Copied into prepared_at below, and retention requires the two to agree exactly: kT + 3 in
    // place of kT + 2 is refused.
    execution.authorized_at = kT + 2;
    execution.request.schema_version = 1;
    Value outcome = Value::object();
    Value list = Value::array();
    if (auto events = journal->runbook_process_events())
      for (const auto& e : *events) list.push_back(e);
    outcome["journal"] = list;
    outcome["prepared_at"] = execution.authorized_at;
    outcome["operation_digest"] = j::hash(execution.request.to_json()).value_or("");
    result = Value{{"process_proof", Value{{"outcome", outcome}, {"signature", std::string(86, 's')}}}};
  }
  // The literal 3 is the expected generation and the atomic holds the current one. A test that
  // stores 4 makes them differ, which stands for a changed account. The files argument lets a test
  // put a failing layer under the commit.
  core::Status retain(core::FileLayer& files = core::posix_file_layer()) {
    return journal->retain_runbook_process_result(execution, result, generation, 3, files);
  }
  // The exact bytes expected on disk. The result is dereferenced unchecked, so call this only
  // while the proof fits in 32,768 bytes.
  std::string proof_text() const {
    return *terminal_identity::canonical_limited(result["process_proof"], 32'768);
  }
};

TEST(RunbookProof, RetainedOnceAndReadBack) {
  Retained t;
  // A folder with no proof is a successful read holding an empty optional. Errors are kept for
  // files that are present but not acceptable.
  EXPECT_EQ(r::read_committed_process_proof(t.folder).value(), std::nullopt);
  ASSERT_TRUE(t.retain());
  auto proof = r::read_committed_process_proof(t.folder);
  ASSERT_TRUE(proof) << proof.error();
  ASSERT_TRUE(proof->has_value());
  EXPECT_TRUE(core::json::equal(**proof, t.result["process_proof"]));
  // The mode is part of what the reader accepts: a committed file changed to 0644 is refused in a
  // later test.
  EXPECT_EQ(test_support::mode_of(t.folder + "/runbook-process-proof.json"), 0600u);
  EXPECT_FALSE(test_support::exists_no_follow(t.folder + "/runbook-process-proof-pending.json"));
  EXPECT_FALSE(test_support::exists_no_follow(t.folder + "/runbook-process-proof-scratch.json"));
  // Never a second time.
  EXPECT_EQ(sentence_of(t.retain()), std::string(r::kDurability));
  // The refused second attempt must also leave the committed bytes as they were.
  EXPECT_EQ(test_support::read_file(t.folder + "/runbook-process-proof.json"), t.proof_text());
}

// Retention needs a finished journal and a proof that agrees with both the journal and the
// execution. Each block or case breaks one of these, and the last loop tests the size limit.
TEST(RunbookProof, WhatRetentionRefuses) {
  const std::string durability(r::kDurability);
  {
    Retained t(1);  // stopped after consume_pending, then finished as unknown
    ASSERT_TRUE(t.journal->finish(j::Outcome::unknown, std::nullopt, std::nullopt, kT + 3));
    // received, consume_pending and the finish make three. The proof was built in the constructor
    // before this finish, so its own list still holds two events.
    EXPECT_EQ(t.journal->runbook_process_events()->size(), 3u);
    EXPECT_EQ(sentence_of(t.retain()), durability);
  }
  {
    // Stops after record_started. An unfinished journal has a sentence of its own, distinct from
    // the durability one used for mismatches.
    Retained t(4);  // not finished
    EXPECT_EQ(sentence_of(t.retain()), "A completed source journal is required.");
  }
  struct Case {
    const char* name;
    std::function<void(Retained&)> change;
    std::string sentence;
  };
  // The text "1000012" has the right digits but the wrong type, so it is refused like a wrong
  // number. The last case is the control: reordering object members is accepted, whereas
  // reordering the events of the journal array is not.
  const Case cases[] = {
      {"events reordered",
       [](Retained& t) {
         auto& list = t.result["process_proof"]["outcome"]["journal"];
         std::swap(list[1], list[2]);
       },
       durability},
      {"prepared_at as text",
       [](Retained& t) { t.result["process_proof"]["outcome"]["prepared_at"] = "1000012"; },
       durability},
      {"prepared_at off by one",
       [](Retained& t) { t.result["process_proof"]["outcome"]["prepared_at"] = kT + 3; }, durability},
      {"other operation",
       [](Retained& t) { t.result["process_proof"]["outcome"]["operation_digest"] = hex64('0'); },
       durability},
      {"another journal's execution", [](Retained& t) { t.execution.journal = nullptr; }, durability},
      {"account changed", [](Retained& t) { t.generation = 4; }, durability},
      {"members reordered",
       [](Retained& t) {
         // Rebuilds the object with its members in reverse order and unchanged values. Canonical
         // text does not depend on member order, so this is still the same proof.
         auto& o = t.result["process_proof"]["outcome"];
         Value moved = Value::object();
         moved["operation_digest"] = o["operation_digest"];
         moved["prepared_at"] = o["prepared_at"];
         moved["journal"] = o["journal"];
         o = moved;
       },
       "ok"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, because a journal accepts a proof only once.
    Retained t;
    c.change(t);
    EXPECT_EQ(sentence_of(t.retain()), c.sentence) << c.name;
  }
  // The canonical text's bound: 32,768 bytes pass, 32,769 do not.
  for (const std::size_t size : {32'768u, 32'769u}) {
    Retained t;
    auto& proof = t.result["process_proof"];
    // The empty pad goes in before measuring, so base already counts the member's name and quotes.
    // Each 'p' then adds exactly one byte, and base + (size - base) lands on the wanted size. The
    // measurement uses a wider limit of 65,536 so that it cannot fail itself.
    proof["pad"] = "";
    const auto base = terminal_identity::canonical_limited(proof, 65'536)->size();
    proof["pad"] = std::string(size - base, 'p');
    EXPECT_EQ(sentence_of(t.retain()), size == 32'768u ? "ok" : "Canonical value exceeds limit.");
  }
}

// Starts from a properly committed proof and changes the file, its links, its mode or its folder.
// Good content is not enough for the reader: several cases leave the bytes untouched.
TEST(RunbookProof, ReaderRefusesAlteredFiles) {
  const std::string durability(r::kDurability);
  struct Case {
    const char* name;
    std::function<void(Retained&)> change;
  };
  // The added space leaves the same JSON value but no longer the canonical bytes. The symlink case
  // still leads to the very same file, yet is refused because the folder path itself has become a
  // link.
  const Case cases[] = {
      {"white space",
       [](Retained& t) {
         test_support::write_file(t.folder + "/runbook-process-proof.json", t.proof_text() + " ");
       }},
      {"second link",
       [](Retained& t) {
         ::link((t.folder + "/runbook-process-proof.json").c_str(), (t.tmp / "other").c_str());
       }},
      {"32,769 bytes",
       [](Retained& t) {
         test_support::write_file(t.folder + "/runbook-process-proof.json", std::string(32'769, ' '));
       }},
      {"pending name present",
       [](Retained& t) {
         ::link((t.folder + "/runbook-process-proof.json").c_str(),
                (t.folder + "/runbook-process-proof-pending.json").c_str());
       }},
      {"folder swapped for a link",
       [](Retained& t) {
         std::filesystem::rename(t.folder, t.tmp / "moved");
         std::filesystem::create_directory_symlink(t.tmp / "moved", t.folder);
       }},
      {"mode 0644",
       [](Retained& t) { ::chmod((t.folder + "/runbook-process-proof.json").c_str(), 0644); }},
  };
  for (const auto& c : cases) {
    Retained t;
    ASSERT_TRUE(t.retain());
    c.change(t);
    EXPECT_EQ(sentence_of(r::read_committed_process_proof(t.folder)), durability) << c.name;
  }
  // A folder link swapped in during a commit stops it at the next custody check.
  Retained t;
  // Unlike the case above, the swap comes before retention, while the journal opened under the old
  // path is still held.
  std::filesystem::rename(t.folder, t.tmp / "moved");
  std::filesystem::create_directory_symlink(t.tmp / "moved", t.folder);
  EXPECT_EQ(sentence_of(t.retain()), durability);
}

// A crash at any step leaves nothing committed (a scratch file at most), the committed proof,
// or the pending name that review must settle; never a torn pending or committed file.
TEST(RunbookProof, CrashAtEveryStepOfACommit) {
  // Mode 0 stops the commit after n changing calls, and mode 1 tears a write instead, leaving part
  // of the data behind.
  for (int mode = 0; mode < 2; ++mode) {
    // There is no fixed end: n grows until a run completes without a crash. The checks against 60
    // stop the test if that never happens.
    for (int n = 0;; ++n) {
      Retained t;
      core::FaultyFileLayer layer;
      if (mode == 0) layer.crash_after(n);
      else layer.tear_write_at(n, 7);
      (void)t.retain(layer);
      const std::string label = "mode " + std::to_string(mode) + " n " + std::to_string(n);
      auto read = r::read_committed_process_proof(t.folder);
      const bool pending =
          test_support::exists_no_follow(t.folder + "/runbook-process-proof-pending.json");
      if (pending) {
        EXPECT_EQ(sentence_of(read), std::string(r::kDurability)) << label;
        // Even after a crash the pending file must hold the whole text, because the scratch file
        // is written and synced before it is renamed to this name.
        EXPECT_EQ(test_support::read_file(t.folder + "/runbook-process-proof-pending.json"),
                  t.proof_text())
            << label;
        // Review beside the open journal is refused; once it is closed, review completes it.
        EXPECT_EQ(sentence_of(rc::PendingProofReview::inspect(t.folder)), std::string(rc::kInUse));
        // Dropping the journal ends the use that made the inspection above answer kInUse.
        t.journal.reset();
        auto review = rc::PendingProofReview::inspect(t.folder);
        ASSERT_TRUE(review) << label << ": " << review.error();
        // A confirmation names both the review and the hash of the proof it saw. It has to be
        // built before the review is moved into commit.
        const ReconciliationProof confirmed{review->review_id(), *j::hash(review->pending_proof())};
        ASSERT_TRUE(rc::PendingProofReview::commit(std::move(*review), confirmed,
                                                   [] { return core::Status(); }))
            << label;
        auto done = r::read_committed_process_proof(t.folder);
        ASSERT_TRUE(done && done->has_value()) << label;
        EXPECT_TRUE(core::json::equal(**done, t.result["process_proof"])) << label;
        // Repeated here because the continue skips the check at the end of the loop.
        ASSERT_LT(n, 60);
        continue;
      } else {
        ASSERT_TRUE(read) << label << ": " << read.error();
        // Without a pending name there are two valid results, nothing or the complete proof, so a
        // value that is present must equal the original.
        if (read->has_value()) {
          EXPECT_TRUE(core::json::equal(**read, t.result["process_proof"]));
        }
      }
      // No crash means that n lies beyond the last step of the commit, so the proof must be there
      // and this mode is finished.
      if (!layer.crashed()) {
        ASSERT_TRUE(read && read->has_value()) << label;
        break;
      }
      // Nothing committed yet: a new attempt starts over past the stale scratch file.
      if (!pending && !read->has_value()) {
        // Uses the real file layer and the same open journal: a failed attempt that committed
        // nothing must not use up the single retention.
        ASSERT_TRUE(t.retain()) << label;
        EXPECT_TRUE(r::read_committed_process_proof(t.folder)->has_value()) << label;
      }
      ASSERT_LT(n, 60);
    }
  }
}

// Leaves the proof commit of a fresh journal stopped after `steps` changing calls.
struct Interrupted : Retained {
  explicit Interrupted(int steps) {
    core::FaultyFileLayer layer;
    layer.crash_after(steps);
    (void)retain(layer);
    journal.reset();
  }
  std::string pending() const { return folder + "/runbook-process-proof-pending.json"; }
  std::string committed() const { return folder + "/runbook-process-proof.json"; }
};

// The changing calls of a commit: unlink of a stale scratch, create, write, sync, rename, link.
constexpr int kAfterRename = 5;
// One step earlier only the pending name exists. After the link, pending and committed are two
// names for one inode, and what remains is to remove the pending one.
constexpr int kAfterLink = 6;

TEST(ProofReview, InspectionRefusals) {
  const std::string interrupted(rc::kInterrupted);
  struct Case {
    const char* name;
    int steps;
    std::function<void(Interrupted&)> arrange;
  };
  // The "committed is another file" case writes identical bytes under the committed name, but as a
  // separate inode, so equal content does not pass for a link. In the last case the link count is
  // two and no committed name accounts for the second link.
  const Case cases[] = {
      {"empty pending", kAfterRename,
       [](Interrupted& t) { test_support::write_file(t.pending(), ""); }},
      {"trailing line feed", kAfterRename,
       [](Interrupted& t) { test_support::write_file(t.pending(), t.proof_text() + "\n"); }},
      {"cut short", kAfterRename,
       [](Interrupted& t) { test_support::write_file(t.pending(), t.proof_text().substr(0, 20)); }},
      {"32,769 bytes", kAfterRename,
       [](Interrupted& t) { test_support::write_file(t.pending(), std::string(32'769, ' ')); }},
      {"committed is another file", kAfterRename,
       [](Interrupted& t) { test_support::write_file(t.committed(), t.proof_text()); }},
      {"two links, no committed name", kAfterRename,
       [](Interrupted& t) { ::link(t.pending().c_str(), (t.tmp / "elsewhere").c_str()); }},
  };
  for (const auto& c : cases) {
    Interrupted t(c.steps);
    c.arrange(t);
    EXPECT_EQ(sentence_of(rc::PendingProofReview::inspect(t.folder)), interrupted) << c.name;
  }
  // Zero steps stops the commit before its first changing call, so there is no pending file to
  // review, and that is refused with the same sentence.
  Interrupted none(0);
  EXPECT_EQ(sentence_of(rc::PendingProofReview::inspect(none.folder)), interrupted);
}

// Covers a commit resumed from either state, one refused for a changed file, a wrong id or a
// failed caller's check, and one interrupted itself.
TEST(ProofReview, CommitCompletesOrLeavesEverythingAsItWas) {
  {
    Interrupted t(kAfterLink);  // two names on one inode
    auto review = rc::PendingProofReview::inspect(t.folder);
    ASSERT_TRUE(review) << review.error();
    EXPECT_TRUE(review->linked());
    EXPECT_EQ(review->pending_text(), t.proof_text());
    const ReconciliationProof confirmed{review->review_id(), *j::hash(review->pending_proof())};
    core::FaultyFileLayer layer;
    ASSERT_TRUE(rc::PendingProofReview::commit(std::move(*review), confirmed,
                                               [] { return core::Status(); }, layer));
    // The committed name already exists as a link to the pending file, so commit must not try to
    // create it again.
    EXPECT_EQ(layer.calls(core::FileCall::link), 0);  // only sync, remove, sync
    EXPECT_TRUE(r::read_committed_process_proof(t.folder)->has_value());
  }
  {
    // Touched after inspection (same bytes, new times): refused before any durable step.
    Interrupted t(kAfterRename);
    auto review = rc::PendingProofReview::inspect(t.folder);
    ASSERT_TRUE(review);
    EXPECT_FALSE(review->linked());
    ::usleep(10'000);
    ::utimensat(AT_FDCWD, t.pending().c_str(), nullptr, 0);
    // The null times argument above sets both file times to now, and the pause lets the clock move
    // on first. The bytes, and so the hash, still match this confirmation; only the file's times
    // tell that it was touched.
    const ReconciliationProof confirmed{review->review_id(), *j::hash(review->pending_proof())};
    core::FaultyFileLayer layer;
    EXPECT_EQ(sentence_of(rc::PendingProofReview::commit(std::move(*review), confirmed,
                                                         [] { return core::Status(); }, layer)),
              std::string(rc::kInterrupted));
    EXPECT_EQ(layer.steps(), 0);
    EXPECT_FALSE(test_support::exists_no_follow(t.committed()));
  }
  {
    // Another review id, or a caller's check that fails: nothing changes.
    Interrupted t(kAfterRename);
    auto review = rc::PendingProofReview::inspect(t.folder);
    ASSERT_TRUE(review);
    // The hash is right and only the id is new, so the refusal comes from the id alone.
    const ReconciliationProof stale{core::new_uuid_v4(), *j::hash(review->pending_proof())};
    EXPECT_FALSE(rc::PendingProofReview::commit(std::move(*review), stale,
                                                [] { return core::Status(); }));
    // The refused commit took the first review by move, so a new inspection is needed. That it
    // succeeds also shows the pending file was left in place.
    review = rc::PendingProofReview::inspect(t.folder);
    ASSERT_TRUE(review);
    const ReconciliationProof confirmed{review->review_id(), *j::hash(review->pending_proof())};
    // The caller's own error comes back word for word, and the checks after it show that neither
    // name changed.
    EXPECT_EQ(sentence_of(rc::PendingProofReview::commit(
                  std::move(*review), confirmed, [] { return core::Status(core::fail("Invalid clock.")); })),
              "Invalid clock.");
    EXPECT_TRUE(test_support::exists_no_follow(t.pending()));
    EXPECT_FALSE(test_support::exists_no_follow(t.committed()));
  }
  {
    // A commit that stops after its link is completed by a new review.
    Interrupted t(kAfterRename);
    auto review = rc::PendingProofReview::inspect(t.folder);
    ASSERT_TRUE(review);
    const ReconciliationProof confirmed{review->review_id(), *j::hash(review->pending_proof())};
    core::FaultyFileLayer layer;
    // Stopping after the link leaves both names in place, the same state that kAfterLink produces.
    layer.crash_after(2);  // sync, link
    EXPECT_FALSE(rc::PendingProofReview::commit(std::move(*review), confirmed,
                                                [] { return core::Status(); }, layer));
    auto again = rc::PendingProofReview::inspect(t.folder);
    ASSERT_TRUE(again) << again.error();
    // The new review sees the finished link and goes on from there. It has its own id, so it gets
    // a confirmation of its own.
    EXPECT_TRUE(again->linked());
    const ReconciliationProof second{again->review_id(), *j::hash(again->pending_proof())};
    ASSERT_TRUE(rc::PendingProofReview::commit(std::move(*again), second,
                                               [] { return core::Status(); }));
    EXPECT_TRUE(r::read_committed_process_proof(t.folder)->has_value());
  }
}

// Pins the rendered order, which differs from the order of the fields below: device, inode, size,
// links, owner, mode, then the modified and changed times.
TEST(ProofReview, StampRendering) {
  const rc::Stamp s{.modified_seconds = -1,
                    .modified_nanoseconds = 5,
                    .changed_seconds = 7,
                    .changed_nanoseconds = 8,
                    .device = 0xffffffffffffffffULL,
                    .inode = 2,
                    .size = 3,
                    .links = 1,
                    .owner = 4294967295u,
                    .mode = 0100600};
  // Numbers are written as decimal strings, which keeps all digits of the largest 64-bit device
  // and the sign of -1 seconds. The mode is decimal as well: octal 0100600 is 32,768 + 384 =
  // 33,152.
  EXPECT_EQ(core::json::write(s.render()),
            "[\"18446744073709551615\",\"2\",\"3\",\"1\",\"4294967295\",\"33152\",\"-1\",\"5\","
            "\"7\",\"8\"]");
}

}  // namespace
