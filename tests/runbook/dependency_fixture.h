// A dependency packet around one earlier step whose command ran under its grant and had its
// result accepted: the manifest entry, the device list, the reviewed results and the snapshot
// the service would send, with stand-ins for the neighbouring checks.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/sha256.h"
#include "policy/runbook_grants.h"
#include "runbook/process_fixture.h"
#include "runbook/runbook_fixture.h"
#include "runbook/terminal_runbook_dependencies.h"

namespace runbook_fixture {

namespace deps = terminal_runbook::dependencies;
namespace rg = orvex_terminal_policy::runbook_grants;
// With the default knobs the fixture's times run in order up to kNow: the grant is issued at kNow
// − 15, the process finishes at kNow − 11, its receipt arrives at kNow − 10, the acceptance
// follows at kNow − 8 and this observation at kNow − 5. Keep that order when moving one of them.
inline constexpr std::uint64_t kObserved = kNow - 5;
inline const auth::Scope kScope{.tenant_id = kTenant, .workspace_id = kWorkspace};

// The earlier step "step-1" has one command whose evidence is built here; the target step
// "step-2" (the fixture's source) depends on it.
struct Graph {
  // Despite its name this is the digest of step-1's command, listed in its command_digests; the
  // step's own digest is the text of 64 eights below. The initializer of `steps` reads it, so it
  // must stay declared before `steps`, and changing it on a built Graph does not alter `steps`.
  std::string step1_digest = core::sha256_hex(kSourceCommandJson);
  // Read when result() runs, so set it before that call. It is written beside the acceptance
  // record, not into it, and leaves the record's digest unchanged.
  std::string acceptance_status = "current";
  std::string device_status = "active";
  ProcessRun run;  // knobs of each command's run; `result` builds it

  // Starts from the fixture's own source and replaces the four members that locate the command, so
  // the ancestor agrees with step-2's source in everything else.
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

  // A step must come after the steps it depends on, because procedure() walks this list once and
  // looks up the completion of earlier steps as it goes.
  std::vector<Value> steps = {step("step-1", std::string(64, '8'), {step1_digest}, {}),
                              step("step-2", std::string(64, '3'), {std::string(64, '4')},
                                   {"step-1"})};

  // The digest is a fixed text, not computed from the manifest, so a test can change `steps`
  // without resealing the entry.
  Value entry() const {
    return {{"digest", std::string(64, '1')},
            {"manifest",
             {{"runbook_id", kRunbook},
              {"revision", 1},
              {"plan_id", "plan-1"},
              {"plan_digest", std::string(64, '2')},
              {"steps", steps}}}};
  }

  // The key is the same text the receipt carries as device_public_key, so the listed device
  // matches the one that reported the outcome.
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
    // The index must exist in the step's command_digests; for step-1 of the default graph that
    // means 0.
    const std::string command_digest = step["command_digests"][index];
    World w;
    // The source is replaced before seal(), and the entry and the diagnostic are read after it, so
    // both are taken from the sealed state.
    w.request["source"] = ancestor_source(step["step_id"], step["step_digest"], index,
                                          command_digest);
    w.seal();
    const Value command = w.entry;

    // A copy, because build() writes its results into the object it runs on; `run` stays as the
    // test set it and serves further results.
    ProcessRun p = run;
    // The index becomes the last digit of the grant id, so commands 0 and 1 get distinct grants.
    // One digit completes the twelve-digit last group; an index of 10 would make it thirteen.
    rg::Grant g = grant_for(w.request["source"],
                            "c0000000-0000-4000-8000-00000000000" + std::to_string(index));
    // Replaces grant_for's filler digests before build(), which copies review_digest into the
    // signed request and the report and hashes the grant into the packet digest.
    g.review_digest = command["digest"];
    g.command_digest = w.record["diagnostic"]["command_digest"];
    p.build(std::move(g));
    // The acceptance copies its grant, proof, operation, consumption and device values from the
    // built receipt, so a change made there by edit_receipt carries over to it.
    const Value& r = p.receipt["receipt"];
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
    put("process_receipt_digest", p.receipt["digest"]);
    put("proof_digest", r["proof_digest"]);
    put("operation_id", r["operation_id"]);
    put("consumption_id", r["consumption_id"]);
    put("device_id", r["device_id"]);
    // Fixed, not taken from run.outcome: a run with another outcome gets an acceptance that
    // disagrees with its report.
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
    review["grant_packet"] = p.packet_json;
    review["process_receipt"] = p.receipt;
    // The digest covers the finished record, so every put() has to come before this point.
    review["acceptance"] = {{"record", acceptance_record},
                            {"digest", digest_of(acceptance_record)},
                            {"status", acceptance_status}};
    review["can_accept"] = false;
    for (const char* flag : {"independent_process_witness", "procedure_completion_authorized",
                             "execution_retry_authorized", "dependency_unlock_authorized"})
      review[flag] = false;
    return {{"command", command},
            {"issuance", p.view},
            {"review", review}};
  }

  // The procedure record: every step's conditions as the service observed them.
  Value procedure(bool step1_complete = true) const {
    Value records = Value::array();
    // Completion by step id, filled as the loop advances. Looking up an id not yet visited inserts
    // false, so such a dependency reads as incomplete.
    std::map<std::string, bool> effective;
    for (const Value& s : steps) {
      Value links = Value::array();
      for (const auto& d : s["dependencies"])
        links.push_back({{"step_id", d},
                         {"effective_procedure_completion", effective[d.get<std::string>()]},
                         {"terminal_outcome", "not_linked"}});
      // With step1_complete true, step-1 is complete, step-2's link to it says true and step-2
      // itself stays false; with it false, all three are false. A further step added by a test
      // follows step1_complete as well.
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
    // Stated by the caller, not derived from `ancestors`, so a packet can claim prerequisites that
    // its records do not support.
    snapshot["prerequisites_met"] = prerequisites_met;
    snapshot["observation_only"] = true;
    snapshot["dispatch_authorized"] = false;
    snapshot["execution_retry_authorized"] = false;
    snapshot["independent_process_witness"] = false;
    // The digest is taken last, over the complete snapshot. The result is dereferenced directly,
    // so hashing must succeed under the limit passed here.
    return {{"snapshot", snapshot}, {"digest", *terminal_runbook::hash_value(snapshot, 1'048'576)}};
  }

  // Both flags are independent of `results`, which lets a test pair an empty or partial list with
  // a claim of completion.
  Value ancestor(const Value& step, Value results, bool complete, bool effective) const {
    return {{"step_id", step["step_id"]},
            {"step_digest", step["step_digest"]},
            {"results", std::move(results)},
            {"reviewed_results_complete", complete},
            {"effective_dependency_completion", effective}};
  }
};

// Stand-ins for the step preparation's entry and conditions checks, which verify their own
// records elsewhere.
inline deps::Checks checks() {
  return {.entry = [](const Value& entry, const auth::Scope&,
                      std::string_view) -> core::Result<const Value*> {
            // Points into the caller's entry, which must outlive the returned pointer; the scope
            // and the text argument are ignored.
            return &entry["manifest"]["steps"];
          },
          .conditions = [](const Value&, const Value&, std::string_view,
                           std::uint64_t) -> core::Result<std::string> {
            return std::string(64, '6');
          }};
}

}  // namespace runbook_fixture
