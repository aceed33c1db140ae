// The policy gate of an acknowledged AI request: the hosted service's preflight verdict for the
// exact request is verified against the signed consent, the workspace policy this device holds
// (trust manifest, bundle, signed authority), the session's target snapshot and the device's own
// boundary evaluation, and becomes an "allow" (for at most 60 seconds) or a "deny".
//
//   auto target = QS_TRY(context_provider_policy::target_snapshot(binding, target_record));
//   auto outcome = QS_TRY(context_provider_policy::checked_state(
//       request, proof, ticket, policy, target, now, preflight, "recorded"));
//   QS_TRY(PolicyOutcome::require_allow(outcome, now));
//
// Refusals are one fixed sentence that never says which condition failed (kPolicy), apart from
// the ticket and review-identity sentences and those passed on from the checks this builds on.
// No state, no lock, no input or output; the clock enters only through `now`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "assistant/request/context_provider_consent.h"
#include "assistant/request/context_request_ownership.h"
#include "core/json.h"
#include "core/result.h"
#include "policy/boundary.h"
#include "policy/model.h"
#include "policy_sync/terminal_distribution.h"
#include "terminal/host.h"
#include "terminal/records.h"
#include "terminal/session.h"

namespace terminal::context_provider_policy {

using context_provider_consent::ConsentProof;
using context_request_ownership::NativeReviewedRequest;
using context_request_ownership::ReviewTicket;
namespace model = orvex_terminal_policy::model;

inline constexpr std::string_view kPolicy = "Current original request policy could not be verified.";
inline constexpr std::size_t kPreflightBound = 131'072;
inline constexpr std::uint64_t kAllowWindow = 60;

// ---- Target snapshots ---------------------------------------------------------------------

struct TargetBinding {
  std::uint32_t schema_version = 0;
  std::string tenant_id;
  std::string workspace_id;
  std::string binding_id;
  std::string session_id;
  std::string device_id;
  std::string owner_id;
  std::uint64_t generation = 0;
  std::string accepted_revision_id;
  std::string asset_id;
  std::string endpoint;
  std::uint64_t created_at = 0;

  [[nodiscard]] static core::Result<TargetBinding> read(const core::json::Value& value);
  [[nodiscard]] core::json::Value to_json() const;
  bool operator==(const TargetBinding&) const = default;
};

struct LocalBinding {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string tenant_id;
  std::string workspace_id;
  std::string binding_id;
  std::string session_id;
  std::string device_id;
  std::string owner_id;
  std::uint64_t generation = 0;
  std::uint64_t created_at = 0;

  [[nodiscard]] static core::Result<LocalBinding> read(const core::json::Value& value);
  [[nodiscard]] core::json::Value to_json() const;
  bool operator==(const LocalBinding&) const = default;
};

struct RemoteTargetSnapshot {
  TargetBinding binding;
  model::Target target;
  std::string status;

  [[nodiscard]] static core::Result<RemoteTargetSnapshot> read(const core::json::Value& value);
  [[nodiscard]] core::json::Value to_json() const;
  bool operator==(const RemoteTargetSnapshot&) const = default;
};

struct LocalTargetSnapshot {
  LocalBinding binding;
  model::LocalTarget target;
  std::string status;
  // Neither written nor read: how the snapshot was taken.
  std::string attachment_id;
  std::optional<Binding> session_binding;
  std::weak_ptr<session::Session> session;  // never keeps a closed session alive

  [[nodiscard]] static core::Result<LocalTargetSnapshot> read(const core::json::Value& value);
  [[nodiscard]] core::json::Value to_json() const;
  bool operator==(const LocalTargetSnapshot& other) const;
};

struct TargetSnapshot {
  std::variant<RemoteTargetSnapshot, LocalTargetSnapshot> snapshot;

  [[nodiscard]] core::json::Value to_json() const;
  // Re-tests the snapshot against the current session; the policy sentence, or the session's
  // own sentences (attachment checks) passed on.
  [[nodiscard]] core::Status recheck(const Binding& binding) const;
  [[nodiscard]] model::AuthorityTarget target() const;
  bool operator==(const TargetSnapshot&) const = default;
};

// A remote snapshot from the service's target record of the session.
[[nodiscard]] core::Result<TargetSnapshot> target_snapshot(const Binding& binding,
                                                           const core::json::Value& value);
// A local snapshot from the session's local-target record, taken through a live attachment.
[[nodiscard]] core::Result<TargetSnapshot> local_target_snapshot(session::Host& host,
                                                                 const Binding& binding,
                                                                 std::string_view attachment_id,
                                                                 const core::json::Value& value);
[[nodiscard]] core::Status validate_local(const Binding& binding,
                                          const LocalTargetSnapshot& snapshot);

// ---- Preflight ----------------------------------------------------------------------------

struct Configuration {
  std::uint64_t version = 0;
  std::string digest;
  [[nodiscard]] static core::Result<Configuration> read(const core::json::Value& value);
  [[nodiscard]] bool valid() const;
};

// The service's verdict for one acknowledged request (exactly nine members).
struct Preflight {
  core::json::Value consent;  // null on a refusal that carries no consent
  std::optional<model::Request> request;
  std::optional<model::Envelope> authority;
  std::optional<model::Envelope> trust;
  orvex_terminal_policy::boundary::Receipt receipt;
  std::optional<Configuration> configuration;
  std::optional<std::uint64_t> expires_at;
  bool egress_authorized = false;
  bool upstream_verified = false;

  [[nodiscard]] static core::Result<Preflight> read(const core::json::Value& value);
};

struct PolicyOutcome {
  std::string review_id;
  std::uint64_t generation = 0;
  std::string consent_id;
  std::string state;  // "allow" or "deny"
  std::optional<std::uint64_t> expires_at;
  bool egress_authorized = false;
  bool upstream_verified = false;

  [[nodiscard]] core::json::Value to_json() const;
  // kPolicy unless an unexpired "allow".
  [[nodiscard]] static core::Status require_allow(const PolicyOutcome& outcome, std::uint64_t now);
};

// `expected_state`: the consent state the service must report ("recorded" or "consumed").
[[nodiscard]] core::Result<PolicyOutcome> checked_state(
    const NativeReviewedRequest& request, const ConsentProof& proof, const ReviewTicket& ticket,
    const terminal_distribution::CurrentPolicy& policy, const TargetSnapshot& target,
    std::uint64_t now, core::json::Value preflight, std::string_view expected_state);

// The service's statement that a live local result was delivered under a consumed consent.
[[nodiscard]] core::Status checked_delivery(const NativeReviewedRequest& request,
                                            const ConsentProof& proof, const ReviewTicket& ticket,
                                            const terminal_distribution::CurrentPolicy& policy,
                                            const TargetSnapshot& target, std::uint64_t now,
                                            const core::json::Value& consumed,
                                            core::json::Value delivery);

}  // namespace terminal::context_provider_policy
