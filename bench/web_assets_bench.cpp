// Serving an embedded asset: the per-request Brotli decompression of the largest entry of the
// embedded web application, and of an entry the size of a large 3-D engine script.
#include <benchmark/benchmark.h>
#include <brotli/encode.h>

#include <random>
#include <string>

#include "shell/assets.h"
#include "shell/configuration.h"

namespace {

const shell::AssetEntry& largest_embedded() {
  const shell::AssetTable table = shell::embedded_web_app();
  const shell::AssetEntry* largest = &table.entries()[0];
  for (const shell::AssetEntry& e : table.entries()) {
    if (e.brotli.size() > largest->brotli.size()) largest = &e;
  }
  return *largest;
}

// About 7.9 MB of script-like text, compressed the way the build compresses assets.
const std::string& large_script_stream() {
  static const std::string stream = [] {
    std::mt19937 random(7);
    const char* words[] = {"const ", "function ", "return ", "this.", "vertex", "buffer",
                           "(",      ")",         "{",       "}",     ";\n",    " = ",
                           "matrix", "[i]",       "+",       "0.5",   "scene",  ".push("};
    std::string text;
    while (text.size() < 7'858'410) text += words[random() % std::size(words)];
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
    std::string out(size, '\0');
    BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
  }();
  return stream;
}

void BM_LargestEmbeddedAssetGet(benchmark::State& state) {
  const shell::AssetTable table = shell::embedded_web_app();
  const shell::AssetEntry& entry = largest_embedded();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto got = table.get(entry.key);
    bytes = (*got)->size();
    benchmark::DoNotOptimize(got);
  }
  state.SetLabel(std::string(entry.key));
  state.SetBytesProcessed(std::int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_LargestEmbeddedAssetGet)->Unit(benchmark::kMillisecond);

void BM_LargestEmbeddedAssetServe(benchmark::State& state) {
  const shell::AssetTable table = shell::embedded_web_app();
  const std::string policy = shell::content_security_policy("example.test");
  const std::string key(largest_embedded().key);
  for (auto _ : state) benchmark::DoNotOptimize(shell::serve_asset(table, policy, key));
}
BENCHMARK(BM_LargestEmbeddedAssetServe)->Unit(benchmark::kMillisecond);

void BM_EngineSizedAssetDecompress(benchmark::State& state) {
  const std::string& stream = large_script_stream();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = shell::AssetTable::decompress(stream);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_EngineSizedAssetDecompress)->Unit(benchmark::kMillisecond);

void BM_IndexPageServe(benchmark::State& state) {
  const shell::AssetTable table = shell::embedded_web_app();
  const std::string policy = shell::content_security_policy("example.test");
  for (auto _ : state) benchmark::DoNotOptimize(shell::serve_asset(table, policy, "/index.html"));
}
BENCHMARK(BM_IndexPageServe)->Unit(benchmark::kMicrosecond);

}  // namespace
