// `terminal_command_execute`: one exact reviewed command from its checks to its report.
#include <utility>

#include "commands/terminal_command_broker.h"

namespace terminal_command_broker {
namespace {

// The runner's own answer, kept apart from a worker that never completed.
struct Ran {
  // An error in here becomes a report to the caller, while a failed join becomes a plain error.
  core::Result<terminal_command_process::ProcessResult> result;
};

}  // namespace

// Takes a lease for the operation, lets `prepare` obtain and consume the grant, then runs the
// command on a blocking worker and waits for it.
core::Result<core::json::Value> terminal_command_execute(
    const PrepareEnv& env, const terminal_identity::Environment& identity, Broker& broker,
    std::string_view window_label, std::string_view origin, const terminal_identity::Scope& scope,
    const Selection& selection) {
  if (window_label != "main") return core::fail("Command execution requires the main window.");
  // This and the next three checks discard their values; they stop a bad selection, scope or root
  // set before the identity is read or a lease is taken.
  QS_TRY(selection.check());
  (void)QS_TRY(scope.path());
  (void)QS_TRY(env.command_roots ? roots(*env.command_roots) : roots());
  (void)QS_TRY(terminal_distribution::roots());
  // The same value goes to `prepare` and to the runner, so both measure an account change from
  // this moment.
  const std::uint64_t generation = env.client.account_generation();
  const terminal_identity::DeviceIdentity device =
      QS_TRY(terminal_identity::existing_identity(identity, origin, scope));
  std::string key = QS_TRY(job_key(origin, scope, device.owner_id, selection.operation_id));
  // Held until this function returns, so it outlasts the worker that uses its cancel handle.
  Lease lease = QS_TRY(broker.start(std::move(key)));

  Preparation preparation = QS_TRY(
      prepare(env, origin, device.owner_id, scope, selection, device, lease, generation));
  // The consume request was already sent and its outcome is unsettled, so nothing is run and the
  // report is returned as a normal value.
  if (auto* settled = std::get_if<Report>(&preparation)) return settled->body();
  Prepared& prepared = std::get<Prepared>(preparation);
  const std::string grant_id = prepared.grant_id;
  const std::string consumption_id = prepared.consumption_id;

  // The task owns the journal and drops it, with its lock, when the runner returns.
  auto run = env.runtime.spawn_blocking(
      [journal = std::move(prepared.journal), request = std::move(prepared.request),
       deadline = prepared.dispatch_deadline, cancel = lease.cancel(),
       counter = env.client.generation_handle(), generation,
       options = env.execute]() mutable {
        return Ran{terminal_command_process::execute_observed(std::move(journal),
                                                              std::move(request), deadline,
                                                              cancel, counter, generation,
                                                              nullptr, options)};
      },
      std::string(kWorkerStopped));
  auto ran = run.join();
  if (!ran) return core::fail(std::string(kWorkerStopped));
  // The grant is consumed by now, and an error from the runner does not show whether the process
  // started, so the caller gets an uncertain outcome with no result.
  if (!ran->result) {
    return report(scope, selection, grant_id, consumption_id, nullptr, "dispatch_outcome_uncertain")
        .body();
  }
  return report(scope, selection, grant_id, consumption_id, &*ran->result, ran->result->code)
      .body();
}

}  // namespace terminal_command_broker
