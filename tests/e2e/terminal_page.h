// Drives the terminal page of the embedded web application the way a person does: values typed
// into its fields, its buttons clicked, keys pressed in the real window; the page's own state is
// read back for the checks.
#pragma once

#include <cairo.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/main_loop.h"
#include "platform/native_window.h"
#include "test_host.h"

namespace e2e {

// Script helpers for the page: `act(name, buttonId)` clicks the button and waits until the
// page's action `name` has finished, then returns its outcome {count, ok, value | error};
// `field(id, value)` fills a field.
inline const std::string kPageHelpers =
    "const P = window.quillspanPage;\n"
    "const field = (id, v) => { document.getElementById(id).value = v; };\n"
    "const act = async (name, id, ms = 25000) => {"
    " const before = (P.outcomes[name] || { count: 0 }).count;"
    " document.getElementById(id).click();"
    " await until(() => (P.outcomes[name] || { count: 0 }).count > before, ms);"
    " const o = P.outcomes[name]; return { ok: o.ok, value: o.value ?? null,"
    " error: o.error ?? null }; };\n"
    "const text = (id) => document.getElementById(id).textContent;\n";

class TerminalPageDriver {
 public:
  explicit TerminalPageDriver(TestHost& host) : host_(host) {}

  // Runs `body` (with the page helpers in scope) and returns its result; a script failure
  // fails the test and returns null.
  Json run(const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto r = host_.eval(kPageHelpers + body, "main", timeout);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : Json();
  }

  Json sign_in(std::string_view email = "ada@example.test",
               std::string_view password = "correct horse battery") {
    return run("field('email', " + Json(email).dump() + "); field('password', " +
               Json(password).dump() + ");\nreturn await act('signIn', 'sign-in-password');");
  }
  Json enroll() { return run("return await act('enroll', 'enroll');"); }
  Json register_session() { return run("return await act('register', 'register');"); }

  // Waits until the terminal's screen shows `needle`; returns the screen.
  std::string wait_for_screen(std::string_view needle) {
    // A renderer drawn in software on a busy machine may take a minute to show the first output.
    const Json screen = run("await until(() => P.screenText().includes(" + Json(needle).dump() +
                                "), 90000);\nreturn P.screenText();",
                            std::chrono::seconds(100 * kSlower));
    return screen.is_string() ? screen.get<std::string>() : "";
  }

  // Saves the window as build/e2e-artifacts/<name> and checks that it reads back as a PNG.
  void save_screenshot(const std::string& name) { e2e::save_screenshot(host_, name); }

  GtkWindow* native_window() {
    auto native = host_.window()->calling_window().native().lock();
    return native ? native->window : nullptr;
  }

  // Presses and releases the keys of `text` (ASCII; '\n' is Return) in the window's web view,
  // as the keyboard would, so they reach whatever the page has focused.
  void type(std::string_view text) {
    GtkWindow* window = native_window();
    ASSERT_NE(window, nullptr);
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
    ASSERT_NE(view, nullptr);
    gtk_widget_grab_focus(view);
    GdkWindow* target = gtk_widget_get_window(view);
    GdkDisplay* display = gtk_widget_get_display(view);
    GdkKeymap* keymap = gdk_keymap_get_for_display(display);
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    for (const char c : text) {
      const guint keyval = c == '\n' ? GDK_KEY_Return : gdk_unicode_to_keyval(guint32(c));
      GdkKeymapKey* keys = nullptr;
      gint count = 0;
      ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &count) && count > 0)
          << "no key for " << c;
      const GdkKeymapKey key = keys[0];
      g_free(keys);
      for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(target));
        event->key.send_event = FALSE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = keyval;
        event->key.state = key.level == 1 ? GDK_SHIFT_MASK : 0;
        event->key.hardware_keycode = guint16(key.keycode);
        event->key.group = guint8(key.group);
        gdk_event_set_device(event, keyboard);
        gtk_main_do_event(event);
        gdk_event_free(event);
      }
      host_.pump(std::chrono::milliseconds(5));
    }
  }

 private:
  TestHost& host_;
};

}  // namespace e2e
