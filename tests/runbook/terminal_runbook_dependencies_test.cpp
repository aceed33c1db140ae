#include "runbook/terminal_runbook_dependencies.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/sha256.h"
#include "policy/runbook_grants.h"
#include "runbook/runbook_fixture.h"
#include "runbook/runbook_node.h"

namespace {

using namespace runbook_fixture;
namespace deps = terminal_runbook::dependencies;
namespace rg = orvex_terminal_policy::runbook_grants;
const std::string kRefusal(terminal_runbook::kRefusal);
constexpr std::uint64_t kObserved = kNow - 5;
const auth::Scope kScope{.tenant_id = kTenant, .workspace_id = kWorkspace};

Value json(std::string_view text) { return *core::json::parse(text); }

// ---- Small checks ---------------------------------------------------------------------------

TEST(RunbookDependencyChecks, Timestamp) {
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
    auto got = terminal_runbook::source_literal(c.text, core::sha256_hex(c.text), ids);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
  }
  // The digest covers the exact bytes; a longer text than 8,192 bytes is refused first.
  EXPECT_FALSE(terminal_runbook::source_literal(kSourceCommandJson, std::string(64, '0'), ids));
  const std::string big(8'193, ' ');
  EXPECT_FALSE(terminal_runbook::source_literal(big, core::sha256_hex(big), ids));
}

// ---- A packet with one earlier step ---------------------------------------------------------

// The earlier step "step-1" has one command whose evidence is built here; the target step
// "step-2" (the fixture's source) depends on it.
struct Graph {
  std::string step1_digest = core::sha256_hex(kSourceCommandJson);
  std::string acceptance_status = "current";
  std::string device_status = "active";

  Value ancestor_source(const std::string& step_id, const std::string& step_digest,
                        std::size_t index, const std::string& command_digest) const {
    Value s = source().to_json();
    s["step_id"] = step_id;
    s["step_digest"] = step_digest;
    s["command_index"] = index;
    s["source_command_digest"] = command_digest;
    return s;
  }

  Value step(const std::string& id, const std::string& digest, std::vector<std::string> commands,
             std::vector<std::string> dependencies) const {
    return {{"step_id", id},
            {"title", id},
            {"step_digest", digest},
            {"source_ids", Value::array({"src-1"})},
            {"dependencies", dependencies},
            {"command_digests", commands},
            {"requires_procedure_approval", false},
            {"evidence_requirement_digests", Value::array()},
            {"status", "passed"}};
  }

  std::vector<Value> steps = {step("step-1", std::string(64, '8'), {step1_digest}, {}),
                              step("step-2", std::string(64, '3'), {std::string(64, '4')},
                                   {"step-1"})};

  Value entry() const {
    return {{"digest", std::string(64, '1')},
            {"manifest",
             {{"runbook_id", kRunbook},
              {"revision", 1},
              {"plan_id", "plan-1"},
              {"plan_digest", std::string(64, '2')},
              {"steps", steps}}}};
  }

  Value devices() const {
    return {{"devices", Value::array({{{"device_id", kDevice},
                                        {"tenant_id", kTenant},
                                        {"workspace_id", kWorkspace},
                                        {"owner_id", kUser},
                                        {"algorithm", "Ed25519"},
                                        {"public_key", device_key_text()},
                                        {"status", device_status}}})}};
  }

