// The user's acknowledgement of one exact reviewed AI request, signed with the device key.
// `draft` spells the request out as dialog text and a machine-readable intent; `sign` makes the
// proof; `matches_request` re-derives the intent from the retained request before every use of
// a proof; `checked_outcome` validates the hosted service's consent record.
//
//   auto draft = QS_TRY(context_provider_consent::draft(request, now));
//   ... the dialog shows draft.text; the user accepts ...
//   auto proof = QS_TRY(ConsentDraft::sign(std::move(draft), device.key));
//   ... POST proof.to_json() ...
//   auto outcome = QS_TRY(context_provider_consent::checked_outcome(ticket, proof, reply));
//
// Synchronous and stateless. Digests here are SHA-256 of canonical JSON (at most 64 KiB).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/context/context_compile.h"
#include "assistant/request/context_request_ownership.h"
#include "core/ed25519.h"
#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"

namespace terminal::context_provider_consent {

using context_request_ownership::NativeReviewedRequest;
using context_request_ownership::ReviewTicket;

inline constexpr std::string_view kIncomplete =
    "Review a complete provider request before acknowledging it.";
inline constexpr std::string_view kExpired = "Local request expired. Prepare a new review.";
inline constexpr std::string_view kProviderInvalid = "Provider identity invalid.";
inline constexpr std::string_view kModelInvalid = "Model identity invalid.";
inline constexpr std::string_view kEndpointInvalid = "Endpoint invalid.";
inline constexpr std::string_view kUpstreamInvalid = "Upstream invalid.";
inline constexpr std::string_view kTimestampInvalid = "Consent timestamp invalid.";
inline constexpr std::string_view kExpiryInvalid = "Consent expiry invalid.";
inline constexpr std::string_view kOriginalInvalid = "Original consent invalid.";
inline constexpr std::string_view kDiffers = "Consent differs from the retained original request.";
inline constexpr std::string_view kOutcomeInvalid = "Consent outcome invalid.";
inline constexpr std::string_view kOutcomeDiffers =
    "Consent outcome differs from the original request.";
inline constexpr std::string_view kStateInvalid = "Consent state invalid.";
inline constexpr std::string_view kLifecycle = "Consent outcome lifecycle invalid.";
inline constexpr std::string_view kSourceUnavailable =
    "An original consent source is unavailable. Prepare a new context.";
inline constexpr std::string_view kMessagePrefix = "orvex-provider-consent-intent-v1\n";
inline constexpr std::size_t kCanonicalBound = 65'536;
inline constexpr std::uint64_t kMaxWindow = 120;

struct ConsentProof {
  core::json::Value intent;  // exactly as signed
  std::string signature;     // unpadded URL-safe Base64 of the Ed25519 signature: 86 characters

  [[nodiscard]] core::json::Value to_json() const;
};

struct ConsentDraft {
  core::SecretString text;  // the dialog text
  core::json::Value intent;

  // Signs "orvex-provider-consent-intent-v1\n" + canonical intent; the text is wiped.
  [[nodiscard]] static core::Result<ConsentProof> sign(ConsentDraft draft,
                                                       const core::ed25519::KeyPair& key);
};

struct ConsentOutcome {
  std::string review_id;
  std::uint64_t generation = 0;
  std::string state;
  std::optional<std::string> consent_id;
  std::optional<std::uint64_t> expires_at;
  bool egress_authorized = false;
  bool upstream_verified = false;

  // An outcome made on the device ("uncertain", "cancelled") or from a checked record.
  [[nodiscard]] static ConsentOutcome local(const ReviewTicket& ticket, std::string_view state,
                                            const ConsentProof* proof);
  [[nodiscard]] core::json::Value to_json() const;
};

// Lowercase hexadecimal SHA-256 of the canonical text of `value` (at most 64 KiB); the canonical
// writer's sentence on failure.
[[nodiscard]] core::Result<std::string> digest(const core::json::Value& value);
// A member of an object, or nullptr (also for a value that is not an object).
[[nodiscard]] const core::json::Value* member(const core::json::Value& value, std::string_view key);
// A JSON integer that is not negative.
[[nodiscard]] std::optional<std::uint64_t> non_negative(const core::json::Value* value);

// `now`: UNIX seconds of the caller's wall clock.
[[nodiscard]] core::Result<ConsentDraft> draft(const NativeReviewedRequest& request,
                                               std::uint64_t now);
[[nodiscard]] core::Status matches_request(const ConsentProof& proof,
                                           const NativeReviewedRequest& request);
[[nodiscard]] core::Result<ConsentOutcome> checked_outcome(const ReviewTicket& ticket,
                                                           const ConsentProof& proof,
                                                           core::json::Value reply);
// Re-reads every item of the request's saved preview from the stores (blocking pool).
[[nodiscard]] core::Status recheck_with_store(const context::StoreContext& store,
                                              const NativeReviewedRequest& request);

}  // namespace terminal::context_provider_consent
