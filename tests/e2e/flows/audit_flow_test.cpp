// Auditing, by the pointer and the keyboard: a reviewed command run, this device's command
// records delivered (and a second delivery finding nothing new), the device observations trail
// verified and witnessed, verified again (what the device had seen before, with its local date),
// the server intents trail (the session and the grant the service recorded itself) verified as
// a paged archive, and a tampered trail's sentence shown,
// cleared by the next verification that succeeds. And after the local service started again
// from a clean world: a trail the device witnessed before, refused as rolled back (with what to
// do) until `scripts/run --clean` forgets the witness with the world it saw.
#include <regex>
#include <set>

#include "audit/terminal_audit.h"
#include "audit/terminal_audit_store.h"
#include "audit/trail_world.h"
#include "reviewed_command_flow.h"

namespace e2e {
namespace {

namespace v = terminal_audit_verify;
namespace s = terminal_audit_store;

class AuditFlow : public ReviewedCommandFlow {
 protected:
  using ReviewedCommandFlow::ReviewedCommandFlow;

  void TearDown() override {
    ReviewedCommandFlow::TearDown();
    if (owner_.empty()) return;
    platform::SecretServiceStore keyring;
    for (const auto stream : {v::Stream::server_intents, v::Stream::device_observations}) {
      if (auto ns = s::witness_namespace(kFlowOrigin, owner_,
                                         v::Scope{.tenant_id = tenant_, .workspace_id = "w"}, stream))
        (void)keyring.remove(platform::CredentialKey{std::string(s::kService), *ns});
    }
  }

  void control(const std::string& route, Json body) {
    body["tenant_id"] = tenant_;
    body["workspace_id"] = "w";
    service_.call("POST", "/__control/audit/" + route, body);
  }

  // The text of one fact (<dt> label, <dd> value) of a facts list.
  std::string fact(std::string_view list, std::string_view label) {
    const Json t = d().eval(
        "const dt = [...document.querySelectorAll(" + Json(std::string(list) + " dt").dump() +
        ")].find((e) => e.textContent === " + Json(label).dump() +
        ");\nreturn dt ? dt.nextElementSibling.innerText.trim() : null;");
    return t.is_string() ? t.get<std::string>() : "(no " + std::string(label) + ")";
  }

  // Kept past the window: the audit commands read the pins while it is open.
  terminal_audit::ScopedPinsText pins_{audit_world::service_pins_text()};
};

// "Verified: 6 entries of device observations match the checkpoint signed <local date>."
const std::regex kSigned(
    "Verified: ([0-9]+) entries of device observations match the checkpoint signed .*[0-9]{1,2}:"
    "[0-9]{2}.*\\.");

TEST_F(AuditFlow, DeliverVerifyWitnessAndATamperedTrail) {
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  propose_and_run();

  d().go("audit");
  EXPECT_EQ(d().text("#audit-flow-next"),
            "Next: press Deliver to send this device\u2019s command records to the audit trail.");
  EXPECT_EQ(d().text("#audit-source"), "The service (a witness is recorded).");
  EXPECT_FALSE(enabled("#audit-cancel"));

  // Delivery: the records of the run, as a sentence and facts; again, nothing new.
  d().act("#audit-deliver");
  const std::string delivered = d().text("#audit-delivery");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      delivered, m, std::regex("Delivered ([0-9]+) command records to the service\u2019s audit trail\\.")))
      << delivered;
  const std::string records = m[1];
  EXPECT_EQ(fact("#audit-delivery-facts", "Delivered"), records + " records");
  EXPECT_EQ(fact("#audit-delivery-facts", "Already there"), "0 records");
  EXPECT_EQ(d().text("#audit-flow-next"), "Next: pick a trail and press Verify.");
  d().act("#audit-deliver");
  EXPECT_EQ(d().text("#audit-delivery"),
            "Nothing to deliver: every command record of this device is in the audit trail.");

  // The device observations trail: verified, witnessed, the records just delivered in it.
  d().click("#audit-stream-device_observations");
  d().act("#audit-verify");
  EXPECT_EQ(d().text("#audit-status"), "Verified.");
  const std::string verified = d().text("#audit-result");
  ASSERT_TRUE(std::regex_match(verified, m, kSigned)) << verified;
  EXPECT_EQ(m[1], records);
  EXPECT_EQ(fact("#audit-facts", "Entries"), records + " entries");
  EXPECT_EQ(fact("#audit-facts", "Seen before"),
            "Nothing: this is the first verification of this trail on this device.");
  EXPECT_EQ(fact("#audit-facts", "New entries"), records + " entries");
  const std::string witness = d().text("#audit-witness");
  EXPECT_TRUE(witness.starts_with("Witness recorded ")) << witness;
  EXPECT_TRUE(witness.ends_with(": this device will notice if any of these " + records +
                                " entries is ever changed or removed."))
      << witness;
  EXPECT_EQ(d().text("#audit-flow-next"),
            "Verified: the trail matches its signed checkpoint. Verify again after new activity.");

  // Again: what the device had witnessed, with its local date, and nothing new.
  d().act("#audit-verify");
  const std::string seen = fact("#audit-facts", "Seen before");
  EXPECT_TRUE(std::regex_match(seen, std::regex("The first " + records +
                                                " entries, witnessed .*[0-9]{1,2}:[0-9]{2}.*\\.")))
      << seen;
  EXPECT_EQ(fact("#audit-facts", "New entries"), "0 entries");

