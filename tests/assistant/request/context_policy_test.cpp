// The provider policy gate: remote and local target snapshots, the preflight's deny and allow
// paths against a signed workspace policy, a signed authority and the device's own boundary
// evaluation, and the delivery statement of a live result.
#include <gtest/gtest.h>

#include <functional>

#include "assistant/context/context_fixture.h"
#include "assistant/request/context_provider_policy.h"
#include "assistant/request/request_world.h"
#include "core/json.h"
#include "policy/boundary.h"
#include "policy/canonical.h"
#include "support/signer.h"

namespace terminal {
namespace {

namespace cp = context_provider_policy;
namespace cc = context_provider_consent;
namespace model = orvex_terminal_policy::model;
namespace boundary = orvex_terminal_policy::boundary;
using core::json::Value;

// Folds a result into one string, "ok" for success or the refusal sentence, so an acceptance and a
// refusal are both a single EXPECT_EQ and a failing test prints the sentence it got.
std::string error_of(const auto& r) { return r ? std::string("ok") : std::string(r.error()); }

// The policy refusals tested here answer this one sentence, so the text does not tell which check
// refused. That is why the tables start from an accepted value and change one thing per row.
const std::string kPolicy(cp::kPolicy);
// Stands both as the binding's binding_id and as the target's revision_id in the remote record;
// the two have to agree.
const std::string kBindingId = "00000000-0000-4000-8000-000000000001";
// The accepted revision, kept different from the binding id so that a row can put it in the
// target's revision_id and see it refused.
const std::string kRevision = "00000000-0000-4000-8000-000000000002";

// Tenant, workspace, owner and device are repeated by PolicyFixture in its policy world, so a
// change here has to be made there too. Generation 3 differs from the record's own generation 1 on
// purpose of the baseline: the two numbers are independent.
Binding policy_binding() {
  return Binding{.origin = "https://service.example",
                 .tenant_id = "tenant-a",
                 .workspace_id = "workspace-1",
                 .owner_id = "user-1",
                 .device_id = "00000000-0000-4000-8000-0000000000d1",
                 .session_id = "00000000-0000-4000-8000-0000000000a1",
                 .generation = 3};
}

// Builds a record that target_snapshot accepts for the binding given. Identity comes from the
// argument, while ids, asset and endpoint are fixed, so a row that edits one member leaves the
// rest matching.
Value remote_record(const Binding& b) {
  Value binding{{"schema_version", 1},
                {"tenant_id", b.tenant_id},
                {"workspace_id", b.workspace_id},
                {"binding_id", kBindingId},
                {"session_id", b.session_id},
                {"device_id", b.device_id},
                {"owner_id", b.owner_id},
                {"generation", 1},
                {"accepted_revision_id", kRevision},
                {"asset_id", "asset-1"},
                {"endpoint", "https://cluster.example.test/"},
                {"created_at", 1'700'000'000}};
  // The asset and the endpoint appear here as well as in the binding. A mutation that changes just
  // one side would be refused for the disagreement and not for the value under test.
  Value target{{"scope", {{"tenant_id", b.tenant_id}, {"workspace_id", b.workspace_id}}},
               {"revision_id", kBindingId},
               {"asset_id", "asset-1"},
               {"endpoint", "https://cluster.example.test/"},
               {"accepted", true},
               {"classification", "development"}};
  // Exactly these three members are allowed; the "extra member" row adds a fourth and is refused.
  return Value{{"binding", binding}, {"target", target}, {"status", "current"}};
}

TEST(TargetSnapshot, RemoteRecordTable) {
  const Binding b = policy_binding();
  // The unchanged record has to pass first. If it were refused, each row below would pass for the
  // wrong reason.
  ASSERT_EQ(error_of(cp::target_snapshot(b, remote_record(b))), "ok");
  struct Case {
    const char* name;
    std::function<void(Value&)> change;
  };
  // Returns a mutation that writes the same text on both sides, so only the form of the URL can be
  // at fault. The text is captured by value because the returned function outlives this call.
  auto endpoint = [](std::string text) {
    return [text](Value& v) {
      v["binding"]["endpoint"] = text;
      v["target"]["endpoint"] = text;
    };
  };
  const Case refused[] = {
      {"query", endpoint("https://cluster.example.test/?a=1")},
      {"fragment", endpoint("https://cluster.example.test/#x")},
      {"user", endpoint("https://u@cluster.example.test/")},
      {"password", endpoint("https://u:p@cluster.example.test/")},
      {"space", endpoint("https://cluster.example.test/a b")},
      {"backslash", endpoint("https://cluster.example.test/a\\b")},
      {"upper-case host", endpoint("https://Cluster.example.test/")},
      {"upper-case scheme", endpoint("HTTPS://cluster.example.test/")},
      {"no path", endpoint("https://cluster.example.test")},
      {"http", endpoint("http://cluster.example.test/")},
      {"513 bytes", endpoint("https://cluster.example.test/" + std::string(484, 'a'))},
      {"upper-case binding id",
       [](Value& v) {
         // Both ids get the upper-case letter so that they still equal each other and the letter
         // case is the one thing wrong.
         v["binding"]["binding_id"] = "00000000-0000-4000-8000-00000000000A";
         v["target"]["revision_id"] = "00000000-0000-4000-8000-00000000000A";
       }},
      {"revision is the accepted one",
       [](Value& v) { v["target"]["revision_id"] = kRevision; }},
      {"staging", [](Value& v) { v["target"]["classification"] = "staging"; }},
      {"not accepted", [](Value& v) { v["target"]["accepted"] = false; }},
      {"extra member", [](Value& v) { v["note"] = 1; }},
      {"other owner", [](Value& v) { v["binding"]["owner_id"] = "user-2"; }},
      {"generation 0", [](Value& v) { v["binding"]["generation"] = 0; }},
      {"status", [](Value& v) { v["status"] = "stale"; }},
      {"schema 2", [](Value& v) { v["binding"]["schema_version"] = 2; }},
      {"empty asset",
       [](Value& v) {
         // Emptied on both sides for the same reason: the two assets still agree, so the empty
         // value itself is refused.
         v["binding"]["asset_id"] = "";
         v["target"]["asset_id"] = "";
       }},
  };
  for (const auto& c : refused) {
    // A new record for each row, since the change edits it in place and would otherwise carry over
    // into the next row.
    Value v = remote_record(b);
    c.change(v);
    EXPECT_EQ(error_of(cp::target_snapshot(b, v)), kPolicy) << c.name;
  }
  // 512 bytes is the bound; the positional form reads too.
  Value at_bound = remote_record(b);
  // The helper's mutation is built and applied in one step. 29 + 483 gives exactly 512 bytes.
  endpoint("https://cluster.example.test/" + std::string(483, 'a'))(at_bound);
  EXPECT_EQ(error_of(cp::target_snapshot(b, at_bound)), "ok");
  Value positional = remote_record(b);
  // The order in the array is binding, target, status, the same as the named members of the object
  // form.
  EXPECT_EQ(error_of(cp::target_snapshot(
                b, Value::array({positional["binding"], positional["target"], "current"}))),
            "ok");
  // Another account generation of the same session still fits a remote record; the recheck
  // writes the snapshot back and reads it again.
  auto snapshot = cp::target_snapshot(b, remote_record(b)).value();
  EXPECT_EQ(error_of(snapshot.recheck(b)), "ok");
  // Only the session differs from the binding that made the snapshot, so the refusal below comes
  // from the session alone.
  Binding other = b;
  other.session_id = "00000000-0000-4000-8000-0000000000a2";
  EXPECT_EQ(error_of(snapshot.recheck(other)), kPolicy);
}

// ---- Preflight ----------------------------------------------------------------------------

// A retained request, its signed consent, a verified workspace policy and a remote target, all
// at the policy world's `now`.
struct PolicyFixture {
  // Order matters here. The policy world gets the binding's scope, actor and device before it is
  // asked for a reply, the reply is verified into the device's policy, and the proof and target
  // follow from the request and its binding. A gtest ASSERT cannot be used in a constructor, hence
  // the EXPECT.
  PolicyFixture() : world(context_fixture::profile(), policy_binding()) {
    pw.scope = {.tenant_id = "tenant-a", .workspace_id = "workspace-1"};
    pw.actor_id = "user-1";
    pw.device_id = policy_binding().device_id;
    reply = pw.reply(1);
    auto verified = pw.verify(pw.initial_state(), reply);
    EXPECT_TRUE(verified.has_value());
    // The trusted key map holds the policy world's signer, the same one that allow() signs
    // authorities with. With another key there, the allow path would end at the signature.
    policy = terminal_distribution::CurrentPolicy{
        .verified = *verified, .roots = pw.roots(), .trust_keys = test_support::key_map({pw.signer})};
    // The signing key is made for this one proof and not kept; later code reads the signed intent,
    // not the key.
    proof = cc::ConsentDraft::sign(cc::draft(*world.request, now()).value(),
                                   core::ed25519::KeyPair::generate().value())
                .value();
    target = cp::target_snapshot(world.binding, remote_record(world.binding)).value();
  }

  // The one time source of the fixture. Consent, authority, receipt and check all use it, so the
  // expiry arithmetic in the tests is exact to the second.
  std::uint64_t now() const { return pw.now; }
  // Read back from the signed intent, so the authority's consent carries the same expiry; the
  // "consent expiry" row moves it by one second and is refused.
  std::uint64_t consent_expiry() const { return proof.intent["expires_at"].get<std::uint64_t>(); }
  // Used both for the receipt's evaluation and as the document's request member, so the two
  // describe the same operation unless a row changes one.
  Value request_json() const {
    return Value{{"schema_version", 1}, {"operation", proof.intent["operation"]},
                 {"prior_digest", nullptr}};
  }

  // The argument is the authority's expiry in seconds; everything else is the value the device
  // expects. Provider, model, endpoint and upstream are copied from the signed operation, and the
  // consent digests are taken from the same proof, so an unchanged authority matches on all of
  // them.
  model::Authority authority(std::uint64_t x) const {
    // Revision 1 here has to go with pw.reply(1) in the constructor and with policy_revision 1
    // below.
    const auto bundle = pw.bundle(1);
    const Value& op = proof.intent["operation"];
    return model::Authority{
        .schema = bundle.schema,
        .evaluator = bundle.evaluator,
        .normalization_version = bundle.normalization_version,
        .scope = pw.scope,
        .actor_id = pw.actor_id,
        .device_id = pw.device_id,
        .membership_expires_at = now() + 86'400,
        .device_status = "active",
        .issued_at = now(),
        .expires_at = x,
        .policy_revision = 1,
        .policy_source = bundle.policy_source,
        .target = std::get<cp::RemoteTargetSnapshot>(target.snapshot).target,
        .adapter = std::nullopt,
        .providers = {model::ProviderRule{.provider_id = op["provider_id"],
                                          .model_id = op["model_id"],
                                          .endpoint = op["endpoint"],
                                          .upstream = op["upstream"],
                                          .redirects = {},
                                          .classifications = {"restricted"}}},
        .consent = model::Consent{.operation_digest = cc::digest(op).value(),
                                  .redacted_content_digest = proof.intent["payload_digest"],
                                  .expires_at = consent_expiry()}};
  }

  // A preflight for `a`. The service's receipt is the evaluation of the unchanged authority, so
  // a changed one is caught by the device's own checks, not by a service that said no.
  Value allow(const model::Authority& a) const {
    // The changed authority gets a valid signature, so a row that edits it is not refused merely
    // for a broken one.
    const auto envelope = pw.signer.sign(boundary::kAuthorityDomain, a);
    // Shares only the expiry with the changed authority by way of the argument; its other fields
    // are the expected ones, and the receipt is evaluated from it.
    const auto honest = pw.signer.sign(boundary::kAuthorityDomain, authority(a.expires_at));
    // Actor and device come from the account binding and not from the authority. The "actor" row
    // therefore leaves this side on user-1 while the signed authority says user-2.
    const model::Trust trust{.scope = a.scope,
                             .actor_id = world.binding.owner_id,
                             .device_id = world.binding.device_id,
                             .now = now(),
                             .minimum_policy_revision = 1,
                             .authority_keys = policy.trust_keys};
    const auto request = model::Request::read(request_json()).value();
    const auto receipt = boundary::evaluate(trust, honest, request);
    // The consent as it stands before a send: recorded, not closed, with digests of both the whole
    // intent and its operation.
    Value consent = Value::object();
    consent["intent"] = proof.intent;
    consent["intent_digest"] = cc::digest(proof.intent).value();
    consent["operation_digest"] = cc::digest(proof.intent["operation"]).value();
    consent["state"] = "recorded";
    consent["recorded_at"] = now();
    consent["closed_at"] = nullptr;
    consent["egress_authorized"] = false;
    consent["upstream_verified"] = false;
    // The document has nine members, and the check wants neither more nor fewer. Envelope and
    // receipt are put side by side here although a changed authority makes them disagree.
    Value out = Value::object();
    out["consent"] = consent;
    out["request"] = request_json();
    out["authority"] = envelope.to_json();
    out["trust"] = reply.trust.to_json();
    out["receipt"] = receipt.to_json();
    out["configuration"] = Value{{"version", 1}, {"digest", std::string(64, 'c')}};
    // Repeats the authority's own expiry, so changing the lifetime through authority(x) keeps the
    // document consistent.
    out["expires_at"] = a.expires_at;
    out["egress_authorized"] = false;
    out["upstream_verified"] = false;
    return out;
  }
  // Sixty seconds is the longest lifetime the tests see accepted; 61 is refused.
  Value allow() const { return allow(authority(now() + 60)); }

  // A denial still has all nine members. The parts that would prove a permission are present as
  // null, because a missing member is refused.
  Value deny() const {
    Value out = Value::object();
    for (const char* key : {"consent", "request", "authority", "trust"}) out[key] = nullptr;
    out["receipt"] = boundary::Receipt::deny("default_deny").to_json();
    out["receipt"]["evaluator"] = "cedar-4.12.0";
    out["receipt"]["schema"] = "orvex-boundary-1";
    out["configuration"] = nullptr;
    out["expires_at"] = nullptr;
    out["egress_authorized"] = false;
    out["upstream_verified"] = false;
    return out;
  }

  // Runs the state check with the fixture's request, proof, policy, target and time, so a test
  // varies only the document, the expected consent state or the ticket. Without a ticket the
  // request's own one is used.
  core::Result<cp::PolicyOutcome> check(Value preflight, std::string_view expected = "recorded",
                                        std::optional<context_request_ownership::ReviewTicket>
                                            ticket = std::nullopt) const {
    return cp::checked_state(*world.request, proof, ticket.value_or(world.ticket()), policy,
                             target, now(), std::move(preflight), expected);
  }

  request_world::World world;
  test_support::PolicyWorld pw;
  // Kept after verification because allow() puts its signed trust document into the preflight.
  test_support::PolicyWorld::Reply reply;
  terminal_distribution::CurrentPolicy policy;
  cc::ConsentProof proof;
  cp::TargetSnapshot target;
};

// A well-formed denial is a valid outcome with state "deny", not an error. The errors are for
// documents that are malformed or contradict themselves.
TEST(ProviderPolicy, DenyPathAndTicket) {
  PolicyFixture f;
  auto deny = f.check(f.deny());
  ASSERT_TRUE(deny) << deny.error();
  // Compared as text, so the order of the members and the explicit null expiry are part of what is
  // held fixed.
  EXPECT_EQ(core::json::write(deny->to_json()),
            R"({"review_id":")" + f.world.ticket().review_id + R"(","generation":)" +
                std::to_string(f.world.ticket().generation) + R"(,"consent_id":")" +
                f.proof.intent["consent_id"].get<std::string>() +
                R"(","state":"deny","expires_at":null,"egress_authorized":false,)"
                R"("upstream_verified":false})");
  // The outcome can be read but not used: the step that demands a permission refuses it.
  EXPECT_EQ(error_of(cp::PolicyOutcome::require_allow(*deny, f.now())), kPolicy);

  // A denial has nothing that could expire, so even an expiry in the future makes the document
  // contradictory.
  auto with_expiry = f.deny();
  with_expiry["expires_at"] = f.now() + 10;
  EXPECT_EQ(error_of(f.check(with_expiry)), kPolicy);
  auto tenth = f.deny();
  tenth["note"] = 1;
  EXPECT_EQ(error_of(f.check(tenth)), kPolicy);
  // An absent member is not the same as a null one; with eight members the document is refused.
  auto missing = f.deny();
  missing.erase("configuration");
  EXPECT_EQ(error_of(f.check(missing)), kPolicy);
  // Turns the receipt's decision around without supplying the consent, authority and trust an
  // allow needs.
  auto allowing = f.deny();
  allowing["receipt"]["application_decision"] = "Allow";
  EXPECT_EQ(error_of(f.check(allowing)), kPolicy);

  // Three malformed tickets: an upper-case character in an id of the right length, generation 0,
  // and generation 2^53, one past the largest accepted. They answer the ticket's sentence even
  // though the document is fine.
  for (auto ticket : {context_request_ownership::ReviewTicket{
                          std::string(63, 'a') + "A", f.world.ticket().generation},
                      context_request_ownership::ReviewTicket{f.world.ticket().review_id, 0},
                      context_request_ownership::ReviewTicket{f.world.ticket().review_id,
                                                              9'007'199'254'740'992ull}})
    EXPECT_EQ(error_of(f.check(f.deny(), "recorded", ticket)), "Local request ticket invalid.");
  // Swaps the first character for another lower-case hex digit, so the ticket is well formed and
  // fails on identity, with a sentence of its own.
  auto other = f.world.ticket();
  other.review_id[0] = other.review_id[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(error_of(f.check(f.deny(), "recorded", other)),
            "Local request review identity changed.");
}

TEST(ProviderPolicy, SizeBound) {
  PolicyFixture f;
  // The compact text of the document may be 131,072 bytes, not one more.
  auto sized = [&](std::size_t total) {
    // Measures the document with an empty code, then fills the difference. Each 'x' is one byte in
    // the JSON text and needs no escape, so the total is exact; the EXPECT inside confirms it.
    Value v = f.deny();
    v["receipt"]["code"] = "";
    const std::size_t base = core::json::write(v).size();
    v["receipt"]["code"] = std::string(total - base, 'x');
    EXPECT_EQ(core::json::write(v).size(), total);
    return v;
  };
  // The deny path needs the receipt's own members only; a long code is still a deny.
  EXPECT_EQ(error_of(f.check(sized(131'072))), "ok");
  // 131,072 is 128 × 1024. One more byte is refused, although the document is otherwise the one
  // just accepted.
  EXPECT_EQ(error_of(f.check(sized(131'073))), kPolicy);
}

// Goes from the outside in: the accepted baseline, the time bounds, changes to the finished
// document, then changes made to the authority before it is signed.
TEST(ProviderPolicy, AllowPathAndOneMutationPerCheck) {
  PolicyFixture f;
  auto allowed = f.check(f.allow());
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ(allowed->state, "allow");
  EXPECT_EQ(allowed->expires_at, f.now() + 60);
  EXPECT_EQ(error_of(cp::PolicyOutcome::require_allow(*allowed, f.now())), "ok");
  // The expiry is exclusive: at the very second now + 60 the permission is already gone.
  EXPECT_EQ(error_of(cp::PolicyOutcome::require_allow(*allowed, f.now() + 60)), kPolicy);

  // The document is sound, but its consent is "recorded" while the caller expects "consumed".
  EXPECT_EQ(error_of(f.check(f.allow(), "consumed")), kPolicy);
  // The lifetime is bounded at both ends. 61 seconds is too long and 0 is already expired, while
  // 60 above and 30 below are accepted.
  EXPECT_EQ(error_of(f.check(f.allow(f.authority(f.now() + 61)))), kPolicy);
  EXPECT_EQ(error_of(f.check(f.allow(f.authority(f.now())))), kPolicy);
  EXPECT_EQ(error_of(f.check(f.allow(f.authority(f.now() + 30)))), "ok");

  using Mutation = std::function<void(Value&)>;
  using AuthorityMutation = std::function<void(model::Authority&)>;
  // These edits are made after signing, so they touch the unsigned parts, or break a signature
  // without breaking its form.
  const std::vector<std::pair<const char*, Mutation>> document = {
      {"egress", [](Value& v) { v["egress_authorized"] = true; }},
      {"upstream", [](Value& v) { v["upstream_verified"] = true; }},
      {"fallback", [](Value& v) { v["receipt"]["fallback_authorized"] = true; }},
      {"no configuration", [](Value& v) { v["configuration"] = nullptr; }},
      {"configuration version 0", [](Value& v) { v["configuration"]["version"] = 0; }},
      {"configuration digest", [](Value& v) { v["configuration"]["digest"] = "C"; }},
      {"no trust", [](Value& v) { v["trust"] = nullptr; }},
      {"trust signature",
       [](Value& v) {
         // Replaces one hex digit by another, so the signature keeps its length and alphabet and
         // fails only when it is verified.
         std::string s = v["trust"]["signature"];
         s[0] = s[0] == '0' ? '1' : '0';
         v["trust"]["signature"] = s;
       }},
      {"authority signature",
       [](Value& v) {
         std::string s = v["authority"]["signature"];
         s[0] = s[0] == '0' ? '1' : '0';
         v["authority"]["signature"] = s;
       }},
      {"obligations reordered",
       [](Value& v) {
         // Obligations are held to one sequence. Comparing them as a set would let this row
         // through.
         v["receipt"]["obligations"] =
             Value::array({"final_redaction", "explicit_consent", "no_fallback"});
       }},
      {"risk none", [](Value& v) { v["receipt"]["risk"] = "none"; }},
      {"service deny", [](Value& v) { v["receipt"]["code"] = "default_deny"; }},
      {"request differs",
       [](Value& v) { v["request"]["operation"]["redacted_content_digest"] = std::string(64, '0'); }},
      {"consent consumed", [](Value& v) {
         // State and closing time are changed together so the consent stays coherent. The same
         // shape passes in DeliveryStatement, where "consumed" is the expected state.
         v["consent"]["state"] = "consumed";
         v["consent"]["closed_at"] = v["consent"]["recorded_at"];
       }},
  };
  for (const auto& [name, change] : document) {
    Value v = f.allow();
    change(v);
    EXPECT_EQ(error_of(f.check(v)), kPolicy) << name;
  }
  // These edits are made before signing, so the signature is good and the device's own comparison
  // has to refuse. Some are one second off: issued_at becomes now + 1, and membership ends at now
  // + 59 while the authority runs to now + 60.
  const std::vector<std::pair<const char*, AuthorityMutation>> signed_fields = {
      {"two restricted", [](auto& a) { a.providers[0].classifications = {"restricted", "restricted"}; }},
      {"public only", [](auto& a) { a.providers[0].classifications = {"public"}; }},
      {"five classes",
       [](auto& a) {
         // The needed class "restricted" is among the five, yet the rule is refused: covering the
         // class is not enough.
         a.providers[0].classifications = {"public", "internal", "restricted", "confidential",
                                           "secret"};
       }},
      {"redirect", [](auto& a) { a.providers[0].redirects = {"https://x.example.test/"}; }},
      {"other model", [](auto& a) { a.providers[0].model_id = "other"; }},
      {"two rules", [](auto& a) { a.providers.push_back(a.providers[0]); }},
      {"consent expiry", [](auto& a) { a.consent->expires_at -= 1; }},
      {"content digest", [](auto& a) { a.consent->redacted_content_digest = std::string(64, 'e'); }},
      {"no consent", [](auto& a) { a.consent.reset(); }},
      {"actor", [](auto& a) { a.actor_id = "user-2"; }},
      {"revision", [](auto& a) { a.policy_revision = 2; }},
      {"policy source", [](auto& a) { a.policy_source = "permit(principal, action, resource); "; }},
      {"issued later", [](auto& a) { a.issued_at += 1; }},
      {"membership", [](auto& a) { a.membership_expires_at = a.expires_at - 1; }},
      {"local target",
       [](auto& a) {
         // The fixture's snapshot is a remote target, so an authority for a local shell speaks of
         // something else than what was selected.
         a.target = model::LocalTarget{.schema_version = 2, .kind = "local_shell"};
       }},
  };
  for (const auto& [name, change] : signed_fields) {
    // A new authority per row; allow() then evaluates the receipt from the unchanged fields with
    // the same expiry.
    auto a = f.authority(f.now() + 60);
    change(a);
    EXPECT_EQ(error_of(f.check(f.allow(a))), kPolicy) << name;
  }
}

TEST(ProviderPolicy, DeliveryStatement) {
  PolicyFixture f;
  // Takes the recorded consent out of an allow document and closes it at the same second it was
  // recorded.
  Value consumed = f.allow()["consent"];
  consumed["state"] = "consumed";
  consumed["closed_at"] = f.now();
  Value preflight = f.allow();
  preflight["consent"] = consumed;
  // The digest is taken over the same consent that the preflight holds, so the statement is
  // consistent in itself and the refusal below does not come from a mismatch between them.
  const Value delivery{{"kind", "local_result_delivery"},
                       {"preflight", preflight},
                       {"consumed_digest", cc::digest(consumed).value()}};
  // A saved-context request is not a live one: refused before the document is read.
  EXPECT_EQ(error_of(cp::checked_delivery(*f.world.request, f.proof, f.world.ticket(), f.policy,
                                          f.target, f.now(), consumed, delivery)),
            kPolicy);
  // The consumed state itself is accepted by the state check.
  EXPECT_EQ(error_of(f.check(preflight, "consumed")), "ok");
  // The same document is refused once the caller expects "recorded", so a consent already used up
  // cannot pass as a new one.
  EXPECT_EQ(error_of(f.check(preflight, "recorded")), kPolicy);
}

}  // namespace
}  // namespace terminal
