// The runbook audit sync against the local service: its own audit trail verifies every
// observation, the delivery record is committed after each acknowledgement, and an interrupted
// commit is finished by review and commit.
#include "runbook/terminal_runbook_audit_sync.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "identity/identity_service.h"
#include "platform/credential_store.h"
#include "runbook/audit_fixture.h"
#include "runbook/terminal_runbook_ack_rpc.h"
#include "runbook/terminal_runbook_broker.h"

extern char** environ;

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
  // The step's process proof, committed beside its journal as the runner leaves it.
  void commit_proof() {
    test_support::write_file(directory + "/runbook-process-proof.json", canonical_text(run.proof));
  }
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

// A finished step whose process proof was committed beside its journal: once the six
// observations are acknowledged the proof is posted last and the service's receipt, checked
// against the proof, rides in the summary; a later sync gets the same receipt as a duplicate.
TEST(RunbookAuditSync, CarriesTheProcessReceiptOfAFinishedStep) {
  Road road;
  road.commit_proof();
  auto first = road.sync();
  ASSERT_TRUE(first) << first.error() << " " << rb::last_refusal();
  EXPECT_EQ((*first)["delivered"], 6);
  const Value& entry = (*first)["process_receipt"];
  ASSERT_TRUE(entry.is_object()) << core::json::write(*first);
  const Value& receipt = entry["receipt"];
  EXPECT_EQ(receipt.size(), 17u);
  EXPECT_EQ(receipt["kind"], "device_runbook_process_outcome_receipt");
  EXPECT_TRUE(core::json::equal(receipt["proof"], road.run.proof));
  EXPECT_EQ(receipt["grant_digest"], road.run.packet.digest);
  EXPECT_EQ(receipt["consumption_id"], kConsumption);
  EXPECT_EQ(receipt["operation_id"], kOperation);
  EXPECT_EQ(receipt["device_public_key"], device_key_text());
  EXPECT_EQ(entry["digest"], sha(receipt));
  // The receipt is what the service keeps, and it came after the last observation.
  const Value log = road.ids.send_control("GET", "/__control/runbook-process-outcomes/log", std::nullopt);
  EXPECT_TRUE(core::json::equal(log["receipts"][road.run.grant.grant_id], entry));
  const Value requests = road.ids.service.log();
  std::size_t last_observation = 0, outcome = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::string url = requests[i]["url"];
    if (url.ends_with("/audit/runbook-device-observations")) last_observation = i;
    if (url.ends_with("/audit/runbook-process-outcomes")) outcome = i;
  }
  EXPECT_GT(outcome, last_observation);
  // Never stored: the journal folder holds no receipt.
  for (const auto& file : std::filesystem::directory_iterator(road.directory))
    EXPECT_EQ(read_file(file.path().string()).find("device_runbook_process_outcome_receipt"),
              std::string::npos) << file.path();

  auto again = road.sync();
  ASSERT_TRUE(again) << again.error() << " " << rb::last_refusal();
  EXPECT_EQ((*again)["delivered"], 0);
  EXPECT_TRUE(core::json::equal((*again)["process_receipt"], entry));
  const Value later = road.ids.send_control("GET", "/__control/runbook-process-outcomes/log", std::nullopt);
  ASSERT_EQ(later["answers"].size(), 2u);
  EXPECT_EQ(later["answers"][1]["status"], "duplicate");
}

// A proof the service refuses (the trail quarantined the grant after its observations) fails
// the sync with the catch-all; the committed delivery record stays.
TEST(RunbookAuditSync, ProcessOutcomeRefusedByTheService) {
  Road road;
  ASSERT_TRUE(road.sync());  // the observations, while the step had no proof yet
  road.commit_proof();
  road.ids.send_control("POST", "/__control/runbook-audit/quarantine", Value{{"grant_id", road.run.grant.grant_id}});
  auto refused = road.sync();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kCatchAll);
  auto committed = audit::Delivery::parse(read_file(road.directory + "/" + std::string(audit::kDeliveryName)));
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->delivered_sequence, 6u);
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

// ---- Sign-out in the middle, and sync against recovery in two processes ----------------------

