#include "assistant/context/context_drawn_lines.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "assistant/context/context_written_order.h"
#include "assistant/redaction/context_redaction.h"
#include "core/utf8.h"
#include "core/utf8_lossy.h"
#include "terminal/screen.h"

namespace terminal::context {

namespace {

using Cells = std::vector<char32_t, core::ZeroingAllocator<char32_t>>;
// For each cell or byte of a reading, the output byte its character came from.
using Source = std::uint32_t;
using Sources = std::vector<Source>;

constexpr char32_t kBlank = 0;             // a cell nothing was written to, or one erased
constexpr char32_t kRightHalf = 0x110000;  // the second cell of a wide character
// From here up: a character with the characters of no width joined to it, kept in the drawing's
// pool at the offset past this value (its length first).
constexpr char32_t kJoined = 0x120000;
constexpr Source kNoSource = std::numeric_limits<Source>::max();  // a blank cell
constexpr std::size_t npos = static_cast<std::size_t>(-1);
// The characters a cell of the screen emulator holds: one and at most five joined to it.
constexpr std::size_t kCellChars = 6;

// Text read from the output and, when `sourced`, the output byte each of its bytes came from
// (kept only where a redaction's masks have to be carried over to another reading). A reading
// that is only redacted (`filtered`) leaves out what the redaction's control filter removes, so
// that its redaction maps back onto it.
struct Reading {
  core::SecretString text;
  Sources from;
  bool sourced = false;
  bool filtered = false;
  // A piece ended, or a space was to be dropped, while the reading was still empty: read on
  // after another reading, it would have ended that one's piece or dropped its space.
  bool ended_empty = false;
  bool dropped_empty = false;

  void add(char32_t cp, std::size_t source) {
    if (filtered && context_redaction::removed_character(cp)) return;
    core::utf8::append_to(text, cp);
    if (sourced)
      while (from.size() < text.size()) from.push_back(static_cast<Source>(source));
  }
  void append(const Reading& other, std::size_t begin, std::size_t end) {
    text.append(std::string_view(other.text).substr(begin, end - begin));
    if (sourced)
      from.insert(from.end(), other.from.begin() + static_cast<std::ptrdiff_t>(begin),
                  other.from.begin() + static_cast<std::ptrdiff_t>(end));
  }
  // Ends a piece: a line feed, unless the reading is empty or already ends with one.
  void end_piece() {
    if (text.empty()) ended_empty = true;
    if (!text.empty() && text.back() != '\n') add(U'\n', kNoSource);
  }
  // Drops the space the reading ends with, if it does.
  void drop_space() {
    if (text.empty()) dropped_empty = true;
    if (text.empty() || text.back() != ' ') return;
    text.pop_back();
    if (sourced) from.pop_back();
  }
  void clear() {
    text.clear();
    from.clear();
    ended_empty = dropped_empty = false;
  }
  // Whether `next`, read on after this reading instead of alone, would read otherwise.
  bool changes(const Reading& next) const {
    if (text.empty()) return false;
    return (next.ended_empty && text.back() != '\n') || (next.dropped_empty && text.back() == ' ');
  }
};

// The widths of the output's runs, looked up by output byte.
class Widths {
 public:
  explicit Widths(std::span<const WidthRun> runs) : runs_(runs) {}
  bool sized() const {
    return std::any_of(runs_.begin(), runs_.end(), [](const WidthRun& r) { return r.cols != 0; });
  }
  // The run of output byte `at`: the first whose end is past it, else the last.
  std::size_t run_at(std::size_t at) const {
    const auto it = std::upper_bound(runs_.begin(), runs_.end(), at,
                                     [](std::size_t a, const WidthRun& r) { return a < r.end; });
    const auto k = static_cast<std::size_t>(it - runs_.begin());
    return runs_.empty() ? 0 : std::min(k, runs_.size() - 1);
  }
  std::size_t cols(std::size_t run) const { return runs_.empty() ? 0 : runs_[run].cols; }
  // Where the run ends: npos for the last, which goes on past its end.
  std::size_t end(std::size_t run) const { return run + 1 < runs_.size() ? runs_[run].end : npos; }

 private:
  std::span<const WidthRun> runs_;
};

// One line being drawn: its cells (the rows of a wrapped line one after the other), with the
// output byte each came from when `from` is given, the cursor and, once known, the terminal's
// width. Every character written is also added, in the order written, to `written` when given,
// in pieces: a line feed ends a piece wherever the cursor moves back or away, but for the move a
// line editor makes at the margin (a space and a carriage return), whose pieces are joined.
class Drawing {
 public:
  // Drawn from output byte `start` at the widths `widths` gives, or without a width when null.
  Drawing(Cells& cells, Sources* from, const Widths* widths, std::size_t start,
          Reading* written = nullptr)
      : cells_(cells), from_(from), written_(written), widths_(widths) {
    cells_.clear();
    if (from_) from_->clear();
    if (widths_) {
      run_ = widths_->run_at(start);
      width_ = widths_->cols(run_);
      change_at_ = widths_->end(run_);
    }
  }

  bool failed() const { return failed_; }
  bool edited() const { return edited_ && !failed_; }
  bool away() const { return away_; }
  void fail() { failed_ = true; }

  // Output byte `at` is next: where a run of another width starts before it, the terminal's
  // width changed there.
  void reach(std::size_t at, std::size_t bytes_so_far) {
    while (at >= change_at_) {
      ++run_;
      change_at_ = widths_->end(run_);
      resize(widths_->cols(run_), bytes_so_far);
    }
  }

  // Work done beyond one step per byte, bounded so that no line costs more than a constant
  // times its length.
  bool spend(std::size_t cost, std::size_t bytes_so_far) {
    work_ += cost;
    if (work_ > 16 * bytes_so_far + 256) failed_ = true;
    return !failed_;
  }

  void write(char32_t cp, int width, std::size_t bytes_so_far, std::size_t source) {
    if (written_) written_->add(cp, source);
    if (away_) return;
    if (width == 0) return join(cp, bytes_so_far);
    if (width_ > 0 && width == 2 && !pending_ && column() == width_ - 1) {
      pos_ = (row() + 1) * width_;  // a wide character does not fit: it goes to the next row
    }
    pending_ = false;
    const std::size_t at = pos_;
    if (!put(at, cp, width, source, bytes_so_far)) return;
    joins_at_ = at;
    glyph_[0] = cp;
    glyph_length_ = 1;
    glyph_width_ = width;
    glyph_source_ = static_cast<Source>(source);
    last_space_ = cp == ' ' && width == 1 ? at : npos;
    pos_ = at + static_cast<std::size_t>(width);
    pending_ = width_ > 0 && pos_ % width_ == 0;
    if (width_ > 0) rows_ = std::max(rows_, (pos_ - 1) / width_ + 1);
  }

  // A carriage return. Where the width is not known, a space just written with more of the line
  // following is taken for a line editor's wrap: at the right margin, that is how it moves to
  // the next row. `after_space`: the byte before it was that space, which the written reading
  // then leaves out, so that the pieces of a line the wraps cut read joined.
  void carriage_return(bool more_follows, bool after_space) {
    if (more_follows && after_space && written_)
      written_->drop_space();
    else if (more_follows)
      piece_ends();
    if (away_) return;
    if (width_ == 0 && last_space_ != npos && last_space_ + 1 == pos_ && last_space_ >= 8 &&
        more_follows) {
      width_ = last_space_;  // the space started the second row
      pos_ = last_space_;
      rows_ = 2;
      pending_ = false;
      edited_ = true;
      joins_at_ = npos;
      return;
    }
    if (more_follows) edited_ = true;
    place(row(), 0);
  }

  // A line feed at output byte `source`, which the written reading keeps; where it ends in that
  // reading is added to `feeds`.
  void line_feed(std::size_t source) {
    if (!written_) return;
    written_->add(U'\n', source);
    feeds_.push_back(written_->text.size());
  }
  // Where each line feed of the line ends in the written reading.
  const std::vector<std::size_t>& feeds() const { return feeds_; }

  void backspace() {
    piece_ends();
    if (away_) return;
    edited_ = true;
    if (column() > 0)
      place(row(), column() - 1);
    else
      place(row(), 0);
  }

  // A tab: on to the next tab stop (every eight columns), or the last column when there is
  // none; in the last column with a wrap pending it does not move.
  void tab(std::size_t source) {
    if (written_) written_->add(U'\t', source);
    if (away_) return;
    room_ += 8;
    last_space_ = npos;
    if (width_ == 0) {
      pos_ = (pos_ / 8 + 1) * 8;
      joins_at_ = npos;
      return;
    }
    if (pending_) {
      joins_at_ = npos;
      return;
    }
    place(row(), std::min((column() / 8 + 1) * 8, width_ - 1));
  }

  // The cursor saved (ESC 7) and restored (ESC 8). What is drawn elsewhere in between (the
  // cursor addressed away from the line, as a prompt's clock in a corner of the screen is) is
  // not part of the line.
  void save() {
    if (away_) return fail();
    saved_ = true;
    saved_row_ = row();
    saved_column_ = column();
  }
  void restore() {
    piece_ends();
    if (!saved_) return fail();
    away_ = false;
    edited_ = true;
    place(saved_row_, width_ > 0 ? std::min(saved_column_, width_ - 1) : saved_column_);
  }

  // Nothing drawn yet, the cursor at the line's start: a move up to the start of another row
  // (a program drawing its lines again over the ones it printed) only starts the line there.
  bool untouched() const { return cells_.empty() && pos_ == 0 && !away_ && !saved_; }

  // A line feed that moves the cursor down within the line: only where the line has a row
  // below the cursor (a line editor going back to the last row it drew, erased or not).
  bool moves_down() const { return width_ > 0 && row() + 1 < rows_; }
  void down() { place(row() + 1, column()); }

  // The cursor and editing sequences of a line editor; false for any other.
  bool csi(char final, std::size_t n, std::size_t param, std::size_t bytes_so_far) {
    const std::size_t count = std::max<std::size_t>(n, 1);
    if (final != 'K' && final != 'J' && final != 'X' && final != 'P' && final != '@') piece_ends();
    if (away_) return true;  // drawn elsewhere until the cursor is restored
    switch (final) {
      case 'C':
        edited_ = true;
        place(row(), width_ > 0 ? std::min(column() + count, width_ - 1) : column() + count);
        return true;
      case 'D':
        edited_ = true;
        place(row(), column() > count ? column() - count : 0);
        return true;
      case 'G':
        edited_ = true;
        place(row(), width_ > 0 ? std::min(count - 1, width_ - 1) : count - 1);
        return true;
      case 'A':
        if (untouched()) return true;
        if (width_ == 0 || row() < count) return leave();
        edited_ = true;
        place(row() - count, column());
        return true;
      case 'B':
        if (width_ == 0) return leave();
        edited_ = true;
        place(row() + count, column());
        return true;
      case 'F':
        return untouched() || leave();
      case 'H':
      case 'f':
      case 'd':
        return leave();
      case 'K':
        edited_ = true;
        if (param == 0)
          erase(here(), row_end(), bytes_so_far);
        else if (param == 1)
          erase(row_start(), here() + 1, bytes_so_far);
        else
          erase(row_start(), row_end(), bytes_so_far);
        return true;
      case 'J':
        if (param != 0) return false;
        edited_ = true;
        erase(here(), npos, bytes_so_far);
        return true;
      case 'X':
        edited_ = true;
        erase(here(), std::min(here() + count, row_end()), bytes_so_far);
        return true;
      case 'P':
        edited_ = true;
        shift_left(count, bytes_so_far);
        return true;
      case '@':
        edited_ = true;
        shift_right(count, bytes_so_far);
        return true;
      default:
        return false;
    }
  }

  // The line as it was left: blank cells as spaces, trailing ones dropped.
  void read_into(Reading& out) const {
    std::size_t end = cells_.size();
    while (end > 0 && (cells_[end - 1] == kBlank || cells_[end - 1] == ' ')) --end;
    for (std::size_t k = 0; k < end; ++k) {
      const char32_t c = cells_[k];
      if (c == kRightHalf) continue;
      const std::size_t source = from_ ? (*from_)[k] : kNoSource;
      if (c < kJoined) {
        out.add(c == kBlank ? U' ' : c, source);
        continue;
      }
      const std::size_t at = c - kJoined;
      for (std::size_t m = 0; m < pool_[at]; ++m) out.add(pool_[at + 1 + m], source);
    }
  }

 private:
  // Where the cursor is: a cursor that wrote the last column of a row stays there until the
  // next character moves it on.
  std::size_t row() const {
    if (width_ == 0) return 0;
    return pending_ ? pos_ / width_ - 1 : pos_ / width_;
  }
  std::size_t column() const {
    if (width_ == 0) return pos_;
    return pending_ ? width_ - 1 : pos_ % width_;
  }
  std::size_t here() const { return row() * width_ + column(); }
  // The cursor moved back or away: what is written next is a piece of its own.
  void piece_ends() {
    if (written_) written_->end_piece();
  }
  std::size_t row_start() const { return row() * width_; }
  std::size_t row_end() const { return width_ == 0 ? npos : row_start() + width_; }
  // Every move of the cursor ends what a character of no width may join.
  void place(std::size_t r, std::size_t c) {
    pos_ = r * width_ + c;
    pending_ = false;
    joins_at_ = npos;
  }
  void blank(std::size_t k) {
    cells_[k] = kBlank;
    if (from_) (*from_)[k] = kNoSource;
  }

  // The cursor goes where the line cannot follow: drawn elsewhere until a saved cursor is
  // restored, and the line's drawing given up when none was saved.
  bool leave() {
    if (!saved_) return false;
    away_ = true;
    joins_at_ = npos;
    return true;
  }

  // `cp` (or a joined character) put in cells [at, at + width).
  bool put(std::size_t at, char32_t cp, int width, std::size_t source, std::size_t bytes_so_far) {
    const std::size_t end = at + static_cast<std::size_t>(width);
    // No drawing has more cells than bytes, but for the room tabs and changes of width make.
    if (end > bytes_so_far + 1 + room_) {
      fail();
      return false;
    }
    if (cells_.size() < end) {
      if (!spend(end - cells_.size(), bytes_so_far)) return false;
      cells_.resize(end, kBlank);
      if (from_) from_->resize(end, kNoSource);
    }
    // A wide character cut in half loses its other half.
    if (cells_[at] == kRightHalf && at > 0) blank(at - 1);
    if (end < cells_.size() && cells_[end] == kRightHalf) blank(end);
    cells_[at] = cp;
    if (width == 2) cells_[at + 1] = kRightHalf;
    if (from_) {
      (*from_)[at] = static_cast<Source>(source);
      if (width == 2) (*from_)[at + 1] = static_cast<Source>(source);
    }
    return true;
  }

  // A character of no width joins the one written just before it, while the cursor has not
  // moved since (the emulator writes that character again, with it, where it was written);
  // otherwise it is dropped, as the emulator drops it.
  void join(char32_t cp, std::size_t bytes_so_far) {
    if (joins_at_ == npos || glyph_length_ == kCellChars) return;
    glyph_[glyph_length_++] = cp;
    if (!spend(glyph_length_ + 1, bytes_so_far)) return;
    const auto id = static_cast<char32_t>(kJoined + pool_.size());
    pool_.push_back(static_cast<char32_t>(glyph_length_));
    pool_.insert(pool_.end(), glyph_.begin(), glyph_.begin() + glyph_length_);
    (void)put(joins_at_, id, glyph_width_, glyph_source_, bytes_so_far);
    last_space_ = npos;
  }

  // The terminal's width changes to `cols` (0: not known, nothing changes). The emulator does
  // not reflow: each row keeps the cells that fit, the cursor its row and column, and a cursor
  // waiting to wrap at the old margin steps on where the row now has room.
  void resize(std::size_t cols, std::size_t bytes_so_far) {
    joins_at_ = npos;
    if (cols == 0 || cols == width_ || failed_) return;
    if (width_ == 0) {
      // Drawn so far without rows: read on rows of the new width from here on.
      width_ = cols;
      pending_ = false;
      rows_ = (std::max(cells_.size(), pos_ + 1) - 1) / cols + 1;
      return;
    }
    const std::size_t old = width_;
    const std::size_t r = row(), c = column();
    const bool was_pending = pending_;
    const std::size_t used = cells_.empty() ? 0 : (cells_.size() - 1) / old + 1;
    const std::size_t kept = std::min(old, cols);
    if (!spend(cells_.size() + used * kept, bytes_so_far)) return;
    Cells moved;
    Sources moved_from;
    for (std::size_t k = 0; k < used; ++k) {
      const std::size_t begin = k * old;
      const std::size_t n = std::min(kept, cells_.size() - begin);
      moved.resize(k * cols + n, kBlank);
      std::copy_n(cells_.begin() + static_cast<std::ptrdiff_t>(begin), n,
                  moved.begin() + static_cast<std::ptrdiff_t>(k * cols));
      if (from_) {
        moved_from.resize(k * cols + n, kNoSource);
        std::copy_n(from_->begin() + static_cast<std::ptrdiff_t>(begin), n,
                    moved_from.begin() + static_cast<std::ptrdiff_t>(k * cols));
      }
      // A wide character whose right half no longer fits is not shown.
      if (n == cols && begin + n < cells_.size() && cells_[begin + n] == kRightHalf) {
        moved[k * cols + n - 1] = kBlank;
        if (from_) moved_from[k * cols + n - 1] = kNoSource;
      }
    }
    if (moved.size() > cells_.size()) room_ += moved.size() - cells_.size();
    cells_.swap(moved);
    if (from_) from_->swap(moved_from);
    width_ = cols;
    rows_ = std::max(rows_, used);
    if (was_pending && old < cols) {
      place(r, old);
    } else if (was_pending) {
      pos_ = (r + 1) * cols;  // still waiting to wrap, in the new last column
      pending_ = true;
    } else {
      place(r, std::min(c, cols - 1));
    }
  }

