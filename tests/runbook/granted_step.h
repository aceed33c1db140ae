// A runbook step against the local service, for the tests and the execution benchmark, in three
// layers: `EnrolledDevice` (a signed-in user, an enrolled device, a registered session and the
// service's step selections), `Executing` (adds what an execution needs) and `GrantedStep`: the
// device prepares and signs the step command, the service keeps it with its review and one
// independent approval, the device signs the grant request and the service issues the grant.
//
//   granted_step::GrantedStep r;
//   rb::Selection selection = r.granted();       // the execute selection of a new grant
//   auto ran = rb::terminal_runbook_execute(r.env(), r.commands, "main", r.s.origin(), r.s.scope,
//                                           selection);
//   rb::Selection another = r.issue(selection.command);   // a further grant for the same command
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "identity/identity_service.h"
#include "identity/terminal_identity.h"
#include "runbook/terminal_runbook_broker.h"
#include "runbook/terminal_runbook_prepare.h"
#include "runbook/terminal_runbook_reconciliation.h"
#include "runbook_fixture.h"
#include "support/signer.h"
#include "support/temp_dir.h"

namespace granted_step {

namespace rb = terminal_runbook_broker;
namespace auth = terminal_runbook_authorization;
namespace broker = terminal_command_broker;
namespace fx = runbook_fixture;
namespace rc = terminal_runbook_broker::reconciliation;
namespace fs = std::filesystem;
using core::json::Value;
using test_support::IdentityService;

inline const std::string kRunbook = "11111111-2222-4333-8444-555555555555";
inline const std::string kProposal = "44444444-5555-4666-8777-888888888888";
inline const std::string kOperation = "0a000000-0000-4000-8000-000000000001";

// A signed-in user with an enrolled device and, unless `session` is false, a registered session;
// the policy roots are the test signer's.
struct EnrolledDevice {
  // With `keys` system the device key lives in the Secret Service, where a second process of the
  // same application finds it.
  explicit EnrolledDevice(test_support::Keys keys = test_support::Keys::memory,
                          bool session = true)
      : s(keys) {
    if (keys == test_support::Keys::system) (void)s.key_for(s.scope);
    EXPECT_TRUE(s.sign_in());
    auto enrolled = terminal_identity::terminal_enroll_device(s.env(), "main", s.origin(), s.scope);
    EXPECT_TRUE(enrolled.has_value()) << enrolled.error();
    if (enrolled) device_id = (*enrolled)["device_id"];
    if (!session) return;
    auto registered = terminal_identity::terminal_register_session(s.env(), "main", s.origin(),
                                                                   s.scope, device_id);
    EXPECT_TRUE(registered.has_value()) << registered.error();
    if (registered) session_id = (*registered)["session_id"];
  }

  terminal_runbook::PrepareEnv prepare_env() { return {.identity = s.env()}; }

  // The selection of a step command of the service's runbook revision, as `proposal`.
  terminal_runbook::Selection selection(const std::string& step_id = "step-2",
                                        const std::string& proposal = kProposal) {
    const Value chosen = s.service.call(
        "POST", "/__control/runbooks/selection",
        Value{{"tenant", s.scope.tenant_id}, {"workspace", s.scope.workspace_id},
              {"actor", "u-ada"}, {"runbook_id", kRunbook}, {"revision", 1},
              {"step_id", step_id}, {"command_index", 0}});
    Value selection_value = chosen["selection"];
    selection_value["proposal_id"] = proposal;
    auto read = terminal_runbook::Selection::read(selection_value);
    EXPECT_TRUE(read) << selection_value;
    return read ? std::move(*read) : terminal_runbook::Selection{};
  }

  terminal_distribution::ScopedRootText policy_roots{
      R"({"root-1":")" + test_support::TestKey("root-1").public_hex() + "\"}"};
  IdentityService s;
  std::string device_id;
  std::string session_id;
};

// An enrolled device with what executing a runbook step needs: the grant roots, a data folder
// and the command broker.
struct Executing : EnrolledDevice {
  using EnrolledDevice::EnrolledDevice;

  rb::ExecuteEnv env() {
    return {.command = {.client = *s.client,
                        .runtime = s.runtime,
                        .app_id = s.env().app_id,
                        .local_data = tmp / "data",
                        .command_roots = R"({"grant-root-1":")" +
                                         test_support::TestKey("grant-root-1").public_hex() +
                                         "\"}"},
            .source = {.identity = s.env()}};
  }

  test_support::TempDir tmp;
  broker::Broker commands;
};

struct GrantedStep : Executing {
  explicit GrantedStep(test_support::Keys keys = test_support::Keys::memory) : Executing(keys) {}

  core::Result<Value> get(const std::string& route) {
    return s.client->terminal_json(s.origin(), s.scope_path() + route, std::nullopt);
  }

  // The step command prepared and signed by the device, kept by the service with its review and
  // `approvals` current approvals (the command needs one); the grant request signed by the
  // device and the grant the service issued for it. Returns the execute selection of that grant.
  rb::Selection granted(int approvals = 1) {
    const terminal_runbook::Selection chosen = selection("step-2");
    const auto prepared = terminal_runbook::prepare({.identity = s.env()}, "main", s.origin(),
                                                    s.scope, device_id, session_id, chosen,
                                                    std::nullopt);
    EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error());
    const Value& request = (*prepared)["request"];
    const Value& diagnostic = request["diagnostic"];
    const std::string revision = "/runbooks/" + kRunbook + "/revisions/1";
    const auto kept = s.client->terminal_json(s.origin(), s.scope_path() + revision + "/commands",
                                              *prepared);
    EXPECT_TRUE(kept) << (kept ? "" : kept.error());
    const auto preparation =
        get(revision + "/steps/step-2/commands/0/preparation");
    EXPECT_TRUE(preparation);
    const auto target = get("/sessions/" + session_id + "/target");
    EXPECT_TRUE(target);

