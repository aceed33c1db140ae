// Command audit delivery from the page in the real window, against the local service: a command
// journal written by the journal store is delivered with the page's Deliver-audit control, and a
// second delivery sends nothing.
#include <filesystem>

#include "commands/terminal_command_audit.h"
#include "commands/terminal_command_journal.h"
#include "desktop/desktop_api.h"
#include "core/uuid.h"
#include "desktop/local_service.h"
#include "identity/terminal_identity.h"
#include "platform/app_data.h"
#include "platform/credential_store.h"
#include "shell/build_config.h"
#include "support/keyring.h"
#include "page_test.h"
#include "terminal_page.h"

namespace e2e {
namespace {

namespace j = terminal_command_journal;

// Fixture for one delivered journal. The order of calls matters: owner_ has to hold the signed-in
// account's id before write_journal runs, since it goes into both the scope folder and the
// binding. write_journal then sets grant_id_, which the test compares with what the service
// received.
class CommandAuditPage : public PageTest {
 protected:
  CommandAuditPage() : PageTest("audit-") {}

  // A command that ran and succeeded, journalled by the store as the broker drives it.
  void write_journal(const std::string& device_id) {
    const auto data = platform::application_data_folder(app_id());
    ASSERT_TRUE(data) << data.error();
    // The folder depends on origin, account, tenant and workspace "w". The binding below repeats
    // the same account, tenant and workspace, so the journal's place and its content agree.
    const auto scope_folder = terminal_command_audit::journal_scope_folder(
        *data, kOrigin, owner_, terminal_identity::Scope{tenant_, "w"});
    ASSERT_TRUE(scope_folder);
    // Kept in the fixture because it is used three times: as the journal's file name, in the
    // binding, and in the test's check of each posted observation.
    grant_id_ = core::new_uuid_v4();
    const auto now = static_cast<std::uint64_t>(::time(nullptr));
    j::Binding b{.tenant_id = tenant_,
                 .workspace_id = "w",
                 .requester_id = owner_,
                 .device_id = device_id,
                 .grant_id = grant_id_,
                 .nonce = core::new_uuid_v4(),
                 .grant_digest = std::string(64, 'a'),
                 .review_digest = std::string(64, 'b'),
                 .command_digest = std::string(64, 'c'),
                 .issuer_key_id = "grant-key",
                 .grant_signature = std::string(128, 'd'),
                 .issued_at = now,
                 .expires_at = now + 300};
    auto journal = j::Journal::open_context((*scope_folder / grant_id_).string(), b, std::nullopt, now);
    ASSERT_TRUE(journal) << journal.error();
    const std::string request = core::new_uuid_v4();
    // The request id and the digest of 64 nines are given again in record_consumption, tying the
    // receipt to this request.
    ASSERT_TRUE(journal->begin_consumption(request, std::string(64, '9'), now));
    // Times only move forward: consumption begins at now, the receipt, dispatch and start are at
    // now + 1, and the finish is at now + 2. That stays inside the dispatch deadline of now + 10
    // and the grant's expiry of now + 300.
    ASSERT_TRUE(journal->record_consumption({.request_id = request,
                                             .request_digest = std::string(64, '9'),
                                             .consumption_id = core::new_uuid_v4(),
                                             .receipt_digest = std::string(64, '8'),
                                             .dispatch_deadline = now + 10},
                                            now + 1));
    ASSERT_TRUE(journal->record_dispatch_boundary(now + 1));
    ASSERT_TRUE(journal->record_started(4242, now + 1));
    // Opening the journal and the five steps after it match the six observations the test expects.
    ASSERT_TRUE(journal->finish(j::Outcome::succeeded, 0, std::string(64, '0'), now + 2));
  }

  // Parsed bodies of the observation posts for this tenant and workspace. The count is cumulative
  // over the test, so a delivery that sends nothing leaves it unchanged.
  std::vector<Json> posted() {
    std::vector<Json> out;
    const std::string route =
        "/api/terminal/tenants/" + tenant_ + "/workspaces/w/audit/device-observations";
    for (const auto& entry : service_.requests(route))
      out.push_back(core::json::parse(test_support::LocalService::body(entry)).value());
    return out;
  }

  std::string grant_id_;
};

TEST_F(CommandAuditPage, DeliversAJournalOnceFromThePage) {
  const Json in = page_->sign_in();
  ASSERT_EQ(in["ok"], true) << in;
  owner_ = in["value"]["id"].get<std::string>();
  const Json device = page_->enroll();
  ASSERT_EQ(device["ok"], true) << device;
  const std::string device_id = page_->run("return P.state.device.device_id;").get<std::string>();
  write_journal(device_id);
  // A failed ASSERT inside write_journal returns only from that helper, so the test has to stop
  // itself here.
  if (HasFatalFailure()) return;

  const Json first = page_->run("return await act('deliverAudit', 'deliver-audit');");
  ASSERT_EQ(first["ok"], true) << first;
  EXPECT_EQ(first["value"]["delivered"], 6);
  // One call covers all six observations, although the service logs six requests.
  EXPECT_EQ(first["value"]["calls"], 1);
  EXPECT_EQ(page_->run("return text('audit-counters');"),
            "6 delivered, 0 duplicate, 0 quarantined, 0 unreadable");
  const auto sent = posted();
  ASSERT_EQ(sent.size(), 6u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i]["observation"]["binding"]["grant_id"], grant_id_);
    // Sequences start at 1 and follow sending order: index 0 carries 1, index 5 carries 6.
    EXPECT_EQ(sent[i]["observation"]["data"]["sequence"], i + 1);
  }

  const Json again = page_->run("return await act('deliverAudit', 'deliver-audit');");
  ASSERT_EQ(again["ok"], true) << again;
  EXPECT_EQ(again["value"]["delivered"], 0);
  // Zero duplicates as well as zero delivered means the entries were not offered again; the
  // unchanged request count below confirms it from the service's side.
  EXPECT_EQ(again["value"]["duplicates"], 0);
  EXPECT_EQ(posted().size(), 6u);
}

}  // namespace
}  // namespace e2e
