// What recording costs the terminal's output path, with recording off and on in the same run:
//
// - BM_SessionOutput: a real session (pty, reader thread, screen, flow control, an acking
//   renderer) showing escape-heavy output written by `cat`, recorded through the host's
//   recorder or not;
// - BM_OutputPath: the reader's two per-chunk steps alone (the recorder's `output` and a
//   libvterm screen's feed) on 4,096-byte chunks, with a libvterm shadow screen whose snapshot
//   redraw is a plain cell dump.
//
// Recording writes real files with the writer's full flush per frame; QUILLSPAN_BENCH_DIR picks
// the folder's file system (for example /dev/shm, where a flush costs nothing, to see the
// processing cost alone).
#include <benchmark/benchmark.h>
#include <vterm.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "terminal/capture/capture_runtime.h"
#include "terminal/capture/capture_storage.h"
#include "terminal/host.h"
#include "terminal_support.h"

namespace {

using namespace terminal;

class VtermScreen final : public capture_runtime::ShadowScreen {
 public:
  VtermScreen(std::uint16_t rows, std::uint16_t cols) : vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  ~VtermScreen() override { vterm_free(vt_); }
  void feed(std::span<const std::uint8_t> b) override {
    vterm_input_write(vt_, reinterpret_cast<const char*>(b.data()), b.size());
  }
  void resize(std::uint16_t rows, std::uint16_t cols) override { vterm_set_size(vt_, rows, cols); }
  std::uint16_t rows() const override {
    int r, c;
    vterm_get_size(vt_, &r, &c);
    return static_cast<std::uint16_t>(r);
  }
  std::uint16_t cols() const override {
    int r, c;
    vterm_get_size(vt_, &r, &c);
    return static_cast<std::uint16_t>(c);
  }
  std::array<std::uint16_t, 2> cursor() const override {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return {static_cast<std::uint16_t>(pos.row), static_cast<std::uint16_t>(pos.col)};
  }
  bool alternate_screen() const override { return false; }
  std::vector<std::uint8_t> ansi() const override {
    const std::string t = text();
    return {t.begin(), t.end()};
  }
  std::string text() const override {
    std::string out;
    for (int r = 0; r < rows(); ++r) {
      for (int c = 0; c < cols(); ++c) {
        VTermScreenCell cell;
        vterm_screen_get_cell(screen_, {r, c}, &cell);
        const std::uint32_t ch = cell.chars[0];
        out.push_back(ch >= 0x20 && ch < 0x7f ? static_cast<char>(ch) : ' ');
      }
      out.push_back('\n');
    }
    return out;
  }

 private:
  VTerm* vt_;
  VTermScreen* screen_;
};

std::string escape_heavy(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += "\x1b[" + std::to_string(i % 24 + 1) + ";1H\x1b[2K\x1b[1;3" + std::to_string(i % 8) +
           ";4" + std::to_string((i + 3) % 8) + "m" + std::to_string(i) + " \x1b[38;5;" +
           std::to_string(i % 256) + "mcompiling src/module_" + std::to_string(i % 97) +
           ".cpp\x1b[0m\x1b[K\r\n";
  }
  out.resize(bytes);
  return out;
}

constexpr std::size_t kChunk = 4096;
constexpr int kChunks = 256;  // 1 MiB per iteration

void BM_OutputPath(benchmark::State& state) {
  const bool recording = state.range(0) != 0;
  const std::string output = escape_heavy(kChunk * kChunks);
  const core::SecretBytes key(32, 7);
  const char* base = std::getenv("QUILLSPAN_BENCH_DIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/quillspan-bench-XXXXXX";
  const std::string root = ::mkdtemp(templ.data());
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string folder = root + "/scope-" + std::to_string(round++);
    capture_runtime::CaptureRuntime recorder(
        {"https://app.example.com", "user-1", "tenant-1", "workspace-1",
         "0b0e6f1c-3a51-4d0e-9c1a-6f2f1f7a2b10"},
        [](std::uint16_t rows, std::uint16_t cols) {
          return std::make_unique<VtermScreen>(rows, cols);
        });
    VtermScreen session_screen(24, 80);
    if (recording)
      recorder.arm("7d9f0c2e-5b1a-4e3f-8a6b-2c4d6e8f0a1b", 24, 80,
                   folder + "/7d9f0c2e-5b1a-4e3f-8a6b-2c4d6e8f0a1b.orec", key, 1ULL << 30);
    state.ResumeTiming();

    for (int i = 0; i < kChunks; ++i) {
      std::span<const std::uint8_t> chunk(
          reinterpret_cast<const std::uint8_t*>(output.data()) + i * kChunk, kChunk);
      if (auto r = recorder.output(chunk, static_cast<std::uint64_t>(i) + 1, i * kChunk); !r) {
        state.SkipWithError(r.error().c_str());
        break;
      }
      session_screen.feed(chunk);
    }
    if (auto r = recorder.finish(); !r) state.SkipWithError(r.error().c_str());

    state.PauseTiming();
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(root);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kChunk * kChunks);
}
BENCHMARK(BM_OutputPath)
    ->ArgName("recording")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

std::string bench_folder() {
  const char* base = std::getenv("QUILLSPAN_BENCH_DIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/quillspan-bench-XXXXXX";
  return ::mkdtemp(templ.data());
}

void BM_SessionOutput(benchmark::State& state) {
  const bool recording = state.range(0) != 0;
  const std::string root = bench_folder();
  const std::string corpus = root + "/corpus";
  const std::string output = escape_heavy(4u << 20);
  std::ofstream(corpus, std::ios::binary) << output;
  int n = 0;
  for (auto _ : state) {
    ++n;
    terminal::session::Host host;  // records through the encrypted recorder
    auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    const terminal::Binding binding{"https://bench.example",
                                    "t",
                                    "w",
                                    "o",
                                    "d",
                                    "0b0e6f1c-3a51-4d0e-9c1a-" + std::to_string(100000000000 + n),
                                    0};
    auto session = host.start_with_config(
        binding, generation, 80, 24,
        {.program = "/bin/sh",
         .args = {"-c", "stty raw -echo; read go; cat " + corpus + "; exec sleep 1000"},
         .env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}},
         .cwd = "/"},
        std::nullopt, false);
    if (!session) {
      state.SkipWithError(session.error().c_str());
      break;
    }
    AckingRenderer renderer;
    auto attachment = (*session)->attach(false, renderer.sink());
    if (!attachment) {
      state.SkipWithError(attachment.error().c_str());
      break;
    }
    const std::string id = "7d9f0c2e-5b1a-4e3f-8a6b-" + std::to_string(100000000000 + n);
    if (recording) {
      auto started = (*session)->record_start(attachment->id,
                                              root + "/" + std::to_string(n) + "/" + id + ".orec",
                                              core::SecretBytes(32, 7), 1ULL << 30, id);
      if (!started) {
        state.SkipWithError(started.error().c_str());
        break;
      }
    }
    const auto start = std::chrono::steady_clock::now();
    (void)(*session)->write(attachment->id,
                            std::span(reinterpret_cast<const std::uint8_t*>("\n"), 1));
    if (!renderer.run(**session, attachment->id, output.size())) {
      state.SkipWithError("output stalled");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (recording && (*session)->diagnostics().recording != "recording")
      state.SkipWithError("recording did not run");
    host.close_all();
  }
  std::filesystem::remove_all(root);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(output.size()));
}
BENCHMARK(BM_SessionOutput)
    ->ArgName("recording")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
