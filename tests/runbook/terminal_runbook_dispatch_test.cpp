// The runbook consumption journal over real journal folders: the phases, the signed consume
// request (checked by Node over its own canonical text), every refusal leaving the journal as
// it was, the clock edges, and interruptions at every durable step.
#include "runbook/terminal_runbook_dispatch.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "../commands/journal_fixture.h"
#include "core/base64.h"
#include "core/file_layer.h"
#include "core/hex.h"
#include "policy/canonical.h"
#include "runbook_node.h"
#include "support/temp_dir.h"

namespace {

namespace d = terminal_runbook_dispatch;
namespace j = terminal_command_journal;
namespace rg = orvex_terminal_policy::runbook_grants;
namespace auth = terminal_runbook_authorization;
namespace model = orvex_terminal_policy::model;
using core::json::Value;
using journal_fixture::hex64;

constexpr std::uint64_t kT = 1'000'000;  // the grant's issued_at
// 2^53, the first integer past the range that a double holds without gaps. The tests pass it as a
// time that must be refused, whatever phase the journal is in.
constexpr std::uint64_t kSafe = 9'007'199'254'740'992ULL;
// The shared refusal text as a std::string. Being a namespace constant it outlives the tests, so
// the case table further down can keep S.c_str() without a dangling pointer.
const std::string S(d::kRefused);

// Builds a key pair from a seed of 32 equal bytes, so the same fill gives the same key on each
// run. Fill 7 is the device key of Authority; fill 9 stands for a different device. The result of
// from_seed is dereferenced unchecked, so a failure there is not reported as a test failure.
core::ed25519::KeyPair key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return *core::ed25519::KeyPair::from_seed(seed);
}
std::string hex_of(const core::ed25519::KeyPair& key) {
  const auto& pk = key.public_key();
  return core::hex_encode(std::span<const std::uint8_t>(pk.data(), pk.size()));
}

// The operation that the grant's command stands for in these tests. Authority places it in the
// issuance context, and consumption() digests that same copy, so editing a field here moves both
// together.
model::Request literal_request() {
  model::CommandOperation op;
  op.adapter = {.id = "printf-literal-v1",
                .executable = "/usr/bin/printf",
                .executable_digest = hex64('e'),
                .cwd = "/",
                .environment = {{"LC_ALL", "C"}},
                .config_path = "",
                .config_digest = hex64('0'),
                .config_mode = "none",
                .credential_handle = std::nullopt};
  op.argv = {"%s", "Orvex Ruvidir"};
  op.timeout_seconds = 5;
  op.output_limit_bytes = 64;
  return {.schema_version = 1, .operation = {op}, .prior_digest = std::nullopt};
}

// A verified grant and the original issuance it answers, consistent field by field.
struct Authority {
  // Initialised before the constructor body runs, which matters because the body derives
  // verified.device_key from it.
  core::ed25519::KeyPair key = key_from(7);
  rg::VerifiedGrant verified;
  auth::OriginalIssuance issuance;

