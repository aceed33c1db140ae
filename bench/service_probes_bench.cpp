// The bounded reader of outside-service replies: a 256 KiB MCP reply as an event stream that
// arrives one byte at a time, against the same reply read as a plain JSON body in one piece.
// The event stream must not be scanned again from its start after every byte.
//
// And the event scanner alone over streams made to be costly (a few MiB, in 16 KiB pieces as a
// socket hands them over), against a plain split of the same bytes into lines: the ratio of the
// two must stay flat as the stream grows. Each stream holds no reply, so all of it is scanned:
//   braces  one data line of "{}" pairs: an object closes every two bytes
//   lines   one event of many short data lines, each an object of its own
//   other   one event of lines that are not data, full of braces
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <optional>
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

// The streams of the scanner benchmarks, `size` bytes each (whole repeats of a pattern).
std::string adversarial(int kind, std::size_t size) {
  static constexpr std::string_view kHeads[] = {"data: ", "", ""};
  static constexpr std::string_view kRepeats[] = {"{}", "data: {\"a\":1}\n", "x: {}{[\"}\"]}\n"};
  std::string text(kHeads[kind]);
  text.reserve(size + 64);
  while (text.size() + kRepeats[kind].size() <= size) text += kRepeats[kind];
  return text;
}

constexpr std::size_t kPiece = 16'384;

void BM_ScannerAdversarial(benchmark::State& state) {
  const std::string text =
      adversarial(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    service_connections::EventScanner scanner;
    std::optional<core::json::Value> reply;
    for (std::size_t n = 0; n < text.size() && !reply;) {
      n = std::min(text.size(), n + kPiece);
      reply = scanner.scan(std::string_view(text).substr(0, n));
    }
    benchmark::DoNotOptimize(reply);
    if (reply) state.SkipWithError("a reply in a stream that holds none");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// The floor: the same bytes in the same pieces, split into lines and nothing else.
void BM_PlainLineSplit(benchmark::State& state) {
  const std::string text =
      adversarial(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    std::size_t lines = 0;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.size(), at + kPiece);
      for (const char* p = text.data() + at;;) {
        p = static_cast<const char*>(std::memchr(p, '\n', text.data() + end - p));
        if (p == nullptr) break;
        ++lines;
        ++p;
      }
      at = end;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void AdversarialSizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind", "bytes"});
  for (int kind = 0; kind < 3; ++kind)
    for (std::int64_t size : {262'144, 1'048'576, 4'194'304}) b->Args({kind, size});
}
BENCHMARK(BM_ScannerAdversarial)->Apply(AdversarialSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLineSplit)->Apply(AdversarialSizes)->Unit(benchmark::kMillisecond);

}  // namespace
