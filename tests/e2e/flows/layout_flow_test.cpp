// Every area as a person goes through it, in the window as a person has it: at 1280x800, the
// size it opens at (this program's display is that size), and again on a 1600x1000 display with
// the window maximized to fill it. Each area is walked through every action control it has, in
// the order of its flow and in the states a person meets on the way (a step done, a step tried
// too early and refused, a result replaced by the next one). While each control's result shows,
// no control a person may aim at next moves: not the area's own controls (none moves or changes
// its size, and the panel never scrolls on its own), not the navigation, not the header's and
// the terminal's buttons. At the end of the walk each choice shows its chosen entry whole, each
// field its value or hint, no label or button is cut and nothing reaches past the window; with
// the desktop's theme dark the page follows it, and every text and button label stands out from
// what lies behind it.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands_config.h"
#include "desktop/sign_in_fixture.h"
#include "flow_test.h"
#include "platform/native_window.h"
#include "reviewed_command_flow.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Page side: every control a person may aim at while an area is on show, watched from the click
// until its result has shown (every few milliseconds, so a control that moves away and back
// while the action runs is caught too). The area's controls are placed within the area (the
// panel's own scrolling moves none of them); the navigation's, the header's and the terminal's
// within the window.
const std::string kWatch = R"JS(
const area = document.getElementById('area-' + document.documentElement.dataset.area);
const controls = (root) => root
  ? [...root.querySelectorAll('button, input, select, textarea, a[href]')] : [];
// Where a control is in what holds it: a list or table that scrolls on its own, turned by the
// pointer's wheel to bring a row into view, moves nothing.
const box = (e, from) => {
  const r = e.getBoundingClientRect();
  const o = from ? from.getBoundingClientRect() : { left: 0, top: 0 };
  let x = r.left - o.left, y = r.top - o.top;
  for (let a = e.parentElement; a && a !== from; a = a.parentElement) {
    x += a.scrollLeft;
    y += a.scrollTop;
  }
  return [x, y, r.width, r.height];
};
const watched = [
  ...controls(area).map((e) => [e, area]),
  ...controls(document.getElementById('areas')).map((e) => [e, null]),
  ...controls(document.querySelector('header.bar')).map((e) => [e, null]),
  ...controls(document.querySelector('#terminal-panel > .panel-head')).map((e) => [e, null]),
].filter(([e]) => D.shown(e)).map(([e, from]) => ({ e, from, at: box(e, from), most: [0, 0, 0, 0] }));
const sample = () => {
  for (const w of watched) {
    if (!w.e.isConnected || !w.e.getClientRects().length) continue;
    const now = box(w.e, w.from);
    for (let i = 0; i < 4; i += 1) {
      const by = now[i] - w.at[i];
      if (Math.abs(by) > Math.abs(w.most[i])) w.most[i] = by;
    }
  }
};
window.__layoutWatch = { watched, sample, timer: setInterval(sample, 8) };
return watched.length;
)JS";

// The controls that moved or changed their size, each with its largest change in px:
// [x, y, width, height].
const std::string kMoved = R"JS(
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const w = window.__layoutWatch;
clearInterval(w.timer);
w.sample();
delete window.__layoutWatch;
const out = {};
for (const { e, most } of w.watched) {
  if (most.some((by) => Math.abs(by) >= 1)) out[D.describe(e)] = most.map(Math.round);
}
return out;
)JS";

