// A granted runbook step run end to end against the local service: the device prepares and signs
// the step command, the service keeps it with its review and an independent approval, the device
// signs the grant request and the service issues the grant; then `terminal_runbook_execute`
// consumes the grant once (the service decides under its own policy and signs the consumption),
// runs the real /usr/bin/printf through the process runner and delivers the literal. A second
// execute of the same grant answers the catch-all without any consume request.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "identity/identity_service.h"
#include "identity/terminal_identity.h"
#include "policy/canonical.h"
#include "runbook/terminal_runbook_broker.h"
#include "runbook/terminal_runbook_prepare.h"
#include "runbook/terminal_runbook_dependencies.h"
#include "runbook/terminal_runbook_reconciliation.h"
#include "runbook/terminal_runbook_audit_sync.h"
#include "core/file_layer.h"
#include "commands/runbook_process_retention.h"
#include "commands/proof_reconciliation.h"
#include "commands/terminal_command_journal.h"
#include "commands/terminal_grant_store.h"
#include "platform/credential_store.h"
#include "granted_step.h"
#include "watched_layer.h"
#include "runbook_fixture.h"
#include "support/signer.h"
#include "support/temp_dir.h"

namespace {

namespace rb = terminal_runbook_broker;
namespace auth = terminal_runbook_authorization;
namespace broker = terminal_command_broker;
namespace fx = runbook_fixture;
namespace rc = terminal_runbook_broker::reconciliation;
namespace fs = std::filesystem;
using core::json::Value;
using test_support::IdentityService;
using granted_step::GrantedStep;
using granted_step::kOperation;

const std::string kOther = "0a000000-0000-4000-8000-000000000002";

TEST(RunbookRun, AGrantedStepRunsOnceThroughTheRunner) {
  GrantedStep r;
  rb::Selection selection = r.granted();
  if (HasFailure()) return;

  auto ran = rb::terminal_runbook_execute(r.env(), r.commands, "main", r.s.origin(), r.s.scope,
                                          selection);
  ASSERT_TRUE(ran) << ran.error() << " " << rb::last_refusal();
  const Value& report = (*ran)["report"];
  EXPECT_EQ(report["outcome"], "succeeded") << *ran;
  EXPECT_EQ(report["exit_code"], 0);
  EXPECT_EQ(report["public_output"], "Orvex Ruvidir");
  EXPECT_EQ(report["grant_id"], selection.grant_id);
  EXPECT_TRUE((*ran)["process_proof"].is_object());
  EXPECT_EQ(r.consumes(), 1u);
  const Value log = r.s.service.call("GET", "/__control/runbook-execution/log", std::nullopt);
  EXPECT_EQ(log["consumes"][0]["outcome"], "consumed");

  // History: the service's consumed record and the retained journal's verified process proof.
  const rb::HistorySelection chosen{selection.device_id, selection.grant_id, selection.command};
  auto history = rb::terminal_runbook_history(*r.s.client, nullptr, r.s.runtime, r.tmp / "data",
                                              "main", r.s.origin(), r.s.scope, chosen);
  ASSERT_TRUE(history) << history.error() << " " << rb::last_refusal();
  EXPECT_EQ((*history)["server_state"], "consumed");
  EXPECT_EQ((*history)["server_consumption_id"], report["consumption_id"]);
  EXPECT_TRUE(core::json::equal((*history)["process_proof"], (*ran)["process_proof"])) << *history;

  // The grant is spent: a second execute sends no consume request and runs nothing.
  selection.operation_id = kOther;
  auto again = rb::terminal_runbook_execute(r.env(), r.commands, "main", r.s.origin(), r.s.scope,
                                            selection);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::string(rb::kCatchAll));
  EXPECT_EQ(r.consumes(), 1u);
}

// A second reviewer approves after the quorum of one already stood: the review counts two
// current approvals, the grant rests on its quorum of one, and the step runs.
TEST(RunbookRun, AStepApprovedBeyondItsQuorumRuns) {
  GrantedStep r;
  const rb::Selection selection = r.granted(2);
  if (HasFailure()) return;
  auto ran = rb::terminal_runbook_execute(r.env(), r.commands, "main", r.s.origin(), r.s.scope,
                                          selection);
  ASSERT_TRUE(ran) << ran.error() << " " << rb::last_refusal();
  EXPECT_EQ((*ran)["report"]["outcome"], "succeeded") << *ran;
  EXPECT_EQ(r.consumes(), 1u);
}

}  // namespace

