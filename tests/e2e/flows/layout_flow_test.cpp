// Every area as a person finds it in its usual use, in the window as a person has it: at
// 1280x800, the size it opens at (this program's display is that size), and again on a
// 1600x1000 display with the window maximized to fill it. Each choice shows its chosen entry
// whole, each field its value or hint, no label or button is cut and nothing reaches past the
// window; with the desktop's theme dark the page follows it, and every text and button label
// stands out from what lies behind it.
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "commands/commands_config.h"
#include "flow_test.h"
#include "platform/native_window.h"
#include "reviewed_command_flow.h"

namespace e2e {
namespace {

class LayoutFlow : public ReviewedCommandFlow {
 protected:
  void SetUp() override {
    ReviewedCommandFlow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    publish_local_providers();
  }

  // The window's size as the page reads it, for the screenshots' names.
  std::string size() {
    const Json s = d().eval("return innerWidth + 'x' + innerHeight;");
    return s.is_string() ? s.get<std::string>() : "unknown";
  }

  // The window's size as the window system has it.
  std::string window_size() {
    int width = 0;
    int height = 0;
    gtk_window_get_size(host().window()->calling_window().native().lock()->window, &width, &height);
    return std::to_string(width) + "x" + std::to_string(height);
  }

  // The window as a person has it: it opens at 1280x800 whatever the screen; on a larger screen
  // a person maximizes it, and then it fills the screen and the page has all of it.
  void size_as_a_person_does() {
    EXPECT_EQ(window_size(), "1280x800") << "as the window opens";
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
    if (screen.width <= 1280 && screen.height <= 800) return;
    ASSERT_NO_FATAL_FAILURE(d().maximize());
    const std::string whole = std::to_string(screen.width) + "x" + std::to_string(screen.height);
    EXPECT_EQ(window_size(), whole) << "the maximized window does not fill the screen";
    EXPECT_EQ(size(), whole) << "the page does not have the whole maximized window";
  }

  // One area, brought to what it usually shows: what a person does there first.
  struct Area {
    const char* id;
    std::function<void(LayoutFlow&)> use;
  };

  std::vector<Area> areas() {
    return {
        {"account", [](LayoutFlow& t) { t.d().act("#policy-sync"); }},
        {"recordings",
         [](LayoutFlow& t) {
           t.d().click("#record-consent");
           t.d().act("#record-start");
           t.d().act("#recordings-list");
         }},
        {"commands",
         [](LayoutFlow& t) {
           t.d().act("#command-propose");
           t.d().act("#command-run");
           t.d().act("#command-history");
         }},
        {"batches", [](LayoutFlow&) {}},
        {"runbooks",
         [](LayoutFlow& t) {
           t.d().act("#runbook-read");
           t.d().act("#runbook-prepare");
         }},
        {"audit", [](LayoutFlow&) {}},
        {"ai",
         [](LayoutFlow& t) {
           t.d().eval(
               "await until(() => document.getElementById('context-provider').options.length > 1);"
               "\nreturn true;");
           t.d().act("#personal-select");
         }},
        {"providers", [](LayoutFlow& t) { t.d().wait_text("#provider-key", "No key is stored"); }},
        {"connections", [](LayoutFlow&) {}},
    };
  }

  // Where the area's first card begins, below its flow and next-step sentence.
  double first_card() {
    const Json top = d().eval(
        "const area = document.getElementById('area-' + document.documentElement.dataset.area);\n"
        "return area.querySelector('.card').getBoundingClientRect().top -"
        " area.getBoundingClientRect().top;");
    return top.is_number() ? top.get<double>() : -1;
  }

  // Every area in turn, used and then checked; `check` says what a person must see there. The
  // cards stay where they were while the area's next-step sentence changes, so nothing a
  // person is about to click moves.
  void every_area(const std::string& shots, const std::function<void(const std::string&)>& check) {
    for (const Area& area : areas()) {
      SCOPED_TRACE(area.id);
      d().go(area.id);
      const double card = first_card();
      area.use(*this);
      EXPECT_EQ(first_card(), card) << "the first card moved";
      const std::string where = std::string("in ") + area.id + " at " + size();
      check(where);
      d().screenshot(shots + "-" + area.id + "-" + size() + ".png");
    }
  }
};

TEST_F(LayoutFlow, EveryAreaShowsItsChoicesLabelsAndButtonsWhole) {
  if (commands_config::kCommandSigningRoots == "{}")
    GTEST_SKIP() << "built without command signing roots";
  ASSERT_NO_FATAL_FAILURE(size_as_a_person_does());
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  ASSERT_NO_FATAL_FAILURE(start_terminal());
  every_area("layout", [&](const std::string& where) {
    d().expect_whole(where);
    d().expect_no_horizontal_overflow(where);
    d().expect_legible(where);
  });
}

TEST_F(LayoutFlow, UnderADarkDesktopThemeEveryTextStandsOut) {
  if (commands_config::kCommandSigningRoots == "{}")
    GTEST_SKIP() << "built without command signing roots";
  // The desktop asks for dark; the page follows it from its next load.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  restart();
  ASSERT_NO_FATAL_FAILURE(size_as_a_person_does());
  ASSERT_EQ(d().eval("return document.documentElement.dataset.theme;"), "dark");
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  ASSERT_NO_FATAL_FAILURE(start_terminal());
  d().expect_legible("in the terminal's view");
  every_area("dark", [&](const std::string& where) { d().expect_legible(where); });
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

}  // namespace
}  // namespace e2e
