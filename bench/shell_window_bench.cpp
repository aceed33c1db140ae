// The shell in a real window (needs a display): an IPC round trip through the permission
// check and the dispatcher, next to a bare WebKitGTK script-message-with-reply round trip (a
// handler that replies at once, in a plain web view of its own); channel throughput for both
// transports, and serving the largest embedded asset through our scheme to the page.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "platform/main_loop.h"
#include "shell/application.h"

namespace {

using namespace std::chrono_literals;

class Host {
 public:
  explicit Host(platform::ChannelTransport transport) {
    shell::ApplicationOptions o;
    o.application_id = "diz.erodivedizoz.adadade.bench" + std::to_string(::getpid());
    o.single_instance = false;
    o.channel_transport = transport;
    o.persistent_web_data = false;
    o.dialogs = std::make_shared<platform::ScriptedDialogs>();
    o.terminate = [](int) {};
    app_ = std::make_unique<shell::Application>(shell::embedded_web_app(), std::move(o));
    ok_ = app_->start().has_value() &&
          platform::run_main_loop_until([&] { return app_->web().window("main")->loaded(); }, 60s);
    app_->dispatcher().set_body("terminal_host", [](shell::CommandCall& c) -> shell::CommandResult {
      return shell::Value(c.string("origin"));
    });
    // Sends 16 MiB in 4 KiB messages from the task's thread, as terminal output would.
    app_->dispatcher().set_body("terminal_attach",
                                [](shell::CommandCall& c) -> shell::CommandResult {
                                  const std::uint64_t total = std::uint64_t(16) << 20;
                                  std::vector<std::uint8_t> chunk(4096, 'x');
                                  for (std::uint64_t sent = 0; sent < total; sent += chunk.size()) {
                                    if (!c.channel("output")->send(chunk))
                                      return core::fail("send failed");
                                  }
                                  return shell::Value(total);
                                });
  }

  bool ok() const { return ok_; }

  // Runs an async function body in the page; returns its JSON result.
  nlohmann::json eval(const std::string& body) {
    std::optional<core::Result<std::string>> result;
    app_->web().window("main")->call_async(body, [&](core::Result<std::string> r) { result = r; });
    platform::run_main_loop_until([&] { return result.has_value(); }, 120s);
    if (!result || !*result) return nullptr;
    return nlohmann::json::parse(**result);
  }

 private:
  std::unique_ptr<shell::Application> app_;
  bool ok_ = false;
};

Host* host(platform::ChannelTransport transport) {
  static std::map<platform::ChannelTransport, std::unique_ptr<Host>> hosts;
  if (std::getenv("DISPLAY") == nullptr) return nullptr;
  auto& h = hosts[transport];
  if (!h) h = std::make_unique<Host>(transport);
  return h->ok() ? h.get() : nullptr;
}

// A plain web view whose one script-message handler ("bare") answers every message at once on
// the main thread, with a reply envelope as its error text, the way our shell answers.
class BareView {
 public:
  BareView() {
    ucm_ = webkit_user_content_manager_new();
    g_signal_connect(ucm_, "script-message-with-reply-received::bare",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*,
                                    WebKitScriptMessageReply* reply, gpointer) -> gboolean {
                       webkit_script_message_reply_return_error_message(reply, R"({"ok":"o"})");
                       return TRUE;
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, "bare", nullptr);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm_));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<BareView*>(self)->loaded_ = true;
                     }),
                     this);
    webkit_web_view_load_html(view_, "<!doctype html><title>bare</title>", "http://localhost/");
    ok_ = platform::run_main_loop_until([&] { return loaded_; }, 60s);
  }
  ~BareView() {
    gtk_widget_destroy(window_);
    g_object_unref(ucm_);
  }

  bool ok() const { return ok_; }

  nlohmann::json eval(const std::string& body) {
    std::optional<std::string> result;
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), gssize(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* r, gpointer data) {
          auto* out = static_cast<std::optional<std::string>*>(data);
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), r, nullptr);
          if (value == nullptr) {
            *out = "null";
            return;
          }
          char* text = jsc_value_to_json(value, 0);
          *out = text != nullptr ? text : "null";
          g_free(text);
          g_object_unref(value);
        },
        &result);
    platform::run_main_loop_until([&] { return result.has_value(); }, 120s);
    return result ? nlohmann::json::parse(*result) : nullptr;
  }

 private:
  WebKitUserContentManager* ucm_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  bool loaded_ = false;
  bool ok_ = false;
};

BareView* bare() {
  static std::unique_ptr<BareView> view;
  // The application's host initialises GTK first.
  if (host(platform::ChannelTransport::stream) == nullptr) return nullptr;
  if (!view) view = std::make_unique<BareView>();
  return view->ok() ? view.get() : nullptr;
}

