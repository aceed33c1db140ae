// UTF-8 decoding that never stops, and encoding into any string type (zeroing strings included),
// for readers that carry evidence through buffers that are wiped when released.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/utf8.h"

namespace core::utf8 {

// Decodes the code point at text[i] (i < text.size()) and moves i past it; an ill-formed part
// reads as one U+FFFD and i moves past its maximal ill-formed subpart (as replace_invalid).
[[nodiscard]] char32_t next_lossy(std::string_view text, std::size_t& i);

// Appends the UTF-8 form of `cp`; a surrogate or a value above U+10FFFF is written as U+FFFD.
template <class Out>
void append_to(Out& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace core::utf8
