// An application of the real shell, in this test process, driven from the test's main thread:
// the same start-up, dispatcher, permission check, asset serving and window as the program,
// with a test terminate (recorded, the process goes on), recording shut-down owners, scripted
// dialogs and website data kept in memory.
#pragma once

#include <cairo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

// How the window tests wait (TestHost::Patience, `until` in the page). A bound of a wait is how
// long the page takes at full speed; on a busy machine (a renderer drawn in software beside other
// work) the page gets there much later, so a wait is counted in the page's own time and goes on
// for as long as the page still makes progress; a page that answers no script for kStall is given
// up on. Every wait ends by the test's own limit, kept below the test runner's (the build's
// QUILLSPAN_TEST_TIMEOUT), so that a test that runs out of time ends with its reason instead of
// being killed without one.
#ifndef QUILLSPAN_TEST_TIMEOUT
#define QUILLSPAN_TEST_TIMEOUT 300
#endif
inline constexpr std::chrono::seconds kTestLimit{
    QUILLSPAN_TEST_TIMEOUT - std::max(30, QUILLSPAN_TEST_TIMEOUT / 10)};
inline constexpr std::chrono::milliseconds kStall = std::chrono::seconds(60) * kSlower;

// When the running test reaches its own limit, counted from the first time it asks (a host is
// made, or a wait begins, as the test sets up). Outside a test (a benchmark) there is none.
inline std::chrono::steady_clock::time_point test_deadline() {
  static const ::testing::TestInfo* test = nullptr;
  static std::chrono::steady_clock::time_point end;
  const ::testing::TestInfo* running = ::testing::UnitTest::GetInstance()->current_test_info();
  if (running == nullptr) return std::chrono::steady_clock::time_point::max();
  if (running != test || end == std::chrono::steady_clock::time_point{}) {
    test = running;
    end = std::chrono::steady_clock::now() + kTestLimit;
  }
  return end;
}

