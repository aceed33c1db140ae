// The runbook panels' page tests in the real window, against the local service. Two ways to a
// step the panels can act on:
//   - a retained step: the journal of a step that ran under its grant, signed with the fixture's
//     device key (planted as this workspace's key), written into the application's data folder,
//     with the service's grant record and request view scripted;
//   - a granted step: prepared, submitted, approved and granted from the Runbook panel, under
//     the key the page enrolled, ready to Execute.
// Either way `fill` names the step's grant in a card's grant field; the page finds the device
// and the reviewed command itself. Tests that Execute a granted step skip in builds without
// command signing roots, where every dispatch is refused before the grant is read.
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

  // The retained step's reviewed command, as the page reads it from the service's grant record.
  V retained_command() const {
    V command = V::object();
    command["source"] = run_.grant.source.to_json();
    command["proposal_id"] = run_.grant.proposal_id;
    command["review_digest"] = run_.grant.review_digest;
    command["authority_digest"] = run_.grant.authority_digest;
    return command;
  }

  // Names the grant in the grant field of the card whose ids start `prefix` ("runbook-run",
  // "runbook-audit"); the page finds its device and reviewed command itself.
  void fill(std::string_view prefix, const std::string& grant_id) {
    page_->run("field('" + std::string(prefix) + "-grant', " + Json(grant_id).dump() +
               "); return true;");
  }

  // The device and reviewed command the card of `prefix` ("run", "audit") last worked on, as
  // the execution and history commands took them.
  Json selected(std::string_view card) {
    const std::string state = card == "run" ? "runbookExecution" : "runbookAudit";
    return page_->run("const g = P.state." + state +
                      ".grant; return g && { device_id: g.deviceId, command: g.command };");
  }

  // Step `step_id` of the served revision prepared, submitted, approved by one reviewer and
  // granted from the Runbook panel. Returns the grant id; `granted_command_` is the reviewed
  // command the grant request named. The grant is prefilled in the Execution and Audit cards.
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
    const std::string grant_id = page_->run("return P.state.runbook.grantId;").get<std::string>();
    for (const char* field : {"runbook-run-grant", "runbook-audit-grant"})
      EXPECT_EQ(page_->run(std::string("return document.getElementById('") + field +
                           "').value;"),
                grant_id)
          << field;
    return grant_id;
  }

  // The granted step run from the Execution card, on the page's device.
  Json execute(const std::string& grant_id) {
    fill("runbook-run", grant_id);
    const Json r = page_->run("return await act('runbookRunExecute', 'runbook-run-execute');");
    expect_granted_selection("run");
    return r;
  }

  // The granted step's audit synced from the Audit card.
  Json sync(const std::string& grant_id) {
    fill("runbook-audit", grant_id);
    const Json r = page_->run("return await act('runbookAuditSync', 'runbook-audit-sync');");
    expect_granted_selection("audit");
    return r;
  }

  // The card took the page's device and the command its grant request named.
  void expect_granted_selection(std::string_view card) {
    const Json s = selected(card);
    EXPECT_EQ(s["device_id"], device_id_) << card;
    EXPECT_EQ(s["command"], Json::parse(core::json::write(granted_command_))) << card;
  }

  runbook_fixture::ProcessRun run_;
  std::string directory_;
  std::string route_;
  V record_;
  V granted_command_;
  std::string device_id_;  // the page's enrolled device
};

}  // namespace e2e
