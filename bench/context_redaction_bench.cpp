// Redaction of 1 MiB of terminal output next to a plain copy of the same bytes into a zeroing
// buffer (the goal: within 300 times the copy), and of adversarial inputs (within 3 times the
// realistic one). The ratios are printed as counters of the redaction runs; they compare the
// thread's processor time, which other work on a shared machine moves far less than the clock.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "assistant/context/context_redaction.h"
#include "core/secret.h"

namespace {

double thread_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr std::size_t kSize = 1'048'576;

std::string fill(const std::string& unit) {
  std::string s;
  while (s.size() + unit.size() <= kSize) s += unit;
  s.append(kSize - s.size(), ' ');
  return s;
}

std::string realistic() {
  static const char* lines[] = {
      "\x1b[01;34mdrwxr-xr-x\x1b[0m  2 ada ada  4096 Dec 13 22:10 \x1b[01;34msrc\x1b[0m\r\n",
      "-rw-r--r--  1 ada ada 18231 Dec 13 22:09 CMakeLists.txt\r\n",
      "[ 42%] Building CXX object src/core/CMakeFiles/quillspan_core.dir/json.cpp.o\r\n",
      "export DATABASE_URL=postgres://app:pa55word@db.internal:5432/app\r\n",
      "\x1b]0;ada@host: ~/src\x07" "ada@host:~/src$ git status\r\n",
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVm\r\n",
      "    at Object.<anonymous> (/srv/app/index.js:12:7) token=abc123 user=ada\r\n",
      "2026-12-13T22:10:00Z INFO request done path=/api/v1/items status=200 ms=12\r\n",
  };
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < kSize) s += lines[rng() % std::size(lines)];
  s.resize(kSize);
  return s;
}

double copy_seconds(const std::string& input) {
  const double start = thread_seconds();
  for (int i = 0; i < 20; ++i) {
    core::SecretString copy(input.data(), input.size());
    benchmark::DoNotOptimize(copy.data());
  }
  return (thread_seconds() - start) / 20;
}

double redact_seconds(const std::string& input) {
  const double start = thread_seconds();
  std::uint64_t m = 0, r = 0;
  auto out = terminal::context_redaction::redact(input, m, r);
  benchmark::DoNotOptimize(out);
  return thread_seconds() - start;
}

// The realistic time the ratios divide by: the median of several runs after a warm-up, so that
// one run slowed by other work on the machine does not move every ratio of the benchmark.
double realistic_seconds() {
  const std::string input = realistic();
  (void)redact_seconds(input);
  std::vector<double> runs;
  for (int i = 0; i < 9; ++i) runs.push_back(redact_seconds(input));
  std::nth_element(runs.begin(), runs.begin() + 4, runs.end());
  return runs[4];
}

void run(benchmark::State& state, const std::string& input) {
  (void)terminal::context_redaction::rules();
  const double baseline = realistic_seconds();
  const double copy = copy_seconds(realistic());
  double total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    std::uint64_t m = 0, r = 0;
    const double start = thread_seconds();
    auto out = terminal::context_redaction::redact(input, m, r);
    total += thread_seconds() - start;
    ++n;
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(n * static_cast<std::int64_t>(input.size()));
  state.counters["times_copy"] = (total / static_cast<double>(n)) / copy;
  state.counters["times_realistic"] = (total / static_cast<double>(n)) / baseline;
}

void BM_RedactRealistic(benchmark::State& s) { run(s, realistic()); }
void BM_RedactWordCharacters(benchmark::State& s) { run(s, fill("abcdefghijklmnopqrstuvwxyz")); }
void BM_RedactRepeatedAssignments(benchmark::State& s) { run(s, fill("password=x ")); }
void BM_RedactEscapeSequences(benchmark::State& s) { run(s, fill("\x1b[1;31m\x1b]0;t\x07")); }
void BM_RedactPemBeginLines(benchmark::State& s) { run(s, fill("-----BEGIN RSA PRIVATE KEY-----\n")); }
void BM_RedactTokenPrefixes(benchmark::State& s) { run(s, fill("eyJ-sk-xoxb-")); }
// The shapes of the rules after the first six, each matched or nearly matched on every line.
void BM_RedactCutTokenPrefixes(benchmark::State& s) { run(s, fill("x ghp_abc\nsk-\n")); }
void BM_RedactCommandLines(benchmark::State& s) {
  run(s, fill("mysql -u a -pX -h db; sshpass -f f ssh -p 22 h\n"));
}
void BM_RedactSecretNames(benchmark::State& s) { run(s, fill("DB_PASS=x X_KEY: y ")); }
void BM_RedactBasicAuthorization(benchmark::State& s) {
  run(s, fill("Authorization: Basic dXNlcjpw\n"));
}

BENCHMARK(BM_RedactRealistic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactWordCharacters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactRepeatedAssignments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactEscapeSequences)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactPemBeginLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactTokenPrefixes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactCutTokenPrefixes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactCommandLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactSecretNames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactBasicAuthorization)->Unit(benchmark::kMillisecond);

}  // namespace
