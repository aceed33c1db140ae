#include "terminal/reflow.h"

#include <algorithm>

namespace terminal::reflow {
namespace {

bool has_content(const Line& line, int col) {
  if (col < 0 || col >= static_cast<int>(line.cells.size())) return false;
  const auto c = line.cells[static_cast<std::size_t>(col)].cell.chars[0];
  return c != 0 && c != kRightHalf;
}

// The columns the cell takes: 2 for a wide character, 0 for its right half, else 1.
int width_at(const Line& line, int col) {
  if (col < 0 || col >= static_cast<int>(line.cells.size())) return 1;
  const auto& cell = line.cells[static_cast<std::size_t>(col)].cell;
  if (cell.chars[0] == kRightHalf) return 0;
  return cell.width == 2 ? 2 : 1;
}

// Up to the end of the last cell that holds a character (a written blank counts, an erased cell
// does not).
int trimmed_length(const Line& line) {
  for (int i = static_cast<int>(line.cells.size()) - 1; i >= 0; --i)
    if (has_content(line, i)) return i + std::max(width_at(line, i), 1);
  return 0;
}

// How many cells of line `i` of a wrapped line belong to it: all but the last row are full, but
// for an erased last cell left where a wide character did not fit and went on to the next row.
int wrapped_length(const std::vector<Line*>& lines, std::size_t i, int cols) {
  if (i + 1 == lines.size()) return trimmed_length(*lines[i]);
  const bool ends_in_null = !has_content(*lines[i], cols - 1) && width_at(*lines[i], cols - 1) == 1;
  const bool next_starts_wide = width_at(*lines[i + 1], 0) == 2;
  return ends_in_null && next_starts_wide ? cols - 1 : cols;
}

void copy_cells(Line& dest, const Line& src, int src_col, int dest_col, int n, bool backwards) {
  const auto at = [](int c) { return static_cast<std::size_t>(c); };
  if (n <= 0) return;
  if (dest.cells.size() < at(dest_col + n)) return;
  if (src.cells.size() < at(src_col + n)) return;
  if (backwards) {
    for (int k = n - 1; k >= 0; --k) dest.cells[at(dest_col + k)] = src.cells[at(src_col + k)];
  } else {
    for (int k = 0; k < n; ++k) dest.cells[at(dest_col + k)] = src.cells[at(src_col + k)];
  }
}

void set_cell(Line& line, int col, const Cell& cell) {
  if (col >= 0 && col < static_cast<int>(line.cells.size()))
    line.cells[static_cast<std::size_t>(col)] = cell;
}

// Erases [start, end); a wide character cut by either end goes whole.
void replace_cells(Line& line, int start, int end, const Cell& blank) {
  const int length = static_cast<int>(line.cells.size());
  if (start > 0 && width_at(line, start - 1) == 2) set_cell(line, start - 1, blank);
  if (end < length && end > 0 && width_at(line, end - 1) == 2) set_cell(line, end, blank);
  for (; start < end && start < length; ++start) set_cell(line, start, blank);
}

void fit(Line& line, int cols, const Cell& blank) {
  line.cells.resize(static_cast<std::size_t>(cols), blank);
}

// The lengths of the rows a wrapped line takes at `new_cols`: full rows, but one column short
// where a wide character would be cut at the margin and goes on to the next row, and the rest.
std::vector<int> new_line_lengths(const std::vector<Line*>& lines, int old_cols, int new_cols) {
  std::vector<int> lengths;
  int needed = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) needed += wrapped_length(lines, i, old_cols);
  int src_col = 0;
  std::size_t src_line = 0;
  int available = 0;
  while (available < needed) {
    if (needed - available < new_cols) {
      lengths.push_back(needed - available);
      break;
    }
    src_col += new_cols;
    const int old_length = wrapped_length(lines, src_line, old_cols);
    if (src_col > old_length) {
      src_col -= old_length;
      ++src_line;
      if (src_line >= lines.size()) src_line = lines.size() - 1;
    }
    const bool ends_wide = width_at(*lines[src_line], src_col - 1) == 2;
    if (ends_wide) --src_col;
    const int length = ends_wide ? new_cols - 1 : new_cols;
    lengths.push_back(length);
    available += length;
  }
  return lengths;
}

}  // namespace

