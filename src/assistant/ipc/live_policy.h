// The workspace-policy authority of a live local send: the signed policy synchronised afresh,
// the requester and the terminal's local target re-checked with the hosted service, and the
// service's provider-policy verdict for the acknowledged request fetched between two
// synchronisations that must agree. The send holds the result as a `DispatchCheck` and re-tests
// it at each later step without the network:
//
//   auto check = QS_TRY(live_policy::dispatch(env, reference, binding, attachment_id, ticket));
//   ... consumption recorded by the service ...
//   QS_TRY(check->after_consume(consumed, env, reference, binding, attachment_id, ticket));
//   QS_TRY(check->gate(env, binding, ticket));            // just before the request leaves
//   auto fetched = QS_TRY(live_policy::fetch(env, reference, binding, attachment_id, ticket,
//                                            &consumed));
//   QS_TRY(live_policy::delivery(env, binding, ticket, fetched, consumed));
//
// Every operation answers nothing (or its value) or one sentence that ends the send; nothing is
// retried. The operations marked "network" block on hosted-service requests and the policy commit
// (joined on the blocking pool): run them on the network pool with `env.cancel` set. What runs
// under the request owner's lock (inside `with_original`) only uses values fetched before.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "assistant/ipc/context_action.h"
#include "assistant/ipc/live_ipc.h"
#include "assistant/request/context_local_consumption.h"
#include "assistant/request/context_provider_policy.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "desktop/desktop_api.h"
#include "platform/application_handle.h"
#include "policy_sync/terminal_distribution.h"
#include "terminal_ipc/arguments.h"

namespace terminal::ipc::live_policy {

using terminal_distribution::CurrentPolicy;
using context_provider_policy::TargetSnapshot;
using context_local_consumption::ConsumedLocal;

// ---- Sentences ----------------------------------------------------------------------------

inline constexpr std::string_view kClock = "Policy clock unavailable.";
inline constexpr std::string_view kRequesterChanged = "Original requester changed.";
inline constexpr std::string_view kAccountChanged = "Policy account changed.";
inline constexpr std::string_view kResponseInvalid = terminal_distribution::kResponseInvalid;
inline constexpr std::string_view kIdentityChanged = terminal_distribution::kIdentityChanged;
inline constexpr std::string_view kScopeInvalid = terminal_distribution::kScopeInvalid;
inline constexpr std::string_view kCacheUnavailable = terminal_distribution::kCacheUnavailable;
inline constexpr std::string_view kSyncFailed = terminal_distribution::kSyncFailed;
inline constexpr std::string_view kTrustChanged = terminal_distribution::kTrustChanged;
inline constexpr std::string_view kOriginalAccountChanged = "Original account changed.";
inline constexpr std::string_view kConsentUnavailable =
    context_local_consumption::kConsentUnavailable;
inline constexpr std::string_view kEncodingFailed = context_local_consumption::kEncodingFailed;
inline constexpr std::string_view kChangedDuringAuthorization =
    "Policy or local target changed during authorization.";
inline constexpr std::string_view kPolicy = context_provider_policy::kPolicy;
inline constexpr std::string_view kChangedAfterConsumption =
    "Policy or local target changed after consumption.";
inline constexpr std::string_view kChangedBeforeDispatch = "Policy changed before dispatch.";

// Response limits of the hosted-service routes.
inline constexpr std::uint64_t kTargetLimit = 65'536;
inline constexpr std::uint64_t kPolicyReplyLimit = 131'072;
inline constexpr std::uint64_t kRetainedReplyLimit = 4'096;

// ---- Records ------------------------------------------------------------------------------

// What one fetch gathered: the policy of its second synchronisation, the local target of its
// second read, and the service's provider-policy reply between them.
struct Fetched {
  CurrentPolicy policy;
  TargetSnapshot target;
  core::json::Value reply;
};

// A fetched record that passed the gate. Never changed once made; the send shares it read-only
// with the checks it hands to the local send.
struct DispatchCheck {
  Fetched fetched;