namespace {

const std::string kProof = "runbook-process-proof.json";
const std::string kPending = "runbook-process-proof-pending.json";

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A proof commit stopped after writing the pending file (renamed back from the committed name)
// or after linking it (a second link under the pending name): history refuses with the
// durability sentence; the review shows it, a commit of exactly that review settles it, and
// history reads the proof again.
TEST(RunbookRun, AnInterruptedProofCommitIsReviewedThenCommitted) {
  GrantedStep r;
  const rb::Selection selection = r.granted();
  if (HasFailure()) return;
  auto ran = rb::terminal_runbook_execute(r.env(), r.commands, "main", r.s.origin(), r.s.scope,
                                          selection);
  ASSERT_TRUE(ran) << ran.error() << " " << rb::last_refusal();
  const fs::path dir = r.folder(selection);
  const std::string committed = bytes_of(dir / kProof);
  const rb::HistorySelection chosen{selection.device_id, selection.grant_id, selection.command};
  const auto history = [&] {
    return rb::terminal_runbook_history(*r.s.client, nullptr, r.s.runtime, r.tmp / "data", "main",
                                        r.s.origin(), r.s.scope, chosen);
  };

  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "pending_linked" : "pending_uncommitted");
    if (linked) {
      fs::create_hard_link(dir / kProof, dir / kPending);
    } else {
      fs::rename(dir / kProof, dir / kPending);
    }
    auto refused = history();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              std::string(terminal_command_journal::runbook_process_retention::kDurability));

    auto review = rc::terminal_runbook_process_reconcile_review(r.reconcile_env(), "main",
                                                               r.s.origin(), r.s.scope, chosen);
    ASSERT_TRUE(review) << review.error() << " " << rb::last_refusal();
    EXPECT_EQ((*review)["kind"], "terminal_runbook_process_reconciliation_review");
    EXPECT_EQ((*review)["storage_state"], linked ? "pending_linked" : "pending_uncommitted");
    EXPECT_TRUE(core::json::equal((*review)["process_proof"], (*ran)["process_proof"]));
    EXPECT_EQ((*review)["server_consumption_id"], (*ran)["report"]["consumption_id"]);
    EXPECT_EQ(review->size(), 24u);
    EXPECT_TRUE(fs::exists(dir / kPending));

    // A digest one character off, or the right digest under another review time: refused, and
    // the pending file stays.
    std::string wrong = (*review)["reconciliation_digest"];
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    const std::uint64_t reviewed_at = (*review)["reviewed_at"];
    const rc::CommitSelection refusals[] = {
        {chosen, reviewed_at, wrong},
        {chosen, reviewed_at - 1, (*review)["reconciliation_digest"]},
    };
    for (const auto& commit : refusals) {
      auto no = rc::terminal_runbook_process_reconcile_commit(r.reconcile_env(), "main",
                                                             r.s.origin(), r.s.scope, commit);
      ASSERT_FALSE(no);
      EXPECT_EQ(no.error(), std::string(rb::kCatchAll));
      EXPECT_TRUE(fs::exists(dir / kPending));
    }

    auto receipt = rc::terminal_runbook_process_reconcile_commit(
        r.reconcile_env(), "main", r.s.origin(), r.s.scope,
        {chosen, reviewed_at, (*review)["reconciliation_digest"]});
    ASSERT_TRUE(receipt) << receipt.error() << " " << rb::last_refusal();
    EXPECT_EQ((*receipt)["status"], "committed");
    EXPECT_EQ((*receipt)["reconciliation_digest"], (*review)["reconciliation_digest"]);
    EXPECT_EQ((*receipt)["proof_digest"], (*review)["proof_digest"]);
    for (const char* k : {"dispatch_authorized", "retry_authorized", "server_outcome_attested",
                          "dependency_unlock_authorized"}) {
      EXPECT_EQ((*review)[k], false);
      EXPECT_EQ((*receipt)[k], false);
    }
    EXPECT_FALSE(fs::exists(dir / kPending));
    EXPECT_EQ(bytes_of(dir / kProof), committed);
    auto again = history();
    ASSERT_TRUE(again) << again.error() << " " << rb::last_refusal();
    EXPECT_TRUE(core::json::equal((*again)["process_proof"], (*ran)["process_proof"]));
  }

  // The review window, on the file side with its clock in hand: a commit 120 seconds after its
  // review is taken, 121 seconds after it is not, nor a review time ahead of the clock.
  {
    fs::rename(dir / kProof, dir / kPending);
    const auto record = r.get("/runbook-command-grants/" + selection.grant_id);
    const auto view = r.get("/runbook-command-grants/" + selection.grant_id + "/request");
    ASSERT_TRUE(record && view);
    const auto saved = rb::checked_saved_metadata(*record, r.s.scope, "u-ada", selection.device_id,
                                                  selection.grant_id, selection.command, false);
    ASSERT_TRUE(saved) << rb::last_refusal();
    const auto original = rb::checked_request_view(*view, r.s.scope, "u-ada", *saved);
    ASSERT_TRUE(original) << rb::last_refusal();
    std::uint64_t now = static_cast<std::uint64_t>(::time(nullptr));
    const std::uint64_t reviewed = now;
    const auto inputs = [&](bool commit, std::uint64_t at, const std::string& digest) {
      return rc::BlockingInputs{
          .commit = commit,
          .reviewed_at = at,
          .reconciliation_digest = digest,
          .scope = r.s.scope,
          .actor_id = "u-ada",
          .saved = {.packet = saved->packet, .grant = saved->grant},
          .server_grant = *record,
          .original_request = *original,
          .now = [&now] { return std::optional<std::uint64_t>(now); },
          .same_account = [] { return true; },
          .journal_path =
              [&]() -> core::Result<std::optional<std::string>> {
                return std::optional<std::string>(dir.string());
              }};
    };
    auto review = rc::blocking(inputs(false, 0, ""));
    ASSERT_TRUE(review) << review.error() << " " << rb::last_refusal();
    const std::string digest = (*review)["reconciliation_digest"];
    struct Edge {
      std::uint64_t now;
      std::uint64_t reviewed_at;
      const char* fired;
    } edges[] = {{reviewed + 121, reviewed, "reconcile_window"},
                 {reviewed - 1, reviewed, "reconcile_window"}};
    for (const Edge& e : edges) {
      now = e.now;
      auto refused = rc::blocking(inputs(true, e.reviewed_at, digest));
      ASSERT_FALSE(refused);
      EXPECT_EQ(rb::last_refusal(), e.fired);
      EXPECT_TRUE(fs::exists(dir / kPending));
    }
    now = reviewed + 120;
    auto done = rc::blocking(inputs(true, reviewed, digest));
    ASSERT_TRUE(done) << done.error() << " " << rb::last_refusal();
    EXPECT_FALSE(fs::exists(dir / kPending));
  }

  // Nothing pending: the review refuses and changes nothing.
  auto nothing = rc::terminal_runbook_process_reconcile_review(r.reconcile_env(), "main",
                                                              r.s.origin(), r.s.scope, chosen);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(bytes_of(dir / kProof), committed);

  // A torn pending proof (its bytes no longer the signed proof) is refused at review and the
  // files stay exactly as they were for a person to look at.
  fs::rename(dir / kProof, dir / kPending);
  {
    std::string torn = committed;
    torn.resize(torn.size() / 2);
    fs::permissions(dir / kPending, fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(dir / kPending, std::ios::binary | std::ios::trunc) << torn;
  }
  const std::string torn_bytes = bytes_of(dir / kPending);
  auto torn = rc::terminal_runbook_process_reconcile_review(r.reconcile_env(), "main",
                                                           r.s.origin(), r.s.scope, chosen);
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error(),
            std::string(terminal_command_journal::runbook_process_retention::reconciliation::kInterrupted));
  EXPECT_EQ(bytes_of(dir / kPending), torn_bytes);
  EXPECT_FALSE(fs::exists(dir / kProof));
}

}  // namespace