  void erase(std::size_t from, std::size_t to, std::size_t bytes_so_far) {
    to = std::min(to, cells_.size());
    if (from >= to) return;
    if (!spend(to - from, bytes_so_far)) return;
    if (to == cells_.size()) {
      cells_.resize(from);
      if (from_) from_->resize(from);
      return;
    }
    for (std::size_t k = from; k < to; ++k) blank(k);
  }

  // Delete and insert characters: the rest of the row moves, the other rows stay.
  void shift_left(std::size_t n, std::size_t bytes_so_far) {
    const std::size_t from = here();
    const std::size_t end = std::min(row_end(), cells_.size());
    if (from >= end) return;
    if (!spend(end - from, bytes_so_far)) return;
    for (std::size_t k = from; k < end; ++k) {
      cells_[k] = k + n < end ? cells_[k + n] : kBlank;
      if (from_) (*from_)[k] = k + n < end ? (*from_)[k + n] : kNoSource;
    }
    if (end == cells_.size()) {
      while (!cells_.empty() && cells_.back() == kBlank) cells_.pop_back();
      if (from_) from_->resize(cells_.size());
    }
  }
  void shift_right(std::size_t n, std::size_t bytes_so_far) {
    const std::size_t from = here();
    const std::size_t end = std::min(row_end(), cells_.size() + n);
    if (from >= end) return;
    if (end > bytes_so_far + 1 + room_ || !spend(end - from, bytes_so_far)) return fail();
    if (cells_.size() < end) {
      cells_.resize(end, kBlank);
      if (from_) from_->resize(end, kNoSource);
    }
    for (std::size_t k = end; k-- > from;) {
      cells_[k] = k >= from + n ? cells_[k - n] : kBlank;
      if (from_) (*from_)[k] = k >= from + n ? (*from_)[k - n] : kNoSource;
    }
  }

  Cells& cells_;
  Sources* from_;
  Reading* written_;
  std::vector<std::size_t> feeds_;
  const Widths* widths_;
  std::size_t run_ = 0;           // the run of the width drawn at
  std::size_t change_at_ = npos;  // where the next run starts
  std::size_t pos_ = 0;
  bool pending_ = false;
  std::size_t width_ = 0;  // the terminal's width, given or once a wrap has shown it
  std::size_t rows_ = 1;   // the rows the line has taken on the screen
  std::size_t last_space_ = npos;
  std::size_t work_ = 0;
  std::size_t room_ = 0;  // cells the line may have past its bytes
  bool edited_ = false;
  bool failed_ = false;
  // The character last written, while nothing moved the cursor since: what a character of no
  // width joins.
  std::size_t joins_at_ = npos;
  std::array<char32_t, kCellChars> glyph_{};
  std::size_t glyph_length_ = 0;
  int glyph_width_ = 1;
  Source glyph_source_ = kNoSource;
  Cells pool_;  // the joined characters of cells from kJoined up
  bool saved_ = false;
  std::size_t saved_row_ = 0, saved_column_ = 0;
  bool away_ = false;  // the cursor is elsewhere on the screen until it is restored
};

bool may_need_drawing(std::string_view line) {
  // A carriage return other than the one of a line's "\r\n" ending, a backspace or an escape.
  for (std::size_t k = 0; k < line.size(); ++k) {
    const char c = line[k];
    if (c == '\b' || c == '\x1b') return true;
    if (c == '\r' && k + 1 < line.size() && line[k + 1] != '\n') return true;
  }
  return false;
}

// The parameters of a control sequence: the first number (0 when absent) and whether it is a
// private one ("?2004h"). Returns the index just past its final byte, or npos when the text ends
// first.
struct Sequence {
  std::size_t end = std::string_view::npos;
  char final = 0;
  std::size_t first = 0;
  bool private_marker = false;
  bool intermediate = false;
};

Sequence control_sequence(std::string_view out, std::size_t at) {
  Sequence s;
  std::size_t k = at;
  bool first_done = false;
  if (k < out.size() && (out[k] == '?' || out[k] == '<' || out[k] == '=' || out[k] == '>')) {
    s.private_marker = true;
    ++k;
  }
  for (; k < out.size(); ++k) {
    const auto c = static_cast<unsigned char>(out[k]);
    if (c >= '0' && c <= '9') {
      if (!first_done) s.first = std::min<std::size_t>(s.first * 10 + (c - '0'), 100'000);
    } else if (c == ';' || c == ':') {
      first_done = true;
    } else if (c >= 0x20 && c <= 0x2F) {
      s.intermediate = true;
    } else if (c >= 0x40 && c <= 0x7E) {
      s.final = static_cast<char>(c);
      s.end = k + 1;
      return s;
    } else if (c < 0x20 || c >= 0x80) {
      return s;  // not a control sequence a terminal would finish
    }
  }
  return s;
}

// The end of a string sequence (operating-system command, device control, ...) at `at`: past
// its BEL (for an operating-system command) or string terminator; npos when it has none.
std::size_t string_end(std::string_view out, std::size_t at, bool bel_ends) {
  for (std::size_t k = at; k < out.size(); ++k) {
    if (bel_ends && out[k] == '\a') return k + 1;
    if (out[k] == '\x1b' && k + 1 < out.size() && out[k + 1] == '\\') return k + 2;
    if (out[k] == '\n') return std::string_view::npos;
  }
  return std::string_view::npos;
}

// Control sequences that change nothing a line shows: colours, modes, reports, the cursor's
// shape.
bool harmless(char final) {
  return final == 'm' || final == 'h' || final == 'l' || final == 'n' || final == 't' ||
         final == 'q';
}

// One line drawn from out[i]: where it ends (past its line feed) and whether a line feed ended it.
struct Line {
  std::size_t end = 0;
  bool ended_by_feed = false;
};

Line draw_line(std::string_view out, std::size_t i, Drawing& d) {
  std::size_t j = i;
  while (j < out.size()) {
    const auto b = static_cast<unsigned char>(out[j]);
    const std::size_t so_far = j - i + 1;
    if (!d.failed()) d.reach(j, so_far);
    if (b == '\n') {
      d.line_feed(j);
      ++j;
      if (d.away()) d.fail();  // a line feed elsewhere on the screen: the line cannot follow
      if (!d.failed() && d.moves_down()) {
        d.down();
        continue;
      }
      return {j, true};
    }
    if (d.failed()) {
      ++j;
      continue;
    }
    if (b == 0x1B) {
      const char kind = j + 1 < out.size() ? out[j + 1] : 0;
      if (kind == '[') {
        const Sequence s = control_sequence(out, j + 2);
        if (s.end == std::string_view::npos) {
          d.fail();
          ++j;
          continue;
        }
        if (!harmless(s.final) &&
            (s.private_marker || s.intermediate || !d.csi(s.final, s.first, s.first, so_far)))
          d.fail();
        j = s.end;
      } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
        const std::size_t e = string_end(out, j + 2, kind == ']');
        if (e == std::string_view::npos) {
          d.fail();
          ++j;
        } else {
          j = e;
        }
      } else if (kind == '(' || kind == ')' || kind == '*' || kind == '+') {
        j = std::min(out.size(), j + 3);
      } else if (kind == '=' || kind == '>') {
        j += 2;
      } else if (kind == 'M' && d.untouched()) {
        j += 2;  // a reverse index: see Drawing::untouched
      } else if (kind == '7' || kind == '8') {
        if (kind == '7')
          d.save();
        else
          d.restore();
        j += 2;
      } else {
        d.fail();
        ++j;
      }
      continue;
    }
    if (b == '\r') {
      const bool more = j + 1 < out.size() && out[j + 1] != '\r' && out[j + 1] != '\n';
      d.carriage_return(more, j > i && out[j - 1] == ' ');
      ++j;
      continue;
    }
    if (b == '\b') {
      d.backspace();
      ++j;
      continue;
    }
    if (b == '\t') {
      d.tab(j);
      ++j;
      continue;
    }
    if (b == 0x07 || b == 0x00 || b == 0x7F) {
      ++j;
      continue;
    }
    if (b < 0x20) {
      d.fail();
      ++j;
      continue;
    }
    std::size_t k = j + 1;
    std::optional<char32_t> cp = b;
    if (b >= 0x80) {
      k = j;
      cp = core::utf8::next_code_point(out, k);
    }
    if (!cp || (*cp >= 0x80 && *cp <= 0x9F)) {
      d.fail();
      ++j;
      continue;
    }
    d.write(*cp, character_width(*cp), k - i, j);
    j = k;
  }
  return {j, false};
}

// The line out[i, end) read without the terminal's width, appended to `out_reading`: each line
// within it drawn as the width-less drawing draws it, or read as written where that drawing
// copies it (`written` from `at`: the line's characters in the order written, `feeds` where each
// of its line feeds ends in it).
void read_without_width(std::string_view out, std::size_t i, std::size_t end,
                        const Reading& written, std::size_t at,
                        const std::vector<std::size_t>& feeds, Cells& cells, Sources* from,
                        Reading& out_reading) {
  const std::string_view line = out.substr(0, end);
  std::size_t feed = 0;
  while (i < end) {
    Drawing d(cells, from, nullptr, i);
    const Line sub = draw_line(line, i, d);
    const std::size_t next = feed < feeds.size() ? feeds[feed++] : written.text.size();
    if (d.edited()) {
      d.read_into(out_reading);
      if (sub.ended_by_feed) out_reading.add(U'\n', sub.end - 1);
    } else {
      out_reading.append(written, at, next);
    }
    at = next;
    i = sub.end;
  }
}

struct Read {
  Line line;
  bool edited = false;  // the drawing changed the line
  bool failed = false;  // the drawing could not follow the line
};

// One line drawn from out[i] at the widths `widths` gives and read as drawn (`folded`, with its
// line feed) and as its characters in the order written (`written`), and, given `unsized`,
// without the width; the readings are appended to. Nothing is read as drawn when the drawing
// does not change the line.
Read read_line(std::string_view out, std::size_t i, const Widths& widths, Cells& cells,
               Sources* from, Reading& folded, Reading& written, Reading* unsized) {
  const std::size_t written_at = written.text.size();
  Drawing d(cells, from, &widths, i, &written);
  const Line line = draw_line(out, i, d);
  if (!d.edited()) return {line, false, d.failed()};
  d.read_into(folded);
  if (line.ended_by_feed) folded.add(U'\n', line.end - 1);
  if (unsized)
    read_without_width(out, i, line.end, written, written_at, d.feeds(), cells, from, *unsized);
  return {line, true, false};
}

// A line the drawing cannot follow, out[i, end), read as its pieces one by one (a line feed
// wherever the cursor moved but for a colour, a title or a mode) and as the same with the pieces
// a line editor's wraps cut joined (the space before a carriage return that has more of the line
// after it left out, as at the margin). Given `chars`, the bytes where a character starts are
// marked in it (from `i`). False when the line has no pieces.
bool read_pieces(std::string_view out, std::size_t i, std::size_t end, Reading& joined,
                 Reading& pieces, std::vector<char>* chars) {
  bool cut = false;
  const auto piece_ends = [&](Reading& reading) {
    reading.end_piece();
    cut = true;
  };
  const std::string_view line = out.substr(0, end);
  for (std::size_t j = i; j < end;) {
    const auto b = static_cast<unsigned char>(out[j]);
    if (b == 0x1B) {
      const char kind = j + 1 < end ? out[j + 1] : 0;
      std::size_t next = j + 2;
      bool moves = true;
      if (kind == '[') {
        const Sequence s = control_sequence(line, j + 2);
        next = s.end == std::string_view::npos ? j + 1 : s.end;
        moves = s.end == std::string_view::npos || !harmless(s.final);
      } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
        const std::size_t e = string_end(line, j + 2, kind == ']');
        next = e == std::string_view::npos ? j + 1 : e;
        moves = false;
      } else if (kind == '(' || kind == ')' || kind == '*' || kind == '+') {
        next = j + 3;
        moves = false;
      } else if (kind == '=' || kind == '>' || kind == '7') {
        moves = false;
      }
      if (moves) {
        piece_ends(joined);
        piece_ends(pieces);
      }
      j = std::min(next, end);
      continue;
    }
    if (b == '\r' || b == '\b' || b == 0x0B || b == 0x0C) {
      const bool more = j + 1 < end && out[j + 1] != '\r' && out[j + 1] != '\n';
      if (more) {
        if (b == '\r' && j > i && out[j - 1] == ' ')
          joined.drop_space();
        else
          piece_ends(joined);
        piece_ends(pieces);
      }
      ++j;
      continue;
    }
    if (b == '\n' || b == '\t') {
      joined.add(b, j);
      pieces.add(b, j);
      ++j;
      continue;
    }
    if (b < 0x20 || b == 0x7F) {
      ++j;
      continue;
    }
    const std::size_t at = j;
    const char32_t cp = core::utf8::next_lossy(line, j);
    if (chars) (*chars)[at - i] = 1;
    joined.add(cp, at);
    pieces.add(cp, at);
  }
  return cut;
}

// The end of the marker a rule wrote at redacted[at] ("[REDACTED", letters and spaces, "]"), or
// npos.
std::size_t marker_end(std::string_view redacted, std::size_t at) {
  constexpr std::string_view kOpen = "[REDACTED";
  if (redacted.substr(at, kOpen.size()) != kOpen) return std::string_view::npos;
  std::size_t k = at + kOpen.size();
  while (k < redacted.size() && ((redacted[k] >= 'A' && redacted[k] <= 'Z') ||
                                 (redacted[k] >= 'a' && redacted[k] <= 'z') || redacted[k] == ' '))
    ++k;
  return k < redacted.size() && redacted[k] == ']' ? k + 1 : std::string_view::npos;
}

// Where `pattern` (not empty) first occurs in text[from, limit), or npos; `backward` finds the
// last occurrence instead. Knuth-Morris-Pratt, so that each search costs the bytes it passes.
template <bool kBackward>
std::size_t occurrence_in(std::string_view text, std::string_view pattern, std::size_t from,
                          std::size_t limit, std::vector<std::size_t>& border) {
  const std::size_t m = pattern.size();
  if (limit < from || limit - from < m) return std::string_view::npos;
  auto p = [&](std::size_t k) { return kBackward ? pattern[m - 1 - k] : pattern[k]; };
  auto t = [&](std::size_t k) { return kBackward ? text[limit - 1 - k] : text[from + k]; };
  border.assign(m, 0);
  for (std::size_t k = 1, b = 0; k < m; ++k) {
    while (b > 0 && p(k) != p(b)) b = border[b - 1];
    if (p(k) == p(b)) ++b;
    border[k] = b;
  }
  const std::size_t n = limit - from;
  for (std::size_t k = 0, b = 0; k < n; ++k) {
    while (b > 0 && t(k) != p(b)) b = border[b - 1];
    if (t(k) == p(b)) ++b;
    if (b == m) return kBackward ? limit - 1 - k : from + k + 1 - m;
  }
  return std::string_view::npos;
}
std::size_t occurrence(std::string_view text, std::string_view pattern, std::size_t from,
                       std::size_t limit, bool backward, std::vector<std::size_t>& border) {
  return backward ? occurrence_in<true>(text, pattern, from, limit, border)
                  : occurrence_in<false>(text, pattern, from, limit, border);
}

// Marks the bytes of `text` that its redaction `redacted` replaced: `redacted` is `text` with
// spans of at least one character replaced by markers. Where the text kept between two markers
// occurs more than once, the span a marker replaced is not known exactly: every byte it may
// have replaced is marked (from the earliest to the latest place the kept text allows). False
// when `redacted` cannot be read that way.
bool mark_replaced(std::string_view text, std::string_view redacted, std::vector<char>& replaced) {
  // The kept pieces, between runs of markers.
  std::vector<std::pair<std::size_t, std::size_t>> kept;
  std::size_t piece = 0;
  for (std::size_t k = redacted.find('['); k != std::string_view::npos;) {
    std::size_t end = marker_end(redacted, k);
    if (end == std::string_view::npos) {
      k = redacted.find('[', k + 1);
      continue;
    }
    kept.emplace_back(piece, k);
    for (std::size_t next = end; next != std::string_view::npos; next = marker_end(redacted, end))
      end = next;
    piece = end;
    k = redacted.find('[', end);
  }
  kept.emplace_back(piece, redacted.size());
  auto kept_text = [&](std::size_t k) {
    return redacted.substr(kept[k].first, kept[k].second - kept[k].first);
  };
  const std::size_t n = kept.size() - 1;  // runs of markers
  const std::string_view first = kept_text(0), last = kept_text(n);
  if (n == 0) return text == redacted;
  if (first.size() + last.size() + n > text.size() || !text.starts_with(first) ||
      !text.ends_with(last))
    return false;
  // The earliest place of every kept piece, and the latest.
  std::vector<std::size_t> earliest_end(n + 1), latest_start(n + 1);
  std::vector<std::size_t> border;
  earliest_end[0] = first.size();
  for (std::size_t k = 1; k < n; ++k) {
    const std::size_t at = occurrence(text, kept_text(k), earliest_end[k - 1] + 1,
                                      text.size() - last.size() - 1, false, border);
    if (at == std::string_view::npos) return false;
    earliest_end[k] = at + kept_text(k).size();
  }
  latest_start[n] = text.size() - last.size();
  if (latest_start[n] < earliest_end[n - 1] + 1) return false;
  for (std::size_t k = n - 1; k >= 1; --k) {
    const std::size_t at =
        occurrence(text, kept_text(k), first.size() + 1, latest_start[k + 1] - 1, true, border);
    if (at == std::string_view::npos) return false;
    latest_start[k] = at;
  }
  for (std::size_t k = 1; k <= n; ++k)
    for (std::size_t b = earliest_end[k - 1]; b < latest_start[k]; ++b) replaced[b] = 1;
  return true;
}

// The redaction of a reading; a reading it cannot take (past its limits) reads as nothing,
// which masks all of it.
core::SecretString redacted(std::string_view text) {
  std::uint64_t spans = 0, removed = 0;
  auto out = context_redaction::redact(text, spans, removed);
  return out ? std::move(*out) : core::SecretString();
}
core::SecretString redacted(std::string_view text, context_redaction::RepeatedTexts& repeated) {
  std::uint64_t spans = 0, removed = 0;
  auto out = repeated.redact(text, spans, removed);
  return out ? std::move(*out) : core::SecretString();
}

// Per byte of `reading`: whether its redaction `redaction` replaced it (all of it where the
// redaction cannot be read back onto it).
std::vector<char> replaced_bytes(std::string_view reading, std::string_view redaction) {
  std::vector<char> replaced(reading.size(), 0);
  if (!mark_replaced(reading, redaction, replaced)) replaced.assign(replaced.size(), 1);
  return replaced;
}

// Redacts `text` and marks in `hit` the output bytes (`sources`, per text byte) whose characters
// the redaction masks, but for blanks: a secret holds none, and a value a reading takes across
// the end of a pane's row (an open quotation mark there, closed on the next line read) would
// reach the blanks of the command around it, which every redraw writes again in their cells.
void mark_masked_sources(std::string_view text, const std::vector<std::uint32_t>& sources,
                         std::vector<char>& hit) {
  const core::SecretString redaction = redacted(text);
  if (redaction == text) return;
  const std::vector<char> replaced = replaced_bytes(text, redaction);
  for (std::size_t b = 0; b < replaced.size(); ++b)
    if (replaced[b] && text[b] != ' ' && sources[b] < hit.size()) hit[sources[b]] = 1;
}

// Adds [start, end) to `masks`, joined to the last span where it touches it.
void add_mask(DrawnMasks& masks, std::size_t start, std::size_t end) {
  if (start >= end) return;
  if (!masks.empty() && masks.back().end >= start) {
    masks.back().end = std::max(masks.back().end, end);
    return;
  }
  masks.push_back({start, end});
}

// Puts masks[from...] (added out of order) in order, joined where they touch.
void settle_masks(DrawnMasks& masks, std::size_t from) {
  if (from > 0) --from;
  if (masks.size() - from < 2) return;
  std::sort(masks.begin() + static_cast<std::ptrdiff_t>(from), masks.end(),
            [](const DrawnMask& a, const DrawnMask& b) { return a.start < b.start; });
  std::size_t kept = from;
  for (std::size_t k = from + 1; k < masks.size(); ++k) {
    if (masks[k].start <= masks[kept].end)
      masks[kept].end = std::max(masks[kept].end, masks[k].end);
    else
      masks[++kept] = masks[k];
  }
  masks.resize(kept + 1);
}

// Where each byte handed on came from, noted while the lines are written so that the screen's
// reading, taken after them, can mask what it masks in them, and can leave out a line that shows
// a drawn line exactly as it was handed on.
class Handed {
 public:
  Handed(std::string_view out, const Widths& widths) : out_(out), widths_(widths) {}
  // A line a line editor drew, handed on as result[at, end) (without its ending) for the output
  // out[out_begin, out_end).
  struct Drawn {
    std::size_t out_begin, out_end, at, end;
  };

