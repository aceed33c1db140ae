// Canonical text and digest of a record of about 48 KiB, the largest signed payload size.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.h"
#include "policy/canonical.h"

namespace {

using core::json::Value;

// A grant-like record: nested objects in reverse key order, strings with escapes, integers.
Value record_of_about_48k() {
  Value entries = Value::array();
  for (int i = 0; entries.empty() || core::json::write(entries).size() < 47 * 1024; ++i) {
    Value entry = Value::object();
    entry["zeta"] = "value with \"quotes\", a line\nbreak and caf\xC3\xA9 #" + std::to_string(i);
    entry["sequence"] = i;
    entry["digest"] = std::string(64, 'a');
    entry["allowed"] = (i % 2) == 0;
    entry["args"] = Value::array({"--flag", "/usr/bin/printf", i * 1000});
    entry["alpha"] = Value{{"y", -i}, {"x", nullptr}};
    entries.push_back(std::move(entry));
  }
  return Value{{"schema", 1}, {"kind", "bench"}, {"entries", std::move(entries)}};
}

void CanonicalText(benchmark::State& state) {
  const Value record = record_of_about_48k();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = orvex_terminal_policy::canonical::canonical(record);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(CanonicalText);

void CanonicalDigest(benchmark::State& state) {
  const Value record = record_of_about_48k();
  for (auto _ : state) {
    auto digest = orvex_terminal_policy::canonical::digest(record);
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(CanonicalDigest);

// What a signed-payload check does: read the text strictly, then write it canonically again.
void ParseAndRecanonicalise(benchmark::State& state) {
  const std::string payload = *orvex_terminal_policy::canonical::canonical(record_of_about_48k());
  for (auto _ : state) {
    auto value = core::json::parse(payload);
    auto text = orvex_terminal_policy::canonical::canonical(*value);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(ParseAndRecanonicalise);

}  // namespace
