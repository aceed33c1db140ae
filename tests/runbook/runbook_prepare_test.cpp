// The runbook prepare commands against the local service: the real client, the real device
// identity, /usr/bin/printf inspected, and the service's own runbook documents and checks.
#include "runbook/terminal_runbook_prepare.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "identity/identity_service.h"
#include "core/base64.h"
#include "core/hex.h"
#include "identity/terminal_identity.h"
#include "runbook/terminal_runbook_dependencies.h"
#include "granted_step.h"

namespace {

namespace rb = terminal_runbook;
using core::json::Value;
using test_support::IdentityService;

using granted_step::kProposal;
using granted_step::kRunbook;
const std::string kRefusal(rb::kRefusal);
const std::string kRefresh(terminal_runbook_authorization::kRefresh);

// A signed-in user with an enrolled device and a registered session.
struct Prepared : granted_step::EnrolledDevice {
  rb::PrepareEnv env() { return prepare_env(); }

  core::Result<Value> prepare(const rb::Selection& chosen, std::string_view window = "main") {
    return rb::prepare(env(), window, s.origin(), s.scope, device_id, session_id, chosen,
                       std::nullopt);
  }

  // The routes read under the scope path since the last `mark`, in order.
  std::vector<std::string> reads() {
    std::vector<std::string> out;
    const std::string prefix = s.scope_path();
    const Value log = s.service.log();
    for (std::size_t i = mark_; i < log.size(); ++i) {
      std::string url = log[i]["url"];
      if (url.starts_with(prefix)) out.push_back(url.substr(prefix.size()));
    }
    return out;
  }
  void mark() { mark_ = s.service.log().size(); }

  std::size_t mark_ = 0;
};

TEST(RunbookPrepare, SignsWhatTheServiceAcceptsAfterReadingInOrder) {
  Prepared p;
  const auto selection = p.selection();
  p.mark();
  const auto prepared = p.prepare(selection);
  ASSERT_TRUE(prepared) << prepared.error() << " " << rb::last_refusal();
  const std::string revision = "/runbooks/" + kRunbook + "/revisions/1";
  const std::vector<std::string> expected = {
      "/devices",
      revision,
      revision + "/steps/step-2/commands/0/preparation",
      revision + "/conditions",
      "/sessions/" + p.session_id + "/target",
      "/policies"};
  EXPECT_EQ(p.reads(), expected);
  ASSERT_EQ(prepared->size(), 2u);
  EXPECT_EQ((*prepared)["signature"].get<std::string>().size(), 86u);
  EXPECT_EQ((*prepared)["request"]["schema_version"], 1);

  // The service verifies the signed text and keeps the command; a changed request it refuses.
  auto client = p.s.client;
  const std::string commands = p.s.scope_path() + revision + "/commands";
  const auto accepted = client->terminal_json(p.s.origin(), commands, *prepared);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ((*accepted)["proposal_id"], kProposal);
  Value tampered = *prepared;
  tampered["request"]["conditions_observed_at"] =
      tampered["request"]["conditions_observed_at"].get<std::uint64_t>() - 1;
  EXPECT_FALSE(client->terminal_json(p.s.origin(), commands, tampered));
  const Value log = p.s.service.call("GET", "/__control/runbooks/log", std::nullopt);
  ASSERT_EQ(log["refused"].size(), 1u);
  EXPECT_EQ(log["refused"][0]["reason"], "signature");
  const auto kept = client->terminal_json(p.s.origin(), commands + "/" + kProposal, std::nullopt);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ((*kept)["entry"]["record"]["request"], (*prepared)["request"]);
}

TEST(RunbookPrepare, RefusalsBeforeAnyReadAndNoReadAfterARefusal) {
  Prepared p;
  const auto selection = p.selection();

  p.mark();
  auto other_window = p.prepare(selection, "settings");
  ASSERT_FALSE(other_window);
  EXPECT_EQ(other_window.error(), kRefusal);
  auto upper = rb::prepare(p.env(), "main", p.s.origin(), p.s.scope, "6F1C2D3E-4B5A-4C6D-8E7F-0A1B2C3D4E5F",
                           p.session_id, selection, std::nullopt);
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error(), kRefusal);
  EXPECT_TRUE(p.reads().empty());

