// The owned runtime's file checks: `digest_file` against raw SHA-256 over the same bytes (goal:
// within 1.1x), and the identity check's stamp pass (`stamp_kind` over the executable, the
// store's files and its watched folders, plus the /proc executable query) against the bare
// status and path calls on the same entries (goal: within 1.5x).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "provider/local_runtime/platform.h"

namespace {

namespace fs = std::filesystem;
namespace rt = terminal_provider::local_runtime::platform;

struct Files {
  Files() {
    char templ[] = "/tmp/quillspan-bench-XXXXXX";
    root = fs::canonical(::mkdtemp(templ));
    big = root / "model";
    std::ofstream out(big, std::ios::binary);
    std::string chunk(1 << 20, 'q');
    for (int i = 0; i < 64; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // A store's shape: executable, config, layer, manifest; seven watched folders.
    fs::path folder = root / "models";
    for (const char* part : {"", "manifests", "registry.ollama.ai", "library", "qwen2.5"}) {
      if (*part) folder /= part;
      fs::create_directories(folder);
      folders.push_back(folder);
    }
    folders.push_back(root / "models" / "manifests-v2");
    fs::create_directories(folders.back());
    folders.push_back(root);
    for (const char* name : {"ollama", "config", "layer", "manifest"}) {
      std::ofstream(root / name) << name;
      files.push_back(root / name);
    }
  }
  ~Files() { fs::remove_all(root); }
  fs::path root, big;
  std::vector<fs::path> files, folders;
};

Files& shared() {
  static Files files;
  return files;
}

void BM_DigestFile(benchmark::State& state) {
  const fs::path path = shared().big;
  for (auto _ : state) benchmark::DoNotOptimize(rt::digest_file(path));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_DigestFile)->Unit(benchmark::kMillisecond);

void BM_RawSha256(benchmark::State& state) {
  const fs::path path = shared().big;
  std::vector<std::uint8_t> buffer(1 << 20);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    core::Sha256Stream hash;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
      hash.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
    ::close(fd);
    benchmark::DoNotOptimize(hash.finish());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_RawSha256)->Unit(benchmark::kMillisecond);

void BM_CheckStamps(benchmark::State& state) {
  const Files& f = shared();
  for (auto _ : state) {
    char exe[4096];
    benchmark::DoNotOptimize(::readlink("/proc/self/exe", exe, sizeof exe));
    for (const auto& p : f.files) benchmark::DoNotOptimize(rt::stamp_kind(p, rt::Kind::file));
    for (const auto& p : f.folders) benchmark::DoNotOptimize(rt::stamp_kind(p, rt::Kind::folder));
  }
}
BENCHMARK(BM_CheckStamps)->Unit(benchmark::kMicrosecond);

void BM_BareStatusAndPath(benchmark::State& state) {
  const Files& f = shared();
  for (auto _ : state) {
    char exe[4096];
    benchmark::DoNotOptimize(::readlink("/proc/self/exe", exe, sizeof exe));
    for (const auto* list : {&f.files, &f.folders}) {
      for (const auto& p : *list) {
        struct stat st {};
        benchmark::DoNotOptimize(::lstat(p.c_str(), &st));
        char* real = ::realpath(p.c_str(), nullptr);
        benchmark::DoNotOptimize(real);
        ::free(real);
      }
    }
  }
}
BENCHMARK(BM_BareStatusAndPath)->Unit(benchmark::kMicrosecond);

}  // namespace
