// Terminal output read as the characters it wrote, in the order written: the reading that needs
// no width. A line editor echoes the keys typed in the order typed, whatever it does around them
// to keep its line drawn (moving to the next row at the margin and back up, redrawing a word in
// its colour, drawing a suggestion after the cursor and erasing it). Read at a width it was not
// drawn at, or with none, such a line comes apart; read as written, a secret typed key by key is
// whole again, so that the redaction of this reading can mask it where the line's other readings
// show it cut apart.
//
// The characters are placed on rows without a margin (the cursor's moves followed, its rows
// counted from where it started, or from the screen's top once addressed): a character written
// over the same character written there shortly before (a word redrawn in its colour, a line
// drawn again, a column off where the line editor counts an emoji's cells otherwise) is the one
// already read, its output byte noted as writing it again; one written over the last character
// read (a key erased and typed again) replaces it; one written right after the last character
// read goes on from it; one written after a character read earlier (a key typed after a right
// prompt was drawn) goes on from the line read again up to that character. A space and a carriage
// return with more of the line after them (a line editor's wrap) go on at the next row without
// the space, and a row reached by a move goes on from the last character where that one reached
// the margin (as far as any row reached). Text drawn faint or in grey (a suggestion after the
// cursor) is read apart, each run after the line it goes on from. Line feeds end a line of the
// reading, but for those of a line editor moving between its rows (a move up around them), and a
// move on along a row leaves a space. Only lines that a line editor may have drawn are read (those
// with a carriage return inside them, a backspace or an escape sequence that is not a colour, a
// mode or a title, and plain lines between two such), each run of them on its own. In time linear
// in the output: what is read again is bounded by the output's size.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/secret.h"

namespace terminal::context {

struct WrittenOrder {
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  // The characters, in UTF-8, leaving out what the redaction's control filter removes, so that
  // its redaction maps back onto it.
  core::SecretString text;
  // Per byte of `text`: the first output byte of the character it belongs to (kNone for a
  // separator the reading adds).
  std::vector<std::uint32_t> from;
  // A character written again over itself: its output byte, and the first byte in `text` of the
  // character read for it.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> again;
};

// out[0, out.size()) read as written; output of 4 GiB or more is not read.
[[nodiscard]] WrittenOrder read_as_written(std::string_view out);

}  // namespace terminal::context
