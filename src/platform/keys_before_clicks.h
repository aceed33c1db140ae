// Keeps the page's keys and clicks in the order they were made. WebKit hands the page key events
// and pointer button events through two queues of its own, each sending the next event only once
// the page has taken the one before, and neither waiting for the other: a click made right after
// fast typing overtook the last keys, which then went to whatever the click focused (a search ran
// for "quo" and "kka" fell on the Search button; the end of an address landed in the password
// field), and a key typed right after a click reached the page between the click's press and its
// release. So an event of one kind goes to the view only once the page has reported every event
// of the other kind handed to the view before it (the IPC shim reports both as the page receives
// them); until then it waits here, and what comes after it waits behind it, pointer motion too (a
// click handed over after the pointer moved on still lands where it was made).
//
// WebKit hands a key the page left unused (a lone Control or Shift, most shortcuts) back to GTK
// for the window's own shortcuts, and that second pass reaches the view as the same key again. It
// is no new input and the page never reports it: it goes on at once, neither counted nor held.
// (Counted, it left a key owed for good, so every later click waited out kQuiet and looked lost
// to a person who saw no result and clicked again; held, it took the place of the next key WebKit
// received, which then never reached the page, and reached the page itself a second time.)
//
// An event the page never reports (one on a page of another origin, which has no shim; a key an
// input method keeps for what it composes) would hold everything behind it, so once the page has
// reported nothing for kQuiet while anything waits, nothing is owed any more. A held event
// therefore waits as long as the page takes to receive what was made before it, and never longer
// than kQuiet after the page's last report.
//
//   KeysBeforeClicks order(GTK_WIDGET(view));   // connects to the view's input events
//   order.seen(KeysBeforeClicks::Input::key);   // the page received one more key event
//   order.page_gone();                          // the page's process ended: it owes nothing
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <chrono>
#include <deque>

namespace platform {

class KeysBeforeClicks {
 public:
  static constexpr std::chrono::milliseconds kQuiet{1000};

  // What the page reports: a key pressed or released, a pointer button pressed or released.
  enum class Input { key, button };

  explicit KeysBeforeClicks(GtkWidget* view);
  ~KeysBeforeClicks();
  KeysBeforeClicks(const KeysBeforeClicks&) = delete;
  KeysBeforeClicks& operator=(const KeysBeforeClicks&) = delete;

  // The page received one more of the events of `kind` handed to the view.
  void seen(Input kind);
  // The page's process ended: nothing handed to the view before will be reported.
  void page_gone();

 private:
  enum class Drain { in_order, all };
  static gboolean on_event(GtkWidget* view, GdkEvent* event, gpointer self);
  static gboolean on_deadline(gpointer self);
  // Whether `event` may go to the view now, nothing being held before it.
  bool may_pass(const GdkEvent* event) const;
  // Counts what the page is to report of `event`, which goes to the view now.
  void count(const GdkEvent* event);
  // Hands the held events to the view in the order they came: each once the page has reported
  // what it waits for (in_order), or all of them now (all).
  void drain(Drain how);
  // (Re)starts the wait for a quiet page while anything is held; stops it when nothing is.
  void wait_quiet();

  GtkWidget* view_;
  // Events of each kind handed to the view that the page has not reported yet.
  std::array<long, 2> owed_{};
  std::deque<GdkEvent*> held_;  // the first event that had to wait, and everything after it
  guint deadline_ = 0;
  bool replaying_ = false;
};

}  // namespace platform
