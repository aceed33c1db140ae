// The supervised runner: the only code that starts a process for a granted, reviewed command.
//
// `execute_observed` accepts exactly one capability, "printf-literal-v1" (/usr/bin/printf with
// "%s" and one of three fixed literals), re-inspects the executable, runs it through
// `run_process`, judges the captured output against the literal and finishes the journal.
// `run_process` records the dispatch boundary, launches the child in its own session with a
// launch check inside the child (cancel flag, account generation, dispatch window), records the
// start, and supervises the child with one output budget shared by both pipes, a timeout,
// cancellation and an optional batch deadline, killing the whole process group when it stops
// it. It is generic over the dispatch journal, so the command journal and the runbook
// execution share it.
//
//   auto result = terminal_command_process::execute_observed(
//       std::move(journal), request, consumed.dispatch_deadline, lease.cancel,
//       client.generation_counter(), generation, nullptr);
//
// Both run on a blocking-pool thread and return only once the child is gone.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/terminal_batch_hooks.h"
#include "commands/terminal_command_journal.h"
#include "core/clock.h"
#include "core/result.h"
#include "identity/terminal_proposal.h"
#include "policy/model.h"

namespace terminal_command_process {

using Outcome = terminal_command_journal::Outcome;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using GenerationCounter = std::shared_ptr<const std::atomic<std::uint64_t>>;

inline constexpr std::string_view kCapability = "printf-literal-v1";
inline constexpr std::string_view kExecutable = "/usr/bin/printf";
inline constexpr std::uint32_t kMaxTimeoutSeconds = 300;
inline constexpr std::uint32_t kMaxOutputLimitBytes = 1'048'576;
inline constexpr std::string_view kLiterals[] = {"Orvex Ruvidir", "ORVEX_REVIEW_READY",
                                                 "ORVEX_REVIEW_OK"};

inline constexpr std::string_view kUnsupported = "Unsupported command capability.";
inline constexpr std::string_view kProfileChanged =
    "Final executable or capability profile changed. No process was launched.";
inline constexpr std::string_view kDispatchRefused =
    "Command dispatch was cancelled, expired or changed identity.";
inline constexpr std::string_view kDidNotStart =
    "Command did not start; a new authorized proposal is required.";
inline constexpr std::string_view kInvalidClock = "Invalid clock.";

// How one supervised child ended.
struct ProcessResult {
  // "succeeded", "failed", "output_limit", "cancelled", "timed_out", "batch_deadline" or
  // "unexpected_public_output".
  std::string code;
  Outcome outcome = Outcome::failed;
  std::optional<std::int32_t> exit_code;  // only when the child ended by itself through exit
  std::string output_digest;              // canonical digest of the output metadata
  std::optional<std::string> public_output;
  std::string standard_output;     // at most the output limit
  std::uint64_t stderr_bytes = 0;  // counted, not kept
  bool incomplete = false;
};

// What `run_process` launches: the program (also argv[0]), its further arguments, its folder
// and its whole environment. Standard input is the null device.
struct ProcessDescription {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;
};

// The journal a launch is recorded in; each operation returns success or one sentence that the
// runner passes on unchanged.
template <class J>
concept DispatchJournal = requires(J& journal, std::uint64_t at, std::uint32_t pid, Outcome outcome,
                                   std::optional<std::int32_t> exit_code,
                                   std::optional<std::string> digest) {
  { journal.record_dispatch_boundary(at) } -> std::same_as<core::Status>;
  { journal.record_started(pid, at) } -> std::same_as<core::Status>;
  { journal.finish(outcome, exit_code, digest, at) } -> std::same_as<core::Status>;
};

// What differs between the runner's instances, and the test seams.
struct RunOptions {
  core::Clock* clock = nullptr;  // nullptr: the system clock
  // The launch window opens here (the runbook instance's preparation time; 0 for commands).
  std::uint64_t not_before = 0;
  // Checks the runbook instance adds after the second clock read (step 3); their sentence is
  // returned unchanged and nothing is recorded.
  std::function<core::Status(std::uint64_t now)> before_launch;
  // With a batch launch: the command journal's binding and the consumption id it recorded,
  // which the batch compares with its own journal at the dispatch boundary.
  std::optional<terminal_command_journal::Binding> batch_binding;
  std::optional<std::string> batch_consumption_id;
};

// Whole seconds since the UNIX epoch, or "Invalid clock.".
[[nodiscard]] core::Result<std::uint64_t> now(const core::Clock& clock = core::system_clock());

// Lowercase hexadecimal SHA-256 of raw bytes.
[[nodiscard]] std::string raw_digest(std::string_view bytes);

// The type-erased journal the runner's body works on.
class JournalPort {
 public:
  virtual ~JournalPort() = default;
  [[nodiscard]] virtual core::Status record_dispatch_boundary(std::uint64_t at) = 0;
  [[nodiscard]] virtual core::Status record_started(std::uint32_t pid, std::uint64_t at) = 0;
  [[nodiscard]] virtual core::Status finish(Outcome outcome, std::optional<std::int32_t> exit_code,
                                            std::optional<std::string> digest, std::uint64_t at) = 0;
};

[[nodiscard]] core::Result<ProcessResult> run_process_port(
    ProcessDescription description, JournalPort& journal, std::uint32_t timeout_seconds,
    std::uint32_t output_limit_bytes, std::uint64_t dispatch_deadline, CancelFlag cancel,
    GenerationCounter generation, std::uint64_t expected_generation, terminal_command_broker::BatchHooks* launch,
    const RunOptions& options);

template <DispatchJournal J>
[[nodiscard]] core::Result<ProcessResult> run_process(
    ProcessDescription description, J& journal, std::uint32_t timeout_seconds,
    std::uint32_t output_limit_bytes, std::uint64_t dispatch_deadline, CancelFlag cancel,
    GenerationCounter generation, std::uint64_t expected_generation, terminal_command_broker::BatchHooks* launch,
    const RunOptions& options = {}) {
  struct Port final : JournalPort {
    explicit Port(J& j) : j_(j) {}
    core::Status record_dispatch_boundary(std::uint64_t at) override {
      return j_.record_dispatch_boundary(at);
    }
    core::Status record_started(std::uint32_t pid, std::uint64_t at) override {
      return j_.record_started(pid, at);
    }
    core::Status finish(Outcome outcome, std::optional<std::int32_t> exit_code,
                        std::optional<std::string> digest, std::uint64_t at) override {
      return j_.finish(outcome, exit_code, std::move(digest), at);
    }
    J& j_;
  } port(journal);
  return run_process_port(std::move(description), port, timeout_seconds, output_limit_bytes,
                          dispatch_deadline, std::move(cancel), std::move(generation),
                          expected_generation, launch, options);
}

// The profile check alone: "Unsupported command capability." or the profile sentence.
[[nodiscard]] core::Status check_profile(const orvex_terminal_policy::model::Request& request);

// Judges a run against the reviewed literal: a succeeded run whose standard output is not the
// literal, byte for byte, becomes "unexpected_public_output" (failed); otherwise a succeeded
// run carries the literal as its public output.
void judge(ProcessResult& result, std::string_view literal);

// Test seams of `execute_observed`.
struct ExecuteOptions {
  RunOptions run;
  terminal_proposal::InspectionTarget inspection;
};

// Runs the reviewed literal. The journal (open, locked, last event the consumption) is owned
// and released on return. A failure after the launch leaves the journal unfinished.
[[nodiscard]] core::Result<ProcessResult> execute_observed(
    terminal_command_journal::Journal journal, orvex_terminal_policy::model::Request request,
    std::uint64_t dispatch_deadline, CancelFlag cancel, GenerationCounter generation,
    std::uint64_t expected_generation, terminal_command_broker::BatchHooks* launch, const ExecuteOptions& options = {});

}  // namespace terminal_command_process
