#include "assistant/context/context_drawn_lines.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <vector>

#include "core/utf8.h"
#include "core/utf8_lossy.h"

namespace terminal::context {

namespace {

using Cells = std::vector<char32_t, core::ZeroingAllocator<char32_t>>;

constexpr char32_t kBlank = 0;             // a cell nothing was written to, or one erased
constexpr char32_t kRightHalf = 0x110000;  // the second cell of a wide character

// The cells a character takes: 2 for an East Asian wide or full-width one, 0 for one this
// drawing cannot place (a combining mark or format character joins the cell before it).
int cell_width(char32_t cp) {
  if (cp < 0x300) return 1;
  const auto c = static_cast<UChar32>(cp);
  const auto category = static_cast<UCharCategory>(u_charType(c));
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR ||
      category == U_CONTROL_CHAR)
    return 0;
  const int width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

// One line being drawn: its cells (the rows of a wrapped line one after the other), the cursor
// and, once a wrap has shown it, the terminal's width.
class Drawing {
 public:
  Drawing(Cells& cells, std::size_t width) : cells_(cells), width_(width) { cells_.clear(); }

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

  void write(char32_t cp, int width, std::size_t bytes_so_far) {
    if (width_ > 0 && width == 2 && !pending_ && column() == width_ - 1) {
      pos_ = (row() + 1) * width_;  // a wide character does not fit: it goes to the next row
    }
    pending_ = false;
    const std::size_t end = pos_ + static_cast<std::size_t>(width);
    if (end > bytes_so_far + 1) return fail();  // no drawing has more cells than bytes
    if (cells_.size() < end) {
      if (!spend(end - cells_.size(), bytes_so_far)) return;
      cells_.resize(end, kBlank);
    }
    // A wide character cut in half loses its other half.
    if (cells_[pos_] == kRightHalf && pos_ > 0) cells_[pos_ - 1] = kBlank;
    if (end < cells_.size() && cells_[end] == kRightHalf) cells_[end] = kBlank;
    cells_[pos_] = cp;
    if (width == 2) cells_[pos_ + 1] = kRightHalf;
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
  void append_to(core::SecretString& out) const {
    std::size_t end = cells_.size();
    while (end > 0 && (cells_[end - 1] == kBlank || cells_[end - 1] == ' ')) --end;
    for (std::size_t k = 0; k < end; ++k) {
      if (cells_[k] == kRightHalf) continue;
      core::utf8::append_to(out, cells_[k] == kBlank ? U' ' : cells_[k]);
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

  void erase(std::size_t from, std::size_t to, std::size_t bytes_so_far) {
    to = std::min(to, cells_.size());
    if (from >= to) return;
    if (!spend(to - from, bytes_so_far)) return;
    if (to == cells_.size()) {
      cells_.resize(from);
      return;
    }
    std::fill(cells_.begin() + static_cast<std::ptrdiff_t>(from),
              cells_.begin() + static_cast<std::ptrdiff_t>(to), kBlank);
  }

  // Delete and insert characters: the rest of the row moves, the other rows stay.
  void shift_left(std::size_t n, std::size_t bytes_so_far) {
    const std::size_t from = here();
    const std::size_t end = std::min(row_end(), cells_.size());
    if (from >= end) return;
    if (!spend(end - from, bytes_so_far)) return;
    for (std::size_t k = from; k < end; ++k) cells_[k] = k + n < end ? cells_[k + n] : kBlank;
    if (end == cells_.size()) {
      while (!cells_.empty() && cells_.back() == kBlank) cells_.pop_back();
    }
  }
  void shift_right(std::size_t n, std::size_t bytes_so_far) {
    const std::size_t from = here();
    const std::size_t end = std::min(row_end(), cells_.size() + n);
    if (from >= end) return;
    if (end > bytes_so_far + 1 || !spend(end - from, bytes_so_far)) return fail();
    if (cells_.size() < end) cells_.resize(end, kBlank);
    for (std::size_t k = end; k-- > from;) cells_[k] = k >= from + n ? cells_[k - n] : kBlank;
  }

  Cells& cells_;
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

}  // namespace

core::SecretString drawn_lines(std::string_view out, std::uint16_t cols) {
  core::SecretString result;
  result.reserve(out.size());
  Cells cells;
  std::size_t i = 0;
  while (i < out.size()) {
    std::size_t next_feed = out.find('\n', i);
    std::size_t end = next_feed == std::string_view::npos ? out.size() : next_feed + 1;
    if (!may_need_drawing(out.substr(i, end - i))) {
      result.append(out.substr(i, end - i));
      i = end;
      continue;
    }
    Drawing d(cells, cols);
    std::size_t j = i;
    bool ended_by_feed = false;
    while (j < out.size()) {
      const auto b = static_cast<unsigned char>(out[j]);
      const std::size_t so_far = j - i + 1;
      if (b == '\n') {
        ++j;
        if (!d.failed() && d.moves_down()) {
          d.down();
          continue;
        }
        ended_by_feed = true;
        break;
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
        d.write(*cp, width, k - i);
      }
      j = k;
    }
    const std::string_view raw = out.substr(i, j - i);
    if (d.edited()) {
      d.append_to(result);
      if (ended_by_feed)
        result.append(raw.size() >= 2 && raw[raw.size() - 2] == '\r' ? "\r\n" : "\n");
    } else {
      result.append(raw);
    }
    i = j;
  }
  return result;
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

}  // namespace terminal::context
