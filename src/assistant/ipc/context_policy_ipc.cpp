/*
 * Asks the service for a policy decision on a retained consent and accepts the reply only if its
 * surroundings stayed the same. Policy and session target are read before and after the proof is
 * posted and must match, while account, destination, evidence and attempt are checked on both
 * sides as well. The request stays with its owner: a snapshot is copied out once, and work that
 * needs the whole request runs inside `with_original`. A lease on a process-wide flag covers the
 * check, including its blocking workers.
 */
#include "assistant/ipc/context_policy_ipc.h"

#include <atomic>

#include "assistant/context/context_compile.h"
#include "assistant/ipc/context_command.h"
#include "assistant/ipc/context_request_common.h"
#include "assistant/ipc/graph_sources.h"
#include "assistant/ipc/live_policy.h"
#include "assistant/request/context_provider_consent.h"
#include "assistant/request/context_provider_policy.h"
#include "assistant/request/context_request_ownership.h"
#include "desktop/desktop_api.h"
#include "desktop/desktop_api_checks.h"
#include "identity/terminal_identity.h"
#include "policy_sync/terminal_distribution.h"
#include "provider/registry_fetch.h"
#include "terminal/capture/capture_keys.h"

namespace terminal::ipc::request_policy {
namespace {

using Json = core::json::Value;
namespace ownership = context_request_ownership;
namespace consent = context_provider_consent;
namespace policy = context_provider_policy;
using ownership::NativeReviewedRequest;
using Runtime = context_diagnosis_runtime::DiagnosisRuntime;

std::atomic<bool> g_check_running{false};
using CheckLease = request_common::FlightLease;

// What the check copies out of the owner once.
struct Snapshot {
  // A copy of the attempt's handle, so `run` can check the attempt between steps without going
  // through the owner each time.
  Runtime runtime;
  consent::ConsentProof proof;
  std::vector<ContextSource> sources;
  terminal_provider::SelectedProfile destination;
};

core::Status fresh_authority(const ContextEnv& env, const SessionReference& reference,
                             const Binding& original) {
  return request_common::fresh_authority(env, reference, original, kRequesterChanged);
}

core::Result<policy::TargetSnapshot> target(const ContextEnv& env,
                                            const SessionReference& reference,
                                            const Binding& original) {
  const std::string route =
      QS_TRY(reference.scope.path()) + "/sessions/" + reference.session_id + "/target";
  const Json reply = QS_TRY(
      env.client().terminal_json_limited(reference.origin, route, kTargetLimit, env.cancel));
  // The reply is read against the original binding, so the snapshot is tied to the session the
  // consent was given for.
  return policy::target_snapshot(original, reply);
}

core::Result<terminal_distribution::CurrentPolicy> sync(
    const ContextEnv& env, const SessionReference& reference, const Binding& original,
    const terminal_identity::PublicIdentity& identity) {
  // The caller matched the signing account to the original's owner, so the binding names it.
  auto current = QS_TRY(
      live_policy::sync_for(env.app, env.client(), env.cancel, reference, original,
                            identity.public_key));
  // A sync can succeed and still bring no usable policy. That case gets its own sentence, which
  // `run` recognises after the post and reports as a change.
  if (!current.verified.usable_policy) return core::fail(std::string(kPolicyUnavailable));
  return current;
}

// The evidence behind the request still reads back exactly as reviewed.
core::Status sources(const ContextEnv& env, const SessionReference& reference,
                     const Binding& original, const ReviewTicket& ticket,
                     const std::vector<ContextSource>& context_sources, const CheckLease& lease) {
  ownership::NativeRequestReviews* owner = env.reviews;
  // Taken from the owner again on each call, which also fails early when the request or its
  // consent is no longer retained.
  Runtime runtime = QS_TRY(owner->with_original(
      original, ticket,
      [](const NativeReviewedRequest& o, const consent::ConsentProof&) -> core::Result<Runtime> {
        return o.runtime;
      }));
  context::FactMap facts =
      QS_TRY(graph_sources(env.client(), reference, original, context_sources, env.cancel));
  // The closure refers to this function's locals, and so does the copy handed to the worker. They
  // must stay alive until the worker ends, which is what the join at the end waits for.
  auto attempt = [&runtime, &original, &ticket]() -> core::Status {
    QS_TRY(runtime.check(original));
    if (runtime.review_id() != ticket.review_id)
      return core::fail(std::string(ownership::kReviewChanged));
    return {};
  };
  QS_TRY(attempt());
  auto data = env.app.application_data_folder();
  if (!data) return core::fail(std::string(kContextAppData));
  // A copy of the lease travels with the worker, tying the hold on the check to the store work as
  // well as to the caller.
  auto worker = env.app.runtime().spawn_blocking(
      [lease, owner, attempt, identifier = env.app.application_identifier(), original, ticket,
       facts = std::move(facts), data = *data, store = &env.credentials()]() -> core::Status {
        // Checked again because the task may have waited for a free thread since the check above.
        QS_TRY(attempt());
        const core::SecretBytes key = QS_TRY(capture_keys::load_workspace_key(
            identifier, original, (data / "terminal-keys").string(), capture_keys::Create::no,
            *store));
        const auto folders = QS_TRY(request_common::AccountFolders::of(data, original));
        // The stored request is read in place, not moved out and back as the acknowledgement does.
        // The key and folders are prepared before entering, so the callback holds only the
        // recheck.
        return owner->with_original(
            original, ticket,
            [&](const NativeReviewedRequest& o, const consent::ConsentProof&) -> core::Status {
              const context::StoreContext stores = folders.store(original, key, facts);
              return consent::recheck_with_store(stores, o);
            });
      },
      std::string(kSourceWorker));
  return worker.join();
}

}  // namespace

// The flag is private to this source, so a lease on it is obtained here; kCheckRunning is the
// refusal when another check holds it.
core::Result<request_common::FlightLease> acquire_lease() {
  return request_common::FlightLease::acquire(g_check_running, kCheckRunning);
}

// The order matters: everything that can refuse the request locally or by a fresh lookup runs
// before the post, and the reply is judged only after the same lookups have been repeated.
core::Result<Json> run(const ContextEnv& env, const SessionReference& reference,
                       const ReviewTicket& ticket) {
  const request_common::Opened opened =
      QS_TRY(request_common::open(env, reference, ticket, ownership::kOwnerUnavailable));
  const Binding& original = opened.binding;
  ownership::NativeRequestReviews* owner = opened.owner;
  // One call copies all four parts, so they belong to the same request and consent; separate calls
  // could mix two.
  const Snapshot snapshot = QS_TRY(owner->with_original(
      original, ticket,
      [](const NativeReviewedRequest& o, const consent::ConsentProof& p) -> core::Result<Snapshot> {
        return Snapshot{.runtime = o.runtime,
                        .proof = p,
                        .sources = o.preview.request.sources,
                        .destination = o.review.destination};
      }));
  // Taken after the snapshot, so a missing consent is reported as such even while another check is
  // running, and before the first authority lookup.
  const CheckLease lease = QS_TRY(acquire_lease());
  auto attempt = [&]() { return snapshot.runtime.check_review(original, ticket.review_id); };

  QS_TRY(fresh_authority(env, reference, original));
  // Repeated after slow steps throughout this function, so an attempt that ended meanwhile stops
  // the check at the next step.
  QS_TRY(attempt());
  QS_TRY(terminal_provider::recheck_selected(env.client(), reference.origin, reference.scope,
                                             snapshot.destination, env.cancel));
  QS_TRY(sources(env, reference, original, ticket, snapshot.sources, lease));
  QS_TRY(attempt());
  // Only the public key is needed, since the proof is already signed and this check signs nothing.
  const terminal_identity::PublicIdentity identity = QS_TRY(terminal_identity::existing_public_key(
      env.authority.identity, reference.origin, reference.scope));
  if (identity.owner_id != original.owner_id)
    return core::fail(std::string(kSigningAccountChanged));
  QS_TRY(attempt());
  // The baseline for the comparison after the post: the policy and target in force before the
  // service decides.
  const terminal_distribution::CurrentPolicy first = QS_TRY(sync(env, reference, original, identity));
  const policy::TargetSnapshot first_target = QS_TRY(target(env, reference, original));
  QS_TRY(attempt());
  // The callback does nothing; the lookup is the point. It fails if the request or consent has
  // gone since the snapshot, before the snapshot's proof is sent.
  QS_TRY(owner->with_original(original, ticket,
                              [](const NativeReviewedRequest&,
                                 const consent::ConsentProof&) -> core::Status { return {}; }));

  const Json* id = consent::member(snapshot.proof.intent, "consent_id");
  if (id == nullptr || !id->is_string()) return core::fail(std::string(kIdentityInvalid));
  const std::string route = QS_TRY(reference.scope.path()) + "/providers/consents/" +
                            id->get<std::string>() + "/policy";
  Json body;
  try {
    body = snapshot.proof.to_json();
  } catch (const std::exception&) {
    return core::fail(std::string(kProofEncoding));
  }
  // Must precede the call, which moves the body away. It covers the route too, whose consent id
  // was only checked to be a string.
  QS_TRY(desktop_api::validate_provider_policy_request(route, body));
  // The reply is kept unread until the second round of checks has passed.
  Json reply = QS_TRY(env.client().terminal_json_inner(reference.origin, route, kReplyLimit,
                                                       std::move(body), env.cancel));

  QS_TRY(attempt());
  QS_TRY(fresh_authority(env, reference, original));
  QS_TRY(attempt());
  // Kept as a result because one of its errors has to be reworded.
  auto second = sync(env, reference, original, identity);
  if (!second) {
    // The first sync had a usable policy, so having none now means it changed. Other errors, such
    // as a failed request, pass through as they are.
    if (second.error() == kPolicyUnavailable) return core::fail(std::string(kPolicyChanged));
    return std::unexpected(second.error());
  }
  // If the first read gave policy A and this one gives B, the check fails even when the reply
  // itself was favourable, since it cannot be told which policy the reply was decided under.
  if (!live_policy::same(first, *second)) return core::fail(std::string(kPolicyChanged));
  const policy::TargetSnapshot second_target = QS_TRY(target(env, reference, original));
  if (!(second_target == first_target)) return core::fail(std::string(kTargetChanged));
  QS_TRY(terminal_provider::recheck_selected(env.client(), reference.origin, reference.scope,
                                             snapshot.destination, env.cancel));
  // The graph facts are fetched and the stores read a second time, so evidence altered during the
  // post is noticed.
  QS_TRY(sources(env, reference, original, ticket, snapshot.sources, lease));
  QS_TRY(fresh_authority(env, reference, original));
  QS_TRY(attempt());

  // Judged inside the owner against the request and consent retained now, not the earlier
  // snapshot. The clock is read here too, so time limits are measured at the moment of judgement
  // and not at the start of the check.
  const policy::PolicyOutcome outcome = QS_TRY(owner->with_original(
      original, ticket,
      [&](const NativeReviewedRequest& o,
          const consent::ConsentProof& p) -> core::Result<policy::PolicyOutcome> {
        auto now = terminal_identity::unix_seconds(env.app.runtime().clock());
        if (!now) return core::fail(std::string(kClockUnavailable));
        return policy::checked_state(o, p, ticket, *second, second_target, *now, reply,
                                     "recorded");
      }));
  try {
    return outcome.to_json();
  } catch (const std::exception&) {
    return core::fail(std::string(kReceiptEncoding));
  }
}

}  // namespace terminal::ipc::request_policy
