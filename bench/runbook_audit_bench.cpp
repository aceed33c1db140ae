// The runbook audit sync's own work per step: six observations signed, each answer checked by
// `acknowledge` and each advanced delivery record committed by `persist`. Set against the same
// six signatures and six durable commits of the same record bytes done bare, in the same run.
// The service's answers are built in both (they stand for the six POSTs, which both make).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/durable.h"
#include "runbook/audit_fixture.h"

namespace {

using namespace runbook_fixture;

struct Step {
  ProcessRun run;
  Step() { run.build(grant_for(source().to_json(), "c0000000-0000-4000-8000-000000000001")); }
};

std::string fresh_directory() {
  std::string templ = "/tmp/quillspan-bench-XXXXXX";
  if (!::mkdtemp(templ.data())) std::abort();
  return templ;
}

void clear(const std::string& directory) {
  std::error_code ec;
  std::filesystem::remove(directory + "/" + std::string(audit::kDeliveryName), ec);
  std::filesystem::remove(directory + "/current.json", ec);
}

void BM_SyncOfSixObservations(benchmark::State& state) {
  Step step;
  const std::string directory = fresh_directory();
  for (auto _ : state) {
    state.PauseTiming();
    clear(directory);
    AuditService service{step.run.grant, step.run.packet, step.run.request_proof};
    state.ResumeTiming();
    // As the sync does: the observations are checked as one chain once, with the record read
    // at the start; each commit then checks only its record's continuity.
    audit::Delivery record = *audit::empty_record(step.run.events.front());
    if (!record.validate(step.run.events)) state.SkipWithError("validate");
    for (std::size_t i = 0; i < step.run.events.size(); ++i) {
      const auto signed_obs = *audit::SignedObservation::create(step.run.events[i], device_key());
      const Value answer = service.answer(signed_obs, i + 1);
      record = *audit::acknowledge(record, signed_obs, answer);
      if (!audit::persist(directory, record, step.run.events, audit::ObservationsRead{}))
        state.SkipWithError("persist");
    }
    benchmark::DoNotOptimize(record);
  }
  std::filesystem::remove_all(directory);
}
BENCHMARK(BM_SyncOfSixObservations)->Unit(benchmark::kMicrosecond);

void BM_BareSignaturesAndCommits(benchmark::State& state) {
  Step step;
  const std::string directory = fresh_directory();
  // The records the sync commits, as bytes.
  std::vector<std::string> texts;
  {
    AuditService service{step.run.grant, step.run.packet, step.run.request_proof};
    audit::Delivery record = *audit::empty_record(step.run.events.front());
    for (std::size_t i = 0; i < step.run.events.size(); ++i) {
      const auto signed_obs = *audit::SignedObservation::create(step.run.events[i], device_key());
      record = *audit::acknowledge(record, signed_obs, service.answer(signed_obs, i + 1));
      texts.push_back(canonical_record(record));
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    clear(directory);
    AuditService service{step.run.grant, step.run.packet, step.run.request_proof};
    state.ResumeTiming();
    for (std::size_t i = 0; i < step.run.events.size(); ++i) {
      const std::string text = std::string(audit::kObservationDomain) + "\n" +
                               canonical_text(step.run.events[i]);
      audit::SignedObservation signed_obs{
          .device_public_key = device_key_text(),
          .body = {{"observation", step.run.events[i]},
                   {"signature", core::base64url_encode(device_key().sign(
                                     {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}))}}};
      benchmark::DoNotOptimize(service.answer(signed_obs, i + 1));
      const auto& bytes = texts[i];
      if (!core::durable::commit({.path = directory},
                                 {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}))
        state.SkipWithError("commit");
    }
  }
  std::filesystem::remove_all(directory);
}
BENCHMARK(BM_BareSignaturesAndCommits)->Unit(benchmark::kMicrosecond);

}  // namespace
