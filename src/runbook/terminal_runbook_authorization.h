// The runbook grant request: built only from evidence re-checked on the device (the signed
// runbook command record the service holds, the step preparation, the session target and the
// independent approvals), signed with the device key, and re-checked again from current
// evidence before a granted command runs.
//
// Every check here is pure: no I/O, no clock (the caller passes `now`), no state. A failed
// check reports the one refresh sentence unless another module's sentence passes through.
//
//   auto request = QS_TRY(authorization_request_with_evidence(evidence, rebuild));
//   auto signed_original = QS_TRY(signed_request(std::move(request), device_key));
//   ...later, before the grant runs...
//   auto issuance = QS_TRY(checked_original_issuance(saved, std::move(rebuilt), key_text,
//                                                    earliest, latest));
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ed25519.h"
#include "core/json.h"
#include "core/result.h"
#include "identity/terminal_identity.h"
#include "policy/grants.h"
#include "policy/model.h"
#include "policy/runbook_grants.h"
#include "runbook/terminal_runbook_selection.h"

namespace terminal_runbook_authorization {

using Value = core::json::Value;
using terminal_identity::Scope;
using terminal_runbook::Selection;
using terminal_runbook::Source;

// The module's one sentence for every failed check (103 bytes).
inline constexpr std::string_view kRefresh =
    "Refresh the exact original runbook command, current source conditions and independent "
    "review authority.";

inline constexpr std::string_view kGrantRequestKind = "terminal_runbook_grant_request";
inline constexpr std::string_view kRequestDomain = "orvex-native-runbook-request-v1";
inline constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991;  // 2^53 − 1
inline constexpr std::size_t kHashBound = 131'072;
inline constexpr std::size_t kPayloadBound = 32'768;

// ---- Checked readers ------------------------------------------------------------------------

// A JSON string's text.
[[nodiscard]] core::Result<std::string> text(const Value& value);
// The elements of an array of at most 64.
[[nodiscard]] core::Result<std::vector<Value>> list(const Value& value);
// An object whose keys are exactly `names`.
[[nodiscard]] core::Status fields(const Value& value, std::initializer_list<std::string_view> names);
[[nodiscard]] core::Status require(bool condition);
// A JSON integer (never floating point) from 1 to 2^53 − 1.
[[nodiscard]] core::Result<std::uint64_t> positive(const Value& value);
// A JSON integer (never floating point) from 0 to 2^53 − 1.
[[nodiscard]] core::Result<std::uint64_t> timestamp(const Value& value);
// Digest of the canonical JSON within 131,072 bytes; the canonical writer's sentence otherwise.
[[nodiscard]] core::Result<std::string> hash_value(const Value& value);
// Digest of raw bytes (a key's base64url text is hashed as text).
[[nodiscard]] std::string hash(std::string_view bytes);

// Canonical lowercase hyphenated UUID text.
[[nodiscard]] bool uuid(std::string_view text);

// Why the last refusal on this thread was given: a short code for tests, so a case can assert
// which check fired. Never shown and never part of a result.
[[nodiscard]] std::string_view last_refusal();

// ---- Selection ----------------------------------------------------------------------------

struct GrantSelection {
  Source source;
  std::string proposal_id;
  std::string review_digest;
  std::string authority_digest;

  // Object or positional array ("struct GrantSelection"); the source in either form.
  [[nodiscard]] static core::Result<GrantSelection> read(const Value& value);
  [[nodiscard]] Value to_json() const;
  // The runbook selection's check (its sentence unchanged), then digest texts.
  [[nodiscard]] core::Status check() const;
};

// ---- Grant request --------------------------------------------------------------------------

// The reviewed values an issued grant is later compared with, field by field. Never written.
struct ReviewedGrantContext {
  std::string requester_id;
  std::string session_id;
  std::string command_digest;
  std::string target_binding_id;
  std::string accepted_revision_id;
  std::uint64_t target_generation = 0;
  std::string policy_revision_id;
  std::string policy_digest;
  std::uint64_t policy_generation = 0;
  std::string config_digest;
  std::string rules_digest;
  std::string registry_digest;
  std::uint64_t required_approvers = 0;
  std::vector<orvex_terminal_policy::grants::ApprovalReference> approvals;
  orvex_terminal_policy::model::Request policy_request;
};

struct GrantRequest {
  std::uint32_t schema_version = 1;
  std::string kind{kGrantRequestKind};
  Scope scope;  // written flattened
  std::string request_id;
  std::string device_id;
  std::uint64_t issued_at = 0;
  std::string proposal_id;
  std::string review_digest;
  std::string authority_digest;
  Source source;
  std::string source_state_digest;
  std::string conditions_digest;
  ReviewedGrantContext context;

