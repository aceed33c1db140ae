#include "runbook/terminal_runbook_ack_recovery.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "core/base64.h"
#include "core/ed25519.h"
#include "core/file_layer.h"
#include "runbook/audit_fixture.h"
#include "runbook/runbook_node.h"

namespace {

using namespace runbook_fixture;
using test_support::read_file;
using test_support::write_file;
namespace recovery = terminal_runbook_broker::audit::recovery;
const std::string kCatchAll(terminal_runbook_broker::kCatchAll);
const std::string kRecovery(recovery::kRecovery);

// Reads the expected outcome in three forms. "ok" means success, text with a space is the exact
// error message, and a single word is the reason kept by last_refusal() while the error itself is
// the catch-all. For example, "entry_receipt" checks the reason, and a full sentence checks the
// error. Call it straight after the operation, because last_refusal() is not tied to a particular
// result. A failed ASSERT here leaves only this helper, not the calling test.
void expect_outcome(const core::Status& got, std::string_view want, const std::string& name) {
  if (want == "ok") {
    EXPECT_TRUE(got) << name << ": " << got.error() << " " << terminal_runbook_broker::last_refusal();
  } else if (want.find(' ') != std::string_view::npos) {
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), want) << name << " (" << terminal_runbook_broker::last_refusal() << ")";
  } else {
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), kCatchAll) << name;
    EXPECT_EQ(terminal_runbook_broker::last_refusal(), want) << name;
  }
}
// Drops the value and keeps the error, so results of different types can go through the one
// outcome check.
template <class T>
core::Status status_of(const core::Result<T>& r) {
  return r ? core::Status{} : core::Status(std::unexpected(r.error()));
}

// The run must be declared before the service, because members are initialised in declaration
// order and the service is built from the run's fields.
struct World {
  ProcessRun run;
  AuditService svc{run.grant, run.packet, run.request_proof};
  Value grant_record = {{"consumption_id", kConsumption}};
  std::vector<audit::Delivery> live;  // the records committed live, live[k] after k observations

  // Starts the list with the empty record, so live holds one more record than there were
  // deliveries and live[k] is the state after k of them.
  World() {
    run.build(grant_for(source().to_json(), "c0000000-0000-4000-8000-000000000001"));
    live.push_back(*audit::empty_record(run.events.front()));
  }
  // Delivers the next `count` observations live, alternating "accepted" and "duplicate".
  void deliver(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      // The number of records less one is the number already delivered, and so also the index of
      // the next observation. After two deliveries live has three records and k is 2, the third
      // observation.
      const std::size_t k = live.size() - 1;
      const auto s = signed_observation(run.events[k]);
      // The first delivery (k = 0) is answered "accepted", the second "duplicate", and so on. Both
      // answers must move the record forward, as a repeated post does after a lost reply.
      auto next = audit::acknowledge(live.back(), s, svc.answer(s, k + 1, k % 2 ? "duplicate" : "accepted"));
      // A failure returns from deliver() only, so the caller would go on with fewer records than
      // it asked for.
      ASSERT_TRUE(next) << next.error() << terminal_runbook_broker::last_refusal();
      live.push_back(*next);
    }
  }
  // The review is passed in rather than fetched here, so a test can alter it while the remaining
  // evidence stays that of this world.
  recovery::Evidence evidence(const Value& review) const {
    return {.saved = {.packet = run.packet, .grant = run.grant},
            .grant_record = grant_record,
            .original_proof = run.request_proof,
            .observations = run.events,
            .review = review};
  }
};

