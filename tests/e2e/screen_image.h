// What the window shows on the display, read back from the display's own image of it (not from
// the page), so a check holds whichever renderer draws the terminal: whether a glyph was drawn in
// a cell, and whether two looks at the window saw the same picture.
//
//   ScreenImage image(window);
//   const std::string inked = image.inked_cells(grid, row);   // "#####    " for "hello    "
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace e2e {

// The terminal's screen element in the web view (CSS pixels, which are the view's pixels at
// scale 1) and its grid.
struct TerminalGrid {
  double left = 0, top = 0, width = 0, height = 0;
  int cols = 0, rows = 0;
};

// The script that reads a TerminalGrid from the page (`P` being the page's view).
inline const std::string kGridScript =
    "const r = document.querySelector('#terminal .xterm-screen').getBoundingClientRect();\n"
    "return { left: r.left, top: r.top, width: r.width, height: r.height,"
    " cols: P.terminal.term.cols, rows: P.terminal.term.rows };";

class ScreenImage {
 public:
  // The pixels of the window's web view as the display shows them now.
  explicit ScreenImage(GtkWindow* window) {
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
    int x = 0, y = 0;
    if (view == nullptr ||
        !gtk_widget_translate_coordinates(view, GTK_WIDGET(window), 0, 0, &x, &y)) {
      return;
    }
    pixbuf_ = gdk_pixbuf_get_from_window(gtk_widget_get_window(GTK_WIDGET(window)), x, y,
                                         gtk_widget_get_allocated_width(view),
                                         gtk_widget_get_allocated_height(view));
  }
  ~ScreenImage() {
    if (pixbuf_ != nullptr) g_object_unref(pixbuf_);
  }
  ScreenImage(const ScreenImage&) = delete;
  ScreenImage& operator=(const ScreenImage&) = delete;

  bool ok() const { return pixbuf_ != nullptr; }

  // The pixels of the grid's cells, row after row, for comparing two images.
  std::string cells(const TerminalGrid& grid) const {
    std::string out;
    if (pixbuf_ == nullptr) return out;
    const int w = gdk_pixbuf_get_width(pixbuf_), h = gdk_pixbuf_get_height(pixbuf_);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf_);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf_);
    const int x0 = std::max(0, int(grid.left)), x1 = std::min(w, int(grid.left + grid.width));
    const int y0 = std::max(0, int(grid.top)), y1 = std::min(h, int(grid.top + grid.height));
    const auto* data = reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(pixbuf_));
    for (int y = y0; y < y1 && x0 < x1; ++y)
      out.append(data + y * stride + x0 * channels, std::size_t((x1 - x0) * channels));
    return out;
  }

  // One character per cell of the grid's row `row`: '#' where a glyph is drawn (a pixel clearly
  // lighter than the dark background, a pixel's margin inside the cell), ' ' where not.
  std::string inked_cells(const TerminalGrid& grid, int row) const {
    std::string out;
    if (pixbuf_ == nullptr || grid.cols <= 0 || grid.rows <= 0) return out;
    const double cw = grid.width / grid.cols, ch = grid.height / grid.rows;
    for (int c = 0; c < grid.cols; ++c) {
      const int x0 = int(grid.left + c * cw) + 1, x1 = int(grid.left + (c + 1) * cw) - 1;
      const int y0 = int(grid.top + row * ch) + 1, y1 = int(grid.top + (row + 1) * ch) - 1;
      out.push_back(lit(x0, y0, x1, y1) ? '#' : ' ');
    }
    return out;
  }

  // The same pattern for a line of text: '#' for each cell holding a visible character.
  static std::string ink_of(std::string_view text, int cols) {
    std::string out(std::size_t(cols), ' ');
    for (std::size_t i = 0; i < text.size() && i < out.size(); ++i)
      if (text[i] != ' ') out[i] = '#';
    return out;
  }

 private:
  bool lit(int x0, int y0, int x1, int y1) const {
    const int w = gdk_pixbuf_get_width(pixbuf_), h = gdk_pixbuf_get_height(pixbuf_);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf_);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf_);
    const std::uint8_t* data = gdk_pixbuf_read_pixels(pixbuf_);
    for (int y = std::max(0, y0); y < std::min(h, y1); ++y) {
      for (int x = std::max(0, x0); x < std::min(w, x1); ++x) {
        const std::uint8_t* p = data + y * stride + x * channels;
        if (p[0] > 96 || p[1] > 96 || p[2] > 96) return true;
      }
    }
    return false;
  }

  GdkPixbuf* pixbuf_ = nullptr;
};

}  // namespace e2e
