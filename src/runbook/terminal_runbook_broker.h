// The runbook execution broker: the saved runbook authorization the service's two records about
// a grant yield once re-checked here, the selections of the execution and history commands, the
// uncertain execution report, where a step's retained history lives on disk, and the command
// bodies (execute, cancel, history).
//
//   auto saved = QS_TRY(checked_saved_metadata(record, scope, actor, device, grant, command, true));
//   const Value& proof = QS_TRY(checked_request_view(view, scope, actor, saved));
//
// Nothing is kept between calls but the retained journal folders and the grant-trust
// high-water. Every failed check answers the one catch-all sentence (`kCatchAll`); which check
// fired is left for tests in `last_refusal`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "commands/terminal_command_broker.h"
#include "core/file_layer.h"
#include "core/json.h"
#include "core/result.h"
#include "identity/terminal_identity.h"
#include "policy/grants.h"
#include "policy/runbook_grants.h"
#include "policy_sync/terminal_distribution.h"
#include "runbook/terminal_runbook_audit.h"
#include "runbook/terminal_runbook_authorization.h"
#include "runbook/terminal_runbook_prepare.h"

namespace terminal_runbook_broker {

using core::json::Value;
using Scope = terminal_identity::Scope;
using GrantSelection = terminal_runbook_authorization::GrantSelection;

// Bounds of the service answers the runbook commands read.
inline constexpr std::uint64_t kRecordLimit = 65'536;
inline constexpr std::size_t kPayloadBound = 32'768;
inline constexpr std::size_t kProofBound = 32'768;

// ---- Small shared checks --------------------------------------------------------------------

// Nothing, or the catch-all when `condition` is false.
[[nodiscard]] core::Status require(bool condition);
// `value` is an object with exactly the keys `names`; else the catch-all.
[[nodiscard]] core::Status fields(const Value& value, std::span<const std::string_view> names);
[[nodiscard]] core::Status fields(const Value& value, std::initializer_list<std::string_view> names);

// ---- Saved runbook authorization ------------------------------------------------------------

// The grant packet of the service's grant record with the runbook grant read from it. Rebuilt
// from the service's records on every use; nothing of it is stored.
struct SavedGrantMetadata {
  orvex_terminal_policy::grants::GrantPacket packet;
  orvex_terminal_policy::runbook_grants::Grant grant;

  [[nodiscard]] SavedGrantMetadata clone() const { return *this; }
};

// The grant record (GET {scope}/runbook-command-grants/{grant_id}) checked for form and binding.
// With `issued_only` only state "issued" passes.
[[nodiscard]] core::Result<SavedGrantMetadata> checked_saved_metadata(
    const Value& record, const Scope& scope, std::string_view actor_id, std::string_view device_id,
    std::string_view grant_id, const GrantSelection& command, bool issued_only);

// The request view (the grant record's route + "/request"); returns its original request proof
// {request, signature}. The proof's canonical text must fit in 32,768 bytes (the bounded
// writer's sentence otherwise).
[[nodiscard]] core::Result<Value> checked_request_view(const Value& view, const Scope& scope,
                                                       std::string_view actor_id,
                                                       const SavedGrantMetadata& saved);

// The freshly synchronised policy is current, verified with `policy_roots`, and the one the
// grant was issued under.
[[nodiscard]] core::Status usable_policy(
    const terminal_distribution::CurrentPolicy& policy,
    const orvex_terminal_policy::runbook_grants::Grant& grant,
    const std::map<std::string, std::string>& policy_roots);

// ---- Selections -----------------------------------------------------------------------------

// The "selection" argument of terminal_runbook_execute: an object with exactly these keys or an
// array of four elements in this order.
struct Selection {
  std::string operation_id;
  std::string device_id;
  std::string grant_id;
  GrantSelection command;

  [[nodiscard]] static core::Result<Selection> read(const Value& value);
  [[nodiscard]] Value to_json() const;
  // Canonical UUIDs (the catch-all), then the command's own check (its sentence).
  [[nodiscard]] core::Status check() const;
};

// The selection of the history, process-reconciliation, audit-sync and acknowledgement-recovery
// commands: an object with exactly these keys or an array of three elements in this order.
struct HistorySelection {
  std::string device_id;
  std::string grant_id;
  GrantSelection command;

