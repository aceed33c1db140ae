// A live review and a local target snapshot over a real shell on a real pseudo-terminal: the
// live protocol is chosen for a prepared live preview, and a snapshot taken through the live
// attachment re-checks until the terminal closes.
#include <gtest/gtest.h>

#include <ctime>

#include "assistant/context/context_fixture.h"
#include "core/uuid.h"
#include "terminal/support.h"
#include "assistant/request/context_inference_review.h"
#include "assistant/context/context_live.h"
#include "assistant/request/context_provider_policy.h"
#include "assistant/request/context_response.h"
#include "policy/boundary.h"
#include "support/signer.h"
#include "assistant/request/context_provider_consent.h"
#include "terminal/session.h"

namespace terminal {
namespace {

namespace cp = context_provider_policy;
using core::json::Value;
using terminal::test::bytes;
using terminal::test::eventually;
using terminal::test::Renderer;

std::string error_of(const auto& r) { return r ? std::string("ok") : std::string(r.error()); }

class LocalTargetTest : public ::testing::Test {
 protected:
  // The host and each binding share this counter: start() copies its current value, 0, into the
  // binding and hands the pointer to the host. The generation 1 in local_record belongs to the
  // record and is separate.
  std::shared_ptr<std::atomic<std::uint64_t>> generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  session::Host host{session::Host::Options{.live = context_live::factory()}};
  const std::string binding_id = "00000000-0000-4000-8000-000000000001";

  // Returns null after a recorded failure, so callers must assert on the result. EXPECT is used
  // because ASSERT returns without a value and cannot stand in a function that returns one.
  std::shared_ptr<session::Session> start() {
    auto env = terminal::test::test_env();
    env.emplace_back("PS1", "$ ");
    Binding b{"https://svc.example", "tenant-1",
              "workspace-1",         "owner-1",
              "00000000-0000-4000-8000-0000000000d1", core::Uuid::random_v4().to_string(),
              generation->load()};
    auto s = host.start_with_config(b, generation, 80, 24,
                                    {.program = "/bin/sh", .args = {}, .env = env, .cwd = "/"},
                                    std::nullopt, false);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? *s : nullptr;
  }

