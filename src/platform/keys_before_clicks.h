// Keeps a click behind the keys typed before it. WebKit hands the page one key at a time, each
// only once the page has taken the one before, but a pointer button goes to the page at once: a
// click made right after fast typing overtook the last keys, which then went to whatever the
// click focused (a search ran for "quo" and "kka" fell on the Search button; the end of an address
// landed in the password field). The view's pointer buttons wait here until the page has counted
// every key event handed to the view before them (the IPC shim reports them), and keys typed
// behind a waiting button wait behind it. Not every key reaches the page as an event (WebKit
// keeps some of a shortcut's for itself), so the count is forgiven once the page has reported
// nothing for kQuiet: a key the page never reports cannot hold the pointer for long, and a long
// burst of typing the page is still working through holds it as long as it takes.
//
//   KeysBeforeClicks order(GTK_WIDGET(view));   // connects to the view's key and button events
//   order.seen(1);                              // the page received one more key event
//   order.new_page();                           // another page: it owes no keys
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <deque>

namespace platform {

class KeysBeforeClicks {
 public:
  static constexpr std::chrono::milliseconds kQuiet{1000};

  explicit KeysBeforeClicks(GtkWidget* view);
  ~KeysBeforeClicks();
  KeysBeforeClicks(const KeysBeforeClicks&) = delete;
  KeysBeforeClicks& operator=(const KeysBeforeClicks&) = delete;

  // The page received `count` more of the key events handed to the view.
  void seen(long count);
  // The view shows another page, which owes none of the keys handed to the one before.
  void new_page();

 private:
  enum class Drain { in_order, all };
  static gboolean on_event(GtkWidget* view, GdkEvent* event, gpointer self);
  static gboolean on_deadline(gpointer self);
  // Hands the held events to the view in the order they came: each button once the page has
  // reported the keys before it (in_order), or all of them now (all).
  void drain(Drain how);
  // (Re)starts the wait for a quiet page while anything is held; stops it when nothing is.
  void wait_quiet();

  GtkWidget* view_;
  long owed_ = 0;               // key events handed to the view that the page has not reported yet
  std::deque<GdkEvent*> held_;  // buttons, and the keys typed behind them
  guint deadline_ = 0;
  bool replaying_ = false;
};

}  // namespace platform
