// Verified scan and search of one large recording against reading and AES-GCM-decrypting the
// same bytes raw. The recording is generated once in a temporary folder: 4,096-byte chunks of
// colourful terminal output, a snapshot every 256 KiB, an end event.
//
//   capture_scan_bench                                   # a 32 MiB recording
//   QUILLSPAN_BENCH_RECORDING_MIB=256 capture_scan_bench # the 256 MiB figure
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "terminal/capture/capture_crypto.h"
#include "terminal/capture/capture_search.h"
#include "terminal/capture/capture_store.h"

namespace {

using namespace terminal;
using capture_crypto::RecordHeader;
using capture_crypto::RecordKind;

const capture_crypto::WrapBinding kBinding{.version = 1,
                                           .origin = "https://app.example.com",
                                           .owner_id = "user-1",
                                           .tenant_id = "tenant-1",
                                           .workspace_id = "workspace-1",
                                           .session_id = "0b0e6f1c-3a51-4d0e-9c1a-6f2f1f7a2b10",
                                           .recording_id = "7d9f0c2e-5b1a-4e3f-8a6b-2c4d6e8f0a1b"};
const core::SecretBytes kWorkspaceKey(32, 7);

std::string colourful_output(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i)
    out += "\x1b[1;3" + std::to_string(i % 8) + "mdrwxr-xr-x\x1b[0m  user  staff  \x1b[34m" +
           "file-" + std::to_string(i) + ".txt\x1b[0m\r\n";
  out.resize(bytes);
  return out;
}

