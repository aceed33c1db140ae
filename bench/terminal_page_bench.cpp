// The terminal in the real window, in one run:
// - idle cost: one terminal at a shell prompt, nothing typed; CPU of this (native) process, its
//   terminal threads, and the web and network processes, while the main loop runs as the
//   application's does;
// - keystroke to glyph: keys pressed in the window, from the page's keydown to the echoed bytes
//   parsed by the renderer, next to the page's IPC round trip for the same command and the session
//   host's own echo latency, and how late the native main loop ran meanwhile;
// - output throughput: the same bytes `cat` into a raw-mode pty, (1) through the session host
//   pipeline alone to a renderer that acknowledges at once, and (2) through the real window:
//   session host, output channel, the page's frame reader, its batched xterm.js renderer and its
//   acknowledgements. The page's figure is the bytes it has acknowledged per second, timed in the
//   page from the command's keystrokes to the last ack.
//
// Needs a display, a session bus with an unlocked keyring (the device key) and node (the local
// hosted service); scripts/test's environment has all three:
//   build/release/bench/terminal_page_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/terminal_page.h"
#include "terminal/host.h"
#include "terminal_support.h"
#include "window_terminal.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// ---- The session host alone ------------------------------------------------------------------

double host_seconds(const std::string& file, std::size_t size, int n, std::uint16_t cols,
                    std::uint16_t rows) {
  terminal::session::Host host;
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  AckingRenderer renderer;
  const auto start = Clock::now();
  auto session = host.start_with_config(
      {"https://bench.example", "t", "w", "o", "d", "page-bench-" + std::to_string(n), 0},
      generation, cols, rows,
      {.program = "/bin/sh",
       .args = {"-c", "stty raw -echo; cat " + file + "; exec sleep 1000"},
       .env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}},
       .cwd = "/"},
      std::nullopt, false);
  if (!session) return -1;
  auto attachment = (*session)->attach(false, renderer.sink());
  if (!attachment) return -1;
  renderer.run(**session, attachment->id, size - attachment->snapshot.accepted_bytes);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  host.close_all();
  return seconds;
}

// ---- The page --------------------------------------------------------------------------------

// The window's terminal, built once for the whole run.
class Page {
 public:
  bool ok() const { return window_.ok(); }
  const std::string& why() const { return window_.why(); }
  std::uint16_t cols() const { return window_.cols(); }
  std::uint16_t rows() const { return window_.rows(); }

  // Seconds from typing the command until the page has both parsed and acknowledged `size`
  // bytes, and
  // the renderer writes and acknowledgements that took.
  struct Run {
    double seconds = -1;
    double batches = 0;
    double acks = 0;
    double parse_seconds = 0;  // batches handed to the renderer until parsed, summed
    double ack_seconds = 0;    // acknowledgement calls, summed
    double held_seconds = 0;   // the page's main thread held by tasks over 10 ms, summed
    double js_seconds = 0;     // the page's own script (drawing, parsing, messages), summed
    double messages = 0;       // channel messages (headers and output) taken in
    double message_bytes = 0;  // their bytes, tags and headers included
    double deliveries = 0;     // deliveries of messages to the page (one task each)
    double renders = 0;        // screen updates the renderer drew
    double ipc_ms = 0;         // the page's mean IPC round trip meanwhile
  };
  // Presses `count` keys in the window (comment lines: '#', letters, Return) and returns, for
  // each key, the milliseconds from its keydown in the page to its echo parsed by the renderer,
  // and to the echo's first output message reaching the page.
  struct Keys {
    std::vector<double> parsed;
    std::vector<double> arrived;
  };
  Keys keystrokes(int count) {
    const auto ready = eval(
        "if (!window.__keys) {\n"
        "  const k = window.__keys ="
        " { t0: 0, r0: 0, f0: 0, arrived: 0, samples: [], arrivals: [] };\n"
        "  document.addEventListener('keydown', () => {\n"
        "    k.t0 = performance.now(); k.r0 = P.terminal.stats.renderedBytes;"
        " k.f0 = P.terminal.stats.frames; k.arrived = 0; }, true);\n"
        "  const take = P.terminal._onMessage;\n"
        "  P.terminal._onMessage = (m) => { take.call(P.terminal, m);\n"
        "    if (k.t0 && !k.arrived && P.terminal.stats.frames > k.f0)"
        " k.arrived = performance.now(); };\n"
        "  P.terminal.term.onWriteParsed(() => {\n"
        "    if (k.t0 && P.terminal.stats.renderedBytes > k.r0) {\n"
        "      k.samples.push(performance.now() - k.t0);"
        " k.arrivals.push((k.arrived || performance.now()) - k.t0); k.t0 = 0; } });\n"
        "}\n"
        "window.__keys.samples = []; window.__keys.arrivals = [];\n"
        "document.querySelector('#terminal textarea').focus();\n"
        "return true;");
    if (!ready) return {};
    e2e::TerminalPageDriver driver(window_.host());
    for (int i = 0; i < count; ++i) {
      const int at = i % 40;
      const char c = at == 0 ? '#' : at == 39 ? '\n' : static_cast<char>('a' + at % 26);
      driver.type(std::string(1, c));
      if (!eval("await until(() => window.__keys.samples.length > " + std::to_string(i) +
                ", 10000); return true;")) {
        return {};
      }
    }
    const auto samples =
        eval("return { parsed: window.__keys.samples, arrived: window.__keys.arrivals };");
    if (!samples || !samples->is_object()) return {};
    return {(*samples)["parsed"].get<std::vector<double>>(),
            (*samples)["arrived"].get<std::vector<double>>()};
  }

