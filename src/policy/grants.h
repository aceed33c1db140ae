// Command grants and their consumption: the signed records by which the hosted service lets this
// device run one reviewed command once, the batch context a batch target's grant carries, and
// the grant-trust high-water state they are all checked against.
//
//   auto packet = QS_TRY(grants::GrantPacket::read(body));
//   auto verified = grants::verify_grant(keys, stored, expected, now, packet);
//   if (!verified) return deny(verified.error());      // "invalid_grant", "untrusted_key", ...
//   QS_TRY(store.save(verified->state));
//
// Readers are strict (exact member names, no repeats, integer widths, no fraction or exponent;
// the text readers allow only white space after the value) and check no values; the verifiers
// do, in a fixed order, each refusal one short snake_case code. Writers leave an absent `batch`
// out (never null) and write an absent `State::trust_digest` as null; canonical texts and
// digests keep those choices.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "policy/boundary.h"
#include "policy/distribution.h"
#include "policy/model.h"

namespace core::record {
class Reader;
}

namespace orvex_terminal_policy::grants {

using Value = core::json::Value;
using model::Envelope;
using model::Scope;

inline constexpr std::string_view kTrustDomain = "orvex-grant-trust-v1";
inline constexpr std::string_view kTrustKind = "command_grant_trust";
inline constexpr std::string_view kGrantDomain = "orvex-command-grant-v1";
inline constexpr std::string_view kGrantKind = "terminal_command_grant";
inline constexpr std::string_view kConsumedDomain = "orvex-command-consumed-v1";
inline constexpr std::string_view kConsumedKind = "terminal_command_consumed";
inline constexpr std::string_view kAuthorityDomain = "orvex-policy-authority-v1";
inline constexpr std::string_view kIssuerPrefix = "grant:";

inline constexpr std::size_t kMaxKeys = 32;
inline constexpr std::uint64_t kMaxTrustSeconds = 31'536'000;
inline constexpr std::uint64_t kMaxGrantSeconds = 300;
inline constexpr std::uint64_t kMaxDispatchSeconds = 15;
inline constexpr std::uint64_t kMaxRevision = 128;
inline constexpr std::uint64_t kMaxApprovers = 16;
inline constexpr std::uint64_t kMaxCounter = 9'007'199'254'740'991;  // 2^53 − 1

// ---- Text forms ---------------------------------------------------------------------------

// UUID text: 36 characters, "-" at 8, 13, 18 and 23, a digit or a-f elsewhere. Version and
// variant digits are not examined; upper case fails.
[[nodiscard]] bool uuid(std::string_view text);
// A grant identifier (scope ids, requester and issuer ids, trust key ids): 1 to 128 characters,
// each an ASCII letter, a digit, ".", "_", ":" or "-". Not the adapters' `identifier`, which
// refuses ":" and wants a letter or digit first.
[[nodiscard]] bool grant_identifier(std::string_view text);

// ---- Approvals and batch context ----------------------------------------------------------

// One approval vote a grant or a batch rests on.
struct ApprovalReference {
  std::string vote_id;
  std::string digest;

  [[nodiscard]] static core::Result<ApprovalReference> read(const Value& value);
  [[nodiscard]] Value to_json() const;

  friend bool operator==(const ApprovalReference&, const ApprovalReference&) = default;
};

// Identifies one target of one batch; only ever built and written.
struct BatchReference {
  std::string batch_id;
  std::string review_digest;
  std::string plan_digest;
  std::string target_id;

  [[nodiscard]] Value to_json() const;

  friend bool operator==(const BatchReference&, const BatchReference&) = default;
};

// The batch binding of a grant for one batch target.
struct BatchContext {
  std::string batch_id;
  std::string review_digest;
  std::string plan_digest;
  std::string target_id;
  std::string authority_digest;
  std::uint64_t required_approvers = 0;
  std::vector<ApprovalReference> approvals;
  std::uint64_t expires_at = 0;

  // The shape of every member, distinct votes, and end <= expires_at <= start + 300 (the sum
  // saturates instead of wrapping).
  [[nodiscard]] bool valid(std::uint64_t start, std::uint64_t end) const;
  [[nodiscard]] BatchReference reference() const;

  [[nodiscard]] static core::Result<BatchContext> read(const Value& value);
  [[nodiscard]] Value to_json() const;

