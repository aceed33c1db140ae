// A consistent set of runbook evidence for the authorization and dependency tests: one runbook
// step command prepared and signed by a fixed device key, reviewed, and approved by two
// independent reviewers. Every builder recomputes the digests and the signature, so a test can
// change one value and still meet every other check.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "commands/terminal_command_review.h"
#include "core/base64.h"
#include "core/ed25519.h"
#include "core/json.h"
#include "core/sha256.h"
#include "identity/terminal_identity.h"
#include "policy/boundary.h"
#include "runbook/terminal_runbook_authorization.h"

namespace runbook_fixture {

using Value = core::json::Value;
namespace auth = terminal_runbook_authorization;
namespace review = terminal_command_review;
namespace model = orvex_terminal_policy::model;

// Builds evidence in layers, each holding digests of the one before: the command request, the
// reviewed record, the signed command record, then the entry and the approval view. World keeps
// the changeable inputs, seal() derives the layers from them in that order, and evidence() hands
// them to the checks by pointer. A change to an input therefore takes effect only after the next
// seal(), while a change to a sealed layer reaches the checks as it stands. The constants tie the
// layers together, since the same ids appear in several of them.
inline const std::string kTenant = "tenant-1";
inline const std::string kWorkspace = "ws";
inline const std::string kUser = "u-ada";
inline const std::string kDevice = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
inline const std::string kProposal = "44444444-5555-4666-8777-888888888888";
inline const std::string kSession = "33333333-4444-4555-8666-777777777777";
inline const std::string kBinding = "55555555-6666-4777-8888-999999999999";
inline const std::string kAccepted = "66666666-7777-4888-8999-aaaaaaaaaaaa";
inline const std::string kPolicyRevision = "77777777-8888-4999-8aaa-bbbbbbbbbbbb";
inline const std::string kCommandRequest = "88888888-9999-4aaa-8bbb-cccccccccccc";
inline const std::string kGrantRequest = "99999999-aaaa-4bbb-8ccc-dddddddddddd";
inline const std::string kRunbook = "11111111-2222-4333-8444-555555555555";
inline const std::string kEmpty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The filler digests in these builders each repeat a different hex digit, so two that are mixed up
// compare unequal and are easy to tell apart in a failure message.
inline const std::string kExe = std::string(64, 'e');
inline const std::string kAuthority = std::string(64, 'a');
inline const std::string kRules = std::string(64, 'b');
inline const std::string kRegistry = std::string(64, 'c');
// 13 bytes long, exactly the output_limit_bytes used in the request and the proposal. A longer
// literal needs both limits raised.
inline const std::string kLiteral = "Orvex Ruvidir";
// Written out by hand with its keys in sorted order and no spaces. The literal and src-1 are
// repeated here, so a change to kLiteral or to the record's source_ids must be made in this text
// too.
inline const std::string kSourceCommandJson =
    R"({"command":"/usr/bin/printf '%s' 'Orvex Ruvidir'","note":null,"source_id":"src-1"})";
// The times in these builders are offsets from this fixed second, so results do not depend on the
// clock of the machine.
inline constexpr std::uint64_t kNow = 1'700'000'600;

// Built once, on first use, from a fixed seed. Ed25519 signatures are deterministic, so the same
// request gets the same signature in every run.
inline const core::ed25519::KeyPair& device_key() {
  static const auto key = [] {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(7 * i + 1);
    return *core::ed25519::KeyPair::from_seed(seed);
  }();
  return key;
}
inline std::string device_key_text() { return core::base64url_encode(device_key().public_key()); }

// There is no error path: the result is dereferenced at once, so pass only values that can be
// hashed.
inline std::string digest_of(const Value& value) {
  return *auth::hash_value(value);
}

// The one source shared by the request and the selection; votes and views copy it from the
// request. Changing it in a single place makes them disagree.
inline auth::Source source() {
  return {.runbook_id = kRunbook,
          .runbook_revision = 1,
          .manifest_digest = std::string(64, '1'),
          .plan_id = "plan-1",
          .plan_digest = std::string(64, '2'),
          .step_id = "step-2",
          .step_digest = std::string(64, '3'),
          .command_index = 0,
          .source_command_digest = std::string(64, '4')};
}

// Votes and the view each call this, so their receipts are equal unless a test edits one. The risk
// matches the proposal's.
inline Value receipt() {
  orvex_terminal_policy::boundary::Receipt r;
  r.evaluator = "cedar-4.12.0";
  r.schema = "orvex-boundary-1";
  r.application_decision = "Allow";
  r.code = "allowed";
  r.input_digest = std::string(64, 'd');
  r.risk = "observational";
  r.cedar = orvex_terminal_policy::cedar::CedarResult{.decision = "Allow",
                                                      .reasons = {"policy0"},
                                                      .errors = {}};
  return r.to_json();
}

// The runbook command request the device signed.
inline Value command_request() {
  // Proposal id, revision, literal, timeout and output limit reappear in reviewed_record(), the
  // literal as the second argv entry. Edit both together to keep request and review in agreement.
  // Revision 1 has no predecessor, hence the null digest.
  Value selection = {{"proposal_id", kProposal}, {"revision", 1},
                     {"previous_digest", nullptr}, {"literal", kLiteral},
                     {"timeout_seconds", 5},       {"output_limit_bytes", 13}};
  Value diagnostic = Value::object();
  diagnostic["schema_version"] = 1;
  diagnostic["kind"] = "printf_proposal_request";
  diagnostic["tenant_id"] = kTenant;
  diagnostic["workspace_id"] = kWorkspace;
  diagnostic["request_id"] = kCommandRequest;
  diagnostic["device_id"] = kDevice;
  diagnostic["session_id"] = kSession;
  diagnostic["selection"] = selection;
  diagnostic["accepted_revision_id"] = kAccepted;
  diagnostic["target_binding_id"] = kBinding;
  diagnostic["policy_revision_id"] = kPolicyRevision;
  diagnostic["policy_generation"] = 3;
  diagnostic["policy_digest"] = std::string(64, '5');
  diagnostic["executable_digest"] = kExe;
  // Falls between the conditions observed at kNow - 30 and the default votes cast at kNow - 10, so
  // the evidence reads in a plausible order.
  diagnostic["issued_at"] = kNow - 20;
  Value request = Value::object();
  request["schema_version"] = 1;
  request["kind"] = "terminal_runbook_command_request";
  request["tenant_id"] = kTenant;
  request["workspace_id"] = kWorkspace;
  request["source"] = source().to_json();
  request["source_state_digest"] = std::string(64, '6');
  request["conditions_digest"] = std::string(64, '7');
  request["conditions_observed_at"] = kNow - 30;
  request["diagnostic"] = diagnostic;
  return request;
}

// The command review the service recorded for the request.
inline review::Record reviewed_record() {
  // The result is incomplete: the digests of the working directory, environment, command and
  // request are left for reseal_review() to fill.
  review::Record rec;
  rec.schema_version = 1;
  rec.kind = "command_review";
  rec.tenant_id = kTenant;
  rec.workspace_id = kWorkspace;
  rec.request_id = kCommandRequest;
  rec.profile = {.adapter_id = "printf-literal-v1",
                 .executable = "/usr/bin/printf",
                 .executable_digest = kExe,
                 .cwd = "/",
                 .environment = {{"LC_ALL", "C"}},
                 .config = {.mode = "none", .path = "", .digest = kEmpty},
                 .standard_input = model::Stdin::closed(),
                 .credential_handle = std::nullopt,
                 .identity_basis = "device_asserted_digest"};
  rec.target = {.accepted_revision_id = kAccepted,
                .binding_id = kBinding,
                .asset_id = "asset-1",
                .endpoint = "https://host.example/x"};
  rec.policy = {.revision_id = kPolicyRevision, .generation = 3, .digest = std::string(64, '5')};
  auto& p = rec.proposal;
  p.schema_version = 1;
  p.kind = "command_proposal";
  p.tenant_id = kTenant;
  p.workspace_id = kWorkspace;
  p.proposal_id = kProposal;
  p.revision = 1;
  p.requester_id = kUser;
  p.device_id = kDevice;
  p.session_id = kSession;
  p.executable = "/usr/bin/printf";
  p.argv = {"%s", kLiteral};
  p.capability = "printf-literal-v1";
  p.config_digest = kEmpty;
  // Holds the binding id, not the accepted revision id; target() uses the same value as its
  // revision_id.
  p.target_revision_id = kBinding;
  p.targets = {"asset-1"};
  p.policy_digest = std::string(64, '5');
  p.timeout_seconds = 5;
  p.output_limit_bytes = 13;
  p.risk = "observational";
  p.created_at = kNow - 60;
  return rec;
}

// Digests the review carries, as the service computes them.
inline void reseal_review(review::Record& rec, const Value& request) {
  // The order matters: the command digest covers the whole proposal, so the working directory and
  // environment digests must be in place before it is taken.
  rec.proposal.cwd_digest = digest_of(Value(rec.profile.cwd));
  Value environment = Value::object();
  for (const auto& [k, v] : rec.profile.environment) environment[k] = v;
  rec.proposal.environment_digest = digest_of(environment);
  rec.command_digest = *review::digest(rec.proposal);
  rec.request_digest = digest_of(request);
}

// The device-signed runbook command record around `request` and `reviewed`.
inline Value command_record(const Value& request, const Value& reviewed,
                            const std::string& key = device_key_text()) {
  const auto payload = *terminal_runbook::signing_payload(request);
  // The signature is made with device_key() whatever `key` says. Passing another key text gives a
  // record whose signature does not verify under the key it names.
  const auto signature = device_key().sign(
      {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
  Value record = Value::object();
  record["schema_version"] = 1;
  record["kind"] = "terminal_runbook_command_review";
  record["tenant_id"] = kTenant;
  record["workspace_id"] = kWorkspace;
  record["request"] = request;
  record["requester_id"] = kUser;
  record["device_public_key"] = key;
  record["signature"] = core::base64url_encode(signature);
  // Taken over the base64url text of the key, not over its 32 raw bytes.
  record["device_public_key_digest"] = core::sha256_hex(key);
  record["source_command_json"] = kSourceCommandJson;
  record["source_ids"] = Value::array({"src-1"});
  // Here diagnostic is the service's review. The request nested in this same record has its own
  // diagnostic member, the device's part, so the two paths must not be confused.
  record["diagnostic"] = reviewed;
  return record;
}

// The digest covers the record alone. Status and the two flags sit beside it, so a test can change
// them without making the digest wrong.
inline Value command_entry(const Value& record, std::string status = "prepared") {
  return {{"record", record}, {"digest", digest_of(record)}, {"status", status},
          {"approval_available", false}, {"dispatch_authorized", false}};
}

// One vote element.
struct Vote {
  std::string reviewer_id;
  std::string vote_id;
  std::string request_id;
  // Placed next to the vote by vote_element(), outside the vote's digest, whereas the decision
  // lies inside it.
  std::string status = "current";
  std::string decision = "approve";
  // The default vote lasts 210 s, from 10 s before kNow to 200 s after, which is within the 300 s
  // limit.
  std::uint64_t voted_at = kNow - 10;
  std::uint64_t expires_at = kNow + 200;
};

// Ties a vote to one exact record: source and conditions are copied from its request, and
// review_digest hashes the record with its signature. A vote made before the record changes no
// longer matches. The vote's own digest is taken last, once its members are set.
inline Value vote_element(const Value& record, const Vote& v) {
  const Value& request = record["request"];
  Value vote = Value::object();
  vote["schema_version"] = 1;
  vote["kind"] = "terminal_runbook_command_vote";
  vote["tenant_id"] = kTenant;
  vote["workspace_id"] = kWorkspace;
  vote["source"] = request["source"];
  vote["source_state_digest"] = request["source_state_digest"];
  vote["conditions_digest"] = request["conditions_digest"];
  vote["vote_id"] = v.vote_id;
  vote["request_id"] = v.request_id;
  vote["proposal_id"] = kProposal;
  vote["revision"] = 1;
  vote["review_digest"] = digest_of(record);
  vote["command_digest"] = record["diagnostic"]["command_digest"];
  vote["requester_id"] = kUser;
  vote["reviewer_id"] = v.reviewer_id;
  vote["delegation_id"] = nullptr;
  vote["decision"] = v.decision;
  vote["authority_digest"] = kAuthority;
  vote["rules_digest"] = kRules;
  vote["registry_digest"] = kRegistry;
  vote["requester_epoch"] = 1;
  vote["reviewer_epoch"] = 1;
  vote["device_epoch"] = 1;
  vote["policy_receipt"] = receipt();
  vote["voted_at"] = v.voted_at;
  vote["expires_at"] = v.expires_at;
  return {{"vote", vote}, {"digest", digest_of(vote)}, {"status", v.status}, {"can_revoke", false}};
}

// Gives each i its own reviewer, but ids use only the last digit so they keep the UUID shape: 1
// gives a0000001-0000-4000-8000-000000000001, and 11 gives that same vote id again with
// reviewer-11. Stay within ten consecutive values for distinct ids.
inline Vote nth_vote(int i) {
  const std::string n = std::to_string(i % 10);
  return {.reviewer_id = "reviewer-" + std::to_string(i),
          .vote_id = "a000000" + n + "-0000-4000-8000-00000000000" + n,
          .request_id = "b000000" + n + "-0000-4000-8000-00000000000" + n};
}

inline Value approval_view(const Value& record, const std::vector<Vote>& votes,
                           std::uint64_t required = 2) {
  const Value& request = record["request"];
  Value view = Value::object();
  view["schema_version"] = 1;
  view["kind"] = "terminal_runbook_command_approval_view";
  view["tenant_id"] = kTenant;
  view["workspace_id"] = kWorkspace;
  view["source"] = request["source"];
  view["source_state_digest"] = request["source_state_digest"];
  view["conditions_digest"] = request["conditions_digest"];
  view["actor_id"] = kUser;
  view["proposal_id"] = kProposal;
  view["revision"] = 1;
  view["review_digest"] = digest_of(record);
  view["command_status"] = "prepared";
  view["authority_digest"] = kAuthority;
  // Fixed, whatever the votes say. A view with one vote of two required still claims its quorum,
  // which lets a test see that the votes themselves are counted.
  view["status"] = "quorum_met";
  view["required_approvers"] = required;
  // Counts by status only, so a current reject is included: a current approval, a current reject
  // and an expired vote give 2.
  std::uint64_t current = 0;
  view["votes"] = Value::array();
  for (const auto& v : votes) {
    view["votes"].push_back(vote_element(record, v));
    if (v.status == "current") ++current;
  }
  view["current_approvals"] = current;
  view["can_vote"] = false;
  view["policy_receipt"] = receipt();
  view["authority_expires_at"] = kNow + 300;
  view["rules_digest"] = kRules;
  view["registry_digest"] = kRegistry;
  view["grant_available"] = false;
  view["dispatch_authorized"] = false;
  return view;
}

// Asset and endpoint repeat those in reviewed_record(), and revision_id is the binding id, so the
// target document agrees with the review.
inline model::Target target() {
  return {.scope = {.tenant_id = kTenant, .workspace_id = kWorkspace},
          .revision_id = kBinding,
          .asset_id = "asset-1",
          .endpoint = "https://host.example/x",
          .accepted = true,
          .classification = "internal"};
}

// All evidence of one grant request, as values a test may change before `evidence()`.
struct World {
  // Edit these inputs before seal(); later edits leave the derived values below describing the old
  // ones.
  Value request = command_request();
  review::Record reviewed = reviewed_record();
  std::string status = "prepared";
  std::vector<Vote> votes = {nth_vote(1), nth_vote(2)};
  std::uint64_t required = 2;
  Value target_document = {{"binding", {{"owner_id", kUser}, {"generation", 2}}},
                           {"target", target().to_json()}};
  std::uint64_t now = kNow;
  // Goes into both the record and the evidence, so a different key here agrees on both sides while
  // the signature is still made by device_key().
  std::string key_text = device_key_text();

  // Filled by `seal`.
  Value record, entry, view, preparation;

  // Each step reads what the one before wrote: review digests go into the record, and entry and
  // view hash the record. It can be called again after further edits and then replaces the four
  // derived values, along with any changes a test made to them.
  void seal() {
    reseal_review(reviewed, request);
    record = command_record(request, reviewed.to_json(), key_text);
    entry = command_entry(record, status);
    view = approval_view(record, votes, required);
    // Copied from the record, so the preparation and the signed command name the same source text
    // and ids.
    preparation = {{"source_command_json", record["source_command_json"]},
                   {"source_ids", record["source_ids"]}};
  }

  // The result points into this World, which must outlive it. Edits to the entry or view are seen
  // through those pointers, but the review digest is computed at the call, so changing the record
  // afterwards leaves the selection behind. Revision, conditions and policies are null because a
  // World holds none.
  auth::Evidence evidence() const {
    return {.scope = {.tenant_id = kTenant, .workspace_id = kWorkspace},
            .requester_id = kUser,
            .device_id = kDevice,
            .selection = {.source = source(),
                          .proposal_id = kProposal,
                          .review_digest = digest_of(record),
                          .authority_digest = kAuthority},
            .command_entry = &entry,
            .device_public_key = key_text,
            .revision_entry = nullptr,
            .preparation = &preparation,
            .conditions = nullptr,
            .target = &target_document,
            .policies = nullptr,
            .approvals = &view,
            .executable_digest = kExe,
            .request_id = kGrantRequest,
            .now = now};
  }
};

}  // namespace runbook_fixture
