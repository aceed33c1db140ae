// Ed25519 costs on the paths that check and make signatures: strict verification of a
// signed payload (up to the 49,152-byte envelope limit), the curve point test of a key, and
// signing.
#include <benchmark/benchmark.h>

#include <string>

#include "core/crypto.h"
#include "core/ed25519.h"
#include "core/sha256.h"

namespace {

namespace ed = core::ed25519;

ed::KeyPair key() { return *ed::KeyPair::from_seed(core::sha256("bench key")); }

void BM_VerifyStrict(benchmark::State& state) {
  auto pair = key();
  std::string message(static_cast<std::size_t>(state.range(0)), 'x');
  auto signature = pair.sign(core::as_bytes(message));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ed::verify(pair.public_key(), core::as_bytes(message), signature));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_VerifyStrict)->Arg(64)->Arg(1024)->Arg(49152);

void BM_Sign(benchmark::State& state) {
  auto pair = key();
  std::string message(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(pair.sign(core::as_bytes(message)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sign)->Arg(64)->Arg(1024)->Arg(49152);

void BM_DecodesToPoint(benchmark::State& state) {
  auto pair = key();
  for (auto _ : state) benchmark::DoNotOptimize(ed::decodes_to_point(pair.public_key()));
}
BENCHMARK(BM_DecodesToPoint);

void BM_LoadPkcs8(benchmark::State& state) {
  auto document = key().pkcs8();
  for (auto _ : state) benchmark::DoNotOptimize(ed::KeyPair::from_pkcs8(document));
}
BENCHMARK(BM_LoadPkcs8);

}  // namespace
