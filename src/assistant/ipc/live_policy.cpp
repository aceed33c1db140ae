/*
 * Decides whether a live local request may be sent and its answer delivered, by combining
 * hosted-service replies with checks of the live session. Network steps gather a policy, a target
 * and a reply into a `Fetched`; the later tests under the request owner's lock read that record
 * and never go to the network. `dispatch` wraps a record that passed the gate, `after_consume`
 * repeats the network checks against it once consumption is recorded, and `delivery` judges a
 * record fetched with that consumption. A failing step ends the call at once through `QS_TRY`, so
 * the order of the steps decides which sentence the user sees.
 */
#include "assistant/ipc/live_policy.h"

#include <atomic>
#include <utility>

#include "assistant/context/context_live.h"
#include "assistant/request/context_provider_consent.h"
#include "assistant/request/context_request_ownership.h"
#include "desktop/desktop_api_checks.h"
#include "identity/terminal_identity.h"
#include "provider/registry_fetch.h"
#include "terminal_ipc/authority.h"

namespace terminal::ipc::live_policy {
namespace {

using Json = core::json::Value;
namespace ownership = context_request_ownership;
namespace consent = context_provider_consent;
namespace policy = context_provider_policy;
namespace consumption = context_local_consumption;
using ownership::NativeReviewedRequest;
using terminal_provider::SelectedProfile;

// For functions that answer a plain status; those that answer a value call `core::fail` directly.
core::Status fail(std::string_view sentence) { return core::fail(std::string(sentence)); }

// With `policy_clock` set, expiry checks follow that clock and never mix it with system time.
// Either way a time before the epoch fails with kClock.
core::Result<std::uint64_t> clock_now(const live_ipc::Env& env) {
  return env.policy_clock ? now(*env.policy_clock) : now();
}

// The owners every closure runs under.
core::Status owners(const live_ipc::Env& env) {
  // The two pointers have different sentences, and a missing request owner is reported first when
  // both are null.
  if (env.reviews == nullptr) return fail(ownership::kOwnerUnavailable);
  if (env.host == nullptr) return fail(live_ipc::kOwnersUnavailable);
  return {};
}

// Dereferences `env.host` without a test, so callers run `owners` first. It is called from inside
// `with_original`, while the retained request it reads is held by the owner.
core::Status live_recheck(const live_ipc::Env& env, const Binding& binding,
                          const NativeReviewedRequest& retained) {
  QS_TRY(context_live::recheck(*env.host, binding, retained.preview));
  return {};
}

// `current` the same policy as `reference` (and `targets_equal`) and still valid at the clock's
// second: strictly before its validity end. A clock failure keeps its own sentence; anything
// else is `changed`.
core::Status still_valid(const live_ipc::Env& env, const CurrentPolicy& reference,
                         const CurrentPolicy& current, std::string_view changed,
                         bool targets_equal = true) {
  // Compared before the clock is read, so a changed policy is reported as changed even when the
  // clock would fail too.
  if (!same(reference, current) || !targets_equal) return fail(changed);
  const std::uint64_t second = QS_TRY(clock_now(env));
  // The end is taken from `current`, because `same` does not compare validity ends: a policy
  // reissued with a later end still matches. With expires_at 1000, second 999 passes and second
  // 1000 is refused.
  if (second >= current.verified.expires_at) return fail(changed);
  return {};
}

// The gate's decision under the owner's lock: the live sources, then the fetched reply
// evaluated at the current second; only an "allow" that outlives the second read passes.
core::Status gate_locked(const live_ipc::Env& env, const Binding& binding,
                         const ReviewTicket& ticket, const Fetched& fetched) {
  // Must come before `with_original`, since both the call itself and the closure's `live_recheck`
  // dereference these pointers.
  QS_TRY(owners(env));
  return env.reviews->with_original(
      binding, ticket,
      [&](const NativeReviewedRequest& retained, const consent::ConsentProof& proof) -> core::Status {
        QS_TRY(live_recheck(env, binding, retained));
        const std::uint64_t first = QS_TRY(clock_now(env));
        const policy::PolicyOutcome outcome = QS_TRY(policy::checked_state(
            retained, proof, ticket, fetched.policy, fetched.target, first, fetched.reply,
            "recorded"));
        // The clock is read again because the evaluation takes time of its own. If the first read
        // gives 999 and expires_at is 1000, the evaluation may answer "allow", yet a second read
        // of 1000 is refused here.
        const std::uint64_t second = QS_TRY(clock_now(env));
        // An "allow" without an expiry is refused as well; the test on `expires_at` also guards
        // the dereference after it.
        if (outcome.state != "allow" || !outcome.expires_at || second >= *outcome.expires_at)
          return fail(kPolicy);
        return {};
      });
}

}  // namespace

core::Result<std::uint64_t> now() { return now(core::system_clock()); }

core::Result<std::uint64_t> now(const core::Clock& clock) {
  const std::int64_t seconds = clock.unix_seconds();  // floored: before the epoch is negative
  // Because seconds are floored, half a second before the epoch reads as -1 and fails, while 0 is
  // accepted. Without this test the cast would turn -1 into a huge second and every expiry would
  // look long past.
  if (seconds < 0) return core::fail(std::string(kClock));
  return static_cast<std::uint64_t>(seconds);
}

bool same(const CurrentPolicy& a, const CurrentPolicy& b) {
  const auto& x = a.verified.state;
  const auto& y = b.verified.state;
  // Both sides must be usable, so two identical but unusable policies do not count as the same.
  // Even a policy compared with itself fails then, which stops callers from agreeing on something
  // unusable.
  return a.verified.usable_policy && b.verified.usable_policy && a.trust_keys == b.trust_keys &&
         a.roots == b.roots && x.trust_version == y.trust_version &&
         x.trust_digest == y.trust_digest && x.revision == y.revision &&
         x.bundle_digest == y.bundle_digest && x.revoked_through == y.revoked_through;
}

// Looks the authority up again instead of relying on the binding passed in. A binding that matches
// but has lost its write role is refused with the same sentence as a changed one.
core::Result<std::string> identity(const live_ipc::Env& env, const SessionReference& reference,
                                   const Binding& binding) {
  const Authority fresh = QS_TRY(authority_existing(env.authority, reference));
  if (!(fresh.binding == binding) || !fresh.writable)
    return core::fail(std::string(kRequesterChanged));
  terminal_identity::PublicIdentity key = QS_TRY(terminal_identity::existing_public_key(
      env.authority.identity, reference.origin, reference.scope));
  // The key is read for the account signed in now, which can differ from the account the binding
  // was made for.
  if (key.owner_id != binding.owner_id) return core::fail(std::string(kAccountChanged));
  // A member of a local is not moved implicitly on return, so the move is spelled out to avoid
  // copying the text.
  return std::move(key.public_key);
}

core::Result<Json> consent_post(const live_ipc::Env& env, const consumption::ConsentRequest& request,
                                std::uint64_t limit) {
  auto& client = env.authority.identity.client;
  // One handle is loaded twice, before and after the post, so both loads watch the same counter.
  // If the request was made under generation 7 and the account switches during the post, the
  // second load no longer gives 7 and the reply is dropped, although the service may already have
  // acted on it.
  const auto generation = client.generation_handle();
  if (generation->load(std::memory_order_acquire) != request.generation)
    return core::fail(std::string(kOriginalAccountChanged));
  Json reply = QS_TRY(
      client.terminal_json_inner(request.origin, request.path, limit, request.body, env.cancel));
  if (generation->load(std::memory_order_acquire) != request.generation)
    return core::fail(std::string(kOriginalAccountChanged));
  return reply;
}

// Takes its parts separately so that callers without a `live_ipc::Env` can synchronise too. A
// missing data folder is passed on as an empty path; it is not refused here.
core::Result<CurrentPolicy> sync_for(const platform::ApplicationHandle& app,
                                     desktop_api::DesktopApiClient& client,
                                     const core::CancelFlag* cancel,
                                     const SessionReference& reference, const Binding& binding,
                                     std::string_view public_key) {
  const auto data = app.application_data_folder();
  const terminal_distribution::SyncEnv env{.client = client,
                                           .app_id = app.application_identifier(),
                                           .local_data = data ? data->string() : "",
                                           .runtime = app.runtime(),
                                           .commit = {},
                                           .cancel = cancel};
  return terminal_distribution::sync_current_blocking(env, reference.scope, reference.origin,
                                                      binding.owner_id, binding.device_id,
                                                      public_key);
}

core::Result<CurrentPolicy> sync(const live_ipc::Env& env, const SessionReference& reference,
                                 const Binding& binding, std::string_view public_key) {
  return sync_for(env.app, env.authority.identity.client, env.cancel, reference, binding,
                  public_key);
}

core::Result<TargetSnapshot> target(const live_ipc::Env& env, const SessionReference& reference,
                                    const Binding& binding, std::string_view attachment_id) {
  // Tested here as well because `host` is dereferenced only after the request, so a null host
  // fails before any traffic.
  if (env.host == nullptr) return core::fail(std::string(live_ipc::kOwnersUnavailable));
  const std::string route = QS_TRY(reference.scope.path()) + "/sessions/" + binding.session_id +
                            "/local-target/" + binding.device_id;
  const Json reply = QS_TRY(env.authority.identity.client.terminal_json_limited(
      reference.origin, route, kTargetLimit, env.cancel));
  // The service's reply is not used as it stands: it is combined with the host's attachment to
  // make the snapshot that later steps compare and recheck.
  return policy::local_target_snapshot(*env.host, binding, attachment_id, reply);
}

core::Result<Fetched> fetch(const live_ipc::Env& env, const SessionReference& reference,
                            const Binding& binding, std::string_view attachment_id,
                            const ReviewTicket& ticket, const ConsumedLocal* consumed) {
  QS_TRY(owners(env));
  struct Original {
    consent::ConsentProof proof;
    SelectedProfile profile;
  };
  // Copies the proof and the destination out so the owner's lock is released before the network
  // requests below, which would otherwise hold it for their whole duration.
  const auto copy = [&](const NativeReviewedRequest& retained,
                        const consent::ConsentProof& proof) -> core::Result<Original> {
    QS_TRY(live_recheck(env, binding, retained));
    return Original{.proof = proof, .profile = retained.review.destination};
  };
  const Original original = QS_TRY(env.reviews->with_original(binding, ticket, copy));
  // The policy route is made before any request goes out: a consent without a usable id ends
  // the fetch with nothing posted.
  std::optional<consumption::ConsentRequest> route;
  if (consumed == nullptr) {
    route = QS_TRY(consumption::consent_request(binding, original.proof,
                                                consumption::kProviderPolicy));
    QS_TRY(desktop_api::validate_provider_policy_request(route->path, route->body));
  }
  auto& client = env.authority.identity.client;
  // The same key serves both synchronisations, so a difference between them cannot come from a
  // different key.
  const std::string key = QS_TRY(identity(env, reference, binding));
  QS_TRY(terminal_provider::recheck_selected(client, reference.origin, reference.scope,
                                             original.profile, env.cancel));
  const CurrentPolicy first = QS_TRY(sync(env, reference, binding, key));
  const TargetSnapshot first_target = QS_TRY(target(env, reference, binding, attachment_id));

  Json reply;
  // A consumption makes its own request, which goes through `consent_post` and so is tied to the
  // account generation it was made under.
  if (consumed != nullptr) {
    const consumption::ConsentRequest request = QS_TRY(consumed->request());
    reply = QS_TRY(consent_post(env, request, kPolicyReplyLimit));
  } else {
    // `route` was filled above exactly when `consumed` is null, so this dereference is valid. The
    // body is sent once and can be moved.
    reply = QS_TRY(client.terminal_json_inner(reference.origin, route->path, kPolicyReplyLimit,
                                              std::move(route->body), env.cancel));
  }

  CurrentPolicy second = QS_TRY(sync(env, reference, binding, key));
  TargetSnapshot second_target = QS_TRY(target(env, reference, binding, attachment_id));
  // Policy and target are compared across the reply, so a change while the service was deciding
  // ends the fetch. The validity end tested is that of the second policy, the one returned.
  QS_TRY(still_valid(env, first, second, kChangedDuringAuthorization,
                     first_target == second_target));
  QS_TRY(terminal_provider::recheck_selected(client, reference.origin, reference.scope,
                                             original.profile, env.cancel));
  // Repeated for its checks alone, and the key is discarded: the account or write role may have
  // changed during the requests above.
  QS_TRY(identity(env, reference, binding));
  return Fetched{.policy = std::move(second),
                 .target = std::move(second_target),
                 .reply = std::move(reply)};
}

core::Result<std::shared_ptr<const DispatchCheck>> dispatch(const live_ipc::Env& env,
                                                            const SessionReference& reference,
                                                            const Binding& binding,
                                                            std::string_view attachment_id,
                                                            const ReviewTicket& ticket) {
  Fetched fetched = QS_TRY(fetch(env, reference, binding, attachment_id, ticket, nullptr));
  // The snapshot is tested against the live session before the owner's lock is taken; `gate` and
  // `sources` keep the same order.
  QS_TRY(fetched.target.recheck(binding));
  QS_TRY(gate_locked(env, binding, ticket, fetched));
  return std::make_shared<const DispatchCheck>(DispatchCheck{.fetched = std::move(fetched)});
}

// Judges the stored reply again without refreshing it, so a check that passed earlier can fail
// later once the clock reaches the expiry or the live sources change.
core::Status DispatchCheck::gate(const live_ipc::Env& env, const Binding& binding,
                                 const ReviewTicket& ticket) const {
  QS_TRY(fetched.target.recheck(binding));
  return gate_locked(env, binding, ticket, fetched);
}

core::Status DispatchCheck::sources(const live_ipc::Env& env, const Binding& binding,
                                    const ReviewTicket& ticket) const {
  QS_TRY(fetched.target.recheck(binding));
  QS_TRY(owners(env));
  return env.reviews->with_original(
      binding, ticket,
      [&](const NativeReviewedRequest& retained, const consent::ConsentProof&) -> core::Status {
        return live_recheck(env, binding, retained);
      });
}

core::Status DispatchCheck::after_consume(const ConsumedLocal& consumed, const live_ipc::Env& env,
                                          const SessionReference& reference,
                                          const Binding& binding, std::string_view attachment_id,
                                          const ReviewTicket& ticket) const {
  QS_TRY(owners(env));
  {
    const std::string key = QS_TRY(identity(env, reference, binding));
    const CurrentPolicy current = QS_TRY(sync(env, reference, binding, key));
    // Compared with the policy the gate passed at dispatch, as is the last synchronisation below,
    // so small changes cannot add up from one step to the next.
    QS_TRY(still_valid(env, fetched.policy, current, kChangedAfterConsumption));
    const TargetSnapshot now_target = QS_TRY(target(env, reference, binding, attachment_id));
    if (!(now_target == fetched.target)) return fail(kChangedAfterConsumption);
  }
  // The destination is read again from the retained request and copied out, so the recheck that
  // follows runs without the owner's lock.
  const SelectedProfile profile = QS_TRY(env.reviews->with_original(
      binding, ticket,
      [](const NativeReviewedRequest& retained,
         const consent::ConsentProof&) -> core::Result<SelectedProfile> {
        return retained.review.destination;
      }));
  auto& client = env.authority.identity.client;
  QS_TRY(terminal_provider::recheck_selected(client, reference.origin, reference.scope, profile,
                                             env.cancel));
  const consumption::ConsentRequest request = QS_TRY(consumed.retained_request());
  const Json reply = QS_TRY(consent_post(env, request, kRetainedReplyLimit));
  // The configuration the service states it retained must be the one the user consented to
  // (provider and model of the signed operation), not merely one it states.
  const Json* operation = consent::member(consumed.consent.intent, "operation");
  const Json* provider = operation ? consent::member(*operation, "provider_id") : nullptr;
  const Json* model = operation ? consent::member(*operation, "model_id") : nullptr;
  // Each lookup gives null when its member is absent, so this refuses an incomplete intent before
  // the pointers are dereferenced below.
  if (provider == nullptr || model == nullptr) return fail(consumption::kChangedAfterConsumption);
  QS_TRY(consumed.check_retained(reply, Json{{"provider_id", *provider}, {"model_id", *model}}));
  {
    const std::string key = QS_TRY(identity(env, reference, binding));
    const CurrentPolicy last = QS_TRY(sync(env, reference, binding, key));
    QS_TRY(still_valid(env, fetched.policy, last, kChangedBeforeDispatch));
  }
  // Last because the requests above take time: expiry and live sources are judged again at the
  // latest moment this call can offer.
  return gate(env, binding, ticket);
}

// Expects a `fetched` obtained with the same `consumed`, since the reply and the consumption are
// evaluated together. The clock is read after the live recheck, so the statement is judged at the
// later second.
core::Status delivery(const live_ipc::Env& env, const Binding& binding, const ReviewTicket& ticket,
                      const Fetched& fetched, const ConsumedLocal& consumed) {
  QS_TRY(owners(env));
  return env.reviews->with_original(
      binding, ticket,
      [&](const NativeReviewedRequest& retained, const consent::ConsentProof& proof) -> core::Status {
        QS_TRY(live_recheck(env, binding, retained));
        const std::uint64_t second = QS_TRY(clock_now(env));
        return policy::checked_delivery(retained, proof, ticket, fetched.policy, fetched.target,
                                        second, consumed.consumed, fetched.reply);
      });
}

}  // namespace terminal::ipc::live_policy
