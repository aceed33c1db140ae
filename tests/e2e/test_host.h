// An application of the real shell, in this test process, driven from the test's main thread:
// the same start-up, dispatcher, permission check, asset serving and window as the program,
// with a test terminate (recorded, the process goes on), recording shut-down owners, scripted
// dialogs and website data kept in memory.
#pragma once

#include <cairo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "identity/terminal_identity.h"
#include "platform/credential_store.h"
#include "platform/main_loop.h"
#include "platform/native_window.h"
#include "platform/starting_notice.h"
#include "shell/application.h"
#include "terminal/capture/capture_keys.h"

namespace e2e {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class RecordingOwners final : public shell::ShutdownOwners {
 public:
  void personal_ai_clear() override { record("personal_ai_clear"); }
  void organization_sign_in_cancel() override { record("organization_sign_in_cancel"); }
  void google_sign_in_cancel() override { record("google_sign_in_cancel"); }
  void raise_oauth_cancel() override { record("raise_oauth_cancel"); }
  void sessions_close_all() override { record("sessions_close_all"); }
  void command_broker_close_all() override { record("command_broker_close_all"); }
  void batch_broker_close_all() override { record("batch_broker_close_all"); }
  void audit_host_close_all() override { record("audit_host_close_all"); }
  void live_request_clear() override { record("live_request_clear"); }
  void local_ai_disable() override { record("local_ai_disable"); }
  bool local_ai_has_work() override { return false; }
  void local_ai_disable_and_wait() override { record("local_ai_disable_and_wait"); }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Gives the process its own HOME and XDG folders before GTK or WebKit read them.
inline void isolate_environment() {
  static const bool done = [] {
    char pattern[] = "/tmp/quillspan-e2e-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(pattern);
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      const auto dir = root / name;
      std::filesystem::create_directories(dir);
      ::setenv(name, dir.c_str(), 1);
    }
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    return true;
  }();
  (void)done;
}

inline bool have_display() { return std::getenv("DISPLAY") != nullptr; }

// How many times longer a wait for the window may take under a sanitizer, which slows everything
// in the window's process several times over, ThreadSanitizer most (the presets raise each test's
// own limit threefold). Every bound of a wait is written for a plain build and scaled where it is
// waited out: a script's answer (TestHost::eval), `until` in the page, the tests' own loops. A
// bound only tells a page that never gets there from a slow one.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlower = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlower = 3;
#else
inline constexpr int kSlower = 1;
#endif

struct HostOptions {
  platform::ChannelTransport transport = shell::ApplicationOptions{}.channel_transport;
  std::optional<shell::AssetTable> assets;
  // The hosted-service client (empty: the program's own).
  std::function<core::Result<std::shared_ptr<desktop_api::DesktopApiClient>>()> desktop_client;
  // Where outside-service requests connect (empty: the real hosts).
  desktop_http::ClientOptions outside_http;
  // Where the source download's own client connects (empty: the service's real host).
  desktop_http::ClientOptions source_http;
  // The program that opens URLs (empty: `gio open`).
  std::shared_ptr<platform::Opener> opener;
  // Where the connections panel finds its programs (default: the system's).
  client_connections::LocalClients local_clients;
  // How the local model runtime starts (empty: the pinned system runtime).
  terminal::local_ai_owner::Starter local_ai_starter;
  // Whether WebKit keeps the page's storage in the application's data folder, as the program
  // does (false: in memory, gone with the host).
  bool persistent_web_data = false;
  // Whether WebKit draws with the GPU (WebGL needs it; under Xvfb the GPU is Mesa's software one).
  platform::GraphicsAcceleration graphics = platform::GraphicsAcceleration::automatic;
};

class TestHost {
 public:
  TestHost() : TestHost(HostOptions{}) {}
  explicit TestHost(HostOptions options) {
    isolate_environment();
    shell::ApplicationOptions o;
    o.application_id = "diz.erodivedizoz.adadade.test" + std::to_string(::getpid());
    o.single_instance = false;
    o.channel_transport = options.transport;
    o.dialogs = dialogs_;
    o.owners = [this](const platform::ApplicationHandle&) { return owners_; };
    o.terminate = [this](int code) {
      std::lock_guard lock(mutex_);
      terminated_.push_back(code);
    };
    o.persistent_web_data = options.persistent_web_data;
    o.desktop_client = std::move(options.desktop_client);
    o.outside_http = std::move(options.outside_http);
    o.source_http = std::move(options.source_http);
    o.opener = std::move(options.opener);
    o.local_clients = std::move(options.local_clients);
    o.local_ai_starter = std::move(options.local_ai_starter);
    o.console_messages = std::getenv("QUILLSPAN_E2E_CONSOLE") != nullptr;
    o.graphics = options.graphics;
    app_ = std::make_unique<shell::Application>(
        options.assets ? *options.assets : shell::embedded_web_app(), std::move(o));
    started_ = app_->start();
  }

  // The host most tests share: one window on the embedded web application.
  static TestHost& shared() {
    static TestHost* host = new TestHost();
    return *host;
  }

  bool ok() const { return started_.has_value(); }
  shell::Application& app() { return *app_; }
  platform::WebWindow* window(std::string_view label = "main") { return app_->web().window(label); }
  const std::shared_ptr<RecordingOwners>& owners() const { return owners_; }
  // The answers the native dialogs give; a test queues them before the page asks.
  platform::ScriptedDialogs& dialogs() { return *dialogs_; }
  std::vector<int> terminated() {
    std::lock_guard lock(mutex_);
    return terminated_;
  }

