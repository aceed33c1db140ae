// The policy authority of a live local send against the local hosted service: a live request
// over a real shell's output retained through the request owner and acknowledged with the
// device key, the terminal bound to the app-owned runtime as its local target, the signed
// workspace policy synchronised into the real policy cache (high-water mark in the test
// keyring), and the service's provider-policy verdict, consumption and delivery statements.
#include "assistant/ipc/live_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "assistant/ipc/assistant_fixture.h"
#include "assistant/ipc/live_ipc.h"
#include "assistant/ipc/local_setup.h"
#include "assistant/request/context_diagnosis_runtime.h"
#include "assistant/request/context_inference_review.h"
#include "assistant/request/context_local_consumption.h"
#include "assistant/request/context_provider_consent.h"
#include "core/clock.h"
#include "core/uuid.h"
#include "identity/terminal_identity.h"
#include "policy_sync/terminal_distribution.h"
#include "provider/local_setup.h"
#include "provider/registry_fetch.h"
#include "support/keyring.h"
#include "support/signer.h"

namespace {

using assistant_test::Value;
namespace fs = std::filesystem;
namespace ipc = terminal::ipc;
namespace lp = terminal::ipc::live_policy;
namespace cc = terminal::context_provider_consent;
namespace consumption = terminal::context_local_consumption;
namespace ownership = terminal::context_request_ownership;
using ownership::ReviewTicket;

// Folds success into "ok", so a test can compare the outcome of a call with one expected text, and
// a mismatch prints the actual error instead of a bare false.
std::string error_of(const core::Status& s) { return s ? "ok" : s.error(); }
// The same for calls that return a value. The value is dropped, so this is for checks where only
// the outcome matters; tests that go on to use the result keep it and assert on it first.
template <class T>
std::string error_of(const core::Result<T>& r) {
  return r ? "ok" : r.error();
}

// Real time in whole seconds. SetUp hands it to the service as its clock and `retain` dates the
// consent draft with it, so the two agree. It does not follow `policy_clock`, which replaces the
// time only for what runs through `env()`.
std::uint64_t wall_now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// ---- The policy comparison ----------------------------------------------------------------

lp::CurrentPolicy policy_of() {
  // The baseline the comparison cases start from. Both digests are present here, so a case can
  // either swap one for another text of the same length or drop it.
  lp::CurrentPolicy p;
  p.verified.state.scope = {.tenant_id = "t1", .workspace_id = "w1"};
  p.verified.state.trust_version = 2;
  p.verified.state.trust_digest = std::string(64, 'a');
  p.verified.state.revision = 5;
  p.verified.state.bundle_digest = std::string(64, 'b');
  p.verified.state.revoked_through = 1;
  p.verified.state.last_server_time = 1'000;
  // `same` refuses a policy that is not usable, so without this flag the cases expected to match
  // would fail as well.
  p.verified.usable_policy = true;
  p.verified.expires_at = 9'000;
  p.roots = {{"root-1", "r1"}};
  p.trust_keys = {{"trust-1", "k1"}};
  return p;
}

TEST(LivePolicySame, OnlyTheAuthorityOfTwoCurrentPoliciesIsCompared) {
  const lp::CurrentPolicy base = policy_of();
  // One deviation from the baseline: `change` edits a copy of it, and `same` is the verdict
  // expected in both directions.
  struct Case {
    const char* name;
    std::function<void(lp::CurrentPolicy&)> change;
    bool same;
  };
  // The first three cases must still match: a later server time is only a newer sighting of the
  // same policy, and the scope text takes no part in the comparison. From the trust version on, a
  // single differing field is enough to break the match, including a digest that only one side has
  // or one more root key.
  const std::vector<Case> cases{
      {"identical", [](lp::CurrentPolicy&) {}, true},
      {"later server time", [](auto& p) { p.verified.state.last_server_time = 2'000; }, true},
      {"other scope text", [](auto& p) { p.verified.state.scope.workspace_id = "w2"; }, true},
      {"trust version", [](auto& p) { p.verified.state.trust_version = 3; }, false},
      {"trust digest", [](auto& p) { p.verified.state.trust_digest = std::string(64, 'c'); },
       false},
      {"trust digest absent", [](auto& p) { p.verified.state.trust_digest.reset(); }, false},
      {"revision", [](auto& p) { p.verified.state.revision = 6; }, false},
      {"bundle digest", [](auto& p) { p.verified.state.bundle_digest = std::string(64, 'c'); },
       false},
      {"bundle digest absent", [](auto& p) { p.verified.state.bundle_digest.reset(); }, false},
      {"revoked through", [](auto& p) { p.verified.state.revoked_through = 2; }, false},
      {"root keys", [](auto& p) { p.roots["root-2"] = "r2"; }, false},
      {"trust keys", [](auto& p) { p.trust_keys["trust-1"] = "k2"; }, false},
      {"not current", [](auto& p) { p.verified.usable_policy = false; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the changes from adding up, so a mismatch points to the one
    // field named in the case.
    lp::CurrentPolicy changed = base;
    c.change(changed);
    EXPECT_EQ(lp::same(base, changed), c.same) << c.name;
    // The swapped order catches a comparison that inspects only one of its arguments. In the "not
    // current" case, for example, just one side is unusable, and it has to be noticed on the left
    // as well as on the right.
    EXPECT_EQ(lp::same(changed, base), c.same) << c.name << " (reversed)";
  }
  // Both absent digests are the same; a policy that is not current is not even itself.
  lp::CurrentPolicy absent = base;
  // Cleared on one side only, a digest broke the match in the cases above. Here both sides lack
  // it, and two empty optionals compare equal.
  absent.verified.state.trust_digest.reset();
  absent.verified.state.bundle_digest.reset();
  EXPECT_TRUE(lp::same(absent, absent));
  lp::CurrentPolicy stale = base;
  // Every compared field is equal here, so only the usable flag can explain the refusal.
  stale.verified.usable_policy = false;
  EXPECT_FALSE(lp::same(stale, stale));
}

TEST(LivePolicyClock, BeforeTheEpochIsNoTime) {
  // One second before the epoch has no unsigned form: cast without a check, -1 would wrap round to
  // a huge value and look like the far future. It has to come back as an error instead.
  core::FakeClock before(core::WallTime(std::chrono::seconds(-1)));
  EXPECT_EQ(error_of(lp::now(before)), lp::kClock);
  // Zero is the lowest time accepted and is a valid value, not a sign of failure.
  core::FakeClock epoch(core::WallTime(std::chrono::seconds(0)));
  EXPECT_EQ(lp::now(epoch).value(), 0u);
  // Called without a clock, `now` must still find a time. Its value changes from run to run, so
  // only success is checked.
  EXPECT_TRUE(lp::now());
}

// ---- Against the local service ------------------------------------------------------------

class LivePolicy : public assistant_test::Assistant {
 protected:
  void SetUp() override {
    // Comes before the base fixture is set up, because a sync writes the policy's high-water mark
    // to the keyring and these tests cannot work without one.
    REQUIRE_KEYRING();
    Assistant::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this check the
    // code below would go on to use a reference and a binding that may never have been filled in.
    if (HasFatalFailure()) return;
    // The common prefix of the workspace routes used below; the helpers append session, consent
    // and sync suffixes to it.
    path = reference.scope.path().value();
    // A published workspace policy on the service's clock.
    s.service->call(
        "POST", "/__control/policy",
        Value{{"now", wall_now()},
              {"tenant_id", reference.scope.tenant_id},
              {"workspace_id", reference.scope.workspace_id},
              {"publish", {{"policy_source", "permit(principal, action, resource);"}}}});
    // The workspace registry holds the app-owned runtime's profile.
    s.service->call(
        "POST", "/__control/providers",
        Value{{"registry",
               {{"providers", Value::array({terminal_provider::local_setup::profile().to_json()})},
                {"generation", 1}}}});
    // The terminal bound to the app-owned runtime, and that binding's target named in the
    // authority the service signs for its consents.
    const auto bound = s.client->terminal_json_inner(
        reference.origin, path + "/sessions/" + binding.session_id + "/local-target", 65'536,
        Value{{"schema_version", 2},
              {"device_id", binding.device_id},
              {"previous_binding_id", nullptr}});
    ASSERT_TRUE(bound) << bound.error();
    // The entry is keyed by session id. The gate test later posts a different target under the
    // same key to turn the service's verdict into a refusal.
    s.service->call("POST", "/__control/consents",
                    Value{{"targets", {{binding.session_id, (*bound)["target"]}}}});
    // The identity of the cache and high-water item this test leaves behind.
    const auto key =
        terminal_identity::existing_public_key(s.env(), reference.origin, reference.scope);
    ASSERT_TRUE(key) << key.error();
    // Kept in the fixture because TearDown needs it to remove the keyring item, and because one
    // test calls `sync` with it directly, without going through `identity`.
    public_key = key->public_key;
  }
  // Removes the high-water mark so that it does not carry over into a later run, then lets go of
  // the retained reviews before the base fixture takes its own parts down.
  void TearDown() override {
    forget_policy_high_water(public_key);
    reviews.clear();
    Assistant::TearDown();
  }

  ipc::live_ipc::Env env() {
    // Built anew on each call, so a change to `policy_clock` takes effect with the next `env()`
    // and not in one already handed out. The host, the local AI and the reviews are plain pointers
    // into the fixture, so an Env must not outlive it.
    return {.authority = s.context(),
            .app = app,
            .cancel = nullptr,
            .host = host.get(),
            .local_ai = local_ai.get(),
            .reviews = &reviews,
            .policy_clock = policy_clock};
  }

  // The terminal's output reviewed for the local profile, retained and acknowledged with the
  // device key; `consent_id` replaces the id the draft made (before signing), `record` posts
  // the consent to the service.
  void retain(std::optional<std::string> consent_id = std::nullopt, bool record = true) {
    std::optional<LiveReview> live;
    // `review_live` reports trouble through fatal assertions, which end only that helper. The
    // wrapper stops here too, before the optional is dereferenced while still empty.
    ASSERT_NO_FATAL_FAILURE(review_live(live));
    auto started = terminal::context_diagnosis_runtime::DiagnosisRuntime::start(
        binding, s.client->generation_handle(), live->reviewed.review_id,
        std::chrono::seconds(120));
    ASSERT_TRUE(started) << started.error();
    // The ticket pairs the review's id with the generation of the started operation. It has to be
    // read before the next statement, which moves both sources into the request owner.
    ticket = {live->reviewed.review_id, started->first.generation()};
    ASSERT_TRUE(reviews.retain(std::move(live->prepared), std::move(live->reviewed),
                               std::move(started->first), std::move(started->second)));

    // The acknowledgement goes through the owner in a fixed order: `begin` hands out the original,
    // `park` gives it back, and `finish` hands out what the draft is made from. The signed proof
    // is returned at the end together with that same object.
    auto original = reviews.begin_acknowledgement(binding, ticket);
    ASSERT_TRUE(original) << original.error();
    ASSERT_TRUE(reviews.park_acknowledgement(binding, ticket, std::move(*original)));
    auto signing = reviews.finish_acknowledgement(binding, ticket);
    ASSERT_TRUE(signing) << signing.error();
    auto draft = cc::draft(*signing, wall_now());
    ASSERT_TRUE(draft) << draft.error();
    if (consent_id) draft->intent["consent_id"] = *consent_id;
    const auto device =
        terminal_identity::existing_identity(s.env(), reference.origin, reference.scope);
    ASSERT_TRUE(device) << device.error();
    auto signed_proof = cc::ConsentDraft::sign(std::move(*draft), device->key);
    ASSERT_TRUE(signed_proof) << signed_proof.error();
    // The fixture's copy is what `consume` and `consent_route` read later, so both work only after
    // this point.
    proof = *signed_proof;
    // Left out for an id that cannot form a route: the owner still holds the signed consent, but
    // the service has never heard of it.
    if (record) {
      auto recorded = s.client->terminal_provider_consent(
          reference.origin, path + "/providers/consents", proof.to_json());
      ASSERT_TRUE(recorded) << recorded.error();
    }
    // The last step, after which the owner holds the signed consent and the policy checks can find
    // it under the ticket.
    ASSERT_TRUE(reviews.retain_acknowledgement(binding, ticket, std::move(*signing), proof));
  }

  // The service records the consumption of the consent, as the send's consumption post does.
  consumption::ConsumedLocal consume() {
    // The same request object forms the post and then checks the answer, so the acknowledgement is
    // tested against exactly what was sent.
    const consumption::LocalConsumption request{
        .binding = binding, .ticket = ticket, .consent = proof};
    const auto route = request.request().value();
    const auto answer = s.client->terminal_json_inner(route.origin, route.path, 65'536, route.body);
    EXPECT_TRUE(answer) << answer.error();
    // ASSERT macros cannot be used in a function that returns a value, so a failed post is
    // recorded by the EXPECT above and an empty Value goes on to be refused, rather than a missing
    // answer being dereferenced.
    auto consumed = consumption::LocalConsumption::acknowledge(request, answer.value_or(Value()));
    EXPECT_TRUE(consumed) << consumed.error();
    return consumed.value_or(consumption::ConsumedLocal{});
  }

  std::string consent_route(std::string_view suffix) {
    // Reads the id from `proof` at the time of the call, so it is valid only once `retain` has
    // filled that in.
    return path + "/providers/consents/" + proof.intent["consent_id"].get<std::string>() +
           std::string(suffix);
  }
  // The length of the service's whole request log. Taken before and after a step, it shows whether
  // that step sent anything at all, whatever the route.
  std::size_t logged() { return s.service->log().size(); }
  std::size_t cache_folders() {
    std::size_t n = 0;
    const fs::path root = fs::path(data.path()) / "policy-v1";
    // Iterating over a missing folder would throw; before the first sync has committed, no folder
    // simply counts as none.
    if (!fs::exists(root)) return 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root)) ++n;
    return n;
  }
  // The sync reply the service gives right now, as text.
  std::string sync_reply() {
    // This is a real request, so it adds to the service's log. The nonce is new on each call.
    const auto reply =
        s.client->terminal_json_inner(reference.origin, path + "/policy-distribution/sync", 1 << 20,
                                      Value{{"schema_version", 1},
                                            {"device_id", binding.device_id},
                                            {"nonce", core::new_uuid_v4()}});
    EXPECT_TRUE(reply) << reply.error();
    return reply ? reply->dump() : std::string();
  }
  // The next answer on `route` clears the session cookie: the client's account changes with it.
  void signed_out_by_next(const std::string& route, std::string body) {
    // The answer is a 200 with a JSON type, so the status gives the client no reason to stop. The
    // empty cookie value is what ends the session, and the check under test has to notice that by
    // comparing accounts.
    s.script(
        {{"method", "POST"}, {"path", route}},
        {{"status", 200},
         {"headers", Value::array({Value::array({"Content-Type", "application/json"}),
                                   Value::array({"Set-Cookie", "brindlevault_session=; Path=/"})})},
         {"body", std::move(body)}},
        true);
  }

  // JSON text mapping the root key's id to its public half in hex. As a member it is constructed
  // with the fixture, so it is in place before SetUp runs and stays until the fixture is
  // destroyed.
  terminal_distribution::ScopedRootText roots{R"({"root-1":")" +
                                              test_support::TestKey("root-1").public_hex() + "\"}"};
  std::string path;
  std::string public_key;
  ReviewTicket ticket;
  cc::ConsentProof proof;
  // Null means real time. A test puts a FakeClock here to move the policy checks to a chosen
  // second and resets it to come back.
  std::shared_ptr<core::Clock> policy_clock;
};

TEST_F(LivePolicy, DispatchConsumeAndDeliverUnderOneUnchangedPolicy) {
  retain();
  const auto check = lp::dispatch(env(), reference, binding, attachment, ticket);
  ASSERT_TRUE(check) << check.error();
  // The verdict was given before the consumption: at this point the service has only recorded the
  // consent.
  EXPECT_EQ((*check)->fetched.reply["consent"]["state"], "recorded");
  EXPECT_EQ(error_of((*check)->sources(env(), binding, ticket)), "ok");
  EXPECT_EQ(error_of((*check)->gate(env(), binding, ticket)), "ok");
  // Counted after `sources` and `gate`, so the single request is the one `dispatch` made; both
  // checks work from what it fetched.
  EXPECT_EQ(s.count(consent_route("/policy")), 1u);

  const auto consumed = consume();
  EXPECT_EQ(
      error_of((*check)->after_consume(consumed, env(), reference, binding, attachment, ticket)),
      "ok");
  // `after_consume` asks for the retained state once. The gate then passes again on the verdict
  // fetched before the consumption.
  EXPECT_EQ(s.count(consent_route("/local-retained-state")), 1u);
  EXPECT_EQ(error_of((*check)->gate(env(), binding, ticket)), "ok");

  // The delivery authority comes from the consumption route, between two syncs again.
  const auto fetched = lp::fetch(env(), reference, binding, attachment, ticket, &consumed);
  ASSERT_TRUE(fetched) << fetched.error();
  // Passing the consumption to `fetch` selects the consent's local result route instead of its
  // policy route, and the reply's kind shows which statement came back.
  EXPECT_EQ(fetched->reply["kind"], "local_result_delivery");
  EXPECT_TRUE(lp::same(fetched->policy, (*check)->fetched.policy));
  EXPECT_TRUE(fetched->target == (*check)->fetched.target);
  EXPECT_EQ(error_of(lp::delivery(env(), binding, ticket, *fetched, consumed)), "ok");
  // No policy request went out for the delivery, and every sync committed into one cache.
  EXPECT_EQ(s.count(consent_route("/policy")), 1u);
  // Several syncs have run by now, in the dispatch, after the consumption and around the delivery
  // fetch. A second folder would mean that one of them had used a different cache identity.
  EXPECT_EQ(cache_folders(), 1u);

  // The delivery statement of another consumption does not deliver this one.
  auto other = consumed;
  // A single second is enough: the statement is tied to the exact consumption, not merely to the
  // same consent. The change is made to a copy, so `consumed` still matches below.
  other.consumed["closed_at"] = other.consumed["closed_at"].get<std::uint64_t>() + 1;
  EXPECT_EQ(error_of(lp::delivery(env(), binding, ticket, *fetched, other)), lp::kPolicy);
  // Once the terminal is gone nothing passes.
  ASSERT_TRUE(host->close(binding, attachment));
  // The same two calls passed a moment ago with the same arguments, so closing the terminal is
  // what stops them. Which error comes first is left open.
  EXPECT_NE(error_of((*check)->gate(env(), binding, ticket)), "ok");
  EXPECT_NE(error_of(lp::delivery(env(), binding, ticket, *fetched, consumed)), "ok");
}

TEST_F(LivePolicy, TheGatePassesOnlyAnAllowThatOutlivesTheCurrentSecond) {
  retain();
  const auto check = lp::dispatch(env(), reference, binding, attachment, ticket);
  ASSERT_TRUE(check) << check.error();
  const std::uint64_t expires = (*check)->fetched.reply["expires_at"].get<std::uint64_t>();
  // A copy of the check itself, so removing the end from its reply leaves the original check
  // intact for the other cases.
  lp::DispatchCheck without = **check;
  without.fetched.reply["expires_at"] = nullptr;
  struct Case {
    const char* name;
    const lp::DispatchCheck* check;
    std::uint64_t second;
    bool passes;
  };
  // The end is exclusive. With an end of 1'000 the gate passes at 999 and refuses at 1'000 and
  // 1'001. The case without an end runs at 999 as well, where the dated allow passes, so only the
  // missing end can cause its refusal.
  const std::vector<Case> cases{
      {"allow, a second before its end", check->get(), expires - 1, true},
      {"allow, at its end", check->get(), expires, false},
      {"allow, after its end", check->get(), expires + 1, false},
      {"allow without an end", &without, expires - 1, false},
  };
  for (const auto& c : cases) {
    // The new clock reaches the gate through the `env()` call below. The cast is needed because
    // chrono counts in signed seconds.
    policy_clock = std::make_shared<core::FakeClock>(
        core::WallTime(std::chrono::seconds(static_cast<std::int64_t>(c.second))));
    EXPECT_EQ(error_of(c.check->gate(env(), binding, ticket)),
              c.passes ? "ok" : std::string(lp::kPolicy))
        << c.name;
  }
  // The dispatch below talks to the service again, so it has to run on real time and not on the
  // last faked second.
  policy_clock.reset();

  // "deny" is the service's answer, and the dispatch it ends holds nothing.
  s.service->call("POST", "/__control/consents",
                  Value{{"targets", {{binding.session_id, {{"revision_id", "x"}}}}}});
  EXPECT_EQ(error_of(lp::dispatch(env(), reference, binding, attachment, ticket)), lp::kPolicy);
}

TEST_F(LivePolicy, AConsentIdThatIsNoPathSegmentEndsTheFetchBeforeAnyRequest) {
  // The request owner takes any UUID form; only the canonical text may become a route.
  retain("urn:uuid:" + core::new_uuid_v4(), false);
  // Taken after `retain`, whose own setup already talks to the service.
  const std::size_t before = logged();
  EXPECT_EQ(error_of(lp::fetch(env(), reference, binding, attachment, ticket)),
            lp::kConsentUnavailable);
  EXPECT_EQ(error_of(lp::dispatch(env(), reference, binding, attachment, ticket)),
            lp::kConsentUnavailable);
  // Equal counts rule out more than the policy request: neither call got as far as reading the
  // account or syncing the policy, so the id is checked ahead of both.
  EXPECT_EQ(logged(), before);
}

TEST_F(LivePolicy, APolicyPublishedBetweenTheTwoSyncsEndsTheFetch) {
  retain();
  // The service publishes once it has answered the policy request, which falls between the two
  // syncs of one fetch: the first sees the old policy and the second the new one. The source is
  // the text SetUp published, so publishing it again counts as a change even though it permits the
  // same things.
  s.service->call(
      "POST", "/__control/consents",
      Value{{"publish_after_policy", {{"policy_source", "permit(principal, action, resource);"}}}});
  EXPECT_EQ(error_of(lp::dispatch(env(), reference, binding, attachment, ticket)),
            lp::kChangedDuringAuthorization);
  // The new policy holds throughout the next fetch.
  EXPECT_EQ(error_of(lp::dispatch(env(), reference, binding, attachment, ticket)), "ok");
}

TEST_F(LivePolicy, TrailingSlashesOfTheOriginShareOneCache) {
  retain();
  const auto key = lp::identity(env(), reference, binding);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, public_key);
  auto slashed = reference;
  // If the origin went into the cache's identity as written, this spelling would open a second
  // folder and start from an empty state. One folder at the end shows that both spellings lead to
  // the same place.
  slashed.origin += "//";
  const auto plain = lp::sync(env(), reference, binding, *key);
  ASSERT_TRUE(plain) << plain.error();
  const auto with_slashes = lp::sync(env(), slashed, binding, *key);
  ASSERT_TRUE(with_slashes) << with_slashes.error();
  EXPECT_TRUE(lp::same(*plain, *with_slashes));
  EXPECT_EQ(cache_folders(), 1u);
}

TEST_F(LivePolicy, AccountChangesEndTheChecks) {
  retain();
  // The signed-in user of the session is reassigned between the authority check and the key
  // read. That user has a device key of its own here, so only the owner comparison can tell.
  const std::string owner = binding.owner_id;
  s.service->call("POST", "/__control/live-policy",
                  Value{{"rename", {{"from", owner}, {"to", "u-other"}}}});
  // Confirms that the other user really has a key. Otherwise the refusal further down could come
  // from a missing key and would say nothing about the owner comparison.
  ASSERT_TRUE(terminal_identity::local_public_key(s.env(), reference.origin, reference.scope));
  s.service->call("POST", "/__control/live-policy",
                  Value{{"rename", {{"from", "u-other"}, {"to", owner}}}});
  // With the owner restored the check must pass again, so the next failure can be put down to the
  // delayed rename alone.
  ASSERT_EQ(error_of(lp::identity(env(), reference, binding)), "ok");
  // The rename waits for one read of the account, so the authority check still sees the owner and
  // what follows sees the other user.
  s.service->call("POST", "/__control/live-policy",
                  Value{{"rename", {{"from", owner}, {"to", "u-other"}, {"after_me_reads", 1}}}});
  EXPECT_EQ(error_of(lp::identity(env(), reference, binding)), lp::kAccountChanged);
  s.service->call("POST", "/__control/live-policy",
                  Value{{"rename", {{"from", "u-other"}, {"to", owner}}}});

  // A role that may no longer request.
  s.override({{"workspace", {{"role", "viewer"}}}});
  EXPECT_EQ(error_of(lp::identity(env(), reference, binding)), lp::kRequesterChanged);
  s.override({{"workspace", {{"role", "owner"}}}});
  // Makes sure the role is restored before the second half, which needs a working dispatch.
  ASSERT_EQ(error_of(lp::identity(env(), reference, binding)), "ok");

  // The consumption post's answer signs the client out: the delivery fetch stops there.
  const auto check = lp::dispatch(env(), reference, binding, attachment, ticket);
  ASSERT_TRUE(check) << check.error();
  const auto consumed = consume();
  signed_out_by_next(consent_route("/local-result-policy"), "{}");
  EXPECT_EQ(error_of(lp::fetch(env(), reference, binding, attachment, ticket, &consumed)),
            lp::kOriginalAccountChanged);

  // The policy sync's answer signs the client out: the sync stops before its commit.
  ASSERT_TRUE(s.sign_in());
  // The argument is evaluated before the script is installed, so `sync_reply` still gets the
  // service's genuine answer. That text is then served with the cleared cookie, which makes the
  // account change the reason to stop and not a malformed reply.
  signed_out_by_next(path + "/policy-distribution/sync", sync_reply());
  // Takes the stored key instead of calling `identity` first, so it is `sync` itself that has to
  // notice the change.
  EXPECT_EQ(error_of(lp::sync(env(), reference, binding, public_key)), lp::kIdentityChanged);
}

TEST_F(LivePolicy, AfterConsumptionAnExpiredOrChangedPolicyNeverProceeds) {
  retain();
  const auto check = lp::dispatch(env(), reference, binding, attachment, ticket);
  ASSERT_TRUE(check) << check.error();
  const auto consumed = consume();
  // The end of the policy's own validity, which is separate from the `expires_at` of the service's
  // verdict used in the gate test.
  const std::uint64_t end = (*check)->fetched.policy.verified.expires_at;
  const auto publish = [this] {
    s.service->call(
        "POST", "/__control/policy",
        Value{{"tenant_id", reference.scope.tenant_id},
              {"workspace_id", reference.scope.workspace_id},
              {"publish", {{"policy_source", "permit(principal, action, resource);"}}}});
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string_view expected;
    std::size_t retained_reads;  // how often the retained consumption state was asked for
  };
  const std::vector<Case> cases{
      {"the policy's validity ended",
       [&] {
         // The end itself is already too late: a policy that ends at 9'000 is last valid at 8'999.
         policy_clock = std::make_shared<core::FakeClock>(
             core::WallTime(std::chrono::seconds(static_cast<std::int64_t>(end))));
       },
       lp::kChangedAfterConsumption, 0},
      {"a newer policy was published", [&] { publish(); }, lp::kChangedAfterConsumption, 0},
  };
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(
        error_of((*check)->after_consume(consumed, env(), reference, binding, attachment, ticket)),
        c.expected)
        << c.name;
    // Zero reads show that the policy is checked before the retained state is asked for, so a
    // stale policy costs no further request on the consumed consent.
    EXPECT_EQ(s.count(consent_route("/local-retained-state")), c.retained_reads) << c.name;
  }

  // Nor does a new dispatch help: the consumed consent no longer passes the gate.
  policy_clock.reset();
  EXPECT_EQ(error_of(lp::dispatch(env(), reference, binding, attachment, ticket)), lp::kPolicy);
}

TEST_F(LivePolicy, APolicyPublishedWhileTheRetainedStateIsReadStopsTheDispatch) {
  retain();
  const auto check = lp::dispatch(env(), reference, binding, attachment, ticket);
  ASSERT_TRUE(check) << check.error();
  const auto consumed = consume();
  // The publication lands while the retained state is being answered, after the first policy check
  // has passed. Only a second look at the policy can catch it, which is why the error differs from
  // the one for a policy already changed when `after_consume` starts.
  s.service->call("POST", "/__control/live-policy",
                  Value{{"publish_at_retained_state",
                         {{"policy_source", "permit(principal, action, resource);"}}}});
  EXPECT_EQ(
      error_of((*check)->after_consume(consumed, env(), reference, binding, attachment, ticket)),
      lp::kChangedBeforeDispatch);
  // Proves that the state was in fact read, so the refusal came from the later check and not from
  // the earlier one.
  EXPECT_EQ(s.count(consent_route("/local-retained-state")), 1u);
}

TEST_F(LivePolicy, TheRetainedStateMustNameTheConfigurationConsentedTo) {
  retain();
  const auto check = lp::dispatch(env(), reference, binding, attachment, ticket);
  ASSERT_TRUE(check) << check.error();
  const auto consumed = consume();
  // Computed from the real consumption, so the scripted statement refers to the right one and the
  // configuration is all that differs between the cases.
  const std::string digest = cc::digest(consumed.consumed).value();
  const Value& operation = proof.intent["operation"];
  struct Case {
    const char* name;
    Value configuration;
    std::string expected;
  };
  // The first two cases each change one half of the pair and keep the other, so both halves have
  // to be compared. The last one shows that the scripted statement is otherwise acceptable.
  const std::vector<Case> cases{
      {"another provider",
       {{"provider_id", "workspace-ollama"}, {"model_id", operation["model_id"]}},
       std::string(consumption::kChangedAfterConsumption)},
      {"another model",
       {{"provider_id", operation["provider_id"]}, {"model_id", "llama3"}},
       std::string(consumption::kChangedAfterConsumption)},
      {"the one consented to",
       {{"provider_id", operation["provider_id"]}, {"model_id", operation["model_id"]}},
       "ok"},
  };
  for (const auto& c : cases) {
    // `dispatch_authorized` is false even in the case that succeeds: the statement only describes
    // what was retained and gives no permission of its own.
    const Value stated{{"kind", "retained_local_original"},
                       {"dispatch_authorized", false},
                       {"configuration", c.configuration},
                       {"consumed_digest", digest}};
    s.script({{"method", "POST"}, {"path", consent_route("/local-retained-state")}},
             {{"status", 200},
              {"headers", Value::array({Value::array({"Content-Type", "application/json"})})},
              {"body", stated.dump()}},
             true);
    // The same check is used for each case, so a refusal does not use it up and the matching
    // configuration still passes after two failures.
    EXPECT_EQ(
        error_of((*check)->after_consume(consumed, env(), reference, binding, attachment, ticket)),
        c.expected)
        << c.name;
  }
}

}  // namespace