  // A reviewed result for command `index` of `step`, valid in every part.
  Value result(const Value& step, std::size_t index) const {
    const std::string command_digest = step["command_digests"][index];
    World w;
    w.request["source"] = ancestor_source(step["step_id"], step["step_digest"], index,
                                          command_digest);
    w.seal();
    const Value command = w.entry;

    rg::Grant g;
    g.schema_version = 1;
    g.kind = "terminal_runbook_command_grant";
    g.tenant_id = kTenant;
    g.workspace_id = kWorkspace;
    g.grant_id = "c0000000-0000-4000-8000-00000000000" + std::to_string(index);
    g.request_id = kGrantRequest;
    g.request_digest = std::string(64, '9');
    g.issuer_id = "issuer-1";
    g.requester_id = kUser;
    g.device_id = kDevice;
    g.session_id = kSession;
    g.proposal_id = kProposal;
    g.revision = 1;
    g.review_digest = command["digest"];
    g.command_digest = w.record["diagnostic"]["command_digest"];
    g.target_binding_id = kBinding;
    g.accepted_revision_id = kAccepted;
    g.target_generation = 2;
    g.policy_revision_id = kPolicyRevision;
    g.policy_digest = std::string(64, '5');
    g.policy_generation = 3;
    g.config_digest = kEmpty;
    g.authority_digest = kAuthority;
    g.rules_digest = kRules;
    g.registry_digest = kRegistry;
    g.requester_epoch = g.device_epoch = g.trust_version = 1;
    g.trust_digest = std::string(64, 'd');
    g.required_approvers = 2;
    g.approvals = {{.vote_id = nth_vote(1).vote_id, .digest = std::string(64, 'a')},
                   {.vote_id = nth_vote(2).vote_id, .digest = std::string(64, 'b')}};
    g.nonce = "d0000000-0000-4000-8000-000000000000";
    g.issued_at = kNow - 15;
    g.expires_at = kNow + 285;
    g.source = *terminal_runbook::read_source(w.request["source"]);
    g.source_state_digest = std::string(64, '6');
    g.conditions_digest = std::string(64, '7');

    const Value r = {{"grant_id", g.grant_id},
                     {"grant_digest", std::string(64, 'a')},
                     {"proof_digest", std::string(64, 'b')},
                     {"operation_id", "op-1"},
                     {"consumption_id", "e0000000-0000-4000-8000-000000000000"},
                     {"device_id", kDevice},
                     {"received_at", kNow - 10},
                     {"proof",
                      {{"outcome",
                        {{"report",
                          {{"outcome", "succeeded"}, {"exit_code", 0},
                           {"public_output", kLiteral}}}}}}}};
    Value acceptance_record = Value::object();
    const auto put = [&](const char* k, Value v) { acceptance_record[k] = std::move(v); };
    put("schema_version", 1);
    put("kind", "terminal_runbook_result_evidence_acceptance");
    put("tenant_id", kTenant);
    put("workspace_id", kWorkspace);
    put("review_id", "f0000000-0000-4000-8000-000000000000");
    put("request_id", "f1000000-0000-4000-8000-000000000000");
    put("source", w.request["source"]);
    put("requester_id", kUser);
    put("reviewer_id", "reviewer-9");
    put("reviewer_epoch", 1);
    put("delegation_id", nullptr);
    put("proposal_id", kProposal);
    put("review_digest", command["digest"]);
    put("grant_id", r["grant_id"]);
    put("grant_digest", r["grant_digest"]);
    put("process_receipt_digest", std::string(64, 'c'));
    put("proof_digest", r["proof_digest"]);
    put("operation_id", r["operation_id"]);
    put("consumption_id", r["consumption_id"]);
    put("device_id", r["device_id"]);
    put("outcome", "succeeded");
    put("observation_basis", "device_report_only");
    put("accepted_at", kNow - 8);
    for (const char* flag : {"independent_process_witness", "procedure_completion_authorized",
                             "execution_retry_authorized", "dependency_unlock_authorized"})
      put(flag, false);

    Value review = Value::object();
    review["schema_version"] = 1;
    review["kind"] = "runbook_result_evidence_review";
    review["tenant_id"] = kTenant;
    review["workspace_id"] = kWorkspace;
    review["actor_id"] = kUser;
    review["source"] = w.request["source"];
    review["proposal_id"] = kProposal;
    review["review_digest"] = command["digest"];
    review["observed_at"] = kObserved;
    review["grant_packet"] = {{"digest", std::string(64, 'a')},
                              {"envelope", {{"payload", g.to_json().dump()}}},
                              {"trust", Value::object()}};
    review["process_receipt"] = {{"receipt", r}, {"digest", std::string(64, 'c')}};
    review["acceptance"] = {{"record", acceptance_record},
                            {"digest", digest_of(acceptance_record)},
                            {"status", acceptance_status}};
    review["can_accept"] = false;
    for (const char* flag : {"independent_process_witness", "procedure_completion_authorized",
                             "execution_retry_authorized", "dependency_unlock_authorized"})
      review[flag] = false;
    return {{"command", command},
            {"issuance", {{"proof", {{"request", {{"issued_at", kNow - 15}}}}}}},
            {"review", review}};
  }