  // result[at, at + length) is out[begin, begin + length) as it was.
  void as_is(std::size_t at, std::size_t begin, std::size_t length) {
    if (length) spans_.push_back({at, length, begin, npos});
  }
  // result[at, at + length) was drawn, the output byte of each of its bytes in `from`.
  void drawn(std::size_t at, const Sources& from, std::size_t begin, std::size_t length) {
    if (!length) return;
    spans_.push_back({at, length, 0, from_.size()});
    from_.insert(from_.end(), from.begin() + static_cast<std::ptrdiff_t>(begin),
                 from.begin() + static_cast<std::ptrdiff_t>(begin + length));
  }
  void line(std::size_t out_begin, std::size_t out_end, std::size_t at, std::size_t end) {
    lines_.push_back({out_begin, out_end, at, end});
  }

  // A line a line editor drew, or one the drawing cannot follow, out[out_begin, out_end) without
  // its ending (the next line starts at `out_next`), handed on in result[at, at + length), its
  // ending after it: the screen's rows are handed on for it instead (hand_on_rows). `hit` (from
  // `hit_begin`, per output byte) or `whole`: what the drawing's readings of it mask. Such lines
  // one after the other are one entry: a line editor that redraws with moves up writes each
  // key's redraw as a line of its own, and the rows are handed on once, as left.
  struct ByRows {
    std::size_t out_begin, out_end, out_next, at, length;
  };
  void by_rows(std::size_t out_begin, std::size_t out_end, std::size_t out_next, std::size_t at,
               std::size_t length, const std::vector<char>& hit, std::size_t hit_begin,
               bool whole) {
    if (!length || switches_screen(out_begin, out_end)) return;
    // Lines are joined only within one width: rows a narrower screen cut are gone by the end.
    if (!by_rows_.empty() && by_rows_.back().out_next == out_begin &&
        within_one_width(by_rows_.back().out_begin, out_next) &&
        by_rows_.back().at + by_rows_.back().length + (out_begin - by_rows_.back().out_end) == at) {
      ByRows& last = by_rows_.back();
      last.out_end = out_end;
      last.out_next = out_next;
      last.length = at + length - last.at;
    } else {
      by_rows_.push_back({out_begin, out_end, out_next, at, length});
    }
    if (!whole && hit.empty()) return;
    if (drawing_hit_.size() < out_end) drawing_hit_.resize(out_end, 0);
    for (std::size_t b = out_begin; b < out_end; ++b)
      if (whole || hit[b - hit_begin]) drawing_hit_[b] = 1;
  }
  const std::vector<ByRows>& by_rows() const { return by_rows_; }
  // An empty line, out[out_begin, out_next), handed on as it was at result[at]: one right after
  // a line handed on by its rows lets the next such line join it (fish goes down two rows with
  // two line feeds between the redraws of one line).
  void empty_line(std::size_t out_begin, std::size_t out_next, std::size_t at) {
    if (by_rows_.empty()) return;
    ByRows& last = by_rows_.back();
    if (last.out_next == out_begin && last.at + last.length + (out_begin - last.out_end) == at &&
        within_one_width(last.out_begin, out_next))
      last.out_next = out_next;
  }

  // The screen's rows for each entry of by_rows(), where they were taken: the text, and the output
  // byte of each of its bytes.
  struct Rows {
    bool taken = false;
    core::SecretString text;
    Sources from;
  };
  // Hands on `rows` in place of the lines they were taken for, with the masks after them moved
  // along (masks[from...]), and masks on every character of theirs whose output byte a reading
  // masks: the screen's (`seen`) or the drawing's.
  void hand_on_rows(core::SecretString& result, DrawnMasks& masks, std::size_t from,
                    const std::vector<Rows>& rows, const std::vector<char>& seen) const {
    if (std::none_of(rows.begin(), rows.end(), [](const Rows& r) { return r.taken; })) return;
    std::vector<std::pair<std::size_t, std::size_t>> regions;  // [at, end) replaced, in order
    std::vector<std::size_t> lengths;                          // of the rows replacing each
    for (std::size_t k = 0; k < by_rows_.size(); ++k) {
      if (!rows[k].taken) continue;
      regions.emplace_back(by_rows_[k].at, by_rows_[k].at + by_rows_[k].length);
      lengths.push_back(rows[k].text.size());
    }
    core::SecretString text;
    text.reserve(result.size());
    std::vector<std::size_t> new_at;
    std::size_t read = 0;
    for (std::size_t k = 0, taken = 0; k < by_rows_.size(); ++k) {
      if (!rows[k].taken) continue;
      text.append(std::string_view(result).substr(read, regions[taken].first - read));
      new_at.push_back(text.size());
      text.append(rows[k].text);
      read = regions[taken++].second;
    }
    text.append(std::string_view(result).substr(read));
    // The masks outside the lines replaced, moved along; those inside are dropped.
    DrawnMasks moved;
    std::size_t r = 0;
    std::ptrdiff_t delta = 0;
    for (std::size_t m = from; m < masks.size(); ++m) {
      std::size_t start = masks[m].start;
      const std::size_t end = masks[m].end;
      while (start < end) {
        while (r < regions.size() && regions[r].second <= start) {
          delta += static_cast<std::ptrdiff_t>(lengths[r]) -
                   static_cast<std::ptrdiff_t>(regions[r].second - regions[r].first);
          ++r;
        }
        if (r < regions.size() && regions[r].first <= start) {
          start = regions[r].second;
          continue;
        }
        const std::size_t stop = r < regions.size() ? std::min(end, regions[r].first) : end;
        moved.push_back({static_cast<std::size_t>(static_cast<std::ptrdiff_t>(start) + delta),
                         static_cast<std::size_t>(static_cast<std::ptrdiff_t>(stop) + delta)});
        start = stop;
      }
    }
    masks.resize(from);
    masks.insert(masks.end(), moved.begin(), moved.end());
    const auto hit = [&](Source b) {
      return b != kNoSource &&
             ((b < seen.size() && seen[b]) || (b < drawing_hit_.size() && drawing_hit_[b]));
    };
    DrawnMasks added;  // in order, as the rows are
    for (std::size_t k = 0, taken = 0; k < by_rows_.size(); ++k) {
      if (!rows[k].taken) continue;
      const std::size_t at = new_at[taken++];
      for (std::size_t j = 0; j < rows[k].from.size(); ++j)
        if (hit(rows[k].from[j])) add_mask(added, at + j, at + j + 1);
    }
    masks.insert(masks.end(), added.begin(), added.end());
    settle_masks(masks, from);
    result = std::move(text);
  }

  // The drawn line output byte `b` belongs to, if any.
  const Drawn* line_of(std::size_t b) const {
    const auto it = std::upper_bound(lines_.begin(), lines_.end(), b,
                                     [](std::size_t x, const Drawn& d) { return x < d.out_begin; });
    if (it == lines_.begin()) return nullptr;
    const Drawn& d = *(it - 1);
    return b < d.out_end ? &d : nullptr;
  }

  // Adds to `masks` every character handed on whose output byte `seen` marks; masks[from...]
  // are the masks of the same lines, added as they were written.
  void mask(DrawnMasks& masks, std::size_t from, const std::vector<char>& seen,
            std::string_view out) const {
    DrawnMasks added;
    for (const Span& s : spans_) {
      for (std::size_t k = 0; k < s.length; ++k) {
        if (s.from == npos) {
          const std::size_t b = s.out + k;
          if (seen[b])
            add_mask(added, s.at + k,
                     s.at + k + std::max<std::size_t>(1, core::utf8::sequence_length(out, b)));
        } else {
          const Source b = from_[s.from + k];
          if (b != kNoSource && b < seen.size() && seen[b]) add_mask(added, s.at + k, s.at + k + 1);
        }
      }
    }
    if (added.empty()) return;
    masks.insert(masks.end(), added.begin(), added.end());
    settle_masks(masks, from);
  }

 private:
  struct Span {
    std::size_t at, length;
    std::size_t out;   // as it was: its first output byte
    std::size_t from;  // drawn: where its bytes' output bytes start in from_ (else npos)
  };
  // Whether out[begin, end) was all drawn at one width.
  bool within_one_width(std::size_t begin, std::size_t end) const {
    return widths_.run_at(begin) == widths_.run_at(end - 1);
  }
  // Whether out[begin, end) switches between the primary and the alternate screen: a full-screen
  // program's rows are read by the screen, not handed on as a line's.
  bool switches_screen(std::size_t begin, std::size_t end) const {
    const std::string_view line = out_.substr(begin, end - begin);
    for (const std::string_view mode : {"\x1b[?1049", "\x1b[?1047", "\x1b[?47"})
      if (line.find(mode) != std::string_view::npos) return true;
    return false;
  }

  std::string_view out_;
  const Widths& widths_;
  std::vector<Span> spans_;
  Sources from_;
  std::vector<Drawn> lines_;
  std::vector<ByRows> by_rows_;
  std::vector<char> drawing_hit_;  // per output byte: a reading of the drawing masks it
};

// Lines collected so that each reading of a run of them is redacted at once. A line a line
// editor drew is handed on as drawn, and read as its characters in the order written (its
// pieces joined) and, when drawn with a width, without it; a line the drawing cannot follow is
// handed on as it was, and read as its pieces joined and as its pieces one by one. What any of
// these readings masks is given as a mask of the line handed on. The readings keep the output
// byte of each character, to carry their masks over: text dense with secrets masks something in
// nearly every run of lines, and drawing them all a second time would cost more than noting it.
class Batch {
 public:
  // At most this many bytes of lines are redacted at once, so that the redaction stays within
  // its limits however much its markers lengthen the text.
  static constexpr std::size_t kBytes = 65'536;

  Batch(std::string_view out, core::SecretString& result, DrawnMasks& masks, Handed* handed)
      : out_(out), result_(result), masks_(masks), handed_(handed) {
    joined_.filtered = other_.filtered = true;
    folded_.sourced = joined_.sourced = other_.sourced = true;
  }

  std::size_t size() const { return joined_.text.size() + other_.text.size(); }

  // Notes in `written` where each line written out starts and ends in the result.
  void note_lines(std::vector<DrawnMask>* written) { written_ = written; }

  // The drawn line out[begin, end), whose readings `folded`, `unsized` (drawn with a width only)
  // and `written` each end with its line feed. The readings are taken (a first line's without a
  // copy), and left empty.
  void add_drawn(std::size_t begin, std::size_t end, Reading& folded, std::string_view ending,
                 Reading* unsized, Reading& written) {
    differ_ |= unsized && unsized->text != folded.text && unsized->text != written.text;
    lines_.push_back(
        {begin, end, false, unsized != nullptr, folded_.text.size(), folded.text.size(), ending});
    strayed_ |= joined_.changes(written);
    if (unsized) take(other_, *unsized);
    take(folded_, folded);
    take(joined_, written);
  }

  // The line out[begin, end) the drawing cannot follow, with its readings (see read_pieces).
  void add_pieces(std::size_t begin, std::size_t end, Reading& joined, Reading& pieces) {
    differ_ = true;
    strayed_ |= joined_.changes(joined) || other_.changes(pieces);
    lines_.push_back({begin, end, true, true, 0, 0, {}});
    take(joined_, joined);
    take(other_, pieces);
  }

