/*
 * Checks how evidence about earlier runbook steps is judged before a later step may count its
 * prerequisites as met, from single field rules up to a whole packet. A Graph fixture plays the
 * service: a case changes it before it builds its records, or edits the finished JSON afterwards,
 * and the two orders reach different checks. The code under test recomputes what the service
 * claims and compares. Refusals mostly share one sentence, so the exact reason is read from
 * last_refusal() straight after the call, from the broker's version for process receipts. The last
 * table treats a single signed command in the same way with a World fixture, edited before or
 * after seal().
 */
#include "runbook/terminal_runbook_dependencies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/sha256.h"
#include "policy/runbook_grants.h"
#include "runbook/runbook_fixture.h"
#include "runbook/dependency_fixture.h"
#include "runbook/runbook_node.h"
#include "runbook/terminal_runbook_audit.h"

namespace {

using namespace runbook_fixture;
namespace deps = terminal_runbook::dependencies;
namespace rg = orvex_terminal_policy::runbook_grants;
// A std::string with static lifetime, because a table below keeps its c_str() as an expected
// value.
const std::string kRefusal(terminal_runbook::kRefusal);

// Dereferences the parse result without a check, so it is only for literals known to be valid
// JSON.
Value json(std::string_view text) { return *core::json::parse(text); }

// ---- Small checks ---------------------------------------------------------------------------

TEST(RunbookDependencyChecks, Timestamp) {
  // The range is 0 to 9007199254740991, which is 2^53 - 1, the largest integer JavaScript treats
  // as safe. The written form counts too: 1.0 and -0 have integer values but are refused.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"0", true},     {"9007199254740991", true}, {"9007199254740992", false},
               {"-1", false},   {"1.5", false},             {"1.0", false},
               {"-0", false},   {"\"5\"", false},           {"null", false}};
  for (const auto& c : cases) {
    auto got = deps::timestamp(json(c.text));
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) {
      EXPECT_EQ(got.error(), kRefusal);
    }
  }
}

TEST(RunbookDependencyChecks, NoAuthority) {
  // The four flags must be present and be the boolean false. The loop tries true, the number 0 and
  // a missing member for each, so a falsy or absent value is not taken as a denial.
  const Value ok = json(R"({"independent_process_witness":false,"procedure_completion_authorized":false,
                            "execution_retry_authorized":false,"dependency_unlock_authorized":false})");
  EXPECT_TRUE(deps::no_authority(ok));
  for (const char* flag : {"independent_process_witness", "procedure_completion_authorized",
                           "execution_retry_authorized", "dependency_unlock_authorized"}) {
    Value v = ok;
    v[flag] = true;
    EXPECT_FALSE(deps::no_authority(v)) << flag;
    v[flag] = 0;
    EXPECT_FALSE(deps::no_authority(v)) << flag;
    v.erase(flag);
    EXPECT_FALSE(deps::no_authority(v)) << flag;
  }
}