LinePtr Buffer::blank_line(int width, bool wrapped) const {
  auto line = std::make_shared<Line>();
  line->cells.assign(static_cast<std::size_t>(width), blank);
  line->wrapped = wrapped;
  line->mark = wrapped ? 1 : 0;
  return line;
}

void Buffer::resize(int new_cols, int new_rows) {
  if (max_length_ == 0) max_length_ = max_length();
  const std::size_t new_max = static_cast<std::size_t>(new_rows) + scrollback;
  if (new_max > max_length_) max_length_ = new_max;

  if (!lines.empty()) {
    if (cols < new_cols)
      for (auto& line : lines) fit(*line, new_cols, blank);

    int add_to_y = 0;
    if (rows < new_rows) {
      for (int r = rows; r < new_rows; ++r) {
        if (static_cast<int>(lines.size()) >= new_rows + ybase) continue;
        if (ybase > 0 && static_cast<int>(lines.size()) <= ybase + y + add_to_y + 1) {
          // Nothing below the cursor: a row comes back from above the screen.
          --ybase;
          ++add_to_y;
        } else {
          lines.push_back(blank_line(new_cols, false));
        }
      }
    } else {
      for (int r = rows; r > new_rows; --r) {
        if (static_cast<int>(lines.size()) <= new_rows + ybase) continue;
        if (static_cast<int>(lines.size()) > ybase + y + 1)
          lines.pop_back();  // a row below the cursor
        else
          ++ybase;  // the cursor's row is the last: the top row goes above the screen
      }
    }

    if (new_max < max_length_) {
      const std::ptrdiff_t trim = static_cast<std::ptrdiff_t>(lines.size()) -
                                  static_cast<std::ptrdiff_t>(new_max);
      if (trim > 0) {
        lines.erase(lines.begin(), lines.begin() + trim);
        ybase = std::max(ybase - static_cast<int>(trim), 0);
        saved_y = std::max(saved_y - static_cast<int>(trim), 0);
      }
      max_length_ = new_max;
    }

    x = std::min(x, new_cols - 1);
    y = std::min(y, new_rows - 1);
    y += add_to_y;
    saved_x = std::min(saved_x, new_cols - 1);
  }

  if (new_cols > cols) {
    reflow_larger(new_cols, new_rows);
  } else if (new_cols < cols) {
    reflow_smaller(new_cols, new_rows);
    for (auto& line : lines) fit(*line, new_cols, blank);
  }
  cols = new_cols;
  rows = new_rows;
  // Every row of the screen exists, whatever the steps above left.
  while (static_cast<int>(lines.size()) < ybase + rows) lines.push_back(blank_line(cols, false));
  y = std::clamp(y, 0, rows - 1);
  x = std::clamp(x, 0, cols - 1);
}

