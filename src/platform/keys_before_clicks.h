// Keeps the page's keys and clicks in the order they were made. WebKit hands the page key events
// and pointer button events through two queues of its own, each sending the next event only once
// the page has taken the one before, and neither waiting for the other: a click made right after
// fast typing overtook the last keys, which then went to whatever the click focused (a search ran
// for "quo" and "kka" fell on the Search button; the end of an address landed in the password
// field), and a key typed right after a click reached the page between the click's press and its
// release. So an event of one kind goes to the view only once the page has taken every event of
// the other kind handed to the view before it; until then it waits here, and what comes after it
// waits behind it, pointer motion too (a click handed over after the pointer moved on still lands
// where it was made).
//
// What the page has taken is known two ways, and a held event goes on by whichever tells first:
// - The IPC shim reports each key and button event as the page receives it. Events of one kind
//   reach the page in the order they were handed over, so each report shows one more of them
//   taken.
// - Some events are never reported: one on a page of another origin (no shim), one WebKit or an
//   input method keeps, one that reached a page that was going. For those the page is asked, over
//   the connection that carries the events, to answer once it has handled what came before the
//   question (a probe). The page acknowledges each event to WebKit once it has handled it, and
//   WebKit sends the next event of a queue only then; so by a probe's answer the page has
//   acknowledged what it had taken when the probe went, and the event WebKit had sent of each
//   queue then, and a row of probes, each sent once the one before was answered, shows one more
//   event of a queue acknowledged each. A probe for the keys is a plain script; one for the
//   buttons answers only after the page has drawn, since the page holds back its acknowledgement
//   of plain pointer motion, which shares the buttons' queue, until it draws.
// A held event therefore waits as long as the page takes to receive what was made before it, on a
// slow page too, and no longer: a page that never reports is answered by the probes, a page that
// went by its process's end or by the probes to the page after it. (The wait used to end after a
// second without a report; a page busier than that, on a loaded machine or under a sanitizer,
// then got a click before the keys typed ahead of it, which went to the field the click had
// focused.)
//
// WebKit hands a key the page left unused (a lone Control or Shift, most shortcuts) back to GTK
// for the window's own shortcuts, and that second pass reaches the view as the same key again. It
// is no new input and the page never reports it: it goes on at once, neither counted nor held.
// (Counted, it left a key owed for good; held, it took the place of the next key WebKit received,
// which then never reached the page, and reached the page itself a second time.)
//
//   KeysBeforeClicks order(view);                // connects to the view's input events
//   order.seen(KeysBeforeClicks::Input::key);    // the page received one more key event
//   order.page_changed();                        // a new page was committed in the view
//   order.page_gone();                           // the page's process ended: it owes nothing
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <deque>

namespace platform {

class KeysBeforeClicks {
 public:
  // What the page reports: a key pressed or released, a pointer button pressed or released.
  enum class Input { key, button };

  explicit KeysBeforeClicks(WebKitWebView* view);
  ~KeysBeforeClicks();
  KeysBeforeClicks(const KeysBeforeClicks&) = delete;
  KeysBeforeClicks& operator=(const KeysBeforeClicks&) = delete;

  // The page received one more of the events of `kind` handed to the view.
  void seen(Input kind);
  // A new page was committed: a probe the page that went had not answered may never be answered.
  void page_changed();
  // The page's process ended: nothing handed to the view before will be reported.
  void page_gone();

 private:
  enum class Drain { in_order, all };
  struct Probe;
  // A row of button probes: once `left` more have been answered after a drawing, the page has
  // acknowledged the first `buttons` button events handed to the view.
  struct ButtonRow {
    long buttons = 0;
    long left = 0;
  };
  static gboolean on_event(GtkWidget* view, GdkEvent* event, gpointer self);
  static void on_answer(GObject* view, GAsyncResult* result, gpointer probe);
  // Whether `event` may go to the view now, nothing being held before it.
  bool may_pass(const GdkEvent* event) const;
  // Counts what the page is to report of `event`, which goes to the view now.
  void count(const GdkEvent* event);
  // Hands the held events to the view in the order they came: each once the page has taken
  // what it waits for (in_order), or all of them now (all).
  void drain(Drain how);
  // Sends the next probe while an event is held and none is out.
  void probe();
  void answered(const Probe& sent, bool drew);

  WebKitWebView* view_;
  // Of each kind: events handed to the view that the page is to report, how many of them (the
  // first ones) the page has surely taken, and how many of those it has surely acknowledged to
  // WebKit, which sends the next event of a queue only then. An event WebKit or an input method
  // kept counts as taken and acknowledged once what came after it is.
  std::array<long, 2> handed_{};
  std::array<long, 2> taken_{};
  std::array<long, 2> acknowledged_{};
  std::deque<GdkEvent*> held_;  // the first event that had to wait, and everything after it
  GCancellable* cancel_;        // the probes still out, cancelled with this object
  unsigned page_ = 0;           // counts pages committed; a probe of an earlier one is not heeded
  bool probe_out_ = false;      // a probe of this page is out
  ButtonRow row_;
  bool replaying_ = false;
};

}  // namespace platform