  void focus(bool terminal) {
    (void)eval(terminal ? "document.querySelector('#terminal textarea').focus(); return true;"
                        : "document.activeElement && document.activeElement.blur(); return true;");
  }


  // The page's mean round trip, in milliseconds, of `count` sequential calls of the command
  // keystrokes use (`terminal_control`), answered by the dispatcher's argument check.
  double ipc_round_trip(int count) {
    const auto ms = eval("const start = performance.now();\n"
                         "for (let i = 0; i < " +
                         std::to_string(count) +
                         "; i++) await invoke('terminal_control', {}).catch(() => {});\n"
                         "return (performance.now() - start) / " +
                         std::to_string(count) + ";");
    return ms && ms->is_number() ? ms->get<double>() : -1;
  }

  Run cat(const std::string& file, std::size_t size) {
    const auto r = eval(
        "const s = P.terminal.stats;\n"
        "await P.terminal.write(new TextEncoder().encode('stty -echo\\n'));\n"
        "await until(() => s.ackedBytes === s.receivedBytes && s.receivedBytes > 0, 10000)"
        ".catch(() => {});\n"
        "await new Promise((r) => setTimeout(r, 200));\n"
        "const base = { acked: Math.min(s.ackedBytes, s.renderedBytes), batches: s.batches, acks: "
        "s.acks,"
        " parseMs: s.parseMs, ackMs: s.ackMs };\n"
        // Where the page's main thread goes: gaps of a 4 ms timer longer than 10 ms are time the
        // thread was held by one task; the page's own script is timed in animation-frame
        // callbacks (the renderer's drawing), timers (its parsing) and channel messages.
        "const held = { ms: 0 }, js = { ms: 0 }; let last = performance.now(), running = true;\n"
        "const raf = window.requestAnimationFrame, timer = window.setTimeout, take = P.terminal._onMessage;\n"
        "const timed = (f) => (...a) => { const t = performance.now(); try { return f(...a); }"
        " finally { js.ms += performance.now() - t; } };\n"
        "window.requestAnimationFrame = (cb) => raf.call(window, timed(cb));\n"
        "window.setTimeout = (cb, ms, ...a) => timer.call(window, timed(cb), ms, ...a);\n"
        // Channel messages and deliveries: the messages of one delivery arrive in one task, so a
        // microtask marks where a delivery ends.
        "const seen = { messages: 0, bytes: 0, deliveries: 0, open: false, renders: 0 };\n"
        "const rendered = P.terminal.term.onRender(() => { seen.renders += 1; });\n"
        "P.terminal._onMessage = timed((m) => { seen.messages += 1; seen.bytes += m.length;"
        " if (!seen.open) { seen.open = true; seen.deliveries += 1;"
        " queueMicrotask(() => { seen.open = false; }); } return take.call(P.terminal, m); });\n"
        "const tick = () => { const now = performance.now(); if (now - last > 10) held.ms += now - last;"
        " last = now; if (running) timer.call(window, tick, 4); };\n"
        "timer.call(window, tick, 4);\n"
        // The page's IPC round trip while output flows: a command the dispatcher answers from
        // its argument check, one call at a time.
        "const probe = { ms: 0, n: 0 };\n"
        "(async () => { while (running) { const t = performance.now();"
        " await invoke('terminal_control', {}).catch(() => {});"
        " probe.ms += performance.now() - t; probe.n += 1;"
        " await new Promise((r) => timer.call(window, r, 20)); } })();\n"
        "const start = performance.now();\n"
        "try {\n"
        "await P.terminal.write(new TextEncoder().encode("
        "'stty raw; cat " +
            file +
            "; stty sane\\n'));\n"
            "await until(() => Math.min(s.ackedBytes, s.renderedBytes) - base.acked >= " +
            std::to_string(size) +
            ", 300000);\n"
            "} finally {\n"
            "running = false; window.requestAnimationFrame = raf; window.setTimeout = timer;"
            " if (take === Object.getPrototypeOf(P.terminal)._onMessage)"
            " delete P.terminal._onMessage;"
            " else P.terminal._onMessage = take; rendered.dispose(); }\n"
            "const ms = performance.now() - start;\n"
            "return { ms, batches: s.batches - base.batches, acks: s.acks - base.acks,"
            " parseMs: s.parseMs - base.parseMs, ackMs: s.ackMs - base.ackMs, heldMs: held.ms,"
            " jsMs: js.ms, messages: seen.messages, messageBytes: seen.bytes,"
            " deliveries: seen.deliveries, renders: seen.renders,"
            " probeMs: probe.n ? probe.ms / probe.n : 0 };",
        std::chrono::seconds(320));
    if (!r || !r->is_object()) return {};
    return {(*r)["ms"].get<double>() / 1000.0, (*r)["batches"].get<double>(),
            (*r)["acks"].get<double>(), (*r)["parseMs"].get<double>() / 1000.0,
            (*r)["ackMs"].get<double>() / 1000.0, (*r)["heldMs"].get<double>() / 1000.0,
            (*r)["jsMs"].get<double>() / 1000.0, (*r)["messages"].get<double>(),
            (*r)["messageBytes"].get<double>(), (*r)["deliveries"].get<double>(),
            (*r)["renders"].get<double>(), (*r)["probeMs"].get<double>()};
  }