  // Approvals compare element by element, in order.
  friend bool operator==(const BatchContext&, const BatchContext&) = default;
};

// The shape rule of one approval (UUID vote id, digest) and the distinct vote rule of a list.
[[nodiscard]] bool approval_shape(const ApprovalReference& approval);
[[nodiscard]] bool distinct_votes(std::span<const ApprovalReference> approvals);

// ---- Grant ---------------------------------------------------------------------------------

// The 34 members a command grant shares with a runbook grant, in declared order.
struct GrantMembers {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string tenant_id;
  std::string workspace_id;
  std::string grant_id;
  std::string request_id;
  std::string request_digest;
  std::string issuer_id;
  std::string requester_id;
  std::string device_id;
  std::string session_id;
  std::string proposal_id;
  std::uint64_t revision = 0;
  std::string review_digest;
  std::string command_digest;
  std::string target_binding_id;
  std::string accepted_revision_id;
  std::uint64_t target_generation = 0;
  std::string policy_revision_id;
  std::string policy_digest;
  std::uint64_t policy_generation = 0;
  std::string config_digest;
  std::string authority_digest;
  std::string rules_digest;
  std::string registry_digest;
  std::uint64_t requester_epoch = 0;
  std::uint64_t device_epoch = 0;
  std::uint64_t trust_version = 0;
  std::string trust_digest;
  std::uint64_t required_approvers = 0;
  std::vector<ApprovalReference> approvals;
  std::string nonce;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;

  // A new scope of copies of tenant_id and workspace_id.
  [[nodiscard]] Scope scope() const { return Scope{tenant_id, workspace_id}; }

  friend bool operator==(const GrantMembers&, const GrantMembers&) = default;
};

// The member names of GrantMembers in declared order; the runbook grant appends its own.
extern const std::string_view kGrantMemberNames[34];

namespace detail {
// Reads or writes the 34 shared members; `r` is a core::record::Reader over the whole record.
void read_members(core::record::Reader& r, GrantMembers& out);
void write_members(const GrantMembers& members, Value& out);
}  // namespace detail

// The service's signed permission for one device to run one reviewed command.
struct Grant : GrantMembers {
  std::optional<BatchContext> batch;  // left out of the JSON form when absent

  [[nodiscard]] static core::Result<Grant> read(const Value& value);
  // One JSON text; only white space may follow it.
  [[nodiscard]] static core::Result<Grant> parse(std::string_view text);
  [[nodiscard]] Value to_json() const;

  friend bool operator==(const Grant&, const Grant&) = default;
};

// The service's answer to a grant request (command or runbook grant).
struct GrantPacket {
  Envelope envelope;  // the signed grant
  Envelope trust;     // the signed grant trust manifest
  std::string digest;

  [[nodiscard]] static core::Result<GrantPacket> read(const Value& value);
  [[nodiscard]] Value to_json() const;

  friend bool operator==(const GrantPacket&, const GrantPacket&) = default;
};

// The grant-trust high-water mark of one workspace: the newest grant trust manifest accepted so
// far and the verifier's clock at the last verification that produced it.
struct State {
  Scope scope;
  std::uint64_t trust_version = 0;
  std::optional<std::string> trust_digest;  // written as null when absent
  std::uint64_t last_server_time = 0;

  // Version 0, no digest, time 0: the state of a workspace that has accepted no grant trust.
  [[nodiscard]] static State initial(Scope scope);

  [[nodiscard]] static core::Result<State> read(const Value& value);
  [[nodiscard]] static core::Result<State> parse(std::string_view text);
  [[nodiscard]] static core::Result<State> parse(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Value to_json() const;

  friend bool operator==(const State&, const State&) = default;
};

// The service's answer to a consume request, for command and runbook consumptions alike.
struct ConsumptionPacket {
  Envelope envelope;  // the signed consumption record
  Envelope trust;     // the grant trust manifest the grant was verified under
  std::string digest;
  bool replayed = false;  // required: a repeat of an earlier consumption

  [[nodiscard]] static core::Result<ConsumptionPacket> deserialize(const Value& value);
  [[nodiscard]] static core::Result<ConsumptionPacket> read(const Value& value) {
    return deserialize(value);
  }
  [[nodiscard]] Value to_json() const;

  friend bool operator==(const ConsumptionPacket&, const ConsumptionPacket&) = default;
};

// ---- Consumption record --------------------------------------------------------------------

// The 18 members a command consumption shares with a runbook consumption, in declared order.
struct ConsumedMembers {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string tenant_id;
  std::string workspace_id;
  std::string grant_id;
  std::string grant_digest;
  std::string consumption_id;
  std::string request_id;
  std::string request_digest;
  std::string requester_id;
  std::string device_id;
  std::string command_digest;
  std::string authority_digest;
  std::uint64_t issued_at = 0;
  std::uint64_t dispatch_deadline = 0;
  Envelope policy_authority;
  Envelope policy_trust;
  boundary::Receipt policy_receipt;

  friend bool operator==(const ConsumedMembers&, const ConsumedMembers&) = default;
};

extern const std::string_view kConsumedMemberNames[18];

namespace detail {
void read_members(core::record::Reader& r, ConsumedMembers& out);
void write_members(const ConsumedMembers& members, Value& out);
}  // namespace detail

// The service's signed statement that one command grant was consumed for one dispatch.
struct Consumed : ConsumedMembers {
  std::optional<BatchContext> batch;  // left out of the JSON form when absent