  // The 13 members in record order; the context is not written.
  [[nodiscard]] Value to_json() const;
};

// ---- Approvals ------------------------------------------------------------------------------

// A policy decision receipt that allows an observational command under the Cedar evaluator.
[[nodiscard]] core::Status receipt(const Value& value);

// The approval view and every vote in it, against the signed command record (`record`), the
// selection and the requester; the quorum of current approving votes.
[[nodiscard]] core::Status approvals(const Value& view, const Value& record,
                                     const GrantSelection& selection,
                                     std::string_view requester_id, std::uint64_t now);

// {vote_id, digest} of every vote element of status "current", in order.
[[nodiscard]] core::Result<std::vector<orvex_terminal_policy::grants::ApprovalReference>>
approval_references(const Value& view);

// ---- Request with evidence ------------------------------------------------------------------

struct Evidence {
  Scope scope;
  std::string requester_id;
  std::string device_id;
  GrantSelection selection;
  const Value* command_entry = nullptr;
  std::string device_public_key;  // unpadded base64url, 43 characters
  const Value* revision_entry = nullptr;
  const Value* preparation = nullptr;
  const Value* conditions = nullptr;
  const Value* target = nullptr;
  const Value* policies = nullptr;
  const Value* approvals = nullptr;
  std::string executable_digest;
  std::string request_id;
  std::uint64_t now = 0;
};

// Rebuilds the runbook command request that the current evidence yields for `selection` in
// `session_id` (the step preparation's request builder, with the optional dependency and
// compensation reviews bound in by the caller).
using RequestRebuilder = std::function<core::Result<Value>(
    const Evidence& evidence, std::string_view session_id, const Selection& selection)>;

[[nodiscard]] core::Result<GrantRequest> authorization_request_with_evidence(
    const Evidence& evidence, const RequestRebuilder& rebuild);

// ---- Payload, signed request, original issuance --------------------------------------------

// "orvex-native-runbook-request-v1", a line feed, the canonical JSON (at most 32,768 bytes).
[[nodiscard]] core::Result<std::string> grant_payload(const GrantRequest& request);

// {request, signature}: the request's JSON form and the base64url Ed25519 signature over its
// signing text.
[[nodiscard]] core::Result<Value> signed_request(GrantRequest request,
                                                 const core::ed25519::KeyPair& device_key);

struct OriginalIssuance {
  GrantRequest request;  // the rebuild, carrying the saved original's issued_at
  std::string request_digest;
  std::string device_public_hex;

  // The grant is exactly the one this request and its reviewed context ask for: every
  // identifier, digest, the source, target, policy and quorum, and only approvals the review
  // counted (it may have counted more than the grant names); issued from the request's
  // issued_at to 120 seconds after it, for this device's key.
  [[nodiscard]] bool matches_grant(
      const orvex_terminal_policy::runbook_grants::VerifiedGrant& verified) const;
  // What the grant verification must find bound in the grant; the refresh sentence when the
  // scope is not the request's.
  [[nodiscard]] core::Result<orvex_terminal_policy::runbook_grants::ExpectedRunbookGrant>
  expected_review(const Scope& scope) const;
};

// The saved signed original was signed by this device over exactly the request current
// evidence rebuilds (only issued_at may differ, within [earliest, latest]).
[[nodiscard]] core::Result<OriginalIssuance> checked_original_issuance(
    const Value& saved, GrantRequest rebuilt, std::string_view device_public_key,
    std::uint64_t earliest, std::uint64_t latest);

}  // namespace terminal_runbook_authorization
