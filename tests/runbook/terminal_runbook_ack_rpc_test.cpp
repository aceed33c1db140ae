/*
 * Runs the reconciliation of an interrupted audit acknowledgement through its blocking entry
 * point, against a real journal directory. The fixture leaves one acknowledgement committed and
 * the next one pending. The tests then take a review, send its digest and time back as a commit,
 * and finally ask for a check of the committed record. Clock, account and service evidence are
 * fixture state that a test changes between runs. A review or commit needs the pending record and
 * a check needs it gone, so the order of modes matters, and a test that wants a second commit
 * builds a new fixture.
 */
#include "runbook/terminal_runbook_ack_rpc.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/file_layer.h"
#include "runbook/audit_fixture.h"

namespace {

using namespace runbook_fixture;
using test_support::read_file;
namespace recovery = terminal_runbook_broker::audit::recovery;
namespace rpc = terminal_runbook_broker::audit::recovery_rpc;
using Kind = rpc::ReconcileMode::Kind;
const std::string kCatchAll(terminal_runbook_broker::kCatchAll);
// The reviews start a while after the service received the observations, so its clock can lag.
constexpr std::uint64_t kStart = kNow + 200;

// A journal on disk whose second acknowledgement was interrupted, the service's review of its
// stream, and a clock the test moves.
struct Interrupted {
  ProcessRun run;
  AuditService svc{run.grant, run.packet, run.request_proof};
  Value grant_record = {{"consumption_id", kConsumption}};
  JournalDirectory dir;
  // Indexed by the number of acknowledgements applied: live[0] is the empty record, live[1] the
  // one committed on disk, live[2] the one left pending.
  std::vector<audit::Delivery> live;
  Value audit_review;
  std::uint64_t now = kStart;
  // Keeps counting from one run to the next, so a test that picks a check inside a particular run
  // resets it first.
  int account_checks = 0;
  int account_changes_at = -1;  // the check at which the account is seen to have changed

  // Brings the disk to the interrupted state through the real persist calls instead of writing
  // files by hand: live[1] is committed normally, then the commit of live[2] is stopped. The
  // delivery file still holds live[1] while the pending file holds live[2], which is the pair a
  // review has to describe.
  Interrupted() {
    run.build(grant_for(source().to_json(), "c0000000-0000-4000-8000-000000000001"));
    EXPECT_TRUE(write_journal(dir.path, run.events));
    live.push_back(*audit::empty_record(run.events.front()));
    for (std::size_t k = 0; k < 2; ++k) {
      const auto s = signed_observation(run.events[k]);
      // Device sequences count from 1 while events are indexed from 0, so events[0] is answered as
      // sequence 1 and events[1] as sequence 2.
      live.push_back(*audit::acknowledge(live.back(), s, svc.answer(s, k + 1)));
    }
    EXPECT_TRUE(audit::persist(dir.path, live[1], run.events));
    core::FaultyFileLayer layer;
    // Fails the first rename, the step that would put the new record in place. By then the pending
    // record has been written, and it stays behind.
    layer.fail(core::FileCall::rename, 0, EIO);
    EXPECT_FALSE(audit::persist(dir.path, live[2], run.events, layer));
    audit_review = svc.review(now);
  }