  // Writes the lines out with what the readings mask given as masks.
  void flush() {
    if (lines_.empty()) return;
    const core::SecretString joined = redacted(joined_.text, repeated_);
    const core::SecretString other =
        differ_ ? redacted(other_.text, repeated_) : core::SecretString();
    std::vector<char> hit;
    if (joined != joined_.text || (differ_ && other != other_.text)) hit = carried(joined, other);
    for (const auto& line : lines_) {
      const std::size_t at = result_.size();
      write(line, hit);
      if (written_) written_->push_back({at, result_.size()});
    }
    lines_.clear();
    folded_.clear();
    joined_.clear();
    other_.clear();
    differ_ = false;
    strayed_ = false;
    whole_ = false;
  }

 private:
  struct Entry {
    std::size_t begin, end;  // its output bytes
    bool pieces;             // handed on as it was
    bool other;              // read a second way (without the width, or as its pieces)
    std::size_t at;          // where its drawn text starts in folded_
    std::size_t length;      // its drawn text with its line feed
    std::string_view ending;
  };

  static void take(Reading& into, Reading& reading) {
    if (into.text.empty()) {
      std::swap(into.text, reading.text);
      std::swap(into.from, reading.from);
    } else {
      into.append(reading, 0, reading.text.size());
    }
    reading.clear();
  }

  // Per output byte of the lines: whether a reading masks the character it starts.
  std::vector<char> carried(std::string_view joined_redaction, std::string_view other_redaction) {
    const std::size_t begin = lines_.front().begin;
    // Each line was read alone: where its readings go on from the line before otherwise than
    // they begin alone, the characters cannot be followed, and the lines are masked whole.
    if (strayed_) {
      whole_ = true;
      return std::vector<char>(lines_.back().end - begin, 1);
    }
    std::vector<char> hit(lines_.back().end - begin, 0);
    chars_.assign(hit.size(), 0);
    Reading joined, pieces;
    joined.filtered = pieces.filtered = true;
    for (const auto& line : lines_) {
      if (!line.pieces) continue;
      std::vector<char> chars(line.end - line.begin, 0);
      (void)read_pieces(out_, line.begin, line.end, joined, pieces, &chars);
      std::copy(chars.begin(), chars.end(),
                chars_.begin() + static_cast<std::ptrdiff_t>(line.begin - begin));
      joined.clear();
      pieces.clear();
    }
    auto carry = [&](const Reading& reading, std::string_view redaction) {
      const std::vector<char> replaced = replaced_bytes(reading.text, redaction);
      for (std::size_t b = 0; b < replaced.size(); ++b)
        if (replaced[b] && reading.from[b] != kNoSource) hit[reading.from[b] - begin] = 1;
    };
    carry(joined_, joined_redaction);
    if (differ_) carry(other_, other_redaction);
    return hit;
  }

  void write(const Entry& line, const std::vector<char>& hit) {
    const std::size_t begin = lines_.front().begin;
    if (whole_) {
      // Everything but the line feed.
      const std::size_t base = result_.size();
      std::string_view text = line.pieces
                                  ? out_.substr(line.begin, line.end - line.begin)
                                  : std::string_view(folded_.text).substr(line.at, line.length);
      if (text.ends_with('\n')) text.remove_suffix(1);
      if (line.pieces && text.ends_with('\r')) text.remove_suffix(1);
      result_.append(text);
      add_mask(masks_, base, result_.size());
      if (handed_) {
        const std::size_t out_end =
            line.pieces ? line.begin + text.size() : line.end - line.ending.size();
        handed_->by_rows(line.begin, out_end, line.end, base, text.size(), {}, 0, true);
      }
      result_.append(
          line.pieces ? out_.substr(line.begin + text.size(), line.end - line.begin - text.size())
                      : line.ending);
      return;
    }
    if (line.pieces) {
      // As it was, with the characters a reading masks given as masks, across what lies between
      // them (controls and sequences, which the redaction removes).
      const std::size_t base = result_.size();
      result_.append(out_.substr(line.begin, line.end - line.begin));
      if (handed_) {
        handed_->as_is(base, line.begin, line.end - line.begin);
        std::string_view text = out_.substr(line.begin, line.end - line.begin);
        if (text.ends_with('\n')) text.remove_suffix(1);
        if (text.ends_with('\r')) text.remove_suffix(1);
        handed_->by_rows(line.begin, line.begin + text.size(), line.end, base, text.size(), hit,
                         begin, false);
      }
      if (hit.empty()) return;
      const std::size_t first = masks_.size();
      std::size_t open = npos, last = 0;
      for (std::size_t b = line.begin; b < line.end; ++b) {
        if (!chars_[b - begin]) continue;
        if (hit[b - begin]) {
          if (open == npos) open = b;
          last = b + std::max<std::size_t>(1, core::utf8::sequence_length(out_, b));
        } else if (open != npos) {
          add_mask(masks_, base + open - line.begin, base + last - line.begin);
          open = npos;
        }
      }
      if (open != npos) add_mask(masks_, base + open - line.begin, base + last - line.begin);
      settle_masks(masks_, first);
      return;
    }
    std::size_t text_end = line.at + line.length;
    if (text_end > line.at && folded_.text[text_end - 1] == '\n') --text_end;
    const std::size_t base = result_.size();
    result_.append(std::string_view(folded_.text).substr(line.at, text_end - line.at));
    if (!hit.empty()) {
      for (std::size_t b = line.at; b < text_end; ++b) {
        const Source s = folded_.from[b];
        if (s != kNoSource && hit[s - begin])
          add_mask(masks_, base + b - line.at, base + b - line.at + 1);
      }
    }
    if (handed_) {
      handed_->drawn(base, folded_.from, line.at, text_end - line.at);
      handed_->line(line.begin, line.end, base, result_.size());
      handed_->by_rows(line.begin, line.end - line.ending.size(), line.end, base,
                       result_.size() - base, hit, begin, false);
    }
    result_.append(line.ending);
  }

  std::string_view out_;
  core::SecretString& result_;
  DrawnMasks& masks_;
  std::vector<DrawnMask>* written_ = nullptr;  // see note_lines
  Handed* handed_;  // where the screen's reading is to mask (when the screen reads the output)
  // A line drawn again and again (a prompt, a command run again) is flushed alone between lines
  // handed on as they are: its readings are redacted once.
  context_redaction::RepeatedTexts repeated_;
  std::vector<Entry> lines_;
  Reading folded_, joined_, other_;
  std::vector<char> chars_;  // per output byte of the lines: where a character starts
  bool differ_ = false;      // the second readings are redacted
  bool strayed_ = false;     // a line's readings would read otherwise after the line before
  bool whole_ = false;       // the lines are masked whole
};

// The bytes of a row's text (Screen::row_text) that show its columns [a, b).
std::pair<std::size_t, std::size_t> column_bytes(std::string_view row, int a, int b) {
  std::size_t begin = row.size(), end = row.size();
  int col = 0;
  for (std::size_t k = 0; k < row.size();) {
    const std::size_t start = k;
    const auto cp = core::utf8::next_code_point(row, k);
    if (!cp) break;
    const int w = character_width(*cp);
    if (w <= 0) continue;
    if (col == a) begin = start;
    if (col >= b) {
      end = start;
      break;
    }
    col += w;
  }
  return {std::min(begin, end), end};
}

// Whether the word at the start of cells[a, b) reads as a value rather than a word of prose: it
// holds a character other than a letter (but for the punctuation that ends a word), or a capital
// after a small letter ("Reset" and "NOTE" are words, "Q%y3p68Oho" and "hUnter" are not).
bool reads_as_value(const std::vector<char32_t>& cells, int a, int b) {
  int end = a;
  while (end < b && cells[static_cast<std::size_t>(end)] != U' ') ++end;
  while (end > a &&
         std::u32string_view(U".,;:!?)").find(cells[static_cast<std::size_t>(end - 1)]) !=
             std::u32string_view::npos)
    --end;
  const auto letter = [](char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  };
  bool small = false;
  for (int k = a; k < end; ++k) {
    const char32_t c = cells[static_cast<std::size_t>(k)];
    if (!letter(c)) return true;
    if (small && c <= U'Z') return true;
    small = c >= U'a';
  }
  return false;
}

// The runs of rows through row `r` that a pane's column range [a, b) reads on across: each row
// filled to the range's right edge (the screen's, or a vertical border's) with a word going on
// at the start of the same range on the row below, as a multiplexer draws a pane's wrapped line
// by placing each of its rows by its address, with no wrap to mark it: a row that ends with a
// character at the edge ("admin:T!") goes on into a row that starts with one ("jE%L"), but for
// a blank or a border. A label ended by "=" or ":" at the edge
// goes on only into a value (reads_as_value): a form's or prose's label above a line of words is
// two rows. A range as wide as the screen goes on only onto a row placed by its address (a row
// filled to the margin and a line feed is a line of its own), or any row of the alternate screen
// (a full-screen program places its rows, and a snapshot's replay keeps no place), and not where
// the screen's wrap joins the rows already. `found` is called with the first and last rows and the
// range of each run of two rows or more; `work` counts the cells looked at, which stops at
// `budget`.
template <class Found>
void pane_runs(const Screen& screen, int r, std::size_t& work, std::size_t budget, Found found) {
  const int cols = screen.cols();
  std::string text;
  std::vector<std::uint32_t> sources;
  const auto cells = [&](int row, std::vector<char32_t>& out) {
    text.clear();
    sources.clear();
    (void)screen.row_text(row, text, sources);
    out.assign(static_cast<std::size_t>(cols), U' ');
    int col = 0;
    for (std::size_t k = 0; k < text.size() && col < cols;) {
      const auto cp = core::utf8::next_code_point(text, k);
      if (!cp) break;
      const int w = character_width(*cp);
      if (w <= 0) continue;
      out[static_cast<std::size_t>(col)] = *cp;
      col += w;
    }
    work += static_cast<std::size_t>(cols);
  };
  const auto border = [](char32_t c) { return c == U'\u2502'; };
  std::vector<char32_t> here, upper, lower;
  cells(r, here);
  for (int a = 0; a < cols;) {
    int b = a;
    while (b < cols && !border(here[static_cast<std::size_t>(b)])) ++b;
    const auto goes_on = [&](int row, const std::vector<char32_t>& above,
                             std::vector<char32_t>& below) {
      if (row + 1 >= screen.rows() || b == a) return false;
      const char32_t edge = above[static_cast<std::size_t>(b - 1)];
      const bool label = edge == U'=' || edge == U':';
      if (edge == U' ' || border(edge)) return false;
      if (a == 0 && b == cols &&
          (screen.continues(row + 1) || !(screen.placed(row + 1) || screen.alternate_screen())))
        return false;
      cells(row + 1, below);
      const char32_t first = below[static_cast<std::size_t>(a)];
      return first != U' ' && !border(first) &&
             (b == cols || border(below[static_cast<std::size_t>(b)])) &&
             (!label || reads_as_value(below, a, b));
    };
    int top = r;
    while (top > 0 && work <= budget) {
      cells(top - 1, upper);
      if (!goes_on(top - 1, upper, lower)) break;
      --top;
    }
    int bottom = r;
    upper = here;
    while (work <= budget && goes_on(bottom, upper, lower)) {
      ++bottom;
      upper.swap(lower);
    }
    if (bottom > top) found(top, bottom, a, b);
    a = b + 1;
  }
  core::wipe(text);
}

// The output read through the screen emulator, the one model of the terminal: each row's text
// (joined to the rows its wraps continue) as a person saw it, taken when it is about to be lost
// (erased, scrolled off, cut by a resize, the output's end) and only where it was written since
// last taken, so that whatever a line editor or a multiplexer draws is read as the terminal drew
// it. A row filled to a pane's right edge (the screen's, or a vertical border's) with a word that
// goes on at the start of the same pane's row below (one placed by its address, where the pane
// is as wide as the screen) is also read joined to it: a multiplexer places each row of a pane
// by its address, with no wrap to mark it. Each character keeps the
// output byte that wrote it, so that what the readings mask maps back onto the output.
// Rows of the screen the output is read on: a terminal's usual height (each row more costs every
// scroll).
constexpr std::uint16_t kScreenRows = 24;

// Set by tests: the screen is given every byte of the output (ScreenReading::feed).
thread_local bool every_row_for_testing = false;
thread_local std::size_t bytes_passed_over_for_testing = 0;

// Where the output leaves the terminal scrolling plainly, as a plain line needs to be drawn the
// same from the start of any empty bottom row: no scroll region or side margins, wrapping at the
// margin, and characters written over the cells rather than inserted. A sequence that cannot be
// told apart (a soft reset, a control sequence cut by a control character) counts as leaving it
// otherwise until a full reset.
class Modes {
 public:
  explicit Modes(std::string_view out) {
    bool region = false, margins = false, no_wrap = false, insert = false, unknown = false;
    const auto plain = [&] { return !region && !margins && !no_wrap && !insert && !unknown; };
    bool was = true;
    std::vector<std::size_t> params;
    for (std::size_t k = out.find('\x1b'); k != npos && k + 1 < out.size();
         k = out.find('\x1b', k)) {
      const char c = out[k + 1];
      std::size_t next = k + 2;
      if (c == 'c') {
        region = margins = no_wrap = insert = unknown = false;
      } else if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
        const std::size_t end = string_end(out, k + 2, c == ']');
        if (end != npos) next = end;
      } else if (c == '[') {
        std::size_t m = k + 2;
        const bool query = m < out.size() && out[m] == '?';
        const bool marked =
            m < out.size() && (out[m] == '?' || out[m] == '<' || out[m] == '=' || out[m] == '>');
        if (marked) ++m;
        params.assign(1, 0);
        bool intermediate = false;
        char final = 0;
        for (; m < out.size(); ++m) {
          const auto b = static_cast<unsigned char>(out[m]);
          if (b >= '0' && b <= '9') {
            params.back() = std::min<std::size_t>(params.back() * 10 + (b - '0'), 100'000);
          } else if (b == ';' || b == ':') {
            if (params.size() < 32) params.push_back(0);
          } else if (b >= 0x20 && b <= 0x2F) {
            intermediate = true;
          } else {
            if (b >= 0x40 && b <= 0x7E) final = static_cast<char>(b);
            break;
          }
        }
        if (m >= out.size()) break;
        next = m + 1;
        if (!final) {
          unknown = true;
          next = m;
        } else if (intermediate) {
          if (final == 'p') unknown = true;  // a soft reset
        } else if (final == 'r' && !marked) {
          const std::size_t top = params[0], bottom = params.size() > 1 ? params[1] : 0;
          region = top > 1 || (bottom != 0 && bottom < kScreenRows);
        } else if ((final == 'h' || final == 'l') && (!marked || query)) {
          const bool set = final == 'h';
          for (const std::size_t p : params) {
            if (!query && p == 4) insert = set;
            if (query && p == 7) no_wrap = !set;
            if (query && p == 69) margins = set;
          }
        }
      }
      if (plain() != was) {
        was = plain();
        changes_.emplace_back(next, was);
      }
      k = next;
    }
  }
  // Whether the output up to `at` leaves the terminal scrolling plainly.
  bool plain_at(std::size_t at) const {
    const auto it = std::upper_bound(
        changes_.begin(), changes_.end(), at,
        [](std::size_t a, const std::pair<std::size_t, bool>& c) { return a < c.first; });
    return it == changes_.begin() || std::prev(it)->second;
  }

 private:
  std::vector<std::pair<std::size_t, bool>> changes_;  // where it changes, and to what
};

class ScreenReading {
 public:
  static constexpr std::uint16_t kRows = kScreenRows;
  // The line that stands for lines left out of the reading: a character no rule takes for a
  // secret's start or end, which a rule reading a value on the line after a label takes instead
  // of the line after it.
  static constexpr std::string_view kLeftOut = "\u2026";

  // `handed`: the lines as the drawing handed them on, in `result`.
  ScreenReading(std::string_view out, const Handed* handed, std::string_view result)
      : out_(out), handed_(handed), result_(result), hit_(out.size(), 0) {}

