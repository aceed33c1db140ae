// The batch status and control commands against the local hosted service: a batch signed with
// this device's enrolled key, frozen by the service (which checks the signature with its own
// code and computes every digest with its own canonical writer), then read and steered.
#include <gtest/gtest.h>

#include "batch/terminal_batch_commands.h"
#include "core/base64.h"
#include "identity/identity_service.h"
#include "policy/canonical.h"
#include "support/batch_plan.h"
#include "support/temp_dir.h"

namespace {

namespace broker = terminal_batch_broker;
namespace controller = terminal_batch_controller;
namespace batch = orvex_terminal_policy::batch;
namespace canonical = orvex_terminal_policy::canonical;
namespace fx = test_support::batch_plan;
using core::json::Value;

// Keeps the two places where a batch can live apart: brokers holds running jobs in memory, data
// holds journals on disk. Tests call SetUp's request through freeze first, because selection()
// needs the entry digest that freeze stores.
class BatchService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: enrolling needs a signed-in user, and the plan needs the device id that
    // enrolling returns.
    ASSERT_TRUE(ids.sign_in());
    auto device = terminal_identity::terminal_enroll_device(ids.env(), "main", ids.origin(), ids.scope);
    ASSERT_TRUE(device) << device.error();
    device_id = (*device)["device_id"].get<std::string>();
    auto plan = fx::plan(4, 2);
    // The sample plan comes with its own ids. They are replaced with those of the signed-in scope,
    // user and device, since the batch is later looked up and checked under these.
    plan.tenant_id = ids.scope.tenant_id;
    plan.workspace_id = ids.scope.workspace_id;
    plan.requester_id = "u-ada";
    plan.device_id = device_id;
    // The request is left unsigned here, so a test can still change it before freeze signs it.
    request = controller::BatchRequest{.schema_version = 1,
                                       .kind = std::string(controller::kRequestKind),
                                       .request_id = fx::uuid('3', 7),
                                       .issued_at = static_cast<std::uint64_t>(::time(nullptr)),
                                       .plan = std::move(plan)};
  }

  // Signs the request with this device's key and has the service freeze it.
  core::Result<Value> freeze(Value controls = Value::object()) {
    // Sent before the batch itself, so that the controls are in place when the service answers. An
    // empty object asks for nothing special.
    ids.send_control("POST", "/__control/batches", controls);
    auto identity = QS_TRY(terminal_identity::existing_identity(ids.env(), ids.origin(), ids.scope));
    // The signature covers the payload that signing_payload derives from the request, not the JSON
    // body posted below. Changing the request after this point would leave the signature stale.
    const auto payload = QS_TRY(controller::signing_payload(request));
    const auto signature = identity.key.sign(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    // Kept for the tests that call frozen directly and have to say which device key they expect.
    public_key = core::base64url_encode(identity.key.public_key());
    const Value body = {{"request", request.to_json()},
                        {"signature", core::base64url_encode(signature)}};
    auto reply = QS_TRY(ids.client->terminal_json(ids.origin(), ids.scope_path() + "/batches", body));
    // Stored only once the service has accepted the batch. After a failed freeze, selection()
    // would still carry the previous digest, or an empty one.
    entry_digest = reply["entry"]["digest"].get<std::string>();
    return reply;
  }

  broker::Selection selection() const {
    return {.device_id = device_id, .batch_id = request.plan.batch_id, .review_digest = entry_digest};
  }
  broker::BatchEnv env() {
    return {.client = *ids.client, .app_data = data.path(), .runtime = ids.runtime};
  }
  core::Result<Value> status() {
    return broker::terminal_batch_status(env(), brokers, "main", ids.origin(), ids.scope, selection());
  }
  core::Result<Value> control(broker::Control c) {
    return broker::terminal_batch_control(env(), brokers, "main", ids.origin(), ids.scope,
                                          selection(), c);
  }

  test_support::IdentityService ids;
  test_support::TempDir data;
  // Outlives the single commands of a test, so a job reserved here is found by later status and
  // control calls. With no job in it, a journal found under data is reported as recovered.
  broker::Broker brokers;
  std::string device_id;
  std::string public_key;
  std::string entry_digest;
  controller::BatchRequest request;
};

TEST_F(BatchService, TheServiceFreezesOurSignatureAndEveryDigestAgrees) {
  auto reply = freeze();
  ASSERT_TRUE(reply) << reply.error();
  const auto& record = (*reply)["entry"]["record"];
  // Both sides compute these digests on their own, so a difference in canonical form, such as key
  // order, would show up here.
  EXPECT_EQ(record["request_digest"], *canonical::digest(request.to_json()));
  EXPECT_EQ(record["plan_digest"], *request.plan.digest());
  auto read = controller::FrozenEntry::read_reply(*reply);
  ASSERT_TRUE(read) << read.error();
  // The record is digested again after being read into its typed form, which proves that reading
  // it and writing it back loses no field.
  EXPECT_EQ(entry_digest, *canonical::digest(read->record.to_json()));

  auto verified = broker::frozen(*ids.client, ids.origin(), ids.scope, "u-ada", selection(),
                                 public_key);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->record.request, request);
  // A 32-byte key takes 43 base64url characters without padding (256 bits at 6 per character,
  // rounded up), so the cut digest has the length of a key but not its value.
  EXPECT_EQ(broker::frozen(*ids.client, ids.origin(), ids.scope, "u-ada", selection(),
                           std::string_view(fx::digest("x")).substr(0, 43))
                .error(),
            "Original batch device does not match this app.");
  // The actor is not the requester named in the plan, and no device key is given to compare with.
  EXPECT_EQ(broker::frozen(*ids.client, ids.origin(), ids.scope, "u-other", selection(),
                           std::nullopt)
                .error(),
            "Original enrolled batch device unavailable.");
}

