// Clicks made among keys and shortcuts at full speed (XTest, no pause anywhere): every click
// reaches the page once, after the keys typed before it and before those typed after it, also
// on a page just loaded, right after a restart, and when the pointer moves on at once.
#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "flow_test.h"

namespace e2e {
namespace {

using Step = WindowDriver::Step;
using Kind = WindowDriver::Step::Kind;

// What the page received, in order, from the capture phase of the window: "key <keys> <focused
// element>" for each key pressed (not the modifiers themselves), and "down", "up" and "click"
// with the element under the pointer; and for each press how many milliseconds after it was made
// (its own time) the page received it.
const std::string kRecorder = R"JS(
if (!window.__inputSeen) {
  const seen = window.__inputSeen = [];
  const name = (e) => { const n = e && e.closest ? e.closest('[id]') : null; return n ? '#' + n.id : 'page'; };
  addEventListener('keydown', (e) => {
    if (!['Shift', 'Control', 'Alt', 'Meta'].includes(e.key))
      seen.push('key ' + (e.ctrlKey ? 'ctrl+' : '') + e.key + ' ' + name(e.target));
  }, true);
  for (const [type, word] of [['mousedown', 'down'], ['mouseup', 'up'], ['click', 'click']])
    addEventListener(type, (e) => seen.push(word + ' ' + name(e.target)), true);
  const late = window.__pressLate = [];
  addEventListener('mousedown', (e) => late.push(Math.round(performance.now() - e.timeStamp)), true);
}
)JS";

// What the page is to receive of `steps` (each sequence starts with a click), the keys going to
// the element the last click focused.
std::vector<std::string> expected(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  std::string focus = "page";
  for (const Step& s : steps) {
    switch (s.kind) {
      case Kind::type:
        for (const char c : s.what) out.push_back("key " + std::string(1, c) + " " + focus);
        break;
      case Kind::press: {
        const bool ctrl = s.what.starts_with("ctrl+");
        std::string key = ctrl ? s.what.substr(5) : s.what;
        if (key == "BackSpace") key = "Backspace";
        out.push_back("key " + std::string(ctrl ? "ctrl+" : "") + key + " " + focus);
        break;
      }
      case Kind::click:
        for (const char* word : {"down ", "up ", "click "}) out.push_back(word + s.what);
        focus = s.what;
        break;
      case Kind::move:
        break;
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += "\n  " + l;
  return all;
}

class ClickFlow : public FlowTest {
 protected:
  // The page's record from entry `from` on, once it holds `count` entries or the wait is over.
  std::vector<std::string> seen(std::size_t from, std::size_t count,
                                std::chrono::milliseconds wait = kInputWait) {
    const Json r = d().eval(kRecorder + "await until(() => window.__inputSeen.length >= " +
                                std::to_string(from + count) + ", " + std::to_string(wait.count()) +
                                ").catch(() => {});\nreturn window.__inputSeen.slice(" +
                                std::to_string(from) + ");",
                            wait + std::chrono::seconds(10));
    std::vector<std::string> out;
    if (r.is_array())
      for (const auto& e : r) out.push_back(e.get<std::string>());
    return out;
  }

  std::size_t recorded() {
    const Json n = d().eval(kRecorder + "return window.__inputSeen.length;");
    return n.is_number() ? n.get<std::size_t>() : 0;
  }
};

// Short sequences over the sign-in fields and two buttons that change nothing a later step
// depends on (Sign out while signed out, the theme), each starting with a click into a field:
// "click <element>", "move <element>" (the pointer only), "type <text>", or keys pressed together.
const std::vector<std::string> kSequences = {
    // The case found: everything selected and deleted, then at once a button of the same area.
    "click #email, ctrl+a, BackSpace, click #sign-out",
    // Copied from one field and pasted into the other, then the theme.
    "click #email, type ab, ctrl+a, ctrl+c, click #password, ctrl+a, ctrl+v, click #theme",
    // Typing undone, a click, more typing, a button, and the pointer gone on to another at once.
    "click #password, type cd, ctrl+z, click #email, type ef, click #sign-out, move #theme",
    // Shortcuts alone between clicks, and keys on a button.
    "click #password, ctrl+a, click #email, ctrl+a, ctrl+c, click #theme, type g, click #email, "
    "ctrl+v, BackSpace, click #sign-out, move #password",
    // A double click behind typing (GDK adds a double-click press of its own), and typing on.
    "click #email, type hi, click #password, click #password, type j, ctrl+a",
};

std::vector<Step> steps_of(std::string_view sequence) {
  std::vector<Step> out;
  for (std::size_t at = 0; at < sequence.size();) {
    const std::size_t end = std::min(sequence.find(", ", at), sequence.size());
    const std::string step(sequence.substr(at, end - at));
    const std::size_t space = step.find(' ');
    const std::string word = step.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : step.substr(space + 1);
    if (word == "click")
      out.push_back({Kind::click, rest});
    else if (word == "move")
      out.push_back({Kind::move, rest});
    else if (word == "type")
      out.push_back({Kind::type, rest});
    else
      out.push_back({Kind::press, step});
    at = end + 2;
  }
  return out;
}

// 60 rounds of the sequences in turn: every third on a page loaded just before it (with keys
// typed on the page before at full speed and never waited for), and three (the case found) right
// after the application was restarted. Each round's sequence is given in one burst, and the page
// must receive it whole, in order: each click once, on its element, after the keys typed before
// it and before the keys typed after it.
TEST_F(ClickFlow, ClicksAmongKeysAndShortcutsReachThePageOnceInOrder) {
  constexpr int kRounds = 60;
  int made = 0;
  int lost = 0;
  int twice = 0;
  int wrong = 0;
  long longest = 0;  // ms from a press to the page's mousedown, as the page's clock tells it
  d().go("account");
  for (int round = 0; round < kRounds; ++round) {
    if (round % 20 == 10) {
      restart();
      d().go("account");
    } else if (round % 3 == 2) {
      d().click("#email");
      d().burst({{Kind::type, "zz"}});
      host().window()->load_uri(host().window()->uri());
      host().pump(std::chrono::milliseconds(50));
      ASSERT_TRUE(host().wait_for_page("main", "app"));
      d().go("account");
    }
    const std::vector<Step> steps = steps_of(kSequences[std::size_t(round) % kSequences.size()]);
    const std::vector<std::string> want = expected(steps);
    const std::size_t from = recorded();
    d().burst(steps);
    const std::vector<std::string> got = seen(from, want.size());
    std::map<std::string, int> missing;  // clicks given minus clicks received, per element
    for (const auto& w : want)
      if (w.starts_with("click ")) ++made, ++missing[w];
    for (const auto& g : got)
      if (g.starts_with("click ")) --missing[g];
    for (const auto& [click, n] : missing) {
      lost += std::max(n, 0);
      twice += std::max(-n, 0);
    }
    for (const auto& ms : d().eval(kRecorder + "return window.__pressLate.splice(0);"))
      longest = std::max(longest, ms.get<long>());
    wrong += got == want ? 0 : 1;
    EXPECT_TRUE(got == want) << "round " << round << " received:" << joined(got)
                             << "\nbut was given:" << joined(want);
  }
  // Nothing arrives late or a second time once the rounds are over.
  const std::size_t end = recorded();
  host().pump(std::chrono::seconds(3));
  const std::vector<std::string> after = seen(end, 0);
  EXPECT_TRUE(after.empty()) << "received after the last round:" << joined(after);
  std::cout << "clicks made " << made << ": lost " << lost << ", received twice " << twice
            << "; rounds not received as given " << wrong << " of " << kRounds
            << "; longest from a press to the page " << longest << " ms\n";
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(twice, 0);
}

// A page that is slow: it takes 1.5 s over the first key it receives after each press of a
// button (longer than a person waits between a click and the next key), reporting it only then;
// and, when `__slowPage.reports` is false, it reports no input at all, as a page of another origin
// would not. Installed by wrapping the page's report of its input.
const std::string kSlowPage = R"JS(
if (!window.__slowPage) {
  const slow = window.__slowPage = { reports: true, pressed: false };
  const handler = Object.getPrototypeOf(window.webkit.messageHandlers.quillspanInput);
  const post = handler.postMessage;
  handler.postMessage = function (message) {
    if (typeof message !== 'string') return post.call(this, message);  // a command, not input
    const e = window.event;
    if (e && e.type === 'pointerdown') slow.pressed = true;
    if (e && e.type === 'keydown' && slow.pressed) {
      slow.pressed = false;
      for (const end = performance.now() + 1500; performance.now() < end;) {}
    }
    if (slow.reports) post.call(this, message);
  };
}
)JS";

// The sequences again, and the case found under ThreadSanitizer (a field's text selected and
// typed over, then the next field clicked, twice over in one burst), on a slow page that reports
// its input and on one that reports none: every click and key reaches it once, in order, the
// keys after a click in the field it focused. A page slower than any fixed wait used to get a
// click held for the keys before it once the wait was over, ahead of the keys still on their
// way, which then went to the field the click had focused.
TEST_F(ClickFlow, ClicksAndKeysReachASlowPageOnceInOrder) {
  std::vector<std::string> sequences = kSequences;
  sequences.push_back(
      "click #tenant, ctrl+a, type abcdefghij, click #workspace, ctrl+a, type klmnopqrst, "
      "click #origin");
  struct Page {
    const char* name;
    bool reports;
  };
  d().go("account");
  for (const Page page : {Page{"slow", true}, Page{"slow, reporting nothing", false}}) {
    SCOPED_TRACE(page.name);
    d().eval(kRecorder + kSlowPage + "window.__slowPage.reports = " +
             (page.reports ? "true" : "false") + ";\nreturn true;");
    for (const std::string& sequence : sequences) {
      const std::vector<Step> steps = steps_of(sequence);
      const std::vector<std::string> want = expected(steps);
      const std::size_t from = recorded();
      d().burst(steps);
      // The page's own slowness on top of the usual wait: at most 1.5 s for each click.
      const auto clicks = std::ranges::count(steps, Kind::click, &Step::kind);
      const std::vector<std::string> got =
          seen(from, want.size(), kInputWait + clicks * std::chrono::milliseconds(1500));
      EXPECT_TRUE(got == want) << sequence << "\nreceived:" << joined(got)
                               << "\nbut was given:" << joined(want);
    }
  }
  d().eval(kSlowPage + "window.__slowPage.reports = true;\nreturn true;");
}

}  // namespace
}  // namespace e2e
