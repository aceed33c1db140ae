// Connections and exports, by the pointer and the keyboard, through the application's real GTK
// dialogs: a GitHub connection made with a token typed into the hidden entry (the stand-in outside
// service answering as GitHub), verified, its repositories listed and one used as a change's
// target, then disconnected; and a plan saved through the save dialog, which opens in the home
// folder, fits the 1280x800 window with its buttons inside it, and writes the file under the name
// typed there.
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <variant>

#include "connections/outside_service.h"
#include "connections/service_connection_command.h"
#include "connections/service_connections.h"
#include "flow_test.h"
#include "platform/dialogs.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A widget's rectangle on the screen.
GdkRectangle on_screen(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int ox = 0, oy = 0, x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
  return {ox + x, oy + y, gtk_widget_get_allocated_width(widget),
          gtk_widget_get_allocated_height(widget)};
}

bool inside(const GdkRectangle& inner, const GdkRectangle& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

std::string describe(const GdkRectangle& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + " at " + std::to_string(r.x) +
         "," + std::to_string(r.y);
}

// The first widget named `name` inside `root`, internal children included.
GtkWidget* named(GtkWidget* root, std::string_view name) {
  if (gtk_widget_get_name(root) == name) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  struct Search {
    std::string_view name;
    GtkWidget* found = nullptr;
  } search{name};
  gtk_container_forall(
      GTK_CONTAINER(root),
      +[](GtkWidget* child, gpointer data) {
        auto* s = static_cast<Search*>(data);
        if (s->found == nullptr) s->found = named(child, s->name);
      },
      &search);
  return search.found;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ConnectionsFlow : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Outside-service requests go to the stand-in; the dialogs are the application's own.
    host().app().handle().state<service_connections::OutsideSettings>().options =
        outside_.settings().options;
    host().dialogs().set_responder([this](const platform::ScriptedDialogs::Request& request) {
      using Answer = platform::ScriptedDialogs::Answer;
      return std::visit(
          Overloaded{
              [&](const platform::MessageDialogRequest& r) { return Answer(native_.message(r)); },
              [&](const platform::OpenFileRequest& r) { return Answer(native_.open_file(r)); },
              [&](const platform::SaveFileRequest& r) { return Answer(native_.save_file(r)); },
              [&](const platform::HiddenTextRequest& r) { return Answer(native_.hidden_text(r)); }},
          request);
    });
  }

  // The application's dialog titled `title`, once it is shown.
  GtkWindow* wait_dialog(std::string_view title) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20) * kSlower;
    while (std::chrono::steady_clock::now() < deadline) {
      GList* windows = gtk_window_list_toplevels();
      GtkWindow* found = nullptr;
      for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
        auto* window = GTK_WINDOW(w->data);
        const char* t = gtk_window_get_title(window);
        if (GTK_IS_DIALOG(window) && gtk_widget_get_mapped(GTK_WIDGET(window)) && t != nullptr &&
            title == t)
          found = window;
      }
      g_list_free(windows);
      if (found != nullptr) {
        host().pump(std::chrono::milliseconds(200));  // laid out and drawn
        return found;
      }
      host().pump(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no dialog \"" << title << "\" was shown";
    return nullptr;
  }

  // Clicks the middle of a widget of a dialog, which must be on the screen.
  void click(GtkWidget* widget) {
    const GdkRectangle r = on_screen(widget);
    // The screen: what its monitors show together.
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkRectangle all{0, 0, 0, 0};
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkRectangle monitor;
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &monitor);
      if (i == 0)
        all = monitor;
      else
        gdk_rectangle_union(&all, &monitor, &all);
    }
    ASSERT_TRUE(inside(r, all)) << gtk_widget_get_name(widget) << " is off the screen: " << describe(r);
    x_input::move(r.x + r.width / 2, r.y + r.height / 2);
    host().pump(std::chrono::milliseconds(50));
    x_input::click(1);
    host().pump(std::chrono::milliseconds(150));
  }

  // Keys into the window that has the keyboard (a dialog, here).
  void keys(std::string_view text) {
    for (const char c : text) {
      ASSERT_TRUE(x_input::key(x_input::keysym(std::string(1, c)), {})) << "no key for " << c;
      host().pump(std::chrono::milliseconds(10));
    }
  }

  void key(std::string_view name, std::vector<unsigned long> modifiers = {}) {
    ASSERT_TRUE(x_input::key(x_input::keysym(std::string(name)), modifiers)) << "no key " << name;
    host().pump(std::chrono::milliseconds(50));
  }

  void give_keyboard(GtkWindow* dialog) {
    x_input::focus(gtk_widget_get_window(GTK_WIDGET(dialog)));
    host().pump(std::chrono::milliseconds(100));
  }

  // Waits until the page's actions have all finished.
  void wait_settled() {
    d().eval(
        "await until(() => document.documentElement.dataset.busy === '0', 60000)"
        ".catch(() => {});\nreturn true;",
        std::chrono::seconds(65));
  }

  // Turns the wheel over the panel of `selector` until the page has seen a turn, when the
  // panel must scroll to show it: on this loaded machine the page can miss a test's very first
  // turn, which the driver's scrolling would report as never received.
  void first_wheel(std::string_view selector) {
    auto native = host().window()->calling_window().native().lock();
    ASSERT_TRUE(native);
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(native->window));
    const GdkRectangle v = on_screen(view);
    const int scale = gtk_widget_get_scale_factor(view);
    for (int turn = 0; turn < 3; ++turn) {
      const Json t = d().eval("return { ...D.target(" + Json(std::string(selector)).dump() +
                              "), seen: D.received().wheels };");
      if (!t.contains("wheel")) return;
      const long seen = t["seen"].get<long>();
      x_input::move((v.x + t["x"].get<int>()) * scale, (v.y + t["y"].get<int>()) * scale);
      host().pump(std::chrono::milliseconds(50));
      x_input::click(t["wheel"] == "up" ? 4 : 5);
      const Json now = d().eval("await until(() => D.received().wheels > " + std::to_string(seen) +
                                    ", 15000).catch(() => {});\nreturn D.received().wheels;",
                                std::chrono::seconds(20));
      if (now.is_number() && now.get<long>() > seen) return;
    }
  }

  // The main window's rectangle on the screen.
  GdkRectangle main_window() {
    auto native = host().window()->calling_window().native().lock();
    return on_screen(GTK_WIDGET(native->window));
  }

  connections_test::OutsideService outside_;
  platform::GtkDialogs native_;
};

