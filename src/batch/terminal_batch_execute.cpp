// `terminal_batch_execute`: one frozen batch from its first target to its end.
//
// The run is one command body (on the network pool). It prepares targets one at a time through
// the command broker, hands each prepared target to a worker on the blocking pool, and waits for
// finished targets at most 100 ms at a time on a blocking-pool task, so it never spins and never
// abandons a running target: a stopped batch raises their cancel flags and the loop keeps
// collecting until every launched target has reported.
#include <chrono>
#include <utility>
#include <vector>

#include "batch/terminal_batch_commands.h"
#include "commands/terminal_command_process.h"
#include "core/sync.h"
#include "core/uuid.h"
#include "policy_sync/terminal_distribution.h"

namespace terminal_batch_broker {
namespace {

using Value = core::json::Value;
using Receiver = core::Receiver<std::size_t>;
using Sender = core::Sender<std::size_t>;

constexpr auto kWait = std::chrono::milliseconds(100);
constexpr std::string_view kWorkerStopped = "Native batch worker stopped; no replay is permitted.";
constexpr std::string_view kInvalidClock = "Invalid clock.";

// No default label is used, so unknown and any value outside the listed ones leave the switch and
// end as unknown, never as a success.
batch::Outcome outcome_of(terminal_command_journal::Outcome outcome) {
  using O = terminal_command_journal::Outcome;
  switch (outcome) {
    case O::succeeded:
      return batch::Outcome::succeeded;
    case O::failed:
      return batch::Outcome::failed;
    case O::timed_out:
      return batch::Outcome::timed_out;
    case O::cancelled:
      return batch::Outcome::cancelled;
    case O::unknown:
      break;
  }
  return batch::Outcome::unknown;
}

// Replaces whatever the clock reports on failure with one fixed sentence. In launch() and loop()
// it is used through QS_TRY, so a failed clock read there ends the run.
core::Result<std::uint64_t> clock_now() {
  auto now = terminal_command_process::now();
  if (!now) return core::fail(std::string(kInvalidClock));
  return *now;
}

// One launched target whose worker has not reported yet.
struct Active {
  // Position in the plan's target list. The worker sends the same number back, and collect() finds
  // the entry by it.
  std::size_t index;
  // Stays here while the target runs; the worker gets only the cancel handle. Erasing the entry
  // drops the lease.
  terminal_command_broker::Lease lease;
};

// The state of one run.
struct Run {
  // The reference members are not copied, so what they refer to must outlive the run. The worker
  // lambda captures its own values and no pointer to Run.
  const ExecuteEnv& env;
  terminal_command_broker::Broker& commands;
  Broker& batches;
  std::string origin;
  const terminal_identity::Scope& scope;
  const Selection& selection;
  const terminal_identity::DeviceIdentity& device;
  std::uint64_t generation;
  std::shared_ptr<Job> job;
  std::vector<Active> active;
  std::uint8_t concurrency = 1;
  // The next three vectors run parallel to the plan's targets: index i in each belongs to target
  // i, so they must be filled together.
  std::vector<std::string> proposal_ids;
  std::vector<std::uint64_t> revisions;
  std::vector<std::string> review_digests;
  Sender sender;
  // Empty until the run is set up, while wait() has lent the receiver to its task, and for good if
  // that task fails.
  std::optional<Receiver> receiver;

  // Erasing the entry frees a slot under the concurrency limit; an index that is not in the list
  // erases nothing.
  void collect(std::size_t index) {
    std::erase_if(active, [index](const Active& a) { return a.index == index; });
    job->unregister(index);
  }

  // Drains the queue without blocking. With two reports queued, both slots are free again before
  // loop() compares the active count with the limit.
  void collect_waiting() {
    while (auto index = receiver->try_recv()) collect(*index);
  }

  // Waits up to 100 ms on the blocking pool for a finished target.
  core::Status wait() {
    // The receiver moves into the task and comes back in the pair beside the index. Reports sent
    // in the meantime stay queued in the channel.
    auto waiting = env.batch.runtime.spawn_blocking(
        [rx = std::move(*receiver)]() mutable {
          auto& clock = core::system_clock();
          auto got = rx.recv_until(clock, clock.now() + kWait);
          std::optional<std::size_t> index;
          // A timeout leaves the index empty and is not an error: loop() simply goes round and
          // looks at the clock, the account and the phase again.
          if (got) index = *got;
          return std::make_pair(std::move(rx), index);
        },
        std::string(kWorkerStopped));
    // Moving out of an optional leaves it engaged, so it is reset to show that no usable receiver
    // is here.
    receiver.reset();
    auto back = waiting.join();
    // The receiver went down with the failed task, so no further report could be read and the run
    // has to end.
    if (!back) return core::fail(std::string(kWorkerStopped));
    receiver.emplace(std::move(back->first));
    if (back->second) collect(*back->second);
    return {};
  }