namespace {

// The journal's file calls stop for good after each step in turn (a crash, as far as the disk
// can tell), through every commit of one execution. The next attempt with the same grant
// answers as the journal and the service left it: the service never consumes one grant twice,
// and a journal left at "consume_pending" is never replayed.
TEST(RunbookRun, ACrashAtEveryJournalStepNeverConsumesTwice) {
  GrantedStep r;
  rb::Selection selection = r.granted();
  if (HasFailure()) return;
  int attempt = 0;
  const auto operation = [&attempt] {
    char text[40];
    std::snprintf(text, sizeof text, "0c000000-0000-4000-8000-%012d", ++attempt);
    return std::string(text);
  };
  bool completed = false;
  for (int step = 0; step < 80 && !completed; ++step) {
    SCOPED_TRACE(step);
    rb::Selection chosen = step == 0 ? selection : r.issue(selection.command);
    core::FaultyFileLayer faulty;
    faulty.crash_after(step);
    rb::ExecuteEnv env = r.env();
    env.command.journal_files = &faulty;
    chosen.operation_id = operation();
    auto first = rb::terminal_runbook_execute(env, r.commands, "main", r.s.origin(), r.s.scope,
                                              chosen);
    completed = !faulty.crashed();
    const std::size_t consumed = r.consumes(chosen.grant_id);
    ASSERT_LE(consumed, 1u);

    chosen.operation_id = operation();
    auto next = rb::terminal_runbook_execute(r.env(), r.commands, "main", r.s.origin(), r.s.scope,
                                             chosen);
    if (consumed == 1) {
      // Consumed: refused by the service's record, nothing sent.
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error(), std::string(rb::kCatchAll));
      EXPECT_EQ(rb::last_refusal(), "record_state");
      EXPECT_EQ(r.consumes(chosen.grant_id), 1u);
    } else if (!next) {
      // The crash tore a commit before anything was sent: the journal asks for review.
      EXPECT_EQ(next.error(), "Interrupted command journal commit. Reconcile before continuing.");
      EXPECT_EQ(r.consumes(chosen.grant_id), 0u);
    } else if ((*next)["report"]["outcome"] == "unknown") {
      // The crash left "consume_pending" durable before anything was sent.
      EXPECT_EQ((*next)["report"]["code"], std::string(rb::kNoReplay));
      EXPECT_EQ(r.consumes(chosen.grant_id), 0u);
    } else {
      // Nothing durable reached "consume_pending": the step runs, once.
      ASSERT_TRUE(next) << next.error() << " " << rb::last_refusal();
      EXPECT_EQ((*next)["report"]["outcome"], "succeeded");
      EXPECT_EQ(r.consumes(chosen.grant_id), 1u);
    }
  }
  EXPECT_TRUE(completed);
}

}  // namespace

namespace {

// The service consumes the grant and closes the kept-alive connection without answering: the
// consume request is not sent again (the service would log a second, refused one) and the step
// is reported uncertain.
TEST(RunbookRun, AConsumeRequestWhoseConnectionDiesUnansweredLeavesOnce) {
  GrantedStep r;
  const rb::Selection selection = r.granted();
  if (HasFailure()) return;
  r.s.service.call("POST", "/__control/runbook-execution/faults",
                   Value{{"faults", Value::array({{{"route", "consume"}, {"drop", true}}})}});
  auto ran =
      rb::terminal_runbook_execute(r.env(), r.commands, "main", r.s.origin(), r.s.scope, selection);
  ASSERT_TRUE(ran) << ran.error() << " " << rb::last_refusal();
  EXPECT_EQ((*ran)["report"]["code"], std::string(rb::kUncertain)) << *ran;
  EXPECT_EQ((*ran)["report"]["outcome"], "unknown");
  EXPECT_EQ(r.consumes(), 1u);
  for (const auto& entry : r.s.service.log()) {
    if (entry["url"].get<std::string>().ends_with("/consume")) {
      EXPECT_GT(entry["connection_request"].get<int>(), 1);  // the case libcurl would re-send
    }
  }
}

// Between the journalled consume request and its POST the first execution holds the grant
// store and its step journal: a second grant on the same store meets the store's lock, and a
// cancel raised there settles the first as uncertain without sending the consume request.
TEST(RunbookRun, TheGrantStoreLockAndACancelBeforeTheConsumeRequest) {
  GrantedStep r;
  rb::Selection first = r.granted();
  if (HasFailure()) return;
  rb::Selection second = r.issue(first.command);
  second.operation_id = kOther;

  std::optional<core::Result<Value>> inner;
  std::optional<core::Result<Value>> cancelled;
  rb::ExecuteEnv env = r.env();
  env.before_consume = [&] {
    inner = rb::terminal_runbook_execute(r.env(), r.commands, "main", r.s.origin(), r.s.scope,
                                         second);
    cancelled = rb::terminal_runbook_cancel(*r.s.client, nullptr, r.commands, "main",
                                            r.s.origin(), r.s.scope, first.operation_id);
  };
  auto settled = rb::terminal_runbook_execute(env, r.commands, "main", r.s.origin(), r.s.scope,
                                              first);
  ASSERT_TRUE(inner && cancelled);
  ASSERT_FALSE(*inner);
  EXPECT_EQ(inner->error(), "Another command is using this grant state.");
  ASSERT_TRUE(*cancelled) << cancelled->error();
  EXPECT_EQ((**cancelled)["cancel_requested"], true);

  ASSERT_TRUE(settled) << settled.error() << " " << rb::last_refusal();
  EXPECT_EQ((*settled)["report"]["outcome"], "unknown");
  EXPECT_EQ((*settled)["report"]["code"], std::string(rb::kUncertain));
  EXPECT_EQ(r.consumes(), 0u);

  // The first grant's journal is finished "unknown": no replay, nothing sent. The second grant
  // was never journalled and runs once.
  first.operation_id = "0d000000-0000-4000-8000-000000000001";
  auto again = rb::terminal_runbook_execute(r.env(), r.commands, "main", r.s.origin(), r.s.scope,
                                            first);
  ASSERT_TRUE(again) << again.error() << " " << rb::last_refusal();
  EXPECT_EQ((*again)["report"]["code"], std::string(rb::kNoReplay));
  EXPECT_EQ(r.consumes(), 0u);
  auto ran = rb::terminal_runbook_execute(r.env(), r.commands, "main", r.s.origin(), r.s.scope,
                                          second);
  ASSERT_TRUE(ran) << ran.error() << " " << rb::last_refusal();
  EXPECT_EQ((*ran)["report"]["outcome"], "succeeded");
  EXPECT_EQ(r.consumes(second.grant_id), 1u);
}

}  // namespace

