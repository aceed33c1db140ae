// The screen emulator: an xterm-compatible terminal fed with a child's output, that can describe
// itself as text, cursor, alternate-screen flag and a byte sequence that redraws it ("ansi").
// It keeps what the page's terminal (xterm.js) keeps: characters take the columns that terminal
// gives them (its Unicode 11 widths), and when the width changes the lines it wrapped are laid
// out again at the new width on the normal screen, with the rows above the screen (kept as that
// terminal keeps them, not shown here) and the cursor on its character; see resize.
//
//   terminal::Screen screen(24, 80, terminal::Screen::Queries::kAnswer);
//   screen.feed(bytes);
//   write_to_child(screen.take_replies());   // answers to DSR, DA, ... queries
//   auto picture = screen.snapshot(sequence, accepted_bytes);
//
// Built on libvterm. A UTF-8 character that a read split in two is held back until its
// remaining bytes arrive (libvterm would show the halves as two replacement characters).
// Text reaches libvterm only as whole, well-formed characters: each byte of an ill-formed or
// interrupted sequence shows as U+FFFD, and a C1 control in UTF-8 form is ignored.
// Replaying `ansi()` into a fresh screen of the same size gives the same cells (characters,
// widths, attributes, colours), cursor position and visibility, and alternate-screen flag.
// The content of the primary screen while the alternate one is shown is not part of it, and
// neither are input modes (cursor keys, mouse reporting, bracketed paste): libvterm does not
// expose them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "terminal/records.h"

namespace terminal {

class Screen {
 public:
  // Whether query answers are collected for the child (the session's own screen) or dropped
  // (a screen that only watches, such as a recorder's).
  enum class Queries { kIgnore, kAnswer };