  // A step of ".." is an identifier, but the client never sends a dot segment.
  auto dots = selection;
  dots.source.step_id = "..";
  p.mark();
  auto refused = p.prepare(dots);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid terminal metadata route.");
  const std::string revision = "/runbooks/" + kRunbook + "/revisions/1";
  EXPECT_EQ(p.reads(), (std::vector<std::string>{"/devices", revision}));

  // The service's documents aged past the window: refused after the last read, nothing signed.
  p.s.service.call("POST", "/__control/runbooks", Value{{"conditions_age", 121}});
  p.mark();
  auto stale = p.prepare(selection);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), kRefusal);
  EXPECT_EQ(rb::last_refusal(), "conditions_observed_at");
  EXPECT_EQ(p.reads().back(), "/policies");
  p.s.service.call("POST", "/__control/runbooks", Value{{"conditions_age", 120}});
  // 120 s may turn 121 while the call runs; allow for the second.
  auto edge = p.prepare(selection);
  EXPECT_TRUE(edge || rb::last_refusal() == "conditions_observed_at") << edge.error();
  p.s.service.call("POST", "/__control/runbooks", Value{{"preparation_age", 200}});
  auto stale_preparation = p.prepare(selection);
  ASSERT_FALSE(stale_preparation);
  EXPECT_EQ(rb::last_refusal(), "preparation_conditions");
}

TEST(RunbookPrepare, AnAccountChangeAfterTheReadsYieldsNoSignature) {
  Prepared p;
  const auto selection = p.selection();
  const std::uint64_t start = p.s.client->account_generation();
  // Sign in again (a new session cookie, a new generation) while the executable is inspected,
  // after the last read and before the request would be signed.
  std::atomic<bool> signed_in = false;
  auto env = p.env();
  env.inspection.after_chunk = [&](std::uint64_t) {
    if (!signed_in.exchange(true)) (void)p.s.sign_in();
  };
  const auto prepared = rb::prepare(env, "main", p.s.origin(), p.s.scope, p.device_id,
                                    p.session_id, selection, std::nullopt);
  ASSERT_TRUE(signed_in);
  ASSERT_NE(p.s.client->account_generation(), start);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), kRefusal);
  EXPECT_EQ(rb::last_refusal(), "account_changed");
}

TEST(RunbookPrepare, CompensationSelectionIsCheckedBeforeAnyRead) {
  Prepared p;
  const auto selection = p.selection();
  p.mark();
  const auto refused = rb::compensation_prepare(
      p.env(), "main", p.s.origin(), p.s.scope, p.device_id, p.session_id, selection,
      {.grant_id = "{c0000000-0000-4000-8000-000000000002}", .receipt_digest = std::string(64, 'a')});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRefusal);
  EXPECT_TRUE(p.reads().empty());
}

TEST(RunbookGrantPrepare, RefreshSentenceBeforeAnyRead) {
  Prepared p;
  auto source = p.selection().source;
  p.mark();
  terminal_runbook_authorization::GrantSelection selection{.source = source,
                                                           .proposal_id = kProposal,
                                                           .review_digest = std::string(64, 'a'),
                                                           .authority_digest = std::string(64, 'B')};
  auto refused = terminal_runbook_authorization::terminal_runbook_grant_prepare(
      p.env(), "main", p.s.origin(), p.s.scope, p.device_id, selection);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRefresh);
  selection.authority_digest = std::string(64, 'b');
  refused = terminal_runbook_authorization::terminal_runbook_grant_prepare(
      p.env(), "other", p.s.origin(), p.s.scope, p.device_id, selection);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRefresh);
  selection.proposal_id = "not-a-uuid";
  refused = terminal_runbook_authorization::terminal_runbook_grant_prepare(
      p.env(), "main", p.s.origin(), p.s.scope, p.device_id, selection);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRefusal);
  EXPECT_TRUE(p.reads().empty());
}

