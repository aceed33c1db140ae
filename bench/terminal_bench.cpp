// Terminal session host: output throughput through pty -> reader -> emulator -> flow -> an
// acking renderer, side by side with libvterm alone on the same bytes; interactive echo
// latency from Session::write to the renderer; snapshot cost of a large screen.
//
//   build/release/bench/terminal_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "terminal/host.h"
#include "terminal/screen.h"
#include "terminal_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRows = 50;
constexpr int kCols = 200;

// Full-screen redraws like a system monitor's: cursor addressing, 256 and true colours,
// attributes, UTF-8 (box drawing, CJK), erase to end of line.
std::string fullscreen_corpus(std::size_t size) {
  std::mt19937 rng(11);
  std::string out;
  out.reserve(size + 64 * 1024);
  char buf[64];
  while (out.size() < size) {
    out += "\x1b[H";
    for (int r = 1; r <= kRows && out.size() < size + 32 * 1024; ++r) {
      std::snprintf(buf, sizeof buf, "\x1b[%d;1H", r);
      out += buf;
      int col = 0;
      while (col < kCols - 20) {
        switch (rng() % 5) {
          case 0:
            std::snprintf(buf, sizeof buf, "\x1b[38;5;%um", static_cast<unsigned>(rng() % 256));
            break;
          case 1:
            std::snprintf(buf, sizeof buf, "\x1b[38;2;%u;%u;%um",
                          static_cast<unsigned>(rng() % 256), static_cast<unsigned>(rng() % 256),
                          static_cast<unsigned>(rng() % 256));
            break;
          case 2:
            std::snprintf(buf, sizeof buf, "\x1b[1;4m");
            break;
          case 3:
            std::snprintf(buf, sizeof buf, "\x1b[0m");
            break;
          default:
            std::snprintf(buf, sizeof buf, "\x1b[48;5;%um", static_cast<unsigned>(rng() % 256));
        }
        out += buf;
        const int len = 4 + static_cast<int>(rng() % 12);
        for (int i = 0; i < len; ++i) {
          const unsigned pick = rng() % 20;
          if (pick == 0) {
            out += "─";
            col += 1;
          } else if (pick == 1) {
            out += "你";
            col += 2;
          } else {
            out.push_back(static_cast<char>('a' + rng() % 26));
            col += 1;
          }
        }
      }
      out += "\x1b[0m\x1b[K";
    }
  }
  return out;
}

// CPU seconds the calling thread has used.
double own_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU seconds of the last libvterm_seconds run: on a loaded machine its wall time also counts
// the time other work held the CPU, so per-byte costs are compared on CPU time.
double last_libvterm_cpu = 0;

// libvterm alone, set up as the session's screen is, fed in read-sized chunks.
double libvterm_seconds(const std::string& bytes, std::size_t chunk) {
  VTerm* vt = vterm_new(kRows, kCols);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_set_damage_merge(screen, VTERM_DAMAGE_SCROLL);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  const auto start = Clock::now();
  const double cpu_start = own_cpu_seconds();
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    vterm_input_write(vt, bytes.data() + at, std::min(chunk, bytes.size() - at));
    vterm_screen_flush_damage(screen);
  }
  last_libvterm_cpu = own_cpu_seconds() - cpu_start;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  vterm_free(vt);
  return seconds;
}

std::vector<std::pair<std::string, std::string>> env() {
  return {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}};
}

terminal::Binding binding(int n) {
  return {"https://bench.example", "t", "w", "o", "d", "bench-" + std::to_string(n), 0};
}

// CPU seconds used so far by this process's thread named `name`, and the part of them spent in
// the kernel (from its stat line, in clock ticks).
std::pair<double, double> thread_cpu_seconds(const std::string& name) {
  double total = 0, system = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string x; rest >> x;) f.push_back(x);
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    total += static_cast<double>(std::stol(f[11]) + std::stol(f[12])) / tick;
    system += static_cast<double>(std::stol(f[12])) / tick;
  }
  return {total, system};
}

// Voluntary and involuntary context switches of the thread named `name`.
std::pair<long, long> thread_switches(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    std::ifstream status(entry.path() / "status");
    long vol = 0, invol = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) vol = std::stol(line.substr(24));
      if (line.starts_with("nonvoluntary_ctxt_switches:")) invol = std::stol(line.substr(27));
    }
    return {vol, invol};
  }
  return {0, 0};
}

