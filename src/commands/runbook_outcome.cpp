/*
 * Runs one consumed runbook step as a process and turns its result into a report and a signed
 * proof. execute_runbook checks identity, stop signals and the time window, then execute_finite
 * checks the executable, launches it and records the finish in the step's journal. After that,
 * completed re-reads the journal's events, holds the result against them, signs the outcome and
 * has the journal retain it before returning. The RunbookExecution methods at the end put time
 * limits in front of the journal's own recording calls. The account generation is an atomic that
 * can change meanwhile, so it is compared again between steps.
 */
#include "commands/runbook_outcome.h"

#include <array>

#include "commands/terminal_command_journal.h"
#include "core/hex.h"
#include "core/uuid.h"
#include "identity/terminal_identity.h"
#include "policy/canonical.h"

namespace terminal_command_process {
namespace {

namespace j = terminal_command_journal;
using Execution = terminal_runbook_dispatch::RunbookExecution;

}  // namespace

// Takes the request by value because the execution, which holds its own copy, is also passed on by
// mutable reference as the dispatch journal. A failure before the finish call returns early, so
// the journal then has no finished event from here and completed is not reached.
core::Result<ProcessResult> execute_finite(Execution& execution,
                                           orvex_terminal_policy::model::Request request,
                                           std::uint64_t dispatch_deadline, CancelFlag cancel,
                                           GenerationCounter generation,
                                           std::uint64_t expected_generation,
                                           const ExecuteOptions& options) {
  // The profile check has to stay first: the next line dereferences command(), which can be null,
  // and argv[0] and argv[1] are read below without a size check.
  QS_TRY(check_profile(request));
  const auto& op = *request.operation.command();
  const std::string digest = QS_TRY(terminal_proposal::inspect_executable(options.inspection));
  // The digest is taken from the executable on the device now, so a program replaced since the
  // request was made is refused before anything is launched.
  if (digest != op.adapter.executable_digest) return core::fail(std::string(kProfileChanged));

  // Works on a copy, because the caller's options are const and the launch window belongs to this
  // one step.
  RunOptions run = options.run;
  run.not_before = execution.authorized_at;
  // The hook captures the time by value, so it does not depend on the execution's lifetime. With
  // authorized_at 1000, a launch clock reading 999 is refused and 1000 passes.
  run.before_launch = [authorized_at = execution.authorized_at](std::uint64_t now) -> core::Status {
    if (now < authorized_at) return core::fail("Command dispatch clock moved backwards.");
    return {};
  };
  ProcessDescription description{.program = std::string(kExecutable),
                                 .args = {op.argv[0], op.argv[1]},
                                 .cwd = "/",
                                 .env = {{"LC_ALL", "C"}}};
  auto result = QS_TRY(run_process(std::move(description), execution, op.timeout_seconds,
                                   op.output_limit_bytes, dispatch_deadline, std::move(cancel),
                                   std::move(generation), expected_generation, nullptr, run));
  // Judging comes before the finish is recorded, so the journal receives the outcome as it stands
  // after judgement. completed later compares the same result with that finished event, and a
  // change made in between would make it refuse.
  judge(result, op.argv[1]);
  core::Clock& clock = run.clock ? *run.clock : core::system_clock();
  const std::uint64_t at = QS_TRY(now(clock));
  QS_TRY(execution.finish(result.outcome, result.exit_code, result.output_digest, at));
  return result;
}

// Owns the execution for the whole run and gives it up to completed at the end. The cancel flag
// and generation are passed on as copies of their handles, so the generation can still be read
// after the process has ended.
core::Result<runbook_outcome::RunbookProcessResult> execute_runbook(
    Execution execution, const core::ed25519::KeyPair& key, std::string_view operation_id,
    CancelFlag cancel, GenerationCounter generation, std::uint64_t expected_generation,
    const ExecuteOptions& options) {
  QS_TRY(runbook_outcome::check_identity(execution, key, operation_id, *generation,
                                         expected_generation));
  core::Clock& clock = options.run.clock ? *options.run.clock : core::system_clock();
  // A cancel or a moved generation is sampled before the clock, and both are refused with the same
  // sentence as a deadline already reached.
  const bool stopped = cancel->load(std::memory_order_acquire) ||
                       generation->load(std::memory_order_acquire) != expected_generation;
  const std::uint64_t entry = QS_TRY(now(clock));
  if (stopped || entry >= execution.dispatch_deadline) {
    return core::fail(std::string(kDispatchRefused));
  }
  // The clock is read a second time for the window test, which is half open: with authorized_at
  // 100 and dispatch_deadline 200, times 100 to 199 pass and 200 is refused. The last event must
  // be the consumption, so a step that already reached its dispatch boundary cannot be launched
  // again.
  const std::uint64_t at = QS_TRY(now(clock));
  const auto& events = execution.journal->state().events;
  if (at >= j::kSafeTimeLimit || events.empty() ||
      events.back().data.phase != j::Phase::consumed || at < execution.authorized_at ||
      at >= execution.dispatch_deadline) {
    return core::fail(std::string(kRunbookConsumption));
  }
  auto result = QS_TRY(execute_finite(execution, execution.request, execution.dispatch_deadline,
                                      cancel, generation, expected_generation, options));
  // The execution is moved only here, after execute_finite has finished using it by reference.
  return runbook_outcome::completed(std::move(execution), std::move(result), key, operation_id,
                                    *generation, expected_generation);
}

}  // namespace terminal_command_process

