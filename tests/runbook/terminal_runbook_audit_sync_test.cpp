// The runbook audit sync against the local service: its own audit trail verifies every
// observation, the delivery record is committed after each acknowledgement, and an interrupted
// commit is finished by review and commit.
#include "runbook/terminal_runbook_audit_sync.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "identity/identity_service.h"
#include "platform/credential_store.h"
#include "runbook/audit_fixture.h"
#include "runbook/terminal_runbook_ack_rpc.h"
#include "runbook/terminal_runbook_broker.h"

namespace {

using namespace runbook_fixture;
using test_support::read_file;
namespace rb = terminal_runbook_broker;
namespace rpc = terminal_runbook_broker::audit::recovery_rpc;
const std::string kCatchAll(terminal_runbook_broker::kCatchAll);

// A signed-in service with this device's key (the fixture's) enrolled, a step journal of six
// observations retained under the application-data folder, and the service's grant record and
// request view of the grant.
struct Road {
  test_support::IdentityService ids;
  platform::MemoryCredentialStore keys;
  test_support::TempDir data;
  ProcessRun run;
  std::string device_id;
  std::string directory;
  terminal_command_broker::Broker broker;
  rb::HistorySelection selection;

  terminal_identity::Environment env() { return ids.env({keys, ids.lock}, ids.runtime); }

  Road() {
    EXPECT_TRUE(ids.sign_in());
    const std::string account = *terminal_identity::device_account(ids.origin(), "u-ada", ids.scope);
    const auto pkcs8 = device_key().pkcs8();
    EXPECT_TRUE(keys.set({.service = terminal_identity::device_service(env().app_id), .account = account}, pkcs8));
    auto device = terminal_identity::terminal_enroll_device(env(), "main", ids.origin(), ids.scope);
    EXPECT_TRUE(device) << (device ? "" : device.error());
    device_id = device ? (*device)["device_id"].get<std::string>() : kDevice;

    auto g = grant_for(source().to_json(), "c0000000-0000-4000-8000-000000000001");
    g.tenant_id = ids.scope.tenant_id;
    g.workspace_id = ids.scope.workspace_id;
    g.device_id = device_id;
    run.build(g);
    const std::string ns = *rb::journal_namespace(ids.origin(), ids.scope, "u-ada");
    directory = data.path() + "/runbook-command-grants-v1/journals/" + ns + "/" + run.grant.grant_id;
    std::filesystem::create_directories(directory);
    for (auto p = std::filesystem::path(directory); p != data.path(); p = p.parent_path())
      ::chmod(p.c_str(), 0700);
    EXPECT_TRUE(write_journal(directory, run.events));
    test_support::write_file(directory + "/journal.lock", "");

    Value record = Value::object();
    record["schema_version"] = 1;
    record["kind"] = "terminal_runbook_grant_view";
    record["tenant_id"] = run.grant.tenant_id;
    record["workspace_id"] = run.grant.workspace_id;
    record["actor_id"] = "u-ada";
    record["packet"] = run.packet_json;
    record["state"] = "consumed";
    record["consumption_id"] = kConsumption;
    record["process_outcome"] = "unobserved";
    record["dispatch_authorized"] = false;
    const std::string route = ids.scope_path() + "/runbook-command-grants/" + run.grant.grant_id;
    ids.service.script({{"method", "GET"}, {"path", route}}, json_reply(record));
    ids.service.script({{"method", "GET"}, {"path", route + "/request"}}, json_reply(run.view));
    // The grant was not issued by this service: tell its audit trail the request it answered.
    ids.send_control("POST", "/__control/runbook-audit/original",
                     Value{{"grant_id", run.grant.grant_id}, {"original_request", run.request_proof}});

    selection.device_id = device_id;
    selection.grant_id = run.grant.grant_id;
    selection.command = terminal_runbook_authorization::GrantSelection{
        .source = run.grant.source,
        .proposal_id = run.grant.proposal_id,
        .review_digest = run.grant.review_digest,
        .authority_digest = run.grant.authority_digest};
  }

  static Value json_reply(const Value& body) {
    return {{"status", 200},
            {"headers", Value::array({Value::array({"content-type", "application/json"})})},
            {"body", core::json::write(body)}};
  }

  audit::SyncEnv sync_env(core::FileLayer* files = &core::posix_file_layer()) {
    return {.identity = env(),
            .data_folder = [p = data.path()]() -> core::Result<std::filesystem::path> { return p; },
            .files = files};
  }
  core::Result<Value> sync(core::FileLayer* files = &core::posix_file_layer()) {
    return audit::terminal_runbook_sync_audit(sync_env(files), broker, "main", ids.origin(), ids.scope,
                                              selection);
  }
  rpc::RpcEnv rpc_env() {
    return {.client = *ids.client,
            .runtime = ids.runtime,
            .data_folder = [p = data.path()]() -> core::Result<std::filesystem::path> { return p; }};
  }
  std::size_t posts() { return ids.count("/audit/runbook-device-observations"); }
};

TEST(RunbookAuditSync, DeliversEveryObservationAndResumes) {
  Road road;
  auto first = road.sync();
  ASSERT_TRUE(first) << first.error() << " " << rb::last_refusal();
  EXPECT_EQ((*first)["kind"], "terminal_runbook_audit_delivery_summary");
  EXPECT_EQ((*first)["journal_events"], 6);
  EXPECT_EQ((*first)["delivered_sequence"], 6);
  EXPECT_EQ((*first)["delivered"], 6);
  EXPECT_EQ((*first)["duplicates"], 0);
  EXPECT_EQ((*first)["more"], false);
  EXPECT_EQ((*first)["process_receipt"], nullptr);
  EXPECT_EQ(first->size(), 22u);
  EXPECT_EQ(road.posts(), 6u);
  // The committed record is the service's stream replayed.
  auto committed = audit::Delivery::parse(read_file(road.directory + "/" + std::string(audit::kDeliveryName)));
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->delivered_sequence, 6u);