  // Per output byte: whether a reading masks the character it starts.
  std::vector<char> read(const Widths& widths, std::size_t runs) {
    std::uint16_t cols = 0;
    for (std::size_t r = 0; r < runs && !cols; ++r)
      cols = static_cast<std::uint16_t>(widths.cols(r));
    Screen screen(kRows, cols);
    screen.follow([&](int first, int end, bool gone) { losing(screen, first, end, gone); });
    bool resized = false;
    for (std::size_t r = 0; r < runs; ++r)
      resized = resized || (widths.cols(r) != 0 && widths.cols(r) != cols);
    if (!resized) screen.never_resized();
    if (handed_) {
      rows_.resize(handed_->by_rows().size());
      passed_.assign(rows_.size(), 0);
    }
    // A recording whose width changes every few bytes (a damaged or hostile file) would have
    // the rows kept above the screen laid out again at each change. Past a budget in proportion
    // to the output, they are let go before a change: each was read as it went off the top.
    std::size_t laid_out = 0;
    const std::size_t budget = 4 * out_.size() + (std::size_t{1} << 20);
    std::size_t at = 0;
    for (std::size_t r = 0; r < runs && at < out_.size(); ++r) {
      const auto run_cols = static_cast<std::uint16_t>(widths.cols(r));
      if (run_cols && run_cols != screen.cols()) {
        if (at > 0) resized_at_.push_back(at);
        laid_out += (screen.rows_above() + kRows) * std::max(run_cols, screen.cols());
        if (laid_out > budget) screen.drop_rows_above();
        screen.resize(kRows, run_cols);
      }
      const std::size_t end = std::min(widths.end(r), out_.size());
      feed(screen, at, end);
      at = end;
    }
    if (at < out_.size()) feed(screen, at, out_.size());
    if (taking_) {
      take_rows(screen, 0, screen.rows(), true);
      taking_ = false;
      ++next_;
    }
    losing(screen, 0, screen.rows(), false);
    left_out_before({});
    flush();
    auto redrawn = screen.take_redrawn();
    carry_over(redrawn);
    read_as_written(redrawn);
    return std::move(hit_);
  }

  // For each entry of Handed::by_rows, the screen's rows that show it, as a person saw them:
  // those it left on the screen when it ended, after those it sent off the screen for good. Not
  // taken where the screen was not given its bytes (a stretch of plain lines passed over), nor
  // where reading them would cost more than a constant times the output's length.
  std::vector<Handed::Rows>& rows() { return rows_; }

 private:
  // A line of plain text: printable ASCII and colours, wrapped at the margin by the terminal or
  // by a line editor's space and carriage return, ended by "\r\n".
  struct PlainLine {
    std::size_t advances = 0;  // rows the cursor goes down: a wrap or the line feed
  };
  // out_[b, e) as a plain line drawn from the start of a row `cols` wide, if it is one.
  std::optional<PlainLine> plain_line(std::size_t b, std::size_t e, std::size_t cols) const {
    if (e - b < 2 || out_[e - 2] != '\r' || out_[e - 1] != '\n') return std::nullopt;
    PlainLine line;
    std::size_t col = 0;
    bool wrapped_space = false;  // the byte before was a space that wrapped
    char last = 0;               // the last character written
    for (std::size_t k = b; k + 2 < e; ++k) {
      const char c = out_[k];
      if (c >= 0x20 && c < 0x7F) {
        const bool wraps = col == cols;
        if (wraps) {
          ++line.advances;
          col = 0;
        }
        ++col;
        wrapped_space = c == ' ' && wraps;
        last = c;
      } else if (c == '\r') {
        // Only a line editor's wrap, with a character drawn over its space.
        if (!wrapped_space || k + 3 >= e || out_[k + 1] < 0x20 || out_[k + 1] >= 0x7F)
          return std::nullopt;
        col = 0;
        wrapped_space = false;
      } else if (c == '\x1b' && k + 1 < e && out_[k + 1] == '[') {
        std::size_t m = k + 2;
        while (m + 2 < e &&
               ((out_[m] >= '0' && out_[m] <= '9') || out_[m] == ';' || out_[m] == ':'))
          ++m;
        if (m + 2 >= e || out_[m] != 'm') return std::nullopt;
        k = m;
        wrapped_space = false;
      } else {
        return std::nullopt;
      }
    }
    // An empty line is left out of the screen's reading, so the lines around it are read
    // together there, and a row's trailing blanks are, so a line that ends with a space reads
    // otherwise there than as handed on: either ends a stretch.
    if (last == 0 || last == ' ') return std::nullopt;
    ++line.advances;
    return line;
  }

  // Gives out_[from, to) to the screen. Of a long stretch of plain lines written at the bottom of
  // the screen, it is only given the first and the rows' worth that stay on it at the end: each
  // line between would scroll off the top showing what the drawing handed on, between two lines
  // that do the same, and be left out of the reading then anyway (leave_out_output_lines).
  // Scrolling every row for every line is most of the screen's cost.
  void feed(Screen& screen, std::size_t from, std::size_t to) {
    std::size_t fed = from;  // out_[from, fed) has been given to the screen
    std::size_t i = from;
    std::vector<std::size_t>& starts = stretch_starts_;
    std::vector<PlainLine>& lines = stretch_lines_;
    while (i < to) {
      starts.clear();
      lines.clear();
      const std::size_t cols = screen.cols();
      std::size_t e = i;
      for (std::size_t nl; (nl = out_.find('\n', e)) != npos && nl < to;) {
        const auto line = every_row_for_testing ? std::nullopt : plain_line(e, nl + 1, cols);
        if (!line) break;
        starts.push_back(e);
        lines.push_back(*line);
        e = nl + 1;
      }
      if (lines.size() < 3) {
        const std::size_t nl = out_.find('\n', e);
        i = nl == npos || nl >= to ? to : nl + 1;
        continue;
      }
      starts.push_back(e);
      // The stretch's first line goes to the screen with what comes before it, then its lines
      // until the cursor stands at the start of an empty bottom row (at_bottom).
      std::size_t j = 1;
      give(screen, fed, starts[j]);
      fed = starts[j];
      const auto at_bottom = [&] {
        const auto [row, col] = screen.cursor();
        if (!modes_.plain_at(fed) || screen.alternate_screen() || col != 0 ||
            row + 1 != screen.rows())
          return false;
        return read_row(screen, row) == 0;
      };
      // The lines that stay on the screen at the end: at least a row's worth for every row.
      std::size_t tail = lines.size(), rows = 0;
      while (tail > 0 && rows < screen.rows()) rows += lines[--tail].advances;
      // The line before those left out is drawn from the start of an empty bottom row too: its
      // rows are new, so it shows what the drawing handed on, as the lines left out do.
      bool before = at_bottom(), ready = false;
      while (j < tail && !ready) {
        give(screen, fed, starts[j + 1]);
        fed = starts[++j];
        const bool now = at_bottom();
        ready = before && now;
        before = now;
      }
      if (ready && j < tail && rows >= screen.rows()) {
        // The rows on the screen now scroll off before the last lines' rows, as they would, and
        // are read then; the lines left out are read between them (gaps_).
        gaps_.push_back({starts[j], starts[tail]});
        pass(screen, fed, starts[tail]);
        bytes_passed_over_for_testing += starts[tail] - fed;
        fed = starts[tail];
      }
      i = e;
    }
    if (fed < to) give(screen, fed, to);
  }

  // Gives out_[from, to) to the screen, taking the rows of each line to be handed on by them
  // (Handed::by_rows) where it ends.
  void give(Screen& screen, std::size_t from, std::size_t to) {
    static const std::vector<Handed::ByRows> kNone;
    const auto& lines = handed_ ? handed_->by_rows() : kNone;
    while (true) {
      std::size_t edge = npos;
      while (next_ < lines.size() &&
             (edge = taking_ ? lines[next_].out_end : lines[next_].out_begin) <= from) {
        if (taking_) {
          take_rows(screen, 0, screen.rows(), true);
          ++next_;
        } else {
          rows_[next_].taken = !passed_[next_];
        }
        taking_ = !taking_;
        edge = npos;
      }
      if (from >= to) return;
      const std::size_t stop = std::min(edge, to);
      feed_reading_alternate(screen, from, stop);
      from = stop;
    }
  }
  // Gives out_[from, to) to the screen, reading the alternate screen's rows before a sequence
  // that leaves it ("CSI ? 1049 l", "? 1047 l", "? 47 l"): the screen does not report them lost,
  // and a full-screen program that placed a token's rows by their address (vim continuing a
  // wrapped line with "CSI 4;1H") may never have erased them.
  void feed_reading_alternate(Screen& screen, std::size_t from, std::size_t to) {
    std::size_t fed = from;
    const std::string_view upto = out_.substr(0, to);
    for (std::size_t k = from; (k = upto.find("\x1b[?", k)) != npos; k += 3) {
      const Sequence s = control_sequence(out_, k + 2);
      if (s.end == npos || s.final != 'l' || (s.first != 1049 && s.first != 1047 && s.first != 47))
        continue;
      screen.feed(out_.substr(fed, k - fed));
      fed = k;
      if (screen.alternate_screen()) losing(screen, 0, screen.rows(), false);
    }
    screen.feed(out_.substr(fed, to - fed));
  }
  // Passes over out_[from, to) (Screen::pass_over): its rows show what the drawing handed on, so
  // the lines there are handed on as drawn.
  void pass(Screen& screen, std::size_t from, std::size_t to) {
    if (handed_) {
      const auto& lines = handed_->by_rows();
      for (std::size_t k = next_; k < lines.size() && lines[k].out_begin < to; ++k) {
        if (lines[k].out_end <= from) continue;
        passed_[k] = 1;
        if (rows_[k].taken) rows_[k] = Handed::Rows();
      }
    }
    screen.pass_over(to - from);
  }

  // Adds rows [first, end) that hold a character of the line being taken to its rows, a row
  // the terminal wrapped into joined to the one above when `joining`.
  void take_rows(const Screen& screen, int first, int end, bool joining) {
    Handed::Rows& into = rows_[next_];
    if (!into.taken) return;
    const Handed::ByRows& line = handed_->by_rows()[next_];
    const std::size_t cost = static_cast<std::size_t>(end - first) * (screen.cols() + 1u);
    taking_work_ += cost;
    if (taking_work_ > 16 * out_.size() + 65'536) {
      into.taken = false;
      into.text = core::SecretString();  // its buffer is zeroed as it is freed
      into.from.clear();
      return;
    }
    const auto trim = [&] {
      while (!into.text.empty() && into.text.back() == ' ') {
        into.text.pop_back();
        into.from.pop_back();
      }
    };
    int previous = -2;
    for (int r = first; r < end; ++r) {
      if (!screen.may_hold(r, static_cast<std::uint32_t>(line.out_begin),
                           static_cast<std::uint32_t>(line.out_end)))
        continue;
      (void)read_row(screen, r);
      if (std::none_of(from_.begin(), from_.end(), [&](std::uint32_t b) {
            return b != Screen::kNoSource && b >= line.out_begin && b < line.out_end;
          }))
        continue;
      if (!(joining && previous == r - 1 && screen.continues(r))) {
        trim();
        if (!into.text.empty()) {
          // Rows apart end as the output's lines there end.
          if (out_.substr(line.out_end).starts_with("\r\n")) {
            into.text.push_back('\r');
            into.from.push_back(kNoSource);
          }
          into.text.push_back('\n');
          into.from.push_back(kNoSource);
        }
      }
      previous = r;
      // A row its line goes on from keeps the spaces written into it.
      std::size_t keep = row_.size();
      while (keep > 0 && row_[keep - 1] == ' ' && from_[keep - 1] == Screen::kNoSource) --keep;
      into.text.append(std::string_view(row_).substr(0, keep));
      into.from.insert(into.from.end(), from_.begin(),
                       from_.begin() + static_cast<std::ptrdiff_t>(keep));
    }
    if (joining) trim();
  }

  // Row `r`'s text into row_ and from_ (Screen::row_text), returning where its last character
  // that is not a blank ends. Within one report of rows lost (losing) the screen stays as it is,
  // so a row read there again (taken for its line, then read) is not read from the screen again.
  std::size_t read_row(const Screen& screen, int r) {
    if (in_losing_ && r == row_read_) return row_last_;
    row_.clear();
    from_.clear();
    row_last_ = screen.row_text(r, row_, from_);
    row_read_ = r;
    return row_last_;
  }

  void losing(Screen& screen, int first, int end, bool gone) {
    in_losing_ = true;
    row_read_ = -1;
    losing_rows(screen, first, end, gone);
    in_losing_ = false;
  }
  void losing_rows(Screen& screen, int first, int end, bool gone) {
    if (gone && taking_) take_rows(screen, first, end, false);
    for (int r = first; r < end; ++r) {
      if (!screen.changed(r)) continue;
      const bool whole = work_ <= 16 * out_.size() + 65'536;
      int top = r, bottom = r;
      if (whole) {
        // The rows of its line written since last read, with one read before on either side
        // (what goes on across their edges): reading the whole line at each change would cost
        // its length at every key a line editor redraws.
        while (top > 0 && screen.continues(top)) {
          --top;
          if (!screen.changed(top)) break;
        }
        while (bottom + 1 < screen.rows() && screen.continues(bottom + 1)) {
          ++bottom;
          if (!screen.changed(bottom)) break;
        }
      }
      bool pane = false;  // the row may go on in a pane, or from one
      for (int g = top; g <= bottom; ++g) {
        const std::size_t last = read_row(screen, g);
        if (g == top) left_out_before(from_);
        if (g == r)
          pane = (!row_.empty() && row_.back() != ' ') ||
                 row_.find("\u2502") != std::string::npos || (r > 0 && screen.placed(r));
        // A row its line goes on from keeps the spaces written into it.
        std::size_t keep = last;
        if (g < bottom) {
          keep = row_.size();
          while (keep > 0 && row_[keep - 1] == ' ' && from_[keep - 1] == Screen::kNoSource) --keep;
        }
        add(0, keep);
        screen.read(g);
      }
      add_break();
      if (whole && pane) panes(screen, r);
    }
    if (text_.size() > Batch::kBytes) flush();
  }

  // The rows joined in each pane column range of row `r` whose word goes on at the start of the
  // same range on the row below, as one reading per range.
  void panes(Screen& screen, int r) {
    pane_runs(screen, r, work_, 16 * out_.size() + 65'536, [&](int top, int bottom, int a, int b) {
      for (int g = top; g <= bottom; ++g) {
        (void)read_row(screen, g);
        const auto [begin, end] = column_bytes(row_, a, b);
        if (begin < end) add(begin, end);
        screen.read(g);
      }
      add_break();
    });
  }

