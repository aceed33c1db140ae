#include "assistant/context/context_written_order.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "assistant/redaction/context_redaction.h"
#include "core/utf8_lossy.h"
#include "terminal/screen.h"

namespace terminal::context {

namespace {

using Id = std::uint32_t;  // a character read, in order (0: none)
constexpr std::uint32_t kNone = WrittenOrder::kNone;
// Cells kept per row and rows kept: past them, characters are read on without being placed (a
// character written there again is read again).
constexpr int kColumns = 1024;
constexpr std::size_t kRows = 64;
// A character written over one read this many characters before or more is read on: rows
// counted without a margin can meet an old row again.
constexpr std::size_t kRecent = 4096;
// Characters of a line read again after what a line editor drew over or erased, at most.
constexpr std::size_t kCopied = 128;

// Whether a line may have been drawn by a line editor: a carriage return other than its ending's,
// a backspace or an escape sequence other than a colour, a mode, a title or a character set.
bool drawn(std::string_view line) {
  for (std::size_t k = 0; k < line.size(); ++k) {
    const char c = line[k];
    if (c == '\b') return true;
    if (c == '\r' && k + 1 < line.size() && line[k + 1] != '\n') return true;
    if (c != '\x1b') continue;
    if (k + 1 >= line.size()) return true;
    const char kind = line[k + 1];
    if (kind == '[') {
      std::size_t e = k + 2;
      while (e < line.size() && line[e] >= 0x20 && line[e] <= 0x3F) ++e;
      if (e >= line.size()) return true;
      const char final = line[e];
      if (final != 'm' && final != 'h' && final != 'l' && final != 'n' && final != 't' &&
          final != 'q')
        return true;
      k = e;
    } else if (kind == ']') {
      std::size_t e = k + 2;
      while (e < line.size() && line[e] != '\x07' && line[e] != '\x1b') ++e;
      if (e < line.size() && line[e] == '\x1b') {
        if (e + 1 >= line.size() || line[e + 1] != '\\') return true;
        ++e;
      }
      k = e;
    } else if (kind == '(' || kind == ')') {
      k += 2;
    } else if (kind != '=' && kind != '>') {
      return true;
    }
  }
  return false;
}

bool empty_line(std::string_view line) { return line == "\n" || line == "\r\n"; }

class Reader {
 public:
  explicit Reader(std::string_view out) : out_(out) {}

  // Reads out[begin, end), a run of lines read together.
  void read(std::size_t begin, std::size_t end) {
    start();
    std::size_t j = begin;
    while (j < end) {
      const auto b = static_cast<unsigned char>(out_[j]);
      if (b == 0x1B) {
        j = escape(j, end);
        continue;
      }
      if (b == '\r') {
        carriage_return(j, begin, end);
        ++j;
        continue;
      }
      if (b == '\n' || b == 0x0B || b == 0x0C) {
        ++row_;
        feed_ = true;
        ++j;
        continue;
      }
      if (b == '\b') {
        col_ = std::max(0, col_ - 1);
        ++j;
        continue;
      }
      if (b == '\t') {
        col_ = (col_ / 8 + 1) * 8;
        separator(U'\t');
        ++j;
        continue;
      }
      if (b < 0x20 || b == 0x7F) {
        ++j;
        continue;
      }
      const std::size_t at = j;
      const char32_t cp = core::utf8::next_lossy(out_.substr(0, end), j);
      if (cp >= 0x80 && cp <= 0x9F) continue;
      write(cp, static_cast<std::uint32_t>(at));
    }
  }