  [[nodiscard]] static core::Result<HistorySelection> read(const Value& value);
  [[nodiscard]] Value to_json() const;
  [[nodiscard]] core::Status check() const;
};

// The broker job key of one execution: job_key(origin, scope, actor, "runbook:" + operation).
[[nodiscard]] core::Result<std::string> source_job_key(std::string_view origin, const Scope& scope,
                                                       std::string_view actor_id,
                                                       std::string_view operation_id);

// ---- Uncertain report -----------------------------------------------------------------------

inline constexpr std::string_view kNoReplay = "retained_metadata_no_replay";
inline constexpr std::string_view kUncertain = "consumption_or_final_authority_uncertain";
inline constexpr std::string_view kDispatchExpired = "dispatch_authority_expired";
inline constexpr std::string_view kDispatchUncertain = "dispatch_outcome_uncertain";

// The execution report of an execution whose outcome is unknown (19 members, in order).
[[nodiscard]] Value report(const Scope& scope, const Selection& selection,
                           const std::optional<std::string>& consumption_id,
                           std::string_view code);
// {schema_version 1, kind "terminal_runbook_execution_response", report, process_proof null}.
[[nodiscard]] Value uncertain_response(Value report);

// ---- Retained history on disk ---------------------------------------------------------------

inline constexpr std::string_view kRootName = "runbook-command-grants-v1";
inline constexpr std::string_view kJournalsName = "journals";
inline constexpr std::string_view kStoragePermissions =
    "Runbook local history storage permissions invalid.";

// The digest of [origin without trailing "/", actor id, scope] naming the namespace folder.
[[nodiscard]] core::Result<std::string> journal_namespace(std::string_view origin,
                                                          const Scope& scope,
                                                          std::string_view actor_id);
// A private directory of the effective user (true), nothing there (false), or the permissions
// sentence. A link is never followed.
[[nodiscard]] core::Result<bool> retained_directory(const std::string& path);
// base/runbook-command-grants-v1/journals/<namespace>/<leaf>, each level checked in order and
// never created; nothing when a level is missing.
[[nodiscard]] core::Result<std::optional<std::string>> retained_journal_path(
    const std::string& base, std::string_view origin, const Scope& scope,
    std::string_view actor_id, std::string_view leaf);
// The local observation of the grant's journal, nothing without one; an observation naming a
// consumption must name the service record's consumption_id.
[[nodiscard]] core::Result<std::optional<Value>> retained_history(
    std::string base, std::string_view origin, const Scope& scope, std::string_view actor_id,
    const SavedGrantMetadata& metadata, const Value& server_grant);

// ---- Commands -------------------------------------------------------------------------------

inline constexpr std::string_view kStorageUnavailable = "Runbook storage unavailable.";
inline constexpr std::string_view kStoreUnavailable = "Runbook protected grant state unavailable.";
inline constexpr std::string_view kStoreWorkerStopped = "Runbook protected state worker stopped.";

// What the execution uses of the application besides its arguments: the reviewed-command
// preparation's environment (client, runtime, identifiers, folders, roots and the test seams of
// the grant store, the journal files and the runner) and the runbook reads' environment.
struct ExecuteEnv {
  terminal_command_broker::PrepareEnv command;
  terminal_runbook::PrepareEnv source;
  // Test seam: runs once the consume request is journalled and signed, before it is sent.
  std::function<void()> before_consume;
  // Benchmark seam: shown the consume answer once it has arrived, before it is checked.
  std::function<void(const core::Result<Value>&)> after_consume;
  // Test seam: the grant store's file calls (nullptr: the real ones).
  core::FileLayer* grant_files = nullptr;
};

// `terminal_runbook_execute`: consumes the grant once and runs the step; the runner's response
// or an uncertain response (both results), or a sentence.
[[nodiscard]] core::Result<Value> terminal_runbook_execute(
    const ExecuteEnv& env, terminal_command_broker::Broker& broker, std::string_view window_label,
    std::string_view origin, const Scope& scope, const Selection& selection);

// `terminal_runbook_cancel`: raises the cancel flag of this user's execution `operation_id`.
[[nodiscard]] core::Result<Value> terminal_runbook_cancel(
    desktop_api::DesktopApiClient& client, const core::CancelFlag* cancel,
    terminal_command_broker::Broker& broker, std::string_view window_label,
    std::string_view origin, const Scope& scope, std::string_view operation_id);

inline constexpr std::string_view kHistoryReaderStopped = "Runbook local history reader stopped.";

// `terminal_runbook_history`: the read-only view of what this device knows of one granted
// runbook command. `local_data` is the application's local data folder ("" when unresolved).
[[nodiscard]] core::Result<Value> terminal_runbook_history(
    desktop_api::DesktopApiClient& client, const core::CancelFlag* cancel, core::Runtime& runtime,
    const std::string& local_data, std::string_view window_label, std::string_view origin,
    const Scope& scope, const HistorySelection& selection);

}  // namespace terminal_runbook_broker
