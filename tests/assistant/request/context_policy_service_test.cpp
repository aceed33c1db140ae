// The whole policy road against the local service: the device enrols and synchronises the
// workspace policy, signs a consent the service records, and the service's preflight (its own
// signed authority and its own boundary evaluation through the official Cedar build) is checked
// against all of it on the device.
#include <gtest/gtest.h>

#include <ctime>

#include "assistant/context/context_fixture.h"
#include "assistant/request/context_provider_policy.h"
#include "assistant/request/request_world.h"
#include "core/json.h"
#include "identity/identity_service.h"
#include "policy_sync/terminal_distribution.h"
#include "support/signer.h"
#include "support/temp_dir.h"

namespace terminal {
namespace {

namespace cp = context_provider_policy;
namespace cc = context_provider_consent;
namespace td = terminal_distribution;
using core::json::Value;

std::string error_of(const auto& r) { return r ? std::string("ok") : std::string(r.error()); }

TEST(ProviderPolicyService, AllowFromTheLocalService) {
  test_support::IdentityService s;
  ASSERT_TRUE(s.sign_in());
  // Enrolment yields the device id and public key that the sync below presents, so it comes after
  // sign-in and before the sync.
  auto device = terminal_identity::terminal_enroll_device(s.env(), "main", s.origin(), s.scope);
  ASSERT_TRUE(device) << device.error();
  const std::string device_id = (*device)["device_id"];
  const std::string public_key = (*device)["public_key"];

  // A published policy that lets this workspace send to a provider, then one sync. The
  // service's policy clock is held at `now`, so its 60-second windows line up with the device's.
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  s.send_control("POST", "/__control/policy",
            Value{{"now", now},
                  {"tenant_id", s.scope.tenant_id},
                  {"workspace_id", s.scope.workspace_id},
                  {"publish", {{"policy_source", "permit(principal, action, resource);"}}}});
  // Both are named variables because env below refers to them: it stores a pointer to states and
  // the path of the temporary directory, so they must outlive the sync.
  test_support::TempDir data;
  platform::MemoryCredentialStore states;
  // The roots text is a JSON object of one key id and its public key in hex; the raw string opens
  // the value's quote and the last piece closes both the quote and the brace.
  td::ScopedRootText roots{R"({"root-1":")" + test_support::TestKey("root-1").public_hex() + "\"}"};
  const td::SyncEnv env{.client = *s.client,
                        .app_id = "quillspan.test.consent-policy",
                        .local_data = data.path(),
                        .runtime = s.runtime,
                        .commit = {.store = &states}};
  auto policy = td::sync_current_blocking(env, s.scope, s.origin(), "u-ada", device_id, public_key);
  ASSERT_TRUE(policy) << policy.error();

  // The origin, scope, device id and account generation come from the signed-in service and its
  // client, so the request, the consent and the snapshot below describe the device that was
  // enrolled.
  const Binding binding{.origin = s.origin(),
                        .tenant_id = s.scope.tenant_id,
                        .workspace_id = s.scope.workspace_id,
                        .owner_id = "u-ada",
                        .device_id = device_id,
                        .session_id = "00000000-0000-4000-8000-0000000000a1",
                        .generation = s.client->account_generation()};
  request_world::World world(context_fixture::profile(), binding);
  // The consent is signed with a key of its own, not the enrolled one, which is why its public
  // half is registered under the device id before the proof is posted.
  const auto key = core::ed25519::KeyPair::generate().value();
  const auto proof = cc::ConsentDraft::sign(cc::draft(*world.request, now).value(), key).value();
  const std::string route = s.scope_path() + "/providers/consents";
  s.send_control("POST", "/__control/consents",
            Value{{"keys", {{device_id, terminal_identity::public_key_text(key)}}}});
  auto recorded = s.client->terminal_provider_consent(s.origin(), route, proof.to_json());
  ASSERT_TRUE(recorded) << recorded.error();
  ASSERT_EQ(error_of(cc::checked_outcome(world.ticket(), proof, *recorded)), "ok");