// Compares the replay with the live records twice: before any delivery, when only the empty record
// may come out, and after all six observations.
TEST(RunbookAckStates, ReplayGivesTheRecordsCommittedLive) {
  World w;
  Value none = w.svc.review();
  auto only_empty = recovery::verified_states(w.evidence(none));
  ASSERT_TRUE(only_empty) << only_empty.error();
  ASSERT_EQ(only_empty->size(), 1u);
  EXPECT_EQ(only_empty->front(), w.live.front());

  w.deliver(6);
  const Value review = w.svc.review();
  auto states = recovery::verified_states(w.evidence(review));
  ASSERT_TRUE(states) << states.error() << terminal_runbook_broker::last_refusal();
  // Six observations give seven states, because the empty record counts as the first.
  ASSERT_EQ(states->size(), 7u);
  for (std::size_t k = 0; k < states->size(); ++k)
    EXPECT_EQ(canonical_record((*states)[k]), canonical_record(w.live[k])) << k;
}

// Delivers three observations, then applies one edit per case to the review or the world and
// checks the exact refusal. The unedited case shows that the starting point is accepted.
TEST(RunbookAckStates, ReviewTable) {
  World w;
  w.deliver(3);
  std::array<std::uint8_t, 32> seed{};
  seed.fill(5);
  const auto other = *core::ed25519::KeyPair::from_seed(seed);
  // The receipt time anchors the two clock cases: a receipt 10 seconds later than the review's
  // observed_at is still accepted, and one 11 seconds later is refused.
  const std::uint64_t received = w.svc.received_at;
  // An edit receives the review and the world, because some refusals come from the evidence around
  // the review, such as fewer observations than entries. In the "seven entries" case four copies
  // are added to the three delivered entries.
  struct Case {
    const char* name;
    std::function<void(Value& review, World& w)> edit;
    std::string want;
  } cases[] = {
      {"as delivered", nullptr, "ok"},
      {"received 10 s after observed_at", [&](Value& r, World&) { r["observed_at"] = received - 10; }, "ok"},
      {"received 11 s after observed_at", [&](Value& r, World&) { r["observed_at"] = received - 11; }, "entry_receipt"},
      {"observed_at as a fraction", [](Value& r, World&) { r["observed_at"] = 1.5; },
       "Canonical numbers must be safe integers."},
      {"observed_at negative", [](Value& r, World&) { r["observed_at"] = -1; }, kRecovery},
      {"more entries than observations",
       [](Value&, World& wc) { wc.run.events.resize(2); }, "review_entries_count"},
      {"seven entries",
       [](Value& r, World&) { for (int i = 0; i < 4; ++i) r["entries"].push_back(r["entries"][0]); },
       "review_entries_count"},
      {"entries in another order",
       [](Value& r, World&) { std::swap(r["entries"][0], r["entries"][1]); }, "entry_receipt"},
      {"head 0 with a digest",
       [](Value& r, World&) { r["entries"] = Value::array(); r["known_head"] = {{"sequence", 0}, {"digest", std::string(64, 'a')}}; },
       "review_head_digest"},
      {"head names another digest at the last receipt",
       [](Value& r, World&) { r["known_head"]["digest"] = std::string(64, 'a'); }, "entry_head_digest"},
      {"head behind the receipts",
       [](Value& r, World&) { r["known_head"]["sequence"] = 57; r["known_head"]["digest"] = r["entries"][0]["digest"]; },
       "entry_receipt"},
      {"quarantine present", [](Value& r, World&) { r["quarantine"] = Value::object(); }, "review_identity"},
      {"quarantine false", [](Value& r, World&) { r["quarantine"] = false; }, "review_identity"},
      {"an attestation", [](Value& r, World&) { r["completeness_attested"] = true; }, "review_attestation"},
      {"extra key", [](Value& r, World&) { r["note"] = 1; }, "review_shape"},
      {"another actor", [](Value& r, World&) { r["actor_id"] = "u-bob"; }, "review_identity"},
      {"entries not an array", [](Value& r, World&) { r["entries"] = Value::object(); }, kRecovery},
      {"signature by another key",
       [&](Value& r, World&) {
         // Signs the receipt's own source again with a different key, over the domain, a newline
         // and the canonical text. The signature is thus well formed and matches the content, but
         // belongs to the wrong key.
         Value& receipt = r["entries"][1]["receipt"];
         const std::string text = std::string(audit::kObservationDomain) + "\n" + canonical_text(receipt["source"]);
         receipt["device_signature"] = core::base64url_encode(
             other.sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
         // The entry digest covers the receipt, so it is computed again after the signature
         // changes. With a stale digest the case could be refused for that instead of for the key.
         r["entries"][1]["digest"] = sha(receipt);
       },
       kRecovery},
      {"padded signature",
       [](Value& r, World&) {
         // A 64-byte Ed25519 signature takes 86 base64url characters without padding. Adding "=="
         // spells the same bytes another way, and that spelling must be refused.
         Value& receipt = r["entries"][0]["receipt"];
         receipt["device_signature"] = receipt["device_signature"].get<std::string>() + "==";
       },
       kRecovery},
      {"another consumption",
       [](Value&, World& wc) { wc.grant_record["consumption_id"] = kOperation; }, "review_consumption"},
  };
  for (const auto& c : cases) {
    // A fresh world for each case keeps edits such as the shortened event list or the changed
    // consumption id from reaching the next one.
    World copy = w;
    Value review = copy.svc.review();
    if (c.edit) c.edit(review, copy);
    expect_outcome(status_of(recovery::verified_states(copy.evidence(review))), c.want, c.name);
  }
}

// A journal whose second acknowledgement was interrupted between the pending file and the
// rename: "runbook-audit-pending.json" holds record 2, the committed file record 1.
struct Interrupted {
  World w;
  JournalDirectory dir;
  Value review;
  // With first set, nothing is committed beforehand and record 1 is the one left pending.
  // Otherwise record 1 is committed and record 2 is pending. The review covers both deliveries
  // either way, so it can be ahead of the pending record.
  Interrupted(bool first = false) {
    w.deliver(2);
    review = w.svc.review();
    if (!first) {
      EXPECT_TRUE(audit::persist(dir.path, w.live[1], w.run.events));
    }
    core::FaultyFileLayer layer;
    // Failing the first rename lets persist write the pending file but not move it into place,
    // which is the state these tests need.
    layer.fail(core::FileCall::rename, 0, EIO);
    auto r = audit::persist(dir.path, w.live[first ? 1 : 2], w.run.events, layer);
    EXPECT_EQ(r.error(), audit::kAckCommitFailed);
  }
  std::string pending() const { return dir.file(audit::kPendingName); }
  recovery::Evidence evidence() const { return w.evidence(review); }
};

// Uses lstat so that a symbolic link would report its own inode and not its target's. If the call
// fails, the zeroed struct makes the result 0.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}
// The check step for commits that should not be stopped by it; it has the signature that commit
// calls.
core::Status ok() { return {}; }

// Walks the whole recovery once: delivery and checking are refused while the pending file exists,
// the review proves it, the commit moves it into place, and delivery then continues from the new
// record.
TEST(RunbookAckCustody, ReviewVerifyCommitAndCheck) {
  Interrupted s;
  auto blocked = audit::delivery(s.dir.path, s.w.run.events);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), audit::kInterruptedAck);
  auto early = recovery::read_committed(s.dir.path, s.evidence());
  expect_outcome(status_of(early), kRecovery, "check while pending");

  // Remembered so that the end of the test can show that the commit renamed the reviewed file
  // itself and did not write a new one.
  const ino_t pending_inode = inode_of(s.pending());
  auto review = recovery::PendingAckReview::inspect(s.dir.path);
  ASSERT_TRUE(review) << review.error();
  EXPECT_EQ(review->custody_digest().size(), 64u);
  // Both locks are held: a second review, and a sync's lock attempt, are refused at once.
  expect_outcome(status_of(recovery::PendingAckReview::inspect(s.dir.path)), kRecovery, "second review");
  {
    // A flock lock belongs to the open file description, so a second open conflicts even inside
    // the same process. LOCK_NB makes the attempt fail at once; without it the test would wait for
    // a lock it holds itself.
    core::UniqueFd lock(::open(s.dir.file(audit::kSyncLockName).c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_NE(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  }
  auto proof = review->verify(s.evidence());
  ASSERT_TRUE(proof) << proof.error() << terminal_runbook_broker::last_refusal();
  // Record 1 is committed here, so the proof must name it as the predecessor of the pending
  // record.
  ASSERT_TRUE(proof->previous_digest);
  auto previous = review->public_previous();
  ASSERT_TRUE(previous && *previous);
  EXPECT_TRUE(core::json::equal(**previous, s.w.live[1].to_json()));

  // The commit takes the review by move, so the review must not be used afterwards. The read that
  // follows needs the locks, which shows that the commit has released them.
  ASSERT_TRUE(recovery::PendingAckReview::commit(std::move(*review), *proof, ok));
  EXPECT_FALSE(test_support::exists_no_follow(s.pending()));
  EXPECT_EQ(inode_of(s.dir.file(audit::kDeliveryName)), pending_inode);
  auto checked = recovery::read_committed(s.dir.path, s.evidence());
  ASSERT_TRUE(checked) << checked.error() << terminal_runbook_broker::last_refusal();
  EXPECT_TRUE(core::json::equal(*checked, s.w.live[2].to_json()));
  // Delivery goes on from the reconciled record.
  auto resumed = audit::delivery(s.dir.path, s.w.run.events);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(*resumed, s.w.live[2]);
  expect_outcome(status_of(recovery::PendingAckReview::inspect(s.dir.path)), kRecovery, "review after commit");
}

// With no committed file, the review has no previous record and the proof carries no previous
// digest, yet record 1 is still accepted as a valid first step.
TEST(RunbookAckCustody, FirstAcknowledgementInterrupted) {
  Interrupted s(/*first=*/true);
  auto review = recovery::PendingAckReview::inspect(s.dir.path);
  ASSERT_TRUE(review) << review.error();
  EXPECT_FALSE(review->previous());
  auto proof = review->verify(s.evidence());
  ASSERT_TRUE(proof) << proof.error() << terminal_runbook_broker::last_refusal();
  EXPECT_FALSE(proof->previous_digest);
  // A proof that names a previous record the review does not have is refused.
  recovery::CheckedAckProof forged = *proof;
  forged.previous_digest = std::string(64, 'a');
  expect_outcome(recovery::PendingAckReview::commit(std::move(*review), forged, ok),
                 "commit_previous_digest", "forged previous");
  // The refused commit must leave the pending file in place, so that it can be reviewed again.
  EXPECT_TRUE(test_support::exists_no_follow(s.pending()));
}

// Inspection looks at the files and still succeeds here. The refusal comes from verify, since
// record 2 cannot follow directly from an empty journal.
TEST(RunbookAckCustody, PendingTwoWithoutCommittedRecordIsRefused) {
  Interrupted s;
  ::unlink(s.dir.file(audit::kDeliveryName).c_str());
  auto review = recovery::PendingAckReview::inspect(s.dir.path);
  ASSERT_TRUE(review) << review.error();
  expect_outcome(status_of(review->verify(s.evidence())), "custody_not_successor", "pending 2 alone");
}

// What the custody refuses: every change to the files, their names, modes, owners and locks.
TEST(RunbookAckCustody, CustodyTable) {
  // Each case sets exactly one of the two edits. One made before inspection must make inspect
  // fail; one made between verify and commit must make commit fail, which shows that the custody
  // is checked again after the proof was given.
  struct Case {
    const char* name;
    std::function<void(Interrupted&)> before_inspect;  // nullptr: inspection must succeed
    std::function<void(Interrupted&)> before_commit;
    std::string want;
  } cases[] = {
      {"touched mtime", nullptr,
       [](Interrupted& s) {
         // UTIME_OMIT leaves the access time alone, so only the modification time changes while
         // content, name and mode stay the same.
         struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
         ::utimensat(AT_FDCWD, s.pending().c_str(), times, 0);
       },
       kRecovery},
      {"replaced directory", nullptr,
       [](Interrupted& s) {
         ::rename(s.dir.path.c_str(), (s.dir.path + ".old").c_str());
         ::mkdir(s.dir.path.c_str(), 0700);
       },
       kRecovery},
      {"replaced pending file", nullptr,
       [](Interrupted& s) {
         // Writes the same bytes back under the same name, so comparing the content alone would
         // not notice that the file was replaced.
         const std::string text = read_file(s.pending());
         ::unlink(s.pending().c_str());
         write_file(s.pending(), text);
       },
       kRecovery},
      {"symbolic link",
       [](Interrupted& s) {
         ::rename(s.pending().c_str(), s.dir.file("elsewhere.json").c_str());
         ::symlink("elsewhere.json", s.pending().c_str());
       },
       nullptr, kRecovery},
      {"hard link", [](Interrupted& s) { ::link(s.pending().c_str(), s.dir.file("twin.json").c_str()); },
       nullptr, kRecovery},
      {"mode 0644", [](Interrupted& s) { ::chmod(s.pending().c_str(), 0644); }, nullptr, kRecovery},
      {"committed file mode 0644",
       [](Interrupted& s) { ::chmod(s.dir.file(audit::kDeliveryName).c_str(), 0644); }, nullptr, kRecovery},
      {"another owner", [](Interrupted& s) { test_support::give_to_nobody(s.pending()); }, nullptr,
       ::geteuid() == 0 ? kRecovery : "skip"},
      {"missing lock file", [](Interrupted& s) { ::unlink(s.dir.file("journal.lock").c_str()); }, nullptr,
       kRecovery},
      {"missing sync lock file",
       [](Interrupted& s) { ::unlink(s.dir.file(audit::kSyncLockName).c_str()); }, nullptr, kRecovery},
      {"empty file", [](Interrupted& s) { write_file(s.pending(), ""); }, nullptr, kRecovery},
      {"trailing newline",
       [](Interrupted& s) { write_file(s.pending(), read_file(s.pending()) + "\n"); }, nullptr, kRecovery},
      {"8,193 bytes",
       [](Interrupted& s) {
         // Pads with spaces to one byte over 8,192. For a text of 500 bytes that would add 7,693
         // spaces.
         const std::string text = read_file(s.pending());
         write_file(s.pending(), text + std::string(8'193 - text.size(), ' '));
       },
       nullptr, kRecovery},
      {"no pending file", [](Interrupted& s) { ::unlink(s.pending().c_str()); }, nullptr, kRecovery},
      {"directory open to the group", [](Interrupted& s) { ::chmod(s.dir.path.c_str(), 0750); }, nullptr,
       "custody_directory_private"},
  };
  for (const auto& c : cases) {
    // Giving a file to another owner needs root, so that case marks itself "skip" for other users.
    if (c.want == "skip") continue;
    // Each case damages its own directory and files, so it needs a new interrupted journal.
    Interrupted s;
    core::UniqueFd held;
    if (c.before_inspect) {
      c.before_inspect(s);
      expect_outcome(status_of(recovery::PendingAckReview::inspect(s.dir.path)), c.want, c.name);
      // Inspection was the step under test, so there is no review to verify or commit.
      continue;
    }
    auto review = recovery::PendingAckReview::inspect(s.dir.path);
    ASSERT_TRUE(review) << c.name << ": " << review.error();
    auto proof = review->verify(s.evidence());
    ASSERT_TRUE(proof) << c.name << ": " << proof.error();
    const std::string pending_text = read_file(s.pending());
    c.before_commit(s);
    expect_outcome(recovery::PendingAckReview::commit(std::move(*review), *proof, ok), c.want, c.name);
    // Stopped before the rename: the committed record is the old one.
    EXPECT_EQ(read_file(s.dir.file(audit::kDeliveryName)) == canonical_record(s.w.live[2]), false) << c.name;
  }

  // A lock held by another holder (another process, or another open in this one).
  Interrupted s;
  // An exclusive flock works on a read-only descriptor too. This separate open plays the other
  // holder and keeps the lock until the end of the test, so both the inspection and the check
  // below meet it.
  core::UniqueFd other(::open(s.dir.file("journal.lock").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  expect_outcome(status_of(recovery::PendingAckReview::inspect(s.dir.path)), kRecovery, "lock held elsewhere");
  expect_outcome(status_of(recovery::read_committed(s.dir.path, s.evidence())), kRecovery,
                 "check with lock held elsewhere");
}

// The commit stopped at each of its steps: before the rename the pending record stays
// reviewable; after it the directory is clean and the check confirms the new record.
TEST(RunbookAckCustody, CommitStoppedBeforeAndAfterTheRename) {
  struct Case {
    const char* name;
    core::FileCall call;
    // Counts calls of the same kind from zero: sync 0 is the flush of the file, and sync 1 is the
    // flush of the directory, which comes after the rename.
    int occurrence;
    bool renamed;
  } cases[] = {
      {"file flush fails", core::FileCall::sync, 0, false},
      {"rename fails", core::FileCall::rename, 0, false},
      {"directory flush fails", core::FileCall::sync, 1, true},
  };
  for (const auto& c : cases) {
    Interrupted s;
    const ino_t pending_inode = inode_of(s.pending());
    auto review = recovery::PendingAckReview::inspect(s.dir.path);
    ASSERT_TRUE(review) << c.name;
    auto proof = review->verify(s.evidence());
    ASSERT_TRUE(proof) << c.name;
    core::FaultyFileLayer layer;
    layer.fail(c.call, c.occurrence, EIO);
    // The error is the same on both sides of the rename, so it does not tell a caller whether the
    // new record is in place. Only looking at the directory does.
    expect_outcome(recovery::PendingAckReview::commit(std::move(*review), *proof, ok, layer), kRecovery, c.name);
    // The rename has happened, so there is nothing left to review. The check must confirm record
    // 2, and the inode shows that it is the reviewed file.
    if (c.renamed) {
      EXPECT_FALSE(test_support::exists_no_follow(s.pending())) << c.name;
      EXPECT_EQ(inode_of(s.dir.file(audit::kDeliveryName)), pending_inode) << c.name;
      auto checked = recovery::read_committed(s.dir.path, s.evidence());
      ASSERT_TRUE(checked) << c.name << ": " << checked.error();
      EXPECT_TRUE(core::json::equal(*checked, s.w.live[2].to_json())) << c.name;
    } else {
      // A second inspection can succeed only if the failed commit gave up its locks, although the
      // moved-from review is still in scope.
      auto again = recovery::PendingAckReview::inspect(s.dir.path);
      ASSERT_TRUE(again) << c.name << ": " << again.error();
      auto proof2 = again->verify(s.evidence());
      ASSERT_TRUE(proof2) << c.name;
      EXPECT_TRUE(recovery::PendingAckReview::commit(std::move(*again), *proof2, ok)) << c.name;
      EXPECT_EQ(read_file(s.dir.file(audit::kDeliveryName)), canonical_record(s.w.live[2])) << c.name;
    }
  }

  // A failing check step stops the commit at once and leaves the files as they were.
  Interrupted s;
  auto review = recovery::PendingAckReview::inspect(s.dir.path);
  ASSERT_TRUE(review);
  auto proof = review->verify(s.evidence());
  ASSERT_TRUE(proof);
  int calls = 0;
  // Passes the first time and fails the second, so the commit has to ask more than once before it
  // renames. A check made only at the start would let this commit through.
  const auto stale = [&]() -> core::Status {
    if (++calls == 2) return core::fail(std::string(kCatchAll));
    return {};
  };
  expect_outcome(recovery::PendingAckReview::commit(std::move(*review), *proof, stale), kCatchAll, "stale");
  EXPECT_TRUE(test_support::exists_no_follow(s.pending()));
  // Record 1 is still the committed one, which together with the pending file shows that the stop
  // came before the rename.
  EXPECT_EQ(read_file(s.dir.file(audit::kDeliveryName)), canonical_record(s.w.live[1]));
}

// Every way `persist` can stop leaves a journal that the next sync continues or that the review
// and commit finish: never a pending record the custody cannot accept.
TEST(RunbookAckCustody, EveryStoppedPersistIsRecoverable) {
  for (int torn = 0; torn < 2; ++torn) {
    // If persist needs fewer steps than the given count, the fault is not reached and record 2 is
    // simply committed, which the test accepts as well.
    for (int steps = 0; steps < 10; ++steps) {
      World w;
      w.deliver(2);
      JournalDirectory dir;
      ASSERT_TRUE(audit::persist(dir.path, w.live[1], w.run.events));
      core::FaultyFileLayer layer;
      if (torn) layer.tear_write_at(steps, 7); else layer.crash_after(steps);
      const std::string name = (torn ? "torn at " : "crash after ") + std::to_string(steps);
      (void)audit::persist(dir.path, w.live[2], w.run.events, layer);
      auto next = audit::delivery(dir.path, w.run.events);
      if (next) {
        // A readable journal must hold the old record or the new one, never a mixture. Nothing is
        // pending then, so no recovery is needed.
        EXPECT_TRUE(*next == w.live[1] || *next == w.live[2]) << name;
        continue;
      }
      // The only permitted refusal is that of an interrupted acknowledgement, the one state that
      // inspect, verify and commit can resolve.
      ASSERT_EQ(next.error(), audit::kInterruptedAck) << name;
      auto review = recovery::PendingAckReview::inspect(dir.path);
      ASSERT_TRUE(review) << name << ": " << review.error();
      auto proof = review->verify(w.evidence(w.svc.review()));
      ASSERT_TRUE(proof) << name << ": " << proof.error();
      ASSERT_TRUE(recovery::PendingAckReview::commit(std::move(*review), *proof, ok)) << name;
      EXPECT_EQ(*audit::delivery(dir.path, w.run.events), w.live[2]) << name;
    }
  }
}

// Checks a journal with nothing pending in three situations: no delivery file yet, a record that
// the review confirms, and a record that the review no longer covers.
TEST(RunbookAckCustody, CheckOfACleanJournal) {
  World w;
  w.deliver(3);
  JournalDirectory dir;
  expect_outcome(status_of(recovery::read_committed(dir.path, w.evidence(w.svc.review()))), kRecovery,
                 "no delivery file");
  // The records are persisted in sequence, one observation at a time, so the journal arrives at
  // record 3 in the way live delivery would.
  for (std::size_t k = 1; k <= 3; ++k) ASSERT_TRUE(audit::persist(dir.path, w.live[k], w.run.events));
  auto checked = recovery::read_committed(dir.path, w.evidence(w.svc.review()));
  ASSERT_TRUE(checked) << checked.error() << terminal_runbook_broker::last_refusal();
  EXPECT_TRUE(core::json::equal(*checked, w.live[3].to_json()));
  // A committed record the service does not corroborate (its review lost the last entry).
  Value shorter = w.svc.review();
  // Removes the third entry and moves the head back to the second, so the shortened review stays
  // consistent in itself. It replays only up to record 2 while record 3 is committed, and that gap
  // is what must be refused.
  shorter["entries"].erase(2);
  shorter["known_head"] = {{"sequence", shorter["entries"][1]["receipt"]["receipt_sequence"]},
                           {"digest", shorter["entries"][1]["digest"]}};
  expect_outcome(status_of(recovery::read_committed(dir.path, w.evidence(shorter))), "custody_not_corroborated",
                 "not corroborated");
}

}  // namespace

namespace {

// The local service's own audit trail (its canonical writer and node:crypto) answers the six
// observations; the records committed from its answers are byte-equal to the replay of its
// review of the stream.
TEST(RunbookAuditService, ItsReviewReplaysToTheRecordsCommittedLive) {
  World w;
  Value devices = Value::array({Value{{"tenant_id", kTenant}, {"workspace_id", kWorkspace},
                                      {"device_id", kDevice}, {"owner_id", kUser},
                                      {"status", "active"}, {"public_key", device_key_text()}}});
  // Wraps a signed body with the same tenant, user, devices and time on each call, so the requests
  // differ only in the body.
  const auto observe = [&](const Value& body) {
    return Value{{"op", "observe"}, {"tenant", kTenant}, {"workspace", kWorkspace}, {"user", kUser},
                 {"devices", devices}, {"body", body}, {"now", kNow}};
  };
  std::vector<audit::SignedObservation> signed_obs;
  std::vector<Value> requests;
  for (const auto& o : w.run.events) {
    signed_obs.push_back(signed_observation(o));
    requests.push_back(observe(signed_obs.back().body));
  }
  requests.push_back(observe(signed_obs[2].body));  // posted again
  // Puts the signature of observation 4 on the body of observation 3. The signature is genuine but
  // covers other content, so the service must reject it.
  Value forged = signed_obs[3].body;
  forged["signature"] = signed_obs[4].body["signature"];
  requests.push_back(observe(forged));
  requests.push_back(Value{{"op", "review"}, {"tenant", kTenant}, {"workspace", kWorkspace},
                           {"device", kDevice}, {"grant", w.run.grant.grant_id},
                           {"original", w.run.request_proof}, {"now", kNow}});
  auto answers = runbook_service(requests, "routes/runbook_audit.js");
  ASSERT_TRUE(answers) << answers.error();

  JournalDirectory dir;
  std::vector<audit::Delivery> live{*audit::empty_record(w.run.events.front())};
  for (std::size_t i = 0; i < 6; ++i) {
    const Value& a = (*answers)[i];
    // A newly stored observation is answered with 201, whereas the repeat further down gets 200.
    // The status separates the two.
    ASSERT_EQ(a["status"], 201) << i << " " << core::json::write(a);
    auto next = audit::acknowledge(live.back(), signed_obs[i], a["body"]);
    ASSERT_TRUE(next) << i << ": " << next.error() << " " << terminal_runbook_broker::last_refusal();
    // Persisting after each acknowledgement also builds the journal on disk that is read back at
    // the end of the test.
    ASSERT_TRUE(audit::persist(dir.path, *next, w.run.events));
    live.push_back(*next);
  }
  const Value& again = (*answers)[6];
  EXPECT_EQ(again["status"], 200);
  EXPECT_EQ(again["body"]["status"], "duplicate");
  // live[2] is the state before observation 2 was acknowledged. Applying the "duplicate" answer to
  // it must give live[3], the same record as the first answer did, so a lost reply can be made
  // good by posting again.
  auto duplicate = audit::acknowledge(live[2], signed_obs[2], again["body"]);
  ASSERT_TRUE(duplicate) << duplicate.error();
  EXPECT_EQ(*duplicate, live[3]);
  EXPECT_EQ((*answers)[7]["status"], 400);
  EXPECT_EQ((*answers)[7]["body"]["error"], "invalid_signature");

  // The answer to the review request is used whole as the review, unlike the observation answers,
  // which carry a status and a body.
  auto states = recovery::verified_states(w.evidence((*answers)[8]));
  ASSERT_TRUE(states) << states.error() << " " << terminal_runbook_broker::last_refusal();
  // The replay must give seven states, the empty record and six more, so neither the repeat nor
  // the forged post may have added an entry.
  ASSERT_EQ(states->size(), live.size());
  for (std::size_t k = 0; k < live.size(); ++k)
    EXPECT_EQ(canonical_record((*states)[k]), canonical_record(live[k])) << k;
  // The file on disk must match the last live record byte for byte, which ties the persisted form
  // to the same canonical text.
  EXPECT_EQ(read_file(dir.file(audit::kDeliveryName)), canonical_record(live.back()));
  auto checked = recovery::read_committed(dir.path, w.evidence((*answers)[8]));
  ASSERT_TRUE(checked) << checked.error();
}

}  // namespace
