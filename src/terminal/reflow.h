// The lines of a terminal's normal screen and of the rows above it, laid out again when its size
// changes as the page's terminal (xterm.js) lays them out: a line the terminal wrapped at its
// right margin is wrapped again at the new width, narrower or wider, lines that no longer fit go
// into the rows above the screen and come back from there when there is room again, and the
// line the cursor is on keeps its cells where they are (a shell draws it again itself).
//
//   reflow::Buffer buffer;            // rows above the screen, then the screen's rows
//   buffer.lines = ...; buffer.ybase = above; buffer.y = row; buffer.x = col;
//   buffer.resize(new_cols, new_rows);
//   // lines[0, ybase) are above the screen, lines[ybase, ybase + new_rows) its rows
//
// Internal to the screen.
#pragma once

#include <vterm.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace terminal::reflow {

// libvterm's marker for the right half of a wide character.
inline constexpr std::uint32_t kRightHalf = static_cast<std::uint32_t>(-1);

struct Cell {
  VTermScreenCell cell{};  // as libvterm reports it (chars, width, pen)
  std::uint32_t source = 0;
  std::uint32_t glyph = 0;
};

struct Line {
  std::vector<Cell> cells;
  bool wrapped = false;     // continues the line above: the terminal wrapped it there
  // The screen's own per-row flags, carried along; a row a narrower width adds starts with its
  // mark set, as continuing the row above.
  std::uint8_t mark = 0;
  std::uint8_t flags = 0;
};

using LinePtr = std::shared_ptr<Line>;

struct Buffer {
  std::vector<LinePtr> lines;
  int ybase = 0;  // lines above the screen
  int x = 0, y = 0;  // the cursor, on the screen (x == cols: waiting to wrap)
  int saved_x = 0, saved_y = 0;
  int cols = 0, rows = 0;
  std::size_t scrollback = 1000;  // lines kept above the screen at most
  Cell blank;  // an erased cell with the default pen

  // Changes the size to new_cols x new_rows; lines.size() must be ybase + rows before.
  void resize(int new_cols, int new_rows);

 private:
  void reflow_larger(int new_cols, int new_rows);
  void reflow_smaller(int new_cols, int new_rows);
  std::size_t max_length() const { return static_cast<std::size_t>(rows) + scrollback; }
  LinePtr blank_line(int cols, bool wrapped) const;
  std::size_t max_length_ = 0;
};

}  // namespace terminal::reflow