  Authority() {
    verified.grant = journal_fixture::runbook_grant(kT);
    verified.grant.schema_version = 1;
    verified.grant.kind = "terminal_runbook_command_grant";
    verified.grant.revision = 1;
    verified.digest = hex64('a');
    verified.envelope = journal_fixture::envelope();
    verified.device_key = hex_of(key);
    // A reference, not a copy: the fields set just above are already visible through it. Copying
    // from g into the request keeps grant and issuance in agreement when the fixture's values
    // change.
    const rg::Grant& g = verified.grant;
    auth::GrantRequest& r = issuance.request;
    r.scope = {g.tenant_id, g.workspace_id};
    r.request_id = g.request_id;
    r.device_id = g.device_id;
    // The issuance request predates the grant it led to: 20 seconds before kT, the grant's
    // issued_at.
    r.issued_at = kT - 20;
    r.proposal_id = g.proposal_id;
    r.review_digest = g.review_digest;
    r.authority_digest = g.authority_digest;
    r.source = g.source;
    r.source_state_digest = g.source_state_digest;
    r.conditions_digest = g.conditions_digest;
    auto& c = r.context;
    c.requester_id = g.requester_id;
    c.session_id = g.session_id;
    c.command_digest = g.command_digest;
    c.target_binding_id = g.target_binding_id;
    c.accepted_revision_id = g.accepted_revision_id;
    c.target_generation = g.target_generation;
    c.policy_revision_id = g.policy_revision_id;
    c.policy_digest = g.policy_digest;
    c.policy_generation = g.policy_generation;
    c.config_digest = g.config_digest;
    c.rules_digest = g.rules_digest;
    c.registry_digest = g.registry_digest;
    c.required_approvers = g.required_approvers;
    c.approvals = g.approvals;
    c.policy_request = literal_request();
    // Taken from the grant instead of being computed over the request built above, so the two
    // agree by construction and this value is no check on the request's contents.
    issuance.request_digest = g.request_digest;
    issuance.device_public_hex = verified.device_key;
  }

  // The service's consumption of `pending`, as verified by the device.
  rg::VerifiedConsumption consumption(const d::PendingConsumption& pending,
                                      std::uint64_t issued_at, std::uint64_t deadline) const {
    // Most members are copied from the grant. The request id and digest come from the pending
    // value instead, since a consumption answers one particular consume request. A test that wants
    // a mismatch edits the returned value afterwards.
    const rg::Grant& g = verified.grant;
    rg::VerifiedConsumption v;
    rg::Consumed& c = v.consumed;
    c.tenant_id = g.tenant_id;
    c.workspace_id = g.workspace_id;
    c.grant_id = g.grant_id;
    c.grant_digest = verified.digest;
    c.consumption_id = journal_fixture::kConsumptionId;
    c.request_id = pending.request_id;
    c.request_digest = pending.request_digest;
    c.requester_id = g.requester_id;
    c.device_id = g.device_id;
    c.command_digest = g.command_digest;
    c.authority_digest = g.authority_digest;
    c.issued_at = issued_at;
    c.dispatch_deadline = deadline;
    c.proposal_id = g.proposal_id;
    c.review_digest = g.review_digest;
    c.source = g.source;
    c.source_state_digest = g.source_state_digest;
    c.conditions_digest = g.conditions_digest;
    v.digest = hex64('8');
    // Digest of the canonical JSON of the policy request, computed here because the grant is not
    // the source of it. The "other operation" case replaces just this value.
    v.operation_digest =
        *orvex_terminal_policy::canonical::digest(issuance.request.context.policy_request.to_json());
    return v;
  }
};

// Reads the phase back from the folder instead of asking the journal object, so it shows what was
// really written, and it works while a journal holds the lock. If the read fails it returns
// received, but the EXPECT_TRUE has already failed the test, so that fallback cannot pass for a
// real phase.
j::Phase last_phase(const std::string& folder) {
  auto state = j::read_state(folder);
  EXPECT_TRUE(state) << state.error();
  return state ? state->events.back().data.phase : j::Phase::received;
}