  // The two halves repeat the same ids and the same generation; with generation 2 in the target
  // alone the record is refused.
  Value local_record(const Binding& b) const {
    Value binding{{"schema_version", 2},      {"kind", "local_shell"},
                  {"tenant_id", b.tenant_id}, {"workspace_id", b.workspace_id},
                  {"binding_id", binding_id}, {"session_id", b.session_id},
                  {"device_id", b.device_id}, {"owner_id", b.owner_id},
                  {"generation", 1},          {"created_at", 1'700'000'000}};
    Value target{{"schema_version", 2},
                 {"kind", "local_shell"},
                 {"scope", {{"tenant_id", b.tenant_id}, {"workspace_id", b.workspace_id}}},
                 {"binding_id", binding_id},
                 {"generation", 1},
                 {"actor_id", b.owner_id},
                 {"device_id", b.device_id},
                 {"session_id", b.session_id},
                 {"classification", "development"}};
    return Value{{"binding", binding}, {"target", target}, {"status", "current"}};
  }
};

TEST_F(LocalTargetTest, LiveReviewUsesTheLiveProtocol) {
  auto s = start();
  ASSERT_TRUE(s);
  Renderer r;
  auto a = s->attach(false, r.sink());
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(r.wait_ready(*s, a->id));
  ASSERT_TRUE(s->write(a->id, bytes("printf 'disk full\\n'\n")));
  ASSERT_TRUE(eventually([&] {
    auto p = context_live::compile(host, s->binding(), a->id);
    // The typed command is echoed with a backslash and an n after "disk full", while the search
    // text ends in a real newline, so the echo does not match and the wait ends on the command's
    // output.
    return p && std::string(p->items[0].text).find("disk full\n") != std::string::npos;
  }));
  const Binding b = s->binding();
  auto preview = context_live::compile(host, b, a->id).value();
  auto bound = context_live::prepare(host, b, preview, context_fixture::profile());
  ASSERT_TRUE(bound) << bound.error();
  // The protocol is chosen from the prepared source, and the review must arrive at the same name
  // by itself.
  auto protocol = context_inference::source_protocol(b, *bound);
  ASSERT_TRUE(protocol) << protocol.error();
  EXPECT_EQ(protocol->name(), "orvex-openai-live-diagnosis-2");
  auto reviewed = context_inference::review(b, *bound, context_fixture::profile(), "what failed?");
  ASSERT_TRUE(reviewed) << reviewed.error();
  EXPECT_EQ(reviewed->schema_version, 4);
  EXPECT_EQ(reviewed->wire_request.protocol, "orvex-openai-live-diagnosis-2");
  EXPECT_TRUE(reviewed->check_identity());
  EXPECT_EQ(error_of(context_response::sources(b, *bound, *reviewed)), "ok");
  // The identity domain follows the version.
  auto as_saved = *reviewed;
  // The version takes part in the identity: with 3 in place of 4 and nothing else changed, the
  // computed id no longer equals the stored review_id.
  as_saved.schema_version = 3;
  EXPECT_NE(as_saved.identity().value(), reviewed->review_id);
}

TEST_F(LocalTargetTest, SnapshotRechecksUntilTheTerminalCloses) {
  auto s = start();
  ASSERT_TRUE(s);
  Renderer r;
  auto a = s->attach(false, r.sink());
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(r.wait_ready(*s, a->id));
  const Binding b = s->binding();

  auto snapshot = cp::local_target_snapshot(host, b, a->id, local_record(b));
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(error_of(snapshot->recheck(b)), "ok");
  // target() yields a variant, and std::get throws unless it holds the local kind, so this line
  // checks the kind as well as the id.
  EXPECT_EQ(std::get<orvex_terminal_policy::model::LocalTarget>(snapshot->target()).binding_id,
            binding_id);
  auto again = cp::local_target_snapshot(host, b, a->id, local_record(b)).value();
  EXPECT_EQ(again, *snapshot);
  auto elsewhere = again;
  // Changing the attachment id breaks equality and also sends recheck to an attachment the host
  // does not know, which is reported with a sentence about the attachment and not as kPolicy.
  std::get<cp::LocalTargetSnapshot>(elsewhere.snapshot).attachment_id = "other";
  EXPECT_FALSE(elsewhere == *snapshot);
  EXPECT_EQ(error_of(elsewhere.recheck(b)), "Stale terminal attachment.");

  struct Case {
    const char* name;
    std::function<void(Value&)> change;
  };
  const Case refused[] = {
      {"version 1", [](Value& v) { v["binding"]["schema_version"] = 1; }},
      {"production", [](Value& v) { v["target"]["classification"] = "production"; }},
      {"other generation", [](Value& v) { v["target"]["generation"] = 2; }},
      {"upper-case binding id",
       [](Value& v) {
         // The id is changed in both halves so that they still agree; the capital A is then the
         // one reason left for refusal.
         v["binding"]["binding_id"] = "00000000-0000-4000-8000-00000000000A";
         v["target"]["binding_id"] = "00000000-0000-4000-8000-00000000000A";
       }},
      {"extra member", [](Value& v) { v["binding"]["note"] = 1; }},
  };
  for (const auto& c : refused) {
    Value v = local_record(b);
    c.change(v);
    EXPECT_EQ(error_of(cp::local_target_snapshot(host, b, a->id, v)), cp::kPolicy) << c.name;
  }
  // The caller's binding moves from generation 0 to 1 while the terminal stays open, so a change
  // of generation alone ends the snapshot.
  Binding moved = b;
  moved.generation += 1;
  EXPECT_EQ(error_of(snapshot->recheck(moved)), cp::kPolicy);

  ASSERT_TRUE(host.close(b, a->id));
  // The test's own shared pointer is dropped as well, so it does not keep the session alive.
  // Recheck then answers kPolicy, while taking a new snapshot reports the lost session.
  s.reset();
  EXPECT_EQ(error_of(snapshot->recheck(b)), cp::kPolicy);
  EXPECT_EQ(error_of(cp::local_target_snapshot(host, b, a->id, local_record(b))),
            "Terminal session ownership is unavailable.");
}

// A live request to the owned local runtime, consumed and delivered: the delivery statement is
// checked against the signed policy, the local snapshot and the device's own evaluation.
TEST_F(LocalTargetTest, DeliveryOfALiveLocalResult) {
  namespace cc = context_provider_consent;
  namespace model = orvex_terminal_policy::model;
  namespace boundary = orvex_terminal_policy::boundary;
  auto s = start();
  ASSERT_TRUE(s);
  Renderer r;
  auto a = s->attach(false, r.sink());
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(r.wait_ready(*s, a->id));
  ASSERT_TRUE(s->write(a->id, bytes("printf 'disk full\\n'\n")));
  ASSERT_TRUE(eventually([&] {
    auto p = context_live::compile(host, s->binding(), a->id);
    return p && std::string(p->items[0].text).find("disk full\n") != std::string::npos;
  }));
  const Binding b = s->binding();
  auto profile = context_fixture::profile();
  // The provider is changed before prepare and review, since both take the profile and the signed
  // operation is drafted from their result.
  profile.profile.provider_id = "quillspan-local-ollama";
  auto preview = context_live::compile(host, b, a->id).value();
  auto bound = context_live::prepare(host, b, preview, profile).value();
  auto review = context_inference::review(b, bound, profile, "what failed?").value();
  // The counter starts at the binding's own generation, so the run begins in step with it. The
  // ticket below takes the review id and the generation of the run just started.
  auto account = std::make_shared<std::atomic<std::uint64_t>>(b.generation);
  auto started = context_diagnosis_runtime::DiagnosisRuntime::start(
      b, account, review.review_id, std::chrono::seconds(120));
  ASSERT_TRUE(started) << started.error();
  const context_request_ownership::NativeReviewedRequest request{bound, review, started->first};
  const context_request_ownership::ReviewTicket ticket{review.review_id,
                                                       started->first.generation()};

  test_support::PolicyWorld pw;
  // One reading of the real clock serves the policy reply, the consent draft, the authority and
  // the delivery, so their time windows overlap however long the later set-up takes.
  pw.now = static_cast<std::uint64_t>(std::time(nullptr));
  pw.scope = {.tenant_id = b.tenant_id, .workspace_id = b.workspace_id};
  pw.actor_id = b.owner_id;
  pw.device_id = b.device_id;
  const auto reply = pw.reply(1);
  // The policy's trust keys come from the same signer that signs the authority further down, and
  // the evaluation is given policy.trust_keys; another signer would break that link.
  const terminal_distribution::CurrentPolicy policy{
      .verified = pw.verify(pw.initial_state(), reply).value(),
      .roots = pw.roots(),
      .trust_keys = test_support::key_map({pw.signer})};
  const std::uint64_t now = pw.now;
  const auto proof = cc::ConsentDraft::sign(cc::draft(request, now).value(),
                                            core::ed25519::KeyPair::generate().value())
                         .value();
  const auto target = cp::local_target_snapshot(host, b, a->id, local_record(b)).value();

  const Value& op = proof.intent["operation"];
  const auto bundle = pw.bundle(1);
  // The authority is built by hand in place of the one a service would sign. Its provider rule and
  // consent digests are taken from the signed proof, so they match the operation exactly, and its
  // revision 1 is the lowest that trust below accepts.
  const model::Authority authority{
      .schema = bundle.schema,
      .evaluator = bundle.evaluator,
      .normalization_version = bundle.normalization_version,
      .scope = pw.scope,
      .actor_id = b.owner_id,
      .device_id = b.device_id,
      .membership_expires_at = now + 86'400,
      .device_status = "active",
      .issued_at = now,
      .expires_at = now + 60,
      .policy_revision = 1,
      .policy_source = bundle.policy_source,
      .target = target.target(),
      .adapter = std::nullopt,
      .providers = {model::ProviderRule{.provider_id = op["provider_id"],
                                        .model_id = op["model_id"],
                                        .endpoint = op["endpoint"],
                                        .upstream = op["upstream"],
                                        .redirects = {},
                                        .classifications = {"restricted"}}},
      .consent = model::Consent{.operation_digest = cc::digest(op).value(),
                                .redacted_content_digest = proof.intent["payload_digest"],
                                .expires_at = proof.intent["expires_at"]}};
  const auto envelope = pw.signer.sign(boundary::kAuthorityDomain, authority);
  const Value request_json{{"schema_version", 1}, {"operation", op}, {"prior_digest", nullptr}};
  const model::Trust trust{.scope = pw.scope,
                           .actor_id = b.owner_id,
                           .device_id = b.device_id,
                           .now = now,
                           .minimum_policy_revision = 1,
                           .authority_keys = policy.trust_keys};
  // The evaluation is run here to produce a true receipt for the preflight. If it did not allow,
  // the accepted delivery below could not be expected, so the test stops there with the receipt
  // printed.
  const auto receipt =
      boundary::evaluate(trust, envelope, model::Request::read(request_json).value());
  ASSERT_EQ(receipt.application_decision, "Allow") << receipt.to_json().dump();

  // This is the record as it stands after consumption: state "consumed", a closing time, and both
  // flags false. It is used twice, inside the preflight and as the separate record the device
  // holds.
  Value consumed = Value::object();
  consumed["intent"] = proof.intent;
  consumed["intent_digest"] = cc::digest(proof.intent).value();
  consumed["operation_digest"] = cc::digest(op).value();
  consumed["state"] = "consumed";
  consumed["recorded_at"] = now;
  consumed["closed_at"] = now;
  consumed["egress_authorized"] = false;
  consumed["upstream_verified"] = false;
  Value preflight{{"consent", consumed},
                  {"request", request_json},
                  {"authority", envelope.to_json()},
                  {"trust", reply.trust.to_json()},
                  {"receipt", receipt.to_json()},
                  {"configuration", {{"version", 1}, {"digest", std::string(64, 'c')}}},
                  {"expires_at", now + 60},
                  {"egress_authorized", false},
                  {"upstream_verified", false}};
  // consumed_digest must be taken after the record is complete, since a later change to consumed
  // would give another digest.
  Value delivery{{"kind", "local_result_delivery"},
                 {"preflight", preflight},
                 {"consumed_digest", cc::digest(consumed).value()}};
  // The statement and the held record are separate arguments, so a case can damage one and leave
  // the other as it was.
  auto deliver = [&](const Value& d, const Value& record) {
    return error_of(
        cp::checked_delivery(request, proof, ticket, policy, target, now, record, d));
  };
  EXPECT_EQ(deliver(delivery, consumed), "ok");
  auto fourth = delivery;
  fourth["note"] = 1;
  EXPECT_EQ(deliver(fourth, consumed), cp::kPolicy);
  auto other_digest = delivery;
  // This is a well-formed digest, but of the intent, so it fails by value and not by shape.
  other_digest["consumed_digest"] = cc::digest(proof.intent).value();
  EXPECT_EQ(deliver(other_digest, consumed), cp::kPolicy);
  auto recorded = consumed;
  recorded["state"] = "recorded";
  recorded["closed_at"] = nullptr;
  EXPECT_EQ(deliver(delivery, recorded), cp::kPolicy);
  // The terminal closes: the local snapshot no longer holds.
  ASSERT_TRUE(host.close(b, a->id));
  s.reset();
  // The arguments are the ones that passed above; the closed terminal is the single difference.
  EXPECT_EQ(deliver(delivery, consumed), cp::kPolicy);
}

}  // namespace
}  // namespace terminal