// The command submitted and approved, then its grant request made from re-checked evidence
// through the real client, and the service issuing the grant bound to that request.
struct Approved : Prepared {
  std::string revision() const {
    return s.scope_path() + "/runbooks/" + kRunbook + "/revisions/1";
  }
  std::string command(const std::string& proposal) const {
    return revision() + "/commands/" + proposal;
  }
  core::Result<Value> post(const std::string& route, const Value& body) {
    return s.client->terminal_json(s.origin(), route, body);
  }
  // Prepares and submits the step-2 command as `proposal`; its review digest.
  std::string submitted(rb::Selection& chosen, const std::string& proposal) {
    chosen.proposal_id = proposal;
    const auto prepared = prepare(chosen);
    EXPECT_TRUE(prepared) << prepared.error() << " " << rb::last_refusal();
    if (!prepared) return {};
    const auto accepted = post(revision() + "/commands", *prepared);
    EXPECT_TRUE(accepted) << accepted.error();
    return accepted ? (*accepted)["review_digest"].get<std::string>() : std::string();
  }
  Value vote(const std::string& proposal, const std::string& reviewer,
             const std::string& decision = "approve") {
    const auto view = post(command(proposal) + "/approvals",
                           Value{{"reviewer_id", reviewer}, {"decision", decision}});
    return view ? *view : Value();
  }
  core::Result<Value> grant(const rb::Selection& chosen, const std::string& review_digest,
                            const std::string& authority_digest) {
    const terminal_runbook_authorization::GrantSelection selection{
        .source = chosen.source,
        .proposal_id = chosen.proposal_id,
        .review_digest = review_digest,
        .authority_digest = authority_digest};
    return terminal_runbook_authorization::terminal_runbook_grant_prepare(
        env(), "main", s.origin(), s.scope, device_id, selection);
  }
};

TEST(RunbookGrantPrepare, ApprovedCommandYieldsAGrantRequestTheServiceIssues) {
  Approved p;
  auto chosen = p.selection();
  const std::string review_digest = p.submitted(chosen, kProposal);
  ASSERT_FALSE(review_digest.empty());
  const Value kept = *p.s.client->terminal_json(p.s.origin(), p.command(kProposal), std::nullopt);
  EXPECT_EQ(kept["entry"]["digest"], review_digest);
  EXPECT_EQ(kept["entry"]["record"]["diagnostic"]["kind"], "command_review");

  // The requester is no reviewer, and a reviewer votes once.
  EXPECT_TRUE(p.vote(kProposal, "u-ada").is_null());
  const Value view = p.vote(kProposal, "reviewer-1");
  ASSERT_EQ(view["status"], "quorum_met") << view.dump();
  EXPECT_TRUE(p.vote(kProposal, "reviewer-1", "reject").is_null());

  p.mark();
  const auto signed_request = p.grant(chosen, review_digest, view["authority_digest"]);
  ASSERT_TRUE(signed_request) << signed_request.error() << " "
                              << terminal_runbook_authorization::last_refusal();
  const std::string revision = "/runbooks/" + kRunbook + "/revisions/1";
  const std::vector<std::string> expected = {
      "/devices",
      revision + "/commands/" + kProposal,
      revision,
      revision + "/steps/step-2/commands/0/preparation",
      revision + "/conditions",
      "/sessions/" + p.session_id + "/target",
      "/policies",
      revision + "/commands/" + kProposal + "/approvals"};
  EXPECT_EQ(p.reads(), expected);

  const auto issued = p.post(p.s.scope_path() + "/runbook-grant-requests", *signed_request);
  ASSERT_TRUE(issued) << issued.error();
  const Value& request = (*signed_request)["request"];
  const Value grant = *core::json::parse(
      (*issued)["grant_packet"]["envelope"]["payload"].get<std::string>());
  EXPECT_EQ(grant["request_digest"], *terminal_runbook_authorization::hash_value(request));
  EXPECT_EQ((*issued)["request_digest"], grant["request_digest"]);
  for (const char* member : {"request_id", "device_id", "proposal_id", "review_digest",
                             "authority_digest", "source", "source_state_digest",
                             "conditions_digest"})
    EXPECT_TRUE(core::json::equal(grant[member], request[member])) << member;
  EXPECT_EQ(grant["session_id"], p.session_id);
  EXPECT_EQ(grant["approvals"].size(), 1u);
  EXPECT_EQ(grant["approvals"][0]["vote_id"], view["votes"][0]["vote"]["vote_id"]);
}

