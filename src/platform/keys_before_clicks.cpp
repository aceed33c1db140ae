#include "platform/keys_before_clicks.h"

#include <algorithm>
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
constexpr std::size_t kKeys = index(KeysBeforeClicks::Input::key);
constexpr std::size_t kButtons = index(KeysBeforeClicks::Input::button);

// The probes run in a script world of their own, where nothing the page does to its own globals
// can keep them from answering.
constexpr const char* kProbeWorld = "quillspan-input-order";
// Answers as soon as the page has handled what came before it.
constexpr const char* kProbe = "return 0;";
// Answers once the page has drawn (and so sent every acknowledgement it held back for that) and
// handled what came before that.
constexpr const char* kProbeAfterDrawing =
    "return new Promise((done) => requestAnimationFrame(() => setTimeout(done)));";

}  // namespace

struct KeysBeforeClicks::Probe {
  KeysBeforeClicks* owner;
  unsigned page;
  Input queue;  // the queue the first held event waits for
  // handed_, taken_ and acknowledged_ when it was sent
  std::array<long, 2> handed;
  std::array<long, 2> taken;
  std::array<long, 2> acknowledged;
};

KeysBeforeClicks::KeysBeforeClicks(WebKitWebView* view)
    : view_(view), cancel_(g_cancellable_new()) {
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
  // The probes still out are answered as cancelled, and then never reach this object.
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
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
  self->probe();
  return TRUE;
}

bool KeysBeforeClicks::may_pass(const GdkEvent* event) const {
  if (is_key(event)) return taken_[kButtons] >= handed_[kButtons];
  if (is_button(event)) return taken_[kKeys] >= handed_[kKeys];
  return true;
}

void KeysBeforeClicks::count(const GdkEvent* event) {
  if (is_key(event)) handed_[kKeys] += 1;
  if (is_button(event) && !webkit_drops(event)) handed_[kButtons] += 1;
}

void KeysBeforeClicks::seen(Input kind) {
  // Events of a kind reach the page in the order they were handed over: one more report, one more
  // of them taken (never more than were handed over).
  const std::size_t k = index(kind);
  taken_[k] = std::min(handed_[k], taken_[k] + 1);
  drain(Drain::in_order);
  probe();
}

void KeysBeforeClicks::page_changed() {
  page_ += 1;
  probe_out_ = false;
  probe();
}

void KeysBeforeClicks::page_gone() {
  // A probe that was out is answered, if ever, by a process that has nothing of this page.
  page_ += 1;
  probe_out_ = false;
  taken_ = handed_;
  acknowledged_ = handed_;
  row_ = {};
  drain(Drain::all);
}

void KeysBeforeClicks::probe() {
  if (probe_out_ || held_.empty()) return;
  // The first held event is a key waiting for buttons or a button waiting for keys: motion that
  // follows a passing event passes with it.
  const Input queue = is_key(held_.front()) ? Input::button : Input::key;
  const char* script = kProbe;
  if (queue == Input::button) {
    if (row_.left <= 0 || row_.buttons != handed_[kButtons]) {
      // What the pointer's queue may still hold unacknowledged of what was handed over: each
      // button event not yet surely acknowledged, plain motion between and around them (WebKit
      // folds unsent motion into one), and the event sent, which may be motion too. Each answer
      // after a drawing shows one more of them acknowledged.
      const long owed = handed_[kButtons] - acknowledged_[kButtons];
      row_ = {handed_[kButtons], 2 * owed + 2};
    }
    script = kProbeAfterDrawing;
  }
  probe_out_ = true;
  webkit_web_view_call_async_javascript_function(
      view_, script, -1, nullptr, kProbeWorld, nullptr, cancel_, on_answer,
      new Probe{this, page_, queue, handed_, taken_, acknowledged_});
}

void KeysBeforeClicks::on_answer(GObject* view, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Probe> sent(static_cast<Probe*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  const bool drew = error == nullptr;
  if (error != nullptr) g_error_free(error);
  if (cancelled) return;  // its owner is gone
  // A failure (a page that went, no page process) still came after what was sent before it; only
  // the drawing it waited for is not sure to have happened.
  sent->owner->answered(*sent, drew);
}

void KeysBeforeClicks::answered(const Probe& sent, bool drew) {
  if (sent.page != page_) return;  // of a page that went; another probe is out for this one
  probe_out_ = false;
  // The page acknowledges an event to WebKit once it has handled it, before it handles what came
  // after: what it had taken when the probe went was acknowledged before the answer.
  for (const std::size_t k : {kKeys, kButtons})
    acknowledged_[k] = std::max(acknowledged_[k], sent.taken[k]);
  // So was the key WebKit had sent then: the one after the last acknowledged, if any was owed.
  acknowledged_[kKeys] =
      std::max(acknowledged_[kKeys], std::min(sent.handed[kKeys], sent.acknowledged[kKeys] + 1));
  // The pointer's queue carries motion too, so the event sent may have been motion: only a row of
  // answers after drawings, as long as its queue may be, shows every button acknowledged.
  if (sent.queue == Input::button && drew && row_.left > 0 && --row_.left == 0) {
    acknowledged_[kButtons] = std::max(acknowledged_[kButtons], row_.buttons);
  }
  for (const std::size_t k : {kKeys, kButtons}) taken_[k] = std::max(taken_[k], acknowledged_[k]);
  drain(Drain::in_order);
  probe();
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
    gtk_widget_event(GTK_WIDGET(view_), event);
    replaying_ = false;
    gdk_event_free(event);
  }
}

}  // namespace platform
