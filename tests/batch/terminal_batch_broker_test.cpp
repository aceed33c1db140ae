/*
 * Exercises the broker that keeps up to 16 batch jobs under string keys, along with the jobs,
 * launches and boundary holds reached through it. A test opens a journal, wraps it in a job either
 * through reserve or directly, and commits steps of a target's road until the batch is in the
 * state it wants to probe. Results are read back under the job's journal lock, as an event count
 * or a snapshot, and the small helpers below release that lock before they return. Launches carry
 * a shared cancel flag, which the tests watch to learn whether a refusal or a close reached the
 * launch. The last test turns to the free functions for selections, control words, keys, paths and
 * the view.
 */
#include "batch/terminal_batch_broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "batch/batch_world.h"
#include "commands/terminal_command_process.h"
#include "support/temp_dir.h"

namespace {

namespace broker = terminal_batch_broker;
namespace controller = terminal_batch_controller;
namespace batch = orvex_terminal_policy::batch;
namespace fx = test_support::batch_plan;
using test_support::TempDir;
using test_support::batch_world::BatchRun;
using Kind = controller::Action::Kind;

// Each call makes a separate flag. A test that must see a launch cancelled keeps the pointer;
// where the flag does not matter a temporary is passed.
broker::CancelFlag flag() { return std::make_shared<std::atomic<bool>>(false); }

// Journals of one binding in distinct folders, each with its own lock.
struct Journals {
  // Tests declare their Journals ahead of brokers and jobs, so on the way out the folder outlives
  // the journals opened in it.
  TempDir dir;
  BatchRun run;
  // Plain counter without synchronization: next() may be called from one thread at a time.
  int made = 0;
  controller::Journal next() {
    // The post-increment names the folders batch-0, batch-1 and so on. Reusing a folder would fail
    // while its first journal is open, because opening takes the folder's lock.
    auto journal = controller::Journal::open(dir / ("batch-" + std::to_string(made++)),
                                             run.binding, run.now);
    QS_CHECK(journal.has_value(), "a fresh journal opens");
    return std::move(*journal);
  }
  // A job made here belongs to no broker, so a test can drive it without a reservation.
  std::shared_ptr<broker::Job> job() { return std::make_shared<broker::Job>(next()); }
};

// A lock that cannot be had counts as 0 events. The first star opens the lock result, the second
// reaches the guarded slot, and the arrow goes on to the journal inside.
std::size_t events(const broker::Job& job) {
  auto guard = broker::locked(*job.journal());
  return guard ? (**guard)->state().events.size() : 0;
}

// Returns a copy, which stays usable after the lock is gone. The lock result is dereferenced
// unchecked, so the job's journal must be usable.
batch::Snapshot snapshot(const broker::Job& job) {
  auto guard = broker::locked(*job.journal());
  return (**guard)->observation().snapshot;
}

// A lock failure is handed back as this function's own error. QS_TRY has already unwrapped the
// lock result, hence one star fewer than in the helpers above.
core::Status commit(broker::Job& job, const controller::Action& action, std::uint64_t at) {
  auto guard = QS_TRY(broker::locked(*job.journal()));
  return (**guard).commit(action, at);
}

// One broker is filled, evicted from, blocked and closed in turn, so each step relies on the
// counts left by the steps before it.
TEST(BatchBroker, ReservationsCapacityEvictionBlockingAndClose) {
  Journals j;
  broker::Broker b;
  std::vector<std::shared_ptr<broker::Job>> jobs;
  // The test keeps its own pointers, so jobs can still be marked and inspected after the broker
  // has dropped them.
  for (int i = 0; i < 16; ++i) {
    auto job = b.reserve("key-" + std::to_string(i), j.next());
    ASSERT_TRUE(job) << job.error();
    jobs.push_back(*job);
  }
  // All 16 jobs are unfinished here, so there is nothing to evict and the 17th key is refused.
  EXPECT_EQ(b.reserve("key-16", j.next()).error(), broker::sentence::kBrokerFull);
  jobs[3]->set_finished();
  jobs[5]->set_finished();
  // Each reservation evicts one finished job, never two; the map stays at 16.
  ASSERT_TRUE(b.reserve("key-16", j.next()));
  // This line needs at least one of the two keys gone and the next needs at least one still there.
  // Together they say exactly one was evicted, without fixing which. A key without a job is a
  // success holding null, not an error.
  ASSERT_TRUE(b.get("key-3").value() == nullptr || b.get("key-5").value() == nullptr);
  EXPECT_TRUE(b.get("key-3").value() != nullptr || b.get("key-5").value() != nullptr);
  // Takes the place of the other finished job. That leaves 14 of the first jobs plus key-16 and
  // key-17, all unfinished, so key-18 finds no room.
  ASSERT_TRUE(b.reserve("key-17", j.next()));
  EXPECT_EQ(b.reserve("key-18", j.next()).error(), broker::sentence::kBrokerFull);
  // A finished run still holds its key.
  jobs[0]->set_finished();
  // Job 0 could be evicted now, yet asking for its own key is refused as taken instead of
  // replacing the old run.
  EXPECT_EQ(b.reserve("key-0", j.next()).error(), broker::sentence::kTaken);

  // A blocked key can never be reserved, job or not; the 257th distinct key is refused.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(b.block("blocked-" + std::to_string(i)));
  // The limit counts distinct keys: blocking blocked-3 again on the next line succeeds because it
  // needs no new entry.
  EXPECT_EQ(b.block("blocked-256").error(), broker::sentence::kRegistryFull);
  EXPECT_TRUE(b.block("blocked-3"));
  // Job 0 is finished and could make room, so this refusal comes from the block and not from a
  // full broker.
  EXPECT_EQ(b.reserve("blocked-3", j.next()).error(), broker::sentence::kTaken);
  // A running batch is stopped even when the registry is full.
  auto to_cancel = broker::job_to_cancel(b, "key-7");
  // key-7 has a job, which is handed back for cancelling. A key without one needs a registry entry
  // instead, and with 256 entries present that fails.
  ASSERT_TRUE(to_cancel) << to_cancel.error();
  EXPECT_EQ(*to_cancel, jobs[7]);
  EXPECT_EQ(broker::job_to_cancel(b, "no-such-key").error(), broker::sentence::kRegistryFull);

  auto child = flag();
  // The returned launch is a temporary that dies within the assertion, so the flag found raised
  // after close_all does not depend on the caller keeping the launch.
  ASSERT_TRUE(jobs[8]->register_launch(0, child, j.run.now));
  b.close_all();
  EXPECT_TRUE(child->load());
  // Jobs 0, 3 and 5 were marked finished above and are skipped; the close has to stop only runs
  // still in progress.
  for (const auto& job : jobs)
    if (!job->finished()) {
      EXPECT_TRUE(job->stopping());
    }
  // After the close even an unused key is answered as taken, although finished job 0 could have
  // made room.
  EXPECT_EQ(b.reserve("fresh", j.next()).error(), broker::sentence::kTaken);

  // A separate broker, because the poisoned job map makes both get and reserve answer with an
  // error from then on.
  broker::Broker broken;
  broken.poison_jobs_for_testing();
  EXPECT_EQ(broken.get("k").error(), broker::sentence::kBrokerUnavailable);
  EXPECT_EQ(broken.reserve("k", j.next()).error(), broker::sentence::kBrokerUnavailable);
}

// Reservations, evictions, launches and the application's close racing on real threads: at
// most 16 jobs, each finished job evicted once, one launch per target, and nothing registered
// after a close left running. Run under ThreadSanitizer this is the broker's race check.
TEST(BatchBroker, ReservationsEvictionLaunchesAndCloseRace) {
  Journals j;
  // Each round has a new broker and gives the scheduler another chance at a different
  // interleaving. The folder counter runs on, so no round meets an earlier round's journals.
  for (int round = 0; round < 5; ++round) {
    broker::Broker b;
    // 17 threads for 16 places: exactly one is refused.
    std::vector<controller::Journal> journals;
    // 17 journals for the first wave and 8 for the second, all opened here because next() must not
    // be called from several threads. Each thread then moves out only its own element.
    for (int i = 0; i < 25; ++i) journals.push_back(j.next());
    // Sized before the threads start, and each thread writes only its own slot, so no lock is
    // needed. The refused thread's slot stays null.
    std::vector<std::shared_ptr<broker::Job>> held(17);
    std::atomic<int> full{0};
    {
      // The latch lets the threads go together. It is declared before the vector, so the jthreads
      // are joined before it is destroyed, and the end of this block makes all their writes
      // visible to the checks below.
      std::latch go(17);
      std::vector<std::jthread> threads;
      for (int i = 0; i < 17; ++i) {
        // The index is captured by value, since the loop variable moves on while the thread runs.
        threads.emplace_back([&, i] {
          go.arrive_and_wait();
          auto job = b.reserve("key-" + std::to_string(i), std::move(journals[i]));
          if (job) {
            held[i] = *job;
          } else {
            EXPECT_EQ(job.error(), broker::sentence::kBrokerFull);
            ++full;
          }
        });
      }
    }
    // The counts further down rest on 16 jobs being held, so any other number ends the test here.
    ASSERT_EQ(full.load(), 1);
    // Four finished jobs make room for exactly four of eight new keys.
    int finished = 0;
    // Finishing 4 of the 16 held jobs leaves 12 running and 4 that can be evicted.
    for (auto& job : held) {
      if (job && finished < 4) {
        job->set_finished();
        ++finished;
      }
    }
    std::vector<std::shared_ptr<broker::Job>> placed(8);
    {
      std::latch go(8);
      std::vector<std::jthread> threads;
      for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
          go.arrive_and_wait();
          // Offset 17 skips the journals of the first wave, so this wave uses elements 17 to 24.
          auto job = b.reserve("new-" + std::to_string(i), std::move(journals[17 + i]));
          if (job) placed[i] = *job;
        });
      }
    }
    // The refused four leave null slots. The broker is full again, with 12 old and 4 new jobs
    // unfinished.
    EXPECT_EQ(std::ranges::count_if(placed, [](const auto& job) { return job != nullptr; }), 4);
    // Two of those finish, which leaves room for the two late batches below.
    int done = 0;
    for (auto& job : placed) {
      if (job && done < 2) {
        job->set_finished();
        ++done;
      }
    }

    // Two launches of each running job's first target race each other and the close.
    std::vector<std::shared_ptr<broker::Job>> running;
    // Collects the 12 jobs of the first wave that were not finished above. The placed jobs get no
    // launches in this test.
    for (auto& job : held)
      if (job && !job->finished()) running.push_back(job);
    std::vector<std::array<broker::CancelFlag, 2>> flags(running.size());
    // Each bool in an array is a memory location of its own, so two threads may write neighbouring
    // results; the packed bits of a vector<bool> would not allow that.
    std::vector<std::array<bool, 2>> launched(running.size());
    std::array<std::shared_ptr<broker::Job>, 2> late;
    {
      // With 12 running jobs this is 12 * 2 + 3 = 27: two launches per job, one closer and two
      // late batches. The count must match the threads started, or they would wait for ever.
      std::latch go(static_cast<std::ptrdiff_t>(running.size() * 2 + 3));
      std::vector<std::jthread> threads;
      for (std::size_t k = 0; k < running.size(); ++k) {
        for (int side = 0; side < 2; ++side) {
          // Set on the test's own thread before the launching thread exists, so that thread reads
          // the pointer without a race.
          flags[k][side] = flag();
          threads.emplace_back([&, k, side] {
            go.arrive_and_wait();
            auto launch = running[k]->register_launch(0, flags[k][side], j.run.now);
            launched[k][side] = launch.has_value();
            if (!launch) {
              // The loser of a pair and a launch that comes after the close get the same sentence,
              // so no other error is accepted here.
              EXPECT_EQ(launch.error(), broker::sentence::kLaunchRefused);
            }
          });
        }
      }
      threads.emplace_back([&] {
        go.arrive_and_wait();
        b.close_all();
      });
      // A batch still preparing (reserving its place) as the application closes: refused, or
      // stopped by the close.
      for (int i = 0; i < 2; ++i) {
        // The capture is evaluated on the spawning thread, which keeps next() out of the race.
        // Holding the journal by pointer lets the lambda, which is not mutable, still move it out.
        threads.emplace_back([&, journal = std::make_shared<controller::Journal>(j.next()), i] {
          go.arrive_and_wait();
          auto job = b.reserve("late-" + std::to_string(i), std::move(*journal));
          if (job) {
            late[i] = *job;
          } else {
            // Two finished jobs leave room for both late keys, so a full broker is not a possible
            // answer; only the close can refuse them.
            EXPECT_EQ(job.error(), broker::sentence::kTaken);
          }
        });
      }
    }
    // A late job that got its place before the close must have been stopped by it; otherwise a
    // batch would run on after the application closed.
    for (const auto& job : late) EXPECT_TRUE(!job || job->stopping());
    for (std::size_t k = 0; k < running.size(); ++k) {
      // At most one, not exactly one: if the close comes first, both launches of a job are
      // refused.
      EXPECT_FALSE(launched[k][0] && launched[k][1]) << "one launch per target";
      // Every cancel flag is raised: refused launches at once, registered ones by the close.
      EXPECT_TRUE(flags[k][0]->load() && flags[k][1]->load());
      EXPECT_TRUE(running[k]->stopping());
    }
    EXPECT_EQ(b.reserve("after-close", j.next()).error(), broker::sentence::kTaken);
  }
}