void Buffer::reflow_larger(int new_cols, int new_rows) {
  // The rows each wrapped line no longer needs, as [first, count) pairs.
  std::vector<std::pair<std::size_t, int>> to_remove;
  const int cursor_line = ybase + y;
  for (std::size_t first = 0; first + 1 < lines.size(); ++first) {
    std::size_t i = first + 1;
    if (!lines[i]->wrapped) continue;
    std::vector<Line*> wrapped{lines[first].get()};
    while (i < lines.size() && lines[i]->wrapped) wrapped.push_back(lines[i++].get());
    // The cursor's line is left to the program that draws it.
    if (cursor_line >= static_cast<int>(first) && cursor_line < static_cast<int>(i)) {
      first += wrapped.size() - 1;
      continue;
    }
    std::size_t dest_line = 0;
    int dest_col = wrapped_length(wrapped, dest_line, cols);
    std::size_t src_line = 1;
    int src_col = 0;
    while (src_line < wrapped.size()) {
      const int src_length = wrapped_length(wrapped, src_line, cols);
      const int n = std::min(src_length - src_col, new_cols - dest_col);
      copy_cells(*wrapped[dest_line], *wrapped[src_line], src_col, dest_col, n, false);
      dest_col += n;
      if (dest_col == new_cols) {
        ++dest_line;
        dest_col = 0;
      }
      src_col += n;
      if (src_col == src_length) {
        ++src_line;
        src_col = 0;
      }
      // A wide character in the last column does not fit there: it goes on to the next row.
      if (dest_col == 0 && dest_line != 0 && width_at(*wrapped[dest_line - 1], new_cols - 1) == 2) {
        copy_cells(*wrapped[dest_line], *wrapped[dest_line - 1], new_cols - 1, dest_col++, 1,
                   false);
        set_cell(*wrapped[dest_line - 1], new_cols - 1, blank);
      }
    }
    replace_cells(*wrapped[dest_line], dest_col, new_cols, blank);
    // Rows at the end left without a character go.
    int count = 0;
    for (std::size_t k = wrapped.size() - 1; k > 0; --k) {
      if (k > dest_line || trimmed_length(*wrapped[k]) == 0)
        ++count;
      else
        break;
    }
    if (count > 0) to_remove.emplace_back(first + wrapped.size() - static_cast<std::size_t>(count), count);
    first += wrapped.size() - 1;
  }
  if (to_remove.empty()) return;

  std::vector<LinePtr> kept;
  kept.reserve(lines.size());
  int removed = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (next < to_remove.size() && to_remove[next].first == i) {
      i += static_cast<std::size_t>(to_remove[next].second) - 1;
      removed += to_remove[next].second;
      ++next;
      continue;
    }
    kept.push_back(std::move(lines[i]));
  }
  lines = std::move(kept);

  // The rows removed are made up from above the screen, or from below when there is nothing
  // above.
  for (int k = 0; k < removed; ++k) {
    if (ybase == 0) {
      if (y > 0) --y;
      if (static_cast<int>(lines.size()) < new_rows) lines.push_back(blank_line(new_cols, false));
    } else {
      --ybase;
    }
  }
  saved_y = std::max(saved_y - removed, 0);
}

