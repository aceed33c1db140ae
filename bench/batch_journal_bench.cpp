// Opening a full batch journal (1,024 events of a 64-target batch) against the floor of reading
// it at all: parsing the file and hashing each event once. Open also checks the text is
// canonical, digests the binding and replays every action through the engine.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "batch/batch_world.h"
#include "batch/terminal_batch_controller.h"
#include "policy/canonical.h"

namespace {

namespace controller = terminal_batch_controller;
namespace fx = test_support::batch_plan;
using test_support::batch_world::BatchRun;
using test_support::batch_world::World;

struct Fixture {
  std::string folder;
  BatchRun run{.world = World(fx::plan(64, 2, 2, 30, 120))};
  std::string text;

  Fixture() {
    // A memory-backed folder when there is one: building the journal is not what is measured.
    const std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    folder = base + "/quillspan-batch-bench-" + std::to_string(::getpid());
    std::filesystem::remove_all(folder);
    auto journal = controller::Journal::open(folder, run.binding, run.now);
    QS_CHECK(journal.has_value());
    for (std::size_t i = 0; i < 64; ++i) QS_CHECK(run.target(*journal, i).has_value());
    while (journal->state().events.size() < controller::kMaxEvents)
      QS_CHECK(journal->commit(controller::Action::of(controller::Action::Kind::observe), run.now)
                   .has_value());
    std::ifstream in(folder + "/current.json", std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  ~Fixture() { std::filesystem::remove_all(folder); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_JournalOpen(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto journal = controller::Journal::open(f.folder, f.run.binding, f.run.now);
    if (!journal) state.SkipWithError(journal.error().c_str());
    benchmark::DoNotOptimize(journal);
  }
  state.counters["bytes"] = static_cast<double>(f.text.size());
}
BENCHMARK(BM_JournalOpen)->Unit(benchmark::kMillisecond);

void BM_ParseAndHashEachEventOnce(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto parsed = controller::State::parse(f.text);
    if (!parsed) state.SkipWithError("parse");
    for (const auto& event : parsed->events)
      benchmark::DoNotOptimize(orvex_terminal_policy::canonical::digest(event.data.to_json()));
  }
}
BENCHMARK(BM_ParseAndHashEachEventOnce)->Unit(benchmark::kMillisecond);

}  // namespace
