// Staging a finite diagnosis draft as a command proposal, once a person has chosen it and its
// limits: the proposal request body of the fixed diagnostic command, with a reference that ties
// it to the acknowledged AI request (review, consent, wire request, answer and evidence quotes).
// Copy-only live suggestions are never staged, and nothing here runs or sends anything.
//
//   QS_TRY(HumanSelection::validate(selection));
//   auto body = QS_TRY(context_proposal::prepare(candidate, proof, std::move(selection), target,
//                                                policies, executable_digest, now));
//
// Evidence text that passes through a digest does not outlive it: JSON copies are wiped and
// canonical texts zeroed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/request/context_provider_consent.h"
#include "assistant/request/context_response.h"
#include "core/json.h"
#include "core/result.h"

namespace terminal::context_proposal {

using context_provider_consent::ConsentProof;
using context_response::BoundCitation;
using context_response::BoundDiagnosisCandidate;
using context_response::BoundDraft;

inline constexpr std::string_view kSelectionInvalid = "Diagnostic selection invalid.";
inline constexpr std::string_view kCopyOnly = "Copy-only live diagnosis cannot be staged.";
inline constexpr std::string_view kExpiryUnavailable =
    "Original acknowledgement expiry unavailable.";
inline constexpr std::string_view kTimeUnavailable = "Original acknowledgement time unavailable.";
inline constexpr std::string_view kNoLongerMatches =
    "Completed diagnosis acknowledgement no longer matches.";
inline constexpr std::string_view kNoDraft = "No finite diagnostic draft was returned.";
inline constexpr std::string_view kNotFinite = "Only a finite public diagnostic draft can be staged.";
inline constexpr std::string_view kDestinationUnavailable = "Destination reference unavailable.";
inline constexpr std::string_view kDestinationChanged = "Original diagnosis destination changed.";
inline constexpr std::string_view kCitationInvalid = "Diagnosis citation reference invalid.";
inline constexpr std::size_t kCanonicalBound = 65'536;

// The person's choice: the proposal id and the run's limits.
struct HumanSelection {
  std::string proposal_id;
  std::uint64_t timeout_seconds = 0;
  std::uint64_t output_limit_bytes = 0;

  // Strict: the three keys only (or their positional array).
  [[nodiscard]] static core::Result<HumanSelection> read(const core::json::Value& value);
  // kSelectionInvalid unless a UUID, 1-300 s and 1 byte to 1 MiB.
  [[nodiscard]] static core::Status validate(const HumanSelection& selection);
};

// One citation reference per bound citation of the candidate's draft, in order (no quote text,
// no context id; the quote's digest instead).
[[nodiscard]] core::Result<std::vector<core::json::Value>> reference(
    const BoundDiagnosisCandidate& candidate, const std::vector<BoundCitation>& citations);

// SHA-256 hex of the canonical text (at most 64 KiB) of the record's JSON form.
[[nodiscard]] core::Result<std::string> canonical_digest(const BoundDiagnosisCandidate& record);
[[nodiscard]] core::Result<std::string> canonical_digest(const BoundDraft& record);

// Overwrites every string value inside `value` with zeros, in place (keys untouched).
void wipe(core::json::Value& value);

// The proposal request body (terminal_proposal::request) with the key "diagnosis" added.
[[nodiscard]] core::Result<core::json::Value> prepare(
    const BoundDiagnosisCandidate& candidate, const ConsentProof& proof, HumanSelection selection,
    const core::json::Value& target, const core::json::Value& policies,
    std::string_view executable_digest, std::uint64_t now);

}  // namespace terminal::context_proposal