  // The session's accepted remote target, as the service and the snapshot both know it.
  const std::string binding_id = "00000000-0000-4000-8000-000000000001";
  // The same value goes into the record and, under the session id, to the service. If they
  // differed, the authority would name a target the snapshot does not hold.
  const Value target{{"scope", {{"tenant_id", binding.tenant_id}, {"workspace_id", binding.workspace_id}}},
                     {"revision_id", binding_id},
                     {"asset_id", "asset-1"},
                     {"endpoint", "https://cluster.example.test/"},
                     {"accepted", true},
                     {"classification", "development"}};
  const Value record{{"binding",
                      {{"schema_version", 1},
                       {"tenant_id", binding.tenant_id},
                       {"workspace_id", binding.workspace_id},
                       {"binding_id", binding_id},
                       {"session_id", binding.session_id},
                       {"device_id", binding.device_id},
                       {"owner_id", binding.owner_id},
                       {"generation", 1},
                       {"accepted_revision_id", "00000000-0000-4000-8000-000000000002"},
                       {"asset_id", "asset-1"},
                       {"endpoint", "https://cluster.example.test/"},
                       {"created_at", now}}},
                     {"target", target},
                     {"status", "current"}};
  s.send_control("POST", "/__control/consents", Value{{"targets", {{binding.session_id, target}}}});
  const auto snapshot = cp::target_snapshot(binding, record).value();

  const std::string id = proof.intent["consent_id"];
  // Each call posts the proof again, so a script sent to the service beforehand shows in the next
  // answer.
  auto fetch = [&] {
    return s.client->terminal_json(s.origin(), route + "/" + id + "/policy", proof.to_json());
  };
  auto preflight = fetch();
  ASSERT_TRUE(preflight) << preflight.error();
  ASSERT_EQ((*preflight)["receipt"]["application_decision"], "Allow") << preflight->dump();
  // The state "recorded" is passed because the consent has been stored and not consumed at this
  // point.
  auto outcome = cp::checked_state(*world.request, proof, world.ticket(), *policy, snapshot, now,
                                   *preflight, "recorded");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->state, "allow");
  ASSERT_TRUE(outcome->expires_at);
  // The outcome may not outlive the 60-second window: an expiry of now + 60 passes, and now + 61
  // is one of the refused variants below.
  EXPECT_LE(*outcome->expires_at, now + 60);
  EXPECT_EQ(error_of(cp::PolicyOutcome::require_allow(*outcome, now)), "ok");

  // Scripted variants of the same verdict.
  for (const Value& variant :
       {Value{{"egress_authorized", true}}, Value{{"expires_at", now + 61}},
        Value{{"receipt", {{"evaluator", "cedar-4.12.0"}}}}}) {
    // Each variant changes one statement in the verdict: the egress flag, the expiry or the
    // evaluator's name. None of the three touches the decision, so it is the check on the device
    // that must refuse.
    s.send_control("POST", "/__control/consents", Value{{"preflight", variant}});
    auto changed = fetch();
    ASSERT_TRUE(changed) << changed.error();
    // kPolicy is an error and not a denial: a verdict that fails its checks gives no outcome.
    EXPECT_EQ(error_of(cp::checked_state(*world.request, proof, world.ticket(), *policy, snapshot,
                                         now, *changed, "recorded")),
              cp::kPolicy)
        << variant.dump();
  }
  // Another session's target: the service's authority names no target for it and denies.
  s.send_control("POST", "/__control/consents",
            Value{{"targets", {{binding.session_id, {{"revision_id", "x"}}}}}});
  auto denied = fetch();
  ASSERT_TRUE(denied) << denied.error();
  // A denial that checks out is a successful result with the state "deny", so callers must look at
  // the state or use require_allow, not just test that a result came back.
  auto deny = cp::checked_state(*world.request, proof, world.ticket(), *policy, snapshot, now,
                                *denied, "recorded");
  ASSERT_TRUE(deny) << deny.error();
  EXPECT_EQ(deny->state, "deny");
}

}  // namespace
}  // namespace terminal
