// The bounded reader of outside-service replies: a 256 KiB MCP reply as an event stream that
// arrives one byte at a time, against the same reply read as a plain JSON body in one piece.
// The event stream must not be scanned again from its start after every byte.
#include <benchmark/benchmark.h>

#include <span>
#include <string>

#include "connections/service_probes.h"

namespace {

// A tools/list reply of just under 256 KiB with many small objects (many closing braces).
std::string reply_json() {
  std::string tools;
  for (int i = 0; tools.size() < 250'000; ++i) {
    if (!tools.empty()) tools += ",";
    tools += R"({"name":"tool-)" + std::to_string(i) +
             R"(","description":"a {braced} \"quoted\" text","inputSchema":{"type":"object"}})";
  }
  return R"({"jsonrpc":"2.0","id":2,"result":{"tools":[)" + tools + "]}}";
}

const std::string& plain() {
  static const std::string text = reply_json();
  return text;
}

const std::string& stream() {
  static const std::string text =
      "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\r\n\r\n"
      "data: " + plain() + "\r\n\r\n";
  return text;
}

desktop_http::Head head(std::string_view type) {
  desktop_http::Head h;
  h.status = 200;
  h.headers.emplace_back("Content-Type", std::string(type));
  return h;
}

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void BM_PlainJsonWhole(benchmark::State& state) {
  for (auto _ : state) {
    service_connections::Bounded reader;
    (void)reader.on_head(head("application/json"));
    (void)reader.on_data(bytes(plain()));
    auto value = reader.finish({}, "none");
    benchmark::DoNotOptimize(value);
    if (!value) state.SkipWithError("not read");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plain().size()));
}
BENCHMARK(BM_PlainJsonWhole)->Unit(benchmark::kMillisecond);

void BM_EventStreamByteByByte(benchmark::State& state) {
  const std::string& text = stream();
  for (auto _ : state) {
    service_connections::Bounded reader;
    (void)reader.on_head(head("text/event-stream"));
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (reader.on_data(bytes(std::string_view(text).substr(i, 1))) == desktop_http::Step::stop)
        break;
    }
    auto value = reader.finish({desktop_http::Outcome::stopped, {}, false}, "none");
    benchmark::DoNotOptimize(value);
    if (!value) state.SkipWithError("no reply found");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_EventStreamByteByByte)->Unit(benchmark::kMillisecond);

}  // namespace