// The endpoint rule is held against Node's URL in the cross-implementation test; this table
// covers the rule's own additions.
TEST(RunbookDependencyChecks, Endpoint) {
  // An accepted text is already in the form a URL parser would write. So the default port 443, an
  // upper-case host, a missing path slash and [0:0::1] instead of [::1] are refused, although they
  // name valid addresses.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"https://host.example/x", true},
      {"https://example.com/", true},
      {"https://example.com:443/", false},
      {"https://[0:0::1]/", false},
      {"https://[::1]/", true},
      {"https://u@example.com/", false},
      {"https://u:p@example.com/", false},
      {"https://:p@example.com/", false},
      {"https://example.com/?", false},
      {"https://example.com/#", false},
      {"https://example.com/?a=1", false},
      {"https://example.com", false},
      {"https://Example.com/", false},
      {"http://example.com/", false},
      {"https://example.com/a b", false},
      {"https://example.com/a\tb", false},
      {"https://example.com/a\xc2\xa0", false},
      {"https://example.com/\xe3\x80\x80", false},
      {"https://example.com/\x7f", false},
      {"https://example.com/" + std::string(492, 'a'), true},
      {"https://example.com/" + std::string(493, 'a'), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(deps::endpoint(c.text), c.ok) << c.text;
}

TEST(RunbookDependencyChecks, SourceLiteral) {
  const Value ids = Value::array({"src-0", "src-1"});
  const auto digest = core::sha256_hex(kSourceCommandJson);
  EXPECT_EQ(*terminal_runbook::source_literal(kSourceCommandJson, digest, ids), kLiteral);
  // The record has exactly three members: command, note and source_id. The note may be a string or
  // null but not absent or a number, the source must be in ids, and the command must match to the
  // byte, so a doubled space is enough to refuse it.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"command":"/usr/bin/printf '%s' 'ORVEX_REVIEW_OK'","note":"n","source_id":"src-0"})", true},
      {R"({"command":"/usr/bin/printf '%s' 'ORVEX_REVIEW_READY'","note":null,"source_id":"src-1"})", true},
      {R"({"command":"/usr/bin/printf '%s'  'ORVEX_REVIEW_OK'","note":null,"source_id":"src-1"})", false},
      {R"({"command":"/usr/bin/printf '%s' 'ORVEX_REVIEW_OK'","note":null,"source_id":"src-9"})", false},
      {R"({"command":"/usr/bin/printf '%s' 'ORVEX_REVIEW_OK'","source_id":"src-1"})", false},
      {R"({"command":"/usr/bin/printf '%s' 'ORVEX_REVIEW_OK'","note":1,"source_id":"src-1"})", false},
      {R"({"command":"/usr/bin/printf '%s' 'ORVEX_REVIEW_OK'","note":null,"source_id":"src-1","x":1})", false},
  };
  for (const auto& c : cases) {
    // The digest is computed from the case's own text, so it matches and the refusal comes from
    // the content.
    auto got = terminal_runbook::source_literal(c.text, core::sha256_hex(c.text), ids);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
  }
  // The digest covers the exact bytes; a longer text than 8,192 bytes is refused first.
  EXPECT_FALSE(terminal_runbook::source_literal(kSourceCommandJson, std::string(64, '0'), ids));
  const std::string big(8'193, ' ');
  EXPECT_FALSE(terminal_runbook::source_literal(big, core::sha256_hex(big), ids));
}

// Fixes the caller's side of the check, meaning scope, user, source and time, so the tests using
// it vary only the graph and the packet.
core::Result<deps::DependencyReview> review(const Graph& g, const Value& packet) {
  return deps::checked_dependency_review(packet, g.entry(), kScope, kUser, source().to_json(),
                                         g.devices(), kNow, checks());
}

TEST(RunbookReviewedResult, AnswersAndRefusals) {
  Graph g;
  const Value step = g.steps[0];
  // The source that the result must be about: step-1, its first command at index 0, and that
  // command's digest. It is built from the untouched graph, and each case's result is compared
  // with it.
  const Value expected = g.ancestor_source("step-1", step["step_digest"], 0, g.step1_digest);
  // The device list comes from the graph passed in, so a case that revokes the device changes what
  // the check sees there as well as the result.
  auto run = [&](const Value& result, const Graph& graph) {
    return deps::reviewed_result(result, kScope, kUser, expected, step, graph.devices(),
                                 kObserved);
  };
  auto yes = run(g.result(step, 0), g);
  ASSERT_TRUE(yes) << yes.error() << " " << deps::last_refusal();
  EXPECT_TRUE(*yes);

  // The acceptance time has a closed window from the receipt to the observation: kNow - 11 is too
  // early, kNow - 10 and kObserved both pass, and kObserved + 1 is too late.
  struct Case {
    const char* name;
    // Runs before the result is built, so the digests and signatures the fixture makes follow the
    // change.
    std::function<void(Graph&)> graph;
    // Runs on the finished result, so digests made earlier still describe the old content unless
    // they are refreshed.
    std::function<void(Value&)> edit;
    const char* want;  // "yes", "no", a reason code or a sentence
  } cases[] = {
      {"stale source answers no", [](Graph& x) { x.acceptance_status = "stale_source"; }, nullptr,
       "no"},
      {"unavailable authority answers no",
       [](Graph& x) { x.acceptance_status = "unavailable_authority"; }, nullptr, "no"},
      {"stale with revoked device still answers no",
       [](Graph& x) {
         // A stale acceptance already settles the answer as no, so the revoked device does not
         // turn it into a refusal. With a current acceptance, the revoked device does.
         x.acceptance_status = "stale_source";
         x.device_status = "revoked";
       },
       nullptr, "no"},
      {"current with revoked device", [](Graph& x) { x.device_status = "revoked"; }, nullptr,
       kRefusal.c_str()},
      {"unknown status", [](Graph& x) { x.acceptance_status = "pending"; }, nullptr,
       "acceptance_status"},
      {"self acceptance", nullptr,
       [](Value& r) { r["review"]["acceptance"]["record"]["reviewer_id"] = kUser; },
       "acceptance_identity"},
      {"delegation not uuid", nullptr,
       [](Value& r) { r["review"]["acceptance"]["record"]["delegation_id"] = "x"; },
       "acceptance_delegation"},
      {"reviewer epoch 0", nullptr,
       [](Value& r) { r["review"]["acceptance"]["record"]["reviewer_epoch"] = 0; },
       "acceptance_epoch"},
      {"accepted before receipt", nullptr,
       [](Value& r) { r["review"]["acceptance"]["record"]["accepted_at"] = kNow - 11; },
       "accepted_at"},
      {"accepted at receipt", nullptr,
       [](Value& r) { r["review"]["acceptance"]["record"]["accepted_at"] = kNow - 10; }, "yes"},
      {"accepted at observed", nullptr,
       [](Value& r) { r["review"]["acceptance"]["record"]["accepted_at"] = kObserved; }, "yes"},
      {"accepted after observed", nullptr,
       [](Value& r) { r["review"]["acceptance"]["record"]["accepted_at"] = kObserved + 1; },
       "accepted_at"},
      {"acceptance digest stale", nullptr,
       [](Value& r) { r["review"]["acceptance"]["record"]["accepted_at"] = kNow - 9; },
       "acceptance_digest"},
      {"failed run with exit code 1",
       [](Graph& x) {
         // Outcome, code, exit code and output change together, so the report is consistent in
         // itself and is refused because the run failed.
         x.run.outcome = x.run.code = "failed";
         x.run.exit_code = 1;
         x.run.public_output = nullptr;
       },
       nullptr, "report_outcome"},
      {"output differs",
       [](Graph& x) { x.run.public_output = "ORVEX_REVIEW_OK"; }, nullptr, "grant_output"},
      {"output null passes the output check, not the outcome check",
       [](Graph& x) {
         x.run.outcome = x.run.code = "cancelled";
         x.run.exit_code = std::nullopt;
         x.run.public_output = nullptr;
       },
       nullptr, "report_outcome"},
      {"receipt proof edited after signing", nullptr,
       [](Value& r) {
         // The proof changes after its digest was taken, so the digest check is the one that
         // notices.
         r["review"]["process_receipt"]["receipt"]["proof"]["outcome"]["prepared_at"] = kNow - 12;
       },
       "receipt_proof_digest"},
      {"receipt of another device key",
       [](Graph& x) {
         x.run.edit_receipt = [](Value& r) { r["device_public_key"] = std::string(43, 'A'); };
       },
       nullptr, "receipt_identity"},
      {"can accept", nullptr, [](Value& r) { r["review"]["can_accept"] = true; },
       "result_review"},
      {"review flag", nullptr, [](Value& r) { r["review"]["execution_retry_authorized"] = true; },
       "authority_flag"},
      {"fourth member", nullptr, [](Value& r) { r["note"] = 1; }, "result_shape"},
      {"command status unknown", nullptr, [](Value& r) { r["command"]["status"] = ""; },
       "command_record"},
      {"original request issued before the command request",
       [](Graph& x) { x.run.original_issued_at = kNow - 21; }, nullptr, "grant_order"},
      {"review too long", nullptr,
       [](Value& r) { r["review"]["pad"] = std::string(98'304, 'x'); },
       "Canonical value exceeds limit."},
  };
  // A new Graph per case keeps the changes apart. An empty graph or edit function means that stage
  // is left alone.
  for (const auto& c : cases) {
    Graph x;
    if (c.graph) c.graph(x);
    Value result = x.result(step, 0);
    if (c.edit) c.edit(result);
    // Edits of the acceptance record keep its digest current, unless the digest is the test.
    if (std::string_view(c.name) != "acceptance digest stale")
      result["review"]["acceptance"]["digest"] =
          digest_of(result["review"]["acceptance"]["record"]);
    auto got = run(result, x);
    const std::string_view want = c.want;
    // The form of want selects the comparison: yes or no is an answer, text with a space is a full
    // error sentence, and the rest are reason codes. A new code must therefore contain no space,
    // and one beginning with receipt_ is looked up in the broker.
    if (want == "yes" || want == "no") {
      ASSERT_TRUE(got) << c.name << ": " << got.error() << " " << deps::last_refusal();
      EXPECT_EQ(*got, want == "yes") << c.name;
    } else if (want.find(' ') != std::string_view::npos) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), want) << c.name;
    } else if (want.starts_with("receipt_")) {
      // The process receipt's own check refuses with the saved authorization's sentence.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), terminal_runbook_broker::kCatchAll) << c.name;
      EXPECT_EQ(terminal_runbook_broker::last_refusal(), want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), kRefusal) << c.name << " " << terminal_runbook_broker::last_refusal();
      EXPECT_EQ(deps::last_refusal(), want) << c.name;
    }
  }
}

