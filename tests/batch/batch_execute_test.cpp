// A batch from preparation to its end against the local service: three sessions of this
// person's enrolled device, a reviewed printf proposal on each, `terminal_batch_prepare` signing
// the batch request, the service freezing it, and `terminal_batch_execute` running every target
// through the command broker (real grants, consumptions and boundary receipts of the service)
// as a real /usr/bin/printf process, then status in this process and after a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <tuple>

#include "batch/terminal_batch.h"
#include "batch/terminal_batch_commands.h"
#include "commands/terminal_command_broker.h"
#include "core/uuid.h"
#include "identity/identity_service.h"
#include "identity/terminal_proposal.h"
#include "platform/credential_store.h"
#include "policy_sync/terminal_distribution.h"
#include "support/signer.h"
#include "support/temp_dir.h"

namespace {

namespace broker = terminal_batch_broker;
namespace tb = terminal_batch;
using core::json::Value;

constexpr std::string_view kLiterals[] = {"Orvex Ruvidir", "ORVEX_REVIEW_READY", "ORVEX_REVIEW_OK"};

class BatchExecute : public ::testing::Test {
 protected:
  BatchExecute()
      : policy_roots_(R"({"root-1":")" + test_support::TestKey("root-1").public_hex() + "\"}") {}

  void SetUp() override {
    ASSERT_TRUE(ids.sign_in());
    auto device =
        terminal_identity::terminal_enroll_device(ids.env(), "main", ids.origin(), ids.scope);
    ASSERT_TRUE(device) << device.error();
    device_id = (*device)["device_id"].get<std::string>();
  }

  // One registered session with a reviewed proposal of `literal` on it.
  core::Result<tb::Reference> propose(std::string_view literal, std::uint32_t timeout = 5) {
    const Value session = QS_TRY(terminal_identity::terminal_register_session(
        ids.env(), "main", ids.origin(), ids.scope, device_id));
    terminal_proposal::Selection chosen{
        .proposal_id = core::new_uuid_v4(),
        .revision = 1,
        .literal = std::string(literal),
        .timeout_seconds = timeout,
        .output_limit_bytes = static_cast<std::uint32_t>(literal.size())};
    const Value signed_request = QS_TRY(terminal_proposal::terminal_proposal_prepare(
        ids.env(), "main", ids.origin(), ids.scope, device_id,
        session["session_id"].get<std::string>(), chosen));
    (void)QS_TRY(ids.client->terminal_json(ids.origin(), ids.scope_path() + "/proposal-requests",
                                           signed_request));
    const Value review = QS_TRY(ids.client->terminal_json(
        ids.origin(), ids.scope_path() + "/proposals/" + chosen.proposal_id + "/revisions/1",
        std::nullopt));
    return tb::Reference{.proposal_id = chosen.proposal_id,
                         .revision = 1,
                         .review_digest = review["entry"]["digest"].get<std::string>()};
  }

  // Prepares and signs a batch of `count` proposals and has the service freeze it.
  core::Status freeze(std::size_t count, std::uint8_t concurrency) {
    tb::Selection chosen{.schema_version = 1,
                         .batch_id = core::new_uuid_v4(),
                         .small_batch_size = 1,
                         .concurrency = concurrency,
                         // The most a plan allows, for a stage and (below) for a target: these
                         // tests are not about time-outs, and a sanitizer build runs a 64-target
                         // stage several times slower, each target's steps waiting on the
                         // journal writes of the others.
                         .stage_timeout_seconds = 120};
    for (std::size_t i = 0; i < count; ++i)
      chosen.proposals.push_back(QS_TRY(propose(kLiterals[i % 3], 30)));
    const tb::PrepareEnv env{.identity = identity};
    Value prepared = QS_TRY(tb::terminal_batch_prepare(env, "main", ids.origin(), ids.scope,
                                                       device_id, chosen));
    const Value frozen = QS_TRY(
        ids.client->terminal_json(ids.origin(), ids.scope_path() + "/batches", prepared));
    selection = {.device_id = device_id,
                 .batch_id = chosen.batch_id,
                 .review_digest = frozen["entry"]["digest"].get<std::string>()};
    return {};
  }

  terminal_command_broker::PrepareEnv prepare_env() {
    terminal_command_broker::PrepareEnv e{
        .client = *ids.client,
        .runtime = ids.runtime,
        .app_id = "quillspan.test.batches",
        .local_data = data.path(),
        .command_roots =
            R"({"grant-root-1":")" + test_support::TestKey("grant-root-1").public_hex() + "\"}"};
    e.policy_commit.store = &policy_store;
    e.grant_credentials = &grant_store;
    return e;
  }
  broker::BatchEnv batch_env() {
    return {.client = *ids.client, .app_data = data.path(), .runtime = ids.runtime};
  }

  core::Result<Value> execute(broker::Broker& batches) {
    const broker::ExecuteEnv env{
        .batch = batch_env(), .prepare = prepare_env(), .identity = identity};
    return broker::terminal_batch_execute(env, batches, commands, "main", ids.origin(), ids.scope,
                                          selection);
  }
  core::Result<Value> status(broker::Broker& batches) {
    return broker::terminal_batch_status(batch_env(), batches, "main", ids.origin(), ids.scope,
                                         selection);
  }
  core::Result<Value> control(broker::Broker& batches, broker::Control c) {
    return broker::terminal_batch_control(batch_env(), batches, "main", ids.origin(), ids.scope,
                                          selection, c);
  }

  test_support::IdentityService ids;
  terminal_identity::Environment identity = ids.env();
  test_support::TempDir data;
  platform::MemoryCredentialStore policy_store;
  platform::MemoryCredentialStore grant_store;
  terminal_command_broker::Broker commands;
  std::string device_id;
  broker::Selection selection;

 private:
  terminal_distribution::ScopedRootText policy_roots_;
};

