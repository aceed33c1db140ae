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
// writes at the margin starts the next row). Every line is drawn in time linear in its length.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/secret.h"

namespace terminal::context {

// The output with every line a line editor drew replaced by the line as it was left; `cols` is
// the terminal's width, 0 where it is not known.
[[nodiscard]] core::SecretString drawn_lines(std::string_view output, std::uint16_t cols = 0);

// The terminal's width a recording's stored snapshot gives (its payload as recorded), for the
// output recorded around it; 0 when the payload does not start as a stored snapshot does.
[[nodiscard]] std::uint16_t recorded_width(std::string_view snapshot_payload);

// Picks the width for a range of recorded events out of the stored snapshots met while the
// recording is scanned: the first one at or after the range's first event (the screen after
// some of its output), else the last one before it.
class RecordedWidth {
 public:
  explicit RecordedWidth(std::uint64_t first_event) : first_event_(first_event) {}
  void snapshot(std::uint64_t event_index, std::string_view payload) {
    if (event_index < first_event_) {
      before_ = recorded_width(payload);
    } else if (!after_) {
      after_ = recorded_width(payload);
    }
  }
  std::uint16_t cols() const { return after_ ? after_ : before_; }

 private:
  std::uint64_t first_event_;
  std::uint16_t before_ = 0;
  std::uint16_t after_ = 0;
};

}  // namespace terminal::context
