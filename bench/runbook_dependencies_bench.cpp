// The dependency review on its worst case: a manifest of 512 steps whose target depends, through
// a chain, on every earlier step, with as many reviewed results as a 1 MiB packet holds (of the
// 64 the review accepts). Set against one canonical-and-hash pass over the packet plus its
// Ed25519 verifications (per result: the signed command request, the signed process outcome and
// the signed original grant request), measured in the same run.
#include <benchmark/benchmark.h>

#include "core/ed25519.h"
#include "identity/terminal_identity.h"
#include "runbook/dependency_fixture.h"

namespace {

using namespace runbook_fixture;

struct WorstCase {
  Graph graph;
  Value packet;
  std::vector<std::string> payloads;  // every signing text of the evidence
  std::vector<std::string> signatures;

  std::size_t results = 0;

  // As many reviewed results as the 1 MiB packet bound admits, at most the 64 the review
  // accepts: each carries a whole process receipt, so the byte bound is reached first.
  WorstCase() {
    constexpr std::size_t kSteps = 512, kMaxResults = 64;
    std::vector<Value> steps;
    for (std::size_t i = 0; i + 1 < kSteps; ++i) {
      const std::string id = "s-" + std::to_string(i);
      std::vector<std::string> commands;
      if (i < kMaxResults) commands.push_back(graph.step1_digest);
      std::vector<std::string> dependencies;
      if (i > 0) dependencies.push_back("s-" + std::to_string(i - 1));
      steps.push_back(graph.step(id, std::string(64, '8'), commands, dependencies));
    }
    steps.push_back(graph.step("step-2", std::string(64, '3'), {std::string(64, '4')},
                               {"s-" + std::to_string(kSteps - 2)}));
    graph.steps = steps;
    std::vector<Value> built;
    for (std::size_t i = 0; i < kMaxResults; ++i) built.push_back(graph.result(graph.steps[i], 0));
    for (results = kMaxResults;; --results) {
      for (std::size_t i = results; i < kMaxResults; ++i)
        graph.steps[i]["command_digests"] = Value::array();
      Value ancestors = Value::array();
      for (std::size_t i = 0; i + 1 < kSteps; ++i) {
        Value list = Value::array();
        if (i < results) list.push_back(built[i]);
        ancestors.push_back(graph.ancestor(graph.steps[i], list, true, true));
      }
      packet = graph.packet(ancestors, true);
      if (terminal_identity::canonical_limited(packet, 1'048'576)) break;
    }
    for (std::size_t i = 0; i < results; ++i) {
      const Value& result = built[i];
      const Value& record = result["command"]["record"];
      payloads.push_back(*terminal_runbook::signing_payload(record["request"]));
      signatures.push_back(record["signature"]);
      const Value& proof = result["review"]["process_receipt"]["receipt"]["proof"];
      payloads.push_back("orvex-device-runbook-process-outcome-v1\n" +
                         canonical_text(proof["outcome"]));
      signatures.push_back(proof["signature"]);
      const Value& original = result["issuance"]["proof"];
      payloads.push_back("orvex-native-runbook-request-v1\n" + canonical_text(original["request"]));
      signatures.push_back(original["signature"]);
    }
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
  state.counters["packet_bytes"] =
      static_cast<double>(terminal_identity::canonical_limited(w.packet, 1'048'576)->size());
  state.counters["results"] = static_cast<double>(w.results);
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