TEST_F(ConnectionsFlow, TokenConnectVerifyListAndDisconnect) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  d().go("connections");
  EXPECT_EQ(d().text("#service-flow-next"),
            "Next: connect GitHub with a provider token (Connect with a token).");
  // GitHub has a fixed address: no address field; the AWS profile is only for the AWS client.
  // (Laid out, not only marked hidden: a label's own display would otherwise keep it on view.)
  for (const char* field : {"service-endpoint-field", "client-profile-field"})
    EXPECT_EQ(d().eval(std::string("return document.getElementById('") + field +
                       "').getBoundingClientRect().height;"),
              0)
        << field;

  // Connect: the native question, then the token typed into the hidden entry.
  d().click("#service-connect");
  GtkWindow* ask = wait_dialog("Connect source");
  ASSERT_NE(ask, nullptr);
  click(gtk_dialog_get_widget_for_response(GTK_DIALOG(ask), GTK_RESPONSE_OK));
  GtkWindow* entry = wait_dialog("Quillspan \u2014 service authentication");
  ASSERT_NE(entry, nullptr);
  GtkWidget* field = named(GTK_WIDGET(entry), "hidden-text");
  ASSERT_NE(field, nullptr);
  give_keyboard(entry);
  click(field);
  keys("good-token-123");
  key("Return");
  wait_settled();
  EXPECT_EQ(d().text("#connections-status"),
            "Authenticated with the service. Selected Quillspan action limits saved.");
  EXPECT_EQ(d().eval("return document.getElementById('connections-status').dataset.state;"), "ok");
  EXPECT_EQ(d().text("#service-flow-next"),
            "Next: verify the connection with the service (Verify).");
  const std::string facts = d().text("#service-facts");
  EXPECT_NE(facts.find("GitHub"), std::string::npos) << facts;
  EXPECT_NE(facts.find("connected"), std::string::npos) << facts;
  EXPECT_NE(facts.find("https://api.github.com"), std::string::npos) << facts;
  // The token reached the service and never the page.
  EXPECT_EQ(d().eval("return document.body.innerText.includes('good-token-123');"), false);
  EXPECT_FALSE(outside_.requests("/user").empty());

  d().act("#service-status");
  EXPECT_EQ(d().text("#connections-status"), "Authentication verified with the service.");
  d().act("#service-list");
  EXPECT_EQ(d().text("#connections-status"), "Loaded real service resources.");
  const Json repositories = d().rows("#service-items");
  ASSERT_EQ(repositories.size(), 2u) << repositories;
  EXPECT_EQ(repositories[0][0], "ada/plans");
  EXPECT_EQ(repositories[1][0], "ada/notes");
  EXPECT_EQ(d().text("#service-flow-next"),
            "Connected and verified. Use a listed resource for a change below, or Disconnect when "
            "done.");
  // A listed repository becomes a change's target without being typed.
  d().click("#service-items tr[data-target='ada/notes'] button.use");
  EXPECT_EQ(d().eval("return document.getElementById('service-target').value;"), "ada/notes");
  d().expect_no_horizontal_overflow("after listing the service");

  d().act("#service-disconnect");
  EXPECT_EQ(d().text("#connections-status"),
            "Removed from this computer. Revoke the token at the provider to remove its "
            "provider-side grant.");
  EXPECT_NE(d().text("#service-facts").find("not connected"), std::string::npos);
  EXPECT_FALSE(d().shown("#service-items table"));
  d().act("#service-status");
  EXPECT_EQ(d().text("#connections-status"), "Not connected.");
  d().expect_no_horizontal_overflow("after disconnecting");
  d().screenshot("flow-connections.png");
}