namespace audit_sync_more {

using namespace runbook_fixture;
using test_support::read_file;
namespace rb = terminal_runbook_broker;
namespace rpc = terminal_runbook_broker::audit::recovery_rpc;

// The real calls, with `after_rename` run after each completed rename onto the delivery file.
class HookLayer final : public core::FileLayer {
 public:
  std::function<void(int)> after_rename;  // given how many renames completed
  core::SysResult<core::UniqueFd> create_exclusive(int d, const std::string& n, mode_t m) override {
    return real().create_exclusive(d, n, m);
  }
  core::SysResult<std::size_t> write(int fd, std::span<const std::uint8_t> b) override {
    return real().write(fd, b);
  }
  core::SysResult<void> sync(int fd) override { return real().sync(fd); }
  core::SysResult<void> rename(int d, const std::string& f, const std::string& t) override {
    auto done = real().rename(d, f, t);
    if (done && after_rename) after_rename(++renames_);
    return done;
  }
  core::SysResult<void> rename_noreplace(int d, const std::string& f, const std::string& t) override {
    return real().rename_noreplace(d, f, t);
  }
  core::SysResult<void> link(int d, const std::string& f, const std::string& t) override {
    return real().link(d, f, t);
  }
  core::SysResult<void> unlink(int d, const std::string& n) override { return real().unlink(d, n); }
  core::SysResult<void> make_directory(int d, const std::string& n, mode_t m) override {
    return real().make_directory(d, n, m);
  }
  core::SysResult<core::UniqueFd> open_directory(int d, const std::string& n) override {
    return real().open_directory(d, n);
  }
  core::SysResult<struct stat> status(int fd) override { return real().status(fd); }
  core::SysResult<struct stat> status_at(int d, const std::string& n) override {
    return real().status_at(d, n);
  }

 private:
  static core::FileLayer& real() { return core::posix_file_layer(); }
  int renames_ = 0;
};

std::uint64_t committed_sequence(const std::string& directory) {
  auto record = audit::Delivery::parse(read_file(directory + "/" + std::string(audit::kDeliveryName)));
  return record ? record->delivered_sequence : ~std::uint64_t{0};
}

// Signed out after the third acknowledgement was committed: the sync stops before the fourth
// observation is signed or sent, the three committed stay, and after signing in again the next
// sync delivers only the rest.
TEST(RunbookAuditSync, SignOutMidSyncKeepsWhatWasCommitted) {
  Road road;
  HookLayer layer;
  layer.after_rename = [&](int done) {
    if (done == 3) {
      EXPECT_TRUE(road.ids.sign_out());
    }
  };
  auto stopped = road.sync(&layer);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), terminal_command_broker::kNotCurrent);
  EXPECT_EQ(road.posts(), 3u);
  EXPECT_EQ(committed_sequence(road.directory), 3u);
  EXPECT_FALSE(std::filesystem::exists(road.directory + "/" + std::string(audit::kPendingName)));

  ASSERT_TRUE(road.ids.sign_in());
  auto resumed = road.sync();
  ASSERT_TRUE(resumed) << resumed.error() << " " << rb::last_refusal();
  EXPECT_EQ((*resumed)["delivered"], 3);
  EXPECT_EQ((*resumed)["duplicates"], 0);
  EXPECT_EQ(road.posts(), 6u);
  EXPECT_EQ(committed_sequence(road.directory), 6u);
}

// Commits the reviewed acknowledgement from `at` on until it is committed or three seconds pass;
// each outcome is one line of `out`.
void commit_until_done(const rpc::RpcEnv& env, const std::string& origin,
                       const terminal_identity::Scope& scope, const rpc::AckCommitSelection& commit,
                       std::int64_t at, std::ostream& out) {
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::milliseconds(at)));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    auto got = rpc::terminal_runbook_audit_reconcile_commit(env, "main", origin, scope, commit);
    out << (got ? "committed" : got.error()) << "\n" << std::flush;
    if (got) break;
  }
}

// The other process of the race below: signs in to the same service on its own and commits as
// `commit_until_done` does. Skipped when run on its own.
TEST(RunbookAuditRace, DISABLED_Committer) {
  const char* input = std::getenv("QUILLSPAN_AUDIT_RACE");
  if (!input) GTEST_SKIP() << "started by the race test";
  const Value in = core::json::parse(input).value();
  platform::MemoryCredentialStore sessions;
  desktop_api::DesktopApiClient::Options options;
  options.credentials = &sessions;
  const std::string target = "127.0.0.1:" + std::to_string(in["port"].get<int>());
  options.http.connect_to = {"localhost:8787:" + target, "127.0.0.1:8787:" + target};
  auto client = desktop_api::DesktopApiClient::create(options).value();
  const std::string origin = in["origin"].get<std::string>();
  {
    desktop_api::DesktopApiRequest login{.url = origin + "/api/auth/login",
                                         .method = "POST",
                                         .headers = {{"content-type", "application/json"}}};
    const std::string body = R"({"email":"ada@example.test","password":"correct horse battery"})";
    login.body = desktop_api::BodyText{core::SecretString(body.begin(), body.end())};
    const auto url = core::url::Url::parse(login.url).value();
    auto reply = client->execute_url_bounded(std::move(login), url, std::nullopt);
    ASSERT_TRUE(reply && reply->status == 200);
  }
  core::Runtime runtime(core::RuntimeOptions{.workers = 2, .name = "audit-race"});
  const rpc::RpcEnv env{.client = *client,
                        .runtime = runtime,
                        .data_folder = [folder = in["data"].get<std::string>()]()
                            -> core::Result<std::filesystem::path> { return folder; }};
  const terminal_identity::Scope scope{.tenant_id = in["tenant_id"].get<std::string>(),
                                       .workspace_id = in["workspace_id"].get<std::string>()};
  std::ofstream out(in["out"].get<std::string>());
  commit_until_done(env, origin, scope, rpc::AckCommitSelection::read(in["commit"]).value(),
                    in["at"].get<std::int64_t>(), out);
}

