// The dependency review on its worst case: a manifest of 512 steps whose target depends, through
// a chain, on every earlier step, with 64 reviewed results (the most the review accepts). Set
// against one canonical-and-hash pass over the packet plus the 64 Ed25519 verifications of the
// results' signed command requests, measured in the same run.
#include <benchmark/benchmark.h>

#include "core/ed25519.h"
#include "identity/terminal_identity.h"
#include "runbook/dependency_fixture.h"

namespace {

using namespace runbook_fixture;

struct WorstCase {
  Graph graph;
  Value packet;
  std::vector<std::string> payloads;  // signing texts of the 64 command requests
  std::vector<std::string> signatures;

  WorstCase() {
    constexpr std::size_t kSteps = 512, kResults = 64;
    std::vector<Value> steps;
    for (std::size_t i = 0; i + 1 < kSteps; ++i) {
      const std::string id = "s-" + std::to_string(i);
      std::vector<std::string> commands;
      if (i < kResults) commands.push_back(graph.step1_digest);
      std::vector<std::string> dependencies;
      if (i > 0) dependencies.push_back("s-" + std::to_string(i - 1));
      steps.push_back(graph.step(id, std::string(64, '8'), commands, dependencies));
    }
    steps.push_back(graph.step("step-2", std::string(64, '3'), {std::string(64, '4')},
                               {"s-" + std::to_string(kSteps - 2)}));
    graph.steps = steps;
    Value ancestors = Value::array();
    bool effective = true;
    for (std::size_t i = 0; i + 1 < kSteps; ++i) {
      Value results = Value::array();
      if (i < kResults) {
        Value result = graph.result(graph.steps[i], 0);
        const Value& record = result["command"]["record"];
        payloads.push_back(*terminal_runbook::signing_payload(record["request"]));
        signatures.push_back(record["signature"]);
        results.push_back(std::move(result));
      }
      ancestors.push_back(graph.ancestor(graph.steps[i], results, true, effective));
    }
    packet = graph.packet(ancestors, true);
  }
};

const WorstCase& worst() {
  static const WorstCase w;
  return w;
}

void BM_CheckedDependencyReview(benchmark::State& state) {
  const auto& w = worst();
  const Value entry = w.graph.entry();
  const Value devices = w.graph.devices();
  const Value source = runbook_fixture::source().to_json();
  const auto checks = runbook_fixture::checks();
  for (auto _ : state) {
    auto review = deps::checked_dependency_review(w.packet, entry, kScope, kUser, source, devices,
                                                  kNow, checks);
    if (!review) state.SkipWithError(review.error().c_str());
    benchmark::DoNotOptimize(review);
  }
}
BENCHMARK(BM_CheckedDependencyReview)->Unit(benchmark::kMillisecond);

void BM_HashAndVerifyBaseline(benchmark::State& state) {
  const auto& w = worst();
  const auto key = device_key().public_key();
  for (auto _ : state) {
    auto text = terminal_identity::canonical_limited(w.packet, 1'048'576);
    benchmark::DoNotOptimize(terminal_identity::hash(*text));
    for (std::size_t i = 0; i < w.payloads.size(); ++i) {
      const auto signature = *core::base64_decode_array<64>(w.signatures[i],
                                                            core::Base64Variant::kUrlSafeUnpadded);
      const auto& p = w.payloads[i];
      benchmark::DoNotOptimize(core::ed25519::verify(
          key, {reinterpret_cast<const std::uint8_t*>(p.data()), p.size()}, signature));
    }
  }
}
BENCHMARK(BM_HashAndVerifyBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