TEST_F(ConnectionsFlow, PlanSavedThroughTheSaveDialog) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  d().go("connections");
  const fs::path home = std::getenv("HOME");
  const fs::path chosen = home / "flow-plan.csv";
  fs::remove(chosen);

  first_wheel("#export-plan");
  d().click("#export-plan");
  GtkWindow* save = wait_dialog("Save Quillspan plan export");
  ASSERT_NE(save, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(save);
  gchar* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "orvex-ruvidir-plan.csv");
  g_free(name);
  gchar* folder = gtk_file_chooser_get_current_folder(chooser);
  EXPECT_STREQ(folder, home.c_str()) << "the dialog should open in the home folder";
  g_free(folder);

  // The dialog and its buttons lie inside the 1280x800 window.
  const GdkRectangle window = main_window();
  EXPECT_EQ(window.width, 1280);
  EXPECT_EQ(window.height, 800);
  const GdkRectangle dialog = on_screen(GTK_WIDGET(save));
  EXPECT_TRUE(inside(dialog, window)) << "dialog " << describe(dialog) << ", window " << describe(window);
  GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(save), GTK_RESPONSE_ACCEPT);
  GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(save), GTK_RESPONSE_CANCEL);
  ASSERT_NE(accept, nullptr);
  ASSERT_NE(cancel, nullptr);
  for (GtkWidget* button : {accept, cancel}) {
    EXPECT_TRUE(gtk_widget_is_drawable(button));
    EXPECT_TRUE(inside(on_screen(button), window))
        << gtk_button_get_label(GTK_BUTTON(button)) << " " << describe(on_screen(button))
        << ", window " << describe(window);
  }

  // Another name typed over the proposed one; Save.
  give_keyboard(save);
  key("a", {x_input::control()});
  keys("flow-plan.csv");
  host().pump(std::chrono::milliseconds(200));
  click(accept);
  wait_settled();
  EXPECT_EQ(d().text("#exports-status"),
            "Exported the plan as a CSV table, 22 bytes, to the file you chose in the save dialog; "
            "the application's reply does not name that file.");
  EXPECT_EQ(read_file(chosen), "step,command\n1,uptime\n");
  EXPECT_FALSE(fs::exists(home / "orvex-ruvidir-plan.csv"));
  d().expect_no_horizontal_overflow("after the plan export");
  d().screenshot("flow-plan-export.png");
  fs::remove(chosen);
}

}  // namespace
}  // namespace e2e