// Walks one journal from received to finished, with the clock moving a second or so per step:
// begin at kT + 1, consumption issued at kT + 2 and recorded at kT + 3, hand-over at kT + 4, end
// at kT + 5. Refused calls are mixed in to show that they do not use up the step that follows.
TEST(RunbookDispatch, PhasesInOrderAndASignedRequestNodeAccepts) {
  test_support::TempDir tmp;
  const std::string folder = tmp / "step";
  Authority a;
  auto journal = d::RunbookJournal::open(folder, a.verified, a.issuance, kT);
  ASSERT_TRUE(journal) << journal.error();
  EXPECT_EQ(journal->resume_decision().kind, d::ResumeDecision::fresh);
  EXPECT_EQ(last_phase(folder), j::Phase::received);

  // A second attempt meets the held lock.
  auto second = d::RunbookJournal::open(folder, a.verified, a.issuance, kT);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "This command is already being reviewed or dispatched.");

  auto pending = journal->begin_consumption(a.key, kT + 1);
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(last_phase(folder), j::Phase::consume_pending);
  const Value& request = pending->body["request"];
  EXPECT_EQ(request["kind"], "terminal_runbook_consume_request");
  EXPECT_EQ(request["grant_digest"], hex64('a'));
  EXPECT_EQ(request["issued_at"], kT + 1);
  EXPECT_EQ(std::string(request["request_id"]), pending->request_id);

  // The service's own check (its canonical writer and node:crypto) accepts it; a changed
  // member does not verify.
  Value tampered = pending->body;
  // Only the request changes; the signature in the copied body stays as it was, so the service
  // must answer "signature" for this one.
  tampered["request"]["issued_at"] = kT + 2;
  auto checked = runbook_fixture::runbook_service(
      {Value{{"op", "verify_consume"}, {"signed", pending->body},
             {"device_public_key", core::base64url_encode(a.key.public_key())}},
       Value{{"op", "verify_consume"}, {"signed", tampered},
             {"device_public_key", core::base64url_encode(a.key.public_key())}}});
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ((*checked)[0]["ok"], true) << core::json::write((*checked)[0]);
  // Node computes the digest from its own canonical text. Equality with the device's value shows
  // that both sides write the same bytes for this request.
  EXPECT_EQ((*checked)[0]["digest"], pending->request_digest);
  EXPECT_EQ((*checked)[1]["reason"], "signature");

  const auto consumed = a.consumption(*pending, kT + 2, kT + 12);
  ASSERT_TRUE(journal->record_consumption(consumed, kT + 3));
  EXPECT_EQ(last_phase(folder), j::Phase::consumed);
  // Called on an rvalue: the journal is given up and its lock passes to the execution, so the
  // journal variable must not be used after this.
  auto execution = std::move(*journal).into_execution(kT + 4);
  ASSERT_TRUE(execution) << execution.error();
  // The hand-over time becomes authorized_at, the lower bound for the dispatch boundary checked
  // below.
  EXPECT_EQ(execution->authorized_at, kT + 4);
  EXPECT_EQ(execution->consumption_id, journal_fixture::kConsumptionId);
  EXPECT_EQ(execution->dispatch_deadline, kT + 12);

  // The execution holds the lock until it is dropped.
  EXPECT_FALSE(d::RunbookJournal::open(folder, a.verified, a.issuance, kT + 4));
  // The dispatch window: before authorized_at and at the deadline are refused.
  EXPECT_EQ(execution->record_dispatch_boundary(kT + 3).error(), S);
  // The window is half open. With authorized_at kT + 4 and deadline kT + 12, kT + 3 and kT + 12
  // are refused while kT + 4 passes. Neither refusal spoils the journal, or the next line would
  // fail.
  EXPECT_EQ(execution->record_dispatch_boundary(kT + 12).error(), S);
  ASSERT_TRUE(execution->record_dispatch_boundary(kT + 4));
  EXPECT_EQ(execution->record_started(4242, kSafe).error(), S);
  ASSERT_TRUE(execution->record_started(4242, kT + 4));
  ASSERT_TRUE(execution->finish(j::Outcome::succeeded, 0, hex64('0'), kT + 5));
  // Assigning an error destroys the held execution and so releases the lock. Without it the open
  // below would be refused, as it was above.
  execution = core::fail("dropped");
  auto reopened = d::RunbookJournal::open(folder, a.verified, a.issuance, kT + 6);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->resume_decision().kind, d::ResumeDecision::finished);
  EXPECT_EQ(reopened->resume_decision().outcome, j::Outcome::succeeded);
}

