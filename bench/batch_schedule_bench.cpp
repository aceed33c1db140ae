// Scheduling overhead of a batch: 1,024 printf targets (16 batches of 64, concurrency 2) through
// the run loop's shape, the engine and the durable journal, every target a real /usr/bin/printf
// launched by the process runner through the batch's `Launch` hooks (boundary, started) and
// recorded with `Job::finish`; against its floor: the same processes spawned directly two at a
// time, plus the same number of durable commits of the same journal texts.
//
// Grants and consumptions come from the batch tests' fixtures (no service): what is measured is
// what the batch adds around each process.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "batch/batch_world.h"
#include "batch/terminal_batch_broker.h"
#include "batch/terminal_batch_controller.h"
#include "commands/terminal_command_process.h"
#include "core/clock.h"
#include "core/durable.h"
#include "core/sync.h"

namespace {

namespace controller = terminal_batch_controller;
namespace broker = terminal_batch_broker;
namespace batch = orvex_terminal_policy::batch;
namespace process = terminal_command_process;
namespace fx = test_support::batch_plan;
using test_support::batch_world::BatchRun;
using test_support::batch_world::World;
using Kind = controller::Action::Kind;

constexpr std::size_t kBatches = 16;
constexpr std::size_t kTargets = 64;

// A command journal that records nothing: the command side is not what is measured.
struct NoJournal {
  core::Status record_dispatch_boundary(std::uint64_t) { return {}; }
  core::Status record_started(std::uint32_t, std::uint64_t) { return {}; }
  core::Status finish(process::Outcome, std::optional<std::int32_t>, std::optional<std::string>,
                      std::uint64_t) {
    return {};
  }
};

process::ProcessDescription printf_of(std::string_view literal) {
  return {.program = "/usr/bin/printf",
          .args = {"%s", std::string(literal)},
          .cwd = "/",
          .env = {{"LC_ALL", "C"}}};
}

std::string base_folder() {
  const std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  return base + "/quillspan-batch-schedule-" + std::to_string(::getpid());
}

struct Fixture {
  BatchRun run{.world = World(fx::plan(kTargets, 2, 2, 30, 120))};
  // The journal texts one scheduled batch commits, in order (for the floor's commits).
  std::vector<std::string> texts;
  std::string literal = std::string(fx::kOutput);
  core::FakeClock clock{core::WallTime(std::chrono::seconds(run.now))};
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One batch through loop, engine, journal and hooks. Returns false on any refusal.
bool scheduled_batch(Fixture& f, const std::string& folder, std::string* error) {
  std::filesystem::remove_all(folder);
  auto opened = controller::Journal::open(folder, f.run.binding, f.run.now);
  if (!opened) return *error = opened.error(), false;
  auto job = std::make_shared<broker::Job>(std::move(*opened));
  auto [tx, rx] = core::channel<std::size_t>(core::kUnbounded);
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::vector<std::thread> workers;
  std::size_t active = 0;
  for (;;) {
    if (auto observed = job->observe(f.run.now, true); !observed) return *error = observed.error(), false;
    while (auto done = rx.try_recv()) {
      --active;
      job->unregister(*done);
    }
    batch::Phase phase;
    std::vector<std::size_t> available;
    {
      auto guard = broker::locked(*job->journal());
      if (!guard) return *error = guard.error(), false;
      phase = (***guard).observation().snapshot.phase;
      if ((phase == batch::Phase::ready || phase == batch::Phase::running) && active < 2) {
        auto a = (***guard).available(f.run.now);
        if (!a) return *error = a.error(), false;
        available = std::move(*a);
      }
    }
    if (!available.empty()) {
      const std::size_t i = available.front();
      auto cancel = std::make_shared<std::atomic<bool>>(false);
      auto launch = job->register_launch(i, cancel, f.run.now);
      if (!launch) return *error = launch.error(), false;
      const auto road = f.run.road(i);
      {
        // What the preparation's hooks commit: begin grant, claim, consumed.
        auto guard = broker::locked(*job->journal());
        for (std::size_t k = 0; k < 3; ++k)
          if (auto c = (***guard).commit(road[k], f.run.now); !c) return *error = c.error(), false;
      }
      const auto& planned = f.run.world.plan().targets[i];
      process::RunOptions options{
          .clock = &f.clock,
          .batch_binding = terminal_command_journal::Binding{
              .tenant_id = f.run.world.plan().tenant_id,
              .workspace_id = f.run.world.plan().workspace_id,
              .requester_id = f.run.world.plan().requester_id,
              .device_id = f.run.world.plan().device_id,
              .grant_id = fx::grant_id(i),
              .grant_digest = road[1].grant->grant_digest,
              .review_digest = planned.review_digest,
              .command_digest = planned.command_digest},
          .batch_consumption_id = road[2].consumption->consumption_id};
      ++active;
      workers.emplace_back([&f, job, launch = std::move(*launch), cancel, generation, tx = tx, i,
                            options = std::move(options)]() mutable {
        NoJournal journal;
        auto result = process::run_process(printf_of(f.literal), journal, 5,
                                           static_cast<std::uint32_t>(f.literal.size()),
                                           f.run.now + 15, cancel, generation, 1, launch.get(),
                                           options);
        launch.reset();
        std::optional<broker::TargetRun> ran;
        if (result) {
          ran = broker::TargetRun{.outcome = batch::Outcome::succeeded,
                                  .exit_code = result->exit_code,
                                  .output_digest = result->output_digest};
        }
        job->finish(i, fx::grant_id(i), ran, f.run.now);
        (void)tx.try_send(i);
      });
      continue;
    }
    if ((phase == batch::Phase::stopped || phase == batch::Phase::complete) && active == 0) break;
    auto& clock = core::system_clock();
    if (auto done = rx.recv_until(clock, clock.now() + std::chrono::milliseconds(100))) {
      --active;
      job->unregister(*done);
    }
  }
  for (auto& w : workers) w.join();
  auto guard = broker::locked(*job->journal());
  if (!guard) return *error = guard.error(), false;
  if ((***guard).observation().snapshot.phase != batch::Phase::complete)
    return *error = "batch did not complete", false;
  if (f.texts.empty()) {
    // The texts this batch committed, rebuilt once from its events (outside any timing).
    auto state = (***guard).state();
    const auto events = state.events;
    for (std::size_t n = 1; n <= events.size(); ++n) {
      state.events.assign(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n));
      f.texts.push_back(*state.canonical());
    }
  }
  return true;
}

// Runs one batch untimed so the floor's texts exist before either benchmark starts its clock.
bool seeded(Fixture& f, std::string* error) {
  if (!f.texts.empty()) return true;
  const std::string folder = base_folder() + "-seed";
  const bool ran = scheduled_batch(f, folder, error);
  std::filesystem::remove_all(folder);
  return ran;
}

void BM_ScheduledBatches(benchmark::State& state) {
  auto& f = fixture();
  const std::string folder = base_folder() + "-run";
  std::string error;
  if (!seeded(f, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    for (std::size_t b = 0; b < kBatches; ++b) {
      if (!scheduled_batch(f, folder, &error)) {
        state.SkipWithError(error.c_str());
        return;
      }
    }
  }
  std::filesystem::remove_all(folder);
  state.counters["commits_per_batch"] = static_cast<double>(f.texts.size());
}
BENCHMARK(BM_ScheduledBatches)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The floor: the same processes two at a time and the same durable commits.
void BM_DirectSpawnsAndCommits(benchmark::State& state) {
  auto& f = fixture();
  if (std::string error; !seeded(f, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string folder = base_folder() + "-floor";
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  for (auto _ : state) {
    for (std::size_t b = 0; b < kBatches; ++b) {
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
      ::chmod(folder.c_str(), 0700);
      for (std::size_t i = 0; i < kTargets; i += 2) {
        std::thread second([&] {
          NoJournal journal;
          (void)process::run_process(printf_of(f.literal), journal, 5,
                                     static_cast<std::uint32_t>(f.literal.size()), f.run.now + 15,
                                     cancel, generation, 1, nullptr, {.clock = &f.clock});
        });
        NoJournal journal;
        (void)process::run_process(printf_of(f.literal), journal, 5,
                                   static_cast<std::uint32_t>(f.literal.size()), f.run.now + 15,
                                   cancel, generation, 1, nullptr, {.clock = &f.clock});
        second.join();
      }
      for (const auto& text : f.texts) {
        auto done = core::durable::commit(
            {.path = folder},
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        if (!done) {
          state.SkipWithError("durable commit");
          return;
        }
      }
    }
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_DirectSpawnsAndCommits)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
