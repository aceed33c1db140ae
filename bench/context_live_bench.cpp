// Terminal output throughput with every session keeping its live lines (the live output buffer
// on the reader thread) against the same pipeline with the empty live hook, in the same run:
// pty -> reader (+ live buffer) -> emulator -> flow -> an acking renderer. The goal is a ratio
// of at least 0.95. Also the buffer alone on the same chunks.
//
//   build/release/bench/context_live_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>

#include "assistant/context/context_live.h"
#include "terminal/host.h"
#include "terminal_support.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::pair<std::string, std::string>> env() {
  return {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}};
}

double pipeline_seconds(const std::string& bytes, bool live, int n) {
  TempFile file(bytes);
  terminal::session::Host::Options options;
  if (live) options.live = terminal::context_live::factory();
  terminal::session::Host host(std::move(options));
  auto g = std::make_shared<std::atomic<std::uint64_t>>(0);
  AckingRenderer renderer;
  const auto start = Clock::now();
  auto session = host.start_with_config(
      {"https://bench.example", "t", "w", "o", "d", "live-" + std::to_string(n), 0}, g, 200, 50,
      {.program = "/bin/sh",
       .args = {"-c", "stty raw -echo; cat " + file.path + "; exec sleep 1000"},
       .env = env(),
       .cwd = "/"},
      std::nullopt, false);
  if (!session) return -1;
  auto attachment = (*session)->attach(false, renderer.sink());
  if (!attachment) return -1;
  renderer.run(**session, attachment->id, bytes.size() - attachment->snapshot.accepted_bytes);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  host.close_all();
  return seconds;
}

void PipelineWithLiveBuffer(benchmark::State& state) {
  const std::string bytes = scrolling_corpus(16 << 20);
  double with = 0, without = 0;
  int n = 0;
  for (auto _ : state) {
    // Alternated so that both see the same machine load.
    const double a = pipeline_seconds(bytes, false, ++n);
    const double b = pipeline_seconds(bytes, true, ++n);
    if (a < 0 || b < 0) {
      state.SkipWithError("pipeline failed");
      return;
    }
    without += a;
    with += b;
    state.SetIterationTime(b);
  }
  const double mb = static_cast<double>(bytes.size()) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["empty_hook_MBps"] = mb / without;
  state.counters["live_buffer_MBps"] = mb / with;
  state.counters["rate_ratio"] = without / with;
}
BENCHMARK(PipelineWithLiveBuffer)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BufferAlone(benchmark::State& state) {
  const std::string bytes = scrolling_corpus(16 << 20);
  for (auto _ : state) {
    terminal::context_live::LiveBuffer buffer;
    std::uint64_t sequence = 0;
    for (std::size_t at = 0; at < bytes.size(); at += 4096) {
      const std::string_view chunk = std::string_view(bytes).substr(at, 4096);
      buffer.accept(++sequence, at,
                    {reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
    }
    benchmark::DoNotOptimize(buffer.retained_bytes());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
}
BENCHMARK(BufferAlone)->Unit(benchmark::kMillisecond);

}  // namespace