  // Calls `character(start, end, apart)` for each character out_[from, to) writes, in order:
  // printable and kept by the redaction's filter, control characters and sequences left out.
  // `apart`: the character is written elsewhere than where a line editor's line goes on: after
  // the cursor was restored (ESC 8, "CSI u") or placed by its address, or at the start of a row
  // a line feed reached with no move up since (a line editor goes down a row and back up
  // between keys; output below its line starts on a row of its own).
  template <class Character>
  void each_character(std::size_t from, std::size_t to, Character character) const {
    bool fed = false, at_start = false, placed = false;
    for (std::size_t k = from; k < to;) {
      const auto c = static_cast<unsigned char>(out_[k]);
      if (c == 0x1b) {
        const char kind = k + 1 < to ? out_[k + 1] : '\0';
        std::size_t end = npos;
        if (kind == '[') {
          const Sequence s = control_sequence(out_, k + 2);
          end = s.end;
          if (s.final == 'A') fed = false;
          if (!s.private_marker &&
              (s.final == 'H' || s.final == 'f' || s.final == 'd' || s.final == 'u'))
            placed = true;
          if (s.final == 'C' || s.final == 'G' || s.final == '`') at_start = false;
        } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
          end = string_end(out_, k + 2, kind == ']');
        } else {
          if (kind == '8') placed = true;
          end = k + 1;
          while (end < to && out_[end] >= 0x20 && out_[end] <= 0x2F) ++end;
          if (end < to) ++end;
        }
        k = end == npos ? k + 2 : std::min(end, to);
        continue;
      }
      if (c < 0x20 || c == 0x7F) {
        if (c == '\n') fed = true;
        if (c == '\r') at_start = true;
        ++k;
        continue;
      }
      const std::size_t start = k;
      if (c < 0x80) {
        // Printable ASCII, which the filter keeps.
        character(start, ++k, placed || (fed && at_start));
        fed = at_start = placed = false;
        continue;
      }
      const auto cp = core::utf8::next_code_point(out_.substr(0, to), k);
      if (!cp) {
        k = start + 1;
        continue;
      }
      if (context_redaction::removed_character(*cp)) continue;
      character(start, k, placed || (fed && at_start));
      fed = at_start = placed = false;
    }
  }

  // The characters of the lines handed on by their rows, in the order written, each run of such
  // lines with nothing printed between them (a line editor's line across a change of width)
  // read as one line, without the characters a redraw wrote again in the cells that held them
  // (`redrawn`). A line editor writes the keys in order wherever its redraw puts them: where it
  // counts a prompt's width otherwise than the terminal (an emoji and its variation selector),
  // its redraw after a change of width lands a column off and the screen shows a token cut
  // apart, which this reading holds whole. Only runs across a change of width are read. What it
  // masks is masked on the bytes that wrote it and on those that wrote it again. Taken after the
  // other readings' masks were carried over (carry_over), so that its own reach no further.
  void read_as_written(std::vector<std::pair<std::uint32_t, std::uint32_t>>& redrawn) {
    // Output read at one width has no run to read.
    if (!handed_ || handed_->by_rows().empty() || resized_at_.empty()) return;
    std::vector<char> again(out_.size(), 0);
    for (const auto& pair : redrawn)
      if (pair.first < again.size()) again[pair.first] = 1;
    // Per output byte that starts a character of a run read: the stretch of the run it is in,
    // between places it goes on apart (each_character) or ends.
    std::vector<std::uint32_t> stretch(out_.size(), 0);
    std::uint32_t stretches = 1;
    std::vector<char> hit(out_.size(), 0);
    core::SecretString text;
    std::vector<std::uint32_t> sources;
    const auto flush = [&] {
      if (text.empty()) return;
      mark_masked_sources(text, sources, hit);
      text.clear();
      sources.clear();
    };
    const auto line_break = [&] {
      ++stretches;
      if (text.empty() || text.back() == '\n') return;
      text.push_back('\n');
      sources.push_back(Screen::kNoSource);
    };
    // A run read within one width is left out: its characters land where the line editor put
    // them, which the screen's rows show.
    std::size_t run_start = 0;  // where the run being read starts in `text`
    std::size_t run_begin = 0;  // and in the output
    std::size_t change = 0;     // the next change of width in resized_at_
    const auto end_run = [&](std::size_t run_end) {
      while (change < resized_at_.size() && resized_at_[change] <= run_begin) ++change;
      if (change == resized_at_.size() || resized_at_[change] >= run_end) {
        text.resize(run_start);
        sources.resize(run_start);
      }
    };
    std::size_t last_end = npos;  // where the last line read ends
    for (const Handed::ByRows& line : handed_->by_rows()) {
      bool printed = last_end == npos || last_end > line.out_begin;
      if (!printed)
        each_character(last_end, line.out_begin,
                       [&](std::size_t, std::size_t, bool) { printed = true; });
      if (printed) {
        if (last_end != npos) end_run(last_end);
        line_break();
        if (text.size() > Batch::kBytes) flush();
        run_start = text.size();
        run_begin = line.out_begin;
      }
      each_character(line.out_begin, line.out_end,
                     [&](std::size_t start, std::size_t end, bool apart) {
                       if (apart) line_break();
                       stretch[start] = stretches;
                       if (again[start]) return;
                       text.append(out_.substr(start, end - start));
                       sources.resize(text.size(), static_cast<std::uint32_t>(start));
                     });
      last_end = line.out_end;
    }
    if (last_end != npos) end_run(last_end);
    flush();
    // The screen shows a character a redraw wrote again by the later bytes: a mask goes on to
    // them within the stretch it was read in (text written after a restored cursor, in a cell
    // that held the same character, is another's).
    std::sort(redrawn.begin(), redrawn.end());
    for (const auto& [now, before] : redrawn)
      if (now < hit.size() && before < hit.size() && hit[before] && stretch[now] &&
          stretch[now] == stretch[before])
        hit[now] = 1;
    for (std::size_t b = 0; b < hit.size(); ++b)
      if (hit[b]) hit_[b] = 1;
  }

  // A character written again where it was (a line editor redrawing its line) is the same
  // character a person saw: the bytes that wrote it are masked together.
  void carry_over(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& redrawn) {
    if (redrawn.empty() || std::find(hit_.begin(), hit_.end(), 1) == hit_.end()) return;
    std::vector<std::uint32_t> parent(hit_.size());
    for (std::size_t k = 0; k < parent.size(); ++k) parent[k] = static_cast<std::uint32_t>(k);
    const auto root = [&](std::uint32_t x) {
      while (parent[x] != x) x = parent[x] = parent[parent[x]];
      return x;
    };
    for (const auto& [now, before] : redrawn)
      if (now < parent.size() && before < parent.size()) parent[root(now)] = root(before);
    std::vector<char> masked(hit_.size(), 0);
    for (std::size_t k = 0; k < hit_.size(); ++k)
      if (hit_[k]) masked[root(static_cast<std::uint32_t>(k))] = 1;
    for (std::size_t k = 0; k < hit_.size(); ++k)
      if (masked[root(static_cast<std::uint32_t>(k))]) hit_[k] = 1;
  }

  // Adds row_[begin, end) to the reading, without what the redaction's filter removes.
  void add(std::size_t begin, std::size_t end) {
    work_ += end - begin;
    for (std::size_t k = begin; k < end;) {
      // Printable ASCII, which the filter keeps, goes on in runs.
      std::size_t run = k;
      while (run < end && row_[run] >= 0x20 && row_[run] < 0x7F) ++run;
      if (run > k) {
        text_.append(std::string_view(row_).substr(k, run - k));
        sources_.insert(sources_.end(), from_.begin() + static_cast<std::ptrdiff_t>(k),
                        from_.begin() + static_cast<std::ptrdiff_t>(run));
        k = run;
        continue;
      }
      const std::size_t start = k;
      const auto cp = core::utf8::next_code_point(row_, k);
      if (!cp) break;
      if (context_redaction::removed_character(*cp)) continue;
      text_.append(std::string_view(row_).substr(start, k - start));
      sources_.resize(text_.size(), from_[start]);
    }
  }
  // The lines left out before a row written by the output from `sources` on (none: all of them).
  void left_out_before(const std::vector<std::uint32_t>& sources) {
    if (gaps_.empty()) return;
    const auto first = std::find_if(sources.begin(), sources.end(),
                                    [](std::uint32_t s) { return s != Screen::kNoSource; });
    if (first == sources.end() && !sources.empty()) return;
    while (!gaps_.empty() && (first == sources.end() || *first >= gaps_.front().second)) {
      add_gap(gaps_.front().first, gaps_.front().second);
      gaps_.erase(gaps_.begin());
    }
  }

  // A line in the reading standing for the output lines [begin, next), which show whole what
  // the drawing handed on: for the lines around it, they go on into those lines as they would
  // have.
  void add_gap(std::size_t begin, std::size_t next) {
    add_break();
    text_.append(kLeftOut);
    lines_.push_back(Line{text_.size(), begin, next});
    text_.push_back('\n');
    sources_.resize(text_.size(), Screen::kNoSource);
    line_start_ = text_.size();
  }
  void add_break() {
    if (text_.empty() || text_.back() == '\n') return;
    lines_.push_back(as_output(line_start_, text_.size()));
    text_.push_back('\n');
    sources_.push_back(Screen::kNoSource);
    line_start_ = text_.size();
  }

  // A line of the reading, and the output line it shows whole, if it does.
  struct Line {
    std::size_t end = 0;                            // its end in text_ (its line feed)
    std::size_t out_begin = npos, out_next = npos;  // the output line, and the next one
  };

  // Whether text_[begin, end) shows an output line whole as the drawing handed it on: as written
  // (see as_written), or as a line editor's line the drawing drew, character for character.
  // Either way the redaction of the drawn output reads the same line.
  Line as_output(std::size_t begin, std::size_t end) const {
    Line line = as_written(begin, end);
    if (line.out_begin != npos || !handed_ || begin >= end || sources_[begin] >= out_.size())
      return line;
    const Handed::Drawn* drawn = handed_->line_of(sources_[begin]);
    if (!drawn) return line;
    // The drawn text as the redaction reads it: without what its filter removes.
    const std::string_view shown = result_.substr(drawn->at, drawn->end - drawn->at);
    std::size_t j = begin;
    for (std::size_t k = 0; k < shown.size();) {
      const auto c = static_cast<unsigned char>(shown[k]);
      if (c >= 0x20 && c < 0x7F) {
        if (j >= end || text_[j] != shown[k]) return line;
        ++j;
        ++k;
        continue;
      }
      const std::size_t start = k;
      const auto cp = core::utf8::next_code_point(shown, k);
      if (!cp) return line;
      if (context_redaction::removed_character(*cp)) continue;
      const std::string_view bytes = shown.substr(start, k - start);
      if (std::string_view(text_).substr(j, bytes.size()) != bytes) return line;
      j += bytes.size();
    }
    if (j != end) return line;
    line.out_begin = drawn->out_begin;
    line.out_next = drawn->out_end;
    return line;
  }

  // Whether text_[begin, end) is a whole output line as written, its characters given by the
  // bytes that wrote them in order, with nothing between them but colour and style sequences:
  // a line the drawing hands on as it was, which the redaction of the drawn output reads the
  // same, with the same masks on the same bytes.
  Line as_written(std::size_t begin, std::size_t end) const {
    Line line{end, npos, npos};
    if (begin >= end || sources_[begin] >= out_.size()) return line;
    const std::size_t first = sources_[begin];
    // Past a colour and style sequence (CSI ... m) at out_[k], or k.
    const auto past_style = [&](std::size_t k) {
      while (k + 1 < out_.size() && out_[k] == '\x1b' && out_[k + 1] == '[') {
        std::size_t e = k + 2;
        while (e < out_.size() &&
               ((out_[e] >= '0' && out_[e] <= '9') || out_[e] == ';' || out_[e] == ':'))
          ++e;
        if (e >= out_.size() || out_[e] != 'm') return k;
        k = e + 1;
      }
      return k;
    };
    // The line starts at `first`, or with colour and style sequences just before it.
    std::size_t start = first;
    const std::size_t floor = first > 64 ? first - 64 : 0;
    while (start > floor && out_[start - 1] != '\n') --start;
    if ((start > 0 && out_[start - 1] != '\n') || past_style(start) != first) return line;
    std::size_t k = first, char_start = first;
    for (std::size_t j = begin; j < end; ++j, ++k) {
      k = past_style(k);
      if (k >= out_.size()) return line;
      const auto c = static_cast<unsigned char>(out_[k]);
      if (c < 0x20 || c == 0x7F || out_[k] != text_[j]) return line;
      if ((c & 0xC0) != 0x80) char_start = k;
      if (sources_[j] != char_start) return line;
    }
    k = past_style(k);
    if (k < out_.size() && out_[k] == '\n') {
      line.out_next = k + 1;
    } else if (k + 1 < out_.size() && out_[k] == '\r' && out_[k + 1] == '\n') {
      line.out_next = k + 2;
    } else {
      return line;
    }
    line.out_begin = start;
    return line;
  }

  // Leaves out of the reading each line that shows an output line whole between two others that
  // do, the three in the output's order: the redaction of the drawn output reads it the same, in
  // the same company. A run left out is a line of its own (kLeftOut), so that the lines around
  // it are not read as going on one into the other, nor as a label and the value after it.
  void leave_out_output_lines() {
    std::vector<char> out(lines_.size(), 0);
    bool any = false;
    for (std::size_t i = 1; i + 1 < lines_.size(); ++i) {
      const Line &before = lines_[i - 1], &line = lines_[i], &after = lines_[i + 1];
      if (line.out_begin != npos && before.out_begin != npos && after.out_begin != npos &&
          before.out_next == line.out_begin && line.out_next == after.out_begin) {
        out[i] = 1;
        any = true;
      }
    }
    if (!any) return;
    core::SecretString text;
    std::vector<std::uint32_t> sources;
    text.reserve(text_.size());
    sources.reserve(sources_.size());
    std::size_t read = 0;
    const auto keep = [&](std::size_t end) {
      text.append(std::string_view(text_).substr(read, end - read));
      sources.insert(sources.end(), sources_.begin() + static_cast<std::ptrdiff_t>(read),
                     sources_.begin() + static_cast<std::ptrdiff_t>(end));
    };
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      const std::size_t end = lines_[i].end + 1;
      if (!out[i]) {
        keep(end);
      } else if (!out[i - 1]) {
        text.append(kLeftOut);
        text.push_back('\n');
        sources.resize(text.size(), Screen::kNoSource);
      }
      read = end;
    }
    // What follows the last line (nothing, once every row has been read).
    keep(text_.size());
    text_ = std::move(text);
    sources_ = std::move(sources);
  }

  void flush() {
    leave_out_output_lines();
    lines_.clear();
    line_start_ = 0;
    if (text_.empty()) return;
    mark_masked_sources(text_, sources_, hit_);
    text_.clear();
    sources_.clear();
  }

  std::string_view out_;
  const Handed* handed_;
  std::string_view result_;
  std::vector<char> hit_;
  core::SecretString text_;
  std::vector<std::uint32_t> sources_;
  std::string row_;
  std::vector<std::uint32_t> from_;
  int row_read_ = -1;         // the row row_ holds (read_row)
  std::size_t row_last_ = 0;  // ...and where its last character that is not a blank ends
  bool in_losing_ = false;    // rows are being read as they are lost
  std::size_t work_ = 0;
  std::vector<Line> lines_;     // the lines of text_, ended by its line feeds
  std::size_t line_start_ = 0;  // where text_'s last line starts
  Modes modes_{out_};
  // Output lines left out of the screen's reading, [first, second), each to be read before the
  // first row written after them is.
  std::vector<std::pair<std::size_t, std::size_t>> gaps_;
  std::vector<std::size_t> stretch_starts_;
  std::vector<PlainLine> stretch_lines_;
  // The rows taken for the lines handed on by them (rows()), the next such entry, whether its
  // rows are being taken (the screen is within it), and the work that has cost.
  std::vector<Handed::Rows> rows_;
  std::vector<char> passed_;  // per line of rows_: partly passed over
  std::size_t next_ = 0;
  bool taking_ = false;
  std::size_t taking_work_ = 0;
  std::vector<std::size_t> resized_at_;  // the output bytes before which the width changed

 public:
  ~ScreenReading() { core::wipe(row_); }
};

// What another reading masks is not carried onto a word a person reads as a name: a reading at
// a width the output was not drawn at, or without one, glues a command or a variable's name to
// what stood next to it there (a suggestion drawn after the cursor, a token on the row above),
// and its mask would hide the command around a secret ("export API_TOKEN=…" read as
// "[REDACTED] API_TOKEN=…"). Such a word: the name before the first "=" of a word (letters of
// one case, digits and "_", after any "-") with its "=", the word of fewer than 8 letters just
// before it on its line (the command that sets it), and a word of fewer than 8 characters with
// no letter or digit (a prompt's marks), none of which is a secret. Masks from `from` on, over
// text[begin...].
void keep_names_readable(std::string_view text, std::size_t begin, DrawnMasks& masks,
                         std::size_t from) {
  if (masks.size() <= from) return;
  settle_masks(masks, from);
  DrawnMasks names;
  std::size_t k = begin;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  // Past an escape sequence at text[at] (a colour inside a word is no part of what it reads).
  const auto past_escape = [&](std::size_t at) {
    if (at + 1 < text.size() && text[at + 1] == '[') {
      const Sequence seq = control_sequence(text, at + 2);
      return seq.end == std::string_view::npos ? at + 1 : seq.end;
    }
    if (at + 1 < text.size() && text[at + 1] == ']') {
      const std::size_t e = string_end(text, at + 2, true);
      return e == std::string_view::npos ? at + 1 : e;
    }
    return std::min(text.size(), at + 2);
  };
  DrawnMask command;  // a short word of letters just before, on the same line
  while (k < text.size()) {
    if (space(text[k])) {
      if (text[k] == '\n') command = {};
      ++k;
      continue;
    }
    const std::size_t word = k;
    std::size_t chars = 0, equals = npos, name_start = npos;
    bool digit = false, upper = false, lower = false, other = false, dashes = true;
    for (; k < text.size() && !space(text[k]);) {
      const char c = text[k];
      if (c == '\x1b') {
        k = past_escape(k);
        continue;
      }
      ++chars;
      if (equals == npos) {
        if (c == '=') {
          equals = k;
        } else if (dashes && c == '-') {
        } else {
          if (name_start == npos) name_start = k;
          dashes = false;
          if (c >= '0' && c <= '9')
            digit = true;
          else if (c >= 'A' && c <= 'Z')
            upper = true;
          else if (c >= 'a' && c <= 'z')
            lower = true;
          else if (c != '_')
            other = true;
        }
      } else if (c >= '0' && c <= '9') {
        digit = true;
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        std::size_t next = k;
        if (core::utf8::next_code_point(text, next) && next > k) {
          k = next;
          continue;
        }
      }
      ++k;
    }
    const bool assignment = equals != npos && name_start != npos && name_start < equals && !other &&
                            !(upper && lower) && equals - name_start <= 64 &&
                            !(text[name_start] >= '0' && text[name_start] <= '9');
    if (assignment) {
      if (command.end != 0) names.push_back(command);
      names.push_back({word, equals + 1});
      command = {};
    } else if (chars < 8 && !digit && !upper && !lower) {
      names.push_back({word, k});  // a prompt's marks
      command = {};
    } else {
      // A short word of letters is kept readable only as the command of a name's assignment.
      command = chars < 8 && !digit && !other && equals == npos ? DrawnMask{word, k} : DrawnMask{};
    }
  }
  if (names.empty()) return;
  // The masks less the names, in one pass over both (each in order).
  DrawnMasks kept(masks.begin(), masks.begin() + static_cast<std::ptrdiff_t>(from));
  std::size_t n = 0;
  for (std::size_t m = from; m < masks.size(); ++m) {
    std::size_t start = masks[m].start;
    const std::size_t end = masks[m].end;
    while (n < names.size() && names[n].end <= start) ++n;
    for (std::size_t q = n; q < names.size() && names[q].start < end; ++q) {
      if (names[q].start > start) kept.push_back({start, names[q].start});
      start = std::max(start, names[q].end);
    }
    if (start < end) kept.push_back({start, end});
  }
  masks.swap(kept);
}