 private:
  core::Result<Json> eval(const std::string& body,
                          std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    return window_.eval(body, timeout);
  }

  // QUILLSPAN_PAGE_QUERY: the page's query string, e.g. "renderer=dom".
  WindowTerminal window_{std::getenv("QUILLSPAN_PAGE_QUERY") != nullptr
                             ? std::getenv("QUILLSPAN_PAGE_QUERY")
                             : ""};
};

// Runs the main loop as the application does (sleeping until a source is due) for `seconds`.
void rest(unsigned seconds) {
  bool done = false;
  g_timeout_add_seconds(
      seconds,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &done);
  while (!done) g_main_context_iteration(nullptr, TRUE);
}

Page* page(std::string& why) {
  static Page* p = nullptr;
  if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    why = "needs a display and a session bus with an unlocked keyring";
    return nullptr;
  }
  if (p == nullptr) {
    p = new Page();
    // A new page spends its first twenty seconds or so on WebKit's own start-up work (1% native,
    // 13-18% web at rest); every measurement, whichever runs first, starts after it. The
    // keystroke and output figures taken inside it read 2-4 times slower round trips.
    if (p->ok()) rest(25);
  }
  why = p->why();
  return p->ok() ? p : nullptr;
}

// ---- Idle cost -------------------------------------------------------------------------------

std::string comm_of(const std::string& dir) {
  std::ifstream in(dir + "/comm");
  std::string c;
  std::getline(in, c);
  return c;
}