inline std::string seconds_text(std::chrono::steady_clock::duration d) {
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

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
    (void)test_deadline();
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
  // `timeout` (scaled by kSlower) bounds the wait for it on a page at full speed (see wait).
  core::Result<Json> eval(const std::string& body, std::string_view label = "main",
                          std::chrono::milliseconds timeout = 30s) {
    platform::WebWindow* w = window(label);
    if (w == nullptr) return core::fail("no window " + std::string(label));
    // Shared with the call, which may answer after this wait has given up.
    auto result = std::make_shared<std::optional<core::Result<std::string>>>();
    w->call_async(prelude() + body,
                  [result](core::Result<std::string> r) { *result = std::move(r); });
    const std::string stopped = wait([&] { return result->has_value(); }, timeout, label);
    if (!stopped.empty()) return core::fail("script timed out: " + stopped);
    if (!**result) return core::fail((*result)->error());
    return Json::parse(***result);
  }

  // What a wait has heard from the page (see Patience).
  struct Progress {
    using Clock = std::chrono::steady_clock;
    bool pending = false;
    Clock::time_point asked, answered;
    // How fast the page drew when it last answered: 1 at full speed (or hidden, drawing nothing
    // by design), less the longer its next frame took.
    double speed = 1;
    long answers = 0, slow = 0;
    std::string describe(Clock::time_point now) const {
      if (answers == 0) return "the page was never asked or never answered";
      return std::to_string(answers) + " answers from the page, " + std::to_string(slow) +
             " of them slow, the last " + seconds_text(now - answered) + " ago";
    }
  };

  // One wait's account of time, kept in the page's time: a bound of a wait is how long at a page
  // at full speed (60 frames a second), and while the page draws more slowly (a renderer drawn in
  // software beside other work) each second counts for as much less as its frames come later. A
  // page that answers scripts but draws nothing counts a sixtieth. So a wait goes on as long as
  // the page still makes progress, and ends at its bound on a page at full speed that never gets
  // there; one that answers no script for kStall is given up on, and no wait goes past the test's
  // own limit. The page is asked how it draws only once a wait has gone on for a second.
  //
  //   auto patience = host.patience(20s);
  //   std::string why;
  //   while (patience.go_on(why)) { ...look again... }
  //   ADD_FAILURE() << "never happened: " << why;
  class Patience {
   public:
    Patience(TestHost& host, std::chrono::milliseconds nominal, std::string_view label)
        : host_(host),
          label_(label),
          start_(Clock::now()),
          last_(start_),
          budget_(nominal * kSlower),
          limit_(test_deadline()),
          progress_(std::make_shared<Progress>()) {
      progress_->answered = start_;
    }

    // How long the next look may take before this wait is asked again.
    std::chrono::milliseconds slice() const {
      const auto left = std::max<Clock::duration>(limit_ - Clock::now(), Clock::duration{});
      return std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(100ms, left));
    }

    // Whether to go on waiting; when not, `why` says why.
    bool go_on(std::string& why) {
      const auto now = Clock::now();
      used_ += std::chrono::duration_cast<Clock::duration>((now - last_) * progress_->speed);
      last_ = now;
      const std::string waited = seconds_text(now - start_) + " (" + seconds_text(used_) +
                                 " at full speed; " + progress_->describe(now) + ")";
      if (now >= limit_) {
        why = "the test's own limit of " + seconds_text(kTestLimit) + " ran out after " + waited;
        return false;
      }
      if (used_ >= budget_) {
        why = "gave up after " + waited;
        return false;
      }
      if (now - progress_->answered > kStall) {
        why = "the page answered no script for " + seconds_text(now - progress_->answered) +
              ", after " + waited;
        return false;
      }
      if (now - start_ >= 1s) host_.ask_progress(label_, progress_);
      return true;
    }

   private:
    using Clock = std::chrono::steady_clock;
    TestHost& host_;
    std::string label_;
    Clock::time_point start_, last_;
    Clock::duration used_{}, budget_;
    Clock::time_point limit_;
    std::shared_ptr<Progress> progress_;
  };

  Patience patience(std::chrono::milliseconds nominal, std::string_view label = "main") {
    return Patience(*this, nominal, label);
  }

  // Waits until `done()` holds (checked between turns of the main loop) and returns an empty
  // string, or why it stopped waiting (see Patience).
  std::string wait(const std::function<bool()>& done, std::chrono::milliseconds nominal,
                   std::string_view label = "main") {
    Patience patience(*this, nominal, label);
    std::string why;
    do {
      if (platform::run_main_loop_until(done, patience.slice())) return {};
    } while (patience.go_on(why));
    return why;
  }

  // Waits until the window's page has loaded and its own scripts report `ready`; for the
  // application's page ("app"), also until the window takes input. The page's scripts are ready
  // before the window passes keys and clicks on: the page tells the window once its first frames
  // are on screen, which on a busy machine comes long after (minutes with WebGL drawn in software
  // beside other work), and until then the window's starting notice covers the page and keeps
  // what is typed or clicked from it. The page is asked without waiting for its answer, so a page
  // that is being replaced never holds the wait up.
  ::testing::AssertionResult wait_for_page(std::string_view label, const std::string& ready) {
    struct Asked {
      bool pending = false;
      std::string answer;
      std::chrono::steady_clock::time_point at;
    };
    auto asked = std::make_shared<Asked>();
    const std::string wanted = Json(ready).dump();
    std::string state = "not loaded";
    const std::string stopped = wait(
        [&] {
          platform::WebWindow* w = window(label);
          if (w == nullptr || !w->loaded()) return false;
          if (asked->answer == wanted) {
            if (ready != "app" || takes_input(label)) return true;
            state = "ready, its first frames not yet shown";
          } else {
            state = "loaded, ready " + (asked->answer.empty() ? "unknown" : asked->answer);
          }
          // Asked again 20 ms after each answer: a page that is starting has better to do.
          if (!asked->pending && std::chrono::steady_clock::now() - asked->at >= 20ms) {
            asked->pending = true;
            w->call_async("return document.documentElement.dataset.ready ?? null;",
                          [asked](core::Result<std::string> r) {
                            asked->pending = false;
                            asked->at = std::chrono::steady_clock::now();
                            asked->answer = r ? *r : "";
                          });
          }
          return false;
        },
        60s, label);
    if (stopped.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the page in window " << label << " was not " << wanted << " (" << state
           << "): " << stopped;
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
  // Asks the page how it draws: how long from now its next frame takes (at most a second), or
  // that it is hidden. One question at a time, the next a fifth of a second after an answer.
  void ask_progress(std::string_view label, const std::shared_ptr<Progress>& progress) {
    const auto now = std::chrono::steady_clock::now();
    if (progress->pending || now - progress->asked < 200ms) return;
    platform::WebWindow* w = window(label);
    if (w == nullptr || !w->loaded()) return;
    progress->pending = true;
    w->call_async(
        "if (document.hidden) return -1;\n"
        "const asked = performance.now();\n"
        "return await new Promise((r) => {"
        " requestAnimationFrame(() => r(performance.now() - asked));"
        " setTimeout(() => r(null), 1000); });",
        [progress](core::Result<std::string> r) {
          progress->pending = false;
          progress->asked = std::chrono::steady_clock::now();
          if (!r) return;
          progress->answered = progress->asked;
          ++progress->answers;
          const Json next_frame = Json::parse(*r, nullptr, false);
          constexpr double kFrameMs = 1000.0 / 60;
          if (!next_frame.is_number()) {
            progress->speed = 1.0 / 60;  // no frame in a second
          } else {
            const double ms = next_frame.get<double>();
            progress->speed = ms <= kFrameMs ? 1 : kFrameMs / ms;
          }
          if (progress->speed < 1) ++progress->slow;
        });
  }

  // The helpers every script gets. `until(f, ms)` waits for `f()` to hold, with `ms` (scaled by
  // kSlower) counted in the page's time as Patience counts it: a page drawing at full speed (60
  // frames a second) waits `ms`, one drawing more slowly as many frames, each second without a
  // frame counting as one; it ends at the test's own limit at the latest. A hidden page, which
  // draws nothing, waits `ms`.
  std::string prelude() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        test_deadline() - std::chrono::steady_clock::now() - 5s);
    return "const until = async (f, ms = 20000) => {"
           " const start = Date.now(), budget = ms * " + std::to_string(kSlower) +
           ", end = start + " + std::to_string(std::max<long long>(0, left.count())) + ";"
           " let frames = 0, drawn = start, idle = 0, hidden = 0, last = start, live = true;"
           " const tick = () => { if (!live) return; frames++; drawn = Date.now();"
           " requestAnimationFrame(tick); };"
           " requestAnimationFrame(tick);"
           " const why = (what) => 'timed out waiting' + what + ' (' + ((Date.now() - start) / 1000)"
           ".toFixed(1) + ' s, ' + frames + ' frames drawn)';"
           " try { while (!f()) { const now = Date.now();"
           " if (document.hidden) hidden += now - last;"
           " else if (now - drawn > 1000) idle += now - last;"
           " last = now;"
           " const used = Math.min(now - start, (frames + idle / 1000) * 1000 / 60 + hidden);"
           " if (used >= budget) throw why('');"
           " if (now > end) throw why(': the test\\'s own limit ran out');"
           " await new Promise(r => setTimeout(r, 10)); } } finally { live = false; } };\n"
           "const invoke = (c, a) => window.__QUILLSPAN_INTERNALS__.invoke(c, a);\n"
           "const attempt = async (p) => { try { return { ok: await p }; }"
           " catch (e) { return { err: e, type: typeof e }; } };\n";
  }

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
  auto shot = std::make_shared<std::optional<core::Status>>();
  host.window()->snapshot_png(file, [shot](core::Status s) { *shot = std::move(s); });
  const std::string stopped = host.wait([&] { return shot->has_value(); }, 30s);
  EXPECT_TRUE(stopped.empty()) << "no screenshot: " << stopped;
  EXPECT_TRUE(*shot && (*shot)->has_value()) << (*shot ? (*shot)->error() : "no answer");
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
