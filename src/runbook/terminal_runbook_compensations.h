// Compensations: a runbook command prepared in answer to an earlier runbook command whose run has
// ended. The service's compensation review of the step is checked end to end (fresh, observation
// only, bound to the current source and conditions; the original command, its grant, issuance
// and process receipt verified and belonging to this account and device) before anything is
// signed. The review then reduces the step's version-2 preparation to the ordinary one and binds
// the built request into its version-2 form.
//
// Pure: no I/O, the clock is passed in. Refusals are `kRefusal`; the neighbouring checks'
// sentences pass through unchanged.
//
//   auto review = QS_TRY(checked_compensation_review(reply["compensation"], scope, actor,
//                                                    source, state, conditions, devices, now,
//                                                    checks));
//   auto base = QS_TRY(review.base_preparation(preparation, source, now));
//   ...build the version-1 request from `base`...
//   QS_TRY(review.bind_request(request, now));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "identity/terminal_identity.h"
#include "runbook/terminal_runbook_dependencies.h"
#include "runbook/terminal_runbook_selection.h"

namespace terminal_runbook::compensations {

using terminal_identity::Scope;

inline constexpr std::size_t kCompensationBound = 196'608;

struct CompensationReview {
  std::string digest;  // of the compensation conditions
  std::string source_conditions_digest;
  std::string source_state_digest;
  Value source;
  Value compensation;  // the compensation reference
  std::uint64_t observed_at = 0;

  // The version-1 base of the step's version-2 preparation: without `compensation`,
  // `schema_version` 1 and the source conditions digest.
  [[nodiscard]] core::Result<Value> base_preparation(const Value& preparation,
                                                     const Value& source,
                                                     std::uint64_t now) const;
  // Turns the built version-1 request into the version-2 request; unchanged on failure.
  [[nodiscard]] core::Status bind_request(Value& request, std::uint64_t now) const;
};

// The compensation reference's form: its 11 members, its source a valid runbook source.
[[nodiscard]] core::Status reference_validity(const Value& reference);

// The service's compensation review object {snapshot, digest} for the current step source,
// source state digest and source conditions digest; the original's process receipt is checked
// in full.
[[nodiscard]] core::Result<CompensationReview> checked_compensation_review(
    const Value& review, const Scope& scope, std::string_view actor_id, const Value& source,
    std::string_view source_state_digest, std::string_view source_conditions_digest,
    const Value& devices, std::uint64_t now);

// The optional review of a step reply: nothing without a selection; `sentence` when the reply's
// two digests are not texts; else `checked_compensation_review` of its `compensation`.
[[nodiscard]] core::Result<std::optional<CompensationReview>> optional_review(
    const std::optional<CompensationSelection>& selection, const Value& step_reply,
    const Scope& scope, std::string_view actor_id, const Value& source, const Value& devices,
    std::uint64_t now, std::string_view sentence);

}  // namespace terminal_runbook::compensations