  // Nothing left: no key is loaded and nothing is sent.
  auto again = road.sync();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["delivered"], 0);
  EXPECT_EQ(road.posts(), 6u);

  // The check confirms the committed record against the service's review.
  auto check = rpc::terminal_runbook_audit_reconcile_check(road.rpc_env(), "main", road.ids.origin(),
                                                           road.ids.scope, road.selection);
  ASSERT_TRUE(check) << check.error() << " " << rb::last_refusal();
  EXPECT_EQ((*check)["kind"], "terminal_runbook_audit_local_pointer");
  EXPECT_TRUE(core::json::equal((*check)["pointer"], committed->to_json()));
}

// A commit stopped mid-way: the next sync reports the interrupted acknowledgement; review and
// commit finish it; the sync then goes on, the re-posted observation answered "duplicate".
TEST(RunbookAuditSync, InterruptedAcknowledgementIsReviewedCommittedAndResumed) {
  Road road;
  core::FaultyFileLayer layer;
  layer.fail(core::FileCall::rename, 1, EIO);  // the second commit stops before its rename
  auto stopped = road.sync(&layer);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), audit::kAckCommitFailed);
  auto blocked = road.sync();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), audit::kInterruptedAck);

  auto review = rpc::terminal_runbook_audit_reconcile_review(road.rpc_env(), "main", road.ids.origin(),
                                                             road.ids.scope, road.selection);
  ASSERT_TRUE(review) << review.error() << " " << rb::last_refusal();
  EXPECT_EQ((*review)["pending_pointer"]["delivered_sequence"], 2);
  rpc::AckCommitSelection commit{.history = road.selection,
                                 .reviewed_at = (*review)["reviewed_at"].get<std::uint64_t>(),
                                 .reconciliation_digest = (*review)["reconciliation_digest"].get<std::string>()};
  auto receipt = rpc::terminal_runbook_audit_reconcile_commit(road.rpc_env(), "main", road.ids.origin(),
                                                              road.ids.scope, commit);
  ASSERT_TRUE(receipt) << receipt.error() << " " << rb::last_refusal();
  EXPECT_EQ((*receipt)["status"], "committed");

  auto resumed = road.sync();
  ASSERT_TRUE(resumed) << resumed.error() << " " << rb::last_refusal();
  EXPECT_EQ((*resumed)["delivered_sequence"], 6);
  EXPECT_EQ((*resumed)["delivered"], 4);
  EXPECT_EQ((*resumed)["duplicates"], 0);
}

TEST(RunbookAuditSync, RefusalsBeforeAnythingIsSent) {
  Road road;
  auto foreign = audit::terminal_runbook_sync_audit(road.sync_env(), road.broker, "other",
                                                    road.ids.origin(), road.ids.scope, road.selection);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), kCatchAll);
  // A commit digest that is not 64 lowercase hex characters never reaches the service.
  for (const std::string& digest : {std::string(63, 'a'), std::string(64, 'A')}) {
    rpc::AckCommitSelection commit{.history = road.selection, .reviewed_at = kNow, .reconciliation_digest = digest};
    const auto before = road.ids.service.log().size();
    auto got = rpc::terminal_runbook_audit_reconcile_commit(road.rpc_env(), "main", road.ids.origin(),
                                                            road.ids.scope, commit);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kCatchAll);
    EXPECT_EQ(road.ids.service.log().size(), before);
  }
  // The sync lock held by a recovery (or another process): the sync stops at once.
  {
    core::UniqueFd lock(::open((road.directory + "/" + std::string(audit::kSyncLockName)).c_str(),
                               O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    auto busy = road.sync();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), audit::kSyncActive);
  }
  EXPECT_EQ(road.posts(), 0u);
  // The service's trail quarantines the grant: the record freezes and later syncs send nothing.
  road.ids.send_control("POST", "/__control/runbook-audit/quarantine", Value{{"grant_id", road.run.grant.grant_id}});
  auto quarantined = road.sync();
  ASSERT_TRUE(quarantined) << quarantined.error() << " " << rb::last_refusal();
  EXPECT_EQ((*quarantined)["quarantined"], true);
  EXPECT_EQ((*quarantined)["more"], false);
  EXPECT_EQ((*quarantined)["delivered_sequence"], 0);
  const auto sent = road.posts();
  auto later = road.sync();
  ASSERT_TRUE(later);
  EXPECT_EQ(road.posts(), sent);
}

}  // namespace
