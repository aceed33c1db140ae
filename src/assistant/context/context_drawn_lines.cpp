#include "assistant/context/context_drawn_lines.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "assistant/redaction/context_redaction.h"
#include "core/utf8.h"
#include "core/utf8_lossy.h"

namespace terminal::context {

namespace {

using Cells = std::vector<char32_t, core::ZeroingAllocator<char32_t>>;
// For each cell or byte of a reading, the output byte its character came from.
using Source = std::uint32_t;
using Sources = std::vector<Source>;

constexpr char32_t kBlank = 0;             // a cell nothing was written to, or one erased
constexpr char32_t kRightHalf = 0x110000;  // the second cell of a wide character
constexpr Source kNoSource = std::numeric_limits<Source>::max();  // a blank cell

// Text read from the output and, when `sourced`, the output byte each of its bytes came from
// (kept only where a redaction's masks have to be carried over to another reading).
struct Reading {
  core::SecretString text;
  Sources from;
  bool sourced = false;

  void add(char32_t cp, std::size_t source) {
    core::utf8::append_to(text, cp);
    if (sourced) from.resize(text.size(), static_cast<Source>(source));
  }
  void append(const Reading& other, std::size_t begin, std::size_t end) {
    text.append(std::string_view(other.text).substr(begin, end - begin));
    if (sourced)
      from.insert(from.end(), other.from.begin() + static_cast<std::ptrdiff_t>(begin),
                  other.from.begin() + static_cast<std::ptrdiff_t>(end));
  }
  void clear() {
    text.clear();
    from.clear();
  }
};

// The cells a character takes: 2 for an East Asian wide or full-width one, 0 for one this
// drawing cannot place (a combining mark or format character joins the cell before it).
int cell_width(char32_t cp) {
  if (cp < 0x300) return cp == 0xAD ? 0 : 1;
  if (cp >= 0x2060 && cp <= 0x206F) return 0;  // invisible operators, unassigned ones too
  const auto c = static_cast<UChar32>(cp);
  const auto category = static_cast<UCharCategory>(u_charType(c));
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR ||
      category == U_CONTROL_CHAR)
    return 0;
  const int width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

// One line being drawn: its cells (the rows of a wrapped line one after the other), with the
// output byte each came from when `from` is given, the cursor and, once a wrap has shown it, the
// terminal's width. Every character written is also added, in the order written, to `written`
// when given: the line as a plain reading of its bytes sees it.
class Drawing {
 public:
  Drawing(Cells& cells, Sources* from, std::size_t width, Reading* written = nullptr)
      : cells_(cells), from_(from), written_(written), width_(width) {
    cells_.clear();
    if (from_) from_->clear();
  }

  bool failed() const { return failed_; }
  bool edited() const { return edited_ && !failed_; }
  void fail() { failed_ = true; }

  // Work done beyond one step per byte, bounded so that no line costs more than a constant
  // times its length.
  bool spend(std::size_t cost, std::size_t bytes_so_far) {
    work_ += cost;
    if (work_ > 16 * bytes_so_far + 256) failed_ = true;
    return !failed_;
  }

  void write(char32_t cp, int width, std::size_t bytes_so_far, std::size_t source) {
    if (width_ > 0 && width == 2 && !pending_ && column() == width_ - 1) {
      pos_ = (row() + 1) * width_;  // a wide character does not fit: it goes to the next row
    }
    pending_ = false;
    const std::size_t end = pos_ + static_cast<std::size_t>(width);
    if (end > bytes_so_far + 1) return fail();  // no drawing has more cells than bytes
    if (cells_.size() < end) {
      if (!spend(end - cells_.size(), bytes_so_far)) return;
      cells_.resize(end, kBlank);
      if (from_) from_->resize(end, kNoSource);
    }
    // A wide character cut in half loses its other half.
    if (cells_[pos_] == kRightHalf && pos_ > 0) blank(pos_ - 1);
    if (end < cells_.size() && cells_[end] == kRightHalf) blank(end);
    cells_[pos_] = cp;
    if (width == 2) cells_[pos_ + 1] = kRightHalf;
    if (from_) {
      (*from_)[pos_] = static_cast<Source>(source);
      if (width == 2) (*from_)[pos_ + 1] = static_cast<Source>(source);
    }
    if (written_) written_->add(cp, source);
    last_space_ = cp == ' ' && width == 1 ? pos_ : npos;
    pos_ = end;
    pending_ = width_ > 0 && pos_ % width_ == 0;
    if (width_ > 0) rows_ = std::max(rows_, (end - 1) / width_ + 1);
  }