  // Launches the target at `index`; a sentence ends the run.
  core::Status launch(std::size_t index) {
    // The operation id is new for each launch and goes into the job key, so two launches do not
    // share an id.
    const terminal_command_broker::Selection command{.operation_id = core::new_uuid_v4(),
                                                     .device_id = selection.device_id,
                                                     .proposal_id = proposal_ids[index],
                                                     .revision = revisions[index],
                                                     .review_digest = review_digests[index]};
    std::string key = QS_TRY(terminal_command_broker::job_key(origin, scope, device.owner_id,
                                                              command.operation_id));
    auto lease = commands.start(std::move(key));
    // A refused lease settles only this target: the failure is recorded and success is returned,
    // so loop() carries on with the others.
    if (!lease) {
      const std::uint64_t at = QS_TRY(terminal_command_process::now());
      job->failed_authorization(index, at);
      return {};
    }
    const std::uint64_t now = QS_TRY(clock_now());
    // Registered before prepare(), so the job already holds this target's cancel handle while the
    // preparation is under way.
    auto registered = job->register_launch(index, lease->cancel(), now);
    if (!registered) {
      const std::uint64_t at = QS_TRY(terminal_command_process::now());
      job->failed_authorization(index, at);
      return {};
    }
    // Owned here and then by the worker. prepare() and execute_observed() get a bare pointer, so
    // the hooks must outlive both calls.
    std::unique_ptr<Launch> hooks = std::move(*registered);
    auto preparation =
        terminal_command_broker::prepare(env.prepare, origin, device.owner_id, scope, command,
                                         device, *lease, generation, hooks.get());
    if (!preparation) {
      const std::uint64_t at = QS_TRY(clock_now());
      job->failed_authorization(index, at);
      return {};
    }
    // A report instead of a prepared request means there is nothing left to run. The target is
    // finished without a run result and the whole batch is stopped. No worker starts, so no entry
    // goes into the active list.
    if (auto* settled = std::get_if<terminal_command_broker::Report>(&*preparation)) {
      const std::uint64_t at = QS_TRY(clock_now());
      job->finish(index, settled->grant_id, std::nullopt, at);
      job->set_stop();
      job->stop_children();
      return {};
    }
    auto& prepared = std::get<terminal_command_broker::Prepared>(*preparation);
    // Copied out first, because prepared is moved into the worker below and must not be read
    // afterwards.
    const std::string grant_id = prepared.grant_id;
    auto cancel = lease->cancel();
    // Entered before the worker is spawned, so a running worker has an entry that loop() waits
    // for.
    active.push_back(Active{index, std::move(*lease)});
    // Detached, so nobody joins it: the index sent through the channel is the only sign to loop()
    // that the worker is done.
    env.batch.runtime
        .spawn_blocking(
            [prepared = std::move(prepared), hooks = std::move(hooks), job = job, cancel,
             counter = env.prepare.client.generation_handle(), generation = generation,
             tx = sender, index, grant_id, options = env.prepare.execute]() mutable {
              std::optional<TargetRun> run;
              try {
                auto result = terminal_command_process::execute_observed(
                    std::move(prepared.journal), std::move(prepared.request),
                    prepared.dispatch_deadline, cancel, counter, generation, hooks.get(),
                    options);
                if (result) {
                  run = TargetRun{.outcome = outcome_of(result->outcome),
                                  .exit_code = result->exit_code,
                                  .output_digest = result->output_digest};
                }
              } catch (...) {
                // The exception must not leave the worker. If it did, the index would not be sent,
                // the entry would stay active and loop() could not finish. An empty run tells
                // finish() that there is no result.
                run.reset();
              }
              // Destroyed before the target is recorded as finished and reported, so no hook
              // outlives the report.
              hooks.reset();
              if (auto at = terminal_command_process::now()) {
                job->finish(index, grant_id, run, *at);
              } else {
                // Without a time the finish cannot be recorded, so the batch is stopped instead;
                // the index is still sent below.
                job->set_stop();
                job->stop_children();
              }
              (void)tx.try_send(index);
              return true;
            },
            std::string(kWorkerStopped))
        .detach();
    return {};
  }