TEST_F(BatchService, FlagsAndStatusOfTheEntryAreRefused) {
  for (const auto& controls : {Value{{"status", "approved"}}, Value{{"approval_available", true}},
                               Value{{"dispatch_authorized", true}}}) {
    // The same request is frozen on each turn with different controls. The freeze itself has to
    // succeed, so that the refusal comes from status reading the altered entry.
    ASSERT_TRUE(freeze(controls));
    EXPECT_EQ(status().error(), controller::sentence::kChanged) << controls.dump();
  }
}

TEST_F(BatchService, StatusAndControlWithoutAJob) {
  ASSERT_TRUE(freeze());
  auto none = status();
  ASSERT_TRUE(none) << none.error();
  // No job and no journal give a null value, not an error. Asking must not leave a journal
  // directory behind either.
  EXPECT_TRUE(none->is_null());
  EXPECT_FALSE(std::filesystem::exists(data / "batch-journals-v1"));
  EXPECT_EQ(control(broker::Control::pause).error(),
            "Recovered batches are read-only. Review new authorization for another run.");

  // Cancel works without a job where pause does not: it writes a stopped journal, which the next
  // status finds on disk and reports as recovered and not continuable.
  auto cancelled = control(broker::Control::cancel);
  ASSERT_TRUE(cancelled) << cancelled.error();
  const auto& seen = (*cancelled)["observation"];
  EXPECT_EQ(seen["snapshot"]["phase"], "stopped");
  EXPECT_EQ(seen["snapshot"]["stop"]["reason"], "cancelled");
  EXPECT_EQ((*cancelled)["review_digest"], entry_digest);
  EXPECT_EQ((*cancelled)["actor_id"], "u-ada");

  auto later = status();
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ((*later)["observation"]["recovered"], true);
  EXPECT_EQ((*later)["observation"]["continuation_available"], false);
  EXPECT_EQ((*later)["observation"]["snapshot"]["stop"]["reason"], "cancelled");
  // A second cancel shows the read-only journal unchanged.
  auto again = control(broker::Control::cancel);
  ASSERT_TRUE(again) << again.error();
  // An equal sequence means that the second cancel appended no event.
  EXPECT_EQ((*again)["observation"]["state_sequence"], (*later)["observation"]["state_sequence"]);
}

TEST_F(BatchService, StatusAndControlOfARunningJob) {
  ASSERT_TRUE(freeze());
  auto verified = broker::frozen(*ids.client, ids.origin(), ids.scope, "u-ada", selection(),
                                 public_key);
  ASSERT_TRUE(verified) << verified.error();
  // Path and key are derived from the same origin, scope, actor and selection that the commands
  // use. With any other value, status would not find this job.
  const auto path = *broker::journal_path(data.path(), ids.origin(), ids.scope, "u-ada", selection());
  auto journal = broker::open_journal(path, controller::Binding::from(std::move(*verified)),
                                      static_cast<std::uint64_t>(::time(nullptr)));
  ASSERT_TRUE(journal) << journal.error();
  const auto key = *broker::job_key(ids.origin(), ids.scope, "u-ada", selection());
  // The job takes over the open journal, so from here on the test works through the job or the
  // commands.
  auto job = brokers.reserve(key, std::move(*journal));
  ASSERT_TRUE(job) << job.error();

  auto live = status();
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ((*live)["observation"]["continuation_available"], true);
  EXPECT_EQ((*live)["observation"]["recovered"], false);

  auto paused = control(broker::Control::pause);
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ((*paused)["observation"]["snapshot"]["phase"], "paused");
  auto resumed = control(broker::Control::resume);
  ASSERT_TRUE(resumed) << resumed.error();
  // No target has been launched yet, so resuming leads back to ready. A second resume is refused
  // because nothing is paused any more.
  EXPECT_EQ((*resumed)["observation"]["snapshot"]["phase"], "ready");
  EXPECT_EQ(control(broker::Control::resume).error(), controller::sentence::kTransitionDenied);

  // The flag is shared between the job and the test. Cancel has to set it to true, which is how a
  // launched target learns that it should stop.
  auto child = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE((*job)->register_launch(0, child, static_cast<std::uint64_t>(::time(nullptr))));
  auto cancelled = control(broker::Control::cancel);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ((*cancelled)["observation"]["snapshot"]["stop"]["reason"], "cancelled");
  EXPECT_TRUE((*job)->stopping());
  EXPECT_TRUE(child->load());
  EXPECT_EQ(control(broker::Control::resume).error(), "Stopped batches cannot resume.");

  // Later polls of the stopped job add no events.
  const auto sequence = (*cancelled)["observation"]["state_sequence"];
  for (int i = 0; i < 5; ++i) {
    auto polled = status();
    ASSERT_TRUE(polled) << polled.error();
    EXPECT_EQ((*polled)["observation"]["state_sequence"], sequence);
  }
}

}  // namespace
