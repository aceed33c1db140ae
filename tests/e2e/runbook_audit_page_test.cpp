// Runbook audit delivery from the page in the real window, against the local service: the
// observations of an executed step's retained journal are synced and accepted by the service's
// audit trail; an interrupted acknowledgement is then reviewed, committed and checked from the
// page.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/json.h"
#include "identity/terminal_identity.h"
#include "page_test.h"
#include "platform/app_data.h"
#include "platform/credential_store.h"
#include "runbook/audit_fixture.h"
#include "runbook/terminal_runbook_ack_recovery.h"
#include "runbook/terminal_runbook_broker.h"
#include "support/keyring.h"
#include "terminal_page.h"

namespace e2e {
namespace {

namespace rf = runbook_fixture;
namespace audit = terminal_runbook_broker::audit;

class RunbookAuditPage : public PageTest {
 protected:
  RunbookAuditPage() : PageTest("rbaudit-") {}

  // The device key of this workspace is the fixture's, so the step's records are signed by it.
  void plant_device_key() {
    platform::SecretServiceStore keyring;
    const auto account = terminal_identity::device_account(kOrigin, "u-ada", {tenant_, "w"});
    ASSERT_TRUE(account);
    owner_ = "u-ada";
    ASSERT_TRUE(keyring.set({terminal_identity::device_service(app_id()), *account},
                            rf::device_key().pkcs8()));
  }

  // The retained journal of a step that ran under the grant, and the service's records of it.
  void retain_step(const std::string& device_id) {
    auto g = rf::grant_for(rf::source().to_json(), "c0000000-0000-4000-8000-0000000000aa");
    g.tenant_id = tenant_;
    g.workspace_id = "w";
    g.device_id = device_id;
    run_.build(g);
    const auto data = platform::application_data_folder(app_id());
    ASSERT_TRUE(data) << data.error();
    const std::string ns = *terminal_runbook_broker::journal_namespace(kOrigin, {tenant_, "w"}, owner_);
    directory_ = data->string() + "/runbook-command-grants-v1/journals/" + ns + "/" + run_.grant.grant_id;
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
    for (auto p = std::filesystem::path(directory_); p != *data; p = p.parent_path())
      ::chmod(p.c_str(), 0700);
    ASSERT_TRUE(rf::write_journal(directory_, run_.events));
    test_support::write_file(directory_ + "/journal.lock", "");

    using V = core::json::Value;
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
    const std::string route = "/api/terminal/tenants/" + tenant_ + "/workspaces/w/runbook-command-grants/" +
                              run_.grant.grant_id;
    const auto reply = [](const V& body) {
      return V{{"status", 200}, {"headers", V::array({V::array({"content-type", "application/json"})})},
               {"body", core::json::write(body)}};
    };
    service_.script(V{{"method", "GET"}, {"path", route}}, reply(record));
    service_.script(V{{"method", "GET"}, {"path", route + "/request"}}, reply(run_.view));
    service_.call("POST", "/__control/runbook-audit/original",
                  V{{"grant_id", run_.grant.grant_id}, {"original_request", run_.request_proof}});
    V command = V::object();
    command["source"] = run_.grant.source.to_json();
    command["proposal_id"] = run_.grant.proposal_id;
    command["review_digest"] = run_.grant.review_digest;
    command["authority_digest"] = run_.grant.authority_digest;
    page_->run("field('runbook-audit-grant', " + Json(run_.grant.grant_id).dump() + ");" +
               "field('runbook-audit-device', " + Json(device_id).dump() + ");" +
               "field('runbook-audit-command', " + Json(core::json::write(command)).dump() + "); return true;");
  }

  rf::ProcessRun run_;
  std::string directory_;
};

TEST_F(RunbookAuditPage, SyncThenReviewCommitAndCheckAnInterruptedAcknowledgement) {
  plant_device_key();
  if (HasFatalFailure()) return;
  const Json in = page_->sign_in();
  ASSERT_EQ(in["ok"], true) << in;
  ASSERT_EQ(in["value"]["id"], owner_);
  const Json device = page_->enroll();
  ASSERT_EQ(device["ok"], true) << device;
  const std::string device_id = page_->run("return P.state.device.device_id;").get<std::string>();
  retain_step(device_id);
  if (HasFatalFailure()) return;

  const Json synced = page_->run("return await act('runbookAuditSync', 'runbook-audit-sync');");
  ASSERT_EQ(synced["ok"], true) << synced;
  EXPECT_EQ(synced["value"]["delivered_sequence"], 6);
  EXPECT_EQ(synced["value"]["more"], false);
  EXPECT_EQ(page_->run("return text('runbook-audit-status');"), "Every observation is delivered.");

  // An acknowledgement interrupted between its pending file and the rename, as a stopped
  // commit leaves it: the committed record is the fifth, the sixth stands pending.
  const std::string delivery = directory_ + "/" + std::string(audit::kDeliveryName);
  const std::string pending = directory_ + "/" + std::string(audit::kPendingName);
  const std::string sixth = test_support::read_file(delivery);
  auto six = audit::Delivery::parse(sixth);
  ASSERT_TRUE(six);
  ASSERT_EQ(six->delivered_sequence, 6u);
  const core::json::Value receipts =
      service_.call("GET", "/__control/runbook-audit/log", std::nullopt)["receipts"][run_.grant.grant_id];
  ASSERT_EQ(receipts.size(), 6u);
  audit::Delivery fifth = *six;
  fifth.delivered_sequence = 5;
  fifth.source_hash = run_.events[4]["hash"].get<std::string>();
  fifth.receipt_sequence = receipts[4]["receipt"]["receipt_sequence"].get<std::uint64_t>();
  fifth.receipt_digest = receipts[4]["digest"].get<std::string>();
  ASSERT_EQ(::unlink(delivery.c_str()), 0);
  ASSERT_TRUE(audit::persist(directory_, fifth, run_.events));
  test_support::write_file(pending, sixth);

  const Json blocked = page_->run("return await act('runbookAuditSync', 'runbook-audit-sync');");
  ASSERT_EQ(blocked["ok"], false);
  EXPECT_EQ(blocked["error"], audit::kInterruptedAck);

  const Json reviewed = page_->run("return await act('runbookAuditReview', 'runbook-audit-review');");
  ASSERT_EQ(reviewed["ok"], true) << reviewed;
  EXPECT_EQ(reviewed["value"]["pending_pointer"]["delivered_sequence"], 6);
  EXPECT_EQ(reviewed["value"]["previous_pointer"]["delivered_sequence"], 5);
  const Json committed = page_->run("return await act('runbookAuditCommit', 'runbook-audit-commit');");
  ASSERT_EQ(committed["ok"], true) << committed;
  EXPECT_EQ(committed["value"]["status"], "committed");
  EXPECT_EQ(test_support::read_file(delivery), sixth);
  EXPECT_FALSE(test_support::exists_no_follow(pending));
  const Json checked = page_->run("return await act('runbookAuditCheck', 'runbook-audit-check');");
  ASSERT_EQ(checked["ok"], true) << checked;
  EXPECT_EQ(checked["value"]["kind"], "terminal_runbook_audit_local_pointer");
  EXPECT_EQ(checked["value"]["pointer"]["delivered_sequence"], 6);
}

}  // namespace
}  // namespace e2e