// Checks which launches register_launch admits, and how failed_authorization decides from the
// batch's own state whether to stop the run.
TEST(BatchBroker, RegisterAuthorizingAndFailedAuthorization) {
  Journals j;
  auto job = j.job();
  const auto now = j.run.now;
  // Only the current stage's next target may launch, once.
  EXPECT_EQ(job->register_launch(3, flag(), now).error(), broker::sentence::kTargetUnavailable);
  // Target 1 exists but must wait for target 0, so it is not current. Index 3 lies past the three
  // targets 0 to 2 and gets a different sentence.
  EXPECT_EQ(job->register_launch(1, flag(), now).error(), broker::sentence::kNotCurrent);
  ASSERT_TRUE(job->register_launch(0, flag(), now));
  // Kept in a variable because a refused launch must raise the flag it was given, so whoever holds
  // the flag sees the cancel.
  auto again = flag();
  EXPECT_EQ(job->register_launch(0, again, now).error(), broker::sentence::kLaunchRefused);
  EXPECT_TRUE(again->load());

  // Paused, nothing requested: nothing is committed and the run goes on.
  ASSERT_TRUE(commit(*job, controller::Action::of(Kind::pause), now));
  // Target 0 has already been launched, yet the answer is kNotCurrent and not kLaunchRefused: a
  // paused batch has no current target, and that is judged first.
  EXPECT_EQ(job->register_launch(0, flag(), now).error(), broker::sentence::kNotCurrent);
  // Event counts are compared because a snapshot alone would not show an extra observe event.
  const auto before = events(*job);
  job->failed_authorization(0, now);
  EXPECT_EQ(events(*job), before);
  EXPECT_FALSE(job->stopping());
  ASSERT_TRUE(job->register_launch(0, flag(), now).error() == broker::sentence::kNotCurrent);

  // Running, nothing requested: authority denied; with a begun request: uncertain.
  struct Row {
    // Tells whether the grant request, the first step of the road, was committed before
    // authorization failed.
    bool begun;
    batch::StopReason reason;
  };
  for (const Row row : {Row{false, batch::StopReason::authority_changed},
                        Row{true, batch::StopReason::uncertain}}) {
    auto other = j.job();
    if (row.begun) {
      ASSERT_TRUE(commit(*other, j.run.road(0)[0], now));
    }
    // Without a request on record the stop reads authority_changed. Once the request is in the
    // journal, the same failure stops the run as uncertain.
    other->failed_authorization(0, now);
    EXPECT_TRUE(other->stopping());
    const auto s = snapshot(*other);
    ASSERT_TRUE(s.stop);
    EXPECT_EQ(s.stop->reason, row.reason);
    EXPECT_EQ(other->register_launch(0, flag(), now).error(), broker::sentence::kNotCurrent);
  }

  auto broken = j.job();
  broken->poison_children_for_testing();
  EXPECT_EQ(broken->register_launch(0, flag(), now).error(),
            broker::sentence::kChildrenUnavailable);
  // With both parts poisoned the answer changes from the children's error to the journal's, so
  // register_launch looks at the journal before it looks at the children.
  broken->poison_journal_for_testing();
  EXPECT_EQ(broken->register_launch(0, flag(), now).error(),
            broker::sentence::kObservationUnavailable);
  EXPECT_EQ(broken->observe(now, true).error(), broker::sentence::kObservationUnavailable);
}