// Page side: the controls of the area that something else covers where a person would click
// them (the middle of what shows of them under the panel's heading), at every position of the
// panel's scroll, a third of its height apart; the panel is put back where it was.
const std::string kCovered = R"JS(
const panel = document.getElementById('area-panel');
const area = document.getElementById('area-' + document.documentElement.dataset.area);
const was = panel.scrollTop;
const found = {};
for (let at = 0; ; at += Math.max(1, Math.floor(panel.clientHeight / 3))) {
  panel.scrollTop = at;
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const head = panel.querySelector('.area-head').getBoundingClientRect().bottom;
  const bottom = panel.getBoundingClientRect().bottom;
  for (const e of area.querySelectorAll('button, input, select, textarea')) {
    if (!D.shown(e)) continue;
    const r = e.getBoundingClientRect();
    // What shows of it: under the heading, above the panel's end, inside each box that clips it
    // (a list that scrolls on its own).
    let top = Math.max(r.top, head), end = Math.min(r.bottom, bottom);
    for (let a = e.parentElement; a && a !== panel; a = a.parentElement) {
      if (getComputedStyle(a).overflowY === 'visible') continue;
      const c = a.getBoundingClientRect();
      top = Math.max(top, c.top);
      end = Math.min(end, c.bottom);
    }
    if (end - top < 4) continue;
    const hit = document.elementFromPoint(r.left + r.width / 2, (top + end) / 2);
    const label = hit && hit.closest('label');
    if (hit && (hit === e || e.contains(hit) || (label && label.contains(e)))) continue;
    found[D.describe(e)] = 'covered by ' + D.describe(hit) + ' at scroll ' + panel.scrollTop;
  }
  if (panel.scrollTop + panel.clientHeight >= panel.scrollHeight) break;
}
panel.scrollTop = was;
return found;
)JS";

class LayoutFlow : public ReviewedCommandFlow, public ::testing::WithParamInterface<std::string> {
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

  // How a click on a control ends: the page action it starts has finished (`settled`), or, for
  // a control that starts none, what it shows is drawn (`drawn`).
  enum class Ends { settled, drawn };
  // Whether the click may scroll the panel: only as far as the pointer's wheel brought the
  // control into view, or where the control takes the person elsewhere in the area.
  enum class Scroll { by_wheel, taken_there };

  // Clicks `selector` and checks that nothing a person aims at next moved while its result
  // showed. `until`, when given, waits for the result instead (a control used while another
  // action still runs).
  void in_place(const std::string& selector, Ends ends = Ends::settled,
                Scroll scroll = Scroll::by_wheel, const std::function<void()>& until = {},
                std::chrono::milliseconds timeout = 60s) {
    const Json aim = d().eval("return D.target(" + Json(selector).dump() + ");");
    const Json before = d().eval("return document.getElementById('area-panel').scrollTop;");
    d().eval(kWatch);
    if (until) {
      d().click(selector);
      until();
    } else if (ends == Ends::settled) {
      d().act(selector, timeout);
    } else {
      d().click(selector);
    }
    const Json moved = d().eval(kMoved);
    for (const auto& [control, by] : moved.items()) {
      ADD_FAILURE() << control << " moved by (" << by[0] << ", " << by[1] << ") px and changed its "
                    << "size by (" << by[2] << ", " << by[3] << ") px when " << selector
                    << " showed its result, at " << size();
    }
    if (!aim.contains("wheel") && scroll == Scroll::by_wheel) {
      EXPECT_EQ(d().eval("return document.getElementById('area-panel').scrollTop;"), before)
          << "the panel scrolled on " << selector;
    }
  }
  void act_in_place(const std::string& selector, std::chrono::milliseconds timeout = 60s) {
    in_place(selector, Ends::settled, Scroll::by_wheel, {}, timeout);
  }
  void click_in_place(const std::string& selector) { in_place(selector, Ends::drawn); }

  // Sign-in, the test's workspace, the device enrolled, a session registered and the terminal
  // started, each from its control in the Account area, watched like every other.
  void set_up_in_place() {
    d().go("account");
    d().fill("#email", kEmail);
    d().fill("#password", kPassword);
    act_in_place("#sign-in-password");
    ASSERT_EQ(d().text("#account-status"), "Signed in as ada@example.test.");
    const Json id = d().eval("return window.quillspanPage.state.account.id;");
    ASSERT_TRUE(id.is_string());
    owner_ = id.get<std::string>();
    d().fill("#tenant", tenant_);
    act_in_place("#enroll");
    ASSERT_EQ(d().text("#workspace-status"), "Device enrolled.");
    act_in_place("#register");
    ASSERT_EQ(d().text("#workspace-status"), "Session registered.");
    act_in_place("#terminal-start");
    ASSERT_EQ(d().text("#terminal-status"), "Terminal running.");
  }

  // A recording of the terminal with a command's output in it, made from the Recordings area.
  void record_output(const std::string& line, const std::string& last) {
    d().go("recordings");
    d().click("#record-consent");
    d().act("#record-start");
    ASSERT_NO_FATAL_FAILURE(type_in_terminal(line));
    d().wait_screen(last);
    d().act("#record-stop");
  }