enum class Committer { other_process, other_thread };

// A sync and the commit of its interrupted acknowledgement racing over the same journal folder,
// the commit in another process or on another thread of this one: the two never act together
// (each failure is the busy sync lock or the interrupted acknowledgement), the commit lands
// once, and the sync then delivers the rest, so the committed record ends equal to the
// service's stream and never went back.
void race(Committer where) {
  Road road;
  core::FaultyFileLayer layer;
  layer.fail(core::FileCall::rename, 1, EIO);  // the second commit stops before its rename
  ASSERT_FALSE(road.sync(&layer));
  auto review = rpc::terminal_runbook_audit_reconcile_review(road.rpc_env(), "main", road.ids.origin(),
                                                             road.ids.scope, road.selection);
  ASSERT_TRUE(review) << review.error() << " " << rb::last_refusal();
  const rpc::AckCommitSelection commit{.history = road.selection,
                                       .reviewed_at = (*review)["reviewed_at"].get<std::uint64_t>(),
                                       .reconciliation_digest = (*review)["reconciliation_digest"].get<std::string>()};

  const test_support::TempDir scratch;
  const std::string out = scratch / "committer";
  const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
                      (std::chrono::system_clock::now() + std::chrono::milliseconds(800)).time_since_epoch())
                      .count();
  pid_t pid = 0;
  std::thread thread;
  if (where == Committer::other_process) {
    Value in = {{"port", road.ids.service.port()},
                {"origin", road.ids.origin()},
                {"data", road.data.path()},
                {"tenant_id", road.ids.scope.tenant_id},
                {"workspace_id", road.ids.scope.workspace_id},
                {"commit", {{"history", road.selection.to_json()},
                            {"reviewed_at", commit.reviewed_at},
                            {"reconciliation_digest", commit.reconciliation_digest}}},
                {"out", out},
                {"at", at}};
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("QUILLSPAN_AUDIT_RACE=" + core::json::write(in));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=RunbookAuditRace.DISABLED_Committer";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  } else {
    thread = std::thread([&road, &commit, at, out] {
      std::ofstream file(out);
      commit_until_done(road.rpc_env(), road.ids.origin(), road.ids.scope, commit, at, file);
    });
  }

  // Syncs from the same moment until one finishes the journal.
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::milliseconds(at)));
  std::vector<std::string> failures;
  std::uint64_t seen = committed_sequence(road.directory);
  std::optional<Value> summary;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!summary && std::chrono::steady_clock::now() < end) {
    auto got = road.sync();
    if (got) summary = std::move(*got);
    else failures.push_back(got.error());
    const std::uint64_t now_committed = committed_sequence(road.directory);
    EXPECT_GE(now_committed, seen);
    seen = now_committed;
  }
  if (thread.joinable()) thread.join();
  if (pid > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  ASSERT_TRUE(summary) << (failures.empty() ? "" : failures.back()) << " " << rb::last_refusal();
  EXPECT_EQ((*summary)["delivered_sequence"], 6);
  for (const auto& f : failures)
    EXPECT_TRUE(f == audit::kSyncActive || f == audit::kInterruptedAck) << f;
  std::vector<std::string> lines;
  std::ifstream committer(out);
  for (std::string line; std::getline(committer, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "committed");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_TRUE(lines[i] == audit::recovery::kRecovery || lines[i] == audit::kSyncActive) << lines[i];
  // How closely the two met this time (a run where neither was refused raced less).
  ::testing::Test::RecordProperty("sync_refused", static_cast<int>(failures.size()));
  ::testing::Test::RecordProperty("commit_refused", static_cast<int>(lines.size() - 1));

  // The service accepted each observation once; the committed record is its stream replayed.
  const Value log = road.ids.send_control("GET", "/__control/runbook-audit/log", std::nullopt);
  EXPECT_EQ(log["receipts"][road.run.grant.grant_id].size(), 6u);
  auto check = rpc::terminal_runbook_audit_reconcile_check(road.rpc_env(), "main", road.ids.origin(),
                                                           road.ids.scope, road.selection);
  ASSERT_TRUE(check) << check.error() << " " << rb::last_refusal();
  EXPECT_EQ((*check)["pointer"]["delivered_sequence"], 6);
}

TEST(RunbookAuditRace, SyncAgainstCommitInAnotherProcess) { race(Committer::other_process); }
TEST(RunbookAuditRace, SyncAgainstCommitOnAnotherThread) { race(Committer::other_thread); }

}  // namespace audit_sync_more