// The votes the service reports decide whether a grant request is made at all.
TEST(RunbookGrantPrepare, VotesThatDoNotMakeAQuorumYieldTheRefreshSentence) {
  Approved p;
  struct Case {
    const char* name;
    std::vector<Value> votes;  // cast through the control, in order
    const char* refusal;       // empty: the request is made
  };
  const auto at = [](std::int64_t offset) {
    return static_cast<std::int64_t>(std::time(nullptr)) + offset;
  };
  const std::vector<Case> cases = {
      {"none", {}, "quorum"},
      {"current reject", {Value{{"decision", "reject"}}}, "vote_rejects"},
      // Reported current although its time is up, as no service should: the device refuses.
      {"expired at now", {Value{{"voted_at", at(-300)}, {"status", "current"}}}, "vote_not_live"},
      // Reported as it stands: expired, not counted, so short of the quorum.
      {"expired and said so", {Value{{"voted_at", at(-300)}}}, "quorum"},
      {"self vote", {Value{{"reviewer_id", "u-ada"}}}, "vote_self"},
      {"expired twin of a current vote",
       {Value{{"reviewer_id", "reviewer-2"}, {"status", "expired"}, {"voted_at", at(-400)}},
        Value{{"reviewer_id", "reviewer-2"}}},
       "vote_duplicate"},
      {"expired beside a current approval",
       {Value{{"reviewer_id", "reviewer-3"}, {"status", "expired"}, {"voted_at", at(-400)}},
        Value{{"reviewer_id", "reviewer-4"}}},
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto chosen = p.selection();
    char proposal[37];
    std::snprintf(proposal, sizeof proposal, "44444444-5555-4666-8777-%012d", ++n);
    const std::string review_digest = p.submitted(chosen, proposal);
    ASSERT_FALSE(review_digest.empty()) << c.name;
    for (Value vote : c.votes) {
      vote["proposal_id"] = proposal;
      p.s.service.call("POST", "/__control/runbook-votes/cast", vote);
    }
    const Value view = *p.s.client->terminal_json(p.s.origin(), p.command(proposal) + "/approvals",
                                                  std::nullopt);
    const auto made = p.grant(chosen, review_digest, view["authority_digest"]);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(made) << c.name << ": " << terminal_runbook_authorization::last_refusal();
      continue;
    }
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error(), kRefresh) << c.name;
    EXPECT_EQ(terminal_runbook_authorization::last_refusal(), c.refusal) << c.name;
  }
}

}  // namespace

// A compensation: the step-1 command submitted and run (the service keeps its grant, journal,
// device-signed outcome and receipt), then the step-2 command prepared in answer to it.
// The private reasons of the modules a compensation passes through, for failure messages.
std::string reasons() {
  return std::string(rb::last_refusal()) + "/" +
         std::string(terminal_runbook::dependencies::last_refusal()) + "/" +
         std::string(terminal_runbook_authorization::last_refusal());
}

struct Compensated : Approved {
  const std::string kOriginal = "44444444-5555-4666-8777-000000000101";