  // Runs `body` as an async function in the window's page and returns the JSON of its result;
  // `timeout` (scaled by kSlower) bounds the wait for it.
  core::Result<Json> eval(const std::string& body, std::string_view label = "main",
                          std::chrono::milliseconds timeout = 30s) {
    platform::WebWindow* w = window(label);
    if (w == nullptr) return core::fail("no window " + std::string(label));
    std::optional<core::Result<std::string>> result;
    w->call_async(kPrelude + body, [&](core::Result<std::string> r) { result = std::move(r); });
    if (!platform::run_main_loop_until([&] { return result.has_value(); }, timeout * kSlower)) {
      return core::fail("script timed out");
    }
    if (!*result) return core::fail(result->error());
    return Json::parse(**result);
  }

  // Waits until the window's page has loaded and its own scripts report `ready`; for the
  // application's page ("app"), also until the window takes input. The page's scripts are ready
  // before the window passes keys and clicks on: the page tells the window once its first frames
  // are on screen, which on a busy machine comes seconds later (twenty with WebGL drawn in
  // software beside other work), and until then the window's starting notice covers the page
  // and keeps what is typed or clicked from it. The probe is instant, so a page that is being
  // replaced never holds it up.
  bool wait_for_page(std::string_view label, const std::string& ready) {
    const auto deadline = std::chrono::steady_clock::now() + 60s * kSlower;
    while (std::chrono::steady_clock::now() < deadline) {
      platform::WebWindow* w = window(label);
      if (w != nullptr && w->loaded()) {
        auto r = eval("return document.documentElement.dataset.ready ?? null;", label, 10s);
        if (r && *r == ready && (ready != "app" || takes_input(label))) return true;
      }
      pump(20ms);
    }
    return false;
  }

  // Whether the window passes keys and clicks on to its page: no starting notice covers it.
  bool takes_input(std::string_view label = "main") {
    platform::WebWindow* w = window(label);
    const auto native = w != nullptr ? w->calling_window().native().lock() : nullptr;
    if (!native || native->window == nullptr) return false;
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(native->window));
    return view != nullptr && platform::StartingNotice::shown_on(view).empty();
  }

  void pump(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    platform::run_main_loop_until([&] { return std::chrono::steady_clock::now() >= end; },
                                  duration + 1s);
  }

 private:
  // `until(f, ms)` waits for `f()` to hold, at most `ms` (scaled by kSlower).
  static inline const std::string kPrelude =
      "const until = async (f, ms = 20000) => { const end = Date.now() + ms * " +
      std::to_string(kSlower) + ";"
      " while (!f()) { if (Date.now() > end) throw 'timed out waiting';"
      " await new Promise(r => setTimeout(r, 10)); } };\n"
      "const invoke = (c, a) => window.__QUILLSPAN_INTERNALS__.invoke(c, a);\n"
      "const attempt = async (p) => { try { return { ok: await p }; }"
      " catch (e) { return { err: e, type: typeof e }; } };\n";

  std::shared_ptr<platform::ScriptedDialogs> dialogs_ =
      std::make_shared<platform::ScriptedDialogs>();
  std::shared_ptr<RecordingOwners> owners_ = std::make_shared<RecordingOwners>();
  std::unique_ptr<shell::Application> app_;
  core::Status started_;
  std::mutex mutex_;
  std::vector<int> terminated_;
};

// Saves the window as build/e2e-artifacts/<name>, checks that it reads back as a PNG and returns
// where it is.
inline std::filesystem::path save_screenshot(TestHost& host, const std::string& name) {
  const auto dir = std::filesystem::path(QUILLSPAN_BINARY_DIR) / "e2e-artifacts";
  std::filesystem::create_directories(dir);
  const auto file = dir / name;
  std::filesystem::remove(file);
  host.pump(std::chrono::milliseconds(300));  // let the renderer paint
  std::optional<core::Status> shot;
  host.window()->snapshot_png(file, [&](core::Status s) { shot = std::move(s); });
  EXPECT_TRUE(platform::run_main_loop_until([&] { return shot.has_value(); }, 30s * kSlower));
  EXPECT_TRUE(shot && shot->has_value()) << (shot ? shot->error() : "no answer");
  std::cout << "screenshot: " << file.string() << std::endl;
  cairo_surface_t* png = cairo_image_surface_create_from_png(file.c_str());
  EXPECT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(png);
  return file;
}

// Removes what the application made for `owner` in the workspace (tenant, "w") of `origin`
// from the session's keyring: the device key and the workspace recording key.
inline void remove_workspace_keys(std::string_view origin, const std::string& owner,
                                  const std::string& tenant) {
  if (owner.empty()) return;
  platform::SecretServiceStore keyring;
  const std::string app_id = "diz.erodivedizoz.adadade.test" + std::to_string(::getpid());
  const auto device =
      terminal_identity::device_account(origin, owner, terminal_identity::Scope{tenant, "w"});
  if (device) (void)keyring.remove({terminal_identity::device_service(app_id), *device});
  const auto recordings = terminal::capture_keys::account(
      terminal::capture_keys::ScopeNames{origin, owner, tenant, "w"});
  if (recordings)
    (void)keyring.remove(
        {app_id + std::string(terminal::capture_keys::kServiceSuffix), *recordings});
}

}  // namespace e2e
