// Runbook audit delivery from the page in the real window, against the local service: the
// observations of an executed step's retained journal are synced and accepted by the service's
// audit trail; an interrupted acknowledgement is then reviewed, committed and checked from the
// page.
#include <unistd.h>

#include <string>

#include "runbook/terminal_runbook_ack_recovery.h"
#include "runbook_step_page.h"

namespace e2e {
namespace {

namespace audit = terminal_runbook_broker::audit;

class RunbookAuditPage : public RunbookStepPage {
 protected:
  RunbookAuditPage() : RunbookStepPage("rbaudit-") {}

  // The retained step, its grant record served, its original request held by the audit trail.
  void retain(const std::string& device_id) {
    retain_step("c0000000-0000-4000-8000-0000000000aa", device_id);
    if (HasFatalFailure()) return;
    serve();
    service_.call("POST", "/__control/runbook-audit/original",
                  V{{"grant_id", run_.grant.grant_id}, {"original_request", run_.request_proof}});
    fill("runbook-audit", run_.grant.grant_id);
  }
};

TEST_F(RunbookAuditPage, SyncThenReviewCommitAndCheckAnInterruptedAcknowledgement) {
  plant_device_key();
  if (HasFatalFailure()) return;
  const std::string device_id = signed_in_device();
  ASSERT_EQ(owner_, "u-ada");
  retain(device_id);
  if (HasFatalFailure() || HasFailure()) return;

  const Json synced = page_->run("return await act('runbookAuditSync', 'runbook-audit-sync');");
  ASSERT_EQ(synced["ok"], true) << synced;
  EXPECT_EQ(synced["value"]["delivered_sequence"], 6);
  EXPECT_EQ(synced["value"]["more"], false);
  EXPECT_EQ(page_->run("return text('runbook-audit-status');"), "Every observation is delivered.");
  // The device and the reviewed command came from the service's grant record.
  const Json selected = this->selected("audit");
  EXPECT_EQ(selected["device_id"], device_id);
  EXPECT_EQ(selected["command"], Json::parse(core::json::write(retained_command())));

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
  EXPECT_EQ(page_->run("return document.getElementById('runbook-audit-recovery').dataset.needed;"),
            "yes");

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
  EXPECT_EQ(page_->run("return text('runbook-audit-status');"),
            "The committed record matches the service.");
  EXPECT_EQ(page_->run("return document.querySelector('#runbook-audit-view dd[data-fact=committed]')"
                       ".textContent;"),
            "acknowledged through observation 6");
}

}  // namespace
}  // namespace e2e