TEST(RunbookDispatch, BeginConsumptionRefusalsLeaveTheJournalReceived) {
  // Each row begins a consumption at one time with one key. The accepted times run from issued_at
  // up to, but not including, expires_at: kT and kT + 299 pass, kT - 1 and kT + 300 do not.
  struct Case {
    const char* name;
    std::uint64_t at;
    std::uint8_t key;
    bool accepted;
  } cases[] = {
      {"at the grant's issued_at", kT, 7, true},
      {"one second before it", kT - 1, 7, false},
      {"at expires_at", kT + 300, 7, false},
      {"one second before expires_at", kT + 299, 7, true},
      {"another device key", kT + 1, 9, false},
      {"at 2^53", kSafe, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp;
    Authority a;
    auto journal = d::RunbookJournal::open(tmp / "step", a.verified, a.issuance, kT);
    ASSERT_TRUE(journal);
    auto pending = journal->begin_consumption(key_from(c.key), c.at);
    EXPECT_EQ(pending.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(pending.error(), S);
      // A refused begin must write nothing and keep no request in memory, so both the folder and
      // the object are checked.
      EXPECT_EQ(last_phase(tmp / "step"), j::Phase::received);
      EXPECT_FALSE(journal->pending());
    } else {
      // A second begin on the same journal is refused and changes nothing.
      EXPECT_EQ(journal->begin_consumption(a.key, c.at).error(), S);
      EXPECT_EQ(last_phase(tmp / "step"), j::Phase::consume_pending);
    }
  }
  // 2^53 - 1 is a time like any other for open; 2^53 is not.
  test_support::TempDir tmp;
  Authority a;
  EXPECT_EQ(d::RunbookJournal::open(tmp / "x", a.verified, a.issuance, kSafe).error(), S);
}

TEST(RunbookDispatch, AConsumptionThatDiffersIsRefusedAndTheJournalStaysPending) {
  using Edit = std::function<void(rg::VerifiedConsumption&)>;
  // Rows that leave out the last two members get a recording time of kT + 3 and an expected
  // refusal, so a new mismatch case needs only a name and an edit.
  struct Case {
    const char* name;
    Edit edit;
    std::uint64_t at = kT + 3;
    bool accepted = false;
  } cases[] = {
      {"as consumed", [](auto&) {}, kT + 3, true},
      {"deadline equal to expires_at",
       [](auto& v) {
         // Together with the next row this pins the upper bound. Both keep an 11 second span and
         // are recorded one second after issue; only the deadline's place differs, kT + 300 being
         // allowed and kT + 301 not.
         v.consumed.issued_at = kT + 289;
         v.consumed.dispatch_deadline = kT + 300;
       },
       kT + 290, true},
      {"deadline after expires_at",
       [](auto& v) {
         v.consumed.issued_at = kT + 290;
         v.consumed.dispatch_deadline = kT + 301;
       },
       kT + 291},
      {"recorded at the deadline", [](auto&) {}, kT + 12},
      {"recorded before issue", [](auto&) {}, kT + 1},
      {"issued before the grant", [](auto& v) { v.consumed.issued_at = kT - 1; }, kT},
      {"other request id", [](auto& v) { v.consumed.request_id = journal_fixture::kRequestId; }},
      {"other request digest", [](auto& v) { v.consumed.request_digest = hex64('1'); }},
      {"other operation", [](auto& v) { v.operation_digest = hex64('1'); }},
      {"tenant", [](auto& v) { v.consumed.tenant_id = "tenant-2"; }},
      {"workspace", [](auto& v) { v.consumed.workspace_id = "ws-2"; }},
      {"requester", [](auto& v) { v.consumed.requester_id = "u-bob"; }},
      {"device", [](auto& v) { v.consumed.device_id = journal_fixture::kRequestId; }},
      {"grant", [](auto& v) { v.consumed.grant_id = journal_fixture::kRequestId; }},
      {"grant digest", [](auto& v) { v.consumed.grant_digest = hex64('b'); }},
      {"command", [](auto& v) { v.consumed.command_digest = hex64('1'); }},
      {"proposal", [](auto& v) { v.consumed.proposal_id = journal_fixture::kRequestId; }},
      {"review", [](auto& v) { v.consumed.review_digest = hex64('1'); }},
      {"authority", [](auto& v) { v.consumed.authority_digest = hex64('1'); }},
      {"source", [](auto& v) { v.consumed.source.command_index = 1; }},
      {"source state", [](auto& v) { v.consumed.source_state_digest = hex64('1'); }},
      {"conditions", [](auto& v) { v.consumed.conditions_digest = hex64('1'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp;
    Authority a;
    auto journal = d::RunbookJournal::open(tmp / "step", a.verified, a.issuance, kT);
    ASSERT_TRUE(journal);
    auto pending = journal->begin_consumption(a.key, kT + 1);
    ASSERT_TRUE(pending);
    auto consumed = a.consumption(*pending, kT + 2, kT + 12);
    // The edit is applied to a consumption that would otherwise be accepted, so a refusal can be
    // traced to that row's change or time.
    c.edit(consumed);
    const auto recorded = journal->record_consumption(consumed, c.at);
    EXPECT_EQ(recorded.has_value(), c.accepted) << (recorded ? "" : recorded.error());
    if (c.accepted) continue;
    EXPECT_EQ(recorded.error(), S);
    EXPECT_EQ(last_phase(tmp / "step"), j::Phase::consume_pending);
    // The request is still held after a refusal, so a wrong answer does not discard it.
    EXPECT_TRUE(journal->pending());
  }
}

TEST(RunbookDispatch, HandOverWindowAndUncertainFinish) {
  // The last second before the deadline and the deadline itself: kT + 11 hands over, kT + 12 is
  // refused.
  for (const std::uint64_t at : {kT + 11, kT + 12}) {
    test_support::TempDir tmp;
    Authority a;
    auto journal = d::RunbookJournal::open(tmp / "step", a.verified, a.issuance, kT);
    ASSERT_TRUE(journal);
    auto pending = journal->begin_consumption(a.key, kT + 1);
    ASSERT_TRUE(journal->record_consumption(a.consumption(*pending, kT + 2, kT + 12), kT + 3));
    auto execution = std::move(*journal).into_execution(at);
    if (at == kT + 11) {
      EXPECT_TRUE(execution);
      continue;
    }
    ASSERT_FALSE(execution);
    EXPECT_EQ(execution.error(), S);
    // Refused: the lock is gone and the journal stays "consumed", interrupted for good.
    auto again = d::RunbookJournal::open(tmp / "step", a.verified, a.issuance, kT + 13);
    ASSERT_TRUE(again) << again.error();
    // Reopening a consumed journal does not offer another hand-over; it reports the phase where
    // the work stopped.
    EXPECT_EQ(again->resume_decision().kind, d::ResumeDecision::interrupted);
    EXPECT_EQ(again->resume_decision().phase, j::Phase::consumed);
    // Only "unknown" may end a journal this process did not consume.
    EXPECT_EQ(again->finish(j::Outcome::succeeded, 0, hex64('0'), kT + 13).error(),
              "A recovered uncertain command can only be marked unknown.");
    EXPECT_TRUE(again->finish(j::Outcome::unknown, std::nullopt, std::nullopt, kT + 13));
  }

  // A pending request finished "unknown" clears the pending pair.
  test_support::TempDir tmp;
  Authority a;
  auto journal = d::RunbookJournal::open(tmp / "step", a.verified, a.issuance, kT);
  ASSERT_TRUE(journal->begin_consumption(a.key, kT + 1));
  // An unusable time is refused even for "unknown", and the pending request survives, so the valid
  // finish below still has something to clear.
  EXPECT_EQ(journal->finish(j::Outcome::unknown, std::nullopt, std::nullopt, kSafe).error(), S);
  EXPECT_TRUE(journal->pending());
  ASSERT_TRUE(journal->finish(j::Outcome::unknown, std::nullopt, std::nullopt, kT + 2));
  EXPECT_FALSE(journal->pending());
}

TEST(RunbookDispatch, HttpProofNamesTheScopeAndTheCanonicalGrantId) {
  const std::string grant = journal_fixture::runbook_grant().grant_id;
  std::string upper = grant;
  // The cast matters because toupper is undefined for negative char values. The upper-case row
  // relies on the fixture's id holding at least one letter; otherwise upper would equal grant and
  // the expected refusal would not come.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    terminal_identity::Scope scope;
    std::string grant_id;
    // A null refusal marks the row that must succeed; any other value is the exact error text
    // expected.
    const char* refusal;
  } cases[] = {
      {"as journalled", {"tenant-1", "workspace.main"}, grant, nullptr},
      {"upper-case grant id", {"tenant-1", "workspace.main"}, upper, S.c_str()},
      {"another workspace", {"tenant-1", "workspace.other"}, grant, S.c_str()},
      {"invalid scope", {"tenant 1", "workspace.main"}, grant, "Invalid terminal scope."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp;
    Authority a;
    auto journal = d::RunbookJournal::open(tmp / "step", a.verified, a.issuance, kT);
    auto pending = journal->begin_consumption(a.key, kT + 1);
    ASSERT_TRUE(pending);
    auto body = std::move(*pending).into_http_proof(c.scope, c.grant_id);
    if (!c.refusal) {
      ASSERT_TRUE(body) << body.error();
      EXPECT_EQ((*body)["request"]["grant_id"], grant);
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error(), c.refusal);
    }
    EXPECT_TRUE(pending->body.is_null());  // the pending value is gone either way
  }
}

// A crash at every changing file call of the "consume_pending" commit: the next attempt either
// finds the journal fresh (nothing committed) or interrupted, or refuses an interrupted commit;
// it never begins a second consumption over a committed first one.
TEST(RunbookDispatch, CrashAtEveryStepOfTheConsumePendingCommit) {
  // The loop runs past the point where the crash still falls inside begin_consumption or not;
  // either outcome is handled, so the bound need not match the exact number of file calls.
  for (int step = 0; step < 12; ++step) {
    SCOPED_TRACE(step);
    test_support::TempDir tmp;
    Authority a;
    // Declared outside the inner block so that it outlives the journal that was opened with it.
    core::FaultyFileLayer faulty;
    bool crashed = false;
    {
      auto journal = d::RunbookJournal::open(tmp / "step", a.verified, a.issuance, kT, faulty);
      ASSERT_TRUE(journal);
      // Counted from the steps that open has already used, so the crash point is placed in
      // begin_consumption and not in the set-up. If open had taken 5 steps, step 3 would give 8.
      faulty.crash_after(faulty.steps() + step);
      auto pending = journal->begin_consumption(a.key, kT + 1);
      // Read straight after the call, so the flag describes begin_consumption itself.
      crashed = faulty.crashed();
      if (!crashed) {
        ASSERT_TRUE(pending);
      }
    }
    // The first journal was destroyed with the block, so its lock does not get in the way. This
    // attempt is made without the faulty layer, as a later process would.
    auto next = d::RunbookJournal::open(tmp / "step", a.verified, a.issuance, kT + 2);
    if (!next) {
      EXPECT_EQ(next.error(), "Interrupted command journal commit. Reconcile before continuing.");
      continue;
    }
    const auto decision = next->resume_decision();
    if (decision.kind == d::ResumeDecision::fresh) {
      // A fresh journal is acceptable only after a crash. If begin_consumption completed, its
      // phase must be found on disk.
      EXPECT_TRUE(crashed);
    } else {
      EXPECT_EQ(decision.kind, d::ResumeDecision::interrupted);
      EXPECT_EQ(decision.phase, j::Phase::consume_pending);
      // Once consume_pending is committed, the request may already have been sent, so a new one
      // must be refused.
      EXPECT_EQ(next->begin_consumption(a.key, kT + 2).error(), S);
    }
  }
}

}  // namespace