// ---- The run's audit delivery ----------------------------------------------------------------

namespace {

// One step granted, run through the runner and its audit synced: the process receipt the
// service answered for exactly the proof the run committed.
struct SyncedStep {
  explicit SyncedStep(GrantedStep& r) { run(r); }
  void run(GrantedStep& r) {
    selection = r.granted();
    if (::testing::Test::HasFailure()) return;
    auto executed = rb::terminal_runbook_execute(r.env(), r.commands, "main", r.s.origin(),
                                                 r.s.scope, selection);
    ASSERT_TRUE(executed) << executed.error() << " " << rb::last_refusal();
    ran = std::move(*executed);
    const rb::HistorySelection chosen{selection.device_id, selection.grant_id,
                                      selection.command};
    const rb::audit::SyncEnv env{
        .identity = r.s.env(),
        .data_folder = [&r]() -> core::Result<fs::path> { return fs::path(r.tmp / "data"); }};
    auto done = rb::audit::terminal_runbook_sync_audit(env, r.commands, "main", r.s.origin(),
                                                       r.s.scope, chosen);
    ASSERT_TRUE(done) << done.error() << " " << rb::last_refusal();
    synced = std::move(*done);
  }

  rb::Selection selection;
  Value ran;
  Value synced;
};

// The whole road of one step: granted, run through the runner, then its audit synced: the
// service's trail takes the six observations the run journaled and then the process proof it
// committed, and answers the receipt of exactly that proof.
TEST(RunbookRun, ARunStepIsSyncedToTheAuditTrailWithItsProcessReceipt) {
  GrantedStep r;
  const SyncedStep step(r);
  if (HasFailure()) return;
  EXPECT_EQ(step.synced["delivered"], 6);
  EXPECT_EQ(step.synced["more"], false);
  const Value& entry = step.synced["process_receipt"];
  ASSERT_TRUE(entry.is_object()) << step.synced;
  EXPECT_TRUE(core::json::equal(entry["receipt"]["proof"], step.ran["process_proof"]));
  EXPECT_EQ(entry["receipt"]["consumption_id"], step.ran["report"]["consumption_id"]);
  EXPECT_EQ(entry["receipt"]["operation_id"], step.ran["report"]["operation_id"]);
  const Value kept =
      r.s.service.call("GET", "/__control/runbook-process-outcomes/log", std::nullopt);
  EXPECT_TRUE(core::json::equal(kept["receipts"][step.selection.grant_id], entry));
}

// A step that ran through the runner and was synced is an original the service compensates from
// its own records: the step-1 command prepared in answer to it, submitted, approved and granted.
TEST(RunbookRun, ASyncedRunIsCompensatedFromTheServicesOwnRecords) {
  GrantedStep r;
  const SyncedStep step(r);
  if (HasFailure()) return;
  const Value& receipt = step.synced["process_receipt"];
  ASSERT_TRUE(receipt.is_object()) << step.synced;
  const terminal_runbook::compensations::CompensationSelection named{
      .grant_id = step.selection.grant_id, .receipt_digest = receipt["digest"]};
  const std::string revision = r.s.scope_path() + "/runbooks/" + granted_step::kRunbook +
                               "/revisions/1";

  // A receipt digest the service did not answer names no original.
  const auto unknown = r.get("/runbooks/" + granted_step::kRunbook +
                             "/revisions/1/steps/step-1/commands/0/compensation/" +
                             named.grant_id + "/" + std::string(64, '0'));
  EXPECT_FALSE(unknown);

  const std::string proposal = "44444444-5555-4666-8777-000000000201";
  const auto chosen = r.selection("step-1", proposal);
  const auto prepared = terminal_runbook::compensation_prepare(
      r.prepare_env(), "main", r.s.origin(), r.s.scope, r.device_id, r.session_id, chosen, named);
  ASSERT_TRUE(prepared) << prepared.error() << " " << terminal_runbook::last_refusal() << "/"
                        << terminal_runbook::dependencies::last_refusal();
  const Value& request = (*prepared)["request"];
  EXPECT_EQ(request["schema_version"], 2);
  const Value& reference = request["compensation"];
  EXPECT_EQ(reference["grant_id"], step.selection.grant_id);
  EXPECT_EQ(reference["receipt_digest"], receipt["digest"]);
  EXPECT_EQ(reference["proposal_id"], granted_step::kProposal);
  EXPECT_EQ(reference["operation_id"], step.ran["report"]["operation_id"]);
  EXPECT_EQ(reference["consumption_id"], step.ran["report"]["consumption_id"]);
  EXPECT_EQ(reference["outcome"], "succeeded");

  const auto accepted =
      r.s.client->terminal_json(r.s.origin(), revision + "/commands", *prepared);
  ASSERT_TRUE(accepted) << accepted.error();
  const auto view =
      r.s.client->terminal_json(r.s.origin(), revision + "/commands/" + proposal + "/approvals",
                                Value{{"reviewer_id", "reviewer-1"}, {"decision", "approve"}});
  ASSERT_TRUE(view) << view.error();
  ASSERT_EQ((*view)["status"], "quorum_met") << *view;
  const auth::GrantSelection grant_selection{
      .source = chosen.source,
      .proposal_id = proposal,
      .review_digest = (*accepted)["review_digest"].get<std::string>(),
      .authority_digest = (*view)["authority_digest"].get<std::string>()};
  const auto signed_request = auth::terminal_runbook_grant_prepare(
      r.prepare_env(), "main", r.s.origin(), r.s.scope, r.device_id, grant_selection);
  ASSERT_TRUE(signed_request) << signed_request.error() << " " << auth::last_refusal();
  EXPECT_EQ((*signed_request)["request"]["conditions_digest"], request["conditions_digest"]);
  const auto issued = r.s.client->terminal_json(
      r.s.origin(), r.s.scope_path() + "/runbook-grant-requests", *signed_request);
  ASSERT_TRUE(issued) << issued.error();
  ASSERT_FALSE((*issued)["grant_packet"].is_null()) << *issued;
  const Value grant = *core::json::parse(
      (*issued)["grant_packet"]["envelope"]["payload"].get<std::string>());
  EXPECT_EQ(grant["proposal_id"], proposal);
  EXPECT_EQ(grant["conditions_digest"], request["conditions_digest"]);
}

}  // namespace

