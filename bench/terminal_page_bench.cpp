// Terminal output throughput end to end, in one run: the same bytes `cat` into a raw-mode pty,
// (1) through the session host pipeline alone to a renderer that acknowledges at once, and
// (2) through the real window: session host, output channel, the page's frame reader, its
// batched xterm.js renderer and its acknowledgements. The page's figure is the bytes it has
// acknowledged per second, timed in the page from the command's keystrokes to the last ack.
//
// Needs a display, a session bus with an unlocked keyring (the device key) and node (the local
// hosted service); scripts/test's environment has all three:
//   build/release/bench/terminal_page_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "desktop/local_service.h"
#include "e2e/test_host.h"
#include "platform/credential_store.h"
#include "terminal/host.h"
#include "terminal_support.h"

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

const std::string kHelpers =
    "const P = window.quillspanPage;\n"
    "const act = async (name, id) => {"
    " const before = (P.outcomes[name] || { count: 0 }).count;"
    " document.getElementById(id).click();"
    " await until(() => (P.outcomes[name] || { count: 0 }).count > before, 60000);"
    " return P.outcomes[name]; };\n";

// One application on the embedded page, signed in to a private local service, with a terminal
// started from the page. Built once for the whole run.
class Page {
 public:
  Page() {
    host_ = std::make_unique<e2e::TestHost>(e2e::HostOptions{.desktop_client = [this] {
      return desktop_api::DesktopApiClient::create(service_.options(sign_ins_));
    }});
    if (!host_->ok() || !host_->wait_for_page("main", "app")) {
      fail("the page did not load");
      return;
    }
    const auto ready =
        eval("document.getElementById('tenant').value = 'bench-" + std::to_string(::getpid()) +
             "';\n"
             "document.getElementById('email').value = 'ada@example.test';\n"
             "document.getElementById('password').value = 'correct horse battery';\n"
             "for (const [name, id] of [['signIn', 'sign-in-password'], ['enroll', 'enroll'],"
             " ['register', 'register'], ['terminalStart', 'terminal-start']]) {"
             " const o = await act(name, id); if (!o.ok) return name + ': ' + o.error; }\n"
             "return P.terminal.size;");
    if (!ready || !ready->is_object()) {
      fail(ready ? ready->dump() : ready.error());
      return;
    }
    cols_ = (*ready)["cols"];
    rows_ = (*ready)["rows"];
    ok_ = true;
  }

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  std::uint16_t cols() const { return cols_; }
  std::uint16_t rows() const { return rows_; }

  // Seconds from typing the command until the page has both parsed and acknowledged `size`
  // bytes, and
  // the renderer writes and acknowledgements that took.
  struct Run {
    double seconds = -1;
    double batches = 0;
    double acks = 0;
    double parse_seconds = 0;  // batches handed to the renderer until parsed, summed
    double ack_seconds = 0;    // acknowledgement calls, summed
  };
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
        "const start = performance.now();\n"
        "await P.terminal.write(new TextEncoder().encode("
        "'stty raw; cat " +
            file +
            "; stty sane\\n'));\n"
            "await until(() => Math.min(s.ackedBytes, s.renderedBytes) - base.acked >= " +
            std::to_string(size) +
            ", 300000);\n"
            "const ms = performance.now() - start;\n"
            "return { ms, batches: s.batches - base.batches, acks: s.acks - base.acks,"
            " parseMs: s.parseMs - base.parseMs, ackMs: s.ackMs - base.ackMs };",
        std::chrono::seconds(320));
    if (!r || !r->is_object()) return {};
    return {(*r)["ms"].get<double>() / 1000.0, (*r)["batches"].get<double>(),
            (*r)["acks"].get<double>(), (*r)["parseMs"].get<double>() / 1000.0,
            (*r)["ackMs"].get<double>() / 1000.0};
  }

 private:
  core::Result<Json> eval(const std::string& body,
                          std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    return host_->eval(kHelpers + body, "main", timeout);
  }
  void fail(std::string why) { why_ = std::move(why); }

  platform::MemoryCredentialStore sign_ins_;
  test_support::LocalService service_;
  std::unique_ptr<e2e::TestHost> host_;
  bool ok_ = false;
  std::string why_;
  std::uint16_t cols_ = 80;
  std::uint16_t rows_ = 24;
};

Page* page(std::string& why) {
  static Page* p = nullptr;
  if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    why = "needs a display and a session bus with an unlocked keyring";
    return nullptr;
  }
  if (p == nullptr) p = new Page();
  why = p->why();
  return p->ok() ? p : nullptr;
}

void BM_OutputThroughput(benchmark::State& state) {
  std::string why;
  Page* p = page(why);
  if (p == nullptr) return state.SkipWithError(why.c_str());
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::string bytes = scrolling_corpus(size);
  bytes.resize(size);  // the page counts exactly this many bytes
  TempFile file(bytes);
  double page_total = 0, host_total = 0, batches = 0, acks = 0, parse = 0, ack_time = 0;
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
  }
  const double mb = static_cast<double>(size) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["page_acked_MBps"] = mb / page_total;
  state.counters["host_alone_MBps"] = mb / host_total;
  state.counters["page_vs_host"] = host_total / page_total;
  state.counters["renderer_writes_per_MB"] = batches / mb;
  state.counters["acks_per_MB"] = acks / mb;
  // Where the page's time went: the renderer parsing, and acknowledgements on their way.
  state.counters["parse_share"] = parse / page_total;
  state.counters["ack_share"] = ack_time / page_total;
  state.counters["ack_ms"] = acks > 0 ? 1000 * ack_time / acks : 0;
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