  // The procedure record: every step's conditions as the service observed them.
  Value procedure(bool step1_complete = true) const {
    Value records = Value::array();
    std::map<std::string, bool> effective;
    for (const Value& s : steps) {
      Value links = Value::array();
      for (const auto& d : s["dependencies"])
        links.push_back({{"step_id", d},
                         {"effective_procedure_completion", effective[d.get<std::string>()]},
                         {"terminal_outcome", "not_linked"}});
      const bool done = s["step_id"] != "step-2" && step1_complete;
      effective[s["step_id"]] = done;
      records.push_back({{"step_id", s["step_id"]},
                         {"procedure_conditions_met", true},
                         {"effective_procedure_completion", done},
                         {"dependencies", links}});
    }
    return {{"snapshot", {{"observed_at", kObserved}, {"steps", records}}},
            {"digest", std::string(64, '0')}};
  }

  // The packet the service would send, with the given ancestor records.
  Value packet(const Value& ancestors, bool prerequisites_met) const {
    Value snapshot = Value::object();
    snapshot["schema_version"] = 1;
    snapshot["kind"] = "terminal_runbook_dependency_review";
    snapshot["tenant_id"] = kTenant;
    snapshot["workspace_id"] = kWorkspace;
    snapshot["actor_id"] = kUser;
    snapshot["source"] = source().to_json();
    snapshot["source_state_digest"] = std::string(64, '6');
    snapshot["observed_at"] = kObserved;
    snapshot["procedure"] = procedure();
    snapshot["ancestors"] = ancestors;
    snapshot["prerequisites_met"] = prerequisites_met;
    snapshot["observation_only"] = true;
    snapshot["dispatch_authorized"] = false;
    snapshot["execution_retry_authorized"] = false;
    snapshot["independent_process_witness"] = false;
    return {{"snapshot", snapshot}, {"digest", *terminal_runbook::hash_value(snapshot, 1'048'576)}};
  }

