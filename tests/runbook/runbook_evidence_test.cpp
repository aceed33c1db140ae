// Approval views and dependency packets as the hosted service builds them from its own records
// (tests/service/runbook_evidence.js: its canonical writer and node:crypto, the device's
// signatures made there) are accepted by the application's checks, and a tamper table over them
// is refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/hex.h"
#include "core/json.h"
#include "runbook/dependency_fixture.h"
#include "runbook/runbook_fixture.h"
#include "runbook/runbook_node.h"
#include "runbook/terminal_runbook_audit.h"
#include "runbook/terminal_runbook_authorization.h"
#include "runbook/terminal_runbook_dependencies.h"

namespace {

using namespace runbook_fixture;
namespace deps = terminal_runbook::dependencies;

// Runs the application's approval and dependency checks on documents built in Node. Each test
// turns its case table into one batch of requests, sends it through node(), and pairs answer i
// with case i, so the order of the table is the order of the requests. A case's tamper edits the
// answer in C++ after Node built it, which puts the refusal on the application's checks and not on
// the builder. Request and check draw their identities and times from the same fixture values, so
// an untampered document differs from what the check expects only where its case says so.
Value vote_spec(const Vote& v) {
  return {{"reviewer_id", v.reviewer_id}, {"vote_id", v.vote_id},   {"request_id", v.request_id},
          {"status", v.status},           {"decision", v.decision}, {"voted_at", v.voted_at},
          {"expires_at", v.expires_at}};
}

// Failures are recorded without stopping the test: a failed run yields an empty list, and an
// answer whose ok is false stays in the list so positions still match the requests. Callers
// therefore assert the size before they index.
std::vector<Value> node(const std::vector<Value>& requests) {
  auto answers = runbook_service(requests, "runbook_evidence.js");
  EXPECT_TRUE(answers) << answers.error();
  if (!answers) return {};
  for (const auto& a : *answers) EXPECT_TRUE(a["ok"].get<bool>()) << a.dump();
  return *answers;
}

TEST(RunbookServiceEvidence, NodeApprovalViewsAcceptedAndTamperingRefused) {
  World w;
  // The selection read next carries the digest of the sealed record, so sealing has to come first.
  w.seal();
  const auto selection = w.evidence().selection;
  // Its case also holds two current approvals, so the quorum of 2 is met without this vote; a vote
  // by the requester is refused even when it has expired.
  Vote self = nth_vote(3);
  self.reviewer_id = kUser;
  self.status = "expired";
  // Only the vote id repeats vote 1. Reviewer and request ids stay those of vote 3, and being
  // expired does not excuse the repeat.
  Vote twin = nth_vote(3);
  twin.vote_id = nth_vote(1).vote_id;
  twin.status = "expired";
  Vote reject = nth_vote(3);
  reject.decision = "reject";
  // Expiry is exclusive: a vote whose expires_at equals now is already over. It lived only 10 s,
  // so the lifetime limit plays no part here.
  Vote at_now = nth_vote(2);
  at_now.expires_at = kNow;
  // From kNow - 1 to kNow + 300 is 301 s, one second past the longest lifetime accepted; life300
  // spans exactly 300 s and passes.
  Vote life301 = nth_vote(2);
  life301.voted_at = kNow - 1;
  life301.expires_at = kNow + 300;
  Vote life300 = nth_vote(2);
  life300.voted_at = kNow;
  life300.expires_at = kNow + 300;

  struct Case {
    const char* name;
    std::vector<Vote> votes;
    std::uint64_t required;
    std::function<void(Value&)> tamper;  // after Node built the view
    const char* want;                    // "" accepted, else the refusal code
  } cases[] = {
      {"two current", {nth_vote(1), nth_vote(2)}, 2, nullptr, ""},
      {"three current, one required", {nth_vote(1), nth_vote(2), nth_vote(3)}, 1, nullptr, ""},
      {"three current, three required", {nth_vote(1), nth_vote(2), nth_vote(3)}, 3, nullptr, ""},
      {"one current of two required", {nth_vote(1)}, 2, nullptr, "quorum"},
      {"self vote while expired", {nth_vote(1), nth_vote(2), self}, 2, nullptr, "vote_self"},
      {"vote id twin among expired", {nth_vote(1), nth_vote(2), twin}, 2, nullptr,
       "vote_duplicate"},
      {"current reject", {nth_vote(1), nth_vote(2), reject}, 2, nullptr, "vote_rejects"},
      {"expires at now", {nth_vote(1), at_now}, 2, nullptr, "vote_not_live"},
      {"300 s", {nth_vote(1), life300}, 2, nullptr, ""},
      {"301 s", {nth_vote(1), life301}, 2, nullptr, "vote_lifetime"},
      {"count raised", {nth_vote(1), nth_vote(2)}, 2,
       [](Value& v) { v["current_approvals"] = 3; }, "current_approvals"},
      {"vote edited after digesting", {nth_vote(1), nth_vote(2)}, 2,
       [](Value& v) { v["votes"][1]["vote"]["reviewer_epoch"] = 2; }, "vote_digest"},
      {"view of another review", {nth_vote(1), nth_vote(2)}, 2,
       [](Value& v) { v["review_digest"] = std::string(64, '0'); }, "view_values"},
      {"extra member", {nth_vote(1), nth_vote(2)}, 2, [](Value& v) { v["note"] = 1; },
       "view_fields"},
  };
  std::vector<Value> requests;
  for (const auto& c : cases) {
    Value votes = Value::array();
    for (const auto& v : c.votes) votes.push_back(vote_spec(v));
    // Node builds the view over the same sealed record that auth::approvals is given below, so the
    // review digests agree until a tamper changes them.
    requests.push_back({{"op", "approval_view"},
                        {"record", w.record},
                        {"votes", votes},
                        {"required", c.required},
                        {"receipt", receipt()},
                        {"authority_digest", kAuthority},
                        {"rules_digest", kRules},
                        {"registry_digest", kRegistry},
                        {"authority_expires_at", kNow + 300}});
  }
  const auto answers = node(requests);
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // A copy, because the answers are const and the tamper edits its argument in place.
    Value view = answers[i]["view"];
    if (c.tamper) c.tamper(view);
    auto got = auth::approvals(view, w.record, selection, kUser, kNow);
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(got) << c.name << ": " << auth::last_refusal();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(auth::last_refusal(), c.want) << c.name;
    }
  }
}