// The terminal's widths read from the output itself, for the runs whose width is not known
// (cols 0): each run is cut where the output shows a width, and the output up to such a place
// (from the last place showing another) is read at the width shown there, the output after the
// last one at its width. What shows it:
// - a shell's mark for output left without a line end (fish's and zsh's): one character and
//   spaces up to the margin, then a carriage return, the cursor at the margin;
// - a line editor's wrap (bash's, zsh's): a space written past the margin, then a carriage
//   return with more of the line after it (not a move on along the row), the space in the column
//   past the margin;
// - a suggestion a line editor cut short at the margin (fish's): an ellipsis in the last column,
//   then a carriage return with more of the line after it;
// - a line editor that ends a row at the margin and comes back up to it (fish's): a character
//   written in the last column, a carriage return and a line feed, then a move up with nothing
//   written between, after which the row is written on past that column (the terminal wraps
//   it).
// A run with none of these stays without a width. One pass over the output.
std::vector<WidthRun> widths_read_from(std::string_view out, std::span<const WidthRun> runs) {
  std::vector<WidthRun> result;
  const auto add = [&](std::size_t end, std::uint16_t cols) {
    if (!result.empty() && result.back().cols == cols)
      result.back().end = std::max(result.back().end, end);
    else if (result.empty() || end > result.back().end)
      result.push_back({end, cols});
  };
  std::size_t start = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const std::size_t end = r + 1 < runs.size() ? std::min(runs[r].end, out.size()) : out.size();
    if (runs[r].cols != 0 || end <= start) {
      add(std::max(end, start), runs[r].cols);
      start = std::max(end, start);
      continue;
    }
    std::size_t col = 0;
    bool known = true;  // the column is known since the last carriage return
    int mark = 0;       // 0: nothing on the row yet, 1: a character and spaces, 2: more
    std::size_t spaces = 0;
    bool last_space = false;     // the last thing written was a space
    bool ellipsis = false;       // ...or an ellipsis
    bool wrote = false;          // something was written since the last carriage return
    std::size_t up_at = 0;       // a carriage return after the last column, awaiting a move up
    bool fed = false;            // ...and a line feed after it
    std::size_t margin = 0;      // moved up to that row: the column its writing must pass
    std::uint16_t pending = 0;   // the width shown at the last place found
    std::size_t pending_at = 0;  // that place
    // A line editor draws its line again after the width changes: the output after the last
    // place showing one width is read at the width the next place shows.
    const auto shown = [&](std::size_t at, std::size_t cols) {
      if (cols < 10 || cols > 500) return;
      if (pending != 0 && pending != cols) add(pending_at, pending);
      pending = static_cast<std::uint16_t>(cols);
      pending_at = at;
    };
    // The row goes on from a column moved to at out[at] (fish goes back to its cursor after
    // drawing a suggestion that ends in a space), not from the row's start as after a wrap.
    const auto moves_on = [&](std::size_t at) {
      return at + 1 < end && out[at] == '\x1b' && out[at + 1] == '[' &&
             control_sequence(out.substr(0, end), at + 2).final == 'C';
    };
    for (std::size_t j = start; j < end;) {
      const auto b = static_cast<unsigned char>(out[j]);
      if (b == 0x1B) {
        const char kind = j + 1 < end ? out[j + 1] : 0;
        if (kind == '[') {
          const Sequence seq = control_sequence(out.substr(0, end), j + 2);
          if (seq.end == std::string_view::npos) {
            ++j;
            continue;
          }
          const std::size_t n = std::max<std::size_t>(seq.first, 1);
          if (!seq.private_marker) {
            switch (seq.final) {
              case 'C':
                col += n;
                break;
              case 'D':
                col = col > n ? col - n : 0;
                break;
              case 'G':
                col = n - 1;
                break;
              case 'A':
                if (up_at != 0 && fed) margin = up_at;
                break;
              case 'H':
              case 'f':
              case 'd':
                known = false;
                break;
              default:
                break;
            }
          }
          if (seq.final != 'm' && seq.final != 'K') up_at = 0;
          if (seq.final != 'm' && seq.final != 'C' && seq.final != 'A') margin = 0;
          if (seq.final != 'm') mark = 2;
          j = seq.end;
        } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
          const std::size_t e = string_end(out.substr(0, end), j + 2, kind == ']');
          j = e == std::string_view::npos ? j + 2 : e;
        } else if (kind == '(' || kind == ')' || kind == '*' || kind == '+') {
          j += 3;
        } else {
          known = false;
          j += 2;
        }
        continue;
      }
      if (b == '\r') {
        const bool more = j + 1 < end && out[j + 1] != '\r' && out[j + 1] != '\n';
        if (known && mark == 1 && spaces >= 8) {
          shown(j, col);
        } else if (known && ellipsis && more) {
          shown(j, col);
        } else if (known && last_space && more && col >= 1 && !moves_on(j + 1)) {
          shown(j, col - 1);
        } else if (known && wrote && !last_space && up_at == 0) {
          up_at = col;
          fed = false;
        }
        col = 0;
        known = true;
        margin = 0;
        mark = 0;
        spaces = 0;
        last_space = false;
        ellipsis = false;
        wrote = false;
        ++j;
        continue;
      }
      if (b == '\n') {
        if (up_at != 0) fed = true;
        margin = 0;
        mark = 0;
        spaces = 0;
        ++j;
        continue;
      }
      if (b == '\b') {
        col = col > 0 ? col - 1 : 0;
        last_space = false;
        mark = 2;
        up_at = 0;
        ++j;
        continue;
      }
      if (b == '\t') {
        col = (col / 8 + 1) * 8;
        last_space = false;
        mark = 2;
        up_at = 0;
        ++j;
        continue;
      }
      if (b < 0x20 || b == 0x7F) {
        ++j;
        continue;
      }
      std::size_t k = j + 1;
      std::optional<char32_t> cp = b;
      if (b >= 0x80) {
        k = j;
        cp = core::utf8::next_code_point(out.substr(0, end), k);
        if (!cp || k == j) {
          ++j;
          continue;
        }
      }
      col += static_cast<std::size_t>(std::max(character_width(*cp), 0));
      if (margin != 0 && known && col > margin) {
        shown(j, margin);
        margin = 0;
      }
      last_space = *cp == U' ';
      ellipsis = *cp == U'\u2026';
      wrote = true;
      up_at = 0;
      if (mark == 0)
        mark = 1;
      else if (mark == 1 && *cp == U' ')
        ++spaces;
      else if (character_width(*cp) != 0)
        mark = 2;
      j = k;
    }
    add(end, pending);
    start = end;
  }
  return result;
}

// The pieces of secrets a reading masked whole, to be found again in a line drawn at a width
// read from the output that shows a secret cut apart or drawn twice over. A piece reads as a
// random token's (token characters only, letters of both cases or letters and digits), so that
// neither a word nor a URL's scheme is taken: every run of kPieceBytes characters of a masked
// value, found anywhere; and its start and end as shorter runs of at least kShortestPiece,
// found standing alone between characters that are not a token's (the end of a secret left on a
// row of its own).
class SecretPieces {
 public:
  static constexpr std::size_t kPieceBytes = 8;
  static constexpr std::size_t kShortestPiece = 4;

  void add_value(std::string_view value) {
    // Only a value that reads as a token whole (without the quotes around it): a reading of a
    // line drawn apart may mask a prompt's pieces run together, or a name with its value.
    while (!value.empty() && !token_character(value.front())) value.remove_prefix(1);
    while (!value.empty() && !token_character(value.back())) value.remove_suffix(1);
    if (value.size() < kPieceBytes || !token_like(value)) return;
    for (std::size_t k = 0; k + kPieceBytes <= value.size(); ++k) {
      const std::string_view piece = value.substr(k, kPieceBytes);
      if (token_like(piece)) pieces_.insert(key(piece));
    }
    // A shorter piece alone on a row is the start or the end of the value.
    for (std::size_t n = kShortestPiece; n < kPieceBytes; ++n) {
      for (const std::string_view piece : {value.substr(0, n), value.substr(value.size() - n)})
        if (token_like(piece)) short_pieces_.insert(key(piece));
    }
  }

  // Each word of a masked `value` (a mask may span the blank a redraw left in a secret).
  void add_words(std::string_view value) {
    for (std::size_t k = 0; k < value.size();) {
      const std::size_t e = std::min(value.find_first_of(" \t\r\n", k), value.size());
      add_value(value.substr(k, e - k));
      k = e + 1;
    }
  }

  // The values of `text` masked where `masked` (per byte, or empty) is set.
  void add_values(std::string_view text, const std::vector<char>& masked) {
    for (std::size_t k = 0; k < masked.size() && k < text.size();) {
      if (!masked[k]) {
        ++k;
        continue;
      }
      std::size_t e = k;
      while (e < text.size() && e < masked.size() && masked[e]) ++e;
      add_value(text.substr(k, e - k));
      k = e;
    }
  }

  // Adds to `masks` (in order, apart, from `first` on) every run of `text` from `begin` made of
  // such pieces.
  void mask_in(std::string_view text, std::size_t begin, DrawnMasks& masks,
               std::size_t first) const {
    if (pieces_.empty() && short_pieces_.empty()) return;
    const std::size_t before = masks.size();
    const auto found = [&](std::size_t start, std::size_t end) {
      if (masks.size() > before && start <= masks.back().end) {
        masks.back().end = std::max(masks.back().end, end);
      } else {
        masks.push_back({start, end});
      }
    };
    const auto short_piece = [&](std::size_t start, std::size_t end) {
      const std::size_t n = end - start;
      return n >= kShortestPiece && n < kPieceBytes &&
             short_pieces_.contains(key(text.substr(start, n)));
    };
    std::size_t run = begin;  // where the current run of token characters started
    std::size_t reached = 0;  // text[.., reached) is masked already
    for (std::size_t k = begin; k < text.size(); ++k) {
      if (!token_character(text[k])) {
        if (short_piece(run, k)) found(run, k);
        run = k + 1;
        continue;
      }
      if (k + kPieceBytes <= reached || k + kPieceBytes > text.size() ||
          !pieces_.contains(key(text.substr(k, kPieceBytes))))
        continue;
      // With the letters and digits that go on from it: the rest of a secret only the start of
      // which was masked elsewhere (on its first row, where its line was cut). Not those before
      // it: an option's letter ("-p") may be glued to a secret's start.
      std::size_t end = std::max(k + kPieceBytes, reached);
      while (end < text.size() && alphanumeric(text[end])) ++end;
      found(k, end);
      reached = end;
    }
    if (short_piece(run, text.size())) found(run, text.size());
    if (masks.size() > before) settle_masks(masks, first);
  }

 private:
  static bool alphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  static bool token_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '+' || c == '/' || c == '=' || c == '.';
  }
  static bool token_like(std::string_view piece) {
    bool lower = false, upper = false, digit = false;
    for (const char c : piece) {
      if (!token_character(c)) return false;
      lower |= c >= 'a' && c <= 'z';
      upper |= c >= 'A' && c <= 'Z';
      digit |= c >= '0' && c <= '9';
    }
    return (lower || upper) && (digit || (lower && upper));
  }
  // A piece of up to 8 bytes as a number: its bytes, then its length in the top byte of a
  // shorter one.
  static std::uint64_t key(std::string_view piece) {
    std::uint64_t k = 0;
    std::memcpy(&k, piece.data(), std::min(piece.size(), kPieceBytes));
    if (piece.size() < kPieceBytes) k |= static_cast<std::uint64_t>(piece.size()) << 56;
    return k;
  }
  std::unordered_set<std::uint64_t> pieces_, short_pieces_;
};

// The characters `text` shows, its lines apart: without control characters and sequences, which
// the redaction removes before it reads a text (where a byte it replaced could no longer be told
// from one it removed).
core::SecretString characters_shown(std::string_view text) {
  core::SecretString shown;
  shown.reserve(text.size());
  for (std::size_t k = 0; k < text.size();) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c == '\x1b' && k + 1 < text.size()) {
      const char kind = text[k + 1];
      std::size_t e = k + 2;
      if (kind == '[') {
        e = control_sequence(text, k + 2).end;
      } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
        e = string_end(text, k + 2, kind == ']');
      } else if (kind == '(' || kind == ')' || kind == '*' || kind == '+') {
        e = k + 3;
      }
      k = e == std::string_view::npos ? k + 1 : std::min(e, text.size());
      continue;
    }
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
      ++k;
      continue;
    }
    shown.push_back(static_cast<char>(c));
    ++k;
  }
  return shown;
}

// Per byte of `text`: whether its redaction replaces it; empty where it replaces nothing. The
// text is redacted in pieces of at most Batch::kBytes, cut after a line feed where there is one.
std::vector<char> replaced_in_pieces(std::string_view text) {
  std::vector<char> replaced;
  for (std::size_t a = 0; a < text.size();) {
    std::size_t b = std::min(text.size(), a + Batch::kBytes);
    if (b < text.size()) {
      const std::size_t feed = text.rfind('\n', b - 1);
      if (feed != std::string_view::npos && feed >= a) {
        b = feed + 1;
      } else {
        while (b > a + 1 && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
      }
    }
    const std::string_view piece = text.substr(a, b - a);
    const core::SecretString redaction = redacted(piece);
    if (redaction != piece) {
      if (replaced.empty()) replaced.assign(text.size(), 0);
      const std::vector<char> r = replaced_bytes(piece, redaction);
      std::copy(r.begin(), r.end(), replaced.begin() + static_cast<std::ptrdiff_t>(a));
    }
    a = b;
  }
  return replaced;
}

// Per output byte: whether the redaction of the output read as its characters in the order
// written (context_written_order.h) masks the character it starts, or one it wrote again; empty
// where it masks nothing. The values it masks go to `pieces`.
std::vector<char> written_order_hits(std::string_view out, SecretPieces& pieces) {
  const WrittenOrder reading = read_as_written(out);
  const std::string_view text = reading.text;
  const std::vector<char> replaced = replaced_in_pieces(text);
  std::vector<char> hit;
  if (replaced.empty()) return hit;
  pieces.add_values(text, replaced);
  hit.assign(out.size(), 0);
  const auto mark = [&](std::uint32_t b) {
    if (b >= out.size()) return;
    const std::size_t n = std::max<std::size_t>(1, core::utf8::sequence_length(out, b));
    std::fill_n(hit.begin() + b, std::min(n, out.size() - b), 1);
  };
  for (std::size_t k = 0; k < text.size(); ++k)
    if (replaced[k] && reading.from[k] != WrittenOrder::kNone) mark(reading.from[k]);
  for (const auto& [source, at] : reading.again)
    if (replaced[at]) mark(source);
  return hit;
}

}  // namespace

core::SecretString drawn_lines(std::string_view out, std::uint16_t cols, DrawnMasks& masks) {
  const WidthRun run{out.size(), cols};
  return drawn_lines(out, std::span(&run, 1), masks);
}

core::SecretString drawn_lines(std::string_view out, std::span<const WidthRun> widths,
                               DrawnMasks& masks) {
  core::SecretString result;
  append_drawn_lines(result, masks, out, widths);
  return result;
}

