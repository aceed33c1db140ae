// The dependency review of a runbook step: before a step command is prepared or granted, the
// service's dependency packet is recomputed from the manifest, the procedure conditions and the
// signed evidence inside it (each earlier command, the grant it ran under, the device-signed
// process receipt and the independent acceptance of its result) and refused unless it matches
// exactly. The review observes; it never authorizes anything.
//
// Pure: no I/O, the clock is passed in. The step preparation's entry and conditions checks live
// with their own records; the caller hands them in as `Checks`. Each process receipt is checked
// in full by the process-history module, also for results after a missing one.
//
//   auto review = QS_TRY(checked_dependency_review(packet, entry, scope, actor_id, source,
//                                                  devices, now, checks));
//   if (!review.prerequisites_met) ...
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "identity/terminal_identity.h"
#include "policy/runbook_grants.h"
#include "runbook/terminal_runbook_selection.h"

namespace terminal_runbook::dependencies {

using terminal_identity::Scope;

// Why the last refusal on this thread was given: a short code for tests only.
[[nodiscard]] std::string_view last_refusal();

// A JSON integer (never floating point) from 0 to 2^53 − 1.
[[nodiscard]] core::Result<std::uint64_t> timestamp(const Value& value);

// independent_process_witness, procedure_completion_authorized, execution_retry_authorized and
// dependency_unlock_authorized are each the boolean false.
[[nodiscard]] core::Status no_authority(const Value& record);

// A target endpoint: at most 512 UTF-16 code units, no White_Space or control character, an
// https URL without credentials, query or fragment (an empty "?" or "#" counts as present)
// whose serialisation is the text itself.
[[nodiscard]] bool endpoint(std::string_view text);

// The earlier command is exactly the reviewed runbook command of `source`, requested by
// `actor_id` and signed by its device, within `observed_at`. Returns the device key text.
[[nodiscard]] core::Result<std::string> original_command(const Value& command, const Scope& scope,
                                                         std::string_view actor_id,
                                                         const Value& source, const Value& step,
                                                         std::uint64_t observed_at);

// The runbook grant belongs to exactly that command and is well formed.
[[nodiscard]] core::Status grant_command(const orvex_terminal_policy::runbook_grants::Grant& grant,
                                         const Value& command, const Value& issuance,
                                         const Value& receipt, const Value& source);

// The checks of neighbouring records the review relies on.
struct Checks {
  // The step preparation's entry: its manifest steps, inside `entry`.
  std::function<core::Result<const Value*>(const Value& entry, const Scope& scope,
                                           std::string_view actor_id)>
      entry;
  // The procedure conditions record: the source state digest.
  std::function<core::Result<std::string>(const Value& conditions, const Value& entry,
                                          std::string_view actor_id, std::uint64_t now)>
      conditions;
};

// One reviewed result of an earlier command: true when proven and currently accepted by an
// independent reviewer from the user's still-active device; false when proven but the
// acceptance is stale; a sentence refuses the packet.
[[nodiscard]] core::Result<bool> reviewed_result(const Value& result, const Scope& scope,
                                                 std::string_view actor_id, const Value& source,
                                                 const Value& step, const Value& devices,
                                                 std::uint64_t observed_at);

struct DependencyReview {
  std::string digest;  // of the dependency conditions object
  std::string source_state_digest;
  Value source;
  // Every procedure step record: borrowed from the packet the review checked, which outlives
  // the review wherever it is used.
  const Value* steps = nullptr;
  std::uint64_t observed_at = 0;
  bool prerequisites_met = false;
};

[[nodiscard]] core::Result<DependencyReview> checked_dependency_review(
    const Value& packet, const Value& entry, const Scope& scope, std::string_view actor_id,
    const Value& source, const Value& devices, std::uint64_t now, const Checks& checks);

}  // namespace terminal_runbook::dependencies
