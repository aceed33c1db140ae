// A window whose page is not ready yet: until the page reports that it takes input, the window
// says that Quillspan is starting, and a click or a key made meanwhile reaches nothing and is
// said not to have been used; once the page is ready the notice is gone and input reaches the
// page; a key held down across that moment is not used until it is released. Driven through the
// X server, as a person's clicks and keys come, on a page of our scheme
// that reports ready only when the test has it do so (a slow start, without waiting for one).
// The program's own page reports ready by itself.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "flow_test.h"
#include "platform/main_loop.h"
#include "platform/native_window.h"
#include "platform/starting_notice.h"
#include "support/x_input.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Counts what reaches it: pointer presses on its button, keys in its field.
constexpr std::string_view kPage = R"(<!DOCTYPE html><html><body>
<button id="b" style="margin:80px;width:240px;height:80px">Press</button>
<input id="f" style="margin:80px;width:240px">
<script>
  window.got = { clicks: 0, keys: 0 };
  document.getElementById('b').addEventListener('pointerdown', () => { got.clicks += 1; });
  document.getElementById('f').addEventListener('keydown', () => { got.keys += 1; });
</script></body></html>)";

constexpr std::string_view kStarting =
    "Quillspan is starting…\nThe window takes clicks and keys once the page shows.";

class StartingFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display";
    isolate_environment();
    platform::WebAppOptions options;
    options.application_id = "diz.erodivedizoz.adadade.starting" + std::to_string(::getpid());
    options.single_instance = false;
    options.terminate = [](int) {};
    platform::WebAppHandlers handlers;
    handlers.scheme_request = [](std::shared_ptr<platform::SchemeRequest> request) {
      request->respond({.status = 200,
                        .content_type = "text/html",
                        .headers = {},
                        .body = {kPage.begin(), kPage.end()}});
    };
    handlers.exit_requested = [](platform::ExitRequest& r) { r.prevent(); };
    app_ = std::make_unique<platform::WebApp>(options, handlers,
                                              std::vector<platform::WindowOptions>{});
    ASSERT_TRUE(app_->start().has_value());
  }

  // A window of its own for each case: the notice shows once per window.
  platform::WebWindow* open(const std::string& label) {
    auto w = app_->open_window({.label = label,
                                .title = label,
                                .url = "quillspan://localhost/index.html",
                                .width = 800,
                                .height = 600});
    EXPECT_TRUE(w.has_value());
    if (!w) return nullptr;
    EXPECT_TRUE(platform::run_main_loop_until([&] { return (*w)->loaded(); }, 60s));
    return *w;
  }

  static GtkWidget* view(platform::WebWindow* w) {
    auto native = w->calling_window().native().lock();
    return native ? gtk_bin_get_child(GTK_BIN(native->window)) : nullptr;
  }

  static std::string notice(platform::WebWindow* w) {
    return platform::StartingNotice::shown_on(view(w));
  }

  // Runs `body` in the page; the JSON text of its result.
  static std::string run(platform::WebWindow* w, const std::string& body) {
    std::optional<core::Result<std::string>> result;
    w->call_async(body, [&](core::Result<std::string> r) { result = std::move(r); });
    EXPECT_TRUE(platform::run_main_loop_until([&] { return result.has_value(); }, 30s));
    return result && *result ? **result : "";
  }

  static bool until(const std::function<bool()>& state) {
    return platform::run_main_loop_until(state, 30s);
  }

  // Gives the window the keyboard, as a window manager does when a person brings it forward.
  static void focus(platform::WebWindow* w) {
    auto native = w->calling_window().native().lock();
    ASSERT_TRUE(native);
    gtk_window_present(native->window);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(native->window));
    ASSERT_NE(gdk, nullptr);
    x_input::focus(gdk);
    platform::run_main_loop_until([] { return false; }, 100ms);
  }

  // Puts the pointer on the page's element `id` and clicks there.
  static void click(platform::WebWindow* w, const std::string& id) {
    ASSERT_NO_FATAL_FAILURE(focus(w));
    auto native = w->calling_window().native().lock();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(native->window));
    const Json box = Json::parse(run(w, "const r = document.getElementById('" + id +
                                            "').getBoundingClientRect();\n"
                                            "return [r.left + r.width / 2, r.top + r.height / 2];"));
    int vx = 0, vy = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(view(w), GTK_WIDGET(native->window), 0, 0, &vx, &vy);
    gdk_window_get_origin(gdk, &ox, &oy);
    x_input::move(ox + vx + int(box[0].get<double>()), oy + vy + int(box[1].get<double>()));
    x_input::click(1);
  }

  std::unique_ptr<platform::WebApp> app_;
};