// finish turns a target's run into the report that the journal keeps. One job gets a good run and
// the other gets none at all.
TEST(BatchBroker, FinishRecordsTheRunAndAMissingRunAsUnknown) {
  Journals j;
  const auto now = j.run.now;
  auto job = j.job();
  const auto road = j.run.road(0);
  // Stops one step short of the road's end, so the closing report comes from job->finish and not
  // from a ready-made action.
  for (std::size_t k = 0; k + 1 < road.size(); ++k) ASSERT_TRUE(commit(*job, road[k], now));
  // Exit code 0 and the planned output digest pass the gate of target 0, which moves the batch
  // from stage 0 to stage 1.
  job->finish(0, fx::grant_id(0),
              broker::TargetRun{.outcome = batch::Outcome::succeeded,
                                .exit_code = 0,
                                .output_digest = fx::expected_output()},
              now);
  auto s = snapshot(*job);
  EXPECT_TRUE(s.targets[0].gate_passed);
  EXPECT_EQ(s.stage, 1);

  auto lost = j.job();
  ASSERT_TRUE(commit(*lost, road[0], now));
  ASSERT_TRUE(commit(*lost, road[1], now));
  // Only the request and the claim are on record. A missing run becomes an unknown outcome without
  // exit code or digest, and the batch stops as uncertain.
  lost->finish(0, fx::grant_id(0), std::nullopt, now);
  s = snapshot(*lost);
  ASSERT_TRUE(s.targets[0].report);
  EXPECT_EQ(s.targets[0].report->outcome, batch::Outcome::unknown);
  EXPECT_FALSE(s.targets[0].report->exit_code);
  EXPECT_FALSE(s.targets[0].report->output_digest);
  EXPECT_EQ(s.stop->reason, batch::StopReason::uncertain);
}

