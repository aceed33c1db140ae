// Terminal output as the lines a person saw, for the readers of recorded and live output to hand
// on before their projection. A line editor draws the line being typed with more than its text:
// at the right margin it writes a space and a carriage return to move to the next row, and when
// the user edits it moves the cursor back over the line, rewrites the rest and clears what is
// left. Read as plain text, a secret typed at the prompt then comes out cut in two ("token=a",
// " bc123secret") or with pieces written twice. Here such a line is drawn the way the terminal
// did, so every redaction rule sees the line as typed and masks a secret whole.
//
//   context::DrawnMasks masks;
//   auto lines = context::drawn_lines(output_bytes, widths, masks);
//   item.drawn_masks = context::masks_as_read(lines, masks);   // before context_redaction::apply
//
// A line without any of that drawing (nearly all output) is copied byte for byte. A line is drawn
// as the screen emulator draws it (terminal/screen.h): characters take the cells its width table
// gives them, a character of no width (a combining mark, a variation selector) joins the one
// written just before it, a tab moves to the next tab stop, and the cursor a prompt saved (ESC 7)
// comes back where it was (ESC 8), whatever was drawn elsewhere meanwhile (a clock in a corner).
// Given the terminal's widths, a line is drawn on rows of those widths: a space and a carriage
// return continue the line only where the space went past the margin, any other carriage return
// goes back to the start of the row, and where the width changes while a line is drawn, its rows
// keep their cells (the emulator does not reflow them) and the line editor's redraw after the
// change replaces them. Without a width, a line editor's wrap gives it away (the space it writes
// at the margin starts the next row).
//
// Drawing never unmasks: a width that is not the one the line was drawn at reads a wrap as a
// return to the start of the row and loses what came before it, and a redraw can hide the name
// before a value. So a drawn line is also read without the width and as its characters in the
// order written (the pieces a line editor's wraps cut joined again), each reading is redacted,
// and a character another reading masks is given as a mask: the redaction masks it where its own
// rules leave it. A line whose drawing goes beyond what a line editor does on one line (cursor
// addressing, scroll regions) is copied byte for byte, and read as its pieces joined and as its
// pieces one by one, so that a token the wraps cut in two, or one glued to the row before it, is
// masked all the same. Where no width is known at all, a secret any reading masks whole is also
// masked wherever the lines show pieces of it (a redraw at another width drawing it cut apart or
// again and again a column further). Every line is drawn, and every reading redacted, in time
// linear in its length.
//
// Given the terminal's widths, the output is also fed to the screen emulator, the one model of
// the terminal, and each line that needs drawing is handed on as the screen's rows show it when
// the line ends (with the rows it sent off the screen meanwhile before them): whatever a line
// editor, a progress display or a program placing rows by their address drew, the text is what
// a person saw, and what was drawn over before anyone saw it is not handed on. Such lines one
// after the other at one width (a line editor redrawing its line key by key with moves up) are
// handed on once, as their rows were left. What any reading masks, the screen's or the
// drawing's, is masked on the characters those bytes wrote. A line that switches to or from the
// alternate screen (a full-screen program's rows are no line's) is handed on as drawn.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/secret.h"

namespace terminal {
class Screen;
}

namespace terminal::context {

// A span of a text, [start, end) in bytes, that a reading of it other than the text itself
// masks.
struct DrawnMask {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const DrawnMask&, const DrawnMask&) = default;
};
// Spans in order, apart.
using DrawnMasks = std::vector<DrawnMask>;

// The output up to `end` (from the previous run's end) was drawn `cols` columns wide (0: not
// known).
struct WidthRun {
  std::size_t end = 0;
  std::uint16_t cols = 0;
};

// The output with every line a line editor drew replaced by the line as it was left, drawn at
// the widths `widths` gives (in order; output past the last run's end is drawn at its width).
// What another reading of a line masks is added to `masks`, for the redaction to mask where its
// own rules leave it.
[[nodiscard]] core::SecretString drawn_lines(std::string_view output,
                                             std::span<const WidthRun> widths, DrawnMasks& masks);
// The same at one width, `cols` (0 where it is not known).
[[nodiscard]] core::SecretString drawn_lines(std::string_view output, std::uint16_t cols,
                                             DrawnMasks& masks);
// The same, appended to `drawn`, with the masks at their offsets in it.
void append_drawn_lines(core::SecretString& drawn, DrawnMasks& masks, std::string_view output,
                        std::span<const WidthRun> widths);

// The screen's text with the rows it wrapped joined (Screen::lines), appended to `text`. What
// the joined rows read one by one mask is added to `masks`, so that a row joined to the one
// above it by a wrap the screen still remembers, though the row was written again since, never
// hides a secret the row shows by itself.
void append_screen_lines(core::SecretString& text, DrawnMasks& masks, const Screen& screen);

// The masks as the redaction reads the text: with every sequence that is not UTF-8 replaced by
// U+FFFD (visible_text's projection, undone).
[[nodiscard]] DrawnMasks masks_as_read(std::string_view drawn, const DrawnMasks& masks);

// Tests only, for this thread: the screen read as the output is given every byte, not only the
// rows that stay on it at the end of a long stretch of plain lines.
void read_every_row_for_testing(bool every);
// Tests only, for this thread: the output bytes the screen was not given since the last call.
std::size_t take_bytes_passed_over_for_testing();

// The terminal's width a recording's stored snapshot gives (its payload as recorded), for the
// output recorded around it; 0 when the payload does not start as a stored snapshot does.
[[nodiscard]] std::uint16_t recorded_width(std::string_view snapshot_payload);

// The widths a recording gives the output of a range of its events, gathered from the events
// met while the recording is scanned from its first. A recording whose first snapshot comes
// before any output stores one before the first output, after a pause and after each change of
// width: output was drawn at the width of the last snapshot stored before it, whatever follows
// the range (a recording still being written reads as it will once stopped). An earlier
// recording stored one only before the width changed (every 256 KiB, at a pause and at the end
// too): output was drawn at the width of the first snapshot stored after it, and output with no
// snapshot after it (a recording cut short) at the widths it shows itself (a line editor's wrap,
// a shell's mark for output without a line end), else at the width of the last one before it.
class RecordedWidths {
 public:
  RecordedWidths(std::uint64_t first_event, std::uint64_t last_event)
      : first_event_(first_event), last_event_(last_event) {}
  // An output event, anywhere in the recording.
  void output() { output_met_ = true; }
  // A stored snapshot, met when `collected` bytes of the range's output had been collected.
  void snapshot(std::uint64_t event_index, std::string_view payload, std::size_t collected);
  // The widths of the collected output, by run.
  [[nodiscard]] std::vector<WidthRun> runs(std::size_t collected) const;
  // The collected output drawn at its widths, a line drawn across a change of width going on
  // as the terminal drew it; what only another reading masks is added to `masks`.
  [[nodiscard]] core::SecretString drawn(std::string_view collected, DrawnMasks& masks) const;

 private:
  void run(std::size_t end, std::uint16_t cols);

  std::uint64_t first_event_;
  std::uint64_t last_event_;
  std::vector<WidthRun> runs_;
  std::uint16_t latest_ = 0;   // the width of the last snapshot met
  bool after_ = false;         // a snapshot after the range was met: the widths are known
  bool output_met_ = false;    // an output event was met
  bool snapshot_met_ = false;  // a snapshot was met
  bool each_change_ = false;   // the recording stores a snapshot after each change of width
};

}  // namespace terminal::context