  // Waits until the page's text at `selector` holds `needle`.
  std::function<void()> shows(const std::string& selector, const std::string& needle,
                              std::chrono::milliseconds timeout = 30s) {
    return [this, selector, needle, timeout] { d().wait_text(selector, needle, timeout); };
  }

  // The walk through one area: every action control in the order of the area's flow, each
  // watched while its result shows. The Account area's walk is the set-up itself; every other
  // area is walked after it.
  struct Walk {
    const char* area;
    std::function<void(LayoutFlow&)> walk;
  };
  static std::vector<Walk> walks();
  void walk(const std::string& area);

  // Where the area's first card begins, below its flow and next-step sentence.
  double first_card() {
    const Json top = d().eval(
        "const area = document.getElementById('area-' + document.documentElement.dataset.area);\n"
        "return area.querySelector('.card').getBoundingClientRect().top -"
        " area.getBoundingClientRect().top;");
    return top.is_number() ? top.get<double>() : -1;
  }

  std::optional<test_support::LocalService> personal_provider_;
};

std::vector<LayoutFlow::Walk> LayoutFlow::walks() {
  return {
      {"account",
       [](LayoutFlow& t) {
         t.act_in_place("#policy-sync");
         // Again from the panel's end: the policy's line, shorter while the sync runs, pulls
         // nothing back.
         t.d().eval(
             "const p = document.getElementById('area-panel');\n"
             "p.scrollTop = p.scrollHeight;\nreturn true;");
         t.act_in_place("#policy-sync");
         t.act_in_place("#deliver-audit");
         // Neither outside sign-in is set up on the local service: each says so.
         t.act_in_place("#sign-in-organization");
         t.act_in_place("#sign-in-google");
         t.act_in_place("#sign-out");
       }},
      {"recordings",
       [](LayoutFlow& t) {
         t.act_in_place("#record-start");  // refused: no consent yet
         t.click_in_place("#record-consent");
         t.act_in_place("#record-start");
         ASSERT_NO_FATAL_FAILURE(t.type_in_terminal("echo layout-marker-one\n"));
         t.d().wait_screen("\nlayout-marker-one");
         t.act_in_place("#record-pause");
         t.act_in_place("#record-resume");
         t.act_in_place("#record-stop");
         t.act_in_place("#recordings-list");
         // A session records once: the second recording, straight through, in a new terminal,
         // ends with a saved screen to replay.
         t.act_in_place("#terminal-close");
         t.act_in_place("#terminal-start");
         t.act_in_place("#record-start");
         ASSERT_NO_FATAL_FAILURE(t.type_in_terminal("echo layout-marker-two\n"));
         t.d().wait_screen("\nlayout-marker-two");
         t.act_in_place("#record-stop");
         t.act_in_place("#recordings-list");
         t.act_in_place("#storage-read");
         t.click_in_place("#recordings tr.picked button.pick");
         t.d().fill("#search-query", "layout-marker-two");
         t.act_in_place("#search-run");
         t.act_in_place("#search-matches li:first-child .replay-here");
         t.click_in_place("#replay-close");
         t.act_in_place("#snapshot-replay");
         t.click_in_place("#replay-close");
         t.d().fill("#search-query", "never-typed-word");
         t.act_in_place("#search-run");
         t.act_in_place("#export");  // refused: no passphrase
         t.d().fill("#export-passphrase", "correct horse battery staple");
         t.act_in_place("#export");  // the save dialog cancelled
       }},
      {"commands",
       [](LayoutFlow& t) {
         t.act_in_place("#command-history");
         t.act_in_place("#command-propose");
         t.act_in_place("#command-run");
         t.act_in_place("#command-history");
         t.act_in_place("#command-run");
         t.act_in_place("#command-propose");
       }},
      {"batches",
       [](LayoutFlow& t) {
         for (int i = 0; i < 4; ++i) t.act_in_place("#batch-add");
         t.click_in_place("#batch-proposals tr:last-child button.remove");
         t.act_in_place("#batch-prepare");
         t.act_in_place("#batch-submit");
         t.act_in_place("#batch-execute", 120s);
         t.act_in_place("#batch-status-read");
         t.click_in_place("#batch-new");
         // A second batch, held at its canary's consume request: paused, resumed and cancelled
         // while it runs, with time standing still until the cancel (the canary's time limit
         // runs from its grant).
         for (int i = 0; i < 3; ++i) t.act_in_place("#batch-add");
         t.act_in_place("#batch-prepare");
         t.act_in_place("#batch-submit");
         t.hold_next_answer("consume");
         t.hold_time();
         t.in_place("#batch-execute", Ends::settled, Scroll::by_wheel,
                    t.shows("#batch-view", "Granted; being authorized."));
         t.wait_enabled("#batch-pause");
         t.in_place("#batch-pause", Ends::settled, Scroll::by_wheel,
                    t.shows("#batch-status", "Pause recorded"));
         t.wait_enabled("#batch-resume");
         t.in_place("#batch-resume", Ends::settled, Scroll::by_wheel,
                    t.shows("#batch-status", "Resumed"));
         t.in_place("#batch-cancel", Ends::settled, Scroll::by_wheel,
                    t.shows("#batch-phase", ": it was cancelled."));
         t.let_time_go_on();
         t.release_answers();
         t.d().wait_settled();
       }},
      {"runbooks",
       [](LayoutFlow& t) {
         t.act_in_place("#runbook-audit-sync");  // refused: no grant yet
         t.act_in_place("#runbook-prepare");     // refused: no revision read
         t.act_in_place("#runbook-read");
         t.act_in_place("#runbook-prepare");
         t.act_in_place("#runbook-submit");
         t.act_in_place("#runbook-approvals-read");
         t.act_in_place("#runbook-grant-prepare");  // refused: no approval yet
         t.d().fill("#runbook-reviewer", "reviewer-7");
         t.act_in_place("#runbook-approve");
         t.act_in_place("#runbook-grant-prepare");
         t.act_in_place("#runbook-grant-submit");
         t.act_in_place("#runbook-run-cancel");  // refused: nothing runs
         t.act_in_place("#runbook-run-execute");
         t.act_in_place("#runbook-run-history");
         t.act_in_place("#runbook-run-review");
         t.act_in_place("#runbook-run-commit");
         t.act_in_place("#runbook-audit-sync");
         t.act_in_place("#runbook-audit-sync");
         t.act_in_place("#runbook-audit-review");
         t.act_in_place("#runbook-audit-commit");
         t.act_in_place("#runbook-audit-check");
         t.act_in_place("#runbook-compensation-prepare");
       }},
      {"audit",
       [](LayoutFlow& t) {
         t.act_in_place("#audit-verify");  // before any delivery
         t.act_in_place("#audit-deliver");
         t.click_in_place("#audit-stream-device_observations");
         t.act_in_place("#audit-verify");
         t.click_in_place("#audit-mode-archive");
         t.act_in_place("#audit-verify", 120s);
         t.act_in_place("#audit-deliver");
         t.act_in_place("#audit-review");
       }},
      {"ai",
       [](LayoutFlow& t) {
         t.d().eval(
             "await until(() => document.getElementById('context-provider').options.length > 1);"
             "\nreturn true;");
         t.act_in_place("#context-build");  // refused: no evidence yet
         t.act_in_place("#context-recent");
         t.act_in_place("#context-command-ranges");
         t.act_in_place("#context-documents");
         t.act_in_place("#context-pin");  // the open dialog cancelled
         t.act_in_place("#context-build");
         t.act_in_place("#context-prepare");
         t.d().fill("#context-question", "Why did ls fail?");
         t.act_in_place("#context-review");
         t.host().dialogs().push_message(true);
         t.act_in_place("#context-acknowledge");
         t.act_in_place("#context-policy");
         t.act_in_place("#context-result");
         t.act_in_place("#context-consent-read");
         t.act_in_place("#context-proposal");
         t.act_in_place("#context-cancel");
         t.act_in_place("#context-consent-revoke");
         t.in_place("#context-ask-personal", Ends::drawn, Scroll::taken_there);
         t.act_in_place("#personal-send");  // refused: nothing previewed
         t.act_in_place("#personal-select");
         t.d().fill("#personal-endpoint",
                    "http://127.0.0.1:" + std::to_string(t.personal_provider_->port()) + "/v1");
         t.act_in_place("#personal-save");
         t.act_in_place("#personal-discover");
         t.act_in_place("#personal-save");
         t.act_in_place("#personal-read");
         t.act_in_place("#personal-preview");
         t.act_in_place("#personal-freshness");
         t.act_in_place("#personal-send");
         t.act_in_place("#personal-copy");
         t.act_in_place("#personal-preview");
         t.act_in_place("#personal-cancel");
         t.act_in_place("#personal-restore");
         t.act_in_place("#personal-remove");
         t.click_in_place("#context-clear");
       }},
      {"providers",
       [](LayoutFlow& t) {
         t.d().wait_text("#provider-key", "No key is stored");
         t.act_in_place("#provider-status");
         t.act_in_place("#provider-import");  // the key's dialog cancelled
         t.act_in_place("#provider-remove");
         t.act_in_place("#providers-load");
         // The Ollama entry, picked with the keyboard, is inspected.
         t.d().click("#provider-select-label");
         t.d().press("Down");
         t.d().wait_text("#provider-status-line", "Ollama needs no provider key.");
         t.act_in_place("#provider-inspect");
       }},
      {"connections",
       [](LayoutFlow& t) {
         t.act_in_place("#service-status");   // nothing connected yet
         t.act_in_place("#service-connect");  // the token's dialog cancelled
         t.act_in_place("#service-list");
         t.act_in_place("#service-load");
         t.act_in_place("#service-create");
         t.act_in_place("#service-update");
         t.act_in_place("#service-delete");
         t.act_in_place("#service-disconnect");
         t.act_in_place("#client-status");
         t.act_in_place("#client-login");
         t.act_in_place("#client-launch");
         t.act_in_place("#network-status");
         t.act_in_place("#network-open");
         t.act_in_place("#export-plan");  // the save dialog cancelled
         t.act_in_place("#export-procedure");
         t.act_in_place("#export-source");  // refused: no project named
       }},
  };
}