// CPU seconds a task has run, from the nanoseconds in its schedstat (clock ticks are too coarse for
// threads that wake a few times a second); 0 when the kernel keeps no schedstat.
double run_seconds(const std::string& task) {
  std::ifstream in(task + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1e9;
}

// CPU seconds (user + system) of a whole process, threads that have ended included, from its
// /proc stat line (in clock ticks).
double stat_seconds(const std::string& dir) {
  std::ifstream in(dir + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; rest >> x;) f.push_back(x);
  if (f.size() < 13) return 0;
  return static_cast<double>(std::stol(f[11]) + std::stol(f[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds so far: this process, each of its threads by name, and its child processes by name.
struct CpuUse {
  double process = 0;
  std::map<std::string, double> threads;
  std::map<std::string, double> children;
};

CpuUse cpu_use() {
  CpuUse use;
  use.process = stat_seconds("/proc/self");
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string dir = task.path().string();
    use.threads[comm_of(dir)] += run_seconds(dir);
    std::ifstream children(dir + "/children");
    for (std::string pid; children >> pid;) {
      const std::string child = "/proc/" + pid;
      use.children[comm_of(child)] += stat_seconds(child);
    }
  }
  return use;
}

void BM_IdleCost(benchmark::State& state) {
  std::string why;
  Page* p = page(why);
  if (p == nullptr) return state.SkipWithError(why.c_str());
  constexpr unsigned kSeconds = 10;
  // 1: the terminal focused, as a person at the prompt has it; 0: nothing focused. For the
  // record of what the steady caret saves: 2, focused with the text caret (in the renderer's
  // hidden input field) blinking, as GTK's default has it.
  const auto mode = state.range(0);
  GtkSettings* settings = gtk_settings_get_default();
  gboolean blink = FALSE;
  gint blink_time = 0;
  g_object_get(settings, "gtk-cursor-blink", &blink, "gtk-cursor-blink-time", &blink_time, nullptr);
  if (mode == 2) {
    g_object_set(settings, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", 1200, nullptr);
  }
  p->focus(mode != 0);
  rest(2);  // the focus change drawn
  double process = 0, terminal = 0, web = 0, network = 0;
  std::map<std::string, double> threads;
  for (auto _ : state) {
    const CpuUse before = cpu_use();
    const auto start = Clock::now();
    rest(kSeconds);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const CpuUse after = cpu_use();
    state.SetIterationTime(wall);
    auto share = [&](double b, double a) { return 100.0 * (a - b) / wall; };
    process += share(before.process, after.process);
    for (const auto& [name, seconds] : after.threads) {
      const auto it = before.threads.find(name);
      const double pct = share(it == before.threads.end() ? 0 : it->second, seconds);
      threads[name] += pct;
      if (name.starts_with("terminal-")) terminal += pct;
    }
    for (const auto& [name, seconds] : after.children) {
      const auto it = before.children.find(name);
      const double pct = share(it == before.children.end() ? 0 : it->second, seconds);
      if (name.starts_with("WebKitWebProces")) web += pct;
      if (name.starts_with("WebKitNetworkPr")) network += pct;
    }
  }
  g_object_set(settings, "gtk-cursor-blink", blink, "gtk-cursor-blink-time", blink_time, nullptr);
  const double n = static_cast<double>(state.iterations());
  state.counters["native_pct"] = process / n;
  state.counters["terminal_threads_pct"] = terminal / n;
  state.counters["web_process_pct"] = web / n;
  state.counters["network_process_pct"] = network / n;
  // The native threads that used anything, for the record.
  for (const auto& [name, pct] : threads) {
    if (pct / n >= 0.01) std::fprintf(stderr, "idle: thread %-16s %.3f %%\n", name.c_str(), pct / n);
  }
}

BENCHMARK(BM_IdleCost)
    ->ArgName("focus")
    ->Arg(1)
    ->Arg(0)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// ---- Keystroke to glyph ----------------------------------------------------------------------

// Ticks every millisecond on the native main loop while it lives: a late tick is a stretch in
// which the main thread ran or waited on something else (GTK drawing the view, a synchronous
// round trip to the X server), and an echo's output message waits that long to be handed to
// the page.
class MainLoopTicks {
 public:
  MainLoopTicks() : id_(g_timeout_add(1, &MainLoopTicks::tick, this)) {}
  ~MainLoopTicks() { g_source_remove(id_); }
  MainLoopTicks(const MainLoopTicks&) = delete;
  MainLoopTicks& operator=(const MainLoopTicks&) = delete;
  std::vector<double> intervals_ms;

 private:
  static gboolean tick(gpointer self_ptr) {
    auto* self = static_cast<MainLoopTicks*>(self_ptr);
    const auto now = Clock::now();
    if (self->last_) {
      self->intervals_ms.push_back(
          std::chrono::duration<double, std::milli>(now - *self->last_).count());
    }
    self->last_ = now;
    return G_SOURCE_CONTINUE;
  }
  guint id_;
  std::optional<Clock::time_point> last_;
};

void BM_KeystrokeToGlyph(benchmark::State& state) {
  std::string why;
  Page* p = page(why);
  if (p == nullptr) return state.SkipWithError(why.c_str());
  constexpr int kKeys = 200;
  std::vector<double> keys, arrivals, ipc, echo, ticks;
  for (auto _ : state) {
    MainLoopTicks main_loop;
    auto [k, a] = p->keystrokes(kKeys);
    ticks.insert(ticks.end(), main_loop.intervals_ms.begin(), main_loop.intervals_ms.end());
    if (k.size() < static_cast<std::size_t>(kKeys)) return state.SkipWithError("keys were lost");
    const double rtt = p->ipc_round_trip(200);
    auto e = host_echo_latencies(kKeys);
    if (rtt < 0 || e.empty()) return state.SkipWithError("no round trip");
    double sum = 0;
    for (double v : k) sum += v;
    state.SetIterationTime(sum / 1000.0 / static_cast<double>(k.size()));
    keys.insert(keys.end(), k.begin(), k.end());
    arrivals.insert(arrivals.end(), a.begin(), a.end());
    ipc.push_back(rtt);
    for (double us : e) echo.push_back(us / 1000.0);
  }
  const double p99 = percentile(keys, 0.99);
  const double ipc_ms = percentile(ipc, 0.5);
  const double echo_ms = percentile(echo, 0.5);
  state.counters["key_p50_ms"] = percentile(keys, 0.5);
  state.counters["key_p99_ms"] = p99;
  state.counters["ipc_ms"] = ipc_ms;
  state.counters["host_echo_ms"] = echo_ms;
  // The part of it until the echo's output message reached the page (the rest is the renderer).
  state.counters["key_message_p50_ms"] = percentile(arrivals, 0.5);
  state.counters["key_message_p99_ms"] = percentile(arrivals, 0.99);
  // The goal: at most 2.
  state.counters["p99_vs_ipc_plus_echo"] = p99 / (ipc_ms + echo_ms);
  // The native main thread while keys were typed: its 1 ms tick's p99 interval, and the share
  // of ticks more than 4 ms late.
  state.counters["main_loop_tick_p99_ms"] = percentile(ticks, 0.99);
  std::size_t late = 0;
  for (double v : ticks) late += v > 5 ? 1 : 0;
  state.counters["main_loop_late_share"] =
      ticks.empty() ? 0 : static_cast<double>(late) / static_cast<double>(ticks.size());
}

BENCHMARK(BM_KeystrokeToGlyph)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- Output throughput -------------------------------------------------------------------------

void BM_OutputThroughput(benchmark::State& state) {
  std::string why;
  Page* p = page(why);
  if (p == nullptr) return state.SkipWithError(why.c_str());
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::string bytes = scrolling_corpus(size);
  bytes.resize(size);  // the page counts exactly this many bytes
  TempFile file(bytes);
  double page_total = 0, host_total = 0, batches = 0, acks = 0, parse = 0, ack_time = 0;
  double held = 0, js = 0, messages = 0, message_bytes = 0, deliveries = 0, renders = 0;
  double ipc_ms = 0;
  int n = 0;
  for (auto _ : state) {
    const double h = host_seconds(file.path, size, ++n, p->cols(), p->rows());
    const Page::Run run = p->cat(file.path, size);
    if (h < 0 || run.seconds < 0) return state.SkipWithError("a run did not finish");
    state.SetIterationTime(run.seconds);
    page_total += run.seconds;
    host_total += h;
    batches += run.batches;
    acks += run.acks;
    parse += run.parse_seconds;
    ack_time += run.ack_seconds;
    held += run.held_seconds;
    js += run.js_seconds;
    messages += run.messages;
    message_bytes += run.message_bytes;
    deliveries += run.deliveries;
    renders += run.renders;
    ipc_ms += run.ipc_ms;
  }
  const double mb = static_cast<double>(size) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["page_acked_MBps"] = mb / page_total;
  state.counters["host_alone_MBps"] = mb / host_total;
  state.counters["page_vs_host"] = host_total / page_total;
  state.counters["renderer_writes_per_MB"] = batches / mb;
  state.counters["acks_per_MB"] = acks / mb;
  // How output reaches the page: channel messages and deliveries (script evaluations or stream
  // reads handed over in one task) per MB, and the bytes one delivery carries.
  state.counters["messages_per_MB"] = messages / mb;
  state.counters["deliveries_per_MB"] = deliveries / mb;
  state.counters["bytes_per_delivery"] = deliveries > 0 ? message_bytes / deliveries : 0;
  // Screen updates the renderer drew per second of the run (each one the browser lays out and
  // paints).
  state.counters["renders_per_s"] = renders / page_total;
  // Where the page's time went: the renderer parsing, and acknowledgements on their way.
  state.counters["parse_share"] = parse / page_total;
  state.counters["ack_share"] = ack_time / page_total;
  state.counters["ack_ms"] = acks > 0 ? 1000 * ack_time / acks : 0;
  // A command's round trip from the page while the output flows, for comparison with ack_ms.
  state.counters["busy_ipc_ms"] = ipc_ms / static_cast<double>(state.iterations());
  // How much of the run the page's main thread was held by long tasks, and how much of the run
  // its own script took: the difference is the browser's own work on that thread.
  state.counters["page_held_share"] = held / page_total;
  state.counters["page_script_share"] = js / page_total;
  state.counters["cols"] = p->cols();
  state.counters["rows"] = p->rows();
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}

BENCHMARK(BM_OutputThroughput)
    ->Arg(1 << 20)
    ->Arg(8 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
