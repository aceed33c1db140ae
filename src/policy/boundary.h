// The native policy boundary: whether the application may carry out one requested operation
// (a command or an AI provider request) under a service-signed authority, answered as a decision
// receipt, and the reconciliation of that receipt with the one the service sent for the same
// input. Only a reconciled "Allow" lets a caller act.
//
//   auto native = boundary::evaluate(trust, authority_envelope, request);
//   auto decided = boundary::reconcile(native, service_receipt);   // optional<Receipt>
//   if (decided.application_decision != "Allow") return deny(decided.code);
//
// `evaluate` checks the authority envelope itself (its own codes, not those of the shared
// envelope check): payload size, key, strict signature, record, canonical text, schema and
// evaluator, binding to scope, user and device, freshness, target rules and limits; then the
// request, the input digest, the command or provider adapter and the authority's Cedar policy.
// Both never fail: every refusal is a receipt with "Deny" and a snake_case code. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "policy/cedar.h"
#include "policy/model.h"

namespace orvex_terminal_policy::boundary {

inline constexpr std::string_view kAuthorityDomain = "orvex-policy-authority-v1";
inline constexpr std::string_view kEvaluator = "cedar-4.12.0";
inline constexpr std::string_view kSchema = "orvex-boundary-1";
inline constexpr std::uint32_t kNormalizationVersion = 1;
inline constexpr std::size_t kMaxPayloadBytes = 49'152;
inline constexpr std::uint64_t kMaxAuthorityLifetime = 300;
inline constexpr std::size_t kMaxPolicySourceBytes = 16'384;
inline constexpr std::size_t kMaxProviderRules = 16;
inline constexpr std::uint64_t kMaxGeneration = 9'007'199'254'740'991;  // 2^53 − 1

namespace code {
inline constexpr std::string_view kAllowed = "allowed";
inline constexpr std::string_view kInvalidAuthority = "invalid_authority";
inline constexpr std::string_view kUntrustedAuthority = "untrusted_authority";
inline constexpr std::string_view kInvalidSignature = "invalid_signature";
inline constexpr std::string_view kIncompatibleAuthority = "incompatible_authority";
inline constexpr std::string_view kScopeMismatch = "scope_mismatch";
inline constexpr std::string_view kStaleAuthority = "stale_authority";
inline constexpr std::string_view kIncompatibleRequest = "incompatible_request";
inline constexpr std::string_view kInvalidInput = "invalid_input";
inline constexpr std::string_view kDefaultDeny = "default_deny";
inline constexpr std::string_view kStaleDecision = "stale_decision";
inline constexpr std::string_view kCedarDiagnostic = "cedar_diagnostic";
inline constexpr std::string_view kDisagreement = "runtime_disagreement_or_denial";
}  // namespace code

// The boundary decision, as the native evaluation returns it and the service sends it.
struct Receipt {
  std::string evaluator;
  std::string schema;
  std::string application_decision;  // "Allow" or "Deny"
  std::string code;
  std::optional<std::string> input_digest;
  std::string risk;
  std::optional<cedar::CedarResult> cedar;
  std::vector<std::string> obligations;
  bool fallback_authorized = false;

  // The refusal receipt: "Deny" with `code`, risk "unknown", no digest, no Cedar result, no
  // obligations, no fallback.
  [[nodiscard]] static Receipt deny(std::string_view code);

  // All nine members in declared order; an absent digest or Cedar result as null.
  [[nodiscard]] core::json::Value to_json() const;
  // Types only: the seven required members, input_digest and cedar missing or null read as
  // absent, nothing unknown or repeated.
  [[nodiscard]] static core::Result<Receipt> read(const core::json::Value& value);
  [[nodiscard]] static core::Result<Receipt> parse(std::string_view text);

  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// The native receipt unchanged when it allows and the service's receipt matches it exactly;
// otherwise the native receipt with "Deny" and "runtime_disagreement_or_denial".
[[nodiscard]] Receipt reconcile(const Receipt& native, const std::optional<Receipt>& service);

// The canonical text of the authority as its writer writes it (the bytes of
// canonical::canonical(authority.to_json())), written directly; nullopt when it has none.
[[nodiscard]] std::optional<std::string> authority_canonical_text(
    const model::Authority& authority);

// Never fails; see the header comment.
[[nodiscard]] Receipt evaluate(const model::Trust& trust, const model::Envelope& envelope,
                               const model::Request& request);

}  // namespace orvex_terminal_policy::boundary
