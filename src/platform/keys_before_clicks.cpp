#include "platform/keys_before_clicks.h"

namespace platform {

KeysBeforeClicks::KeysBeforeClicks(GtkWidget* view) : view_(view) {
  // Connected before WebKit's own handlers run (they are the class handlers), so every key is
  // counted before WebKit takes it and every button is seen before WebKit sends it on.
  g_signal_connect(view_, "key-press-event", G_CALLBACK(on_event), this);
  g_signal_connect(view_, "key-release-event", G_CALLBACK(on_event), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_event), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_event), this);
}

KeysBeforeClicks::~KeysBeforeClicks() {
  if (deadline_ != 0) g_source_remove(deadline_);
  g_signal_handlers_disconnect_by_data(view_, this);
  for (GdkEvent* event : held_) gdk_event_free(event);
}

namespace {

bool is_key(const GdkEvent* event) {
  return event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE;
}

}  // namespace

gboolean KeysBeforeClicks::on_event(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* self = static_cast<KeysBeforeClicks*>(data);
  if (self->replaying_) {
    if (is_key(event)) self->owed_ += 1;
    return FALSE;
  }
  // Behind a held button everything waits, keys too: a key typed after a click goes where the
  // click put the focus.
  if (self->held_.empty() && (is_key(event) || self->owed_ <= 0)) {
    if (is_key(event)) self->owed_ += 1;
    return FALSE;
  }
  self->held_.push_back(gdk_event_copy(event));
  if (self->deadline_ == 0) self->wait_quiet();
  return TRUE;
}

void KeysBeforeClicks::wait_quiet() {
  if (deadline_ != 0) g_source_remove(deadline_);
  deadline_ =
      held_.empty() ? 0 : g_timeout_add(static_cast<guint>(kQuiet.count()), on_deadline, this);
}

gboolean KeysBeforeClicks::on_deadline(gpointer data) {
  auto* self = static_cast<KeysBeforeClicks*>(data);
  self->deadline_ = 0;
  // The page has reported nothing for a while: whatever it has not reported (a key WebKit kept
  // for itself, such as part of a shortcut) it never will, so nothing is owed any more. The
  // held events go on in order, and a button behind keys replayed now waits for those.
  self->owed_ = 0;
  self->drain(Drain::in_order);
  self->wait_quiet();
  return G_SOURCE_REMOVE;
}

void KeysBeforeClicks::seen(long count) {
  owed_ = owed_ > count ? owed_ - count : 0;
  drain(Drain::in_order);
  // The wait is for a page that stopped reporting, not for a long burst of typing it is still
  // working through: each key it reports starts the wait again.
  wait_quiet();
}

void KeysBeforeClicks::new_page() {
  drain(Drain::all);
  owed_ = 0;
  wait_quiet();
}

void KeysBeforeClicks::drain(Drain how) {
  while (!held_.empty()) {
    GdkEvent* event = held_.front();
    // A button waits for every key handed over before it.
    if (how == Drain::in_order && !is_key(event) && owed_ > 0) return;
    held_.pop_front();
    replaying_ = true;
    gtk_widget_event(view_, event);
    replaying_ = false;
    gdk_event_free(event);
  }
}

}  // namespace platform