TEST(BatchBroker, RunGuardClosesARunOnceAndStatusPollsAddNothingAfterwards) {
  Journals j;
  const auto now = j.run.now;
  auto job = j.job();
  // An open grant request leaves the run unsettled, so the guard has something to close when its
  // scope ends.
  ASSERT_TRUE(commit(*job, j.run.road(0)[0], now));
  { broker::RunGuard guard(job); }
  EXPECT_TRUE(job->stopping());
  EXPECT_TRUE(job->finished());
  auto s = snapshot(*job);
  EXPECT_EQ(s.phase, batch::Phase::stopped);
  EXPECT_EQ(s.stop->reason, batch::StopReason::uncertain);
  // The stop names target 0, whose request was still open.
  EXPECT_EQ(s.stop->target, 0u);

  // Polls of a stopped job with its stop flag set commit nothing more. (The guard stamps its
  // commit with the system clock.)
  const auto settled = events(*job);
  // The guard's event carries the system time, which can lie after run.now. A poll must not come
  // before the last event, so the time is taken afresh and moved on by one.
  const auto later = *terminal_command_process::now() + 1;
  // If each poll added an event, a client that keeps asking would use up the journal's limited
  // number of events.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(job->observe(later, true));
  ASSERT_TRUE(job->observe(later, false));
  EXPECT_EQ(events(*job), settled);

  // A complete batch: the guard commits nothing.
  auto done = j.job();
  {
    // All three targets are driven under a single lock. The block gives it back before events()
    // and the guard below need the same journal.
    auto guard = broker::locked(*done->journal());
    for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(j.run.target(***guard, i));
  }
  const auto complete = events(*done);
  { broker::RunGuard guard(done); }
  EXPECT_EQ(events(*done), complete);
  EXPECT_EQ(snapshot(*done).phase, batch::Phase::complete);
}

