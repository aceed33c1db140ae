// The runbook side of the process runner: a consumed runbook step runs the one reviewed
// capability through the same runner, with the runbook execution as its dispatch journal and
// its preparation time as the start of the launch window, and its result leaves the device as
// a process proof signed with the device key and retained beside the step's journal.
//
//   auto result = QS_TRY(terminal_command_process::execute_runbook(
//       std::move(execution), device_key, operation_id, cancel, generation, expected));
//   return std::move(result).into_response();
//
// Runs on a blocking-pool thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/runbook_process_retention.h"
#include "commands/terminal_command_process.h"
#include "core/ed25519.h"
#include "core/json.h"
#include "core/result.h"

namespace runbook_outcome {

inline constexpr std::string_view kUnavailable =
    "The original source process observation is unavailable.";
inline constexpr std::string_view kProofDomain = "orvex-device-runbook-process-outcome-v1";

struct RunbookProcessResult {
  core::json::Value report;
  core::json::Value process_proof;

  [[nodiscard]] core::json::Value into_response() &&;
};

// The device key is the step's recorded one, the operation id is canonical UUID text and the
// account generation has not moved.
[[nodiscard]] core::Status check_identity(
    const terminal_runbook_dispatch::RunbookExecution& execution,
    const core::ed25519::KeyPair& key, std::string_view operation_id,
    const std::atomic<std::uint64_t>& generation, std::uint64_t expected);
[[nodiscard]] core::Status require(bool condition);

// The report and the signed process proof of a finished step, retained beside its journal.
[[nodiscard]] core::Result<RunbookProcessResult> completed(
    terminal_runbook_dispatch::RunbookExecution execution,
    terminal_command_process::ProcessResult result, const core::ed25519::KeyPair& key,
    std::string_view operation_id, const std::atomic<std::uint64_t>& generation,
    std::uint64_t expected);

}  // namespace runbook_outcome

namespace terminal_command_process {

inline constexpr std::string_view kRunbookConsumption =
    "Runbook consumption requires the original device proof, exact current grant and durable "
    "native journal.";

// The capability check, launch and judgement of `execute_observed` for a runbook step.
[[nodiscard]] core::Result<ProcessResult> execute_finite(
    terminal_runbook_dispatch::RunbookExecution& execution,
    orvex_terminal_policy::model::Request request, std::uint64_t dispatch_deadline,
    CancelFlag cancel, GenerationCounter generation, std::uint64_t expected_generation,
    const ExecuteOptions& options = {});

[[nodiscard]] core::Result<runbook_outcome::RunbookProcessResult> execute_runbook(
    terminal_runbook_dispatch::RunbookExecution execution, const core::ed25519::KeyPair& key,
    std::string_view operation_id, CancelFlag cancel, GenerationCounter generation,
    std::uint64_t expected_generation, const ExecuteOptions& options = {});

}  // namespace terminal_command_process