  // The server intents trail: what the service recorded itself of the workspace's session
  // registered and the run's grant used, and 5 more seeded, as a paged archive: its digest shown
  // short with a Copy button.
  const Json served = service_.call(
      "POST", "/__control/audit/trail",
      Json{{"tenant_id", tenant_}, {"workspace_id", "w"}, {"stream", "server_intents"}});
  const Json recorded = Json::parse(served["export"].get<std::string>())["entries"];
  std::set<std::string> actions;
  for (const Json& e : recorded) actions.insert(e["receipt"]["source"]["action"].get<std::string>());
  EXPECT_EQ(actions, (std::set<std::string>{"session_registered", "grant_consumed"})) << recorded;
  control("seed", Json{{"count", 5}});
  d().click("#audit-stream-server_intents");
  d().click("#audit-mode-archive");
  d().act("#audit-verify", std::chrono::seconds(120));
  const std::string archive = d().text("#audit-result");
  EXPECT_TRUE(std::regex_match(
      archive, std::regex("Verified: " + std::to_string(recorded.size() + 5) +
                          " entries of server intents match the checkpoint signed .*\\.")))
      << archive;
  const std::string digest = fact("#audit-facts", "Archive SHA-256");
  EXPECT_TRUE(std::regex_search(digest, std::regex("^[0-9a-f]{8}\u2026"))) << digest;
  d().expect_no_horizontal_overflow("after an archive was verified");

  // A tampered trail: the sentence in the status line, no result left from before; the next
  // verification that succeeds clears it.
  control("tamper", Json{{"sequence", 3}, {"field", "received_at"}, {"value", 1}});
  d().act("#audit-verify", std::chrono::seconds(120));
  EXPECT_EQ(d().text("#audit-status"), "Audit verification failed: entry_hash at receipt 3.");
  EXPECT_EQ(d().text("#audit-result"), "");
  EXPECT_EQ(d().text("#audit-flow-next"), "Next: pick a trail and press Verify.");
  d().click("#audit-stream-device_observations");
  d().click("#audit-mode-export");
  d().act("#audit-verify");
  EXPECT_EQ(d().text("#audit-status"), "Verified.");
  EXPECT_TRUE(std::regex_match(d().text("#audit-result"), kSigned)) << d().text("#audit-result");
  d().expect_no_horizontal_overflow("after the audit flow");
  d().screenshot("flow-audit.png");
}

// A local service that starts again from nothing serves its trails anew, under new signing
// keys: a device that witnessed the trail before refuses the new one as rolled back, as it would
// any, and says what to do. `scripts/run --clean` forgets the device's witnesses of that service
// along with its world, and the new trail then verifies as a first one.
class CleanStartAuditFlow : public AuditFlow {
 protected:
  CleanStartAuditFlow() : AuditFlow(ServiceState::kept) {}

  // The clean service knows neither the sign-in nor the device: both again, by the page.
  void sign_in_and_enrol_again() {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_NO_FATAL_FAILURE(use_workspace());
    d().act("#enroll");
    ASSERT_EQ(d().text("#workspace-status"), "Device enrolled.");
  }

  void verify_server_intents() {
    d().go("audit");
    d().click("#audit-stream-server_intents");
    d().click("#audit-mode-export");
    d().act("#audit-verify");
  }
};

TEST_F(CleanStartAuditFlow, TheWitnessGoesWithACleanWorldAndARollbackNobodyAskedForIsRefused) {
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  verify_server_intents();
  ASSERT_EQ(d().text("#audit-status"), "Verified.");
  ASSERT_TRUE(d().text("#audit-witness").starts_with("Witness recorded "))
      << d().text("#audit-witness");

  // Only the service's state is gone (nobody started it clean): the witness stands, and the
  // new trail is refused, each time, with what the code means and what to do.
  restart_with_lost_service_state();
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_enrol_again());
  for (int attempt = 0; attempt < 2; ++attempt) {
    verify_server_intents();
    const std::string refused = d().text("#audit-status");
    EXPECT_TRUE(std::regex_match(
        refused,
        std::regex("Audit verification failed: witness_trust_rollback at receipt [0-9]+\\.")))
        << refused;
    EXPECT_EQ(d().text("#audit-status + .meaning"),
              "witness_trust_rollback means the trail is signed under older keys than this device "
              "witnessed. This device refuses such a trail, whoever changed it. If you started the "
              "local service again from a clean world, start it with scripts/run --clean: it "
              "forgets this device's witnesses of the world before along with that world. "
              "Otherwise the service's trail went back: trust none of it and tell whoever runs the "
              "service.");
    EXPECT_EQ(d().text("#audit-result"), "");
  }
  d().expect_no_horizontal_overflow("with a rolled-back trail refused");
  d().screenshot("flow-audit-rollback-refused.png");

  // Started clean as scripts/run --clean starts it: the witness went with the world it saw.
  restart_with_clean_service();
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_enrol_again());
  verify_server_intents();
  EXPECT_EQ(d().text("#audit-status"), "Verified.");
  EXPECT_EQ(fact("#audit-facts", "Seen before"),
            "Nothing: this is the first verification of this trail on this device.");
  EXPECT_TRUE(d().text("#audit-witness").starts_with("Witness recorded "))
      << d().text("#audit-witness");
  d().expect_no_horizontal_overflow("with the clean world's trail verified");
  d().screenshot("flow-audit-after-clean.png");
}

}  // namespace
}  // namespace e2e