// Seconds the thread named `name` spent on a CPU and waiting on a run queue (runnable, but the
// machine busy with others), from /proc/self/task/*/schedstat.
std::pair<double, double> thread_schedstat(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    std::ifstream stat(entry.path() / "schedstat");
    double run = 0, wait = 0;
    stat >> run >> wait;
    return {run / 1e9, wait / 1e9};
  }
  return {0, 0};
}

double last_reader_cpu = 0, last_reader_system = 0, last_pty_cpu = 0, last_reader_queued = 0;
std::pair<long, long> last_switches;

// Seconds for the whole pipeline to deliver `bytes` to an acking renderer.
double pipeline_seconds(const std::string& bytes, int n) {
  TempFile file(bytes);
  terminal::session::Host host;
  auto g = std::make_shared<std::atomic<std::uint64_t>>(0);
  AckingRenderer renderer;
  const auto start = Clock::now();
  auto session = host.start_with_config(
      binding(n), g, kCols, kRows,
      {.program = "/bin/sh",
       .args = {"-c", "stty raw -echo; cat " + file.path + "; exec sleep 1000"},
       .env = env(),
       .cwd = "/"},
      std::nullopt, false);
  if (!session) return -1;
  auto attachment = (*session)->attach(false, renderer.sink());
  if (!attachment) return -1;
  renderer.run(**session, attachment->id, bytes.size() - attachment->snapshot.accepted_bytes);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::tie(last_reader_cpu, last_reader_system) = thread_cpu_seconds("terminal-reader");
  last_pty_cpu = thread_cpu_seconds("terminal-pty").first;
  last_reader_queued = thread_schedstat("terminal-reader").second;
  last_switches = thread_switches("terminal-reader");
  host.close_all();
  return seconds;
}

// The terminal alone: `cat` into a raw-mode pty, the master read in 4,096-byte chunks and
// nothing done with the bytes (or, with `feed`, each read fed to a bare libvterm set up as the
// session's screen is, on the same thread). The ceilings for any reader.
long pty_reads = 0, pty_waits = 0;
double pty_seconds(const std::string& bytes, bool feed = false) {
  VTerm* vt = vterm_new(kRows, kCols);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_set_damage_merge(screen, VTERM_DAMAGE_SCROLL);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  struct Free {
    VTerm* vt;
    ~Free() { vterm_free(vt); }
  } free_vt{vt};
  TempFile file(bytes);
  auto pair = platform::pty::native().open({.rows = kRows, .cols = kCols});
  if (!pair) return -1;
  (void)pair->master.set_nonblocking();
  const auto start = Clock::now();
  auto child =
      platform::pty::native().spawn({.program = "/bin/sh",
                                     .args = {"-c", "stty raw -echo; exec cat " + file.path},
                                     .env = env(),
                                     .cwd = "/"},
                                    pair->slave);
  if (!child) return -1;
  { auto drop = std::move(pair->slave); }
  std::vector<char> buf(4096);
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(pair->master.fd(), buf.data(), buf.size());
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      if (feed) {
        vterm_input_write(vt, buf.data(), static_cast<std::size_t>(n));
        vterm_screen_flush_damage(screen);
      } else {
        ++pty_reads;
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!feed) ++pty_waits;
      pollfd p{pair->master.fd(), POLLIN, 0};
      ::poll(&p, 1, 5);
      continue;
    }
    break;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (void)(*child)->wait();
  return total >= bytes.size() ? seconds : -1;
}