// Bytes 1, 8, 15 up to 218, the same seed as device_key() in the fixture. The two formulas must
// change together, or Node would sign with a different key from the one the fixture publishes.
std::string device_seed_hex() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(7 * i + 1);
  return core::hex_encode(seed);
}

// The reviewed result of step-1's command as Node builds it, for the command entry of `g`.
Value result_request(const Graph& g, const char* acceptance_status, Value run) {
  const Value step = g.steps[0];
  World w;
  // The ancestor's source replaces the default step-2 source before sealing, so the signature and
  // the digests in w.entry cover it.
  w.request["source"] = g.ancestor_source("step-1", step["step_digest"], 0, g.step1_digest);
  w.seal();
  // The times run in the order of the events: original issued 16 s before kNow, grant at 15,
  // receipt at 10, acceptance at 8.
  return {{"op", "reviewed_result"},
          {"command", w.entry},
          {"source", w.request["source"]},
          {"device_seed", device_seed_hex()},
          {"times",
           {{"original_issued_at", kNow - 16},
            {"grant_issued_at", kNow - 15},
            {"received_at", kNow - 10},
            {"accepted_at", kNow - 8}}},
          {"observed_at", kObserved},
          {"run", run},
          {"acceptance_status", acceptance_status}};
}

// Results are keyed by step id, each with an array in which null marks a result that is absent.
// The graph supplies the entry and devices here and again at the check, so both sides describe the
// same procedure.
Value packet_request(const Graph& g, const Value& results) {
  return {{"op", "dependency_packet"},
          {"entry", g.entry()},
          {"procedure", g.procedure()},
          {"source", source().to_json()},
          {"scope", {{"tenant_id", kTenant}, {"workspace_id", kWorkspace}}},
          {"actor_id", kUser},
          {"source_state_digest", std::string(64, '6')},
          {"devices", g.devices()},
          {"results", results}};
}

