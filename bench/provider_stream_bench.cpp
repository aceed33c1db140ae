// The streamed-answer decoder beside a plain line split (memchr, each line copied) of the same
// 2 MiB body, fed in 16 KiB pieces as a socket would hand them over. Two bodies: mostly comment,
// id and retry lines around a few chunks, and 4,095 token chunks (the event bound) padded to
// 2 MiB; for the second, the split is also shown with one strict JSON read per event.
// Compare figures from separate processes (--benchmark_filter one at a time): run in one
// process, whichever body goes second parses into a heap the first left fragmented.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "core/json.h"
#include "provider/protocol.h"

namespace {

using terminal_provider::DiagnosisProtocol;
using terminal_provider::protocol::StreamDecoder;

constexpr std::size_t kTarget = 2'097'152;
constexpr std::size_t kPiece = 16'384;

std::string chunk(std::string_view content, std::string_view finish, std::size_t pad) {
  std::string out =
      R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","model":"m","x":")";
  out.append(pad, 'p');
  out += R"(","choices":[{"index":0,"delta":{"content":")";
  out += content;
  out += R"("},"finish_reason":)";
  out += finish;
  out += "}]}\n\n";
  return out;
}

const std::string kTail = chunk("", "\"stop\"", 0) + "data: [DONE]\n\n";

std::string chatter_body() {
  std::string body;
  for (int i = 0; i < 4; ++i) body += chunk("some content", "null", 0);
  const std::string lines = ": keep-alive\nid: 1234\nretry: 1000\n\n";
  while (body.size() + lines.size() + kTail.size() <= kTarget) body += lines;
  body.append(kTarget - kTail.size() - body.size(), '\n');
  return body + kTail;
}

std::string token_body() {
  const std::size_t per = (kTarget - kTail.size()) / 4095;
  const std::size_t pad = per - chunk("tok ", "null", 0).size();
  std::string body;
  for (int i = 0; i < 4094; ++i) body += chunk("tok ", "null", pad);
  body.append(kTarget - kTail.size() - body.size(), '\n');
  return body + kTail;
}

const std::string& body(int which) {
  static const std::string chatter = chatter_body();
  static const std::string tokens = token_body();
  return which == 0 ? chatter : tokens;
}

void Decoder(benchmark::State& state) {
  const std::string& b = body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto d = *StreamDecoder::new_for(DiagnosisProtocol::Diagnosis, "m");
    for (std::size_t at = 0; at < b.size(); at += kPiece) {
      auto r = d.push(std::string_view(b).substr(at, kPiece));
      if (!r) state.SkipWithError(r.error().c_str());
    }
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

// memchr for each line end; each line copied out (across piece borders through a carry buffer).
template <bool kParse>
void Split(benchmark::State& state) {
  const std::string& b = body(static_cast<int>(state.range(0)));
  std::string line, carry;
  for (auto _ : state) {
    std::size_t lines = 0;
    for (std::size_t at = 0; at < b.size(); at += kPiece) {
      const std::string_view piece = std::string_view(b).substr(at, kPiece);
      const char* p = piece.data();
      const char* end = p + piece.size();
      while (p < end) {
        const auto* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
        if (!nl) {
          carry.append(p, end - p);
          break;
        }
        line = carry;
        line.append(p, nl - p);
        carry.clear();
        if constexpr (kParse) {
          if (line.starts_with("data: {"))
            benchmark::DoNotOptimize(core::json::parse(std::string_view(line).substr(6)));
        }
        benchmark::DoNotOptimize(line.data());
        ++lines;
        p = nl + 1;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

BENCHMARK(Decoder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Split<false>)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Split<true>)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
