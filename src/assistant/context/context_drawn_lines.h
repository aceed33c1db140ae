// Terminal output as the lines a person saw, for the readers of recorded and live output to hand
// on before their projection. A line editor draws the line being typed with more than its text:
// at the right margin it writes a space and a carriage return to move to the next row, and when
// the user edits it moves the cursor back over the line, rewrites the rest and clears what is
// left. Read as plain text, a secret typed at the prompt then comes out cut in two ("token=a",
// " bc123secret") or with pieces written twice. Here such a line is drawn the way the terminal
// did, so every redaction rule sees the line as typed and masks a secret whole.
//
//   auto lines = context::drawn_lines(output_bytes);   // then context::visible_text(lines)
//
// A line without any of that drawing (nearly all output) is copied byte for byte, and so is a
// line whose drawing goes beyond what a line editor does on one line (cursor addressing, scroll
// regions, characters whose width is not known here): the output is then what it was before.
// Given the terminal's width, a line is drawn on rows of that width: a space and a carriage
// return continue the line only where the space went past the margin, and any other carriage
// return (a progress line redrawn in place) goes back to the start of the row, so the line reads
// as what was drawn last. Without it, a line editor's wrap gives the width away (the space it
// writes at the margin starts the next row).
//
// Drawing never unmasks: a width that is not the one the line was drawn at reads a wrap as a
// return to the start of the row and loses what came before it, and a redraw can hide the name
// before a value. So a drawn line is also read without the width and as its plain characters,
// each reading is redacted, and a character any reading masks is masked in the drawn line too
// ("[REDACTED]" in its place, with the line's own masks, before the line is handed on). Every
// line is drawn, and every reading redacted, in time linear in its length. Where the drawing
// wrote such a marker is given too, so that the item's redaction counts it as a masked value:
//
//   context::DrawnMasks masks;
//   auto lines = context::drawn_lines(output_bytes, cols, &masks);
//   item.drawn_masks = context::masks_as_read(lines, masks);   // before context_redaction::apply
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/secret.h"

namespace terminal::context {

// Where in the drawn output a "[REDACTED]" stands that the drawing wrote: byte offsets, in order.
using DrawnMasks = std::vector<std::size_t>;

// The output with every line a line editor drew replaced by the line as it was left; `cols` is
// the terminal's width, 0 where it is not known. Given `masks`, the markers the drawing wrote
// are added to it.
[[nodiscard]] core::SecretString drawn_lines(std::string_view output, std::uint16_t cols = 0,
                                             DrawnMasks* masks = nullptr);
// The same, appended to `drawn`, with the markers at their offsets in it.
void append_drawn_lines(core::SecretString& drawn, DrawnMasks& masks, std::string_view output,
                        std::uint16_t cols);

// The markers' offsets in the drawn output as the redaction reads it: with every sequence that
// is not UTF-8 replaced by U+FFFD (visible_text's projection, undone).
[[nodiscard]] DrawnMasks masks_as_read(std::string_view drawn, const DrawnMasks& masks);

// The terminal's width a recording's stored snapshot gives (its payload as recorded), for the
// output recorded around it; 0 when the payload does not start as a stored snapshot does.
[[nodiscard]] std::uint16_t recorded_width(std::string_view snapshot_payload);

// The widths a recording gives the output of a range of its events, gathered from the stored
// snapshots met while the recording is scanned. The recorder stores a snapshot before the
// terminal's width changes, so output was drawn at the width of the first snapshot stored after
// it; output with no snapshot after it (a recording cut short, or paused) is read at the width
// of the last one before it.
class RecordedWidths {
 public:
  RecordedWidths(std::uint64_t first_event, std::uint64_t last_event)
      : first_event_(first_event), last_event_(last_event) {}
  // A stored snapshot, met when `collected` bytes of the range's output had been collected.
  void snapshot(std::uint64_t event_index, std::string_view payload, std::size_t collected);
  // The collected output drawn piece by piece, each at its width; given `masks`, the markers the
  // drawing wrote are added to it.
  [[nodiscard]] core::SecretString drawn(std::string_view collected,
                                         DrawnMasks* masks = nullptr) const;

 private:
  struct Piece {
    std::size_t end;  // the piece is the collected output up to here, from the previous one's end
    std::uint16_t cols;
  };
  std::uint64_t first_event_;
  std::uint64_t last_event_;
  std::vector<Piece> pieces_;
  std::uint16_t latest_ = 0;  // the width of the last snapshot met
  bool after_ = false;        // a snapshot after the range was met: the widths are known
};

}  // namespace terminal::context
