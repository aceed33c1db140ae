// The checks that turn one command of a reviewed runbook step into an unsigned runbook command
// request: the reviewed release entry, the procedure metadata records and step conditions, the
// step preparation, and the request built from all of it. Every verdict the service reports is
// rebuilt here from documents already checked and compared as JSON (1 and 1.0 differ).
//
// Pure: no I/O, the clock is passed in. Every refusal is the one sentence `kRefusal`; only the
// canonical writer's sentences and those of the neighbouring checks pass through unchanged.
// `last_refusal()` names the rule that refused, for tests only.
//
//   const Value& steps = *QS_TRY(checked_entry(entry, scope, actor));
//   auto state = QS_TRY(checked_conditions(conditions, entry, actor, now));
//   auto request = QS_TRY(checked_request_with_evidence({...}, dependency, compensation));
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "identity/terminal_identity.h"
#include "runbook/terminal_runbook_authorization.h"
#include "runbook/terminal_runbook_dependencies.h"
#include "runbook/terminal_runbook_selection.h"

namespace terminal_runbook {

using terminal_identity::Scope;

namespace compensations {
struct CompensationReview;
}

inline constexpr std::size_t kManifestBound = 262'144;
inline constexpr std::size_t kReviewBound = 65'536;
inline constexpr std::size_t kSourceStateBound = 262'144;
inline constexpr std::size_t kMetadataBound = 65'536;
inline constexpr std::size_t kSnapshotBound = 1'048'576;
inline constexpr std::size_t kProcedureConditionsBound = 65'536;
inline constexpr std::uint64_t kObservationWindow = 120;
inline constexpr std::uint64_t kMaxObservedAt = 8'640'000'000'000;
inline constexpr std::size_t kMaxUrlUnits = 4'096;
inline constexpr std::size_t kMaxLabelUnits = 512;

// Why the last refusal on this thread was given: a short code for tests only.
[[nodiscard]] std::string_view last_refusal();
// Records `why` and returns the refusal sentence.
[[nodiscard]] std::unexpected<std::string> refuse(std::string_view why);

// ---- Small checks ---------------------------------------------------------------------------

// The UUID form: lowercase hyphenated 36 characters.
[[nodiscard]] bool uuid(std::string_view text);
// A string of at most `max` UTF-16 code units (the empty string passes).
[[nodiscard]] bool text(const Value& value, std::size_t max);
// A non-empty string of at most 512 UTF-16 code units without C0 controls or U+007F.
[[nodiscard]] bool label(const Value& value);
// An array whose length lies in [min, max].
[[nodiscard]] bool array(const Value& value, std::size_t min, std::size_t max);
// An object with exactly these member names.
[[nodiscard]] bool fields(const Value& value, std::span<const std::string_view> names);
[[nodiscard]] bool fields(const Value& value, std::initializer_list<std::string_view> names);
// Every element is a string and no two are equal.
[[nodiscard]] bool unique(const Value& values);
// A source URL: at most 4,096 UTF-16 units, an absolute http or https URL without user name or
// password.
[[nodiscard]] bool source_url(const Value& value);
// The text holds a Unicode White_Space character or a C0 control or U+007F.
[[nodiscard]] bool blank_or_control(std::string_view text);

// ---- The reviewed release -------------------------------------------------------------------

// The reviewed, authoritative revision imported by `user_id` and approved by someone else;
// yields the manifest's steps (borrowed from `entry`).
[[nodiscard]] core::Result<const Value*> checked_entry(const Value& entry, const Scope& scope,
                                                       std::string_view user_id);

// One procedure metadata record ("approval", "evidence" or "completion") bound to the manifest's
// workspace, plan and `step_id`: null for null, else the record without its digest.
[[nodiscard]] core::Result<Value> metadata(const Value& record, const Value& manifest,
                                           const Value& step_id, std::string_view name);

// The source state digest: of {status, reviews} of the entry.
[[nodiscard]] core::Result<std::string> source_state_digest(const Value& entry);

// The step conditions document rebuilt from the entry and its metadata records, observed within
// the last 120 seconds; yields the source state digest.
[[nodiscard]] core::Result<std::string> checked_conditions(const Value& conditions,
                                                           const Value& entry,
                                                           std::string_view actor_id,
                                                           std::uint64_t now);

// The entry and conditions checks in the form the dependency review takes them.
[[nodiscard]] dependencies::Checks dependency_checks();

// ---- The command request --------------------------------------------------------------------

// The dependency review's digest, when it was made for this source, source state and procedure
// step list and observed within the last 120 seconds with its prerequisites met.
[[nodiscard]] core::Result<std::string> preparation_digest(
    const dependencies::DependencyReview& review, const Value& source,
    std::string_view source_state_digest, const Value& conditions, std::uint64_t now);

// What the request is built from; the documents are the service's replies as read.
struct RequestEvidence {
  Scope scope;
  std::string actor_id;
  std::string device_id;
  std::string session_id;
  Selection selection;
  const Value* entry = nullptr;
  const Value* preparation = nullptr;
  const Value* conditions = nullptr;
  const Value* target = nullptr;
  const Value* policies = nullptr;
  std::string executable_digest;
  std::uint64_t now = 0;
};

// The version-1 request; a step with dependencies needs `dependency`.
[[nodiscard]] core::Result<Value> checked_request_with_dependencies(
    const RequestEvidence& evidence, const dependencies::DependencyReview* dependency);

// As above; with a compensation review the step's version-2 preparation is reduced to its base
// first and the built request is bound to the compensation (version 2).
[[nodiscard]] core::Result<Value> checked_request_with_evidence(
    const RequestEvidence& evidence, const dependencies::DependencyReview* dependency,
    const compensations::CompensationReview* compensation);

// The grant request builder's rebuilder: the request current evidence yields, with the given
// reviews (either may be null; they must outlive the rebuilder).
[[nodiscard]] terminal_runbook_authorization::RequestRebuilder request_rebuilder(
    const dependencies::DependencyReview* dependency,
    const compensations::CompensationReview* compensation);

}  // namespace terminal_runbook