  WrittenOrder take() {
    WrittenOrder r;
    std::vector<std::uint32_t> starts;
    starts.reserve(chars_.size());
    for (const Char& c : chars_) {
      starts.push_back(static_cast<std::uint32_t>(r.text.size()));
      core::utf8::append_to(r.text, c.cp);
      r.from.resize(r.text.size(), c.source);
    }
    if (!faint_chars_.empty()) {
      r.text.push_back('\n');
      r.from.push_back(kNone);
    }
    for (const Char& c : faint_chars_) {
      core::utf8::append_to(r.text, c.cp);
      r.from.resize(r.text.size(), c.source);
    }
    for (const auto& [source, id] : again_) {
      const std::size_t k = index_of(id);
      if (k != npos) r.again.emplace_back(source, starts[k]);
    }
    return r;
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  struct Char {
    char32_t cp;
    std::uint32_t source;
    Id id;
    std::int64_t row;  // its cell, when col >= 0
    int col;
  };
  using Row = std::vector<Id>;

  void start() {
    rows_.clear();
    current_ = nullptr;
    row_ = 0;
    col_ = 0;
    feed_ = moved_ = false;
    has_last_ = false;
    wrote_again_ = false;
    max_end_ = 0;
    if (!chars_.empty() && chars_.back().cp != U'\n') separator(U'\n');
    if (!faint_chars_.empty() && faint_chars_.back().cp != U'\n')
      faint_chars_.push_back({U'\n', kNone, 0, 0, -1});
  }

  void separator(char32_t cp) {
    if (chars_.empty() || chars_.back().cp == U'\n' || chars_.back().cp == cp) return;
    if (cp == U' ' && chars_.back().cp == U'\t') return;
    chars_.push_back({cp, kNone, ++next_id_, 0, -1});
  }

  std::size_t index_of(Id id) const {
    // Characters are read on with the next id, so that a character's id is its place plus one
    // unless one was taken back.
    if (id && id <= chars_.size() && chars_[id - 1].id == id) return id - 1;
    const auto it = std::lower_bound(chars_.begin(), chars_.end(), id,
                                     [](const Char& c, Id x) { return c.id < x; });
    return it != chars_.end() && it->id == id ? static_cast<std::size_t>(it - chars_.begin())
                                              : npos;
  }

  Row* row_cells(bool create) {
    if (current_ && current_key_ == row_) return current_;
    auto it = rows_.find(row_);
    if (it == rows_.end()) {
      if (!create) return nullptr;
      if (rows_.size() >= kRows) rows_.clear();
      it = rows_.emplace(row_, Row{}).first;
    }
    current_ = &it->second;
    current_key_ = row_;
    return current_;
  }

  // The character read for cell (row, col), or npos.
  std::size_t at_cell(std::int64_t row, int col) {
    if (col < 0 || col >= kColumns) return npos;
    const Row* r = nullptr;
    if (row == row_) {
      r = row_cells(false);
    } else {
      const auto it = rows_.find(row);
      if (it != rows_.end()) r = &it->second;
    }
    if (!r || static_cast<std::size_t>(col) >= r->size()) return npos;
    const Id id = (*r)[static_cast<std::size_t>(col)];
    return id ? index_of(id) : npos;
  }
  bool recent(std::size_t k) const { return k != npos && k + kRecent >= chars_.size(); }

  void write(char32_t cp, std::uint32_t source) {
    const int width = character_width(cp);
    if (context_redaction::removed_character(cp)) {
      col_ += width;
      return;
    }
    if (width == 0) {
      // Joins the character before it: read with it.
      if (wrote_again_)
        again_.emplace_back(source, again_id_);
      else if (!chars_.empty() && chars_.back().source != kNone)
        chars_.push_back({cp, source, ++next_id_, row_, -1});
      return;
    }
    if (faint_) {
      // A suggestion drawn after the cursor (in grey): read apart, in runs, the line read on
      // after the keys typed over it.
      if (col_ < kColumns) {
        Row& r = *row_cells(true);
        if (r.size() < static_cast<std::size_t>(col_ + width)) r.resize(col_ + width, 0);
        for (int k = 0; k < width; ++k) r[col_ + k] = 0;
      }
      if (faint_chars_.empty() || row_ != faint_row_ || col_ != faint_end_) {
        if (!faint_chars_.empty()) faint_chars_.push_back({U'\n', kNone, 0, 0, -1});
        // Read after the line it goes on from, as it is seen.
        const std::size_t left = at_cell(row_, col_ - 1);
        if (recent(left)) {
          std::size_t first = left;
          while (first > 0 && left - first < kCopied && chars_[first - 1].cp != U'\n') --first;
          if (copied_ + (left + 1 - first) <= out_.size() + kCopied) {
            copied_ += left + 1 - first;
            faint_chars_.insert(faint_chars_.end(),
                                chars_.begin() + static_cast<std::ptrdiff_t>(first),
                                chars_.begin() + static_cast<std::ptrdiff_t>(left + 1));
          }
        }
      }
      faint_chars_.push_back({cp, source, 0, row_, col_});
      col_ += width;
      faint_row_ = row_;
      faint_end_ = col_;
      return;
    }
    Id* cell = nullptr;
    if (col_ < kColumns) {
      Row& r = *row_cells(true);
      if (r.size() < static_cast<std::size_t>(col_ + width)) r.resize(col_ + width, 0);
      cell = &r[col_];
      if (*cell) {
        const std::size_t k = index_of(*cell);
        if (recent(k)) {
          if (chars_[k].cp == cp) {
            again_.emplace_back(source, *cell);
            wrote_again_ = true;
            again_id_ = *cell;
            placed(width);
            return;
          }
          // A line editor that counts a character's cells otherwise (an emoji with its
          // variation selector) draws its line again a column off.
          for (const int c : {col_ - 1, col_ + 1}) {
            const std::size_t n = at_cell(row_, c);
            if (recent(n) && chars_[n].cp == cp) {
              again_.emplace_back(source, chars_[n].id);
              wrote_again_ = true;
              again_id_ = chars_[n].id;
              col_ = c;
              placed(width);
              return;
            }
          }
          if (k + 1 == chars_.size()) {
            chars_[k].cp = cp;
            chars_[k].source = source;
            wrote_again_ = false;
            placed(width);
            return;
          }
        }
      }
    }
    const std::size_t left = at_cell(row_, col_ - 1);
    if (left != npos && left + 1 == chars_.size()) {
      // Right after the last character read.
    } else if (feed_ && !moved_) {
      separator(U'\n');
    } else if (moved_) {
      // A line editor moving between its rows, which cannot be followed without the width: the
      // line goes on there where its last row reached the margin (as far as any row reached).
      if (!wrapped_ && has_last_ && last_end_ + 1 < max_end_) separator(U'\n');
    } else if (recent(left) && chars_[left].cp != U' ') {
      // Typed on after characters written again, with more read after them (a right prompt):
      // the line read again up to here.
      cut(left);
    } else if (has_last_ && row_ == last_row_) {
      separator(col_ > last_end_ ? U' ' : U'\n');
    }
    chars_.push_back({cp, source, ++next_id_, row_, col_ < kColumns ? col_ : -1});
    if (cell) {
      *cell = next_id_;
      for (int k = 1; k < width; ++k) cell[k] = 0;
    }
    wrote_again_ = false;
    placed(width);
  }

  // Ends the reading's line and reads on after the same line up to chars_[q] again (at most
  // kCopied characters of it, within the budget of the whole output's size), its cells now
  // holding the characters read again.
  void cut(std::size_t q) {
    std::size_t first = q;
    while (first > 0 && q - first < kCopied && chars_[first - 1].cp != U'\n') --first;
    const std::size_t n = q + 1 - first;
    if (copied_ + n > out_.size() + kCopied) return;
    copied_ += n;
    separator(U'\n');
    for (std::size_t k = first; k <= q; ++k) {
      const Char c = chars_[k];
      chars_.push_back({c.cp, c.source, ++next_id_, c.row, c.col});
      if (c.col < 0) continue;
      const auto it = rows_.find(c.row);
      if (it != rows_.end() && static_cast<std::size_t>(c.col) < it->second.size() &&
          it->second[static_cast<std::size_t>(c.col)] == c.id)
        it->second[static_cast<std::size_t>(c.col)] = next_id_;
    }
  }

  void placed(int width) {
    has_last_ = true;
    last_row_ = row_;
    col_ += width;
    last_end_ = col_;
    max_end_ = std::max(max_end_, col_);
    feed_ = moved_ = wrapped_ = false;
  }

  void carriage_return(std::size_t j, std::size_t begin, std::size_t end) {
    col_ = 0;
    // A line editor's wrap: a space written past the margin, then a carriage return with more of
    // the line after it.
    if (j > begin && out_[j - 1] == ' ' && j + 1 < end) {
      const auto next = static_cast<unsigned char>(out_[j + 1]);
      if (next >= 0x20 && next != 0x7F) {
        if (!chars_.empty() && chars_.back().source == j - 1) {
          chars_.pop_back();
          next_id_ = chars_.empty() ? 0 : chars_.back().id;
          if (Row* r = row_cells(false);
              r && last_end_ >= 1 && static_cast<std::size_t>(last_end_ - 1) < r->size())
            (*r)[last_end_ - 1] = 0;
        }
        ++row_;
        moved_ = wrapped_ = true;
      }
    }
  }

  // Erases cells [from, to) of a row (to -1: to its end).
  static void erase_cells(Row& r, int from, int to) {
    const auto begin = static_cast<std::size_t>(std::max(0, from));
    const std::size_t stop =
        to < 0 ? r.size() : std::min(r.size(), static_cast<std::size_t>(std::max(0, to)));
    for (std::size_t c = begin; c < stop; ++c) r[c] = 0;
    if (to < 0 && begin < r.size()) r.resize(begin);
  }

  // ESC [ K (mode 0, 1, 2) and ESC [ J (the same with the rows below, above, all).
  void erase(char final, int mode) {
    if (Row* r = row_cells(false)) {
      if (mode == 0)
        erase_cells(*r, col_, -1);
      else if (mode == 1)
        erase_cells(*r, 0, col_ + 1);
      else
        erase_cells(*r, 0, -1);
    }
    if (final == 'J') {
      const auto other = [&](auto first, auto last) {
        for (auto it = first; it != last;) {
          if (it->first != row_) {
            erase_cells(it->second, 0, -1);
            if (current_ == &it->second) current_ = nullptr;
            it = rows_.erase(it);
          } else {
            ++it;
          }
        }
      };
      if (mode == 0)
        other(rows_.upper_bound(row_), rows_.end());
      else if (mode == 1)
        other(rows_.begin(), rows_.lower_bound(row_));
      else
        other(rows_.begin(), rows_.end());
    }
  }

  void vertical(std::int64_t rows) {
    row_ += rows;
    moved_ = true;
  }

  // Past the escape sequence at out[j] (read up to `end`).
  std::size_t escape(std::size_t j, std::size_t end) {
    if (j + 1 >= end) return end;
    const char kind = out_[j + 1];
    if (kind == '[') return control(j + 2, end);
    if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
      for (std::size_t k = j + 2; k < end; ++k) {
        if (kind == ']' && out_[k] == '\x07') return k + 1;
        if (out_[k] == '\x1b' && k + 1 < end && out_[k + 1] == '\\') return k + 2;
      }
      return end;
    }
    if (kind == '(' || kind == ')' || kind == '*' || kind == '+' || kind == '#')
      return std::min(end, j + 3);
    switch (kind) {
      case '7':
        saved_row_ = row_;
        saved_col_ = col_;
        break;
      case '8':
        row_ = saved_row_;
        col_ = saved_col_;
        moved_ = true;
        break;
      case 'M':
        vertical(-1);
        break;
      case 'D':
        vertical(1);
        break;
      case 'E':
        vertical(1);
        col_ = 0;
        break;
      case 'c':
        rows_.clear();
        current_ = nullptr;
        break;
      default:
        break;
    }
    return j + 2;
  }