// The same page-side work as our shim's invoke (JSON arguments out, JSON reply parsed), through
// the bare handler. Milliseconds per call, averaged over 200 sequential calls.
double bare_round_trip_ms(BareView& view) {
  const auto ms = view.eval(R"(
      const handler = window.webkit.messageHandlers.bare;
      const start = performance.now();
      for (let i = 0; i < 200; i++) {
        let text = null;
        try {
          await handler.postMessage({ cmd: 'terminal_host',
              args: JSON.stringify({ origin: 'o', scope: { tenant_id: 't', workspace_id: 'w' } }) });
        } catch (e) {
          text = e.message;
        }
        if (!Object.prototype.hasOwnProperty.call(JSON.parse(text), 'ok')) throw 'bad reply';
      }
      return (performance.now() - start) / 200;)");
  return ms.is_number() ? ms.get<double>() : -1;
}

double ipc_round_trip_ms(Host& h) {
  const auto ms = h.eval(R"(
      const invoke = window.__QUILLSPAN_INTERNALS__.invoke;
      const start = performance.now();
      for (let i = 0; i < 200; i++) await invoke('terminal_host', { origin: 'o', scope: { tenant_id: 't', workspace_id: 'w' } });
      return (performance.now() - start) / 200;)");
  return ms.is_number() ? ms.get<double>() : -1;
}

// Each iteration is the average of 200 sequential calls, timed in the page; the bare round trip
// is measured alternately with it, so both see the same machine.
void BM_IpcRoundTrip(benchmark::State& state) {
  Host* h = host(platform::ChannelTransport::stream);
  BareView* b = bare();
  if (h == nullptr || b == nullptr) return state.SkipWithError("needs a display");
  // One untimed trip each first: a view's first script runs cold (10-20 ms), which skewed the
  // mean of the bare side. Medians, so one slow trip on a busy machine does not decide it.
  if (ipc_round_trip_ms(*h) < 0 || bare_round_trip_ms(*b) < 0)
    return state.SkipWithError("a round trip failed");
  std::vector<double> ours, raw;
  for (auto _ : state) {
    const double ms = ipc_round_trip_ms(*h);
    const double bare_ms = bare_round_trip_ms(*b);
    if (ms < 0 || bare_ms < 0) return state.SkipWithError("a round trip failed");
    state.SetIterationTime(ms / 1000.0);
    ours.push_back(ms);
    raw.push_back(bare_ms);
  }
  auto median = [](std::vector<double> v) {
    std::ranges::sort(v);
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["ipc_ms"] = median(ours);
  state.counters["bare_ms"] = median(raw);
  // The goal: at most 1.3.
  state.counters["ipc_vs_bare"] = median(ours) / median(raw);
}
BENCHMARK(BM_IpcRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(31);

// The bare round trip on its own, for reference.
void BM_BareRoundTrip(benchmark::State& state) {
  Host* h = host(platform::ChannelTransport::stream);
  if (h == nullptr) return state.SkipWithError("needs a display");
  BareView* b = bare();
  if (b == nullptr) return state.SkipWithError("needs a display");
  for (auto _ : state) state.SetIterationTime(bare_round_trip_ms(*b) / 1000.0);
}
BENCHMARK(BM_BareRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);

// 16 MiB of 4 KiB messages, from the first send to the last byte in the page.
void BM_ChannelThroughput(benchmark::State& state) {
  const auto transport =
      state.range(0) == 0 ? platform::ChannelTransport::stream : platform::ChannelTransport::script;
  Host* h = host(transport);
  if (h == nullptr) return state.SkipWithError("needs a display");
  constexpr int kMiB = 16;
  for (auto _ : state) {
    const auto ms = h->eval(R"(
      let received = 0;
      const channel = new window.__QUILLSPAN_INTERNALS__.Channel((m) => { received += m.length; });
      const start = performance.now();
      const total = await window.__QUILLSPAN_INTERNALS__.invoke('terminal_attach',
          { reference: { origin: 'o', scope: { tenant_id: 't', workspace_id: 'w' }, device_id: 'd', session_id: 's' }, readOnly: true, output: channel });
      while (received < total) await new Promise((r) => setTimeout(r, 1));
      return performance.now() - start;)");
    state.SetIterationTime(ms.get<double>() / 1000.0);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * (std::int64_t(kMiB) << 20));
  state.SetLabel(state.range(0) == 0 ? "stream" : "script");
}
BENCHMARK(BM_ChannelThroughput)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The page fetches the largest embedded asset through our scheme (decompressed per request).
void BM_LargestAssetThroughTheScheme(benchmark::State& state) {
  Host* h = host(platform::ChannelTransport::stream);
  if (h == nullptr) return state.SkipWithError("needs a display");
  for (auto _ : state) {
    const auto ms = h->eval(R"(
      const start = performance.now();
      const body = await (await fetch('/fonts/DejaVuSansMono.ttf', { cache: 'no-store' })).arrayBuffer();
      if (body.byteLength < 100000) throw 'short';
      return performance.now() - start;)");
    state.SetIterationTime(ms.get<double>() / 1000.0);
  }
}
BENCHMARK(BM_LargestAssetThroughTheScheme)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
