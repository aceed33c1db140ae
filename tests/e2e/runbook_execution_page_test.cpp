// The runbook execution panel in the real window, against the local service: a step that ran
// under its grant left its journal and a process-proof commit stopped after the pending file.
// History from the panel answers that reconciliation is required; Review shows the pending
// proof, Commit settles it, and History then shows the verified proof. A failed Execute makes
// the panel read History again, and Cancel without a running execution is refused by the page.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "commands/runbook_process_retention.h"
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
namespace {

namespace rf = runbook_fixture;
namespace retention = terminal_command_journal::runbook_process_retention;
using V = core::json::Value;

class RunbookExecutionPage : public PageTest {
 protected:
  RunbookExecutionPage() : PageTest("rbrun-") {}

  // The step's records are signed by the fixture's device key, so it is this workspace's key.
  void plant_device_key() {
    platform::SecretServiceStore keyring;
    const auto account = terminal_identity::device_account(kOrigin, "u-ada", {tenant_, "w"});
    ASSERT_TRUE(account);
    owner_ = "u-ada";
    ASSERT_TRUE(keyring.set({terminal_identity::device_service(app_id()), *account},
                            rf::device_key().pkcs8()));
  }

  // The finished step journal with its proof left pending, and the service's records of it.
  void retain_step(const std::string& device_id) {
    auto g = rf::grant_for(rf::source().to_json(), "c0000000-0000-4000-8000-0000000000bb");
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
    const std::string pending = directory_ + "/" + std::string(retention::kPendingName);
    test_support::write_file(pending, rf::canonical_text(run_.proof));
    ::chmod(pending.c_str(), 0600);

    V record = V::object();
    record["schema_version"] = 1;
    record["kind"] = "terminal_runbook_grant_view";
    record["tenant_id"] = tenant_;
    record["workspace_id"] = "w";
    record["actor_id"] = owner_;
    record["packet"] = run_.packet_json;
    record["state"] = "consumed";
    record["consumption_id"] = rf::kConsumption;
    record["process_outcome"] = "unobserved";
    record["dispatch_authorized"] = false;
    route_ = "/api/terminal/tenants/" + tenant_ + "/workspaces/w/runbook-command-grants/" +
             run_.grant.grant_id;
    record_ = record;
    V command = V::object();
    command["source"] = run_.grant.source.to_json();
    command["proposal_id"] = run_.grant.proposal_id;
    command["review_digest"] = run_.grant.review_digest;
    command["authority_digest"] = run_.grant.authority_digest;
    page_->run("field('runbook-run-grant', " + Json(run_.grant.grant_id).dump() + ");" +
               "field('runbook-run-device', " + Json(device_id).dump() + ");" +
               "field('runbook-run-command', " + Json(core::json::write(command)).dump() +
               "); return true;");
  }

  // The service answers the grant record and the request view the given number of times.
  void serve(int times) {
    const auto reply = [](const V& body) {
      return V{{"status", 200},
               {"headers", V::array({V::array({"content-type", "application/json"})})},
               {"body", core::json::write(body)}};
    };
    for (int i = 0; i < times; ++i) {
      service_.script(V{{"method", "GET"}, {"path", route_}}, reply(record_));
      service_.script(V{{"method", "GET"}, {"path", route_ + "/request"}}, reply(run_.view));
    }
  }

  rf::ProcessRun run_;
  std::string directory_;
  std::string route_;
  V record_;
};

TEST_F(RunbookExecutionPage, HistoryReviewAndCommitOfAnInterruptedProofThenExecuteAndCancel) {
  plant_device_key();
  if (HasFatalFailure()) return;
  const Json in = page_->sign_in();
  ASSERT_EQ(in["ok"], true) << in;
  ASSERT_EQ(page_->enroll()["ok"], true);
  const std::string device_id = page_->run("return P.state.device.device_id;").get<std::string>();
  retain_step(device_id);
  if (HasFatalFailure()) return;
  serve(8);

  const Json refused = page_->run("return await act('runbookRunHistory', 'runbook-run-history');");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], std::string(retention::kDurability));

  const Json review = page_->run("return await act('runbookRunReview', 'runbook-run-review');");
  ASSERT_EQ(review["ok"], true) << review;
  EXPECT_EQ(review["value"]["storage_state"], "pending_uncommitted");
  EXPECT_EQ(review["value"]["server_consumption_id"], rf::kConsumption);

  const Json commit = page_->run("return await act('runbookRunCommit', 'runbook-run-commit');");
  ASSERT_EQ(commit["ok"], true) << commit;
  EXPECT_EQ(commit["value"]["status"], "committed");
  EXPECT_EQ(commit["value"]["reconciliation_digest"], review["value"]["reconciliation_digest"]);
  EXPECT_EQ(page_->run("return text('runbook-run-status');"), "The process result is committed.");
  EXPECT_FALSE(std::filesystem::exists(directory_ + "/" + std::string(retention::kPendingName)));

  const Json history = page_->run("return await act('runbookRunHistory', 'runbook-run-history');");
  ASSERT_EQ(history["ok"], true) << history;
  EXPECT_EQ(history["value"]["process_proof"]["outcome"]["report"]["public_output"],
            "Orvex Ruvidir");
  EXPECT_EQ(page_->run("return text('runbook-run-view');"),
            "service consumed · journal finished · proof succeeded");

  // Execute fails here (a consumed grant; in builds without signing roots, before any read);
  // the panel reads History again on its own.
  const Json executed = page_->run(
      "const before = (P.outcomes.runbookRunHistory || { count: 0 }).count;\n"
      "const r = await act('runbookRunExecute', 'runbook-run-execute');\n"
      "await until(() => P.outcomes.runbookRunHistory.count > before, 30000);\n"
      "return { r, history: P.outcomes.runbookRunHistory };");
  EXPECT_EQ(executed["r"]["ok"], false) << executed;
  EXPECT_EQ(executed["history"]["ok"], true) << executed;

  const Json cancel = page_->run("return await act('runbookRunCancel', 'runbook-run-cancel');");
  EXPECT_EQ(cancel["ok"], false);
  EXPECT_EQ(cancel["error"], "No execution is running.");
}

}  // namespace
}  // namespace e2e