void append_drawn_lines(core::SecretString& result, DrawnMasks& masks, std::string_view out,
                        std::span<const WidthRun> runs) {
  // Output bytes are counted in 32 bits; output longer than that is not drawn.
  if (out.size() >= kNoSource) {
    result.append(out);
    return;
  }
  if (result.empty()) result.reserve(out.size());
  const std::size_t begin = result.size();
  // Where no width is known, the output is read at the widths it shows itself, if any.
  std::vector<WidthRun> read_from_output;
  if (runs.empty() ||
      std::any_of(runs.begin(), runs.end(), [](const WidthRun& r) { return r.cols == 0; })) {
    const WidthRun none{out.size(), 0};
    read_from_output = widths_read_from(out, runs.empty() ? std::span(&none, 1) : runs);
    runs = read_from_output;
  }
  const Widths widths(runs);
  const bool sized = widths.sized();
  Cells cells;
  Sources from;
  // The screen's reading, where the output has more than text and line ends to draw. It is taken
  // after the lines are written, so that it can leave out what they show the same.
  const bool screen = sized && may_need_drawing(out);
  // What the output read as written masks, carried onto the characters those bytes wrote as the
  // screen's masks are. Only where no width was known: there the width read from the output may
  // be wrong; with the widths known the screen's rows and the drawing read the keys whole, and a
  // further redaction pass over every redrawn line would cost more than the folding's budget.
  SecretPieces secret_pieces;
  const std::vector<char> as_written =
      read_from_output.empty() ? std::vector<char>() : written_order_hits(out, secret_pieces);
  const bool track = screen || !as_written.empty();
  const std::size_t first_mask = masks.size();
  Handed handed(out, widths);
  Batch batch(out, result, masks, track ? &handed : nullptr);
  // Where no width was known: the lines whose readings differ, in the result.
  std::vector<DrawnMask> drawn_lines_at;
  if (!read_from_output.empty()) batch.note_lines(&drawn_lines_at);
  Reading folded, written, unsized, joined, pieces;
  written.filtered = unsized.filtered = joined.filtered = pieces.filtered = true;
  folded.sourced = written.sourced = unsized.sourced = joined.sourced = pieces.sourced = true;
  std::size_t i = 0;
  while (i < out.size()) {
    std::size_t next_feed = out.find('\n', i);
    std::size_t end = next_feed == std::string_view::npos ? out.size() : next_feed + 1;
    if (!may_need_drawing(out.substr(i, end - i))) {
      batch.flush();
      if (track) handed.as_is(result.size(), i, end - i);
      if (screen && (end - i == 1 || (end - i == 2 && out[i] == '\r')))
        handed.empty_line(i, end, result.size());
      result.append(out.substr(i, end - i));
      i = end;
      continue;
    }
    folded.clear();
    written.clear();
    unsized.clear();
    const Read read =
        read_line(out, i, widths, cells, &from, folded, written, sized ? &unsized : nullptr);
    const std::size_t line_end = read.line.end;
    const std::string_view raw = out.substr(i, line_end - i);
    if (!read.edited) {
      joined.clear();
      pieces.clear();
      if (read.failed && read_pieces(out, i, line_end, joined, pieces, nullptr)) {
        if (batch.size() > Batch::kBytes) batch.flush();
        batch.add_pieces(i, line_end, joined, pieces);
      } else {
        batch.flush();
        if (track) handed.as_is(result.size(), i, line_end - i);
        result.append(raw);
      }
      i = line_end;
      continue;
    }
    std::string_view ending;
    if (read.line.ended_by_feed)
      ending = raw.size() >= 2 && raw[raw.size() - 2] == '\r' ? "\r\n" : "\n";
    if (written.text == folded.text && (!sized || unsized.text == folded.text)) {
      // Every reading sees the same: the line goes on as drawn.
      batch.flush();
      const std::size_t at = result.size();
      result.append(std::string_view(folded.text).substr(0, folded.text.size() - !ending.empty()));
      if (track) {
        handed.drawn(at, folded.from, 0, result.size() - at);
        handed.line(i, line_end, at, result.size());
        handed.by_rows(i, line_end - ending.size(), line_end, at, result.size() - at, {}, 0, false);
      }
      result.append(ending);
    } else {
      if (batch.size() > Batch::kBytes) batch.flush();
      batch.add_drawn(i, line_end, folded, ending, sized ? &unsized : nullptr, written);
    }
    i = line_end;
  }
  batch.flush();
  if (!read_from_output.empty()) {
    core::SecretString shown;
    for (const auto& [from, to] : drawn_lines_at) {
      shown.append(characters_shown(std::string_view(result).substr(from, to - from)));
      shown.push_back('\n');
    }
    secret_pieces.add_values(shown, replaced_in_pieces(shown));
  }
  if (screen) {
    ScreenReading reading(out, &handed, result);
    std::vector<char> seen = reading.read(widths, runs.size());
    for (std::size_t b = 0; b < as_written.size() && b < seen.size(); ++b) seen[b] |= as_written[b];
    handed.mask(masks, first_mask, seen, out);
    // A line the drawing cannot follow is handed on as the screen's rows show it.
    handed.hand_on_rows(result, masks, first_mask, reading.rows(), seen);
  } else if (track) {
    handed.mask(masks, first_mask, as_written, out);
  }
  // Read at a width taken from the output, a line may show a secret cut apart, or its pieces
  // drawn again by a redraw at another width: the keys read in the order written give it whole,
  // or another line of the drawing does (one the redaction reads the value of by its name; the
  // lines copied as they were are read as they are).
  if (!read_from_output.empty()) {
    secret_pieces.mask_in(result, begin, masks, first_mask);
  } else if (runs.size() > 1 && masks.size() > first_mask) {
    // Across a change of width, a redraw a column off may leave the rest of a secret on a row
    // no reading masked (a prompt whose width the line editor counts otherwise): what the
    // readings masked elsewhere gives its pieces.
    for (std::size_t k = first_mask; k < masks.size(); ++k)
      secret_pieces.add_words(
          std::string_view(result).substr(masks[k].start, masks[k].end - masks[k].start));
    secret_pieces.mask_in(result, begin, masks, first_mask);
  }
  keep_names_readable(result, begin, masks, first_mask);
}

namespace {

bool base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}
bool hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether `v` is base64 of `bytes` bytes, padded.
bool base64_of(std::string_view v, std::size_t bytes) {
  const std::size_t chars = (bytes * 4 + 2) / 3, padded = (bytes + 2) / 3 * 4;
  if (v.size() != padded) return false;
  for (std::size_t k = 0; k < v.size(); ++k)
    if (k < chars ? !base64_char(v[k]) : v[k] != '=') return false;
  return true;
}

// A digest by its whole form, its algorithm named: a subresource integrity ("sha512-" and base64
// of 64 bytes), Go's "h1:", or a hexadecimal digest of its length after "sha256:" and the like.
bool digest_by_form(std::string_view w) {
  struct Form {
    std::string_view prefix;
    std::size_t bytes;
  };
  static constexpr Form kBase64[] = {
      {"sha512-", 64}, {"sha384-", 48}, {"sha256-", 32}, {"sha1-", 20}, {"h1:", 32}};
  for (const Form& f : kBase64)
    if (w.starts_with(f.prefix)) return base64_of(w.substr(f.prefix.size()), f.bytes);
  static constexpr Form kHex[] = {{"sha512:", 64}, {"sha256:", 32}, {"sha1:", 20}};
  for (const Form& f : kHex) {
    if (!w.starts_with(f.prefix)) continue;
    const std::string_view v = w.substr(f.prefix.size());
    return v.size() == f.bytes * 2 && std::all_of(v.begin(), v.end(), hex_char);
  }
  return false;
}

// The digest (by its whole form) that the joined text `line` holds across byte `at`, where two
// rows were joined: its bytes, or an empty range.
std::pair<std::size_t, std::size_t> digest_across(std::string_view line, std::size_t at) {
  const auto part = [](char c) { return base64_char(c) || c == '=' || c == '-' || c == ':'; };
  std::size_t begin = at, end = at;
  while (begin > 0 && part(line[begin - 1])) --begin;
  while (end < line.size() && part(line[end])) ++end;
  if (begin == at || end == at || !digest_by_form(line.substr(begin, end - begin))) return {0, 0};
  return {begin, end};
}

}  // namespace

void append_screen_lines(core::SecretString& text, DrawnMasks& masks, const Screen& screen) {
  std::vector<std::size_t> joins, starts;
  std::string joined = screen.lines(&joins, &starts);
  const std::size_t masks_before = masks.size();
  const std::size_t base = text.size();
  text.append(joined);
  core::wipe(joined);
  // The lines that hold joined rows, read with each of their rows on a line of its own and
  // redacted a batch at a time; where that reading masks a byte, the joined line is masked there.
  const std::string_view shown = std::string_view(text).substr(base);
  core::SecretString rows;
  std::vector<std::size_t> at;  // per byte of `rows`: its byte of `shown`, or npos
  // Digests the joined rows hold whole, in `shown`: one public value, which the rows alone
  // would read as two random tokens.
  std::vector<std::pair<std::size_t, std::size_t>> digests;
  const auto in_digest = [&](std::size_t b) {
    return std::any_of(digests.begin(), digests.end(),
                       [&](const auto& d) { return b >= d.first && b < d.second; });
  };
  auto flush = [&] {
    if (rows.empty()) return;
    const core::SecretString redaction = redacted(rows);
    if (redaction != rows) {
      const std::vector<char> replaced = replaced_bytes(rows, redaction);
      for (std::size_t b = 0; b < rows.size(); ++b)
        if (replaced[b] && at[b] != npos && !in_digest(at[b]))
          add_mask(masks, base + at[b], base + at[b] + 1);
    }
    digests.clear();
    rows.clear();
    at.clear();
  };
  std::size_t next_join = 0;
  for (std::size_t line = 0; line < shown.size() && next_join < joins.size();) {
    const std::size_t feed = shown.find('\n', line);
    const std::size_t line_end = feed == std::string_view::npos ? shown.size() : feed;
    if (joins[next_join] >= line_end) {
      line = line_end + 1;
      continue;
    }
    for (std::size_t b = line; b < line_end; ++b) {
      if (next_join < joins.size() && joins[next_join] == b) {
        rows.push_back('\n');
        at.push_back(npos);
        ++next_join;
        const auto d = digest_across(shown.substr(0, line_end), b);
        if (d.second > d.first) digests.push_back(d);
      }
      rows.push_back(shown[b]);
      at.push_back(b);
    }
    rows.push_back('\n');
    at.push_back(npos);
    if (rows.size() > Batch::kBytes) flush();
    line = line_end + 1;
  }
  flush();
  // The rows of each pane a multiplexer drew, read on across the pane's right edge.
  std::size_t work = 0;
  const int screen_rows = screen.rows();
  std::string row;
  std::vector<std::uint32_t> unused;
  for (int r = 0; r < screen_rows && static_cast<std::size_t>(r) + 1 < starts.size(); ++r) {
    pane_runs(screen, r, work, std::numeric_limits<std::size_t>::max(),
              [&](int top, int bottom, int a, int b) {
                if (top != r) return;  // read from its first row
                for (int g = top; g <= bottom; ++g) {
                  row.clear();
                  unused.clear();
                  (void)screen.row_text(g, row, unused);
                  const auto [begin, end] = column_bytes(row, a, b);
                  // The row's bytes in the text, as far as the text keeps them.
                  const std::size_t row_at = starts[static_cast<std::size_t>(g)];
                  // Up to the next row's start, less the line feed between them.
                  std::size_t length = shown.size() - row_at;
                  if (static_cast<std::size_t>(g) + 1 < starts.size()) {
                    length = starts[static_cast<std::size_t>(g) + 1] - row_at;
                    if (length > 0 && !screen.continues(g + 1)) --length;
                  }
                  for (std::size_t k = begin; k < end; ++k) {
                    rows.push_back(row[k]);
                    at.push_back(k < length ? row_at + k : npos);
                  }
                }
                rows.push_back('\n');
                at.push_back(npos);
              });
    if (rows.size() > Batch::kBytes) flush();
  }
  flush();
  core::wipe(row);
  settle_masks(masks, masks_before);
}

void read_every_row_for_testing(bool every) { every_row_for_testing = every; }

std::size_t take_bytes_passed_over_for_testing() {
  return std::exchange(bytes_passed_over_for_testing, 0);
}

DrawnMasks masks_as_read(std::string_view drawn, const DrawnMasks& masks) {
  if (masks.empty() || core::utf8::is_valid(drawn)) return masks;
  DrawnMasks out;
  out.reserve(masks.size());
  std::size_t i = 0;
  std::size_t read = 0;  // bytes of the text as read up to drawn[i]
  const auto step = [&] {
    const char32_t cp = core::utf8::next_lossy(drawn, i);
    read += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  };
  for (const DrawnMask& m : masks) {
    while (i < m.start && i < drawn.size()) step();
    const std::size_t start = read;
    while (i < m.end && i < drawn.size()) step();
    add_mask(out, start, read);
  }
  return out;
}

std::uint16_t recorded_width(std::string_view payload) {
  // The recorder writes the image's members in a fixed order, the width before the screen's
  // bytes: only the start of the payload is read, however large the screen.
  constexpr std::string_view kHead =
      "{\"basis\":\"consented_output_only\",\"image\":{\"sequence\":";
  constexpr std::string_view kCols = ",\"cols\":";
  if (!payload.starts_with(kHead)) return 0;
  const std::size_t at = payload.substr(0, 160).find(kCols);
  if (at == std::string_view::npos) return 0;
  unsigned cols = 0;
  std::size_t k = at + kCols.size();
  std::size_t digits = 0;
  for (; k < payload.size() && digits < 4 && payload[k] >= '0' && payload[k] <= '9'; ++k, ++digits)
    cols = cols * 10 + static_cast<unsigned>(payload[k] - '0');
  if (digits == 0 || k >= payload.size() || payload[k] != ',' || cols < 10 || cols > 500) return 0;
  return static_cast<std::uint16_t>(cols);
}

namespace {

// A recording with more changes of width than a terminal makes (a hostile or damaged file, a
// snapshot every few hundred bytes) costs no more to read than one with a few: where it has more
// than 16 runs and they are on average shorter than kRunBytes, the output of a run shorter than
// that is read at the width of the run after it (a line editor draws its line again after the
// width changes), so that at most one change of width is read per kRunBytes. Each change lays
// the screen's rows out again, which costs about as much as reading a few thousand bytes.
constexpr std::size_t kRunBytes = 2048;

std::vector<WidthRun> bounded(std::vector<WidthRun> runs, std::size_t collected) {
  if (runs.size() <= 16 + collected / kRunBytes) return runs;
  std::vector<WidthRun> kept;
  std::size_t previous = 0;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const WidthRun r = runs[k];
    const std::size_t length = r.end > previous ? r.end - previous : 0;
    previous = std::max(previous, r.end);
    if (k + 1 < runs.size() && length < kRunBytes) continue;
    if (!kept.empty() && kept.back().cols == r.cols)
      kept.back().end = r.end;
    else
      kept.push_back(r);
  }
  return kept;
}

}  // namespace

void RecordedWidths::run(std::size_t end, std::uint16_t cols) {
  // Output of one width is one run (a snapshot is also stored every so often, and at the end).
  if (!runs_.empty() && runs_.back().cols == cols)
    runs_.back().end = end;
  else
    runs_.push_back({end, cols});
}

void RecordedWidths::snapshot(std::uint64_t event_index, std::string_view payload,
                              std::size_t collected) {
  if (!snapshot_met_) {
    snapshot_met_ = true;
    each_change_ = !output_met_;
  }
  if (after_) return;
  const std::uint16_t cols = recorded_width(payload);
  const std::size_t start = runs_.empty() ? 0 : runs_.back().end;
  if (each_change_) {
    // The output since the last snapshot was drawn at its width; what follows the range does not
    // change that.
    if (event_index > last_event_) {
      after_ = true;
      return;
    }
    if (event_index >= first_event_ && collected > start) run(collected, latest_);
    latest_ = cols;
    return;
  }
  if (event_index >= first_event_ && collected > start) run(collected, cols);
  after_ = event_index > last_event_;
  latest_ = cols;
}

std::vector<WidthRun> RecordedWidths::runs(std::size_t collected) const {
  // The output after the last snapshot goes with the run before it when it has its width: the
  // width it was drawn at where the recording stores a snapshot after each change of width, the
  // likeliest one in an earlier recording cut short (its readings guard against its being wrong).
  std::vector<WidthRun> runs = runs_;
  if (runs.empty() || runs.back().cols != latest_)
    runs.push_back({collected, latest_});
  else
    runs.back().end = collected;
  return bounded(std::move(runs), collected);
}

core::SecretString RecordedWidths::drawn(std::string_view collected, DrawnMasks& masks) const {
  std::vector<WidthRun> widths = runs(collected.size());
  // A recording that stored a snapshot only before the width changed may have drawn the output
  // after its last one (a recording cut short) at another width: where that output shows a width
  // of its own, it is read at it, so that a line is not drawn at a margin it never had.
  const std::size_t tail = runs_.empty() ? 0 : runs_.back().end;
  if (!each_change_ && !after_ && latest_ != 0 && tail < collected.size()) {
    const WidthRun none{collected.size() - tail, 0};
    const std::vector<WidthRun> shown =
        widths_read_from(collected.substr(tail), std::span(&none, 1));
    if (std::any_of(shown.begin(), shown.end(), [](const WidthRun& r) { return r.cols != 0; })) {
      widths = runs_;
      for (const WidthRun& r : shown) widths.push_back({tail + r.end, r.cols ? r.cols : latest_});
      widths = bounded(std::move(widths), collected.size());
    }
  }
  return drawn_lines(collected, widths, masks);
}

}  // namespace terminal::context
