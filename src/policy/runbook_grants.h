// Runbook grants: the hosted service's signed permission for this device to run one command of
// one step of a reviewed runbook, its consumption record, and their verification. A runbook
// grant is a command grant without a batch context plus the runbook step it covers; the
// verifications run the command grant's shared checks on its projection (`Grant::common`) and
// add the runbook binding, the unchanged policy roots and the demand for an "observational"
// decision.
//
//   auto verified = runbook_grants::verify_grant(keys, stored, expected, now, packet);
//   ...commit verified->state, send the consume request...
//   auto consumed = runbook_grants::verify_consumption(keys, *verified, request_id,
//                                                      request_digest, now, policy, request,
//                                                      consumption_packet);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "policy/boundary.h"
#include "policy/grants.h"
#include "policy/model.h"

namespace orvex_terminal_policy::runbook_grants {

using Value = core::json::Value;
using grants::Code;
using grants::Verified;
using model::Envelope;

inline constexpr std::string_view kGrantDomain = "orvex-runbook-command-grant-v1";
inline constexpr std::string_view kGrantKind = "terminal_runbook_command_grant";
inline constexpr std::string_view kConsumedDomain = "orvex-runbook-command-consumed-v1";
inline constexpr std::string_view kConsumedKind = "terminal_runbook_command_consumed";
inline constexpr std::string_view kObservational = "observational";

namespace code {
inline constexpr Code kRunbookGrantSourceMismatch = "runbook_grant_source_mismatch";
inline constexpr Code kInvalidRunbookGrant = "invalid_runbook_grant";
inline constexpr Code kInvalidRunbookConsumption = "invalid_runbook_consumption";
inline constexpr Code kRunbookConsumptionBindingMismatch = "runbook_consumption_binding_mismatch";
inline constexpr Code kRunbookPolicyRootsChanged = "runbook_policy_roots_changed";
inline constexpr Code kRunbookOperationUnavailable = "runbook_operation_unavailable";
inline constexpr Code kInvalidRunbookOperation = "invalid_runbook_operation";
}  // namespace code

// UUID text, as `grants::uuid`.
[[nodiscard]] bool uuid(std::string_view text);

// The one runbook step command a runbook grant covers.
struct Source {
  std::string runbook_id;
  std::uint64_t runbook_revision = 0;
  std::string manifest_digest;
  std::string plan_id;
  std::string plan_digest;
  std::string step_id;
  std::string step_digest;
  std::uint64_t command_index = 0;  // counted from 0
  std::string source_command_digest;

  // The value rules a grant's source must meet, member by member in the order runbook_id,
  // runbook_revision (1-128), plan_id, step_id, command_index (0-127), manifest_digest,
  // plan_digest, step_digest, source_command_digest.
  [[nodiscard]] bool valid() const;

  // An object with exactly the nine members; nothing may be null.
  [[nodiscard]] static core::Result<Source> read(const Value& value);
  // The same record as a page argument: the object, or the positional array of the nine values
  // ("struct Source with 9 elements").
  [[nodiscard]] static core::Result<Source> read_argument(const Value& value);
  [[nodiscard]] static core::Result<Source> parse(std::string_view text);
  [[nodiscard]] Value to_json() const;
  // Writes the record as the member "source" of `object`.
  void write_into(Value& object) const;

  // All nine members, texts byte for byte.
  friend bool operator==(const Source&, const Source&) = default;
};

// A command grant's 34 members, then the runbook step it covers. All 37 are required.
struct Grant : grants::GrantMembers {
  Source source;
  std::string source_state_digest;
  std::string conditions_digest;

  // The command grant of members 1 to 34 (kind unchanged), without a batch context.
  [[nodiscard]] grants::Grant common() const;

  [[nodiscard]] static core::Result<Grant> read(const Value& value);
  [[nodiscard]] static core::Result<Grant> parse(std::string_view text);
  // All 37 members; the digest of a runbook grant is always taken over this, never over
  // `common()`.
  [[nodiscard]] Value to_json() const;

  friend bool operator==(const Grant&, const Grant&) = default;
};

// A runbook grant's consumption: the command consumption's 18 members, then the runbook
// bindings. No batch, no optional member.
struct Consumed : grants::ConsumedMembers {
  std::string proposal_id;
  std::string review_digest;
  Source source;
  std::string source_state_digest;
  std::string conditions_digest;

  [[nodiscard]] static core::Result<Consumed> deserialize(std::string_view text);
  [[nodiscard]] static core::Result<Consumed> parse(std::string_view text) {
    return deserialize(text);
  }
  [[nodiscard]] static core::Result<Consumed> read(const Value& value);
  [[nodiscard]] Value serialize() const;
  [[nodiscard]] Value to_json() const { return serialize(); }

  friend bool operator==(const Consumed&, const Consumed&) = default;
};

// What the device requires a runbook grant to bind.
struct ExpectedRunbookGrant {
  grants::ExpectedGrant common;  // revision 1, no batch reference
  Source source;
  std::string source_state_digest;
  std::string conditions_digest;
  std::string authority_digest;
  std::string session_id;
  std::string target_binding_id;
  std::string accepted_revision_id;
  std::string policy_revision_id;
  std::string policy_digest;
  std::string config_digest;
  std::uint64_t policy_generation = 0;
};

struct VerifiedGrant {
  Grant grant;
  grants::State state;  // the next high-water state, to be committed
  std::string digest;   // of the whole runbook grant
  Envelope envelope;
  std::string device_key;
};

struct VerifiedConsumption {
  Consumed consumed;
  boundary::Receipt receipt;  // allows, risk "observational"
  grants::State state;        // the next high-water state, to be committed
  std::string digest;
  std::string operation_digest;  // of the boundary request
};

[[nodiscard]] Verified<VerifiedGrant> verify_grant(const grants::GrantKeys& keys,
                                                   const grants::State& state,
                                                   const ExpectedRunbookGrant& expected,
                                                   std::uint64_t now,
                                                   const grants::GrantPacket& packet);

[[nodiscard]] Verified<VerifiedConsumption> verify_consumption(
    const grants::GrantKeys& keys, const VerifiedGrant& grant, std::string_view request_id,
    std::string_view request_digest, std::uint64_t now, const grants::PolicyContext& policy,
    const model::Request& request, const grants::ConsumptionPacket& packet);

}  // namespace orvex_terminal_policy::runbook_grants