    // The service's review of the command: the session's target, the diagnostic's policy.
    fx::review::Record reviewed = fx::reviewed_record();
    reviewed.tenant_id = reviewed.proposal.tenant_id = s.scope.tenant_id;
    reviewed.workspace_id = reviewed.proposal.workspace_id = s.scope.workspace_id;
    reviewed.request_id = diagnostic["request_id"];
    reviewed.profile.executable_digest = diagnostic["executable_digest"];
    const Value& t = (*target)["target"];
    reviewed.target = {.accepted_revision_id = diagnostic["accepted_revision_id"],
                       .binding_id = t["revision_id"],
                       .asset_id = t["asset_id"],
                       .endpoint = t["endpoint"]};
    reviewed.policy = {.revision_id = diagnostic["policy_revision_id"],
                       .generation = diagnostic["policy_generation"],
                       .digest = diagnostic["policy_digest"]};
    auto& p = reviewed.proposal;
    p.requester_id = "u-ada";
    p.device_id = device_id;
    p.session_id = session_id;
    p.argv = {"%s", diagnostic["selection"]["literal"].get<std::string>()};
    p.target_revision_id = t["revision_id"];
    p.targets = {t["asset_id"].get<std::string>()};
    p.policy_digest = diagnostic["policy_digest"];
    p.timeout_seconds = diagnostic["selection"]["timeout_seconds"];
    p.output_limit_bytes = diagnostic["selection"]["output_limit_bytes"];
    p.created_at = diagnostic["issued_at"].get<std::uint64_t>() - 1;
    fx::reseal_review(reviewed, request);

    const auto device = terminal_identity::existing_identity(s.env(), s.origin(), s.scope);
    EXPECT_TRUE(device);
    const std::string key = terminal_identity::public_key_text(device->key);
    Value record = Value::object();
    record["schema_version"] = 1;
    record["kind"] = "terminal_runbook_command_review";
    record["tenant_id"] = s.scope.tenant_id;
    record["workspace_id"] = s.scope.workspace_id;
    record["request"] = request;
    record["requester_id"] = "u-ada";
    record["device_public_key"] = key;
    record["signature"] = (*prepared)["signature"];
    record["device_public_key_digest"] = core::sha256_hex(key);
    record["source_command_json"] = (*preparation)["preparation"]["source_command_json"];
    record["source_ids"] = (*preparation)["preparation"]["source_ids"];
    record["diagnostic"] = reviewed.to_json();
    const Value entry = fx::command_entry(record);
    s.service.call("POST", "/__control/runbook-votes/command",
                   Value{{"tenant_id", s.scope.tenant_id},
                         {"workspace_id", s.scope.workspace_id},
                         {"entry", entry},
                         {"required", 1}});
    for (int i = 0; i < approvals; ++i) {
      s.service.call("POST", "/__control/runbook-votes/cast", Value{{"proposal_id", kProposal}});
    }

    auth::GrantSelection grant_selection{.source = chosen.source,
                                         .proposal_id = kProposal,
                                         .review_digest = entry["digest"].get<std::string>(),
                                         .authority_digest = std::string(64, 'a')};
    return issue(grant_selection);
  }

  // A new grant for the held command: the device signs a grant request, the service issues it.
  rb::Selection issue(const auth::GrantSelection& grant_selection) {
    const auto signed_request = auth::terminal_runbook_grant_prepare(
        {.identity = s.env()}, "main", s.origin(), s.scope, device_id, grant_selection);
    EXPECT_TRUE(signed_request) << (signed_request ? "" : signed_request.error()) << " "
                                << auth::last_refusal();
    const auto issued = s.client->terminal_json(
        s.origin(), s.scope_path() + "/runbook-grant-requests", *signed_request);
    EXPECT_TRUE(issued) << (issued ? "" : issued.error());
    EXPECT_FALSE((*issued)["grant_packet"].is_null());

    rb::Selection out;
    out.operation_id = kOperation;
    out.device_id = device_id;
    out.grant_id = (*issued)["grant_id"];
    out.command = grant_selection;
    return out;
  }

  rc::ReconcileEnv reconcile_env() {
    return {.client = *s.client,
            .runtime = s.runtime,
            .data_folder = [this]() -> core::Result<fs::path> { return fs::path(tmp / "data"); }};
  }

  // The step's retained journal folder.
  std::string folder(const rb::Selection& selection) {
    auto path = rb::retained_journal_path(tmp / "data", s.origin(), s.scope, "u-ada",
                                          selection.grant_id);
    EXPECT_TRUE(path && *path);
    return **path;
  }

  std::size_t consumes(const std::string& grant_id = "") {
    const Value log = s.service.call("GET", "/__control/runbook-execution/log", std::nullopt);
    std::size_t n = 0;
    for (const auto& c : log["consumes"]) n += grant_id.empty() || c["grant_id"] == grant_id;
    return n;
  }

};

}  // namespace granted_step