// ---- Real processes killed in the middle of an execution -------------------------------------

namespace {

namespace j = terminal_command_journal;

constexpr const char* kChildInput = "QUILLSPAN_RUNBOOK_EXECUTION_CHILD";

// The other process of the kill tests below: signs in to the same service on its own, finds the
// same device key in the Secret Service and runs one execution of the selection over the same
// data folder, with its file calls stopped for good after `crash_after` steps (as the disk sees a
// process killed there), or held still at the journalled consume request. It then kills itself.
// Skipped when run on its own.
TEST(RunbookRunChild, DISABLED_Execution) {
  const char* input = std::getenv(kChildInput);
  if (!input) GTEST_SKIP() << "started by the kill tests";
  const Value in = core::json::parse(input).value();
  platform::MemoryCredentialStore sessions;
  desktop_api::DesktopApiClient::Options options;
  options.credentials = &sessions;
  const std::string target = "127.0.0.1:" + std::to_string(in["port"].get<int>());
  options.http.connect_to = {"localhost:8787:" + target, "127.0.0.1:8787:" + target};
  auto client = desktop_api::DesktopApiClient::create(options).value();
  const std::string origin = in["origin"].get<std::string>();
  {
    desktop_api::DesktopApiRequest login{.url = origin + "/api/auth/login",
                                         .method = "POST",
                                         .headers = {{"content-type", "application/json"}}};
    const std::string body = R"({"email":"ada@example.test","password":"correct horse battery"})";
    login.body = desktop_api::BodyText{core::SecretString(body.begin(), body.end())};
    auto reply = client->execute_url_bounded(std::move(login),
                                             core::url::Url::parse(login.url).value(), std::nullopt);
    ASSERT_TRUE(reply && reply->status == 200);
  }
  core::Runtime runtime(core::RuntimeOptions{.workers = 2, .name = "runbook-child"});
  platform::SecretServiceStore keys;
  terminal_identity::VaultLock lock;
  terminal_distribution::ScopedRootText roots(in["policy_roots"].get<std::string>());
  core::FaultyFileLayer files;
  if (in.contains("crash_after")) files.crash_after(in["crash_after"].get<int>());
  const std::string app_id = in["app_id"].get<std::string>();
  rb::ExecuteEnv env{
      .command = {.client = *client,
                  .runtime = runtime,
                  .app_id = app_id,
                  .local_data = in["data"].get<std::string>(),
                  .command_roots = in["command_roots"].get<std::string>(),
                  .journal_files = &files},
      .source = {.identity = {.client = *client,
                              .app_id = app_id,
                              .vault = {keys, lock},
                              .runtime = runtime}},
      .grant_files = &files};
  const std::string out = in["out"].get<std::string>();
  if (in.value("hold_at_consume", false)) {
    env.before_consume = [out] {
      std::ofstream(out + ".held") << "held";
      for (;;) ::pause();
    };
  }
  const terminal_identity::Scope scope{.tenant_id = in["tenant_id"].get<std::string>(),
                                       .workspace_id = in["workspace_id"].get<std::string>()};
  broker::Broker commands;
  auto answer = rb::terminal_runbook_execute(env, commands, "main", origin, scope,
                                             rb::Selection::read(in["selection"]).value());
  {
    std::ofstream file(out + ".part");
    file << core::json::write(Value{{"crashed", files.crashed()},
                                    {"answer", answer ? *answer : Value(answer.error())}});
  }
  // Whole or absent for the parent, which kills this process once it sees it.
  fs::rename(out + ".part", out);
  ::kill(::getpid(), SIGKILL);
}

// One child process of DISABLED_Execution, killed by the end of the test at the latest.
struct ChildExecution {
  ChildExecution(GrantedStep& r, const rb::Selection& selection, Value extra) : out(scratch / "out") {
    Value in = {{"port", r.s.service.port()},
                {"origin", r.s.origin()},
                {"data", r.tmp / "data"},
                {"app_id", r.s.env().app_id},
                {"tenant_id", r.s.scope.tenant_id},
                {"workspace_id", r.s.scope.workspace_id},
                {"policy_roots", R"({"root-1":")" + test_support::TestKey("root-1").public_hex() + "\"}"},
                {"command_roots", *r.env().command.command_roots},
                {"selection", selection.to_json()},
                {"out", out}};
    in.update(extra);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kChildInput) + "=" + core::json::write(in));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=RunbookRunChild.DISABLED_Execution";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  }
  ~ChildExecution() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Waits until `path` exists or the child ended; whether it exists.
  bool wait_for(const std::string& path) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return fs::exists(path);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fs::exists(path);
  }
  // Kills the child (if still there) and returns the signal that ended it.
  int kill() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid = -1;
      signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return signal;
  }
  // What the child wrote before it killed itself.
  Value result() {
    EXPECT_TRUE(wait_for(out));
    EXPECT_EQ(kill(), SIGKILL);
    auto parsed = core::json::parse(bytes_of(out));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : Value();
  }

  test_support::TempDir scratch;
  std::string out;
  pid_t pid = -1;
  int signal = 0;
};