// Follows one launch by hand: its reference, a boundary that must agree with the batch's records,
// and the hold that keeps other writers out until the start is recorded.
TEST(BatchBroker, LaunchRecordsStepsAndHoldsTheJournalFromBoundaryToStart) {
  Journals j;
  const auto now = j.run.now;
  auto job = j.job();
  auto launch = job->register_launch(0, flag(), now);
  ASSERT_TRUE(launch);
  auto reference = (*launch)->reference();
  ASSERT_TRUE(reference);
  EXPECT_EQ(reference->target_id, "asset-0");
  // This is the digest of the whole batch. The command binding built below carries the digest of
  // target 0 instead.
  EXPECT_EQ(reference->review_digest, j.run.binding.review_digest);
  const auto road = j.run.road(0);
  ASSERT_TRUE(commit(*job, road[0], now));
  ASSERT_TRUE(commit(*job, road[1], now));
  ASSERT_TRUE(commit(*job, road[2], now));

  // Describes target 0 as the batch has it on record: the grant from the committed road and the
  // digests from the plan. boundary compares the two sides.
  terminal_command_journal::Binding binding{.tenant_id = "tenant-1",
                                            .workspace_id = "workspace-1",
                                            .requester_id = "user-1",
                                            .device_id = j.run.world.plan().device_id,
                                            .grant_id = fx::grant_id(0),
                                            .grant_digest = fx::digest("grant 0"),
                                            .review_digest = j.run.world.plan().targets[0].review_digest,
                                            .command_digest = j.run.world.plan().targets[0].command_digest};
  const auto consumption = road[2].consumption->consumption_id;
  // Only the command digest differs, which is enough for a refusal. A missing consumption id is
  // refused as well, and after both refusals the same launch still accepts the matching call.
  auto other = binding;
  other.command_digest = fx::digest("another command");
  EXPECT_EQ((*launch)->boundary(other, consumption, now).error(), broker::sentence::kJournalsDiffer);
  EXPECT_EQ((*launch)->boundary(binding, std::nullopt, now).error(),
            broker::sentence::kJournalsDiffer);

  auto hold = (*launch)->boundary(binding, consumption, now);
  ASSERT_TRUE(hold) << hold.error();
  // A cancel arriving between the boundary and the start waits for the start.
  std::atomic<bool> cancelled{false};
  // This thread blocks inside locked() while the hold owns the journal lock, so its cancel cannot
  // be written between the boundary and the start.
  std::thread control([&] {
    auto guard = broker::locked(*job->journal());
    ASSERT_TRUE(guard);
    ASSERT_TRUE((**guard)->commit(controller::Action::of(Kind::cancel), now));
    cancelled = true;
  });
  // Gives the control thread time to reach the lock. A slow thread would leave the flag false too,
  // so the order of events checked at the end is the firmer proof.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(cancelled.load());
  ASSERT_TRUE((*hold)->started(4242, now));
  // Releases the journal lock. It has to come before the join, or the control thread would wait
  // for ever.
  hold->reset();
  control.join();
  // Kept for the rest of the test, because evs refers to events inside the locked journal.
  auto guard = broker::locked(*job->journal());
  const auto& evs = (**guard)->state().events;
  std::vector<Kind> kinds;
  for (const auto& e : evs) kinds.push_back(e.data.action.kind);
  // Positions are searched for because observe events may lie between the actions.
  const auto started = std::ranges::find(kinds, Kind::started);
  const auto cancel = std::ranges::find(kinds, Kind::cancel);
  ASSERT_NE(started, kinds.end());
  ASSERT_NE(cancel, kinds.end());
  EXPECT_LT(started - kinds.begin(), cancel - kinds.begin());
}

