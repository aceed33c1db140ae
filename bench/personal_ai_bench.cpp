// Personal AI: what the guard, the bounded reader and the answer extraction add to an answer of
// almost 2 MiB over loopback (against the bare HTTP layer fetching the same answer from the same
// stand-in), and what the supervised runner adds to capturing 2 MB of a child's output (against a
// plain spawn and pipe read of the same child). Also the cost of one freshness check of a send
// (the terminal session and attachment looked up, the previewed live capture re-read and
// re-proven), which the send's guard runs once per 25 ms tick while the answer is read.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "assistant/context/context_live.h"
#include "desktop/local_service.h"
#include "personal_ai/dispatch.h"
#include "personal_ai/http.h"
#include "personal_ai/runner.h"
#include "terminal/host.h"
#include "terminal/session.h"

extern char** environ;

namespace {

using Json = core::json::Value;
constexpr std::size_t kPadding = 2'000'000;

struct StandIn {
  test_support::LocalService service{"personal_provider.js"};
  personal_ai::http::Transport transport;
  StandIn() {
    const std::string target = "127.0.0.1:" + std::to_string(service.port());
    transport.options.connect_to = {"api.openai.com:443:" + target};
    transport.options.ca_file = service.call("GET", "/__control/ca", std::nullopt)["path"];
    service.call("POST", "/__control/options", Json{{"padding", kPadding}});
  }
};

StandIn& stand_in() {
  static StandIn s;
  return s;
}

void BM_PersonalAnswer(benchmark::State& state) {
  auto& s = stand_in();
  auto snapshot = std::make_shared<personal_ai::connections::Snapshot>(
      *personal_ai::config::Configuration::checked(
          {personal_ai::config::Provider::openai, "m", std::nullopt}),
      core::SecretBytes{'s', 'k', '-', 'b', 'e', 'n', 'c', 'h', '1'},
      std::make_shared<std::atomic<bool>>(true));
  const auto prompt = *personal_ai::http::ApprovedPrompt::make(core::secret_string("why?"));
  for (auto _ : state) {
    auto text =
        personal_ai::http::infer_at(s.transport, *snapshot, prompt, {}, [] { return true; });
    if (!text) state.SkipWithError(text.error().sentence.c_str());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPadding));
}
BENCHMARK(BM_PersonalAnswer)->Unit(benchmark::kMillisecond);

struct Collect : desktop_http::Handler {
  std::string body;
  desktop_http::Step on_head(const desktop_http::Head&) override {
    return desktop_http::Step::proceed;
  }
  desktop_http::Step on_data(std::span<const std::uint8_t> chunk) override {
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return desktop_http::Step::proceed;
  }
};

void BM_BareHttpAnswer(benchmark::State& state) {
  auto& s = stand_in();
  auto client = desktop_http::Client::create(s.transport.options).value();
  desktop_http::Request request;
  request.method = "POST";
  request.url = "https://api.openai.com/v1/chat/completions";
  request.body = core::SecretBytes{'{', '}'};
  request.use_proxy = false;
  for (auto _ : state) {
    Collect collect;
    auto result = client->perform(request, collect);
    if (result.outcome != desktop_http::Outcome::complete) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(collect.body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPadding));
}
BENCHMARK(BM_BareHttpAnswer)->Unit(benchmark::kMillisecond);

constexpr const char* kChild = "head -c 2000000 /dev/zero";

void BM_RunnerCapture(benchmark::State& state) {
  const personal_ai::cli::Command command{
      .program = "/bin/sh", .args = {"-c", kChild}, .env = {"PATH=/usr/bin:/bin"}, .cwd = "/"};
  for (auto _ : state) {
    auto out = personal_ai::cli::run(
        command, {},
        {.cancellation = {},
         .deadline = core::system_clock().deadline_after(std::chrono::seconds(60)),
         .fresh = [] { return true; }});
    if (!out) state.SkipWithError(out.error().sentence.c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2'000'000));
}
BENCHMARK(BM_RunnerCapture)->Unit(benchmark::kMillisecond);

void BM_PlainSpawnCapture(benchmark::State& state) {
  for (auto _ : state) {
    int out[2];
    if (::pipe(out) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {"/bin/sh", "-c", kChild, nullptr};
    pid_t pid;
    ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::vector<std::uint8_t> captured;
    std::uint8_t chunk[4096];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
      captured.insert(captured.end(), chunk, chunk + n);
    ::close(out[0]);
    int status;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(captured);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2'000'000));
}
BENCHMARK(BM_PlainSpawnCapture)->Unit(benchmark::kMillisecond);

// A session whose live output is full (the capture's most lines, each of 150 bytes), and a
// preview compiled from it.
struct LiveTerminal {
  terminal::session::Host host{
      terminal::session::Host::Options{.live = terminal::context_live::factory()}};
  terminal::Binding binding{"https://bench.example", "t", "w", "o", "d",
                            "5b1c0d54-58b3-4c1a-9c47-4a3d3c2b1a01", 0};
  std::string attachment;
  std::optional<terminal::ContextPreview> preview;
  std::string error;
  LiveTerminal() {
    auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto session = host.start_with_config(
        binding, generation, 200, 50,
        {.program = "/bin/sh",
         .args = {"-c", "i=0; while [ $i -lt 400 ]; do printf 'make[2]: *** [build/obj/%04d.o] "
                        "Error 1 %0120d\\n' $i 0; i=$((i+1)); done; exec sleep 1000"},
         .env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}},
         .cwd = "/"},
        std::nullopt, false);
    if (!session) {
      error = session.error();
      return;
    }
    auto attached = (*session)->attach(false, [](terminal::Packet) -> core::Status { return {}; });
    if (!attached) {
      error = attached.error();
      return;
    }
    attachment = attached->id;
    for (int i = 0; i < 500 && (*session)->diagnostics().accepted_bytes < 400 * 150; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto compiled = terminal::context_live::compile(host, binding, attachment);
    if (!compiled) {
      error = compiled.error();
      return;
    }
    preview.emplace(std::move(*compiled));
  }
  ~LiveTerminal() { host.close_all(); }
};

void BM_SendFreshnessCheck(benchmark::State& state) {
  LiveTerminal t;
  if (!t.preview) {
    state.SkipWithError(t.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto session = t.host.get(t.binding);
    const bool attached = session && (*session)->verify_local_attachment(t.attachment).has_value();
    auto fresh = terminal::context_live::recheck(t.host, t.binding, *t.preview);
    if (!attached || !fresh) state.SkipWithError("the preview is no longer fresh");
    benchmark::DoNotOptimize(fresh);
  }
  // One check's time as a share of the tick it runs in.
  state.counters["share_of_tick"] = benchmark::Counter(
      static_cast<double>(state.iterations()) *
          std::chrono::duration<double>(personal_ai::http::kTick).count(),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SendFreshnessCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