TEST(RunbookDependencyReview, AcceptsTheRecomputedPacket) {
  Graph g;
  // The two flags are what the service claims about the step, and the last argument of packet() is
  // its claim about the prerequisites as a whole. The review recomputes all of them, so they must
  // fit the results supplied.
  const Value a = g.ancestor(g.steps[0], Value::array({g.result(g.steps[0], 0)}), true, true);
  const Value sent = g.packet(Value::array({a}), true);
  auto got = review(g, sent);
  ASSERT_TRUE(got) << got.error() << " " << deps::last_refusal();
  EXPECT_TRUE(got->prerequisites_met);
  EXPECT_EQ(got->observed_at, kObserved);
  EXPECT_EQ(got->source, source().to_json());
  ASSERT_NE(got->steps, nullptr);
  // The review hands back the procedure's whole list of steps, not just the ancestors it examined.
  EXPECT_EQ(*got->steps, g.procedure()["snapshot"]["steps"]);
  EXPECT_EQ(got->digest.size(), 64u);

  // The service rebuilds the same review digest from the snapshot it sent.
  Graph shown;
  // The ancestor was built by the first graph. Both graphs have the default settings, so it fits
  // this packet unchanged.
  const Value packet = shown.packet(Value::array({a}), true);
  auto answer = runbook_service({{{"op", "conditions_digest"}, {"snapshot", packet["snapshot"]}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)[0]["digest"], got->digest);

  // A stale acceptance is valid evidence: accepted, with the step incomplete.
  Graph stale;
  // Set before result() is called, so the result is built with this status and its digests cover
  // it.
  stale.acceptance_status = "stale_source";
  const Value b =
      stale.ancestor(stale.steps[0], Value::array({stale.result(stale.steps[0], 0)}), false, false);
  auto incomplete = review(stale, stale.packet(Value::array({b}), false));
  ASSERT_TRUE(incomplete) << incomplete.error() << " " << deps::last_refusal();
  EXPECT_FALSE(incomplete->prerequisites_met);
  // The evidence is part of what is hashed, so a different acceptance status gives a different
  // review digest.
  EXPECT_NE(incomplete->digest, got->digest);
  // The service claiming completion for it is refused.
  const Value c =
      stale.ancestor(stale.steps[0], Value::array({stale.result(stale.steps[0], 0)}), true, true);
  // The accepted review above left no reason behind. That makes the code read after the next call
  // certain to belong to that call.
  EXPECT_EQ(deps::last_refusal(), "");
  EXPECT_FALSE(review(stale, stale.packet(Value::array({c}), true)));
  // The claimed completion differs from the recomputed one, so the service's record for the
  // ancestor no longer matches.
  EXPECT_EQ(deps::last_refusal(), "ancestor_record");
}

TEST(RunbookDependencyReview, Table) {
  // A null packet function gets a default packet without ancestors, and a null graph function
  // leaves the fixture as built.
  struct Case {
    const char* name;
    std::function<void(Graph&)> graph;
    // Builds the packet from the (possibly changed) graph.
    std::function<Value(const Graph&)> packet;
    const char* want;  // "met", "unmet", a reason code or a sentence
  } cases[] = {
      {"no dependencies",
       [](Graph& g) { g.steps[1]["dependencies"] = Value::array(); },
       [](const Graph& g) { return g.packet(Value::array(), true); }, "met"},
      {"null result leaves the step incomplete", nullptr,
       [](const Graph& g) {
         // A null in the results stands for a command without a reviewed result. This is valid
         // evidence of an unfinished step, so the packet is accepted with the prerequisites unmet.
         return g.packet(Value::array({g.ancestor(g.steps[0], Value::array({nullptr}), false,
                                                  false)}),
                         false);
       },
       "unmet"},
      {"null then bad result still refuses",
       [](Graph& g) {
         // The step needs two commands here so that a null can come first and a real result
         // second. Repeating the same digest is allowed, since the position tells them apart.
         g.steps[0]["command_digests"] = Value::array({g.step1_digest, g.step1_digest});
       },
       [](const Graph& g) {
         // Built for index 1 to match its position after the null. The null already decides that
         // the step is incomplete, yet the later result must still be checked, or bad evidence
         // would pass unnoticed.
         Value bad = g.result(g.steps[0], 1);
         bad["review"]["can_accept"] = true;
         return g.packet(Value::array({g.ancestor(g.steps[0], Value::array({nullptr, bad}),
                                                  false, false)}),
                         false);
       },
       "result_review"},
      {"null then a receipt edited after the service digested it",
       [](Graph& g) {
         g.steps[0]["command_digests"] = Value::array({g.step1_digest, g.step1_digest});
       },
       [](const Graph& g) {
         Value bad = g.result(g.steps[0], 1);
         // Only the received time moves, after the receipt was digested. The refusal comes from
         // the receipt's own check, so its reason is read from the broker.
         bad["review"]["process_receipt"]["receipt"]["received_at"] = kObserved;
         return g.packet(Value::array({g.ancestor(g.steps[0], Value::array({nullptr, bad}),
                                                  false, false)}),
                         false);
       },
       "receipt_digest"},
      {"stale acceptance is valid evidence, the step incomplete",
       [](Graph& g) { g.acceptance_status = "stale_source"; },
       [](const Graph& g) {
         return g.packet(Value::array({g.ancestor(g.steps[0],
                                                  Value::array({g.result(g.steps[0], 0)}),
                                                  false, false)}),
                         false);
       },
       "unmet"},
      {"unknown dependency",
       [](Graph& g) { g.steps[1]["dependencies"] = Value::array({"step-9"}); },
       [](const Graph& g) { return g.packet(Value::array(), false); }, "dependency_unknown"},
      {"upper-case digest", nullptr,
       [](const Graph& g) {
         Value p = g.packet(Value::array({g.ancestor(g.steps[0], Value::array({nullptr}),
                                                     false, false)}),
                            false);
         std::string d = p["digest"];
         // The digest keeps its hex value and changes only its letters, which shows that the
         // comparison is on exact text.
         for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         p["digest"] = d;
         return p;
       },
       "packet_digest"},
      {"dispatch authorized", nullptr,
       [](const Graph& g) {
         Value p = g.packet(Value::array({g.ancestor(g.steps[0], Value::array({nullptr}),
                                                     false, false)}),
                            false);
         p["snapshot"]["dispatch_authorized"] = true;
         // The digest is refreshed after the edit, so it matches the snapshot and the refusal has
         // to come from the flag.
         p["digest"] = *terminal_runbook::hash_value(p["snapshot"], 1'048'576);
         return p;
       },
       "snapshot"},
      {"extra snapshot key", nullptr,
       [](const Graph& g) {
         Value p = g.packet(Value::array(), false);
         // The packet digest is left as it was, and the reason is still the shape, so the
         // snapshot's members are checked before its digest.
         p["snapshot"]["note"] = 1;
         return p;
       },
       "snapshot_shape"},
      {"procedure observed_at differs", nullptr,
       [](const Graph& g) {
         Value p = g.packet(Value::array({g.ancestor(g.steps[0], Value::array({nullptr}),
                                                     false, false)}),
                            false);
         // The inner procedure snapshot must carry the same observation time as the outer one. One
         // unit less is enough to refuse it.
         p["snapshot"]["procedure"]["snapshot"]["observed_at"] = kObserved - 1;
         return p;
       },
       "procedure_observed_at"},
      {"command index beyond the step",
       nullptr,
       [](const Graph& g) { return g.packet(Value::array(), false); }, "expected_source"},
      {"ancestor count wrong", nullptr,
       [](const Graph& g) { return g.packet(Value::array(), false); }, "ancestors_count"},
      {"packet too long", nullptr,
       [](const Graph& g) {
         Value p = g.packet(Value::array(), false);
         // The pad alone fills the 1,048,576-byte limit, so the rest of the packet takes it over.
         // The size is refused before the unknown member matters.
         p["pad"] = std::string(1'048'576, 'x');
         return p;
       },
       "Canonical value exceeds limit."},
      {"bad scope", nullptr, nullptr, "Invalid terminal scope."},
  };
  for (const auto& c : cases) {
    Graph g;
    if (c.graph) c.graph(g);
    const std::string name = c.name;
    Value packet = c.packet ? c.packet(g) : g.packet(Value::array(), false);
    Value src = source().to_json();
    auth::Scope scope = kScope;
    // Two cases change the call's arguments instead of the packet, and they are picked out by
    // name. Renaming either case in the table without changing it here would silently drop its
    // edit.
    if (name == "command index beyond the step") {
      // Only the caller's source moves to another index; the packet and the entry stay as they
      // were.
      src["command_index"] = 1;
    }
    // The tenant ".." breaks the scope rule, which answers with its own sentence before the packet
    // is considered.
    if (name == "bad scope") scope.tenant_id = "..";
    auto got = deps::checked_dependency_review(packet, g.entry(), scope, kUser, src, g.devices(),
                                               kNow, checks());
    const std::string_view want = c.want;
    if (want == "met" || want == "unmet") {
      ASSERT_TRUE(got) << name << ": " << got.error() << " " << deps::last_refusal();
      EXPECT_EQ(got->prerequisites_met, want == "met") << name;
    } else if (want.find(' ') != std::string_view::npos) {
      ASSERT_FALSE(got) << name;
      EXPECT_EQ(got.error(), want) << name;
    } else if (want.starts_with("receipt_")) {
      ASSERT_FALSE(got) << name;
      EXPECT_EQ(got.error(), terminal_runbook_broker::kCatchAll) << name;
      EXPECT_EQ(terminal_runbook_broker::last_refusal(), want) << name;
    } else {
      ASSERT_FALSE(got) << name;
      EXPECT_EQ(got.error(), kRefusal) << name;
      EXPECT_EQ(deps::last_refusal(), want) << name;
    }
  }
}

// The ancestor set bounds the evidence: 64 commands in all pass the count, 65 do not.
TEST(RunbookDependencyReview, AncestorCommandBoundAndDiamond) {
  // Two of the three ancestors, root and b, get per_step commands and a gets none, so 32 per step
  // makes 64 in all. The digests are all alike, so the bound counts commands and not distinct
  // digests.
  auto graph_with = [](std::size_t per_step) {
    Graph g;
    std::vector<std::string> digests(per_step, std::string(64, '9'));
    // A diamond: step-2 depends on a and b, which both depend on root.
    g.steps = {g.step("root", std::string(64, '8'), digests, {}),
               g.step("a", std::string(64, '8'), {}, {"root"}),
               g.step("b", std::string(64, '8'), digests, {"root"}),
               g.step("step-2", std::string(64, '3'), {std::string(64, '4')}, {"a", "b"})};
    return g;
  };
  auto run = [](const Graph& g) {
    Value ancestors = Value::array();
    // Stops before the fourth step, step-2, because that is the step under review and not one of
    // its own ancestors. The records follow the manifest order: root, a, b.
    for (std::size_t i = 0; i < 3; ++i) {
      const Value& s = g.steps[i];
      Value results = Value::array();
      // One null per command: the number of results must match the step's commands even when none
      // has been reviewed.
      for (std::size_t j = 0; j < s["command_digests"].size(); ++j) results.push_back(nullptr);
      // With no commands, a has nothing outstanding itself, so its first flag is true. Its second
      // stays false because root, on which it depends, is unfinished.
      ancestors.push_back(g.ancestor(s, results, results.empty(), false));
    }
    return deps::checked_dependency_review(g.packet(ancestors, false), g.entry(), kScope, kUser,
                                           source().to_json(), g.devices(), kNow, checks());
  };
  // 32 + 32 commands: the bound holds, and the shared root is listed once, in manifest order
  // (a second listing would fail the count of ancestor records).
  auto at_bound = run(graph_with(32));
  ASSERT_TRUE(at_bound) << at_bound.error() << " " << deps::last_refusal();
  EXPECT_FALSE(at_bound->prerequisites_met);
  Graph over = graph_with(32);
  // Gives a one command of its own, so the total becomes 32 + 1 + 32 = 65, one over the bound.
  over.steps[1]["command_digests"] = Value::array({std::string(64, '9')});
  EXPECT_FALSE(run(over));
  EXPECT_EQ(deps::last_refusal(), "ancestor_commands");
}

}  // namespace