  // A carriage return. Where the width is not known, a space just written with more of the line
  // following is taken for a line editor's wrap: at the right margin, that is how it moves to
  // the next row.
  void carriage_return(bool more_follows) {
    if (width_ == 0 && last_space_ != npos && last_space_ + 1 == pos_ && last_space_ >= 8 &&
        more_follows) {
      width_ = last_space_;  // the space started the second row
      pos_ = last_space_;
      rows_ = 2;
      pending_ = false;
      edited_ = true;
      return;
    }
    if (more_follows) edited_ = true;
    place(row(), 0);
  }

  // A line feed at output byte `source`, which a plain reading of the line keeps.
  void line_feed(std::size_t source) {
    if (written_) written_->add(U'\n', source);
  }

  void backspace() {
    edited_ = true;
    if (column() > 0)
      place(row(), column() - 1);
    else
      place(row(), 0);
  }

  // A line feed that moves the cursor down within the line: only where the line has a row
  // below the cursor (a line editor going back to the last row it drew, erased or not).
  bool moves_down() const { return width_ > 0 && row() + 1 < rows_; }
  void down() { place(row() + 1, column()); }

  // The cursor and editing sequences of a line editor; false for any other.
  bool csi(char final, std::size_t n, std::size_t param, std::size_t bytes_so_far) {
    const std::size_t count = std::max<std::size_t>(n, 1);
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
        if (width_ == 0 || row() < count) return false;
        edited_ = true;
        place(row() - count, column());
        return true;
      case 'B':
        if (width_ == 0) return false;
        edited_ = true;
        place(row() + count, column());
        return true;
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
      if (cells_[k] == kRightHalf) continue;
      out.add(cells_[k] == kBlank ? U' ' : cells_[k], from_ ? (*from_)[k] : kNoSource);
    }
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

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
  std::size_t row_start() const { return row() * width_; }
  std::size_t row_end() const { return width_ == 0 ? npos : row_start() + width_; }
  void place(std::size_t r, std::size_t c) {
    pos_ = r * width_ + c;
    pending_ = false;
  }
  void blank(std::size_t k) {
    cells_[k] = kBlank;
    if (from_) (*from_)[k] = kNoSource;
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
    if (end > bytes_so_far + 1 || !spend(end - from, bytes_so_far)) return fail();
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
  std::size_t pos_ = 0;
  bool pending_ = false;
  std::size_t width_ = 0;  // the terminal's width, given or once a wrap has shown it
  std::size_t rows_ = 1;   // the rows the line has taken on the screen
  std::size_t last_space_ = npos;
  std::size_t work_ = 0;
  bool edited_ = false;
  bool failed_ = false;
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
    if (b == '\n') {
      d.line_feed(j);
      ++j;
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
        const bool harmless = s.final == 'm' || s.final == 'h' || s.final == 'l' ||
                              s.final == 'n' || s.final == 't' || s.final == 'q';
        if (!harmless &&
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
      } else {
        d.fail();
        ++j;
      }
      continue;
    }
    if (b == '\r') {
      const bool more = j + 1 < out.size() && out[j + 1] != '\r' && out[j + 1] != '\n';
      d.carriage_return(more);
      ++j;
      continue;
    }
    if (b == '\b') {
      d.backspace();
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
    std::size_t k = j;
    const auto cp = core::utf8::next_code_point(out, k);
    if (!cp || (*cp >= 0x80 && *cp <= 0x9F)) {
      d.fail();
      ++j;
      continue;
    }
    const int width = cell_width(*cp);
    if (width == 0) {
      d.fail();
    } else {
      d.write(*cp, width, k - i, j);
    }
    j = k;
  }
  return {j, false};
}

// The line out[i, end) read without the terminal's width, appended to `out_reading`: each line
// within it drawn as the width-less drawing draws it, or read plainly where that drawing copies
// it (`written` from `at`: the line's characters in the order written, a line feed for each).
void read_without_width(std::string_view out, std::size_t i, std::size_t end,
                        const Reading& written, std::size_t at, Cells& cells, Sources* from,
                        Reading& out_reading) {
  const std::string_view line = out.substr(0, end);
  const std::string_view plain(written.text);
  while (i < end) {
    Drawing d(cells, from, 0);
    const Line sub = draw_line(line, i, d);
    const std::size_t feed = plain.find('\n', at);
    const std::size_t next = feed == std::string_view::npos ? plain.size() : feed + 1;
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
};

// One line drawn from out[i] at `cols` and read as drawn (`folded`, with its line feed) and as
// its plain characters (`written`), and, given `unsized`, without the width; the readings are
// appended to. Nothing is read as drawn when the drawing does not change the line.
Read read_line(std::string_view out, std::size_t i, std::uint16_t cols, Cells& cells, Sources* from,
               Reading& folded, Reading& written, Reading* unsized) {
  const std::size_t written_at = written.text.size();
  Drawing d(cells, from, cols, &written);
  const Line line = draw_line(out, i, d);
  if (!d.edited()) return {line, false};
  d.read_into(folded);
  if (line.ended_by_feed) folded.add(U'\n', line.end - 1);
  if (unsized) read_without_width(out, i, line.end, written, written_at, cells, from, *unsized);
  return {line, true};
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
std::size_t occurrence(std::string_view text, std::string_view pattern, std::size_t from,
                       std::size_t limit, bool backward, std::vector<std::size_t>& border) {
  const std::size_t m = pattern.size();
  if (limit < from || limit - from < m) return std::string_view::npos;
  auto p = [&](std::size_t k) { return backward ? pattern[m - 1 - k] : pattern[k]; };
  auto t = [&](std::size_t k) { return backward ? text[limit - 1 - k] : text[from + k]; };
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
    if (b == m) return backward ? limit - 1 - k : from + k + 1 - m;
  }
  return std::string_view::npos;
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

// Lines a line editor drew, read three ways (as drawn, without the width, as their plain
// characters) and collected so that each reading of a run of them is redacted at once: a drawn
// line is written with every character masked that any reading masks. The readings are kept
// as text alone; only when another reading masks something are the lines drawn again with the
// output byte of each character, to carry its masks over.
class Batch {
 public:
  // At most this many bytes of drawn lines are redacted at once, so that the redaction stays
  // within its limits however much its markers lengthen the text.
  static constexpr std::size_t kBytes = 65'536;

  Batch(std::string_view out, std::uint16_t cols, Cells& cells, core::SecretString& result,
        DrawnMasks& written_masks)
      : out_(out), cols_(cols), cells_(cells), result_(result), written_masks_(written_masks) {}

  std::size_t size() const { return folded_.text.size(); }

  // The drawn line out[begin, end), whose readings `folded`, `unsized` (drawn with a width
  // only) and `written` each end with its line feed. The readings are taken (a first line's
  // without a copy), and left empty.
  void add(std::size_t begin, std::size_t end, Reading& folded, std::string_view ending,
           Reading* unsized, Reading& written) {
    differ_ |= unsized && unsized->text != folded.text && unsized->text != written.text;
    lines_.push_back({begin, end, folded_.text.size(), folded.text.size(), ending});
    if (unsized) take(unsized_, *unsized);  // read only when drawn with a width
    take(folded_, folded);
    take(written_, written);
  }

  // Writes the lines out, each as drawn, with what the other readings mask masked too.
  void flush() {
    if (lines_.empty()) return;
    core::SecretString plain = redacted(written_.text);
    core::SecretString unsized = differ_ ? redacted(unsized_.text) : core::SecretString();
    const bool masked = plain != written_.text || (differ_ && unsized != unsized_.text);
    std::vector<char> masks;
    if (masked) masks = carried_masks(plain, unsized);
    for (const auto& line : lines_) write(line, masks);
    lines_.clear();
    folded_.clear();
    written_.clear();
    unsized_.clear();
    differ_ = false;
  }

 private:
  struct Entry {
    std::size_t begin, end;  // its output bytes
    std::size_t at;          // where its drawn text starts in folded_
    std::size_t length;      // its drawn text with its line feed
    std::string_view ending;
  };

  static void take(Reading& into, Reading& reading) {
    if (into.text.empty()) {
      std::swap(into, reading);
    } else {
      into.append(reading, 0, reading.text.size());
    }
    reading.clear();
  }

  // The redaction of a reading; a reading it cannot take (past its limits) reads as nothing,
  // which masks all of it.
  static core::SecretString redacted(std::string_view text) {
    std::uint64_t spans = 0, removed = 0;
    auto out = context_redaction::redact(text, spans, removed);
    return out ? std::move(*out) : core::SecretString();
  }

  // Per byte of folded_: masked by its own redaction or by another reading's (`plain` of the
  // plain reading, `unsized` of the one without the width when that differs).
  std::vector<char> carried_masks(std::string_view plain, std::string_view unsized) {
    // The lines drawn again, now with the output byte of every character.
    Reading folded, written, without;
    folded.sourced = written.sourced = without.sourced = true;
    for (const auto& line : lines_)
      read_line(out_, line.begin, cols_, cells_, &from_, folded, written,
                differ_ ? &without : nullptr);
    const std::size_t begin = lines_.front().begin;
    std::vector<char> hit(lines_.back().end - begin, 0);
    auto carry = [&](const Reading& reading, std::string_view redaction) {
      std::vector<char> replaced(reading.text.size(), 0);
      if (!mark_replaced(reading.text, redaction, replaced)) replaced.assign(replaced.size(), 1);
      for (std::size_t b = 0; b < replaced.size(); ++b)
        if (replaced[b] && reading.from[b] != kNoSource) hit[reading.from[b] - begin] = 1;
    };
    // Drawn again, the lines read as they did: anything else masks them whole.
    if (folded.text != folded_.text || written.text != written_.text ||
        (differ_ && without.text != unsized_.text))
      return std::vector<char>(folded_.text.size(), 1);
    carry(written, plain);
    if (differ_) carry(without, unsized);
    // What the drawn reading masks by itself: a line masked further is written with its own
    // masks too, so that no secret of it is cut short by a marker before it.
    std::vector<char> masks(folded.text.size(), 0);
    if (!mark_replaced(folded.text, redacted(folded.text), masks)) masks.assign(masks.size(), 1);
    for (std::size_t b = 0; b < masks.size(); ++b)
      if (folded.from[b] != kNoSource && hit[folded.from[b] - begin]) masks[b] |= 2;
    return masks;
  }

  void write(const Entry& line, const std::vector<char>& masks) {
    std::size_t text_end = line.at + line.length;
    if (text_end > line.at && folded_.text[text_end - 1] == '\n') --text_end;
    // Masked further than by its own redaction: some character only another reading masks.
    bool further = false;
    if (!masks.empty())
      for (std::size_t b = line.at; b < text_end && !further; ++b) further = masks[b] == 2;
    const std::string_view text(folded_.text);
    if (!further) {
      result_.append(text.substr(line.at, text_end - line.at));
    } else {
      for (std::size_t b = line.at; b < text_end;) {
        if (!masks[b]) {
          result_.push_back(text[b++]);
          continue;
        }
        while (b < text_end && masks[b]) ++b;
        written_masks_.push_back(result_.size());
        result_.append("[REDACTED]");
      }
    }
    result_.append(line.ending);
  }

  std::string_view out_;
  std::uint16_t cols_;
  Cells& cells_;
  Sources from_;
  core::SecretString& result_;
  DrawnMasks& written_masks_;
  std::vector<Entry> lines_;
  Reading folded_, written_, unsized_;
  bool differ_ = false;  // some line reads otherwise without the width than either other way
};

}  // namespace

core::SecretString drawn_lines(std::string_view out, std::uint16_t cols, DrawnMasks* masks) {
  core::SecretString result;
  DrawnMasks written;
  append_drawn_lines(result, masks ? *masks : written, out, cols);
  return result;
}

void append_drawn_lines(core::SecretString& result, DrawnMasks& masks, std::string_view out,
                        std::uint16_t cols) {
  // Output bytes are counted in 32 bits; output longer than that is not drawn.
  if (out.size() >= kNoSource) {
    result.append(out);
    return;
  }
  if (result.empty()) result.reserve(out.size());
  Cells cells;
  Batch batch(out, cols, cells, result, masks);
  Reading folded, written, unsized;
  std::size_t i = 0;
  while (i < out.size()) {
    std::size_t next_feed = out.find('\n', i);
    std::size_t end = next_feed == std::string_view::npos ? out.size() : next_feed + 1;
    if (!may_need_drawing(out.substr(i, end - i))) {
      batch.flush();
      result.append(out.substr(i, end - i));
      i = end;
      continue;
    }
    folded.clear();
    written.clear();
    unsized.clear();
    const Read read =
        read_line(out, i, cols, cells, nullptr, folded, written, cols != 0 ? &unsized : nullptr);
    const std::string_view raw = out.substr(i, read.line.end - i);
    if (!read.edited) {
      batch.flush();
      result.append(raw);
      i = read.line.end;
      continue;
    }
    std::string_view ending;
    if (read.line.ended_by_feed)
      ending = raw.size() >= 2 && raw[raw.size() - 2] == '\r' ? "\r\n" : "\n";
    if (written.text == folded.text && (cols == 0 || unsized.text == folded.text)) {
      // Every reading sees the same: the line goes on as drawn.
      batch.flush();
      result.append(std::string_view(folded.text).substr(0, folded.text.size() - !ending.empty()));
      result.append(ending);
    } else {
      if (batch.size() > Batch::kBytes) batch.flush();
      batch.add(i, read.line.end, folded, ending, cols != 0 ? &unsized : nullptr, written);
    }
    i = read.line.end;
  }
  batch.flush();
}

DrawnMasks masks_as_read(std::string_view drawn, const DrawnMasks& masks) {
  if (masks.empty() || core::utf8::is_valid(drawn)) return masks;
  DrawnMasks out;
  out.reserve(masks.size());
  std::size_t read = 0;  // bytes of the text as read so far
  std::size_t next = 0;
  for (std::size_t i = 0; i < drawn.size() && next < masks.size();) {
    if (i == masks[next]) {
      out.push_back(read);
      ++next;
    }
    const std::size_t at = i;
    const char32_t cp = core::utf8::next_lossy(drawn, i);
    read += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    // A marker read as part of a longer sequence is not one any more.
    while (next < masks.size() && masks[next] > at && masks[next] < i) ++next;
  }
  return out;
}

std::uint16_t recorded_width(std::string_view payload) {
  // The recorder writes the image's members in a fixed order, the width before the screen's
  // bytes: only the start of the payload is read, however large the screen.
  constexpr std::string_view kHead = "{\"basis\":\"consented_output_only\",\"image\":{\"sequence\":";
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

void RecordedWidths::snapshot(std::uint64_t event_index, std::string_view payload,
                              std::size_t collected) {
  if (after_) return;
  const std::uint16_t cols = recorded_width(payload);
  const std::size_t start = pieces_.empty() ? 0 : pieces_.back().end;
  if (event_index >= first_event_ && collected > start) {
    // Output of one width is drawn in one piece, so that a line is never cut where nothing
    // changed (a snapshot is also stored every so often, and at the end).
    if (!pieces_.empty() && pieces_.back().cols == cols)
      pieces_.back().end = collected;
    else
      pieces_.push_back({collected, cols});
  }
  after_ = event_index > last_event_;
  latest_ = cols;
}

core::SecretString RecordedWidths::drawn(std::string_view collected, DrawnMasks* masks) const {
  // The output after the last snapshot goes with the piece before it when it has its width.
  std::vector<Piece> pieces = pieces_;
  if (pieces.empty() || pieces.back().cols != latest_)
    pieces.push_back({collected.size(), latest_});
  else
    pieces.back().end = collected.size();
  core::SecretString out;
  DrawnMasks written;
  std::size_t start = 0;
  for (const Piece& piece : pieces) {
    const std::size_t end = std::min(piece.end, collected.size());
    if (end > start)
      append_drawn_lines(out, masks ? *masks : written, collected.substr(start, end - start),
                         piece.cols);
    start = std::max(start, end);
  }
  return out;
}

}  // namespace terminal::context
