// What a window says over its web view until the page in it can take input. On a busy machine
// the web engine can take many seconds to start and load the page: the window stayed blank, or
// showed the page's frame before its controls worked, and clicks made then did nothing. Until
// the page reports that it is ready (its script posts to kReadyHandlerName once its controls
// have their handlers), the view is covered by a sentence saying that Quillspan is starting, and
// a click or key made meanwhile is not passed on: the sentence then says so, so nothing is lost
// silently (handing it on later could land it on whatever the page has put under the pointer
// by then). A key held down across that moment is not passed on until it is released: its
// repeats are the keystroke that was said not to be used.
//
// The notice is drawn over the view rather than being a widget of its own, so the window keeps
// the view as its only child. It takes the view's input before any other handler connected
// after it; it comes once per view: after the first page is ready it never shows again.
//
//   StartingNotice notice(GTK_WIDGET(view));   // before other input handlers of the view
//   notice.ready();                            // the page reported that it takes input
#pragma once

#include <gtk/gtk.h>

#include <set>
#include <string>

namespace platform {

// The script message a page posts once it can take input.
inline constexpr const char* kReadyHandlerName = "quillspanReady";

class StartingNotice {
 public:
  explicit StartingNotice(GtkWidget* view);
  ~StartingNotice();
  StartingNotice(const StartingNotice&) = delete;
  StartingNotice& operator=(const StartingNotice&) = delete;

  // The page takes input: the notice goes for good.
  void ready();
  bool showing() const { return !ready_; }

  // What the notice over `view` says now, its lines joined by "\n"; empty once it is gone (or
  // for a view without one).
  static std::string shown_on(GtkWidget* view);

 private:
  static gboolean on_draw(GtkWidget* view, cairo_t* cr, gpointer self);
  static gboolean on_input(GtkWidget* view, GdkEvent* event, gpointer self);
  std::string text() const;

  GtkWidget* view_;
  bool ready_ = false;
  // What was made before the page was ready ("click" or "key"), not passed on; empty for none.
  std::string refused_;
  // Buttons and keys pressed before the page was ready: their releases are not passed on either,
  // nor a held key's repeats after the page is ready.
  unsigned buttons_down_ = 0;
  std::set<guint16> keys_down_;
};

}  // namespace platform
