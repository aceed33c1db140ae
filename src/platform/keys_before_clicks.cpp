#include "platform/keys_before_clicks.h"

#include <cstddef>
#include <memory>
#include <utility>

namespace platform {
namespace {

// The event GDK is handing to GTK now, if any: a key that is input reaches the view as this very
// event. The key WebKit hands back to GTK itself, once the page left it unused, is another copy.
GdkEvent* from_gdk = nullptr;

void dispatch(GdkEvent* event, gpointer) {
  GdkEvent* outer = std::exchange(from_gdk, event);
  gtk_main_do_event(event);
  from_gdk = outer;
}

bool is_key(const GdkEvent* event) {
  return event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE;
}

bool is_button(const GdkEvent* event) {
  switch (event->type) {
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
      return true;
    default:
      return false;
  }
}

bool is_multiple_press(const GdkEvent* event) {
  return event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS;
}

// GDK follows the press that completes a double or triple click with a press of that kind, and
// WebKit hands the page only the second of the two: it drops a press when GDK has that one next.
bool webkit_drops(const GdkEvent* event) {
  if (event->type != GDK_BUTTON_PRESS) return false;
  const std::unique_ptr<GdkEvent, decltype(&gdk_event_free)> next(gdk_event_peek(), gdk_event_free);
  return next && is_multiple_press(next.get());
}

constexpr std::size_t index(KeysBeforeClicks::Input kind) { return static_cast<std::size_t>(kind); }

}  // namespace

KeysBeforeClicks::KeysBeforeClicks(GtkWidget* view) : view_(view) {
  // GTK's own handler of GDK's events stays, run from one that notes which event GDK hands it.
  static const bool noting = (gdk_event_handler_set(dispatch, nullptr, nullptr), true);
  (void)noting;
  // Connected before WebKit's own handlers run (they are the class handlers), so every event is
  // seen before WebKit sends it on.
  for (const char* signal : {"key-press-event", "key-release-event", "button-press-event",
                             "button-release-event", "motion-notify-event"})
    g_signal_connect(view_, signal, G_CALLBACK(on_event), this);
}

KeysBeforeClicks::~KeysBeforeClicks() {
  if (deadline_ != 0) g_source_remove(deadline_);
  g_signal_handlers_disconnect_by_data(view_, this);
  for (GdkEvent* event : held_) gdk_event_free(event);
}

gboolean KeysBeforeClicks::on_event(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* self = static_cast<KeysBeforeClicks*>(data);
  if (self->replaying_) return FALSE;
  // A key WebKit hands back to GTK after the page left it unused: no new input.
  if (is_key(event) && event != from_gdk) return FALSE;
  if (self->held_.empty() && self->may_pass(event)) {
    self->count(event);
    return FALSE;
  }
  // Behind a held event everything waits: a key typed after a click goes where the click put the
  // focus, and the pointer moves on only after the click.
  self->held_.push_back(gdk_event_copy(event));
  if (self->deadline_ == 0) self->wait_quiet();
  return TRUE;
}

bool KeysBeforeClicks::may_pass(const GdkEvent* event) const {
  if (is_key(event)) return owed_[index(Input::button)] <= 0;
  if (is_button(event)) return owed_[index(Input::key)] <= 0;
  return true;
}

void KeysBeforeClicks::count(const GdkEvent* event) {
  if (is_key(event)) owed_[index(Input::key)] += 1;
  if (is_button(event) && !webkit_drops(event)) owed_[index(Input::button)] += 1;
}

void KeysBeforeClicks::wait_quiet() {
  if (deadline_ != 0) g_source_remove(deadline_);
  deadline_ =
      held_.empty() ? 0 : g_timeout_add(static_cast<guint>(kQuiet.count()), on_deadline, this);
}

gboolean KeysBeforeClicks::on_deadline(gpointer data) {
  auto* self = static_cast<KeysBeforeClicks*>(data);
  self->deadline_ = 0;
  // The page has reported nothing for a while: whatever it has not reported it never will, so
  // nothing is owed any more. The held events go on in order, and one behind events of the other
  // kind handed over now waits for those.
  self->owed_ = {};
  self->drain(Drain::in_order);
  self->wait_quiet();
  return G_SOURCE_REMOVE;
}

void KeysBeforeClicks::seen(Input kind) {
  long& owed = owed_[index(kind)];
  owed = owed > 0 ? owed - 1 : 0;
  drain(Drain::in_order);
  // The wait is for a page that stopped reporting, not for a long burst of typing it is still
  // working through: each event it reports starts the wait again.
  wait_quiet();
}

void KeysBeforeClicks::page_gone() {
  owed_ = {};
  drain(Drain::all);
  wait_quiet();
}

void KeysBeforeClicks::drain(Drain how) {
  while (!held_.empty()) {
    GdkEvent* event = held_.front();
    if (how == Drain::in_order && !may_pass(event)) return;
    held_.pop_front();
    // A press GDK followed with its double-click press: handed over live, WebKit dropped it (it
    // looks for that press in GDK's queue, where it no longer is), so it is left out here too.
    if (event->type == GDK_BUTTON_PRESS && !held_.empty() && is_multiple_press(held_.front())) {
      gdk_event_free(event);
      continue;
    }
    count(event);
    replaying_ = true;
    gtk_widget_event(view_, event);
    replaying_ = false;
    gdk_event_free(event);
  }
}

}  // namespace platform