const Value& snapshot(const Value& view) { return view["observation"]["snapshot"]; }

TEST_F(BatchExecute, ThreeTargetsCompleteAndStatusIsRecoveredAfterARestart) {
  ASSERT_TRUE(freeze(3, 1));
  auto batches = std::make_unique<broker::Broker>();
  auto done = execute(*batches);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(snapshot(*done)["phase"], "complete") << done->dump();
  for (const auto& target : snapshot(*done)["targets"]) {
    EXPECT_EQ(target["report"]["outcome"], "succeeded") << target.dump();
    EXPECT_EQ(target["gate_passed"], true) << target.dump();
  }
  EXPECT_EQ(commands.size(), 0u) << "every target's command slot is freed";
  EXPECT_EQ(ids.count("/command-grants"), 3u);

  // In this process the finished job still holds the journal.
  auto live = status(*batches);
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(snapshot(*live)["phase"], "complete");
  EXPECT_EQ((*live)["observation"]["recovered"], false);
  EXPECT_EQ(execute(*batches).error(), "This batch already has a native controller.");

  // A restart: the journal is read back from disk, read-only.
  batches.reset();
  broker::Broker restarted;
  auto recovered = status(restarted);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ((*recovered)["observation"]["recovered"], true);
  EXPECT_EQ((*recovered)["observation"]["continuation_available"], false);
  EXPECT_EQ(snapshot(*recovered)["phase"], "complete");
  EXPECT_EQ(snapshot(*recovered)["targets"], snapshot(*done)["targets"]);
  auto again = execute(restarted);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["observation"]["recovered"], true);
  EXPECT_EQ(ids.count("/command-grants"), 3u) << "a recovered batch launches nothing";
}

// A cancel while the run is under way stops it: the concurrently running execute returns the
// stopped view once its launched targets have reported, and no target is granted afterwards.
TEST_F(BatchExecute, CancelMidRunReturnsTheStoppedView) {
  ASSERT_TRUE(freeze(4, 1));
  broker::Broker batches;
  std::thread canceller([&] {
    for (int i = 0; i < 1000 && ids.count("/command-grants") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 200; ++i) {
      auto cancelled = control(batches, broker::Control::cancel);
      if (cancelled) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "cancel never reached the job";
  });
  auto stopped = execute(batches);
  canceller.join();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(snapshot(*stopped)["phase"], "stopped") << stopped->dump();
  EXPECT_EQ(snapshot(*stopped)["stop"]["reason"], "cancelled");
  EXPECT_LT(ids.count("/command-grants"), 4u);
  EXPECT_EQ(control(batches, broker::Control::resume).error(), "Stopped batches cannot resume.");
}

// The largest batch, paused and resumed while it runs: its journal stays well inside the event
// and byte bounds, and status polls of the finished batch add nothing to it. A pause that meets
// a target between its grant request and its start stops the batch as uncertain (that target
// may no longer launch), so the run ends complete or stopped, and a resume may find it stopped.
TEST_F(BatchExecute, SixtyFourTargetsPausedAndResumedStayWellInsideTheJournalBounds) {
  ASSERT_TRUE(freeze(64, 2));
  broker::Broker batches;
  std::atomic<bool> paused{false};
  std::thread controller([&] {
    for (int i = 0; i < 2000 && ids.count("/command-grants") < 8; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 200 && !paused; ++i) {
      if (control(batches, broker::Control::pause)) {
        paused = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // Polls while paused, then resume.
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(status(batches));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto again = control(batches, broker::Control::resume);
    if (!again) {
      EXPECT_EQ(again.error(), "Stopped batches cannot resume.");
    }
  });
  auto done = execute(batches);
  controller.join();
  ASSERT_TRUE(paused);
  ASSERT_TRUE(done) << done.error();
  const auto phase = snapshot(*done)["phase"].get<std::string>();
  if (phase == "complete") {
    EXPECT_EQ(ids.count("/command-grants"), 64u);
  } else {
    EXPECT_EQ(phase, "stopped");
    EXPECT_EQ(snapshot(*done)["stop"]["reason"], "uncertain") << done->dump();
  }

  // The journal's one file: its events and bytes.
  std::filesystem::path current;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data.path()))
    if (entry.path().filename() == "current.json" &&
        entry.path().string().find("batch-journals-v1") != std::string::npos)
      current = entry.path();
  ASSERT_FALSE(current.empty());
  const auto read_journal = [&] {
    auto text = test_support::read_file(current);
    auto parsed = core::json::parse(text);
    QS_CHECK(parsed.has_value(), "the journal parses");
    std::size_t observed = 0;
    for (const auto& event : (*parsed)["events"])
      observed += event["data"]["action"]["kind"] == "observe" ? 1 : 0;
    return std::tuple{text.size(), (*parsed)["events"].size(), observed};
  };
  const auto [bytes, events, observed] = read_journal();
  // Each 100 ms pass that finds nothing to launch commits an observe event, so their number
  // follows the run's length (a loaded machine, a sanitizer) and the run must still fit; the
  // other events follow the targets and stay well under the bound.
#ifdef __SANITIZE_THREAD__
  constexpr std::size_t kShare = 1;
#else
  constexpr std::size_t kShare = 2;
#endif
  EXPECT_LT(events, 1024u) << "inside the event bound";
  EXPECT_LT(events - observed, 1024u / 2) << "well under the event bound besides the passes";
  EXPECT_LT(bytes, 1'048'576u / kShare) << "well under the byte bound";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(status(batches));
  EXPECT_EQ(read_journal(), std::tuple(bytes, events, observed)) << "status polls add nothing";
}

}  // namespace