  // The device key pair the service stands in with for the device that ran the original.
  std::string device_seed() {
    const auto device = terminal_identity::existing_identity(s.env(), s.origin(), s.scope);
    EXPECT_TRUE(device) << device.error();
    if (!device) return {};
    const auto document = device->key.pkcs8();  // the seed follows a 16-byte prefix
    return core::hex_encode(std::span(document.data() + 16, 32));
  }
  // The run of the kept command `proposal`: {grant_id, receipt_digest, source}.
  Value ran(const std::string& proposal, Value extra = Value::object()) {
    extra["tenant_id"] = s.scope.tenant_id;
    extra["workspace_id"] = s.scope.workspace_id;
    extra["proposal_id"] = proposal;
    extra["device_seed"] = device_seed();
    return s.service.call("POST", "/__control/runbook-compensations/original", extra);
  }
  // The original step-1 command, submitted and run; its compensation selection.
  rb::compensations::CompensationSelection original(Value extra = Value::object(),
                                                    const std::string& proposal = {}) {
    auto first = selection("step-1");
    submitted(first, proposal.empty() ? kOriginal : proposal);
    const Value run = ran(proposal.empty() ? kOriginal : proposal, std::move(extra));
    return {.grant_id = run["grant_id"], .receipt_digest = run["receipt_digest"]};
  }
  core::Result<Value> compensate(const rb::Selection& chosen,
                                 const rb::compensations::CompensationSelection& named) {
    return rb::compensation_prepare(env(), "main", s.origin(), s.scope, device_id, session_id,
                                    chosen, named);
  }
  void snapshot(Value controls) {
    s.service.call("POST", "/__control/runbook-compensations/snapshot", controls);
  }
};

TEST(RunbookCompensationPrepare, PreparedFromAnEarlierReceiptSubmittedApprovedAndGranted) {
  Compensated p;
  const auto named = p.original();
  ASSERT_EQ(named.receipt_digest.size(), 64u);
  auto chosen = p.selection("step-2");
  p.mark();
  const auto prepared = p.compensate(chosen, named);
  ASSERT_TRUE(prepared) << prepared.error() << " " << reasons();
  const std::string revision = "/runbooks/" + kRunbook + "/revisions/1";
  const std::string route = revision + "/steps/step-2/commands/0/compensation/" + named.grant_id +
                            "/" + named.receipt_digest;
  EXPECT_EQ(p.reads(), (std::vector<std::string>{"/devices", revision, route,
                                                 revision + "/conditions",
                                                 "/sessions/" + p.session_id + "/target",
                                                 "/policies"}));
  const Value& request = (*prepared)["request"];
  EXPECT_EQ(request["schema_version"], 2);
  EXPECT_EQ(request["compensation"]["grant_id"], named.grant_id);
  EXPECT_EQ(request["compensation"]["receipt_digest"], named.receipt_digest);
  EXPECT_EQ(request["compensation"]["outcome"], "succeeded");
  EXPECT_EQ(request["compensation"]["proposal_id"], p.kOriginal);
  // The compensation's conditions digest replaces the step's.
  const auto plain = p.prepare(chosen);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_NE(request["conditions_digest"], (*plain)["request"]["conditions_digest"]);

  // The service verifies the version-2 text and keeps it; read back, it is the signed request.
  const auto accepted = p.post(p.revision() + "/commands", *prepared);
  ASSERT_TRUE(accepted) << accepted.error();
  const std::string review_digest = (*accepted)["review_digest"];
  const Value kept =
      *p.s.client->terminal_json(p.s.origin(), p.command(kProposal), std::nullopt);
  EXPECT_EQ(kept["entry"]["record"]["request"], request);
  EXPECT_EQ(kept["entry"]["record"]["signature"], (*prepared)["signature"]);

  // Approved, its grant request rebuilds the compensation from the kept request and reads the
  // compensation again; the service issues the grant for the version-2 request's digests.
  const Value view = p.vote(kProposal, "reviewer-1");
  ASSERT_EQ(view["status"], "quorum_met") << view.dump();
  p.mark();
  const auto signed_request = p.grant(chosen, review_digest, view["authority_digest"]);
  ASSERT_TRUE(signed_request) << signed_request.error() << " "
                              << terminal_runbook_authorization::last_refusal();
  const auto reads = p.reads();
  EXPECT_NE(std::ranges::find(reads, route), reads.end());
  EXPECT_EQ((*signed_request)["request"]["conditions_digest"], request["conditions_digest"]);
  const auto issued = p.post(p.s.scope_path() + "/runbook-grant-requests", *signed_request);
  ASSERT_TRUE(issued) << issued.error();
  const Value grant = *core::json::parse(
      (*issued)["grant_packet"]["envelope"]["payload"].get<std::string>());
  EXPECT_EQ(grant["conditions_digest"], request["conditions_digest"]);
  EXPECT_EQ(grant["proposal_id"], kProposal);
}