// A real printf launched by the process runner through the launch: the batch journal records
// the boundary and the start, and the finish passes the target's success gate.
TEST(BatchBroker, LaunchRecordsARealProcess) {
  TempDir dir;
  BatchRun run;
  // The runner and the finish use real time, so the journal has to open at the current time as
  // well; later records then do not lie before its first event.
  run.now = *terminal_command_process::now();
  auto journal = controller::Journal::open(dir / "batch", run.binding, run.now);
  ASSERT_TRUE(journal) << journal.error();
  auto job = std::make_shared<broker::Job>(std::move(*journal));
  const auto road = run.road(0);
  // Commits the request, the claim and the consumption. The boundary and the start are left for
  // the process runner to record through the launch.
  for (std::size_t k = 0; k < 3; ++k) ASSERT_TRUE(commit(*job, road[k], run.now));
  auto cancel = flag();
  auto launch = job->register_launch(0, cancel, run.now);
  ASSERT_TRUE(launch) << launch.error();
  const auto& planned = run.world.plan().targets[0];
  terminal_command_journal::Binding binding{.tenant_id = "tenant-1",
                                            .workspace_id = "workspace-1",
                                            .requester_id = "user-1",
                                            .device_id = run.world.plan().device_id,
                                            .grant_id = fx::grant_id(0),
                                            .grant_digest = fx::digest("grant 0"),
                                            .review_digest = planned.review_digest,
                                            .command_digest = planned.command_digest};
  // Accepts each step and stores nothing, so whatever the test finds on record afterwards is in
  // the batch journal.
  struct Journal {
    core::Status record_dispatch_boundary(std::uint64_t) { return {}; }
    core::Status record_started(std::uint32_t, std::uint64_t) { return {}; }
    core::Status finish(terminal_command_process::Outcome, std::optional<std::int32_t>,
                        std::optional<std::string>, std::uint64_t) {
      return {};
    }
  } command_journal;
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  // printf with "%s" adds no line feed, so the output is exactly these bytes and its digest can
  // equal the planned one.
  const std::string literal(fx::kOutput);
  auto result = terminal_command_process::run_process(
      terminal_command_process::ProcessDescription{
          .program = "/usr/bin/printf", .args = {"%s", literal}, .cwd = "/", .env = {{"LC_ALL", "C"}}},
      command_journal, 5, static_cast<std::uint32_t>(literal.size()), run.now + 15, cancel,
      generation, 1, launch->get(),
      {.batch_binding = binding, .batch_consumption_id = road[2].consumption->consumption_id});
  ASSERT_TRUE(result) << result.error();
  auto s = snapshot(*job);
  ASSERT_TRUE(s.targets[0].dispatch_boundary_at);
  ASSERT_TRUE(s.targets[0].started_at);
  // Exit code and digest come from the real process, so the gate passes only if printf wrote the
  // expected bytes.
  job->finish(0, fx::grant_id(0),
              broker::TargetRun{.outcome = batch::Outcome::succeeded,
                                .exit_code = result->exit_code,
                                .output_digest = result->output_digest},
              *terminal_command_process::now());
  s = snapshot(*job);
  EXPECT_TRUE(s.targets[0].gate_passed) << result->output_digest;
  EXPECT_EQ(s.stage, 1);
}