  // Built anew for each run, so edits a test made to audit_review are picked up. The lambdas
  // capture this and read the clock and the account counter when they are called, so the returned
  // inputs must not outlive the fixture. With account_changes_at at -1 the counter, which starts
  // at 0, does not match and the account stays the same.
  rpc::BlockingInputs inputs(rpc::ReconcileMode mode) {
    return {.mode = std::move(mode),
            .scope = {.tenant_id = kTenant, .workspace_id = kWorkspace},
            .actor_id = kUser,
            .saved = {.packet = run.packet, .grant = run.grant},
            .grant_record = grant_record,
            .original_proof = run.request_proof,
            .audit_review = audit_review,
            .now = [this] { return std::optional(now); },
            .same_account = [this] { return account_checks++ != account_changes_at; },
            .journal_path = [this]() -> core::Result<std::optional<std::string>> { return std::optional(dir.path); }};
  }
  core::Result<Value> run_mode(rpc::ReconcileMode mode) { return rpc::blocking(inputs(std::move(mode))); }
  // Takes the digest and the time from the same review. The time is part of what the digest
  // covers, so mixing two reviews would not give a valid pair.
  rpc::ReconcileMode commit_of(const Value& review) {
    return {.kind = Kind::commit,
            .reconciliation_digest = review["reconciliation_digest"].get<std::string>(),
            .reviewed_at = review["reviewed_at"].get<std::uint64_t>()};
  }
};

// Returns the keys in the order the object iterates them, so comparing the result with a list
// checks member order as well as presence.
std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

TEST(RunbookAckRpc, ReviewCommitCheck) {
  Interrupted s;
  // A check reports on a settled local record, so it is refused while the second acknowledgement
  // is still pending.
  auto early_check = s.run_mode({.kind = Kind::check});
  ASSERT_FALSE(early_check);
  EXPECT_EQ(early_check.error(), recovery::kRecovery);

  auto review = s.run_mode({.kind = Kind::review});
  ASSERT_TRUE(review) << review.error() << " " << terminal_runbook_broker::last_refusal();
  const std::vector<std::string> want = {
      "schema_version", "kind", "tenant_id", "workspace_id", "actor_id", "device_id", "grant_id",
      "grant_digest", "source", "proposal_id", "review_digest", "authority_digest", "audit_review",
      "reviewed_at", "dispatch_authorized", "retry_authorized", "server_outcome_attested",
      "dependency_unlock_authorized", "pending_digest", "previous_digest", "pending_pointer",
      "previous_pointer", "custody_digest", "reconciliation_digest"};
  EXPECT_EQ(keys_of(*review), want);
  EXPECT_EQ((*review)["kind"], "terminal_runbook_audit_ack_reconciliation_review");
  EXPECT_TRUE(core::json::equal((*review)["pending_pointer"], s.live[2].to_json()));
  EXPECT_TRUE(core::json::equal((*review)["previous_pointer"], s.live[1].to_json()));
  // The digest covers the other members of the review, so it has to be taken out before the digest
  // is computed again.
  Value members = *review;
  members.erase("reconciliation_digest");
  EXPECT_EQ((*review)["reconciliation_digest"], *rpc::review_digest(members));

  // A second review a second later names another digest: the commit must carry one pair.
  s.now += 1;
  auto later = s.run_mode({.kind = Kind::review});
  ASSERT_TRUE(later);
  EXPECT_NE((*later)["reconciliation_digest"], (*review)["reconciliation_digest"]);

  // The service's head and clock moved since the review: the digest does not change.
  s.audit_review["observed_at"] = s.now + 5;
  s.audit_review["known_head"]["sequence"] = 1000;
  // This is the last second the review may be committed. The observed_at set above is kStart + 6,
  // so it lies 114 s behind this clock and stays inside its own 120 s limit.
  s.now = kStart + 120;
  auto receipt = s.run_mode(s.commit_of(*review));
  ASSERT_TRUE(receipt) << receipt.error() << " " << terminal_runbook_broker::last_refusal();
  const std::vector<std::string> receipt_keys = {
      "schema_version", "kind", "status", "reconciliation_digest", "pending_digest",
      "custody_digest", "dispatch_authorized", "retry_authorized", "server_outcome_attested",
      "dependency_unlock_authorized"};
  EXPECT_EQ(keys_of(*receipt), receipt_keys);
  EXPECT_EQ((*receipt)["kind"], "terminal_runbook_audit_ack_reconciliation_receipt");
  EXPECT_EQ((*receipt)["status"], "committed");
  EXPECT_EQ((*receipt)["reconciliation_digest"], (*review)["reconciliation_digest"]);
  EXPECT_EQ((*receipt)["pending_digest"], (*review)["pending_digest"]);
  EXPECT_EQ((*receipt)["custody_digest"], (*review)["custody_digest"]);
  for (const char* flag : {"dispatch_authorized", "retry_authorized", "server_outcome_attested",
                           "dependency_unlock_authorized"})
    EXPECT_EQ((*receipt)[flag], false) << flag;
  // The commit must put the pending record in place byte for byte in its canonical form.
  EXPECT_EQ(read_file(s.dir.file(audit::kDeliveryName)), canonical_record(s.live[2]));

  // Replaces the edited evidence with the service's own review at the present clock before the
  // next mode uses it.
  s.audit_review = s.svc.review(s.now);
  auto check = s.run_mode({.kind = Kind::check});
  ASSERT_TRUE(check) << check.error() << " " << terminal_runbook_broker::last_refusal();
  const auto check_keys = keys_of(*check);
  EXPECT_EQ(check_keys.size(), 20u);
  EXPECT_EQ(check_keys[1], "kind");
  EXPECT_EQ((*check)["kind"], "terminal_runbook_audit_local_pointer");
  EXPECT_EQ(check_keys[18], "pointer_digest");
  EXPECT_TRUE(core::json::equal((*check)["pointer"], s.live[2].to_json()));
  // The commit consumed the pending record, so there is nothing left to review, and the refusal is
  // the one the early check got.
  auto gone = s.run_mode({.kind = Kind::review});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), recovery::kRecovery);
}

