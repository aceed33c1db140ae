// Terminal output through the command-level channel path, side by side with the session host
// pipeline alone, in one run:
//   host     pty -> reader -> emulator -> flow -> a sink that records boundaries, acked with
//            Session::ack from the renderer's thread;
//   channel  the same session attached with terminal::ipc::sink: every frame encoded as a JSON
//            header and a tagged raw message on a channel, a consumer thread that parses the
//            headers, counts the raw bytes and acknowledges through terminal_control (reference
//            check, host lookup and the blocking-pool hop included).
//
//   build/release/bench/terminal_channel_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "core/uuid.h"
#include "desktop/desktop_api.h"
#include "platform/channel.h"
#include "platform/credential_store.h"
#include "terminal/host.h"
#include "terminal_ipc/commands.h"
#include "terminal_ipc/output.h"
#include "terminal_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kRows = 50;
constexpr std::uint16_t kCols = 200;
constexpr std::string_view kOrigin = "https://bench.example";
constexpr std::string_view kDevice = "0b4e7c6a-1f1d-4a53-9a55-0c4a2d0f8e11";

platform::pty::Command cat(const std::string& path) {
  return {.program = "/bin/sh",
          .args = {"-c", "stty raw -echo; cat " + path + "; exec sleep 1000"},
          .env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}},
          .cwd = "/"};
}

// What the commands need to run outside the application: a client that never sends a request
// here, keys in memory and a small runtime.
struct CommandWorld {
  std::shared_ptr<desktop_api::DesktopApiClient> client =
      desktop_api::DesktopApiClient::create().value();
  terminal::ipc::LocalAuthorities authorities{*client};
  platform::MemoryCredentialStore keys;
  terminal_identity::VaultLock lock;
  core::Runtime runtime{core::RuntimeOptions{.workers = 2, .name = "bench"}};

  terminal::ipc::Services services(terminal::session::Host& host) {
    return {.authority = {.identity = {.client = *client,
                                       .app_id = "bench",
                                       .vault = {keys, lock},
                                       .runtime = runtime},
                          .authorities = authorities},
            .host = host};
  }
};

// A page's end of the channel: messages queue up, a consumer takes them in order.
class QueueChannel final : public platform::Channel {
 public:
  core::Status send(std::span<const std::uint8_t> message) override {
    {
      std::lock_guard l(mutex_);
      queue_.emplace_back(message.begin(), message.end());
    }
    cv_.notify_one();
    return {};
  }
  bool alive() const override { return true; }
  std::uint64_t id() const override { return 1; }

  // Takes everything queued, waiting a little when nothing is.
  std::deque<std::vector<std::uint8_t>> take() {
    std::unique_lock l(mutex_);
    cv_.wait_for(l, std::chrono::milliseconds(100), [&] { return !queue_.empty(); });
    return std::exchange(queue_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> queue_;
};

terminal::Binding binding_for(const terminal::ipc::SessionReference& r, std::uint64_t generation) {
  return {.origin = r.origin,
          .tenant_id = r.scope.tenant_id,
          .workspace_id = r.scope.workspace_id,
          .owner_id = "o",
          .device_id = r.device_id,
          .session_id = r.session_id,
          .generation = generation};
}

terminal::ipc::SessionReference new_reference() {
  return {.origin = std::string(kOrigin),
          .scope = {.tenant_id = "t", .workspace_id = "w"},
          .device_id = std::string(kDevice),
          .session_id = core::new_uuid_v4()};
}

// Seconds for the host pipeline alone to deliver the file.
double host_seconds(CommandWorld& world, const TempFile& file, std::size_t size) {
  terminal::session::Host host;
  const auto reference = new_reference();
  AckingRenderer renderer;
  const auto start = Clock::now();
  auto session = host.start_with_config(binding_for(reference, world.client->account_generation()),
                                        world.client->generation_handle(), kCols, kRows,
                                        cat(file.path), std::nullopt, false);
  if (!session) return -1;
  auto attachment = (*session)->attach(false, renderer.sink());
  if (!attachment) return -1;
  renderer.run(**session, attachment->id, size - attachment->snapshot.accepted_bytes);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  host.close_all();
  return seconds;
}

// Seconds for the same through the channel, decoded and acknowledged by command.
std::uint64_t channel_acks = 0, channel_messages = 0;
double channel_seconds(CommandWorld& world, const TempFile& file, std::size_t size) {
  terminal::session::Host host;
  const auto services = world.services(host);
  const auto reference = new_reference();
  auto channel = std::make_shared<QueueChannel>();
  const auto start = Clock::now();
  auto session = host.start_with_config(binding_for(reference, world.client->account_generation()),
                                        world.client->generation_handle(), kCols, kRows,
                                        cat(file.path), std::nullopt, false);
  if (!session) return -1;
  auto attachment = (*session)->attach(false, terminal::ipc::sink(channel));
  if (!attachment) return -1;
  const std::uint64_t until = size - attachment->snapshot.accepted_bytes;
  std::uint64_t bytes = 0;
  std::optional<terminal::ipc::Control::Ack> latest;
  while (bytes < until) {
    for (const auto& message : channel->take()) {
      ++channel_messages;
      if (message[0] == terminal::ipc::kTagOutput) {
        bytes += message.size() - 1;
        continue;
      }
      const std::string_view text(reinterpret_cast<const char*>(message.data()) + 1,
                                  message.size() - 1);
      const auto header = core::json::parse(text);
      if (header && (*header)["kind"] == "output")
        latest = terminal::ipc::Control::Ack{(*header)["sequence"], (*header)["end_offset"]};
    }
    if (latest) {
      ++channel_acks;
      (void)terminal::ipc::terminal_control(services, "main", reference, attachment->id, {*latest});
      latest.reset();
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  host.close_all();
  return seconds;
}

void BM_OutputThroughput(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  const std::string bytes = scrolling_corpus(size);
  const TempFile file(bytes);
  CommandWorld world;
  double host = 0, channel = 0;
  channel_acks = channel_messages = 0;
  for (auto _ : state) {
    const double h = host_seconds(world, file, bytes.size());
    const double c = channel_seconds(world, file, bytes.size());
    if (h < 0 || c < 0) {
      state.SkipWithError("session failed");
      return;
    }
    state.SetIterationTime(c);
    host += h;
    channel += c;
  }
  const double mb =
      static_cast<double>(bytes.size()) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["host_MBps"] = mb / host;
  state.counters["channel_MBps"] = mb / channel;
  state.counters["channel_vs_host"] = host / channel;
  state.counters["acks_per_iter"] =
      static_cast<double>(channel_acks) / static_cast<double>(state.iterations());
  state.counters["msgs_per_iter"] =
      static_cast<double>(channel_messages) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
}

BENCHMARK(BM_OutputThroughput)
    ->Arg(16)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
