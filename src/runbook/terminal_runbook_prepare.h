// The runbook prepare commands: read the current state of one runbook step command from the
// hosted service (one read after another), check all of it, build the runbook command request or
// the grant request, and sign it with the device key for the page to submit. Nothing is stored
// and nothing is sent but the reads.
//
//   terminal_runbook_prepare              -> {request (version 1), signature}
//   terminal_runbook_compensation_prepare -> {request (version 2), signature}
//   terminal_runbook_grant_prepare        -> {request (grant request), signature}
//
// The account generation is held from before the identity load to just before signing, so a
// sign-in or sign-out in between yields no signature.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json.h"
#include "core/result.h"
#include "desktop/desktop_api.h"
#include "identity/terminal_identity.h"
#include "identity/terminal_proposal.h"
#include "runbook/terminal_runbook.h"
#include "runbook/terminal_runbook_authorization.h"
#include "runbook/terminal_runbook_compensations.h"

namespace terminal_runbook {

// Reply bounds of the runbook reads.
inline constexpr std::uint64_t kDevicesLimit = 65'536;
inline constexpr std::uint64_t kRevisionLimit = 524'288;
inline constexpr std::uint64_t kPreparationLimit = 32'768;
inline constexpr std::uint64_t kCompensationLimit = 262'144;
inline constexpr std::uint64_t kConditionsLimit = 1'100'000;
inline constexpr std::uint64_t kDependenciesLimit = 1'100'000;
inline constexpr std::uint64_t kTargetLimit = 65'536;
inline constexpr std::uint64_t kPoliciesLimit = 65'536;
inline constexpr std::uint64_t kCommandLimit = 262'144;
inline constexpr std::uint64_t kApprovalsLimit = 1'100'000;

struct PrepareEnv {
  terminal_identity::Environment identity;
  const core::CancelFlag* cancel = nullptr;
  // Where the executable inspection looks (tests point it at files they make).
  terminal_proposal::InspectionTarget inspection;
};



// "{scope path}/runbooks/{runbook_id}/revisions/{runbook_revision}".
[[nodiscard]] core::Result<std::string> revision_path(const Scope& scope, const Source& source);
// "{revision path}/steps/{step_id}/commands/{command_index}".
[[nodiscard]] core::Result<std::string> command_path(const Scope& scope, const Source& source);

// Nothing when the source's step has no dependencies; else the service's dependency reply.
[[nodiscard]] core::Result<std::optional<Value>> dependency_packet(
    desktop_api::DesktopApiClient& client, std::string_view origin, const Scope& scope,
    std::string_view actor_id, const Value& entry, const Value& source,
    const core::CancelFlag* cancel);

// The body of both runbook prepare commands: {request, signature}.
[[nodiscard]] core::Result<Value> prepare(
    const PrepareEnv& env, std::string_view window_label, std::string_view origin,
    const Scope& scope, std::string_view device_id, std::string_view session_id,
    const Selection& selection,
    const std::optional<compensations::CompensationSelection>& compensation);

// `terminal_runbook_compensation_prepare`: the compensation selection's check, then `prepare`.
[[nodiscard]] core::Result<Value> compensation_prepare(
    const PrepareEnv& env, std::string_view window_label, std::string_view origin,
    const Scope& scope, std::string_view device_id, std::string_view session_id,
    const Selection& selection, const compensations::CompensationSelection& compensation);

}  // namespace terminal_runbook

namespace terminal_runbook_authorization {

// The grant request current evidence yields for `selection`, with the command's original issue
// time and the one "now" of the reads: (request, issued_at, now).
[[nodiscard]] core::Result<std::tuple<GrantRequest, std::uint64_t, std::uint64_t>>
current_source_request(const terminal_runbook::PrepareEnv& env, std::string_view origin,
                       const Scope& scope, std::string_view actor_id, std::string_view device_id,
                       const GrantSelection& selection, std::string_view device_public_key,
                       std::string_view request_id);

// `terminal_runbook_grant_prepare`: the signed grant request {request, signature}.
[[nodiscard]] core::Result<Value> terminal_runbook_grant_prepare(
    const terminal_runbook::PrepareEnv& env, std::string_view window_label,
    std::string_view origin, const Scope& scope, std::string_view device_id,
    const GrantSelection& selection);

}  // namespace terminal_runbook_authorization