void Throughput(benchmark::State& state, std::string (*make)(std::size_t), std::size_t size) {
  const std::string bytes = make(size);
  double pipeline = 0, alone = 0, alone_64k = 0, pty = 0, pty_vterm = 0, reader_cpu = 0;
  double pty_cpu = 0, reader_queued = 0, reader_system = 0, alone_cpu = 0;
  int n = 0;
  for (auto _ : state) {
    const double p = pipeline_seconds(bytes, ++n);
    const double a = libvterm_seconds(bytes, 4096);
    alone_cpu += last_libvterm_cpu;
    const double a64 = libvterm_seconds(bytes, 64 * 1024);
    reader_cpu += last_reader_cpu;
    reader_system += last_reader_system;
    pty_cpu += last_pty_cpu;
    reader_queued += last_reader_queued;
    state.counters["reader_waits"] = static_cast<double>(last_switches.first);
    state.counters["reader_preempted"] = static_cast<double>(last_switches.second);
    pty += pty_seconds(bytes);
    pty_vterm += pty_seconds(bytes, true);
    if (p < 0) {
      state.SkipWithError("pipeline failed");
      return;
    }
    state.SetIterationTime(p);
    pipeline += p;
    alone += a;
    alone_64k += a64;
  }
  const double mb =
      static_cast<double>(bytes.size()) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["pipeline_MBps"] = mb / pipeline;
  state.counters["libvterm_4k_MBps"] = mb / alone;
  state.counters["libvterm_64k_MBps"] = mb / alone_64k;
  state.counters["pty_alone_MBps"] = mb / pty;
  // One thread reading the pty and feeding libvterm: what the pty's transport leaves of
  // libvterm's own speed.
  state.counters["pty_libvterm_MBps"] = mb / pty_vterm;
  state.counters["ceiling_vs_4k"] = alone / pty_vterm;
  state.counters["pty_bytes_per_read"] =
      static_cast<double>(bytes.size()) * static_cast<double>(state.iterations()) / pty_reads;
  state.counters["pty_waits"] = static_cast<double>(pty_waits);
  // How much of the pipeline's time its reader was on a CPU, its CPU per byte against
  // libvterm's own (CPU time against CPU time, so a loaded machine does not flatter it), and
  // the share of its CPU spent in the kernel (waking and waiting for other threads).
  state.counters["reader_busy"] = reader_cpu / pipeline;
  state.counters["reader_cpu_vs_libvterm"] = reader_cpu / alone_cpu;
  state.counters["reader_system_share"] = reader_cpu > 0 ? reader_system / reader_cpu : 0;
  state.counters["pty_thread_busy"] = pty_cpu / pipeline;
  // The share of the pipeline's time its reader was runnable but waiting for a CPU: on a loaded
  // machine, time the pipeline loses to other work rather than to its own waits.
  state.counters["reader_queued"] = reader_queued / pipeline;
  state.counters["ratio_vs_4k"] = alone / pipeline;
  state.counters["ratio_vs_64k"] = alone_64k / pipeline;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
}

void BM_ThroughputScrolling(benchmark::State& state) {
  Throughput(state, scrolling_corpus, 24u << 20);
}
void BM_ThroughputFullScreen(benchmark::State& state) {
  Throughput(state, fullscreen_corpus, 48u << 20);
}
BENCHMARK(BM_ThroughputScrolling)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughputFullScreen)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Interactive echo: a byte written with Session::write comes back from a raw-mode `cat`.
void BM_EchoLatency(benchmark::State& state) {
  auto samples = host_echo_latencies(static_cast<int>(state.max_iterations));
  if (samples.size() < state.max_iterations) return state.SkipWithError("no echo");
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime(samples[i++] / 1e6);
  state.counters["p50_us"] = percentile(samples, 0.5);
  state.counters["p99_us"] = percentile(samples, 0.99);
  state.counters["max_us"] = samples.back();
}
BENCHMARK(BM_EchoLatency)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A session at rest: an interactive shell at its prompt, attached to a renderer, nothing typed.
// The run time of each of its threads over ten seconds (from schedstat, in nanoseconds) and how
// often each woke.
void BM_IdleSession(benchmark::State& state) {
  terminal::session::Host host;
  auto g = std::make_shared<std::atomic<std::uint64_t>>(0);
  AckingRenderer renderer;
  auto session = host.start_with_config(
      binding(9000), g, 80, 24,
      {.program = "/bin/sh", .args = {"-i"}, .env = env(), .cwd = "/"}, std::nullopt, false);
  if (!session) return state.SkipWithError("no session");
  auto attachment = (*session)->attach(false, renderer.sink());
  if (!attachment) return state.SkipWithError("no attachment");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the prompt drawn
  const char* names[] = {"terminal-reader", "terminal-pty", "terminal-writer",
                         "terminal-lifecy"};
  double run[4] = {}, wakes[4] = {}, wall = 0;
  for (auto _ : state) {
    double before[4], before_wakes[4];
    for (int i = 0; i < 4; ++i) {
      before[i] = thread_schedstat(names[i]).first;
      before_wakes[i] = static_cast<double>(thread_switches(names[i]).first);
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    for (int i = 0; i < 4; ++i) {
      run[i] += thread_schedstat(names[i]).first - before[i];
      wakes[i] += static_cast<double>(thread_switches(names[i]).first) - before_wakes[i];
    }
    wall += s;
    state.SetIterationTime(s);
  }
  double total = 0;
  for (int i = 0; i < 4; ++i) {
    total += run[i];
    state.counters[std::string(names[i] + 9) + "_wakes_per_s"] = wakes[i] / wall;
    state.counters[std::string(names[i] + 9) + "_us_per_s"] = 1e6 * run[i] / wall;
  }
  state.counters["threads_pct"] = 100 * total / wall;
  state.counters["threads_us_per_s"] = 1e6 * total / wall;
  host.close_all();
}
BENCHMARK(BM_IdleSession)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The screen alone (its input filter in front of libvterm) against libvterm alone, on the same
// bytes in read-sized chunks, without a pty or threads: the filter's cost per byte.
void ScreenFeed(benchmark::State& state, std::string (*make)(std::size_t)) {
  const std::string bytes = make(16u << 20);
  constexpr std::size_t kChunk = 4096;
  double screen_seconds = 0, alone = 0, screen_cpu = 0, alone_cpu = 0;
  for (auto _ : state) {
    terminal::Screen screen(kRows, kCols);
    const auto start = Clock::now();
    const double cpu_start = own_cpu_seconds();
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      screen.feed(std::string_view(bytes).substr(at, kChunk));
    }
    screen_cpu += own_cpu_seconds() - cpu_start;
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(s);
    screen_seconds += s;
    alone += libvterm_seconds(bytes, kChunk);
    alone_cpu += last_libvterm_cpu;
  }
  const double mb =
      static_cast<double>(bytes.size()) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["screen_MBps"] = mb / screen_seconds;
  state.counters["libvterm_MBps"] = mb / alone;
  state.counters["screen_vs_libvterm"] = screen_cpu / alone_cpu;  // CPU time against CPU time
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
}
void BM_ScreenFeedScrolling(benchmark::State& state) { ScreenFeed(state, scrolling_corpus); }
void BM_ScreenFeedFullScreen(benchmark::State& state) { ScreenFeed(state, fullscreen_corpus); }
BENCHMARK(BM_ScreenFeedScrolling)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenFeedFullScreen)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// A width change of a 50 x 200 screen with the 1000 rows above it full of lines of every length
// (many wrapped): all of them are laid out again, narrower then wider by turns.
void BM_ScreenResizeWithRowsAbove(benchmark::State& state) {
  terminal::Screen screen(50, 200);
  std::string bytes;
  for (int i = 0; i < 1500; ++i)
    bytes += "line " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 250), 'x') +
             "\r\n";
  screen.feed(bytes);
  bool narrow = true;
  for (auto _ : state) {
    screen.resize(50, narrow ? 120 : 200);
    narrow = !narrow;
  }
}
BENCHMARK(BM_ScreenResizeWithRowsAbove)->Unit(benchmark::kMillisecond);