TEST_F(StartingFlow, UntilThePageTakesInputTheWindowSaysItIsStartingAndUsesNoInput) {
  struct Case {
    const char* what;
    std::function<void(platform::WebWindow*)> input;
    const char* said;
    const char* counted;  // what the page counts of that input
  };
  const Case cases[] = {
      {"a click", [](platform::WebWindow* w) { click(w, "b"); },
       "Your click was not used: the page cannot take it yet. Click again once the page shows.",
       "clicks"},
      {"a key",
       [](platform::WebWindow* w) {
         focus(w);
         run(w, "document.getElementById('f').focus(); return true;");
         x_input::key(x_input::keysym("q"), {});
       },
       "What you typed was not used: the page cannot take it yet. Type again once the page "
       "shows.",
       "keys"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::WebWindow* w = open("starting-" + std::to_string(n++));
    ASSERT_NE(w, nullptr);
    // Loaded, but it has not said it takes input.
    EXPECT_EQ(notice(w), kStarting);

    c.input(w);
    const std::string refused = std::string(kStarting.substr(0, kStarting.find('\n') + 1)) + c.said;
    EXPECT_TRUE(until([&] { return notice(w) == refused; })) << notice(w);
    // The notice took it before anything else could: the page never had it.
    EXPECT_EQ(run(w, std::string("return got.") + c.counted + ";"), "0");

    // The page takes input: the notice goes, and the same input reaches the page.
    run(w, "window.webkit.messageHandlers." + std::string(platform::kReadyHandlerName) +
               ".postMessage('ready'); return true;");
    EXPECT_TRUE(until([&] { return notice(w).empty(); })) << notice(w);
    c.input(w);
    EXPECT_TRUE(until([&] {
      return run(w, std::string("return got.") + c.counted + ";") == "1";
    })) << "the " << c.counted << " after the page was ready never reached it";
    w->close();
  }
}

// Key presses that reach the window, counted at the window before anything else sees them (the
// notice or the page): the held key's repeats are known to have arrived.
struct PressCounter {
  explicit PressCounter(GtkWidget* window) : window(window) {
    id = g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
      ++*static_cast<int*>(data);
      return FALSE;
    }), &presses);
  }
  ~PressCounter() { g_signal_handler_disconnect(window, id); }
  GtkWidget* window;
  gulong id = 0;
  int presses = 0;
};

// A key pressed before the page is ready and held while it becomes ready repeats: the notice
// said what was typed was not used, so none of its repeats reaches the page, and once the key is
// released the next press does.
TEST_F(StartingFlow, AKeyHeldAcrossReadyIsNotUsedUntilItIsReleased) {
  platform::WebWindow* w = open("starting-held");
  ASSERT_NE(w, nullptr);
  ASSERT_NO_FATAL_FAILURE(focus(w));
  run(w, "document.getElementById('f').focus(); return true;");
  auto native = w->calling_window().native().lock();
  ASSERT_TRUE(native);
  auto counter = std::make_unique<PressCounter>(GTK_WIDGET(native->window));
  const unsigned long q = x_input::keysym("q");

  ASSERT_TRUE(x_input::key_down(q));
  EXPECT_TRUE(until([&] {
    return notice(w) ==
           "Quillspan is starting…\nWhat you typed was not used: the page cannot take it yet. "
           "Type again once the page shows.";
  })) << notice(w);
  run(w, "window.webkit.messageHandlers." + std::string(platform::kReadyHandlerName) +
             ".postMessage('ready'); return true;");
  EXPECT_TRUE(until([&] { return notice(w).empty(); })) << notice(w);

  // Still held: its repeats arrive at the window and go no further.
  const int before = counter->presses;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(x_input::key_down(q));
  EXPECT_TRUE(until([&] { return counter->presses >= before + 5; }))
      << "the held key's repeats never reached the window";
  ASSERT_TRUE(x_input::key_up(q));

  // Released and pressed again: that press is the one the page gets, after every repeat before it.
  ASSERT_TRUE(x_input::key(q, {}));
  EXPECT_TRUE(until([&] { return run(w, "return got.keys;") != "0"; }))
      << "the press after the release never reached the page";
  EXPECT_EQ(run(w, "return got.keys;"), "1") << "a repeat of the held key reached the page";
  counter.reset();
  w->close();
}

TEST(StartingFlowOfTheProgram, ThePageSaysItTakesInputOnceItsAreasAreInstalled) {
  if (!have_display()) GTEST_SKIP() << "no display";
  TestHost host;
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(host.wait_for_page("main", "app"));
  auto native = host.window()->calling_window().native().lock();
  ASSERT_TRUE(native);
  EXPECT_TRUE(platform::run_main_loop_until(
      [&] {
        return platform::StartingNotice::shown_on(gtk_bin_get_child(GTK_BIN(native->window)))
            .empty();
      },
      30s));
  host.window()->close();
  host.pump(200ms);
}

}  // namespace
}  // namespace e2e