  Screen(std::uint16_t rows, std::uint16_t cols, Queries queries = Queries::kIgnore);
  ~Screen();
  Screen(Screen&&) noexcept;
  Screen& operator=(Screen&&) noexcept;

  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view bytes) {
    feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  // The bytes the terminal answered since the last call (empty when queries are ignored).
  std::string take_replies();

  // As the page's terminal resizes: on the normal screen, every line the terminal wrapped at its
  // right margin (and every row longer than the new width) is laid out again at the new width,
  // but for the line the cursor is on, which keeps its cells (cut at a narrower margin) for the
  // program to draw again; rows a narrower or shorter screen has no room for go above it, and
  // come back when there is room again. The alternate screen keeps its rows' cells. The scroll
  // region is reset.
  void resize(std::uint16_t rows, std::uint16_t cols);

  std::uint16_t rows() const;
  std::uint16_t cols() const;
  // Zero-based [row, column].
  std::array<std::uint16_t, 2> cursor() const;
  bool alternate_screen() const;
  bool cursor_visible() const;

  // Each row's shown characters (only the left half of a double-width or double-height line;
  // a wide character pushed into the last column, without its right half, is a blank) with
  // trailing blanks removed, rows joined by "\n", trailing empty rows dropped.
  std::string text() const;
  // The same with each row that continues the one above (the terminal wrapped a line there at
  // its right margin) joined to it; the row above then keeps the blanks written into it up to
  // the margin, but not the cells a widening added after them (the line the cursor was on
  // through a widening).
  // "ansi" keeps these wraps: a replay joins the same rows. Given `joins`, the offsets in the
  // text where a joined row starts are added to it, in order. Given `starts`, the offset in the
  // text where each row starts is added to it (rows past the text's end: its length).
  std::string lines(std::vector<std::size_t>* joins = nullptr,
                    std::vector<std::size_t>* starts = nullptr) const;
  // The byte sequence that redraws the current state in an empty terminal of the same size.
  std::vector<std::uint8_t> ansi() const;

  Snapshot snapshot(std::uint64_t sequence, std::uint64_t accepted_bytes) const;

  // Following the rows as a person saw them, for a reader that takes each row's text before it
  // is lost. Once followed, the screen keeps per cell the offset, among all bytes fed since,
  // of the byte that wrote its character, and per row whether text was written to it since it
  // was last read (`read`). `losing(first, end, gone)` is called just before the text of rows
  // [first, end) is lost: erased ("CSI J", "CSI K"), scrolled off the top, cut by a resize,
  // cleared by a full reset, or drawn over: text written from the row's start, beginning with
  // another character than the one the row has held since it was last read (a transient prompt,
  // a line drawn again from another column). Rows a scroll region loses and the alternate
  // screen's rows when it is left are not reported. `gone`: the rows leave the screen for good
  // (scrolled off the top, a full reset, the whole screen erased) rather than being drawn again.
  using Losing = std::function<void(int first, int end, bool gone)>;
  void follow(Losing losing);
  static constexpr std::uint32_t kNoSource = 0xFFFFFFFF;
  // Counts `bytes` bytes of output as fed without giving them to the screen, for a follower that
  // leaves out output it knows to be drawn over or scrolled off before anything reads it: the
  // bytes fed after them keep their offsets among all the output. Between whole characters.
  void pass_over(std::size_t bytes);
  // For a screen that is not resized from now on: the rows that go off the top are kept above it
  // without their cells, which only a resize would lay out again and bring back (blank, if it
  // is resized after all), so that a row costs nothing more to lose than its reading.
  void never_resized();
  // The rows kept above the primary screen (which a resize lays out again), and letting them go:
  // for a follower that read each as it went off the top and may resize more often than it can
  // afford to lay them out.
  std::size_t rows_above() const;
  void drop_rows_above();
  // Whether text was written to row `row` since it was last read.
  bool changed(int row) const;
  // Whether a character of row `row` may have been written by an output byte in [from, to): false
  // means none was; true is to be checked with row_text (a cell blanked since counts here).
  bool may_hold(int row, std::uint32_t from, std::uint32_t to) const;
  void read(int row);
  // Whether the text at the start of row `row` was last written there after the cursor was
  // placed by its address (or moved up), rather than reached by a line feed or a wrap.
  bool placed(int row) const;
  // The cells written again with the character they held, since the last call, as pairs of
  // sources: the byte that wrote it again, the byte that wrote it before. A cell a line editor's
  // erase (of a line's end or start, or below the cursor) blanked, then written with the
  // character it held before the erase, counts as written again; one a full clear blanked does
  // not.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> take_redrawn();
  // Whether row `row` continues the row above (lines() joins them).
  bool continues(int row) const;
  // Whether the page's terminal holds row `row` as the continuation of the row above (row 0: of
  // the row above the screen): the line it lays out again when the width changes. Its rules end
  // a continuation on other occasions than continues() does (a line feed onto the row, an erase
  // from the row's first column), and it does not look at what the rows hold.
  bool wrapped(int row) const;
  // Row `row`'s shown cells as text (a blank as a space, nothing trimmed), appended to `text`,
  // with each byte's source (kNoSource for a blank) appended to `sources`; returns where the
  // row's last character that is not a blank ends in `text`.
  std::size_t row_text(int row, std::string& text, std::vector<std::uint32_t>& sources) const;

  struct Impl;

 private:
  std::string shown(bool joined, std::vector<std::size_t>* joins,
                    std::vector<std::size_t>* starts = nullptr) const;

  std::unique_ptr<Impl> impl_;
};

// The cells the screen gives a character that starts a cell: 1, 2 for a wide one (as the page's
// terminal counts them with its Unicode 11 widths, where libvterm 0.1.4 counts otherwise), 0 for
// one it joins to the character written just before it (a combining mark, a variation selector,
// a zero-width joiner), which is dropped when the cursor has moved since. Thread-safe.
int character_width(char32_t cp);

// How many leading bytes of `bytes` can be fed now: all of them, unless they end inside a
// UTF-8 character whose remaining bytes have not arrived.
std::size_t complete_utf8_prefix(std::span<const std::uint8_t> bytes);

}  // namespace terminal