// The last phase of a step's journal on disk, or nothing when there is none or it is torn.
std::optional<j::Phase> phase_on_disk(GrantedStep& r, const rb::Selection& selection) {
  const auto ns = rb::journal_namespace(r.s.origin(), r.s.scope, "u-ada");
  auto state = j::read_state(r.tmp / ("data/runbook-command-grants-v1/journals/" + *ns + "/" +
                                      selection.grant_id));
  if (!state || state->events.empty()) return std::nullopt;
  return state->events.back().data.phase;
}

// A process killed once the consume request is journalled, before it is posted: a fresh process
// state (another broker, another operation id) answers that the step may not be replayed, and
// the service never sees a consume request for the grant.
TEST(RunbookRun, AProcessKilledBeforeTheConsumePostIsNeverReplayed) {
  GrantedStep r(test_support::Keys::system);
  rb::Selection selection = r.granted();
  if (HasFailure()) return;
  {
    ChildExecution child(r, selection, Value{{"hold_at_consume", true}});
    ASSERT_TRUE(child.wait_for(child.out + ".held")) << "the child did not reach the consume request";
    EXPECT_EQ(child.kill(), SIGKILL);
  }
  EXPECT_EQ(r.consumes(), 0u);
  EXPECT_EQ(phase_on_disk(r, selection), j::Phase::consume_pending);

  broker::Broker fresh;
  selection.operation_id = kOther;
  auto next = rb::terminal_runbook_execute(r.env(), fresh, "main", r.s.origin(), r.s.scope,
                                           selection);
  ASSERT_TRUE(next) << next.error() << " " << rb::last_refusal();
  EXPECT_EQ((*next)["report"]["outcome"], "unknown");
  EXPECT_EQ((*next)["report"]["code"], std::string(rb::kNoReplay));
  EXPECT_TRUE((*next)["report"]["consumption_id"].is_null());
  EXPECT_TRUE((*next)["process_proof"].is_null());
  EXPECT_EQ(r.consumes(), 0u);
  EXPECT_EQ(phase_on_disk(r, selection), j::Phase::consume_pending);
}

}  // namespace

namespace {

// The grant store of the step's device: its folder (named by the store key, the item's account)
// and its credential-store item.
struct StoreView {
  explicit StoreView(GrantedStep& r, const std::string& device_id) : r(r) {
    const auto device = terminal_identity::existing_identity(r.s.env(), r.s.origin(), r.s.scope);
    EXPECT_TRUE(device);
    const Value scope = {{"tenant_id", r.s.scope.tenant_id}, {"workspace_id", r.s.scope.workspace_id}};
    account = *orvex_terminal_policy::canonical::digest(Value::array(
        {r.s.origin(), "u-ada", scope, device_id, terminal_identity::public_key_text(device->key)}));
  }
  fs::path folder() const { return fs::path(r.tmp / "data/command-grants-v1") / account; }
  std::string service() const { return r.s.env().app_id + ".terminal-grants.v1"; }
  std::optional<std::string> secret() {
    auto held = keys.get({service(), account});
    if (!held) return std::nullopt;
    return std::string(held->begin(), held->end());
  }
  std::optional<std::string> current() const {
    if (!fs::exists(folder() / "current.json")) return std::nullopt;
    return bytes_of(folder() / "current.json");
  }
  core::Result<terminal_grant_store::GrantStore> open() {
    return terminal_grant_store::GrantStore::open(service(), account, folder().string(),
                                                  broker::policy_scope(r.s.scope), keys);
  }
  ~StoreView() { (void)keys.remove({service(), account}); }