// A 500 x 300 screen of mixed attributes, colours and wide characters.
terminal::Screen large_screen() {
  terminal::Screen screen(300, 500);
  std::mt19937 rng(3);
  std::string bytes;
  char buf[64];
  for (int r = 1; r <= 300; ++r) {
    std::snprintf(buf, sizeof buf, "\x1b[%d;1H", r);
    bytes += buf;
    int col = 0;
    while (col < 480) {
      std::snprintf(buf, sizeof buf, "\x1b[%u;38;5;%u;48;2;%u;%u;%um",
                    1 + static_cast<unsigned>(rng() % 9), static_cast<unsigned>(rng() % 256),
                    static_cast<unsigned>(rng() % 256), static_cast<unsigned>(rng() % 256),
                    static_cast<unsigned>(rng() % 256));
      bytes += buf;
      for (int i = 0; i < 8; ++i) {
        if (rng() % 10 == 0) {
          bytes += "你";
          col += 2;
        } else {
          bytes.push_back(static_cast<char>('A' + rng() % 26));
          col += 1;
        }
      }
    }
  }
  screen.feed(bytes);
  return screen;
}

void BM_Snapshot500x300(benchmark::State& state) {
  const auto screen = large_screen();
  std::size_t ansi = 0;
  for (auto _ : state) {
    auto snap = screen.snapshot(1, 1);
    ansi = snap.ansi.size();
    benchmark::DoNotOptimize(snap);
  }
  state.counters["ansi_bytes"] = static_cast<double>(ansi);
}
BENCHMARK(BM_Snapshot500x300)->Unit(benchmark::kMillisecond);

void BM_SnapshotAttachJson500x300(benchmark::State& state) {
  const auto screen = large_screen();
  std::size_t json = 0;
  for (auto _ : state) {
    const terminal::Attachment a{"00000000-0000-4000-8000-000000000000", false,
                                 screen.snapshot(1, 1)};
    auto text = a.to_compact();
    json = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["json_bytes"] = static_cast<double>(json);
}
BENCHMARK(BM_SnapshotAttachJson500x300)->Unit(benchmark::kMillisecond);

}  // namespace
