// The shell in a real window (needs a display): an IPC round trip through the permission
// check and the dispatcher, channel throughput for both transports, and serving the largest
// embedded asset through our scheme to the page.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/main_loop.h"
#include "shell/application.h"

namespace {

using namespace std::chrono_literals;

class Host {
 public:
  explicit Host(platform::ChannelTransport transport) {
    shell::ApplicationOptions o;
    o.application_id = "diz.erodivedizoz.adadade.bench" + std::to_string(::getpid());
    o.single_instance = false;
    o.channel_transport = transport;
    o.persistent_web_data = false;
    o.dialogs = std::make_shared<platform::ScriptedDialogs>();
    o.terminate = [](int) {};
    app_ = std::make_unique<shell::Application>(shell::embedded_web_app(), std::move(o));
    ok_ = app_->start().has_value() &&
          platform::run_main_loop_until([&] { return app_->web().window("main")->loaded(); }, 60s);
    app_->dispatcher().set_body("terminal_host", [](shell::CommandCall& c) -> shell::CommandResult {
      return shell::Value(c.string("origin"));
    });
    // Sends 16 MiB in 4 KiB messages from the task's thread, as terminal output would.
    app_->dispatcher().set_body("terminal_attach",
                                [](shell::CommandCall& c) -> shell::CommandResult {
                                  const std::uint64_t total = std::uint64_t(16) << 20;
                                  std::vector<std::uint8_t> chunk(4096, 'x');
                                  for (std::uint64_t sent = 0; sent < total; sent += chunk.size()) {
                                    if (!c.channel("output")->send(chunk))
                                      return core::fail("send failed");
                                  }
                                  return shell::Value(total);
                                });
  }

  bool ok() const { return ok_; }

  // Runs an async function body in the page; returns its JSON result.
  nlohmann::json eval(const std::string& body) {
    std::optional<core::Result<std::string>> result;
    app_->web().window("main")->call_async(body, [&](core::Result<std::string> r) { result = r; });
    platform::run_main_loop_until([&] { return result.has_value(); }, 120s);
    if (!result || !*result) return nullptr;
    return nlohmann::json::parse(**result);
  }

 private:
  std::unique_ptr<shell::Application> app_;
  bool ok_ = false;
};

Host* host(platform::ChannelTransport transport) {
  static std::map<platform::ChannelTransport, std::unique_ptr<Host>> hosts;
  if (std::getenv("DISPLAY") == nullptr) return nullptr;
  auto& h = hosts[transport];
  if (!h) h = std::make_unique<Host>(transport);
  return h->ok() ? h.get() : nullptr;
}

// Each iteration is the average of 200 sequential calls, timed in the page.
void BM_IpcRoundTrip(benchmark::State& state) {
  Host* h = host(platform::ChannelTransport::stream);
  if (h == nullptr) return state.SkipWithError("needs a display");
  for (auto _ : state) {
    const auto ms = h->eval(R"(
      const invoke = window.__QUILLSPAN_INTERNALS__.invoke;
      const start = performance.now();
      for (let i = 0; i < 200; i++) await invoke('terminal_host', { origin: 'o', scope: { tenant_id: 't', workspace_id: 'w' } });
      return (performance.now() - start) / 200;)");
    state.SetIterationTime(ms.get<double>() / 1000.0);
  }
}
BENCHMARK(BM_IpcRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);

// 16 MiB of 4 KiB messages, from the first send to the last byte in the page.
void BM_ChannelThroughput(benchmark::State& state) {
  const auto transport =
      state.range(0) == 0 ? platform::ChannelTransport::stream : platform::ChannelTransport::script;
  Host* h = host(transport);
  if (h == nullptr) return state.SkipWithError("needs a display");
  constexpr int kMiB = 16;
  for (auto _ : state) {
    const auto ms = h->eval(R"(
      let received = 0;
      const channel = new window.__QUILLSPAN_INTERNALS__.Channel((m) => { received += m.length; });
      const start = performance.now();
      const total = await window.__QUILLSPAN_INTERNALS__.invoke('terminal_attach',
          { reference: { origin: 'o', scope: { tenant_id: 't', workspace_id: 'w' }, device_id: 'd', session_id: 's' }, readOnly: true, output: channel });
      while (received < total) await new Promise((r) => setTimeout(r, 1));
      return performance.now() - start;)");
    state.SetIterationTime(ms.get<double>() / 1000.0);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * (std::int64_t(kMiB) << 20));
  state.SetLabel(state.range(0) == 0 ? "stream" : "script");
}
BENCHMARK(BM_ChannelThroughput)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The page fetches the largest embedded asset through our scheme (decompressed per request).
void BM_LargestAssetThroughTheScheme(benchmark::State& state) {
  Host* h = host(platform::ChannelTransport::stream);
  if (h == nullptr) return state.SkipWithError("needs a display");
  for (auto _ : state) {
    const auto ms = h->eval(R"(
      const start = performance.now();
      const body = await (await fetch('/fonts/DejaVuSansMono.ttf', { cache: 'no-store' })).arrayBuffer();
      if (body.byteLength < 100000) throw 'short';
      return performance.now() - start;)");
    state.SetIterationTime(ms.get<double>() / 1000.0);
  }
}
BENCHMARK(BM_LargestAssetThroughTheScheme)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