// The clock windows: the commit within 120 s of its review, the service's observed_at within
// 10 s ahead and 120 s behind.
TEST(RunbookAckRpc, ClockWindows) {
  struct Case {
    const char* name;
    std::int64_t commit_after;   // seconds after the review
    std::int64_t observed_skew;  // the service's observed_at relative to the commit's clock
    bool fraction;
    const char* want;
  } cases[] = {
      {"commit at 120 s", 120, 0, false, "ok"},
      {"commit at 121 s", 121, 0, false, "rpc_review_window"},
      {"reviewed in the future", -1, 0, false, "rpc_review_window"},
      {"observed 10 s ahead", 5, 10, false, "ok"},
      {"observed 11 s ahead", 5, 11, false, "rpc_observed_at"},
      {"observed 120 s behind", 5, -120, false, "ok"},
      {"observed 121 s behind", 5, -121, false, "rpc_observed_at"},
      {"observed as a fraction", 5, 0, true, "rpc_observed_at"},
  };
  for (const auto& c : cases) {
    // A successful commit uses up the pending record, so each case starts from its own journal.
    Interrupted s;
    auto review = s.run_mode({.kind = Kind::review});
    ASSERT_TRUE(review) << c.name << ": " << review.error();
    // Goes through a signed type because commit_after can be -1, which puts the commit one second
    // before its own review.
    s.now = static_cast<std::uint64_t>(static_cast<std::int64_t>(kStart) + c.commit_after);
    // The skew is measured from the commit's clock, not the review's: with commit_after 5 and skew
    // 10 the value is kStart + 15.
    s.audit_review["observed_at"] = static_cast<std::uint64_t>(static_cast<std::int64_t>(s.now) + c.observed_skew);
    // Half a second ahead is well inside the 10 s limit, so this case is refused for not being a
    // whole number.
    if (c.fraction) s.audit_review["observed_at"] = static_cast<double>(s.now) + 0.5;
    auto got = s.run_mode(s.commit_of(*review));
    if (std::string_view(c.want) == "ok") {
      EXPECT_TRUE(got) << c.name << ": " << got.error() << " " << terminal_runbook_broker::last_refusal();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), kCatchAll) << c.name;
      EXPECT_EQ(terminal_runbook_broker::last_refusal(), c.want) << c.name;
      // A refusal on the clock must leave the pending record, so that a new review can still
      // settle it.
      EXPECT_TRUE(test_support::exists_no_follow(s.dir.file(audit::kPendingName))) << c.name;
    }
  }
  Interrupted s;
  // A clock that reads zero is refused as well as one that gives no reading, which is tried below.
  s.now = 0;
  auto review = s.run_mode({.kind = Kind::review});
  ASSERT_FALSE(review);
  s.now = kStart;
  auto bad_clock = rpc::blocking([&] {
    auto in = s.inputs({.kind = Kind::review});
    in.now = [] { return std::optional<std::uint64_t>(); };
    return in;
  }());
  ASSERT_FALSE(bad_clock);
  EXPECT_EQ(bad_clock.error(), rpc::kInvalidClock);
}

// What changes the digest refuses the commit; a sign-out stops it where it stands.
TEST(RunbookAckRpc, CommitRefusals) {
  {
    Interrupted s;
    auto review = s.run_mode({.kind = Kind::review});
    ASSERT_TRUE(review);
    auto mode = s.commit_of(*review);
    // Changes one character to a different lower-case hex digit, so the digest keeps its length
    // and alphabet and fails on its value.
    mode.reconciliation_digest[0] = mode.reconciliation_digest[0] == 'a' ? 'b' : 'a';
    auto got = s.run_mode(mode);
    ASSERT_FALSE(got);
    EXPECT_EQ(terminal_runbook_broker::last_refusal(), "rpc_reconciliation_digest");
  }
  {
    // The service's evidence changed beyond its clock and head.
    Interrupted s;
    auto review = s.run_mode({.kind = Kind::review});
    ASSERT_TRUE(review);
    // Cuts the evidence down to its first entry. The refusal must come before the pending record
    // is moved.
    s.audit_review["entries"] = Value::array({s.audit_review["entries"][0]});
    auto got = s.run_mode(s.commit_of(*review));
    ASSERT_FALSE(got);
    EXPECT_TRUE(test_support::exists_no_follow(s.dir.file(audit::kPendingName)));
  }
  // Signed out at each check of a commit: before the rename nothing moves; after it the new
  // record stands although the commit reports the failure.
  for (int at = 0; at < 8; ++at) {
    Interrupted s;
    auto review = s.run_mode({.kind = Kind::review});
    ASSERT_TRUE(review);
    // The review has made account checks of its own. Counting again from 0 makes the value of at
    // the index of a check within the commit.
    s.account_checks = 0;
    s.account_changes_at = at;
    auto got = s.run_mode(s.commit_of(*review));
    if (got) {
      // Success means the commit finished before reaching check number at. Checks 0 to 4 must
      // therefore all happen, and a sign-out at one of them must fail the commit.
      EXPECT_GE(at, 5);
      continue;
    }
    EXPECT_EQ(got.error(), kCatchAll) << at;
    // The pending file tells which side of the rename the commit stopped on: still there means
    // live[1] is the committed record, gone means live[2] is.
    const bool pending = test_support::exists_no_follow(s.dir.file(audit::kPendingName));
    const std::string committed = read_file(s.dir.file(audit::kDeliveryName));
    EXPECT_EQ(committed, canonical_record(pending ? s.live[1] : s.live[2])) << at;
  }
}

}  // namespace