namespace {

struct OriginalCase {
  const char* name;
  // Changes the request, the review or the key before the record is made, so the signature and
  // digests cover the change and only the rule itself can object.
  std::function<void(World&)> before;  // before sealing
  // Changes the finished record. The entry is rebuilt around it, but the signature inside stays as
  // it was unless the case replaces it.
  std::function<void(World&)> after;   // after sealing (the entry is resealed)
  // The time of the snapshot. The command is issued at kNow - 20, so a snapshot at that moment is
  // accepted and one at kNow - 21 is refused for being earlier than the command.
  std::uint64_t observed_at;
  const char* want;  // "" accepted, else a reason code or a sentence
};

TEST(RunbookOriginalCommand, Table) {
  const std::string key = device_key_text();
  // Sets the same limits in the request and in the reviewed proposal. If only one side changed, a
  // disagreement between them could cause the refusal and the range would go untested.
  auto limits = [](std::uint64_t timeout, std::uint64_t output) {
    return [=](World& w) {
      w.request["diagnostic"]["selection"]["timeout_seconds"] = timeout;
      w.request["diagnostic"]["selection"]["output_limit_bytes"] = output;
      w.reviewed.proposal.timeout_seconds = timeout;
      w.reviewed.proposal.output_limit_bytes = output;
    };
  };
  // The endpoint is changed in the reviewed target before sealing. The cases repeat only a few of
  // the forms from the endpoint table, to show that the rule is applied here too.
  auto endpoint = [](const char* text) {
    return [=](World& w) { w.reviewed.target.endpoint = text; };
  };
  // The upper bounds are inclusive: 30 seconds of timeout and 1,048,576 bytes of output pass, and
  // one more of either does not. Conditions may be up to 120 seconds older than the request, so
  // with issue at kNow - 20, kNow - 140 passes and kNow - 141 does not.
  const OriginalCase cases[] = {
      {"as recorded", nullptr, nullptr, kObserved, ""},
      {"status stale_authority", [](World& w) { w.status = "stale_authority"; }, nullptr,
       kObserved, ""},
      {"status unavailable_authority", [](World& w) { w.status = "unavailable_authority"; },
       nullptr, kObserved, ""},
      {"status empty", [](World& w) { w.status = ""; }, nullptr, kObserved, "command_record"},
      {"timeout 30", limits(30, 13), nullptr, kObserved, ""},
      {"timeout 31", limits(31, 13), nullptr, kObserved, "command_diagnostic"},
      {"output 1 MiB", limits(5, 1'048'576), nullptr, kObserved, ""},
      {"output 1 MiB + 1", limits(5, 1'048'577), nullptr, kObserved, "command_diagnostic"},
      {"conditions 120 s before issue",
       [](World& w) { w.request["conditions_observed_at"] = kNow - 140; }, nullptr, kObserved,
       ""},
      {"conditions 121 s before issue",
       [](World& w) { w.request["conditions_observed_at"] = kNow - 141; }, nullptr, kObserved,
       "command_times"},
      {"issued after the snapshot", nullptr, nullptr, kNow - 21, "command_times"},
      {"issued at the snapshot", nullptr, nullptr, kNow - 20, ""},
      {"padded key", [key](World& w) { w.key_text = key + "="; }, nullptr, kObserved,
       "device_key"},
      {"standard alphabet key",
       [key](World& w) {
         w.key_text = key;
         // Turns the URL-safe base64 letters into the standard ones. Both spell the same key
         // bytes, but only the URL-safe text is accepted.
         std::ranges::replace(w.key_text, '-', '+');
         std::ranges::replace(w.key_text, '_', '/');
         // A key without '-' or '_' would come through the replacements unchanged and the case
         // would test nothing, so a standard-only letter is forced in.
         if (w.key_text == key) w.key_text[0] = '/';
       },
       nullptr, kObserved, "device_key"},
      {"key digest over the decoded key", nullptr,
       [](World& w) {
         // The recorded digest covers the key's text. Hashing the decoded bytes of the very same
         // key gives a different value and is refused.
         const auto bytes = device_key().public_key();
         w.record["device_public_key_digest"] = core::sha256_hex(
             std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
       },
       kObserved, "device_key"},
      {"signature of another request", nullptr,
       [](World& w) {
         Value other = w.request;
         other["conditions_digest"] = std::string(64, '8');
         // Takes a signature made for a request that differs only in its conditions digest. It is
         // well formed but does not cover the request that stays in the record.
         w.record["signature"] = command_record(other, w.record["diagnostic"])["signature"];
       },
       kObserved, "signature"},
      {"other source ids", nullptr,
       [](World& w) { w.record["source_ids"] = Value::array({"src-1", "src-2"}); }, kObserved,
       "command_diagnostic"},
      {"upper-case host", endpoint("https://Host.example/x"), nullptr, kObserved, "endpoint"},
      {"host without path", endpoint("https://host.example"), nullptr, kObserved, "endpoint"},
      {"endpoint with query", endpoint("https://host.example/x?"), nullptr, kObserved,
       "endpoint"},
      {"extra request member", nullptr,
       [](World& w) { w.record["request"]["note"] = 1; }, kObserved, "command_shape"},
      {"reviewed for another device",
       [](World& w) { w.reviewed.proposal.device_id = kProposal; }, nullptr, kObserved,
       "The exact immutable review or finite executable profile changed. Create a new "
       "reviewed proposal."},
  };
  for (const auto& c : cases) {
    World w;
    const std::string command_digest = core::sha256_hex(kSourceCommandJson);
    // Set before the case's own change and before sealing, so the request that is signed names the
    // digest of the fixture's source command.
    w.request["source"]["source_command_digest"] = command_digest;
    if (c.before) c.before(w);
    // Builds the record and the entry from the request as it now stands. A change meant to be
    // covered by the signature has to be made before this point.
    w.seal();
    if (c.after) {
      c.after(w);
      // The entry was made from the record as it was before the edit, so without this the check
      // would still see the old one.
      w.entry = command_entry(w.record, w.status);
    }
    // The recorded command is compared with the step's source ids, so the one-member step must
    // list the same single id as the record.
    const Value step = {{"source_ids", Value::array({"src-1"})}};
    auto got = deps::original_command(w.entry, kScope, kUser, w.request["source"], step,
                                      c.observed_at);
    const std::string_view want = c.want;
    if (want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error() << " " << deps::last_refusal();
      // Acceptance returns the device's public key as text, and it must be the same key the record
      // was sealed with.
      EXPECT_EQ(*got, w.key_text) << c.name;
    } else if (want.find(' ') != std::string_view::npos) {
      ASSERT_FALSE(got) << c.name;
      // This sentence comes from the check against the immutable review and is passed on
      // unchanged, so there is no reason code to compare.
      EXPECT_EQ(got.error(), want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), kRefusal) << c.name;
      EXPECT_EQ(deps::last_refusal(), want) << c.name;
    }
  }
}

}  // namespace
