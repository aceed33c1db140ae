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
// The terminal's width is not known here; a line editor's wrap gives it away (the space it
// writes at the margin starts the next row). Every line is drawn in time linear in its length.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/secret.h"

namespace terminal::context {

// The output with every line a line editor drew replaced by the line as it was left.
[[nodiscard]] core::SecretString drawn_lines(std::string_view output);

// A screen's text (rows joined by "\n", as a snapshot holds it) with each row that fills all
// `cols` columns joined to the row after it: the terminal wrapped that line at its margin.
[[nodiscard]] core::SecretString joined_rows(std::string_view text, std::uint16_t cols);

}  // namespace terminal::context