void Buffer::reflow_smaller(int new_cols, int new_rows) {
  struct Insert {
    std::size_t start;
    std::vector<LinePtr> lines;
  };
  std::vector<Insert> inserts;
  std::size_t count_to_insert = 0;
  // The buffer's length: a row below the cursor that a line laid out on more rows drops (see
  // below) stays in `lines` past it. The page's terminal keeps its lines in a ring whose pop
  // leaves the line in place and whose reads are not bounded by its length, so a dropped row
  // above the lines laid out so far is still read, and laid out, as the walk up reaches it: the
  // rows it adds are put in, its own first row is not.
  std::size_t length = lines.size();
  for (int at = static_cast<int>(lines.size()) - 1; at >= 0; --at) {
    Line* next = lines[static_cast<std::size_t>(at)].get();
    if (!next->wrapped && trimmed_length(*next) <= new_cols) continue;
    std::vector<Line*> wrapped{next};
    while (next->wrapped && at > 0) {
      next = lines[static_cast<std::size_t>(--at)].get();
      wrapped.insert(wrapped.begin(), next);
    }
    const int cursor_line = ybase + y;
    if (cursor_line >= at && cursor_line < at + static_cast<int>(wrapped.size())) continue;

    const int last_length = trimmed_length(*wrapped.back());
    const std::vector<int> lengths = new_line_lengths(wrapped, cols, new_cols);
    const int to_add = static_cast<int>(lengths.size()) - static_cast<int>(wrapped.size());
    int trimmed = 0;
    if (ybase == 0 && y != static_cast<int>(length) - 1)
      trimmed = std::max(0, y - static_cast<int>(max_length_) + to_add);
    else
      trimmed = std::max(0, static_cast<int>(length) - static_cast<int>(max_length_) + to_add);

    std::vector<LinePtr> added;
    for (int k = 0; k < to_add; ++k) added.push_back(blank_line(new_cols, true));
    if (!added.empty()) {
      inserts.push_back({static_cast<std::size_t>(at) + wrapped.size() + count_to_insert, added});
      count_to_insert += added.size();
    }
    const std::size_t original = wrapped.size();
    for (auto& line : added) wrapped.push_back(line.get());

    // The cells move to their new places from the end backwards, so that none is overwritten
    // before it has moved.
    int dest_line = static_cast<int>(lengths.size()) - 1;
    int dest_col = dest_line >= 0 ? lengths[static_cast<std::size_t>(dest_line)] : 0;
    if (dest_col == 0 && dest_line > 0) {
      --dest_line;
      dest_col = lengths[static_cast<std::size_t>(dest_line)];
    }
    int src_line = static_cast<int>(original) - 1;
    int src_col = last_length;
    while (src_line >= 0 && dest_line >= 0) {
      const int n = std::min(src_col, dest_col);
      copy_cells(*wrapped[static_cast<std::size_t>(dest_line)],
                 *wrapped[static_cast<std::size_t>(src_line)], src_col - n, dest_col - n, n, true);
      dest_col -= n;
      if (dest_col == 0) {
        --dest_line;
        if (dest_line >= 0) dest_col = lengths[static_cast<std::size_t>(dest_line)];
      }
      src_col -= n;
      if (src_col == 0) {
        --src_line;
        src_col = wrapped_length(wrapped, static_cast<std::size_t>(std::max(src_line, 0)), cols);
      }
    }
    // A row left one column short (its wide character went on) ends in an erased cell.
    for (std::size_t i = 0; i < wrapped.size() && i < lengths.size(); ++i)
      if (lengths[i] < new_cols) set_cell(*wrapped[i], lengths[i], blank);

    for (int k = to_add - trimmed; k > 0; --k) {
      if (ybase == 0) {
        if (y < new_rows - 1) {
          ++y;
          --length;
        } else {
          ++ybase;
        }
      } else if (ybase <
                 static_cast<int>(std::min(max_length_, length + count_to_insert)) - new_rows) {
        ++ybase;
      }
    }
    saved_y = std::min(saved_y + to_add, ybase + new_rows - 1);
  }
  lines.resize(length);
  if (inserts.empty()) return;

  // The new rows go in after the rows of the line they belong to, in one pass from the end.
  std::vector<LinePtr> original = std::move(lines);
  const std::size_t original_length = original.size();
  const std::size_t new_length = std::min(max_length_, original_length + count_to_insert);
  lines.assign(new_length, nullptr);
  std::ptrdiff_t original_at = static_cast<std::ptrdiff_t>(original_length) - 1;
  std::size_t next = 0;
  std::size_t inserted = 0;
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(new_length) - 1; i >= 0; --i) {
    if (next < inserts.size() &&
        static_cast<std::ptrdiff_t>(inserts[next].start) >
            original_at + static_cast<std::ptrdiff_t>(inserted)) {
      auto& add = inserts[next].lines;
      for (std::size_t k = add.size(); k-- > 0;) {
        if (i >= 0) lines[static_cast<std::size_t>(i)] = add[k];
        --i;
      }
      ++i;
      inserted += add.size();
      ++next;
    } else if (original_at >= 0) {
      lines[static_cast<std::size_t>(i)] = std::move(original[static_cast<std::size_t>(original_at--)]);
    }
  }
  for (auto& line : lines)
    if (!line) line = blank_line(new_cols, false);
}

}  // namespace terminal::reflow