  Value ancestor(const Value& step, Value results, bool complete, bool effective) const {
    return {{"step_id", step["step_id"]},
            {"step_digest", step["step_digest"]},
            {"results", std::move(results)},
            {"reviewed_results_complete", complete},
            {"effective_dependency_completion", effective}};
  }
};

// Stand-ins for the step preparation's entry and conditions checks and the process-receipt
// check, which verify their own records elsewhere.
deps::Checks checks() {
  return {.entry = [](const Value& entry, const auth::Scope&,
                      std::string_view) -> core::Result<Value> {
            return entry["manifest"]["steps"];
          },
          .conditions = [](const Value&, const Value&, std::string_view,
                           std::uint64_t) -> core::Result<std::string> {
            return std::string(64, '6');
          },
          .process_receipt = [](const Value& receipt, const Value&, const Value&,
                                const auth::Scope&, std::string_view, const Value&,
                                std::string_view key) -> core::Result<Value> {
            EXPECT_EQ(key, device_key_text());
            return receipt;
          }};
}

core::Result<deps::DependencyReview> review(const Graph& g, const Value& packet) {
  return deps::checked_dependency_review(packet, g.entry(), kScope, kUser, source().to_json(),
                                         g.devices(), kNow, checks());
}

TEST(RunbookReviewedResult, AnswersAndRefusals) {
  Graph g;
  const Value step = g.steps[0];
  const Value expected = g.ancestor_source("step-1", step["step_digest"], 0, g.step1_digest);
  auto run = [&](const Value& result, const Graph& graph) {
    return deps::reviewed_result(result, kScope, kUser, expected, step, graph.devices(),
                                 kObserved, checks());
  };
  auto yes = run(g.result(step, 0), g);
  ASSERT_TRUE(yes) << yes.error() << " " << deps::last_refusal();
  EXPECT_TRUE(*yes);

  struct Case {
    const char* name;
    std::function<void(Graph&)> graph;
    std::function<void(Value&)> edit;
    const char* want;  // "yes", "no", a reason code or a sentence
  } cases[] = {
      {"stale source answers no", [](Graph& x) { x.acceptance_status = "stale_source"; }, nullptr,
       "no"},
      {"unavailable authority answers no",
       [](Graph& x) { x.acceptance_status = "unavailable_authority"; }, nullptr, "no"},
      {"stale with revoked device still answers no",
       [](Graph& x) {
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
      {"exit code 1", nullptr,
       [](Value& r) {
         r["review"]["process_receipt"]["receipt"]["proof"]["outcome"]["report"]["exit_code"] = 1;
       },
       "report_outcome"},
      {"output differs", nullptr,
       [](Value& r) {
         r["review"]["process_receipt"]["receipt"]["proof"]["outcome"]["report"]
          ["public_output"] = "ORVEX_REVIEW_OK";
       },
       "grant_output"},
      {"output null", nullptr,
       [](Value& r) {
         r["review"]["process_receipt"]["receipt"]["proof"]["outcome"]["report"]
          ["public_output"] = nullptr;
       },
       "yes"},
      {"can accept", nullptr, [](Value& r) { r["review"]["can_accept"] = true; },
       "result_review"},
      {"review flag", nullptr, [](Value& r) { r["review"]["execution_retry_authorized"] = true; },
       "authority_flag"},
      {"fourth member", nullptr, [](Value& r) { r["note"] = 1; }, "result_shape"},
      {"command status unknown", nullptr, [](Value& r) { r["command"]["status"] = ""; },
       "command_record"},
      {"grant issued before the request", nullptr,
       [](Value& r) { r["issuance"]["proof"]["request"]["issued_at"] = kNow - 21; },
       "grant_order"},
      {"review too long", nullptr,
       [](Value& r) { r["review"]["pad"] = std::string(98'304, 'x'); },
       "Canonical value exceeds limit."},
  };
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
    if (want == "yes" || want == "no") {
      ASSERT_TRUE(got) << c.name << ": " << got.error() << " " << deps::last_refusal();
      EXPECT_EQ(*got, want == "yes") << c.name;
    } else if (want.find(' ') != std::string_view::npos) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), kRefusal) << c.name;
      EXPECT_EQ(deps::last_refusal(), want) << c.name;
    }
  }
}

TEST(RunbookDependencyReview, AcceptsTheRecomputedPacket) {
  Graph g;
  const Value a = g.ancestor(g.steps[0], Value::array({g.result(g.steps[0], 0)}), true, true);
  auto got = review(g, g.packet(Value::array({a}), true));
  ASSERT_TRUE(got) << got.error() << " " << deps::last_refusal();
  EXPECT_TRUE(got->prerequisites_met);
  EXPECT_EQ(got->observed_at, kObserved);
  EXPECT_EQ(got->source, source().to_json());
  EXPECT_EQ(got->steps, g.procedure()["snapshot"]["steps"]);
  EXPECT_EQ(got->digest.size(), 64u);

  // The service rebuilds the same review digest from the snapshot it sent.
  Graph shown;
  const Value packet = shown.packet(Value::array({a}), true);
  auto answer = runbook_service({{{"op", "conditions_digest"}, {"snapshot", packet["snapshot"]}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)[0]["digest"], got->digest);

  // A stale acceptance is valid evidence: accepted, with the step incomplete.
  Graph stale;
  stale.acceptance_status = "stale_source";
  const Value b =
      stale.ancestor(stale.steps[0], Value::array({stale.result(stale.steps[0], 0)}), false, false);
  auto incomplete = review(stale, stale.packet(Value::array({b}), false));
  ASSERT_TRUE(incomplete) << incomplete.error() << " " << deps::last_refusal();
  EXPECT_FALSE(incomplete->prerequisites_met);
  EXPECT_NE(incomplete->digest, got->digest);
  // The service claiming completion for it is refused.
  const Value c =
      stale.ancestor(stale.steps[0], Value::array({stale.result(stale.steps[0], 0)}), true, true);
  EXPECT_EQ(deps::last_refusal(), "");
  EXPECT_FALSE(review(stale, stale.packet(Value::array({c}), true)));
  EXPECT_EQ(deps::last_refusal(), "ancestor_record");
}

TEST(RunbookDependencyReview, Table) {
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
         return g.packet(Value::array({g.ancestor(g.steps[0], Value::array({nullptr}), false,
                                                  false)}),
                         false);
       },
       "unmet"},
      {"null then bad result still refuses",
       [](Graph& g) {
         g.steps[0]["command_digests"] = Value::array({g.step1_digest, g.step1_digest});
       },
       [](const Graph& g) {
         Value bad = g.result(g.steps[0], 1);
         bad["review"]["can_accept"] = true;
         return g.packet(Value::array({g.ancestor(g.steps[0], Value::array({nullptr, bad}),
                                                  false, false)}),
                         false);
       },
       "result_review"},
      {"unknown dependency",
       [](Graph& g) { g.steps[1]["dependencies"] = Value::array({"step-9"}); },
       [](const Graph& g) { return g.packet(Value::array(), false); }, "dependency_unknown"},
      {"upper-case digest", nullptr,
       [](const Graph& g) {
         Value p = g.packet(Value::array({g.ancestor(g.steps[0], Value::array({nullptr}),
                                                     false, false)}),
                            false);
         std::string d = p["digest"];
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
         p["digest"] = *terminal_runbook::hash_value(p["snapshot"], 1'048'576);
         return p;
       },
       "snapshot"},
      {"extra snapshot key", nullptr,
       [](const Graph& g) {
         Value p = g.packet(Value::array(), false);
         p["snapshot"]["note"] = 1;
         return p;
       },
       "snapshot_shape"},
      {"procedure observed_at differs", nullptr,
       [](const Graph& g) {
         Value p = g.packet(Value::array({g.ancestor(g.steps[0], Value::array({nullptr}),
                                                     false, false)}),
                            false);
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
    if (name == "command index beyond the step") {
      src["command_index"] = 1;
    }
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
    } else {
      ASSERT_FALSE(got) << name;
      EXPECT_EQ(got.error(), kRefusal) << name;
      EXPECT_EQ(deps::last_refusal(), want) << name;
    }
  }
}

// The ancestor set bounds the evidence: 64 commands in all pass the count, 65 do not.
TEST(RunbookDependencyReview, AncestorCommandBoundAndDiamond) {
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
    for (std::size_t i = 0; i < 3; ++i) {
      const Value& s = g.steps[i];
      Value results = Value::array();
      for (std::size_t j = 0; j < s["command_digests"].size(); ++j) results.push_back(nullptr);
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
  over.steps[1]["command_digests"] = Value::array({std::string(64, '9')});
  EXPECT_FALSE(run(over));
  EXPECT_EQ(deps::last_refusal(), "ancestor_commands");
}

}  // namespace