// What the device refuses to prepare a compensation from: each row changes one thing about the
// service's answer or the original, and nothing is signed.
TEST(RunbookCompensationPrepare, RefusedSnapshotsAndOriginals) {
  Compensated p;
  const auto named = p.original();
  const auto step2 = p.selection("step-2");
  const auto step1 = p.selection("step-1");
  struct Case {
    const char* name;
    Value controls;  // the snapshot controls for this row
    const rb::Selection* chosen;
    const char* refusal;  // the private reason
  } cases[] = {
      {"observed 121 s ago", {{"age", 121}}, &step2, "compensation_observed_at"},
      // Ahead by more than the time the call takes: the device's clock is read after the service's.
      {"observed ahead of now", {{"age", -5}}, &step2, "compensation_observed_at"},
      {"not observation only", {{"members", {{"observation_only", false}}}}, &step2,
       "compensation_observation"},
      {"rollback claimed", {{"members", {{"rollback_claimed", true}}}}, &step2,
       "compensation_authority"},
      {"an eighteenth member", {{"members", {{"note", "x"}}}}, &step2,
       "compensation_snapshot_fields"},
      {"another source state digest",
       {{"members", {{"source_state_digest", std::string(64, '0')}}}}, &step2,
       "compensation_binding"},
      // Read from the snapshot itself, it then disagrees with the version-2 preparation.
      {"conditions the preparation was not made for",
       {{"members", {{"source_conditions_digest", std::string(64, '0')}}}}, &step2,
       "base_binding"},
      {"the original compensating itself", Value::object(), &step1, "compensation_self"},
  };
  for (const auto& c : cases) {
    p.snapshot(c.controls);
    const auto refused = p.compensate(*c.chosen, named);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), kRefusal) << c.name;
    EXPECT_EQ(rb::last_refusal(), c.refusal) << c.name;
  }
  p.snapshot(Value::object());

  // Received after the snapshot's observation; received the same second passes.
  const auto late = p.original({{"received_age", -5}}, "44444444-5555-4666-8777-000000000102");
  const auto refused = p.compensate(step2, late);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRefusal);
  EXPECT_EQ(rb::last_refusal(), "compensation_received_at");

  // A receipt the service does not hold: its answer is the client's sentence.
  auto unknown = named;
  unknown.receipt_digest = std::string(64, 'e');
  const auto missing = p.compensate(step2, unknown);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error(), kRefusal);

  const auto good = p.compensate(step2, named);
  EXPECT_TRUE(good) << good.error() << " " << reasons();
}