struct Recording {
  std::string dir;
  std::string path;
  std::uint64_t size = 0;
  ~Recording() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// Writes the file with the real cipher and frame encoding, flushed once at the end (the
// writer's per-frame flush is not what is measured here).
const Recording& recording() {
  static Recording r;  // its folder goes with the program's statics
  static const bool made = [] {
    Recording& rec = r;
    const char* env = std::getenv("QUILLSPAN_BENCH_RECORDING_MIB");
    const std::uint64_t target = (env ? std::strtoull(env, nullptr, 10) : 32) << 20;
    char templ[] = "/tmp/quillspan-bench-XXXXXX";
    rec.dir = ::mkdtemp(templ);
    rec.path = rec.dir + "/" + kBinding.recording_id + ".orec";
    const int fd = ::open(rec.path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    auto cipher = *capture_crypto::RecordingCipher::create();
    const std::string chunk = colourful_output(4096);
    auto header = [&](std::uint64_t index, std::uint64_t seq, RecordKind kind, std::uint64_t start,
                      std::uint64_t end) {
      RecordHeader h;
      h.origin = kBinding.origin;
      h.owner_id = kBinding.owner_id;
      h.tenant_id = kBinding.tenant_id;
      h.workspace_id = kBinding.workspace_id;
      h.session_id = kBinding.session_id;
      h.recording_id = kBinding.recording_id;
      h.event_index = index;
      h.sequence = seq;
      h.kind = kind;
      h.wall_time_ms = 1'700'000'000'000 + index;
      h.monotonic_ns = index * 1000;
      h.start_offset = start;
      h.end_offset = end;
      return h;
    };
    std::string file = "OXREC001";
    auto frame = [&](const std::string& json) {
      const auto n = static_cast<std::uint32_t>(json.size());
      file += {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
      file += json;
    };
    auto first = header(1, 1, RecordKind::output, 0, 4096);
    auto sealed = *cipher.seal(first, core::as_bytes(chunk));
    frame(*capture_store::encoded(*cipher.wrap_key(kWorkspaceKey, first)));
    frame(*capture_store::encoded(sealed));
    std::uint64_t index = 2, offset = 4096, seq = 1;
    const std::string snapshot = "{\"basis\":\"consented_output_only\",\"image\":{\"ansi\":[" +
                                 std::string(20'000, '7') + "]}}";
    while (rec.size + file.size() < target) {
      if (offset % 262'144 == 0) {
        frame(*capture_store::encoded(*cipher.seal(
            header(index++, seq, RecordKind::snapshot, offset, offset), core::as_bytes(snapshot))));
      }
      ++seq;
      frame(*capture_store::encoded(*cipher.seal(
          header(index++, seq, RecordKind::output, offset, offset + 4096), core::as_bytes(chunk))));
      offset += 4096;
      if (file.size() > (64u << 20)) {
        (void)!::write(fd, file.data(), file.size());
        rec.size += file.size();
        file.clear();
      }
    }
    frame(*capture_store::encoded(
        *cipher.seal(header(index, seq, RecordKind::end, offset, offset), {})));
    (void)!::write(fd, file.data(), file.size());
    rec.size += file.size();
    ::fsync(fd);
    ::close(fd);
    return true;
  }();
  (void)made;
  return r;
}

// Reads the file in frame-sized pieces and AES-256-GCM-decrypts every byte (the tags do not
// verify, but the whole decryption runs).
void raw_read_and_decrypt(const Recording& rec) {
  static const auto aes = *core::Aes256Gcm::with_key(kWorkspaceKey);
  const capture_crypto::Nonce nonce{};
  std::vector<std::uint8_t> buffer(15'000);
  const int fd = ::open(rec.path.c_str(), O_RDONLY);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    benchmark::DoNotOptimize(
        aes.open(nonce, std::span(buffer.data(), static_cast<std::size_t>(n)), {}));
  }
  ::close(fd);
}

void BM_RawReadAndDecrypt(benchmark::State& state) {
  const auto& rec = recording();
  for (auto _ : state) raw_read_and_decrypt(rec);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rec.size));
}
BENCHMARK(BM_RawReadAndDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifiedScan(benchmark::State& state) {
  const auto& rec = recording();
  for (auto _ : state) {
    auto r = capture_store::scan_verified(rec.path, kWorkspaceKey, kBinding, 1ULL << 40, nullptr);
    if (!r || !r->complete) state.SkipWithError("scan failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rec.size));
}
BENCHMARK(BM_VerifiedScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifiedScanAndSearch(benchmark::State& state) {
  const auto& rec = recording();
  const std::string query = "file-99999.txt";
  for (auto _ : state) {
    auto search = *capture_search::RawSearch::create(core::as_bytes(query), 1ULL << 40);
    auto r =
        capture_store::scan_verified(rec.path, kWorkspaceKey, kBinding, 1ULL << 40,
                                     [&](const RecordHeader& h, std::span<const std::uint8_t> p) {
                                       return search.accept(h, p);
                                     });
    if (!r) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(search.hits());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rec.size));
}
BENCHMARK(BM_VerifiedScanAndSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

// The raw pass and the verified scan with search, alternated within each iteration so that
// both see the same machine load; "ratio" is the scan's total time over the raw pass's.
void BM_ScanAndSearchOverRaw(benchmark::State& state) {
  const auto& rec = recording();
  const std::string query = "file-99999.txt";
  std::chrono::steady_clock::duration raw{}, scan{};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    raw_read_and_decrypt(rec);
    const auto t1 = std::chrono::steady_clock::now();
    auto search = *capture_search::RawSearch::create(core::as_bytes(query), 1ULL << 40);
    auto r =
        capture_store::scan_verified(rec.path, kWorkspaceKey, kBinding, 1ULL << 40,
                                     [&](const RecordHeader& h, std::span<const std::uint8_t> p) {
                                       return search.accept(h, p);
                                     });
    const auto t2 = std::chrono::steady_clock::now();
    if (!r) state.SkipWithError("scan failed");
    raw += t1 - t0;
    scan += t2 - t1;
  }
  state.counters["ratio"] =
      std::chrono::duration<double>(scan).count() / std::chrono::duration<double>(raw).count();
}
BENCHMARK(BM_ScanAndSearchOverRaw)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
