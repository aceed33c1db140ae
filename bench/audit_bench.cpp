// Native audit verification next to its floors:
//   - verify_text of a 65,536-entry server-intents archive, against a strict JSON read of its
//     frames plus SHA-256 of each receipt's canonical text;
//   - verify of a 2,048-entry device export (journals of six observations), against the strict
//     Ed25519 checks of its signatures alone.
#include <benchmark/benchmark.h>

#include "audit/terminal_audit_archive.h"
#include "audit/terminal_audit_verify.h"
#include "audit/trail_world.h"
#include "core/base64.h"
#include "core/ed25519.h"
#include "core/sha256.h"

namespace {

using namespace audit_world;

const World& world() {
  static const World w;
  return w;
}

const std::string& archive_text() {
  static const std::string text = world().make_archive(65'536).text();
  return text;
}

void BM_ArchiveVerifyText(benchmark::State& state) {
  const auto& text = archive_text();
  const auto pins = world().pins();
  for (auto _ : state) {
    auto r = a::verify_text(text, pins, world().scope, world().stream, nullptr,
                            [] { return core::Status{}; });
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ArchiveVerifyText)->Unit(benchmark::kMillisecond);

void BM_ArchiveReadAndHashFloor(benchmark::State& state) {
  const auto& text = archive_text();
  for (auto _ : state) {
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      auto frame = core::json::parse(std::string_view(text).substr(start, end - start));
      if (frame && frame->contains("entries")) {
        for (const auto& entry : (*frame)["entries"]) {
          auto canonical = terminal_identity::canonical_limited(entry["receipt"], 65'536);
          benchmark::DoNotOptimize(core::sha256_hex(*canonical));
        }
      }
      start = end + 1;
    }
  }
}
BENCHMARK(BM_ArchiveReadAndHashFloor)->Unit(benchmark::kMillisecond);

const v::Export& device_export() {
  static const v::Export e = [] {
    World w;
    w.stream = v::Stream::device_observations;
    return w.make_export(2'048);
  }();
  return e;
}

void BM_DeviceExportVerify(benchmark::State& state) {
  World w;
  w.stream = v::Stream::device_observations;
  const auto& e = device_export();
  for (auto _ : state) {
    auto r = v::verify(e, w.pins(), w.scope, w.stream, nullptr);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DeviceExportVerify)->Unit(benchmark::kMillisecond);

void BM_DeviceSignatureFloor(benchmark::State& state) {
  const auto& e = device_export();
  struct Check {
    std::vector<std::uint8_t> key, signature;
    std::string text;
  };
  std::vector<Check> checks;
  for (const auto& entry : e.entries) {
    const auto& r = entry.receipt;
    checks.push_back({*core::base64url_decode(r["device_public_key"].get<std::string>()),
                      *core::base64url_decode(r["device_signature"].get<std::string>()),
                      std::string(v::kCommandDomain) + "\n" +
                          *terminal_identity::canonical_limited(r["source"], 65'536)});
  }
  for (auto _ : state) {
    for (const auto& c : checks) {
      benchmark::DoNotOptimize(core::ed25519::verify(
          c.key, std::span(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()),
          c.signature));
    }
  }
}
BENCHMARK(BM_DeviceSignatureFloor)->Unit(benchmark::kMillisecond);

}  // namespace