// The service's checks of a version-2 request: each row changes the signed request (re-signed
// with the device key where the change is not the signature itself) and names the reason.
TEST(RunbookCompensationPrepare, TheServiceRefusesVersionTwoRequestsThatDoNotMatchItsOriginal) {
  Compensated p;
  const auto named = p.original();
  const auto prepared = p.compensate(p.selection("step-2"), named);
  ASSERT_TRUE(prepared) << prepared.error() << " " << reasons();
  const auto device = terminal_identity::existing_identity(p.s.env(), p.s.origin(), p.s.scope);
  ASSERT_TRUE(device) << device.error();
  const auto sign = [&](const Value& request, int domain_version) {
    const std::string text = "orvex-runbook-command-request-v" + std::to_string(domain_version) +
                             "\n" + *terminal_identity::canonical_limited(request, 65'536);
    const auto signature = device->key.sign(
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return Value{{"request", request}, {"signature", core::base64url_encode(signature)}};
  };
  const Value v2 = (*prepared)["request"];
  struct Case {
    const char* name;
    std::function<void(Value&)> change;
    int domain;
    const char* reason;
  } cases[] = {
      {"signed as version 1", nullptr, 1, "signature"},
      {"version 2 without its compensation", [](Value& r) { r.erase("compensation"); }, 2,
       "request form"},
      {"version 1 with a compensation", [](Value& r) { r["schema_version"] = 1; }, 1,
       "request form"},
      {"another receipt", [](Value& r) { r["compensation"]["receipt_digest"] = std::string(64, 'e'); },
       2, "compensation original"},
      {"another outcome", [](Value& r) { r["compensation"]["outcome"] = "failed"; }, 2,
       "compensation reference"},
      {"another conditions digest",
       [&](Value& r) { r["conditions_digest"] = std::string(64, '1'); }, 2,
       "compensation conditions"},
      {"compensating its own source",
       [](Value& r) { r["compensation"]["source"] = r["source"]; }, 2, "compensation of itself"},
  };
  const std::string commands = p.revision() + "/commands";
  for (const auto& c : cases) {
    Value request = v2;
    if (c.change) c.change(request);
    ASSERT_FALSE(p.post(commands, sign(request, c.domain))) << c.name;
    const Value log = p.s.service.call("GET", "/__control/runbooks/log", std::nullopt);
    EXPECT_EQ(log["refused"].back()["reason"], c.reason) << c.name;
  }
  const auto accepted = p.post(commands, sign(v2, 2));
  EXPECT_TRUE(accepted) << accepted.error();
}

// The grant request reads the compensation back from the kept version-2 record; a kept record
// whose version or compensation names no compensation it can read again is refused before the
// compensation route is read.
TEST(RunbookCompensationPrepare, GrantRequestsOfKeptRecordsThatNameNoReadableCompensation) {
  Compensated p;
  const auto named = p.original();
  auto chosen = p.selection("step-2");
  const auto prepared = p.compensate(chosen, named);
  ASSERT_TRUE(prepared) << prepared.error() << " " << reasons();
  ASSERT_TRUE(p.post(p.revision() + "/commands", *prepared));
  const Value kept = (*p.s.client->terminal_json(p.s.origin(), p.command(kProposal),
                                                 std::nullopt))["entry"];
  struct Case {
    const char* name;
    std::function<void(Value&)> change;  // of the kept request
    const std::string& sentence;
    const char* refusal;
  } cases[] = {
      {"version 3", [](Value& r) { r["schema_version"] = 3; }, kRefresh, "command_version"},
      {"no receipt digest", [](Value& r) { r["compensation"].erase("receipt_digest"); }, kRefresh,
       "compensation_named"},
      {"a grant id in braces",
       [&](Value& r) { r["compensation"]["grant_id"] = "{" + named.grant_id + "}"; }, kRefusal,
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    char proposal[37];
    std::snprintf(proposal, sizeof proposal, "44444444-5555-4666-8777-%012d", 200 + ++n);
    Value entry = kept;
    Value& request = entry["record"]["request"];
    request["diagnostic"]["selection"]["proposal_id"] = proposal;
    c.change(request);
    p.s.service.call("POST", "/__control/runbook-votes/command",
                     Value{{"tenant_id", p.s.scope.tenant_id},
                           {"workspace_id", p.s.scope.workspace_id},
                           {"entry", entry}});
    auto held = chosen;
    held.proposal_id = proposal;
    p.mark();
    const auto refused = p.grant(held, kept["digest"], std::string(64, 'a'));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.sentence) << c.name;
    if (*c.refusal) {
      EXPECT_EQ(rb::last_refusal(), c.refusal) << c.name;
    }
    for (const auto& route : p.reads())
      EXPECT_EQ(route.find("/compensation/"), std::string::npos) << c.name;
  }
}
