// The step preparation's release checks on a large revision: 512 steps, each depending on up to
// 9 earlier ones (as dense as the manifest's 262,144-byte bound allows), each with approval,
// evidence and completion records: about 1.1 MB of entry and conditions together.
// `checked_entry` plus `checked_conditions` are set against parsing the two documents and taking
// their canonical digests once, measured in the same run (the goal is within 3 times of that
// floor).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/json.h"
#include "identity/terminal_identity.h"
#include "runbook/runbook_documents.h"
#include "runbook/terminal_runbook.h"

namespace {

using core::json::Value;
namespace rb = terminal_runbook;

constexpr std::uint64_t kNow = 1'700'000'600;
constexpr std::size_t kSteps = 512;
constexpr std::size_t kDependencies = 9;

struct Large {
  Value entry, conditions;
  std::string entry_text, conditions_text;

  Large() {
    Value steps = Value::array();
    for (std::size_t i = 0; i < kSteps; ++i) {
      Value dependencies = Value::array();
      for (std::size_t d = i > kDependencies ? i - kDependencies : 0; d < i; ++d)
        dependencies.push_back("step-" + std::to_string(d));
      steps.push_back({{"step_id", "step-" + std::to_string(i)},
                       {"dependencies", dependencies},
                       {"requires_approval", true},
                       {"approval", true},
                       {"evidence_required", true},
                       {"evidence", "complete"},
                       {"completion", true}});
    }
    auto worlds = runbook_documents::worlds(
        {{{"steps", steps},
          {"reviewers", Value::array({"r-1", "r-2", "r-3"})},
          {"select", {{"step_id", "step-0"}, {"command_index", 0}}}}});
    if (worlds.size() != 1) {
      std::fprintf(stderr, "the runbook document generator did not answer\n");
      std::abort();
    }
    entry = worlds[0]["entry"];
    conditions = worlds[0]["conditions"];
    entry_text = core::json::write(entry);
    conditions_text = core::json::write(conditions);
    const rb::Scope scope{.tenant_id = "tenant-1", .workspace_id = "ws"};
    auto checked = rb::checked_entry(entry, scope, "u-ada");
    auto state = checked ? rb::checked_conditions(conditions, entry, "u-ada", kNow)
                       : core::Result<std::string>(std::unexpected(checked.error()));
    if (!state) {
      std::fprintf(stderr, "generated documents refused (%zu, %zu bytes): %s %s\n",
                   entry_text.size(), conditions_text.size(), state.error().c_str(),
                   std::string(rb::last_refusal()).c_str());
      std::abort();
    }
  }
};

const Large& large() {
  static const Large l;
  return l;
}

void BM_CheckedEntryAndConditions(benchmark::State& state) {
  const Large& l = large();
  const rb::Scope scope{.tenant_id = "tenant-1", .workspace_id = "ws"};
  for (auto _ : state) {
    auto steps = rb::checked_entry(l.entry, scope, "u-ada");
    auto digest = rb::checked_conditions(l.conditions, l.entry, "u-ada", kNow);
    benchmark::DoNotOptimize(steps);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(
      state.iterations() * (l.entry_text.size() + l.conditions_text.size())));
  state.counters["conditions_bytes"] = static_cast<double>(l.conditions_text.size());
}
BENCHMARK(BM_CheckedEntryAndConditions)->Unit(benchmark::kMillisecond);

// The floor: parse both documents and take each one's canonical digest once.
void BM_ParseAndDigestOnce(benchmark::State& state) {
  const Large& l = large();
  for (auto _ : state) {
    auto entry = core::json::parse(l.entry_text);
    auto conditions = core::json::parse(l.conditions_text);
    auto a = rb::hash_value(*entry, 2'097'152);
    auto b = rb::hash_value(*conditions, 2'097'152);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(
      state.iterations() * (l.entry_text.size() + l.conditions_text.size())));
}
BENCHMARK(BM_ParseAndDigestOnce)->Unit(benchmark::kMillisecond);

}  // namespace