  GrantedStep& r;
  std::string account;
  platform::SecretServiceStore keys;
};

using orvex_terminal_policy::grants::State;

std::string canonical_state(const State& state) {
  return *orvex_terminal_policy::canonical::canonical(state.to_json());
}

// `a` is the same grant trust as `b` or an earlier one.
bool no_later(const State& a, const State& b) {
  return a.scope == b.scope && a.trust_version <= b.trust_version &&
         a.last_server_time <= b.last_server_time;
}

// A real process running an execution is killed at each file step in turn (the grant store's
// saves and the journal's commits, as one disk), up to the recorded consumption, the last save
// of the store. After each kill the item holds the newest state written and "current.json" a
// whole state committed before the kill, never newer than the item and never a torn file;
// a store left with its pending file is refused until that is cleared outside the application;
// then the next save works; the next attempt answers as the journal and the service were left,
// and no grant is consumed twice.
TEST(RunbookRun, AProcessKilledAtEveryStoreAndJournalStep) {
  GrantedStep r(test_support::Keys::system);
  rb::Selection selection = r.granted();
  if (HasFailure()) return;
  StoreView store(r, selection.device_id);
  int attempt = 0;
  const auto operation = [&attempt] {
    char text[40];
    std::snprintf(text, sizeof text, "0e000000-0000-4000-8000-%012d", ++attempt);
    return std::string(text);
  };
  bool past_store = false;
  int pending_seen = 0;
  std::map<std::string, int> answers;  // how the next attempts answered
  for (int step = 0; step < 80 && !past_store; ++step) {
    SCOPED_TRACE(step);
    rb::Selection chosen = step == 0 ? selection : r.issue(selection.command);
    chosen.operation_id = operation();
    const std::optional<std::string> before = store.current();
    Value child;
    {
      ChildExecution run(r, chosen, Value{{"crash_after", step}});
      child = run.result();
    }
    ASSERT_TRUE(child.is_object());
    const bool crashed = child["crashed"].get<bool>();
    const auto phase = phase_on_disk(r, chosen);
    past_store = !crashed || (phase && *phase >= j::Phase::consumed);

    // Old or new, never torn: the item is written first, then the file is replaced whole.
    const std::optional<std::string> secret = store.secret();
    ASSERT_TRUE(secret);
    const auto held = State::parse(std::string_view(*secret));
    ASSERT_TRUE(held);
    if (const auto now = store.current()) {
      // A whole state, committed by this save or one before it (an execution saves twice), and
      // never newer than the item.
      const auto committed = State::parse(std::string_view(*now));
      ASSERT_TRUE(committed) << *now;
      EXPECT_EQ(canonical_state(*committed), *now);
      EXPECT_TRUE(no_later(*committed, *held)) << *now << " " << *secret;
      if (before) {
        EXPECT_TRUE(no_later(State::parse(std::string_view(*before)).value(), *committed));
      }
    }

    // A pending file left by the kill blocks the store until it is cleared outside the
    // application; then the store loads the item's state and saves again.
    const fs::path pending = store.folder() / "pending.json";
    const std::size_t consumed = r.consumes(chosen.grant_id);
    ASSERT_LE(consumed, 1u);
    broker::Broker fresh;
    chosen.operation_id = operation();
    auto next = rb::terminal_runbook_execute(r.env(), fresh, "main", r.s.origin(), r.s.scope,
                                             chosen);
    if (fs::exists(pending)) {
      ++pending_seen;
      if (consumed == 0) {
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error(),
                  "Grant cache commit is uncertain; protected state recovery is required.");
      }
      EXPECT_EQ(r.consumes(chosen.grant_id), consumed);
      fs::remove(pending);
      {
        auto reopened = store.open();
        ASSERT_TRUE(reopened) << reopened.error();
        EXPECT_EQ(canonical_state(reopened->state()), *secret);
        ASSERT_TRUE(reopened->save(reopened->state()));
        EXPECT_EQ(store.current(), secret);
      }
      chosen.operation_id = operation();
      next = rb::terminal_runbook_execute(r.env(), fresh, "main", r.s.origin(), r.s.scope, chosen);
    }

    if (consumed == 1) {
      // Consumed: refused by the service's record, nothing sent.
      ASSERT_FALSE(next);
      EXPECT_EQ(rb::last_refusal(), "record_state");
      EXPECT_EQ(r.consumes(chosen.grant_id), 1u);
      ++answers["consumed"];
    } else if (!next) {
      // A journal commit torn before anything was sent asks for review.
      EXPECT_EQ(next.error(), "Interrupted command journal commit. Reconcile before continuing.");
      EXPECT_EQ(r.consumes(chosen.grant_id), 0u);
      ++answers["torn journal"];
    } else if ((*next)["report"]["outcome"] == "unknown") {
      EXPECT_EQ((*next)["report"]["code"], std::string(rb::kNoReplay));
      EXPECT_EQ(r.consumes(chosen.grant_id), 0u);
      ++answers["no replay"];
    } else {
      // Nothing durable reached "consume_pending": the step runs once, saving the store twice.
      EXPECT_EQ((*next)["report"]["outcome"], "succeeded");
      EXPECT_EQ(r.consumes(chosen.grant_id), 1u);
      EXPECT_EQ(store.current(), store.secret());
      ++answers["ran"];
    }
  }
  EXPECT_TRUE(past_store);
  // The kills landed between a pending file's creation and its rename, before and after the
  // consume request, and where nothing durable had begun.
  EXPECT_GT(pending_seen, 0);
  for (const char* answer : {"consumed", "no replay", "ran"}) EXPECT_GT(answers[answer], 0) << answer;
  std::string seen;
  for (const auto& [answer, n] : answers) seen += answer + "=" + std::to_string(n) + " ";
  RecordProperty("answers", seen + "pending=" + std::to_string(pending_seen));
}

}  // namespace

// ---- Cancel and sign-out in each phase -------------------------------------------------------