void LayoutFlow::walk(const std::string& area) {
  if (commands_config::kCommandSigningRoots == "{}")
    GTEST_SKIP() << "built without command signing roots";
  ASSERT_NO_FATAL_FAILURE(size_as_a_person_does());
  if (area == "ai") {
    permit_provider_requests();
    personal_provider_.emplace("personal_provider.js");
  }
  ASSERT_NO_FATAL_FAILURE(set_up_in_place());
  if (area == "ai") {
    ASSERT_NO_FATAL_FAILURE(
        record_output("ls /no-such-folder-layout; echo layout-done\n", "\nlayout-done"));
  }
  for (const Walk& w : walks()) {
    if (w.area != area) continue;
    d().go(area);
    const double card = first_card();
    w.walk(*this);
    EXPECT_EQ(first_card(), card) << "the first card moved";
    return;
  }
  ADD_FAILURE() << "no walk through " << area;
}

TEST_P(LayoutFlow, NoControlMovesWhileAResultShowsAndEveryControlIsWhole) {
  ASSERT_NO_FATAL_FAILURE(walk(GetParam()));
  if (IsSkipped()) return;
  const std::string where = "in " + GetParam() + " at " + size();
  d().expect_whole(where);
  d().expect_no_horizontal_overflow(where);
  d().expect_legible(where);
  // Nothing of the area (a note, a heading) lies over a control that shows under the panel's
  // heading, however far the panel is scrolled.
  const Json covered = d().eval(kCovered);
  for (const auto& [control, how] : covered.items())
    ADD_FAILURE() << control << " is " << how.get<std::string>() << " " << where;
  d().screenshot("layout-" + GetParam() + "-" + size() + ".png");
}

TEST_P(LayoutFlow, UnderADarkDesktopThemeEveryTextStandsOut) {
  // The desktop asks for dark; the page follows it from its next load.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  restart();
  ASSERT_EQ(d().eval("return document.documentElement.dataset.theme;"), "dark");
  ASSERT_NO_FATAL_FAILURE(walk(GetParam()));
  if (!IsSkipped()) {
    d().expect_legible("in " + GetParam() + " at " + size());
    d().screenshot("dark-" + GetParam() + "-" + size() + ".png");
  }
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Areas, LayoutFlow,
                         ::testing::Values("account", "recordings", "commands", "batches",
                                           "runbooks", "audit", "ai", "providers", "connections"),
                         [](const auto& area) { return area.param; });

}  // namespace
}  // namespace e2e