  core::Result<Value> loop() {
    for (;;) {
      const std::uint64_t now = QS_TRY(clock_now());
      // A changed account or a closing broker does not return from here. It is handed to
      // observe(), and the loop stays to collect the targets still running.
      const bool allowed = env.prepare.client.account_generation() == generation &&
                           !batches.closing();
      QS_TRY(job->observe(now, allowed));
      collect_waiting();
      batch::Phase phase;
      {
        // The braces end the lock here, so the journal is not held through the launch or wait
        // further down.
        auto guard = QS_TRY(locked(*job->journal()));
        phase = (**guard).observation().snapshot.phase;
      }
      // With a limit of 2 and one active target another may start; with two active, control falls
      // through to wait().
      if ((phase == batch::Phase::ready || phase == batch::Phase::running) &&
          active.size() < concurrency) {
        std::vector<std::size_t> available;
        {
          auto guard = QS_TRY(locked(*job->journal()));
          // Read after the lock is taken, so time spent waiting for the lock is counted.
          const std::uint64_t at = QS_TRY(clock_now());
          available = QS_TRY((**guard).available(at));
        }
        if (!available.empty()) {
          // Only one target starts per pass. Going back to the top rechecks the clock, the account
          // and the phase before the next one.
          QS_TRY(launch(available.front()));
          continue;
        }
      } else if ((phase == batch::Phase::stopped || phase == batch::Phase::complete) &&
                 active.empty()) {
        // Reached only with no target outstanding, so the view is taken after the launched targets
        // have reported.
        auto guard = QS_TRY(locked(*job->journal()));
        return view_value(**guard);
      }
      QS_TRY(wait());
    }
  }
};

}  // namespace

core::Result<Value> terminal_batch_execute(const ExecuteEnv& env, Broker& broker,
                                           terminal_command_broker::Broker& commands,
                                           std::string_view window_label, std::string_view origin,
                                           const terminal_identity::Scope& scope,
                                           const Selection& selection) {
  (void)QS_TRY(main(window_label, scope, selection));
  (void)QS_TRY(env.prepare.command_roots
                   ? terminal_command_broker::roots(*env.prepare.command_roots)
                   : terminal_command_broker::roots());
  (void)QS_TRY(terminal_distribution::roots());
  auto& client = env.batch.client;
  // Taken before the identity and batch reads and compared after them, so an account switch in
  // between is caught. The loop then keeps comparing against this same value.
  const std::uint64_t generation = client.account_generation();
  const auto device = QS_TRY(terminal_identity::existing_identity(env.identity, origin, scope));
  const std::string public_key = terminal_identity::public_key_text(device.key);
  auto verified = QS_TRY(frozen(client, origin, scope, device.owner_id, selection, public_key,
                                env.batch.cancel));
  if (client.account_generation() != generation)
    return core::fail(std::string(sentence::kIdentityChanged));
  const std::string path =
      QS_TRY(journal_path(env.batch.app_data, origin, scope, device.owner_id, selection));
  auto opening = env.batch.runtime.spawn_blocking(
      [path, binding = controller::Binding::from(std::move(verified))]()
          -> core::Result<controller::Journal> {
        // Read inside the task, so the journal is opened with the time at which the task runs, not
        // the time it was queued.
        const auto now = terminal_command_process::now();
        if (!now) return core::fail(std::string(kInvalidClock));
        return open_journal(path, binding, *now);
      },
      "Native batch storage unavailable.");
  controller::Journal journal = QS_TRY(opening.join());
  // A journal that cannot be continued is answered with its recorded state: no job is reserved and
  // nothing is launched.
  if (!journal.observation().continuation_available) return view_value(journal);

  const std::string key = QS_TRY(job_key(origin, scope, device.owner_id, selection));
  // A reference into the journal, which is moved away by reserve(). Every use of the plan must
  // stay above that call.
  const auto& plan = journal.replay().engine.plan();
  auto [tx, rx] = core::channel<std::size_t>(core::kUnbounded);
  Run run{.env = env,
          .commands = commands,
          .batches = broker,
          .origin = std::string(origin),
          .scope = scope,
          .selection = selection,
          .device = device,
          .generation = generation,
          .concurrency = plan.concurrency,
          .sender = std::move(tx)};
  for (const auto& target : plan.targets) {
    run.proposal_ids.push_back(target.proposal_id);
    run.revisions.push_back(target.revision);
    run.review_digests.push_back(target.review_digest);
  }
  run.receiver.emplace(std::move(rx));
  run.job = QS_TRY(broker.reserve(key, std::move(journal)));
  // Declared after run and so destroyed before it. Run's own destructor would drop the leases too
  // late, hence the explicit clear below.
  RunGuard guard(run.job);
  // Kept in a variable rather than passed through QS_TRY, so the leases are also cleared when the
  // loop fails with targets still active.
  auto result = run.loop();
  // The leases drop before the guard so every running target's flag is raised first.
  run.active.clear();
  return result;
}

}  // namespace terminal_batch_broker