TEST(RunbookServiceEvidence, NodeDependencyPacketsAcceptedAndTamperingRefused) {
  const Value succeeded = {{"outcome", "succeeded"}, {"code", "succeeded"}, {"exit_code", 0},
                           {"public_output", kLiteral}};
  Graph g;
  const auto built = node({result_request(g, "current", succeeded),
                           result_request(g, "stale_source", succeeded)});
  ASSERT_EQ(built.size(), 2u);
  const Value current = built[0]["result"];
  const Value stale = built[1]["result"];
  // Only the device status differs from g. The result reused with this graph was built while the
  // device was still in good standing.
  Graph revoked;
  revoked.device_status = "revoked";

  struct Case {
    const char* name;
    Value results;
    const Graph* graph;
    std::function<void(Value&)> tamper;  // after Node built the packet
    const char* want;  // "met", "unmet", a refusal code, or "refused" (any sentence)
  } cases[] = {
      {"accepted result", {{"step-1", Value::array({current})}}, &g, nullptr, "met"},
      {"stale acceptance", {{"step-1", Value::array({stale})}}, &g, nullptr, "unmet"},
      {"missing result", {{"step-1", Value::array({nullptr})}}, &g, nullptr, "unmet"},
      {"device since revoked", {{"step-1", Value::array({current})}}, &revoked, nullptr,
       "refused"},
      {"digest in upper case", {{"step-1", Value::array({current})}}, &g,
       [](Value& p) {
         // Hex digests are compared by case: the same number in capitals is refused. The cast to
         // unsigned char is needed because toupper is undefined for negative char values.
         std::string d = p["digest"];
         for (auto& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         p["digest"] = d;
       },
       "packet_digest"},
      {"prerequisites claimed", {{"step-1", Value::array({stale})}}, &g,
       [](Value& p) {
         // The flags are raised over a stale result and the packet digest is recomputed to match,
         // so the refusal has to come from the ancestor's flags disagreeing with its results.
         p["snapshot"]["prerequisites_met"] = true;
         p["snapshot"]["ancestors"][0]["effective_dependency_completion"] = true;
         p["snapshot"]["ancestors"][0]["reviewed_results_complete"] = true;
         p["digest"] = *terminal_runbook::hash_value(p["snapshot"], 1'048'576);
       },
       "ancestor_record"},
      {"stale acceptance relabelled current", {{"step-1", Value::array({stale})}}, &g,
       [](Value& p) {
         // The packet digest is left as it was, yet the expected code is ancestor_record and not
         // packet_digest: the ancestor's contents are refused first.
         p["snapshot"]["ancestors"][0]["results"][0]["review"]["acceptance"]["status"] = "current";
       },
       "ancestor_record"},
      {"outcome signature replaced", {{"step-1", Value::array({current})}}, &g,
       [](Value& p) {
         // 86 base64url characters are the length of a 64-byte signature without padding, so the
         // form stays right and only the signature itself is wrong.
         Value& r = p["snapshot"]["ancestors"][0]["results"][0]["review"]["process_receipt"];
         r["receipt"]["proof"]["signature"] = std::string(86, 'A');
       },
       "refused"},
      {"acceptance by the requester", {{"step-1", Value::array({current})}}, &g,
       [](Value& p) {
         // The acceptance's own digest is recomputed after the edit, which leaves the reviewer
         // being the requester as the reason for refusal.
         Value& a = p["snapshot"]["ancestors"][0]["results"][0]["review"]["acceptance"];
         a["record"]["reviewer_id"] = kUser;
         a["digest"] = *terminal_runbook::hash_value(a["record"], 98'304);
       },
       "acceptance_identity"},
      {"dispatch authorized", {{"step-1", Value::array({current})}}, &g,
       [](Value& p) {
         // With the digest recomputed, the packet is consistent in itself; it is refused for
         // claiming an authority to dispatch.
         p["snapshot"]["dispatch_authorized"] = true;
         p["digest"] = *terminal_runbook::hash_value(p["snapshot"], 1'048'576);
       },
       "snapshot"},
  };
  std::vector<Value> requests;
  for (const auto& c : cases) requests.push_back(packet_request(*c.graph, c.results));
  const auto answers = node(requests);
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    Value packet = answers[i]["packet"];
    if (c.tamper) c.tamper(packet);
    // Entry, source and devices come from the graph and the fixture, not from the packet, so the
    // packet is held against independent values.
    auto got = deps::checked_dependency_review(packet, c.graph->entry(), kScope, kUser,
                                               source().to_json(), c.graph->devices(), kNow,
                                               checks());
    const std::string_view want = c.want;
    // Both are accepted packets. Unmet prerequisites are a valid answer with the flag false, not a
    // refusal, so the result must exist before the flag is read.
    if (want == "met" || want == "unmet") {
      ASSERT_TRUE(got) << c.name << ": " << got.error() << " " << deps::last_refusal() << " "
                       << terminal_runbook_broker::last_refusal();
      EXPECT_EQ(got->prerequisites_met, want == "met") << c.name;
    } else if (want == "refused") {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(deps::last_refusal(), want) << c.name << ": " << got.error();
    }
  }
}

}  // namespace
