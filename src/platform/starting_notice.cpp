#include "platform/starting_notice.h"

#include <pango/pangocairo.h>

#include <string_view>

namespace platform {
namespace {

constexpr const char* kDataKey = "quillspan-starting-notice";
constexpr std::string_view kStarting = "Quillspan is starting…";
constexpr std::string_view kWaiting = "The window takes clicks and keys once the page shows.";

struct Palette {
  double background[3];
  double text[3];
  double muted[3];
};

// The page's own colours (app.css), light or dark as the desktop asks, so the notice gives way
// to a page of the same look.
constexpr Palette kLight{{0xf5 / 255.0, 0xf7 / 255.0, 0xf8 / 255.0},
                         {0x17 / 255.0, 0x26 / 255.0, 0x2a / 255.0},
                         {0x5d / 255.0, 0x6f / 255.0, 0x74 / 255.0}};
constexpr Palette kDark{{0x0f / 255.0, 0x17 / 255.0, 0x19 / 255.0},
                        {0xe4 / 255.0, 0xee / 255.0, 0xf0 / 255.0},
                        {0x93 / 255.0, 0xa7 / 255.0, 0xac / 255.0}};

bool prefers_dark() {
  gboolean dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
               "gtk-theme-name", &theme, nullptr);
  const std::string_view name = theme != nullptr ? theme : "";
  const bool result = dark || name.ends_with("-dark") || name.ends_with(":dark");
  g_free(theme);
  return result;
}

bool is_press(const GdkEvent* event) {
  return event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS ||
         event->type == GDK_3BUTTON_PRESS;
}

// Draws `text` centred across `width`, its top at `y`; returns its height.
int draw_line(GtkWidget* view, cairo_t* cr, std::string_view text, const char* font, int width,
              int y, const double (&colour)[3]) {
  PangoLayout* layout = gtk_widget_create_pango_layout(view, nullptr);
  PangoFontDescription* description = pango_font_description_from_string(font);
  pango_layout_set_font_description(layout, description);
  pango_font_description_free(description);
  pango_layout_set_text(layout, text.data(), int(text.size()));
  // Centred in the view, with a margin on either side where it wraps.
  const int margin = width > 80 ? 40 : 0;
  pango_layout_set_width(layout, (width - 2 * margin) * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
  pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  int h = 0;
  pango_layout_get_pixel_size(layout, nullptr, &h);
  cairo_set_source_rgb(cr, colour[0], colour[1], colour[2]);
  cairo_move_to(cr, margin, y);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  return h;
}

}  // namespace

StartingNotice::StartingNotice(GtkWidget* view) : view_(view) {
  g_object_set_data(G_OBJECT(view_), kDataKey, this);
  // After WebKit has drawn whatever it has (nothing, or the page's frame before its scripts
  // ran), so the notice is on top.
  g_signal_connect_after(view_, "draw", G_CALLBACK(on_draw), this);
  for (const char* signal : {"button-press-event", "button-release-event", "key-press-event",
                             "key-release-event"})
    g_signal_connect(view_, signal, G_CALLBACK(on_input), this);
}

StartingNotice::~StartingNotice() {
  g_signal_handlers_disconnect_by_data(view_, this);
  if (g_object_get_data(G_OBJECT(view_), kDataKey) == this)
    g_object_set_data(G_OBJECT(view_), kDataKey, nullptr);
}

void StartingNotice::ready() {
  if (ready_) return;
  ready_ = true;
  gtk_widget_queue_draw(view_);
}

std::string StartingNotice::text() const {
  std::string out(kStarting);
  out += '\n';
  if (refused_.empty()) {
    out += kWaiting;
  } else if (refused_ == "click") {
    out += "Your click was not used: the page cannot take it yet. Click again once the page "
           "shows.";
  } else {
    out += "What you typed was not used: the page cannot take it yet. Type again once the page "
           "shows.";
  }
  return out;
}

std::string StartingNotice::shown_on(GtkWidget* view) {
  const auto* notice =
      static_cast<const StartingNotice*>(g_object_get_data(G_OBJECT(view), kDataKey));
  return notice != nullptr && notice->showing() ? notice->text() : std::string();
}

gboolean StartingNotice::on_draw(GtkWidget* view, cairo_t* cr, gpointer data) {
  auto* self = static_cast<StartingNotice*>(data);
  if (self->ready_) return FALSE;
  const Palette& p = prefers_dark() ? kDark : kLight;
  const int width = gtk_widget_get_allocated_width(view);
  const int height = gtk_widget_get_allocated_height(view);
  cairo_save(cr);
  cairo_set_source_rgb(cr, p.background[0], p.background[1], p.background[2]);
  cairo_paint(cr);
  const std::string text = self->text();
  const std::size_t split = text.find('\n');
  const int top = height / 2 - 40;
  const int first =
      draw_line(view, cr, std::string_view(text).substr(0, split), "Sans Bold 17px", width, top, p.text);
  draw_line(view, cr, std::string_view(text).substr(split + 1), "Sans 14px", width,
            top + first + 10, self->refused_.empty() ? p.muted : p.text);
  cairo_restore(cr);
  return FALSE;
}

gboolean StartingNotice::on_input(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* self = static_cast<StartingNotice*>(data);
  const bool key = event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE;
  if (key) {
    const guint16 code = event->key.hardware_keycode;
    if (event->type == GDK_KEY_RELEASE) return self->keys_down_.erase(code) > 0;
    // A key held down from before the page was ready goes on repeating after it: those repeats
    // are the keystroke the notice said was not used, so they are dropped too until the key is
    // released, and the next press is the person's own.
    if (self->ready_) return self->keys_down_.contains(code) ? TRUE : FALSE;
    self->keys_down_.insert(code);
    if (self->refused_ != "click") self->refused_ = "key";
  } else {
    const unsigned bit = event->button.button < 32 ? 1u << event->button.button : 0;
    if (event->type == GDK_BUTTON_RELEASE) {
      if ((self->buttons_down_ & bit) == 0) return FALSE;
      self->buttons_down_ &= ~bit;
      return TRUE;
    }
    if (self->ready_ || !is_press(event)) return FALSE;
    self->buttons_down_ |= bit;
    self->refused_ = "click";
  }
  gtk_widget_queue_draw(self->view_);
  return TRUE;
}

}  // namespace platform