namespace runbook_outcome {
namespace {

using core::json::Value;
namespace j = terminal_command_journal;
namespace p = terminal_command_process;

// Gives every failed requirement the same sentence, so a caller cannot tell from the text which
// check refused.
core::Status unavailable() { return core::fail(std::string(kUnavailable)); }

// Returns a shared null for a non-object or an absent key, so lookups can be nested without tests
// and the type checks that follow do the refusing. A found member is a reference into v, which
// must outlive it.
const Value& member(const Value& v, std::string_view key) {
  static const Value null;
  if (!v.is_object()) return null;
  auto it = v.find(std::string(key));
  return it == v.end() ? null : *it;
}

bool time_value(const Value& v) { return v.is_number_integer() || v.is_number_unsigned(); }

}  // namespace

core::Status require(bool condition) { return condition ? core::Status() : unavailable(); }

// Compares the key as hex text with the one recorded for the step, so the encoder's letter case
// must match the recorded text. Callers repeat this check because the generation can move while
// they work.
core::Status check_identity(const terminal_runbook_dispatch::RunbookExecution& execution,
                            const core::ed25519::KeyPair& key, std::string_view operation_id,
                            const std::atomic<std::uint64_t>& generation,
                            std::uint64_t expected) {
  const auto& pk = key.public_key();
  const bool same_key = core::hex_encode(std::span<const std::uint8_t>(pk.data(), pk.size())) ==
                        execution.device_public_hex;
  return require(same_key && core::is_canonical_uuid(operation_id) &&
                 generation.load(std::memory_order_acquire) == expected);
}

// Callable on an rvalue only, since it moves both values out and leaves the result object spent.
Value RunbookProcessResult::into_response() && {
  Value v = Value::object();
  v["schema_version"] = 1;
  v["kind"] = "terminal_runbook_execution_response";
  v["report"] = std::move(report);
  v["process_proof"] = std::move(process_proof);
  return v;
}

// Trusts neither the result nor the journal alone: each fact must agree in both before it is
// signed. The checks run from the event order through times, consumption and outcome to the result
// code, and nothing is written to disk until the proof is complete.
core::Result<RunbookProcessResult> completed(
    terminal_runbook_dispatch::RunbookExecution execution, p::ProcessResult result,
    const core::ed25519::KeyPair& key, std::string_view operation_id,
    const std::atomic<std::uint64_t>& generation, std::uint64_t expected) {
  QS_TRY(check_identity(execution, key, operation_id, generation, expected));
  const std::vector<Value> events = QS_TRY(execution.journal->runbook_process_events());
  (void)QS_TRY(j::runbook_observation_state(events));

  // Exactly the six events of a launched step, in order.
  static constexpr std::array<std::string_view, 6> kPhases = {
      "received", "consume_pending", "consumed", "dispatch_boundary", "started", "finished"};
  // The size is checked first because the fixed indexes 0, 2, 3 and 5 used below depend on it.
  QS_TRY(require(events.size() == kPhases.size()));
  for (std::size_t i = 0; i < kPhases.size(); ++i) {
    const Value& phase = member(member(events[i], "data"), "phase");
    QS_TRY(require(phase.is_string() && phase.get<std::string>() == kPhases[i]));
  }
  const Value& consumed = member(events[2], "data");
  const Value& boundary = member(events[3], "data");
  const Value& finished = member(events[5], "data");
  const Value& consumed_at = member(consumed, "at");
  const Value& boundary_at = member(boundary, "at");
  // The handover must lie between the consumption and the dispatch boundary, and before the
  // deadline. For example, consumed at 100, authorized at 105, boundary at 110 and deadline 200
  // pass, while a boundary at 104 is refused.
  QS_TRY(require(time_value(consumed_at) && time_value(boundary_at) &&
                 consumed_at.get<std::uint64_t>() <= execution.authorized_at &&
                 boundary_at.get<std::uint64_t>() >= execution.authorized_at &&
                 execution.authorized_at < execution.dispatch_deadline));
  const Value& consumption = member(consumed, "consumption");
  const Value& deadline = member(consumption, "dispatch_deadline");
  const Value& consumption_id = member(consumption, "consumption_id");
  QS_TRY(require(time_value(deadline) &&
                 deadline.get<std::uint64_t>() == execution.dispatch_deadline &&
                 consumption_id.is_string() &&
                 consumption_id.get<std::string>() == execution.consumption_id));
  const Value& outcome = member(finished, "outcome");
  const Value& exit_code = member(finished, "exit_code");
  const Value& digest = member(finished, "output_digest");
  const std::string outcome_text(j::outcome_name(result.outcome));
  // A process without an exit code must have a null in the journal, or no such member at all,
  // since member() gives null for both. An exit code of 0 is a real value and must be matched by a
  // number.
  const bool exit_equal = result.exit_code
                              ? (exit_code.is_number_integer() &&
                                 exit_code.get<std::int64_t>() == *result.exit_code)
                              : exit_code.is_null();
  QS_TRY(require(outcome.is_string() && outcome.get<std::string>() == outcome_text &&
                 exit_equal && digest.is_string() &&
                 digest.get<std::string>() == result.output_digest &&
                 j::digest_text(result.output_digest)));

  // The argument must be one of the fixed literals, because it is about to be compared with the
  // public output and may be published in the report.
  const auto* op = execution.request.operation.command();
  QS_TRY(require(op != nullptr && op->argv.size() == 2 &&
                 std::find(std::begin(p::kLiterals), std::end(p::kLiterals), op->argv[1]) !=
                     std::end(p::kLiterals)));
  const std::string& literal = op->argv[1];
  bool agree = false;
  // Each outcome accepts only its own codes. Success needs exit code 0 and output equal to the
  // literal, and the other outcomes must carry no public output. An outcome not listed leaves
  // agree false and is refused.
  switch (result.outcome) {
    case p::Outcome::succeeded:
      agree = result.code == "succeeded" && result.exit_code == 0 &&
              result.public_output == literal;
      break;
    case p::Outcome::failed:
      agree = (result.code == "failed" || result.code == "output_limit" ||
               result.code == "unexpected_public_output") &&
              !result.public_output;
      break;
    case p::Outcome::timed_out:
      agree = result.code == "timed_out" && !result.public_output;
      break;
    case p::Outcome::cancelled:
      agree = result.code == "cancelled" && !result.public_output;
      break;
    default:
      break;
  }
  QS_TRY(require(agree));

  // The identifiers come from the received event, so the report repeats what the journal holds. A
  // member missing there would appear as null in the report.
  const Value& binding = member(events[0], "binding");
  const Value& runbook = member(events[0], "runbook");
  Value report = Value::object();
  report["schema_version"] = 1;
  report["kind"] = "terminal_runbook_execution_report";
  report["tenant_id"] = member(binding, "tenant_id");
  report["workspace_id"] = member(binding, "workspace_id");
  report["operation_id"] = std::string(operation_id);
  report["device_id"] = member(binding, "device_id");
  report["source"] = member(runbook, "source");
  report["proposal_id"] = member(runbook, "proposal_id");
  report["review_digest"] = member(binding, "review_digest");
  report["grant_id"] = member(binding, "grant_id");
  report["consumption_id"] = consumption_id;
  report["outcome"] = outcome_text;
  report["code"] = result.code;
  report["exit_code"] = result.exit_code ? Value(*result.exit_code) : Value(nullptr);
  report["output_digest"] = result.output_digest;
  report["public_output"] = result.public_output ? Value(*result.public_output) : Value(nullptr);
  // These flags are constants, not findings: the report never grants a retry, claims a rollback or
  // speaks for the server.
  report["retry_authorized"] = false;
  report["rollback_claimed"] = false;
  report["server_outcome_attested"] = false;

  // Journal::retain_runbook_process_result computes a hash of the request again and refuses the
  // proof unless it equals this digest.
  const auto operation_digest = orvex_terminal_policy::canonical::digest(execution.request);
  QS_TRY(require(operation_digest.has_value()));
  Value journal = Value::array();
  for (const auto& e : events) journal.push_back(e);
  Value proof_outcome = Value::object();
  proof_outcome["schema_version"] = 1;
  proof_outcome["kind"] = "device_runbook_process_outcome";
  proof_outcome["journal"] = std::move(journal);
  // Must stay the execution's authorized_at, because the journal compares the two before it
  // retains the proof.
  proof_outcome["prepared_at"] = execution.authorized_at;
  proof_outcome["operation_digest"] = *operation_digest;
  proof_outcome["report"] = report;
  proof_outcome["dependency_unlock_authorized"] = false;
  // The signature covers this canonical text, so the outcome must not be changed after this point.
  // The limit is applied again to the whole proof below, as an outcome of exactly 32,768 bytes
  // fits here but no longer fits once the signature is added.
  const std::string text = QS_TRY(terminal_identity::canonical_limited(proof_outcome, 32'768));

  // Checked again directly before signing, so that a generation which moved during the work above
  // yields no signature.
  QS_TRY(check_identity(execution, key, operation_id, generation, expected));
  // The domain line in front of the text keeps this signature from being valid for another kind of
  // message signed with the same key.
  const std::string signature =
      terminal_identity::sign_text(key, std::string(kProofDomain) + "\n" + text);
  Value proof = Value::object();
  proof["outcome"] = std::move(proof_outcome);
  proof["signature"] = signature;
  (void)QS_TRY(terminal_identity::canonical_limited(proof, 32'768));
  QS_TRY(check_identity(execution, key, operation_id, generation, expected));

  // The report moves out here, which is possible because the proof already holds its own copy.
  RunbookProcessResult out{.report = std::move(report), .process_proof = std::move(proof)};
  const Value retained{{"report", out.report}, {"process_proof", out.process_proof}};
  // The proof goes to disk through the same file calls as the step's journal.
  QS_TRY(execution.journal->retain_runbook_process_result(execution, retained, generation,
                                                          expected, execution.journal->files()));
  // A generation that moved during retention makes the call fail even though the proof may already
  // be committed on disk, so a failure here does not mean that nothing was stored.
  QS_TRY(check_identity(execution, key, operation_id, generation, expected));
  return out;
}

}  // namespace runbook_outcome

namespace terminal_runbook_dispatch {

namespace j = terminal_command_journal;

// Applies the same window as execute_runbook, but at the time the runner reports, since time has
// passed since that first test. The journal is not called when the test fails.
core::Status RunbookExecution::record_dispatch_boundary(std::uint64_t at) {
  const auto& events = journal->state().events;
  if (at >= j::kSafeTimeLimit || events.empty() ||
      events.back().data.phase != j::Phase::consumed || at < authorized_at ||
      at >= dispatch_deadline) {
    return core::fail(std::string(terminal_command_process::kRunbookConsumption));
  }
  return journal->record_dispatch_boundary(at);
}

// Tests just the upper time limit, not the dispatch deadline, which was applied at the boundary.
core::Status RunbookExecution::record_started(std::uint32_t pid, std::uint64_t at) {
  if (at >= j::kSafeTimeLimit) {
    return core::fail(std::string(terminal_command_process::kRunbookConsumption));
  }
  return journal->record_started(pid, at);
}

// A process may end after its dispatch deadline: with a deadline of 200, a finish at 230 still
// goes through to the journal, which applies its own rules.
core::Status RunbookExecution::finish(j::Outcome outcome, std::optional<std::int32_t> exit_code,
                                      std::optional<std::string> digest, std::uint64_t at) {
  if (at >= j::kSafeTimeLimit) {
    return core::fail(std::string(terminal_command_process::kRunbookConsumption));
  }
  return journal->finish(outcome, exit_code, std::move(digest), at);
}

}  // namespace terminal_runbook_dispatch
