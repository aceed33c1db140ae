// The runbook prepare commands against the local service: the real client, the real device
// identity, /usr/bin/printf inspected, and the service's own runbook documents and checks.
#include "runbook/terminal_runbook_prepare.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "identity/identity_service.h"
#include "identity/terminal_identity.h"

namespace {

namespace rb = terminal_runbook;
using core::json::Value;
using test_support::IdentityService;

const std::string kRunbook = "11111111-2222-4333-8444-555555555555";
const std::string kProposal = "44444444-5555-4666-8777-888888888888";
const std::string kRefusal(rb::kRefusal);
const std::string kRefresh(terminal_runbook_authorization::kRefresh);

// A signed-in user with an enrolled device and a registered session.
struct Prepared {
  Prepared() {
    EXPECT_TRUE(s.sign_in());
    auto enrolled = terminal_identity::terminal_enroll_device(s.env(), "main", s.origin(), s.scope);
    EXPECT_TRUE(enrolled.has_value()) << enrolled.error();
    device_id = (*enrolled)["device_id"];
    auto session = terminal_identity::terminal_register_session(s.env(), "main", s.origin(),
                                                                s.scope, device_id);
    EXPECT_TRUE(session.has_value()) << session.error();
    session_id = (*session)["session_id"];
  }

  rb::PrepareEnv env() { return {.identity = s.env()}; }

  // The selection of a step command as the service's documents name it.
  rb::Selection selection(const std::string& step_id = "step-2") {
    const Value reply = s.service.call(
        "POST", "/__control/runbooks/selection",
        Value{{"tenant", s.scope.tenant_id}, {"workspace", s.scope.workspace_id},
              {"actor", "u-ada"}, {"runbook_id", kRunbook}, {"revision", 1},
              {"step_id", step_id}, {"command_index", 0}});
    Value selection = reply["selection"];
    selection["proposal_id"] = kProposal;
    return *rb::Selection::read(selection);
  }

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

  IdentityService s;
  std::string device_id;
  std::string session_id;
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

}  // namespace