// Covers the free functions around a batch: who may select one, how control words are read, and
// which inputs shape the job key and the journal path.
TEST(BatchBroker, SelectionControlKeysAndPaths) {
  const terminal_identity::Scope scope{.tenant_id = "tenant-1", .workspace_id = "workspace-1"};
  const broker::Selection good{.device_id = fx::uuid('d', 1),
                               .batch_id = fx::uuid('b', 1),
                               .review_digest = fx::digest("review")};
  EXPECT_EQ(*broker::main("main", scope, good), "/api/terminal/tenants/tenant-1/workspaces/workspace-1");
  // The selection is valid here, so the refusal is due to the window label alone.
  EXPECT_EQ(broker::main("other", scope, good).error(), "Batch execution requires the main window.");
  // Each change damages one field: an upper-case letter, braces around the id, missing hyphens, a
  // digest one character short. Other spellings of the same id are not normalized but refused.
  for (auto bend : std::vector<std::function<void(broker::Selection&)>>{
           [](auto& s) { s.device_id[0] = 'D'; },
           [](auto& s) { s.batch_id = "{" + s.batch_id + "}"; },
           [](auto& s) { std::erase(s.batch_id, '-'); },
           [](auto& s) { s.review_digest.pop_back(); }}) {
    // A new copy for each change, so the damage does not add up.
    auto s = good;
    bend(s);
    EXPECT_EQ(broker::main("main", scope, s).error(), "Invalid frozen batch selection.");
  }
  // Reading checks only the shape, by position or by member name. "a" is no valid id and still
  // reads, because main does the checking of values; an extra member is refused.
  EXPECT_TRUE(broker::Selection::read(core::json::parse(R"(["a","b","c"])").value()));
  EXPECT_FALSE(broker::Selection::read(
      core::json::parse(R"({"device_id":"a","batch_id":"b","review_digest":"c","x":1})").value()));
  // A control may be a bare word or an object with that word as its member and null as the value.
  // Any other value, such as 1, is refused.
  EXPECT_EQ(*broker::read_control(core::json::parse(R"("cancel")").value()), broker::Control::cancel);
  EXPECT_EQ(*broker::read_control(core::json::parse(R"({"pause":null})").value()),
            broker::Control::pause);
  EXPECT_FALSE(broker::read_control(core::json::parse(R"("stop")").value()));
  EXPECT_FALSE(broker::read_control(core::json::parse(R"({"pause":1})").value()));

  auto other_review = good;
  other_review.review_digest = fx::digest("other review");
  // Trailing slashes of the address do not count, so one service spelled in several ways leads to
  // one job.
  EXPECT_EQ(*broker::job_key("https://h/", scope, "u", good),
            *broker::job_key("https://h//", scope, "u", good));
  // The job key depends on the review digest while the path below does not: another review of the
  // same batch is a different job, but it meets the same journal on disk.
  EXPECT_NE(*broker::job_key("https://h", scope, "u", good),
            *broker::job_key("https://h", scope, "u", other_review));
  EXPECT_EQ(*broker::journal_path("/data", "https://h", scope, "u", good),
            *broker::journal_path("/data", "https://h/", scope, "u", other_review));
  EXPECT_EQ(broker::journal_path("", "https://h", scope, "u", good).error(),
            "Native batch storage unavailable.");

  TempDir dir;
  BatchRun run;
  const auto path = *broker::journal_path(dir.path(), "https://h", scope, "u", good);
  auto journal = broker::open_journal(path, run.binding, run.now);
  ASSERT_TRUE(journal) << journal.error();
  const auto view = core::json::parse(broker::view(*journal));
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["review_digest"], run.binding.review_digest);
  EXPECT_EQ((*view)["observation"]["continuation_available"], true);
  // Counts the top-level members, so a field added to or dropped from the view fails here.
  EXPECT_EQ(view->size(), 9u);
  // The folder is open to its owner only. The mask leaves just the nine permission bits, so
  // special mode bits cannot disturb the comparison.
  EXPECT_EQ(std::filesystem::status(std::filesystem::path(path).parent_path()).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // A relative path is refused instead of being resolved against the working directory.
  EXPECT_EQ(broker::open_journal("batch", run.binding, run.now).error(), "Batch storage invalid.");
}

}  // namespace