  std::size_t control(std::size_t k, std::size_t end) {
    const bool marker = k < end && out_[k] >= '<' && out_[k] <= '?';
    constexpr int kParams = 16;
    int params[kParams];
    std::fill_n(params, kParams, -1);
    int n = 0;
    for (; k < end && out_[k] >= 0x30 && out_[k] <= 0x3F; ++k) {
      const char c = out_[k];
      if (c >= '0' && c <= '9') {
        if (n < kParams) params[n] = std::min(100'000, std::max(0, params[n]) * 10 + (c - '0'));
      } else if (c == ';' || c == ':') {
        ++n;
      }
    }
    const int given = std::min(n + 1, kParams);
    while (k < end && out_[k] >= 0x20 && out_[k] <= 0x2F) ++k;
    if (k >= end) return end;
    const char final = out_[k];
    if (final < 0x40 || final > 0x7E) return k;
    const int p = params[0] < 0 ? 0 : params[0];
    const int count = std::max(1, p);
    if (marker) return k + 1;
    switch (final) {
      case 'm':
        colours(params, given);
        break;
      case 'A':
        vertical(-count);
        break;
      case 'B':
      case 'e':
        vertical(count);
        break;
      case 'E':
        vertical(count);
        col_ = 0;
        break;
      case 'F':
        vertical(-count);
        col_ = 0;
        break;
      case 'C':
      case 'a':
        col_ = std::min(col_ + count, 100'000);
        break;
      case 'D':
        col_ = std::max(0, col_ - count);
        break;
      case 'G':
      case '`':
        col_ = count - 1;
        break;
      case 'H':
      case 'f':
        // An address: rows counted from the screen's top, apart from those counted from the
        // cursor's start.
        row_ = kAddressed + count - 1;
        col_ = std::max(1, params[1]) - 1;
        moved_ = true;
        break;
      case 'd':
        row_ = kAddressed + count - 1;
        moved_ = true;
        break;
      case 'K':
      case 'J':
        erase(final, p);
        break;
      case 'X': {
        if (Row* r = row_cells(false)) erase_cells(*r, col_, col_ + count);
        break;
      }
      case 'P':
        erase('K', 0);
        break;
      case 's':
        saved_row_ = row_;
        saved_col_ = col_;
        break;
      case 'u':
        row_ = saved_row_;
        col_ = saved_col_;
        moved_ = true;
        break;
      default:
        break;
    }
    return k + 1;
  }

  // Follows whether characters are drawn faint or in a grey, as line editors draw a suggestion
  // (fish's and zsh's by default).
  void colours(const int* params, int given) {
    for (int k = 0; k < given; ++k) {
      const int p = params[k] < 0 ? 0 : params[k];
      if (p == 0) {
        faint_ = dim_ = grey_ = false;
      } else if (p == 2) {
        dim_ = true;
      } else if (p == 1 || p == 22) {
        dim_ = false;
      } else if (p == 90) {
        grey_ = true;
      } else if ((p >= 30 && p <= 37) || p == 39 || (p >= 91 && p <= 97)) {
        grey_ = false;
      } else if ((p == 38 || p == 48) && k + 1 < given) {
        const int form = params[k + 1];
        if (form == 5 && k + 2 < given) {
          const int c = params[k + 2];
          if (p == 38) grey_ = c == 8 || (c >= 236 && c <= 248) || c == 59 || c == 102;
          k += 2;
        } else if (form == 2 && k + 4 < given) {
          const int r = params[k + 2], g = params[k + 3], b = params[k + 4];
          if (p == 38)
            grey_ = std::max({r, g, b}) - std::min({r, g, b}) <= 16 && r >= 48 && r <= 176;
          k += 4;
        } else {
          k = given;
        }
      } else if (p >= 100 || (p >= 40 && p <= 49)) {
      }
    }
    faint_ = dim_ || grey_;
  }

  static constexpr std::int64_t kAddressed = std::int64_t{1} << 40;

  std::string_view out_;
  std::vector<Char> chars_;
  std::vector<std::pair<std::uint32_t, Id>> again_;
  Id next_id_ = 0;
  std::map<std::int64_t, Row> rows_;
  Row* current_ = nullptr;
  std::int64_t current_key_ = 0;
  std::int64_t row_ = 0, saved_row_ = 0, last_row_ = 0;
  int col_ = 0, saved_col_ = 0, last_end_ = 0;
  bool feed_ = false;   // a line feed since the last character
  bool moved_ = false;  // a move up or down, an address or a wrap since the last character
  bool has_last_ = false;
  bool wrapped_ = false;      // a line editor's wrap since the last character
  int max_end_ = 0;           // the furthest column a character reached
  bool wrote_again_ = false;  // the last character was written over itself
  Id again_id_ = 0;
  bool faint_ = false;  // drawing in grey or faint, as a suggestion after the cursor is
  bool dim_ = false, grey_ = false;
  std::vector<Char> faint_chars_;
  std::int64_t faint_row_ = 0;
  int faint_end_ = 0;
  std::size_t copied_ = 0;
};

}  // namespace

WrittenOrder read_as_written(std::string_view out) {
  if (out.size() >= kNone) return {};
  Reader reader(out);
  // Lines a line editor may have drawn, and plain lines between two such, in runs.
  const auto line_end = [&](std::size_t i) {
    const std::size_t feed = out.find('\n', i);
    return feed == std::string_view::npos ? out.size() : feed + 1;
  };
  std::size_t i = 0;
  std::size_t end = line_end(0);
  bool need = drawn(out.substr(0, end));
  bool open = false;
  std::size_t run = 0;
  while (i < out.size()) {
    const std::size_t next_end = end < out.size() ? line_end(end) : end;
    const bool next_need = end < out.size() && drawn(out.substr(end, next_end - end));
    const bool within =
        need || (open && (next_need || empty_line(out.substr(i, end - i))) && end < out.size());
    if (within && !open) {
      open = true;
      run = i;
    } else if (!within && open) {
      reader.read(run, i);
      open = false;
    }
    i = end;
    end = next_end;
    need = next_need;
  }
  if (open) reader.read(run, out.size());
  return reader.take();
}

}  // namespace terminal::context
