// The supervised runner beside the plainest way to run the same program: posix_spawn, read the
// pipe to its end, waitpid. One run of the reviewed literal, in this small process and with
// 1 GiB of touched heap (a fork would copy the page tables of all of it), and a 1 MiB flood.
//
// The heap stays once touched, so run the small-process cases and the big-heap cases apart:
//   build/release/bench/command_process_bench --benchmark_filter='/0/real'
//   build/release/bench/command_process_bench --benchmark_filter='/1/real'
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands/terminal_command_process.h"

extern char** environ;

namespace {

namespace p = terminal_command_process;

// Records nothing; the journal's own cost is measured elsewhere.
struct MemoryJournal {
  core::Status record_dispatch_boundary(std::uint64_t) { return {}; }
  core::Status record_started(std::uint32_t, std::uint64_t) { return {}; }
  core::Status finish(p::Outcome, std::optional<std::int32_t>, std::optional<std::string>,
                      std::uint64_t) {
    return {};
  }
};

const char* const kFlood = "head -c 1048576 /dev/zero";

// 1 GiB, every page written once, kept for the life of the program.
void touch_heap(bool big) {
  static std::unique_ptr<char[]> heap;
  if (!big || heap) return;
  constexpr std::size_t kSize = std::size_t(1) << 30;
  heap.reset(new char[kSize]);
  for (std::size_t i = 0; i < kSize; i += 4096) heap[i] = static_cast<char>(i);
  benchmark::DoNotOptimize(heap.get());
}

p::ProcessDescription description(bool flood) {
  if (flood) return {.program = "/bin/sh", .args = {"-c", kFlood}, .cwd = "/", .env = {}};
  return {.program = "/usr/bin/printf",
          .args = {"%s", "Orvex Ruvidir"},
          .cwd = "/",
          .env = {{"LC_ALL", "C"}}};
}

void BM_RunProcess(benchmark::State& state) {
  const bool flood = state.range(0) == 1;
  touch_heap(state.range(1) == 1);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  const std::uint64_t deadline = *p::now() + 3600;
  for (auto _ : state) {
    MemoryJournal journal;
    auto result = p::run_process(description(flood), journal, 60, 1'048'576, deadline, cancel,
                                 generation, 1, nullptr);
    if (!result || result->code != "succeeded") state.SkipWithError("run failed");
    benchmark::DoNotOptimize(result);
  }
}

void BM_PosixSpawn(benchmark::State& state) {
  const bool flood = state.range(0) == 1;
  touch_heap(state.range(1) == 1);
  const auto d = description(flood);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : d.env) env_text.push_back(k + "=" + v);
  for (auto _ : state) {
    std::vector<char*> argv{const_cast<char*>(d.program.c_str())};
    for (const auto& a : d.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      state.SkipWithError("spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(out);
  }
}

// Arguments: {flood, 1 GiB heap}.
BENCHMARK(BM_RunProcess)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PosixSpawn)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
