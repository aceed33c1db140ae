// Every area as a person finds it in its usual use, in the window as a person has it: at
// 1280x800, the size it opens at (this program's display is that size), and again on a
// 1600x1000 display with the window maximized to fill it. Each choice shows its chosen entry
// whole, each field its value or hint, no label or button is cut and nothing reaches past the
// window; each step's result takes room kept for it, so the controls of the steps after it stay
// where they were and the panel never scrolls on its own; with the desktop's theme dark the page
// follows it, and every text and button label stands out from what lies behind it.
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
        {"account",
         [](LayoutFlow& t) {
           t.act_in_place("#policy-sync");
           // Again from the panel's end: the policy's line, shorter while the sync runs, pulls
           // nothing back.
           t.d().eval("const p = document.getElementById('area-panel');\n"
                      "p.scrollTop = p.scrollHeight;\nreturn true;");
           t.act_in_place("#policy-sync");
         }},
        {"recordings",
         [](LayoutFlow& t) {
           t.d().click("#record-consent");
           t.act_in_place("#record-start");
           t.act_in_place("#recordings-list");
         }},
        {"commands",
         [](LayoutFlow& t) {
           t.act_in_place("#command-propose");
           t.act_in_place("#command-run");
           t.act_in_place("#command-history");
         }},
        {"batches", [](LayoutFlow&) {}},
        {"runbooks",
         [](LayoutFlow& t) {
           t.act_in_place("#runbook-read");
           t.act_in_place("#runbook-prepare");
           // The votes read on submit, and one more cast, move neither Approve nor the grant.
           t.act_in_place("#runbook-submit");
           t.d().fill("#runbook-reviewer", "reviewer-7");
           t.act_in_place("#runbook-approve");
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
        {"connections", [](LayoutFlow& t) { t.act_in_place("#client-status"); }},
    };
  }

  // Where each shown control of the area after `selector` (the steps that follow it) sits in the
  // area's layout, and how far the panel is scrolled.
  Json later_controls(const std::string& selector) {
    return d().eval("const from = D.find(" + Json(selector).dump() + ");\n"
                    "const area = from.closest('.area');\n"
                    "const top = area.getBoundingClientRect().top;\n"
                    "const later = [...area.querySelectorAll('button, input, select, textarea')]\n"
                    "  .filter((e) => D.shown(e) &&\n"
                    "    (from.compareDocumentPosition(e) & Node.DOCUMENT_POSITION_FOLLOWING));\n"
                    "return { scrolled: document.getElementById('area-panel').scrollTop,\n"
                    "  at: Object.fromEntries(later.map((e) => [D.describe(e),\n"
                    "    Math.round(e.getBoundingClientRect().top - top)])) };");
  }

  // Acts on `selector` and checks that nothing a person aims at next moved: every control of the
  // later steps keeps its place while this step shows its result, and the panel scrolled only
  // as far as the pointer's wheel brought the control into view.
  void act_in_place(const std::string& selector) {
    const Json aim = d().eval("return D.target(" + Json(selector).dump() + ");");
    const Json before = later_controls(selector);
    d().act(selector);
    const Json after = later_controls(selector);
    for (const auto& [control, top] : before["at"].items()) {
      if (!after["at"].contains(control)) continue;
      EXPECT_EQ(after["at"][control], top)
          << control << " moved when " << selector << " showed its result";
    }
    if (!aim.contains("wheel")) {
      EXPECT_EQ(after["scrolled"], before["scrolled"]) << "the panel scrolled on " << selector;
    }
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
