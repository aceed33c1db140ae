// Drives the page the way a person does, through the X server: the pointer moved onto what is
// to be clicked and its button pressed, the wheel turned over a panel that must scroll first,
// keys pressed and released (XTest); and reads back what a person sees: an element's rendered
// text (innerText), a table's rows, whether something is shown. Nothing is clicked that a
// person could not click: an element that is hidden, outside its scrolled panel or covered by
// another fails the test with what covers it.
//
// The test program runs on a display of its own (private_display.h), so its pointer and keys
// never meet another test's.
//
//   WindowDriver d(host);
//   d.go("account");
//   d.fill("#email", "ada@example.test");
//   d.act("#sign-in-password");                      // click, then wait for the page's action
//   EXPECT_EQ(d.text("#account-status"), "Signed in as ada@example.test.");
//   d.expect_no_horizontal_overflow("after sign-in");
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/main_loop.h"
#include "platform/native_window.h"
#include "support/x_input.h"
#include "test_host.h"

namespace e2e {

// How long the page may take to receive a burst of input (scaled by kSlower where it is waited
// out, as every bound of a wait for the window is).
inline constexpr std::chrono::milliseconds kInputWait = std::chrono::seconds(10);

// The page side: what is shown, where to click, the page's own layout checked for horizontal
// overflow. Each driver script runs with `D` in scope.
inline const std::string kDriverScript = R"JS(
const D = (() => {
  const find = (selector) => document.querySelector(selector);
  const describe = (e) => {
    if (!e) return 'nothing';
    if (e.id) return '#' + e.id;
    const names = typeof e.className === 'string' ? e.className.trim() : '';
    const cls = names ? '.' + names.split(/\s+/).join('.') : '';
    const parent = e.parentElement ? describe(e.parentElement) + ' > ' : '';
    return parent + e.tagName.toLowerCase() + cls;
  };
  const shown = (e) => {
    if (!e || !e.isConnected) return false;
    for (let a = e; a; a = a.parentElement) {
      if (a.hidden) return false;
      const s = getComputedStyle(a);
      if (s.display === 'none' || s.visibility === 'hidden') return false;
    }
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const ancestors = function* (e) {
    for (let a = e; a; a = a.parentElement) yield a;
  };
  const scroller = (e) => {
    for (let a = e.parentElement; a; a = a.parentElement) {
      const s = getComputedStyle(a);
      const scrolls = s.overflowY === 'auto' || s.overflowY === 'scroll';
      if (scrolls && a.scrollHeight > a.clientHeight) return a;
    }
    return null;
  };
  // Where a person clicks the element: the middle of what is visible of it; or, when its panel
  // must scroll first, where to turn the wheel and which way.
  const target = (selector) => {
    const e = find(selector);
    if (!e) return { error: selector + ' is not on the page' };
    if (!shown(e)) return { error: selector + ' is not shown' };
    const r = e.getBoundingClientRect();
    const s = scroller(e);
    let top = 0, bottom = innerHeight;
    if (s) {
      const c = s.getBoundingClientRect();
      top = Math.max(c.top, 0);
      bottom = Math.min(c.bottom, innerHeight);
      const sticky = [...s.children].find((k) => getComputedStyle(k).position === 'sticky');
      if (sticky && !sticky.contains(e)) top = Math.max(top, sticky.getBoundingClientRect().bottom);
      // A note that sticks to the panel's top or bottom over the element: a person turns the
      // wheel on until the element is out from under it.
      for (const k of s.querySelectorAll('*')) {
        if (k.contains(e) || getComputedStyle(k).position !== 'sticky') continue;
        const n = k.getBoundingClientRect();
        if (n.bottom <= r.top || n.top >= r.bottom || n.right <= r.left || n.left >= r.right) continue;
        // Stuck to the panel's top half or its bottom half.
        if (n.top + n.height / 2 < (c.top + c.bottom) / 2) top = Math.max(top, n.bottom);
        else bottom = Math.min(bottom, n.top);
      }
      if (r.top < top || r.bottom > bottom) {
        const way = r.top < top ? 'up' : 'down';
        // Over the panel's own edge, where no box that scrolls on its own (a list, a table)
        // takes the wheel instead of the panel.
        return { wheel: way, x: c.left + Math.min(4, c.width / 2), y: (top + bottom) / 2 };
      }
    }
    const x = Math.min(Math.max(r.left + r.width / 2, 1), innerWidth - 2);
    const y = Math.min(Math.max(r.top + r.height / 2, top + 1), bottom - 2);
    const hit = document.elementFromPoint(x, y);
    const label = hit && hit.closest('label');
    const ok = hit && (hit === e || e.contains(hit) || (label && label.contains(e)));
    if (!ok) {
      // Covered by what sticks to an outer panel (a list that scrolls on its own, partly under
      // the panel's heading): that panel is turned until the element is out from under it.
      const stuck = hit && [...ancestors(hit)].find((a) => getComputedStyle(a).position === 'sticky');
      const outer = stuck && scroller(stuck);
      if (outer && outer.contains(e)) {
        const o = outer.getBoundingClientRect();
        const n = stuck.getBoundingClientRect();
        return { wheel: n.top + n.height / 2 < (o.top + o.bottom) / 2 ? 'up' : 'down',
          x: o.left + Math.min(4, o.width / 2), y: (o.top + o.bottom) / 2 };
      }
      return { error: selector + ' is covered by ' + describe(hit) };
    }
    return { x, y };
  };
  const text = (selector) => {
    const e = find(selector);
    return e && shown(e) ? e.innerText.trim() : null;
  };
  // Every shown element that reaches past the window's width, or that a box which clips its
  // content cuts on the left or right (a person could not see all of it). The terminal's
  // renderer lays out its own rows and is left out.
  const overflow = () => {
    const width = document.documentElement.clientWidth;
    const found = [];
    const page = document.documentElement.scrollWidth;
    if (page > width) found.push('the page is ' + page + ' px wide in a ' + width + ' px window');
    for (const e of document.body.querySelectorAll('*')) {
      if (e.closest('.xterm') || !shown(e)) continue;
      const r = e.getBoundingClientRect();
      let cut = null;
      for (let a = e.parentElement; a && a !== document.body; a = a.parentElement) {
        if (getComputedStyle(a).overflowX === 'visible') continue;
        const c = a.getBoundingClientRect();
        if (r.right > c.right + 1 || r.left < c.left - 1) cut = a;
        break;
      }
      if (cut) found.push(describe(e) + ' is cut by ' + describe(cut));
      else if (r.right > width + 1 || r.left < -1)
        found.push(describe(e) + ' spans ' + Math.round(r.left) + '..' + Math.round(r.right) +
                   ' px of ' + width);
      if (found.length >= 20) break;
    }
    return found;
  };
  // How wide `text` is, set in the font of element `e`.
  const textWidth = (e, text) => {
    const s = getComputedStyle(e);
    const span = document.createElement('span');
    span.style.cssText = 'position:fixed;left:-20000px;top:0;white-space:pre;visibility:hidden';
    for (const p of ['fontFamily', 'fontSize', 'fontWeight', 'fontStyle', 'letterSpacing'])
      span.style[p] = s[p];
    span.textContent = text;
    document.body.append(span);
    const w = span.getBoundingClientRect().width;
    span.remove();
    return w;
  };
  // How wide a control would be to show what it shows now whole: a copy of it beside it, at its
  // own width (a choice list holding only its chosen entry).
  const wholeWidth = (e) => {
    const copy = e.cloneNode(false);
    copy.removeAttribute('id');
    if (e.tagName === 'SELECT') copy.append(new Option(e.selectedOptions[0].text));
    copy.style.cssText =
        'position:absolute;left:0;top:0;width:auto;min-width:0;max-width:none;visibility:hidden';
    e.after(copy);
    const w = copy.getBoundingClientRect().width;
    copy.remove();
    return w;
  };
  const inner = (e) => {
    const s = getComputedStyle(e);
    return e.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
  };
  const TEXT_FIELDS = ['text', 'email', 'url', 'search', 'number', 'password', 'tel', ''];
  const BOXES = ['LABEL', 'BUTTON', 'LEGEND', 'DT', 'DD', 'P', 'LI', 'TD', 'TH', 'H2', 'H3', 'H4'];
  // Every shown control or text a person cannot read whole: a choice list whose chosen entry is
  // wider than the list shows it, a file control narrower than its own text, a field whose text
  // (its value, or its placeholder while empty) is wider than the field, a button whose label
  // breaks inside a word, and a label, button or line of text whose content reaches past its own
  // box. A field marked as a shortened identifier (its whole value on hover, with a Copy
  // beside it) shows it whole in that way.
  const cut = () => {
    const found = [];
    for (const e of document.body.querySelectorAll('*')) {
      if (e.closest('.xterm') || !shown(e)) continue;
      const r = e.getBoundingClientRect();
      const what = describe(e);
      if (e.tagName === 'SELECT' && e.selectedOptions.length) {
        const need = wholeWidth(e);
        if (r.width + 0.5 < need)
          found.push(what + ' shows "' + e.selectedOptions[0].text + '" in ' + Math.round(r.width) +
                     ' of the ' + Math.round(need) + ' px it needs');
      } else if (e.tagName === 'INPUT' && e.type === 'file') {
        const need = wholeWidth(e);
        if (r.width + 0.5 < need)
          found.push(what + ' is ' + Math.round(r.width) + ' px of the ' + Math.round(need) +
                     ' px its text needs');
      } else if (e.tagName === 'INPUT' && TEXT_FIELDS.includes(e.getAttribute('type') || '')) {
        const text = e.value && e.type !== 'password' ? e.value : e.value ? '' : e.placeholder;
        const shortened = e.classList.contains('id-field') &&
                          e.nextElementSibling && e.nextElementSibling.matches('button.copy') &&
                          getComputedStyle(e).textOverflow === 'ellipsis';
        if (text && !shortened) {
          const need = textWidth(e, text);
          if (inner(e) + 1 < need)
            found.push(what + ' shows "' + text + '" in ' + Math.round(inner(e)) + ' of the ' +
                       Math.round(need) + ' px it needs');
        }
      }
      if (e.tagName === 'BUTTON') {
        const label = e.innerText.trim();
        const widest = Math.max(0, ...label.split(/\s+/).map((w) => textWidth(e, w)));
        if (label && inner(e) + 1 < widest)
          found.push(what + ' breaks its label "' + label + '" inside a word');
      }
      if (BOXES.includes(e.tagName) && e.scrollWidth > e.clientWidth + 1 &&
          getComputedStyle(e).display !== 'inline')
        found.push(what + ' holds ' + e.scrollWidth + ' px of content in ' + e.clientWidth + ' px');
      if (found.length >= 20) break;
    }
    return found;
  };
  // Colours as the eye meets them: relative luminance and the contrast of two colours.
  const rgba = (text) => {
    const m = /rgba?\(([^)]*)\)/.exec(text || '');
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[,\s/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  };
  const over = (top, below) => ({
    r: top.r * top.a + below.r * (1 - top.a), g: top.g * top.a + below.g * (1 - top.a),
    b: top.b * top.a + below.b * (1 - top.a), a: 1 });
  const luminance = ({ r, g, b }) => {
    const f = (c) => (c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const backdrop = (e) => {
    const layers = [];
    for (let a = e; a; a = a.parentElement) {
      const c = rgba(getComputedStyle(a).backgroundColor);
      if (c && c.a > 0) layers.push(c);
      if (c && c.a >= 1) break;
    }
    return layers.reverse().reduce((below, top) => over(top, below), { r: 255, g: 255, b: 255, a: 1 });
  };
  // Every shown text a person would strain to read: a text (or a button's drawn label) whose
  // colour stands out from what lies behind it by less than 4.5:1. Controls that cannot be used
  // now are dimmed on purpose and left out.
  const faint = () => {
    const found = [];
    for (const e of document.body.querySelectorAll('*')) {
      if (e.closest('.xterm') || !shown(e) || e.closest(':disabled')) continue;
      const own = [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
      const drawn = getComputedStyle(e, '::before').content;
      const label = e.tagName === 'BUTTON' && drawn && drawn !== 'none' && drawn !== 'normal';
      const field = ['INPUT', 'SELECT', 'TEXTAREA'].includes(e.tagName) && (e.value || e.placeholder);
      if (!own && !label && !field) continue;
      const back = backdrop(e);
      const color = over(rgba(getComputedStyle(e).color), back);
      const [hi, lo] = [luminance(color), luminance(back)].sort((x, y) => y - x);
      const ratio = (hi + 0.05) / (lo + 0.05);
      if (ratio < 4.5)
        found.push(describe(e) + ' "' + (e.innerText || e.value || drawn).trim().slice(0, 40) +
                   '" at ' + ratio.toFixed(2) + ':1 (' + getComputedStyle(e).color + ' on ' +
                   getComputedStyle(e).backgroundColor + ')');
      if (found.length >= 20) break;
    }
    return found;
  };
  // Every shown text that reads as a value the page failed to put into words: a bare "null",
  // "undefined" or "NaN", or "[object Object]". The terminal, its replayed screens and the
  // developer drawer's raw replies show what they were given and are left out.
  const stray = () => {
    const found = [];
    const words = /\b(?:null|undefined|NaN)\b|\[object Object\]/;
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n && found.length < 20; n = walker.nextNode()) {
      const e = n.parentElement;
      if (!e || e.closest('.xterm, #replay-panel, #developer, script, style')) continue;
      const m = words.exec(n.textContent);
      if (m && shown(e)) found.push(describe(e) + ' shows "' + m[0] + '" in "' + n.textContent.trim().slice(0, 80) + '"');
    }
    return found;
  };
  const rows = (selector) => {
    const e = find(selector);
    if (!e || !shown(e)) return null;
    const cells = (tr) => [...tr.cells].map((c) => c.innerText.trim());
    return [...e.querySelectorAll('tbody tr')].map(cells);
  };
  const root = document.documentElement;
  const settled = () => Number(root.dataset.settled || 0);
  const busy = () => Number(root.dataset.busy || 0);
  // The input this page has received, counted from its first driver script on: pointer
  // releases, key releases (not of modifier keys) and wheel turns.
  if (!window.__driverInput) {
    const counts = window.__driverInput = { up: 0, keys: 0, wheels: 0 };
    const modifiers = ['Shift', 'Control', 'Alt', 'Meta'];
    addEventListener('mouseup', () => { counts.up += 1; }, true);
    addEventListener('keyup', (e) => { if (!modifiers.includes(e.key)) counts.keys += 1; }, true);
    addEventListener('wheel', () => { counts.wheels += 1; }, { capture: true, passive: true });
  }
  const received = () => window.__driverInput;
  // Resolves once the panel that scrolls `selector` has stood still for three frames (a wheel
  // turn scrolls smoothly, over several frames), or after a second.
  const still = async (selector) => {
    const e = find(selector);
    const s = e && scroller(e);
    if (!s) return;
    const frame = () => new Promise((r) => { requestAnimationFrame(r); setTimeout(r, 50); });
    let last = s.scrollTop, same = 0;
    for (let i = 0; i < 60 && same < 3; i += 1) {
      await frame();
      same = s.scrollTop === last ? same + 1 : 0;
      last = s.scrollTop;
    }
  };
  return {
    find, shown, target, text, overflow, cut, faint, stray, rows, settled, busy, describe, received,
    still,
  };
})();
)JS";

class WindowDriver {
 public:
  explicit WindowDriver(TestHost& host) : host_(host) { focus(); }

  // Runs `body` in the page with `D` (above) and the host's helpers in scope.
  Json eval(const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto r = host_.eval(kDriverScript + body, "main", timeout);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : Json();
  }

  // ---- What a person sees ------------------------------------------------------------------

  // The element's rendered text, trimmed; empty when it is missing or not shown.
  std::string text(std::string_view selector) {
    const Json t = eval("return D.text(" + Json(selector).dump() + ");");
    return t.is_string() ? t.get<std::string>() : "";
  }

  bool shown(std::string_view selector) {
    return eval("return D.shown(D.find(" + Json(selector).dump() + "));") == true;
  }

  // Waits until the element shows a text containing `needle`; returns the text it shows then
  // (the test fails if it never does).
  std::string wait_text(std::string_view selector, std::string_view needle,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const Json t =
        eval("const s = " + Json(selector).dump() + ", n = " + Json(needle).dump() +
                 ";\nawait until(() => (D.text(s) || '').includes(n), " +
                 std::to_string(timeout.count()) + ").catch(() => {});\nreturn D.text(s);",
             timeout + std::chrono::seconds(5));
    const std::string shown_text = t.is_string() ? t.get<std::string>() : "";
    EXPECT_NE(shown_text.find(needle), std::string::npos)
        << selector << " shows \"" << shown_text << "\", not \"" << needle << "\"";
    return shown_text;
  }

  // Waits until the element is shown (or, with `wanted` false, no longer shown).
  void wait_shown(std::string_view selector, bool wanted = true,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const Json t = eval(
        "const s = " + Json(selector).dump() +
            ";\nawait until(() => D.shown(D.find(s)) === " + (wanted ? "true" : "false") + ", " +
            std::to_string(timeout.count()) + ").catch(() => {});\nreturn D.shown(D.find(s));",
        timeout + std::chrono::seconds(5));
    EXPECT_EQ(t, wanted) << selector << (wanted ? " is not shown" : " is still shown");
  }

  // The rows of the table inside `selector`, each as its cells' texts.
  Json rows(std::string_view selector) {
    return eval("return D.rows(" + Json(selector).dump() + ");");
  }

  // The terminal's screen as its renderer holds it.
  std::string screen() {
    const Json t = eval("return window.quillspanPage.screenText();");
    return t.is_string() ? t.get<std::string>() : "";
  }

  std::string wait_screen(std::string_view needle,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const Json t = eval("const n = " + Json(needle).dump() +
                            ";\nawait until(() => window.quillspanPage.screenText().includes(n), " +
                            std::to_string(timeout.count()) +
                            ").catch(() => {});\nreturn window.quillspanPage.screenText();",
                        timeout + std::chrono::seconds(5));
    const std::string s = t.is_string() ? t.get<std::string>() : "";
    EXPECT_NE(s.find(needle), std::string::npos) << "the terminal never showed " << needle;
    return s;
  }

  // The page's elements that overflow the window horizontally (see kDriverScript).
  std::vector<std::string> horizontal_overflow() {
    const Json found = eval("return D.overflow();");
    std::vector<std::string> out;
    if (found.is_array())
      for (const auto& f : found) out.push_back(f.get<std::string>());
    return out;
  }

  // What a person cannot read whole, or can hardly read (see kDriverScript: cut, faint).
  std::vector<std::string> findings(std::string_view check) {
    const Json found = eval("return D." + std::string(check) + "();");
    std::vector<std::string> out;
    if (found.is_array())
      for (const auto& f : found) out.push_back(f.get<std::string>());
    return out;
  }

  void expect_whole(std::string_view where) {
    std::string all;
    for (const auto& f : findings("cut")) all += "\n  " + f;
    EXPECT_TRUE(all.empty()) << "not shown whole " << where << ":" << all;
  }

  void expect_legible(std::string_view where) {
    std::string all;
    for (const auto& f : findings("faint")) all += "\n  " + f;
    EXPECT_TRUE(all.empty()) << "hard to read " << where << ":" << all;
  }

  // No shown text on the whole page reads "null", "undefined", "NaN" or "[object Object]".
  void expect_no_stray_values(std::string_view where) {
    std::string all;
    for (const auto& f : findings("stray")) all += "\n  " + f;
    EXPECT_TRUE(all.empty()) << "a value shown as it came " << where << ":" << all;
  }

  void expect_no_horizontal_overflow(std::string_view where) {
    const auto found = horizontal_overflow();
    std::string all;
    for (const auto& f : found) all += "\n  " + f;
    EXPECT_TRUE(found.empty()) << "horizontal overflow " << where << ":" << all;
  }

  // ---- Input -------------------------------------------------------------------------------

  // Clicks the element once it is shown, turning the wheel over its panel until it is in view,
  // and waits until the page has received the click (unless it leaves the page, `Arrival::
  // leaves`: a link).
  enum class Arrival { waits, leaves };
  void click(std::string_view selector, Arrival arrival = Arrival::waits,
             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // A slow page (a renderer drawn in software beside other work) may show the element, or
    // let it settle, long after the bound: it is looked for as long as the page makes progress.
    auto patience = host_.patience(timeout);
    std::string last, why;
    while (patience.go_on(why)) {
      const Json t =
          eval("return { ...D.target(" + Json(selector).dump() + "), seen: D.received() };");
      if (t.contains("x") && !t.contains("wheel")) {
        // Where it is two frames later: a panel still scrolling (a smooth wheel scroll) or a
        // layout still settling would move it from under the pointer; then look again.
        const Json again = eval(
            "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));\n"
            "return D.target(" +
            Json(selector).dump() + ");");
        if (!again.contains("x") || std::abs(again["x"].get<double>() - t["x"].get<double>()) > 1 ||
            std::abs(again["y"].get<double>() - t["y"].get<double>()) > 1) {
          last = "it was still moving";
          continue;
        }
        pointer(t["x"].get<double>(), t["y"].get<double>());
        button(1);
        if (arrival == Arrival::waits) wait_received("up", t["seen"]["up"].get<long>() + 1);
        return;
      }
      if (t.contains("wheel")) {
        last = "its panel would not scroll it into view (last turned " +
               t["wheel"].get<std::string>() + " at " + std::to_string(t["x"].get<double>()) + "," +
               std::to_string(t["y"].get<double>()) + ")";
        pointer(t["x"].get<double>(), t["y"].get<double>());
        button(t["wheel"] == "up" ? 4 : 5);
        wait_received("wheels", t["seen"]["wheels"].get<long>() + 1);
        eval("await D.still(" + Json(selector).dump() + ");\nreturn true;");
        continue;
      }
      last = t.value("error", "no answer");
      host_.pump(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "could not click " << selector << ": " << last << "; " << why;
  }

  // Clicks the element twice in quick succession, as a double click (or an impatient second
  // click) does, and waits until the page has received both.
  void double_click(std::string_view selector) {
    const long before = received("up");
    click(selector);
    button(1);
    wait_received("up", before + 2);
  }

  // Waits until no page action is running.
  void wait_settled(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    eval("await until(() => D.busy() === 0, " + std::to_string(timeout.count()) +
             ").catch(() => {});\nreturn true;",
         timeout + std::chrono::seconds(5));
  }

  // Clicks and waits until the page action the click started has finished.
  void act(std::string_view selector,
           std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const int before = settled();
    click(selector);
    eval("await until(() => D.settled() > " + std::to_string(before) + " && D.busy() === 0, " +
             std::to_string(timeout.count()) + ").catch(() => {});\nreturn true;",
         timeout + std::chrono::seconds(5));
    EXPECT_GT(settled(), before) << "clicking " << selector << " started no page action";
  }

  // Navigates to an area (or "terminal") with its navigation button, unless it is on show.
  void go(std::string_view area) {
    // A second click on the area on show would fold it away.
    if (eval("return document.documentElement.dataset.area;") == area) return;
    click("#nav-" + std::string(area));
    const Json t =
        eval("await until(() => document.documentElement.dataset.area === " + Json(area).dump() +
             ", 5000).catch(() => {});\n"
             "return document.documentElement.dataset.area;");
    EXPECT_EQ(t, area);
  }

  // Clicks a field, selects what it holds and types `text` over it.
  void fill(std::string_view selector, std::string_view text) {
    click(selector);
    press("ctrl+a");
    if (text.empty()) {
      press("BackSpace");
    } else {
      type(text);
    }
    const Json value = eval("const s = " + Json(selector).dump() + ", v = " + Json(text).dump() +
                            ";\nawait until(() => D.find(s).value === v, 10000).catch(() => {});\n"
                            "return D.find(s).value;");
    EXPECT_EQ(value, text) << "typing into " << selector;
  }

  // Presses and releases the keys of `text` (ASCII; '\n' is Return, '\t' Tab) and waits until
  // the page has received them.
  void type(std::string_view text) {
    const long before = received("keys");
    for (const char c : text) key(key_name(c), {});
    wait_received("keys", before + long(text.size()));
  }

  // Presses and releases the keys of `text` as fast as the X server takes them (no pause, no
  // event handling between keys), then waits until the page has received them all.
  void type_at_once(std::string_view text) {
    const long before = received("keys");
    for (const char c : text) {
      const std::string name = key_name(c);
      const unsigned long symbol = x_input::keysym(name);
      ASSERT_NE(symbol, 0u) << "no key " << name;
      ASSERT_TRUE(x_input::key(symbol, {})) << "no key code for " << name;
    }
    wait_received("keys", before + long(text.size()));
  }

  // One step of a burst (burst()): keys typed ("abc"; '\n' is Return), keys pressed together
  // ("ctrl+a", "BackSpace"), a click on an element, or the pointer moved onto an element without
  // a click.
  struct Step {
    enum class Kind { type, press, click, move };
    Kind kind;
    std::string what;
  };

  // Gives the X server every step at once, as fast as it takes them: no pause and no event
  // handled anywhere between two steps, as a person who types, uses shortcuts and clicks faster
  // than the page keeps up. Where each click lands is looked up before the first step. Returns
  // at once, before the page has received any of it.
  void burst(const std::vector<Step>& steps) {
    std::vector<std::pair<int, int>> points;
    for (const Step& s : steps) {
      if (s.kind != Step::Kind::click && s.kind != Step::Kind::move) continue;
      const Json t = eval("return D.target(" + Json(s.what).dump() + ");");
      ASSERT_TRUE(t.contains("x") && !t.contains("wheel"))
          << s.what << " is not where a click reaches it: " << t.dump();
      points.push_back(screen_point(t["x"].get<double>(), t["y"].get<double>()));
    }
    auto point = points.begin();
    for (const Step& s : steps) {
      switch (s.kind) {
        case Step::Kind::type:
          for (const char c : s.what) {
            const std::string name = key_name(c);
            ASSERT_TRUE(x_input::key(x_input::keysym(name), {})) << "no key code for " << name;
          }
          break;
        case Step::Kind::press: {
          const auto [name, modifiers] = combination(s.what);
          ASSERT_TRUE(x_input::key(x_input::keysym(name), modifiers)) << "no key code for " << name;
          break;
        }
        case Step::Kind::click:
        case Step::Kind::move:
          x_input::move(point->first, point->second);
          if (s.kind == Step::Kind::click) x_input::click(1);
          ++point;
          break;
      }
    }
  }

  // Types `text` and clicks `selector` straight after in one burst, without waiting for the
  // page to receive the keys first, as a person who types and clicks at once; then waits until
  // the page has received the keys and the click.
  void type_and_click(std::string_view text, std::string_view selector) {
    const Json seen = eval("return D.received();");
    burst({{Step::Kind::type, std::string(text)}, {Step::Kind::click, std::string(selector)}});
    wait_received("keys", seen["keys"].get<long>() + long(text.size()));
    wait_received("up", seen["up"].get<long>() + 1);
  }

  // For each (text, selector): selects all in the focused field (Ctrl+A), types the text and
  // clicks the selector, all in one burst, as a fast person works down a form; then waits until
  // the page has the last click.
  void edit_and_click_in_one_burst(
      const std::vector<std::pair<std::string, std::string>>& steps) {
    std::vector<Step> all;
    for (const auto& [text, selector] : steps) {
      all.push_back({Step::Kind::press, "ctrl+a"});
      all.push_back({Step::Kind::type, text});
      all.push_back({Step::Kind::click, selector});
    }
    const long ups = received("up");
    burst(all);
    wait_received("up", ups + long(steps.size()));
  }

  // Presses a key with modifiers: "Return", "ctrl+a", "shift+Tab".
  void press(std::string_view keys) {
    const auto [name, modifiers] = combination(keys);
    const long before = received("keys");
    key(name, modifiers);
    wait_received("keys", before + 1);
  }

  // Saves the window as build/e2e-artifacts/<name>.
  void screenshot(const std::string& name) { save_screenshot(host_, name); }

  // Gives the window the keyboard, as a window manager does when it maps one.
  void focus() {
    GtkWindow* w = native_window();
    if (w == nullptr) return;
    gtk_window_present(w);
    host_.pump(std::chrono::milliseconds(100));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    if (gdk == nullptr) return;
    x_input::focus(gdk);
    gtk_widget_grab_focus(gtk_bin_get_child(GTK_BIN(w)));
    host_.pump(std::chrono::milliseconds(100));
  }

  // Maximizes the window as a person does, and waits until the page has the new size. A window
  // manager answers the request by placing the window over its monitor's work area; the tests'
  // displays run without one, so the driver places the window there itself, as it would.
  void maximize() {
    GtkWindow* w = native_window();
    ASSERT_NE(w, nullptr);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    ASSERT_NE(gdk, nullptr);
    GdkRectangle area{};
    gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk),
                             &area);
    gtk_window_maximize(w);
    host_.pump(std::chrono::milliseconds(100));
    const int scale = gdk_window_get_scale_factor(gdk);
    x_input::place(gdk, area.x * scale, area.y * scale, area.width * scale, area.height * scale);
    const Json size = eval("await until(() => innerWidth === " + std::to_string(area.width) +
                           " && innerHeight === " + std::to_string(area.height) +
                           ", 10000).catch(() => {});\nreturn [innerWidth, innerHeight];");
    EXPECT_EQ(size, Json::array({area.width, area.height}))
        << "the page never took the maximized window's size";
  }

 private:
  // The name of the key that types `c` (ASCII; '\n' is Return, '\t' Tab).
  static std::string key_name(char c) {
    return c == '\n' ? "Return" : c == '\t' ? "Tab" : std::string(1, c);
  }

  // The key and the modifiers held with it of a combination: "Return", "ctrl+a", "shift+Tab".
  static std::pair<std::string, std::vector<unsigned long>> combination(std::string_view keys) {
    std::vector<unsigned long> modifiers;
    std::string rest(keys);
    for (std::size_t plus;
         (plus = rest.find('+')) != std::string::npos && plus + 1 < rest.size();) {
      const std::string name = rest.substr(0, plus);
      modifiers.push_back(name == "ctrl"    ? x_input::control()
                          : name == "shift" ? x_input::shift()
                                            : x_input::alt());
      rest = rest.substr(plus + 1);
    }
    return {rest, modifiers};
  }

  GtkWindow* native_window() {
    auto native = host_.window()->calling_window().native().lock();
    return native ? native->window : nullptr;
  }

  // How many of an input kind ("up", "keys", "wheels") the page has received.
  long received(const char* kind) {
    const Json n = eval(std::string("return D.received().") + kind + ";");
    return n.is_number() ? n.get<long>() : 0;
  }

  // Waits until the page has received `count` of an input kind in all. A busy page takes a long
  // burst slowly, each event once it has taken the one before: the wait goes on while the page
  // still receives, and gives up only after a whole bound with nothing received.
  void wait_received(const char* kind, long count) {
    long got = -1;
    for (;;) {
      const Json n = eval("await until(() => D.received()." + std::string(kind) + " >= " +
                              std::to_string(count) + ", " + std::to_string(kInputWait.count()) +
                              ").catch(() => {});\nreturn D.received()." + kind + ";",
                          kInputWait + std::chrono::seconds(10));
      const long now = n.is_number() ? n.get<long>() : 0;
      if (now >= count || now <= got) {
        EXPECT_GE(now, count) << "the page never received the " << kind;
        return;
      }
      got = now;
    }
  }

  int settled() {
    const Json s = eval("return D.settled();");
    return s.is_number() ? s.get<int>() : 0;
  }

  // Where a point of the page (CSS pixels from the view's top left) is on the screen.
  std::pair<int, int> screen_point(double x, double y) {
    GtkWindow* w = native_window();
    if (w == nullptr) {
      ADD_FAILURE() << "the window is gone";
      return {0, 0};
    }
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(w));
    int vx = 0, vy = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(view, GTK_WIDGET(w), 0, 0, &vx, &vy);
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w)), &ox, &oy);
    const int scale = gtk_widget_get_scale_factor(view);
    return {(ox + vx) * scale + int(x * scale), (oy + vy) * scale + int(y * scale)};
  }

  // Moves the pointer to a point of the page (CSS pixels from the view's top left).
  void pointer(double x, double y) {
    const auto [sx, sy] = screen_point(x, y);
    x_input::move(sx, sy);
    host_.pump(std::chrono::milliseconds(30));
  }

  void button(unsigned int number) {
    x_input::click(number);
    host_.pump(std::chrono::milliseconds(30));
  }

  void key(const std::string& name, const std::vector<unsigned long>& modifiers) {
    const unsigned long symbol = x_input::keysym(name);
    ASSERT_NE(symbol, 0u) << "no key " << name;
    ASSERT_TRUE(x_input::key(symbol, modifiers)) << "no key code for " << name;
    host_.pump(std::chrono::milliseconds(8));
  }

  TestHost& host_;
};

}  // namespace e2e
