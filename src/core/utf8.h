// UTF-8 as RFC 3629 defines it (no overlong forms, no surrogates, nothing above U+10FFFF): the
// one set of routines every reader, writer and decoder in the program uses to validate, measure,
// encode and repair UTF-8.
//
//   if (!core::utf8::is_valid(name)) return fail(...);
//   std::string text = core::utf8::replace_invalid(bytes);  // ill-formed parts become U+FFFD
//   core::utf8::append(out, U'é');
//
// The sequence measures are inline: the strict JSON readers call them once per non-ASCII
// character on their hot paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

[[nodiscard]] constexpr bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The length a lead byte announces: 2, 3 or 4 for a byte that can start a multi-byte sequence,
// 1 for ASCII, a continuation byte or a byte that never starts one. Says nothing about whether
// the bytes that follow complete it.
[[nodiscard]] constexpr std::size_t lead_length(std::uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// Length of the well-formed sequence starting at p (p < end): 1 for ASCII, 2 to 4, or 0 when
// the bytes from p do not start one (ill-formed or cut short by `end`).
[[nodiscard]] inline std::size_t sequence_length(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i) { return p + i < end && is_continuation(p[i]); };
  auto in = [&](std::uint8_t low, std::uint8_t high) {
    return p + 1 < end && p[1] >= low && p[1] <= high;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return (in(0xA0, 0xBF) && cont(2)) ? 3 : 0;
  if (c == 0xED) return (in(0x80, 0x9F) && cont(2)) ? 3 : 0;  // no surrogates
  if (c >= 0xE1 && c <= 0xEF) return (cont(1) && cont(2)) ? 3 : 0;
  if (c == 0xF0) return (in(0x90, 0xBF) && cont(2) && cont(3)) ? 4 : 0;
  if (c == 0xF4) return (in(0x80, 0x8F) && cont(2) && cont(3)) ? 4 : 0;  // up to U+10FFFF
  if (c >= 0xF1 && c <= 0xF3) return (cont(1) && cont(2) && cont(3)) ? 4 : 0;
  return 0;
}

// The same for the sequence starting at text[i] (i < text.size()).
[[nodiscard]] inline std::size_t sequence_length(std::string_view text, std::size_t i) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data());
  return sequence_length(begin + i, begin + text.size());
}

[[nodiscard]] bool is_valid(std::string_view text);

// Appends the UTF-8 form of `cp`; a surrogate or a value above U+10FFFF is written as U+FFFD.
void append(std::string& out, char32_t cp);

// Any byte sequence as UTF-8, each ill-formed part replaced by U+FFFD as the Encoding Standard's
// UTF-8 decoder does (one U+FFFD per maximal ill-formed subpart).
[[nodiscard]] std::string replace_invalid(std::string_view bytes);

// next_code_point past ASCII (utf8.cpp).
[[nodiscard]] std::optional<char32_t> next_code_point_decoded(std::string_view text,
                                                              std::size_t& i);

// Decodes the code point at text[i] (i < text.size()) and moves i past it; nothing (i
// unchanged) when no well-formed sequence starts there. ASCII, most of what a terminal prints,
// is taken without a call.
[[nodiscard]] inline std::optional<char32_t> next_code_point(std::string_view text,
                                                             std::size_t& i) {
  if (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
    return static_cast<char32_t>(text[i++]);
  return next_code_point_decoded(text, i);
}

}  // namespace core::utf8