  // One JSON text (an envelope payload); only white space may follow it.
  [[nodiscard]] static core::Result<Consumed> deserialize(std::string_view text);
  [[nodiscard]] static core::Result<Consumed> parse(std::string_view text) {
    return deserialize(text);
  }
  [[nodiscard]] static core::Result<Consumed> read(const Value& value);
  [[nodiscard]] Value serialize() const;
  [[nodiscard]] Value to_json() const { return serialize(); }

  friend bool operator==(const Consumed&, const Consumed&) = default;
};

// ---- Verification --------------------------------------------------------------------------

using distribution::Code;
using distribution::KeyMap;
using distribution::TrustManifest;
template <class T>
using Verified = distribution::Verified<T>;

namespace code {
inline constexpr Code kInvalidGrantTrust = "invalid_grant_trust";
inline constexpr Code kGrantTrustRollback = "grant_trust_rollback";
inline constexpr Code kGrantTrustConflict = "grant_trust_conflict";
inline constexpr Code kGrantKeyPurposeConflict = "grant_key_purpose_conflict";
inline constexpr Code kInvalidGrant = "invalid_grant";
inline constexpr Code kGrantBindingMismatch = "grant_binding_mismatch";
inline constexpr Code kExpiredGrant = "expired_grant";
inline constexpr Code kConsumptionReplayed = "consumption_replayed";
inline constexpr Code kStaleGrantTrust = "stale_grant_trust";
inline constexpr Code kInvalidConsumption = "invalid_consumption";
inline constexpr Code kConsumptionBindingMismatch = "consumption_binding_mismatch";
inline constexpr Code kStaleConsumption = "stale_consumption";
inline constexpr Code kStaleConsumptionPolicy = "stale_consumption_policy";
inline constexpr Code kInvalidPolicyTrust = "invalid_policy_trust";
inline constexpr Code kInvalidPolicyBundle = "invalid_policy_bundle";
inline constexpr Code kNativeServerPolicyDisagreement = "native_server_policy_disagreement";
}  // namespace code

// The key sets a verification weighs grants against; all borrowed.
struct GrantKeys {
  const KeyMap& grant_roots;    // may sign grant trust manifests
  const KeyMap& policy_roots;   // the workspace policy roots
  const KeyMap& policy_keys;    // the current policy trust manifest's keys
  std::string_view device_key;  // this device's public key, 64 lowercase hexadecimal digits
};

// What the caller requires a grant to bind.
struct ExpectedGrant {
  Scope scope;
  std::string requester_id;
  std::string device_id;
  std::string request_id;
  std::string request_digest;
  std::string proposal_id;
  std::string review_digest;
  std::string command_digest;
  std::uint64_t revision = 0;
  std::optional<BatchReference> batch;
};

// The current verified workspace policy; all borrowed.
struct PolicyContext {
  const KeyMap& roots;
  const distribution::State& state;
  const distribution::Bundle& bundle;
};

struct VerifiedGrant {
  Grant grant;
  TrustManifest trust;
  State state;  // the next high-water state, to be committed
  std::string digest;
};

struct VerifiedConsumption {
  Consumed consumed;
  boundary::Receipt receipt;  // the reconciled decision
  State state;                // the next high-water state, to be committed
  std::string digest;
};

// The grant trust manifest in `trust`, signed by a grant root, against the stored state `state`.
[[nodiscard]] Verified<TrustManifest> verify_trust(const GrantKeys& keys, const State& state,
                                                   std::uint64_t now, const Envelope& trust);

[[nodiscard]] Verified<VerifiedGrant> verify_grant(const GrantKeys& keys, const State& state,
                                                   const ExpectedGrant& expected, std::uint64_t now,
                                                   const GrantPacket& packet);

// The checks a command grant shares with the projection of a runbook grant: binding, member
// forms, time window. Returns the next state.
[[nodiscard]] Verified<State> verify_grant_fields(const State& state, const ExpectedGrant& expected,
                                                  std::uint64_t now, const GrantPacket& packet,
                                                  const TrustManifest& trust, const Grant& grant,
                                                  std::string_view digest,
                                                  std::string_view purpose);

[[nodiscard]] Verified<VerifiedConsumption> verify_consumption(
    const GrantKeys& keys, const VerifiedGrant& grant, std::string_view request_id,
    std::string_view request_digest, std::uint64_t now, const PolicyContext& policy,
    const model::Request& request, const ConsumptionPacket& packet);

// The policy the service decided under must be the current one and bind the grant; the boundary
// is then evaluated here and reconciled with the service's receipt. Returns the reconciled
// receipt, which allows.
[[nodiscard]] Verified<boundary::Receipt> verify_consumption_policy(
    const GrantKeys& keys, const Grant& grant, std::uint64_t now, const PolicyContext& policy,
    const model::Request& request, const Envelope& policy_trust, const Envelope& policy_authority,
    const boundary::Receipt& policy_receipt);

}  // namespace orvex_terminal_policy::grants