namespace {

using runbook_fixture::WatchedLayer;

enum class Stop { cancel, sign_out };

// A cancel or a sign-out raised in each phase of one execution ends it as far as that phase
// allows: before the consume request is journalled it is a plain failure and the grant can
// still run; once the request may have left, the run is uncertain and the journal finished
// "unknown"; after the consumption a process that has not started never starts; a running one is
// stopped and finished "cancelled"; a proof being committed is still committed on cancel. A
// sign-out after the consumption answers the catch-all, whatever the journal recorded. The
// service never consumes a grant twice, and the next attempt answers from what was left.
TEST(RunbookRun, CancelAndSignOutInEachPhase) {
  GrantedStep r;
  const rb::Selection first = r.granted();
  if (HasFailure()) return;
  const std::string kCatch(rb::kCatchAll);
  const std::string kStopped(broker::kNotCurrent);
  struct Case {
    const char* phase;
    // What the watched file calls wait for; empty: the consume request reaching the service.
    const char* trigger;
    Stop stop;
    const char* answer;  // a sentence, or a report code, or the runner's outcome
    std::optional<j::Phase> left;
    const char* outcome;  // of a finished journal
    std::size_t consumes;
  } cases[] = {
      {"before the consume request is journalled", R"("phase":"received")", Stop::cancel,
       kStopped.c_str(), j::Phase::received, "", 0},
      {"before the consume request is journalled", R"("phase":"received")", Stop::sign_out,
       kStopped.c_str(), j::Phase::received, "", 0},
      {"while the consume request is answered", "", Stop::cancel, rb::kUncertain.data(),
       j::Phase::finished, "unknown", 1},
      {"while the consume request is answered", "", Stop::sign_out, rb::kUncertain.data(),
       j::Phase::finished, "unknown", 1},
      {"while the consumption is recorded", R"("phase":"consumed")", Stop::cancel,
       rb::kDispatchUncertain.data(), j::Phase::consumed, "", 1},
      {"while the consumption is recorded", R"("phase":"consumed")", Stop::sign_out,
       kCatch.c_str(), j::Phase::consumed, "", 1},
      {"at the dispatch boundary", R"("phase":"dispatch_boundary")", Stop::cancel,
       rb::kDispatchUncertain.data(), j::Phase::finished, "cancelled", 1},
      {"at the dispatch boundary", R"("phase":"dispatch_boundary")", Stop::sign_out,
       kCatch.c_str(), j::Phase::finished, "cancelled", 1},
      {"while the process runs", R"("phase":"started")", Stop::cancel, "cancelled",
       j::Phase::finished, "cancelled", 1},
      {"while the process runs", R"("phase":"started")", Stop::sign_out, kCatch.c_str(),
       j::Phase::finished, "cancelled", 1},
      {"while the process proof is committed", "runbook-process-proof", Stop::cancel,
       "succeeded", j::Phase::finished, "succeeded", 1},
      {"while the process proof is committed", "runbook-process-proof", Stop::sign_out,
       kCatch.c_str(), j::Phase::finished, "succeeded", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + (c.stop == Stop::cancel ? ", cancel" : ", sign-out"));
    rb::Selection chosen = r.issue(first.command);
    char operation[40];
    std::snprintf(operation, sizeof operation, "0f000000-0000-4000-8000-%012d", ++n);
    chosen.operation_id = operation;
    std::atomic<bool> fired{false};
    const auto stop = [&] {
      if (fired.exchange(true)) return;
      if (c.stop == Stop::sign_out) {
        EXPECT_TRUE(r.s.sign_out());
        return;
      }
      auto cancelled = rb::terminal_runbook_cancel(*r.s.client, nullptr, r.commands, "main",
                                                   r.s.origin(), r.s.scope, chosen.operation_id);
      EXPECT_TRUE(cancelled) << cancelled.error();
    };
    WatchedLayer layer;
    rb::ExecuteEnv env = r.env();
    env.command.journal_files = &layer;
    std::thread watcher;
    if (*c.trigger) {
      layer.seen = [&](std::string_view text) {
        if (text.find(c.trigger) != std::string_view::npos) stop();
      };
    } else {
      r.s.service.call("POST", "/__control/runbook-execution/faults",
                       Value{{"faults", Value::array({{{"route", "consume"}, {"delay_ms", 1500}}})}});
      watcher = std::thread([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (r.consumes(chosen.grant_id) == 0 && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop();
      });
    }
    auto answer = rb::terminal_runbook_execute(env, r.commands, "main", r.s.origin(), r.s.scope,
                                               chosen);
    if (watcher.joinable()) watcher.join();
    EXPECT_TRUE(fired);
    EXPECT_EQ(r.commands.size(), 0u);  // the job left the broker with the command
    if (c.stop == Stop::sign_out) {
      ASSERT_TRUE(r.s.sign_in());
    }

    if (!answer) {
      EXPECT_EQ(answer.error(), c.answer) << rb::last_refusal();
    } else {
      const Value& report = (*answer)["report"];
      const std::string got = report["code"];
      EXPECT_EQ(got, c.answer) << *answer;
      // A report after the consumption names it; an uncertain one before it does not.
      EXPECT_EQ(report["consumption_id"].is_string(), got != rb::kUncertain) << *answer;
      EXPECT_EQ((*answer)["process_proof"].is_object(), report["outcome"] != "unknown");
      EXPECT_EQ(report["rollback_claimed"], false);
    }
    EXPECT_EQ(phase_on_disk(r, chosen), c.left);
    if (*c.outcome) {
      const auto ns = rb::journal_namespace(r.s.origin(), r.s.scope, "u-ada");
      const auto state = j::read_state(
          r.tmp / ("data/runbook-command-grants-v1/journals/" + *ns + "/" + chosen.grant_id));
      ASSERT_TRUE(state) << state.error();
      EXPECT_EQ(j::outcome_name(*state->events.back().data.outcome), c.outcome);
    }
    EXPECT_EQ(r.consumes(chosen.grant_id), c.consumes);

    // The next attempt: a grant left unconsumed runs once; a consumed one is refused unsent.
    chosen.operation_id[0] = 'a';
    auto next = rb::terminal_runbook_execute(r.env(), r.commands, "main", r.s.origin(), r.s.scope,
                                             chosen);
    if (c.consumes == 0) {
      ASSERT_TRUE(next) << next.error() << " " << rb::last_refusal();
      EXPECT_EQ((*next)["report"]["outcome"], "succeeded");
    } else {
      ASSERT_FALSE(next);
      EXPECT_EQ(rb::last_refusal(), "record_state");
    }
    EXPECT_EQ(r.consumes(chosen.grant_id), 1u);
  }
}

}  // namespace