  // The target snapshot re-tested against the live session, then under the request owner's lock
  // the retained request's live sources re-checked and the fetched reply evaluated at the
  // current second: only an "allow" whose expires_at lies strictly ahead passes. No network.
  [[nodiscard]] core::Status gate(const live_ipc::Env& env, const Binding& binding,
                                  const ReviewTicket& ticket) const;
  // The target snapshot re-tested, then the retained request's live sources re-checked under
  // the owner's lock. No network.
  [[nodiscard]] core::Status sources(const live_ipc::Env& env, const Binding& binding,
                                     const ReviewTicket& ticket) const;
  // After the service confirmed the consumption: identity, policy and target unchanged, the
  // destination and the retained consumption state re-read, a last synchronisation equal to
  // this one, then `gate`. Network.
  [[nodiscard]] core::Status after_consume(const ConsumedLocal& consumed,
                                           const live_ipc::Env& env,
                                           const SessionReference& reference,
                                           const Binding& binding,
                                           std::string_view attachment_id,
                                           const ReviewTicket& ticket) const;
};

// ---- Operations ---------------------------------------------------------------------------

// Whole UNIX seconds of the system clock; kClock before the epoch.
[[nodiscard]] core::Result<std::uint64_t> now();
// The same read on `clock` (the operations read `env.policy_clock` when it is set).
[[nodiscard]] core::Result<std::uint64_t> now(const core::Clock& clock);

// The same policy: equal root and trust key maps, equal high-water trust version and digest,
// revision, bundle digest and revocation mark, and both current. Scope and server time are
// not compared.
[[nodiscard]] bool same(const CurrentPolicy& a, const CurrentPolicy& b);

// The requester checked afresh (the same binding, a writable role) and the signed-in user still
// the binding's owner; answers the device public key text. Network.
[[nodiscard]] core::Result<std::string> identity(const live_ipc::Env& env,
                                                 const SessionReference& reference,
                                                 const Binding& binding);

// One policy synchronisation for the binding's owner and device under `public_key`. Network.
[[nodiscard]] core::Result<CurrentPolicy> sync(const live_ipc::Env& env,
                                               const SessionReference& reference,
                                               const Binding& binding,
                                               std::string_view public_key);

// The same for any caller that holds an application handle and a client: the commit runs on the
// application's blocking pool and its cache lies under the application data folder.
[[nodiscard]] core::Result<CurrentPolicy> sync_for(const platform::ApplicationHandle& app,
                                                   desktop_api::DesktopApiClient& client,
                                                   const core::CancelFlag* cancel,
                                                   const SessionReference& reference,
                                                   const Binding& binding,
                                                   std::string_view public_key);

// Posts one consent request (a consumption, its delivery statement or its retained state) with
// the account generation it was made under unchanged before and after the post; otherwise
// kOriginalAccountChanged. Network.
[[nodiscard]] core::Result<core::json::Value> consent_post(
    const live_ipc::Env& env, const context_local_consumption::ConsentRequest& request,
    std::uint64_t limit);

// The session's local target as the service holds it, taken through the live attachment.
// Network.
[[nodiscard]] core::Result<TargetSnapshot> target(const live_ipc::Env& env,
                                                  const SessionReference& reference,
                                                  const Binding& binding,
                                                  std::string_view attachment_id);

// The provider-policy reply of the acknowledged retained request between two synchronisations
// and target reads that must agree. With `consumed`, the reply comes from the consumption
// route. Network.
[[nodiscard]] core::Result<Fetched> fetch(const live_ipc::Env& env,
                                          const SessionReference& reference,
                                          const Binding& binding, std::string_view attachment_id,
                                          const ReviewTicket& ticket,
                                          const ConsumedLocal* consumed = nullptr);

// A fetch that passed the gate. Network.
[[nodiscard]] core::Result<std::shared_ptr<const DispatchCheck>> dispatch(
    const live_ipc::Env& env, const SessionReference& reference, const Binding& binding,
    std::string_view attachment_id, const ReviewTicket& ticket);

// The delivery of an answer under the fetched (consumed) authority: under the owner's lock the
// live sources re-checked and the delivery statement evaluated at the current second. No
// network.
[[nodiscard]] core::Status delivery(const live_ipc::Env& env, const Binding& binding,
                                    const ReviewTicket& ticket, const Fetched& fetched,
                                    const ConsumedLocal& consumed);

}  // namespace terminal::ipc::live_policy
