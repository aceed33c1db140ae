// The runbook panels' page tests in the real window, against the local service. Two ways to a
// step the panels can act on:
//   - a retained step: the journal of a step that ran under its grant, signed with the fixture's
//     device key (planted as this workspace's key), written into the application's data folder,
//     with the service's grant record and request view scripted;
//   - a granted step: prepared, submitted, approved and granted from the Runbook panel, under
//     the key the page enrolled, ready to Execute.
// Either way `fill` names the step in a panel's grant, device and reviewed-command fields. Tests
// that Execute a granted step skip in builds without command signing roots, where every
// dispatch is refused before the grant is read.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "commands/commands_config.h"
#include "core/json.h"
#include "identity/terminal_identity.h"
#include "page_test.h"
#include "platform/app_data.h"
#include "platform/credential_store.h"
#include "runbook/audit_fixture.h"
#include "runbook/terminal_runbook_broker.h"
#include "support/keyring.h"
#include "terminal_page.h"

namespace e2e {

class RunbookStepPage : public PageTest {
 protected:
  using V = core::json::Value;

  explicit RunbookStepPage(std::string tenant_prefix) : PageTest(std::move(tenant_prefix)) {}

  static bool can_dispatch() { return commands_config::kCommandSigningRoots != "{}"; }

  // The step's records are signed by the fixture's device key, so it is this workspace's key.
  void plant_device_key() {
    platform::SecretServiceStore keyring;
    const auto account = terminal_identity::device_account(kOrigin, "u-ada", {tenant_, "w"});
    ASSERT_TRUE(account);
    owner_ = "u-ada";
    ASSERT_TRUE(keyring.set({terminal_identity::device_service(app_id()), *account},
                            runbook_fixture::device_key().pkcs8()));
  }

  // Signs in and enrols the page's device; returns its id.
  std::string signed_in_device() {
    const Json in = page_->sign_in();
    EXPECT_EQ(in["ok"], true) << in;
    if (owner_.empty() && in["value"]["id"].is_string()) owner_ = in["value"]["id"];
    const Json device = page_->enroll();
    EXPECT_EQ(device["ok"], true) << device;
    device_id_ = page_->run("return P.state.device.device_id;").get<std::string>();
    return device_id_;
  }

  // The retained journal of a step that ran under grant `grant_uuid` on `device_id`, and the
  // service's grant record of it (served by `serve`). Sets `run_`, `directory_`, `route_`,
  // `record_`.
  void retain_step(const std::string& grant_uuid, const std::string& device_id) {
    namespace rf = runbook_fixture;
    auto g = rf::grant_for(rf::source().to_json(), grant_uuid);
    g.tenant_id = tenant_;
    g.workspace_id = "w";
    g.device_id = device_id;
    run_.build(g);
    const auto data = platform::application_data_folder(app_id());
    ASSERT_TRUE(data) << data.error();
    const std::string ns =
        *terminal_runbook_broker::journal_namespace(kOrigin, {tenant_, "w"}, owner_);
    directory_ = data->string() + "/runbook-command-grants-v1/journals/" + ns + "/" +
                 run_.grant.grant_id;
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
    for (auto p = std::filesystem::path(directory_); p != *data; p = p.parent_path())
      ::chmod(p.c_str(), 0700);
    ASSERT_TRUE(rf::write_journal(directory_, run_.events));
    test_support::write_file(directory_ + "/journal.lock", "");

    record_ = V::object();
    record_["schema_version"] = 1;
    record_["kind"] = "terminal_runbook_grant_view";
    record_["tenant_id"] = tenant_;
    record_["workspace_id"] = "w";
    record_["actor_id"] = owner_;
    record_["packet"] = run_.packet_json;
    record_["state"] = "consumed";
    record_["consumption_id"] = rf::kConsumption;
    record_["process_outcome"] = "unobserved";
    record_["dispatch_authorized"] = false;
    route_ = "/api/terminal/tenants/" + tenant_ + "/workspaces/w/runbook-command-grants/" +
             run_.grant.grant_id;
  }

  // From now on the service answers the retained step's grant record and request view.
  void serve() {
    const auto reply = [](const V& body) {
      return V{{"status", 200},
               {"headers", V::array({V::array({"content-type", "application/json"})})},
               {"body", core::json::write(body)}};
    };
    service_.script(V{{"method", "GET"}, {"path", route_}}, reply(record_));
    service_.script(V{{"method", "GET"}, {"path", route_ + "/request"}}, reply(run_.view));
  }

  // The retained step's reviewed command, as a panel's command field takes it.
  V retained_command() const {
    V command = V::object();
    command["source"] = run_.grant.source.to_json();
    command["proposal_id"] = run_.grant.proposal_id;
    command["review_digest"] = run_.grant.review_digest;
    command["authority_digest"] = run_.grant.authority_digest;
    return command;
  }

  // Fills the grant, device and reviewed-command fields of the panel whose ids start `prefix`
  // ("runbook-run", "runbook-audit").
  void fill(std::string_view prefix, const std::string& grant_id, const std::string& device_id,
            const V& command) {
    const std::string p(prefix);
    page_->run("field('" + p + "-grant', " + Json(grant_id).dump() + ");" + "field('" + p +
               "-device', " + Json(device_id).dump() + ");" + "field('" + p + "-command', " +
               Json(core::json::write(command)).dump() + "); return true;");
  }

  // Step `step_id` of the served revision prepared, submitted, approved by one reviewer and
  // granted from the Runbook panel. Returns the grant id; `granted_command_` is the reviewed
  // command the grant request named.
  std::string granted_from_page(const std::string& step_id) {
    page_->run("field('runbook-step', " + Json(step_id).dump() + "); return true;");
    for (const char* action : {"runbookPrepare', 'runbook-prepare",
                               "runbookSubmit', 'runbook-submit",
                               "runbookApprove', 'runbook-approve",
                               "runbookGrantPrepare', 'runbook-grant-prepare",
                               "runbookGrantSubmit', 'runbook-grant-submit"}) {
      const Json r = page_->run(std::string("return await act('") + action + "');");
      EXPECT_EQ(r["ok"], true) << action << ": " << r;
      if (r["ok"] != true) return {};
    }
    const Json request = page_->run("return P.state.runbook.grantRequest.request;");
    granted_command_ = V::object();
    for (const char* name : {"source", "proposal_id", "review_digest", "authority_digest"})
      granted_command_[name] = V::parse(request[name].dump());
    return page_->run("return P.state.runbook.grantId;").get<std::string>();
  }

  // The granted step run from the Runbook execution panel, on the page's device.
  Json execute(const std::string& grant_id) {
    fill("runbook-run", grant_id, device_id_, granted_command_);
    return page_->run("return await act('runbookRunExecute', 'runbook-run-execute');");
  }

  // The granted step's audit synced from the Runbook audit panel.
  Json sync(const std::string& grant_id) {
    fill("runbook-audit", grant_id, device_id_, granted_command_);
    return page_->run("return await act('runbookAuditSync', 'runbook-audit-sync');");
  }

  runbook_fixture::ProcessRun run_;
  std::string directory_;
  std::string route_;
  V record_;
  V granted_command_;
  std::string device_id_;  // the page's enrolled device
};

}  // namespace e2e
