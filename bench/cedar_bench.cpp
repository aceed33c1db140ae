// Cedar decisions per second: `cedar::evaluate` (which parses its policy text on every call) on a
// small, a ~20-policy and a ~200-policy set with a boundary-shaped context, next to the official
// WebAssembly build's isAuthorized on the same inputs, timed in one Node process started once.
// Counters: official_ns (per official call) and speedup (official time / our time per decision).
// Without Node or the npm package the official counters are left out.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "core/json.h"
#include "policy/cedar.h"

namespace {

namespace cedar = orvex_terminal_policy::cedar;
using core::json::Value;

Value boundary_context() {
  return Value{
      {"tenant", "tenant-7"},
      {"workspace", "ws-42"},
      {"actor", "user-1"},
      {"device", "0f0e0d0c-0b0a-4908-8706-050403020100"},
      {"kind", "command"},
      {"risk", "observational"},
      {"input_digest", std::string(64, 'a')},
      {"target", "asset-9"},
      {"target_endpoint", "https://k8s.example.com"},
      {"target_revision", "rev-3"},
      {"classification", "development"},
      {"capability", "printf-literal-v1"},
      {"executable", "/usr/bin/printf"},
      {"executable_digest", std::string(64, 'b')},
      {"argv", Value::array({"%s", "hello"})},
      {"environment", Value{{"LC_ALL", "C.UTF-8"}}},
      {"cwd", "/"},
      {"config_path", ""},
      {"config_digest", std::string(64, 'c')},
      {"credential_handle", ""},
      {"endpoint", "https://k8s.example.com"},
      {"stdin_mode", "closed"},
      {"timeout_seconds", 30},
      {"output_limit_bytes", 65536},
  };
}

// `count` policies: permits for other capabilities, one that applies, and a few forbids.
std::string policy_set(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    const bool applies = i == count / 2;
    const std::string capability = applies ? "printf-literal-v1" : "tool-" + std::to_string(i);
    if (i % 10 == 9) {
      text += "@id(\"deny-" + std::to_string(i) +
              "\")\nforbid(principal, action, resource)\nwhen { context.classification == "
              "\"production\" && context.risk == \"destructive\" && context.capability == \"" +
              capability + "\" };\n";
      continue;
    }
    text += "@id(\"rule-" + std::to_string(i) +
            "\")\npermit(principal == Principal::\"authenticated\", action == "
            "Action::\"evaluate\", resource == Resource::\"bound\")\nwhen {\n  context.kind == "
            "\"command\" && context.capability == \"" +
            capability +
            "\" &&\n  context.risk == \"observational\" && context.argv.contains(\"%s\") &&\n  "
            "context.timeout_seconds <= 300 && context.environment.LC_ALL like \"C*\"\n}\nunless "
            "{ context has target_kind && context.target_kind != \"local_shell\" };\n";
  }
  return text;
}

std::string when_like(const std::string& pattern) {
  return "permit(principal, action, resource) when { context.s like \"" + pattern + "\" };";
}

const std::map<int, std::string>& sets() {
  static const std::map<int, std::string> s = {
      {1, policy_set(1)}, {20, policy_set(20)}, {200, policy_set(200)}};
  return s;
}

std::string modules_dir() {
  const char* env = std::getenv("QUILLSPAN_TEST_NODE_MODULES");
  return env && *env ? env : QUILLSPAN_SOURCE_DIR "/tests/node_modules";
}

// Official nanoseconds per call for each set, measured once per run.
const std::map<int, double>& official() {
  static const std::map<int, double> result = [] {
    std::map<int, double> out;
    if (access((modules_dir() + "/@cedar-policy/cedar-wasm/nodejs").c_str(), R_OK) != 0) return out;
    Value sets_json = Value::array();
    for (const auto& [n, text] : sets())
      sets_json.push_back(Value{{"name", std::to_string(n)}, {"policies", text}});
    Value input{{"context", boundary_context()}, {"iterations", 2000}, {"sets", sets_json}};
    char path[] = "/tmp/quillspan-cedar-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return out;
    close(fd);
    std::ofstream(path) << core::json::write(input);
    std::string command = "QUILLSPAN_TEST_NODE_MODULES='" + modules_dir() + "' node '" +
                          QUILLSPAN_SOURCE_DIR "/bench/cedar_official.js' < " + path;
    FILE* pipe = popen(command.c_str(), "r");
    std::string answer;
    if (pipe) {
      char buf[4096];
      std::size_t n;
      while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) answer.append(buf, n);
      pclose(pipe);
    }
    unlink(path);
    auto parsed = core::json::parse(answer.substr(0, answer.find_last_not_of('\n') + 1));
    if (!parsed) return out;
    for (const auto& [n, text] : sets()) {
      const Value& entry = core::json::member(*parsed, std::to_string(n));
      if (entry.is_object()) out[n] = entry["ns_per_call"].get<double>();
    }
    return out;
  }();
  return result;
}

void Evaluate(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string& text = sets().at(count);
  const Value context = boundary_context();
  const auto& theirs = official();  // outside the timed loop
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto result = cedar::evaluate(text, context);
    benchmark::DoNotOptimize(result);
  }
  double ours_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  auto check = cedar::evaluate(text, context);
  if (check.decision != "Allow" || !check.errors.empty())
    state.SkipWithError("unexpected decision");
  state.counters["policies"] = count;
  state.counters["policy_bytes"] = static_cast<double>(text.size());
  if (auto it = theirs.find(count); it != theirs.end()) {
    state.counters["official_ns"] = it->second;
    state.counters["speedup"] = it->second / ours_ns;
  }
}
BENCHMARK(Evaluate)->Arg(1)->Arg(20)->Arg(200);

// `like` against a text built to make naive and backtracking matchers quadratic (a long run of
// "a" searched for "aaa…ab" and then for many "*a" segments): time must grow linearly.
void LikeWorstCase(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string pattern = "*" + std::string(256, 'a') + "b";
  for (int i = 0; i < 64; ++i) pattern += "*a";
  pattern += "*c";
  const std::string text = when_like(pattern);
  const Value context{{"s", std::string(n, 'a') + "c"}};
  for (auto _ : state) {
    auto result = cedar::evaluate(text, context);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(LikeWorstCase)->Arg(1 << 10)->Arg(1 << 14)->Arg(1 << 18);

}  // namespace
