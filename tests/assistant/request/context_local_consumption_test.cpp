// The consumption records around a local send: the two routes, the consumption answer and the
// retained-state answer, against a proof signed for a real reviewed request.
#include "assistant/request/context_local_consumption.h"

#include <gtest/gtest.h>

#include "desktop/local_service.h"
#include "identity/terminal_identity.h"
#include "platform/credential_store.h"
#include "policy/canonical.h"
#include "support/bridge_sign_in.h"
#include "assistant/request/request_world.h"

namespace terminal::context_local_consumption {
namespace {

using core::json::Value;
namespace cc = context_provider_consent;
// Times are offsets from this constant: drafts are made at kNow, records are built with kNow + 1
// and the consumed one closes at kNow + 2, so the order of draft, record and close is fixed
// without reading a clock.
constexpr std::uint64_t kNow = 1'704'067'200;

template <class T>
std::string error_of(const core::Result<T>& r) {
  return r ? std::string("ok") : r.error();
}

Value record_for(const cc::ConsentProof& proof, std::string state, Value closed) {
  return request_world::consent_record(proof, kNow + 1, std::move(state), std::move(closed));
}

// Members are initialised in declaration order and signing reads world.request, so world must stay
// above proof. The key pair is new for each test and is not kept, so a test cannot sign a second
// proof with the same key.
struct Consumption : ::testing::Test {
  request_world::World world;
  cc::ConsentProof proof = cc::ConsentDraft::sign(cc::draft(*world.request, kNow).value(),
                                                  core::ed25519::KeyPair::generate().value())
                               .value();
  LocalConsumption consumption() const {
    return {.binding = world.binding, .ticket = world.ticket(), .consent = proof};
  }
};

TEST_F(Consumption, RoutesDifferOnlyInTheirLastSegment) {
  const auto request = consumption().request();
  ASSERT_TRUE(request) << request.error();
  const std::string id = proof.intent["consent_id"].get<std::string>();
  EXPECT_EQ(request->path, "/api/terminal/tenants/tenant-1/workspaces/workspace-1/providers/consents/" +
                               id + "/local-result-policy");
  EXPECT_EQ(request->origin, world.binding.origin);
  EXPECT_EQ(request->generation, world.binding.generation);
  EXPECT_EQ(request->body, proof.to_json());
  // The record is null here because both routes come from the binding and the consent; the stored
  // answer matters later, in check_retained.
  const ConsumedLocal consumed{.binding = world.binding, .consent = proof, .consumed = nullptr};
  const auto again = consumed.request();
  const auto retained = consumed.retained_request();
  ASSERT_TRUE(again && retained);
  EXPECT_EQ(again->path, request->path);
  // The first route ends in "/local-result-policy", which is 20 characters with its slash, so
  // cutting 20 leaves the path up to the consent id.
  EXPECT_EQ(retained->path, request->path.substr(0, request->path.size() - 20) +
                                "/local-retained-state");
  EXPECT_EQ(retained->body, request->body);

  // A consent id that is no canonical UUID never becomes a path segment.
  for (const Value& bad : {Value(nullptr), Value(7), Value("../../x"), Value(std::string(36, 'A'))}) {
    LocalConsumption c = consumption();
    // The last case has the 36 characters of a UUID but no hyphens, so a length check would not
    // catch it, and "../../x" would change the path if it were pasted in.
    c.consent.intent["consent_id"] = bad;
    EXPECT_EQ(error_of(c.request()), kConsentUnavailable) << bad.dump();
  }
}

TEST_F(Consumption, OnlyAConsumedRecordConfirms) {
  const Value consumed_record = record_for(proof, "consumed", kNow + 2);
  auto confirmed = LocalConsumption::acknowledge(consumption(), consumed_record);
  ASSERT_TRUE(confirmed) << confirmed.error();
  // What is kept is the inner "consent" object, not the whole answer, and that object is what the
  // retained-state digest is compared with later.
  EXPECT_EQ(confirmed->consumed, consumed_record["consent"]);
  EXPECT_EQ(error_of(LocalConsumption::acknowledge(consumption(),
                                                   record_for(proof, "recorded", nullptr))),
            kNotConfirmed);
  // A record that does not fit the proof fails with the record check's own sentence.
  Value other = consumed_record;
  // One flag is flipped and the state is still "consumed", so the refusal must come from the
  // record check and not from the state test.
  other["consent"]["egress_authorized"] = true;
  EXPECT_NE(error_of(LocalConsumption::acknowledge(consumption(), other)), "ok");
}

TEST_F(Consumption, RetainedStateTable) {
  // Two members are enough, because check_retained compares the digest of this value and does not
  // ask for a full consent record.
  const Value consumed = Value{{"state", "consumed"}, {"closed_at", 5}};
  const Value configuration{{"provider_id", "quillspan-local-ollama"}};
  const std::string digest = orvex_terminal_policy::canonical::digest(consumed).value();
  const Value good{{"kind", "retained_local_original"},
                   {"dispatch_authorized", false},
                   {"configuration", configuration},
                   {"consumed_digest", digest}};
  const ConsumedLocal record{.binding = world.binding, .consent = proof, .consumed = consumed};
  // Edits a copy of the good answer, so each case differs from it in the one thing its name gives.
  const auto with = [&](std::function<void(Value&)> change) {
    Value v = good;
    change(v);
    return v;
  };
  std::string upper = digest;
  // The cast matters because std::toupper is undefined for negative char values. The result spells
  // the same digest in capitals, and the table expects a refusal, so equality of the hex value is
  // not enough.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The array in the last case has four elements, as many as the good answer has members, so
  // counting alone would not refuse it. The "false" text case shows that the flag must be a real
  // boolean.
  const std::vector<std::tuple<const char*, Value, bool>> cases{
      {"as written", good, true},
      {"a fifth member", with([](Value& v) { v["note"] = nullptr; }), false},
      {"a member missing", with([](Value& v) { v.erase("kind"); }), false},
      {"other kind", with([](Value& v) { v["kind"] = "retained_remote_original"; }), false},
      {"dispatch authorized", with([](Value& v) { v["dispatch_authorized"] = true; }), false},
      {"\"false\" as text", with([](Value& v) { v["dispatch_authorized"] = "false"; }), false},
      {"other configuration",
       with([](Value& v) { v["configuration"]["provider_id"] = "other"; }), false},
      {"upper-case digest", with([&](Value& v) { v["consumed_digest"] = upper; }), false},
      {"digest not a string", with([](Value& v) { v["consumed_digest"] = 1; }), false},
      {"not an object", Value::array({1, 2, 3, 4}), false},
  };
  for (const auto& [name, answer, passes] : cases)
    EXPECT_EQ(error_of(record.check_retained(answer, configuration)),
              passes ? "ok" : std::string(kChangedAfterConsumption))
        << name;

  // Without a "consent" member the consumed value is null, whose digest is compared.
  const ConsumedLocal empty{.binding = world.binding, .consent = proof, .consumed = nullptr};
  const std::string null_digest = orvex_terminal_policy::canonical::digest(Value(nullptr)).value();
  EXPECT_EQ(error_of(empty.check_retained(
                with([&](Value& v) { v["consumed_digest"] = null_digest; }), configuration)),
            "ok");
  EXPECT_EQ(error_of(empty.check_retained(good, configuration)), kChangedAfterConsumption);
}

// The local service consumes the recorded consent and answers the retained state with a digest
// of its own making, which the checks accept.
TEST(ConsumptionService, ConsumeThenRetainedState) {
  test_support::LocalService service;
  platform::MemoryCredentialStore sessions;
  auto client = service.client(sessions);
  ASSERT_TRUE(test_support::sign_in(*client));
  const std::string origin = "http://localhost:8787";
  request_world::World w;
  const auto key = core::ed25519::KeyPair::generate().value();
  const Binding& b = w.binding;
  // The public key is registered under the device id before the signed consent is posted. The
  // service's clock is set one past the draft time, the same step record_for uses.
  service.call("POST", "/__control/consents",
               Value{{"keys", {{b.device_id, terminal_identity::public_key_text(key)}}},
                     {"now", kNow + 1}});
  const auto proof = cc::ConsentDraft::sign(cc::draft(*w.request, kNow).value(), key).value();
  const std::string consents =
      terminal_identity::Scope{b.tenant_id, b.workspace_id}.path().value() + "/providers/consents";
  // The consent has to be recorded before it can be consumed, so this post comes ahead of the
  // consumption request.
  ASSERT_TRUE(client->terminal_provider_consent(origin, consents, proof.to_json()));

  const LocalConsumption consumption{.binding = b, .ticket = w.ticket(), .consent = proof};
  const auto request = consumption.request();
  ASSERT_TRUE(request) << request.error();
  auto answer = client->terminal_json_inner(origin, request->path, 65'536, request->body);
  ASSERT_TRUE(answer) << answer.error();
  auto consumed = LocalConsumption::acknowledge(consumption, *answer);
  ASSERT_TRUE(consumed) << consumed.error();

  const auto retained = consumed->retained_request();
  ASSERT_TRUE(retained) << retained.error();
  auto state = client->terminal_json_inner(origin, retained->path, 4'096, retained->body);
  ASSERT_TRUE(state) << state.error();
  // Provider and model are read from the signed operation, so the configuration expected here is
  // the one the consent was given for.
  const Value configuration{{"provider_id", proof.intent["operation"]["provider_id"]},
                            {"model_id", proof.intent["operation"]["model_id"]}};
  EXPECT_EQ(error_of(consumed->check_retained(*state, configuration)), "ok") << state->dump();
  EXPECT_EQ(error_of(consumed->check_retained(*state, Value{{"provider_id", "other"}})),
            kChangedAfterConsumption);

  // Asking again answers the statement that a result may be delivered under the consumed
  // record as it stands.
  auto again = client->terminal_json_inner(origin, request->path, 131'072, request->body);
  ASSERT_TRUE(again) << again.error();
  // The first answer was taken by acknowledge; a repeat has its own kind and nests the same record
  // under preflight, with its digest beside it.
  EXPECT_EQ((*again)["kind"], "local_result_delivery");
  EXPECT_EQ((*again)["preflight"]["consent"], consumed->consumed);
  EXPECT_EQ((*again)["consumed_digest"],
            orvex_terminal_policy::canonical::digest(consumed->consumed).value());
}

}  // namespace
}  // namespace terminal::context_local_consumption
