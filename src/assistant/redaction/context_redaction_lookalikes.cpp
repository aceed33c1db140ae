// Lookalike letters, full-width forms, the letters of the mathematical alphabets and small
// capitals, folded to ASCII, and the combining marks on Latin letters dropped, so that the general
// layer's names are read as a person reads them: "pаssword" (a Cyrillic a), "password＝",
// "𝐩𝐚𝐬𝐬𝐰𝐨𝐫𝐝", "ᴘᴀssᴡᴏʀᴅ" or "pa\u0301ssword" reads as "password". Full-width forms, mathematical
// letters and digits and small capitals are folded everywhere; a Cyrillic or Greek letter that
// looks like a Latin one only inside a word that also has an ASCII letter, so that a word all in
// Cyrillic or Greek stays as it is; a mark only after an ASCII letter, so that the marks of other
// scripts' words stay. Each byte of the folded text keeps the offset of the character it comes
// from, so what is found in it maps back to the text.
#include <algorithm>
#include <string_view>

#include "assistant/redaction/context_redaction_rules.h"
#include "core/utf8.h"
#include "core/utf8_lossy.h"

namespace terminal::context_redaction::detail {

namespace {

struct Lookalike {
  char32_t from;
  char to;
};
constexpr Lookalike kLookalikes[] = {
    {U'\u0430', 'a'}, {U'\u0435', 'e'}, {U'\u043e', 'o'}, {U'\u0440', 'p'}, {U'\u0441', 'c'},
    {U'\u0443', 'y'}, {U'\u0445', 'x'}, {U'\u0455', 's'}, {U'\u0456', 'i'}, {U'\u0458', 'j'},
    {U'\u0501', 'd'}, {U'\u051b', 'q'}, {U'\u051d', 'w'}, {U'\u0410', 'A'}, {U'\u0412', 'B'},
    {U'\u0415', 'E'}, {U'\u041a', 'K'}, {U'\u041c', 'M'}, {U'\u041d', 'H'}, {U'\u041e', 'O'},
    {U'\u0420', 'P'}, {U'\u0421', 'C'}, {U'\u0422', 'T'}, {U'\u0425', 'X'}, {U'\u0405', 'S'},
    {U'\u0406', 'I'}, {U'\u0408', 'J'}, {U'\u03bf', 'o'}, {U'\u03b1', 'a'}, {U'\u03c1', 'p'},
    {U'\u03bd', 'v'}, {U'\u03c4', 't'}, {U'\u0391', 'A'}, {U'\u0392', 'B'}, {U'\u0395', 'E'},
    {U'\u0396', 'Z'}, {U'\u0397', 'H'}, {U'\u0399', 'I'}, {U'\u039a', 'K'}, {U'\u039c', 'M'},
    {U'\u039d', 'N'}, {U'\u039f', 'O'}, {U'\u03a1', 'P'}, {U'\u03a4', 'T'}, {U'\u03a5', 'Y'},
    {U'\u03a7', 'X'},
};

char lookalike(char32_t cp) {
  for (const auto& l : kLookalikes)
    if (l.from == cp) return l.to;
  return 0;
}

// The letterlike symbols that stand in the mathematical alphabets' gaps (the italic h, the
// script and fraktur capitals, the double-struck C, H, N, P, Q, R, Z).
constexpr Lookalike kLetterlike[] = {
    {U'\u210e', 'h'}, {U'\u212c', 'B'}, {U'\u2130', 'E'}, {U'\u2131', 'F'}, {U'\u210b', 'H'},
    {U'\u2110', 'I'}, {U'\u2112', 'L'}, {U'\u2133', 'M'}, {U'\u211b', 'R'}, {U'\u212f', 'e'},
    {U'\u210a', 'g'}, {U'\u2134', 'o'}, {U'\u212d', 'C'}, {U'\u210c', 'H'}, {U'\u2111', 'I'},
    {U'\u211c', 'R'}, {U'\u2128', 'Z'}, {U'\u2102', 'C'}, {U'\u210d', 'H'}, {U'\u2115', 'N'},
    {U'\u2119', 'P'}, {U'\u211a', 'Q'}, {U'\u211d', 'R'}, {U'\u2124', 'Z'},
};

// Small capitals, read as the lower-case letters they stand for.
constexpr Lookalike kSmallCapitals[] = {
    {U'\u1d00', 'a'}, {U'\u0299', 'b'}, {U'\u1d04', 'c'}, {U'\u1d05', 'd'}, {U'\u1d07', 'e'},
    {U'\ua730', 'f'}, {U'\u0262', 'g'}, {U'\u029c', 'h'}, {U'\u026a', 'i'}, {U'\u1d0a', 'j'},
    {U'\u1d0b', 'k'}, {U'\u029f', 'l'}, {U'\u1d0d', 'm'}, {U'\u0274', 'n'}, {U'\u1d0f', 'o'},
    {U'\u1d18', 'p'}, {U'\ua7af', 'q'}, {U'\u0280', 'r'}, {U'\ua731', 's'}, {U'\u1d1b', 't'},
    {U'\u1d1c', 'u'}, {U'\u1d20', 'v'}, {U'\u1d21', 'w'}, {U'\u028f', 'y'}, {U'\u1d22', 'z'},
};

// The ASCII letter or digit a mathematical letter or digit is drawn from (the Latin alphabets
// of U+1D400 to U+1D6A3 run A to Z then a to z, 52 letters each; the digits, 10 each, from
// U+1D7CE), or that a small capital stands for, or 0.
char math_letter(char32_t cp) {
  if (cp >= 0x1D400 && cp <= 0x1D6A3) {
    const auto i = static_cast<char>((cp - 0x1D400) % 52);
    return i < 26 ? static_cast<char>('A' + i) : static_cast<char>('a' + i - 26);
  }
  if (cp >= 0x1D7CE && cp <= 0x1D7FF) return static_cast<char>('0' + (cp - 0x1D7CE) % 10);
  for (const auto& l : kLetterlike)
    if (l.from == cp) return l.to;
  for (const auto& l : kSmallCapitals)
    if (l.from == cp) return l.to;
  return 0;
}

// A combining mark of the blocks Latin letters take: the diacritics, their extension and
// supplement, the marks for symbols and the half marks.
bool latin_mark(char32_t cp) {
  return (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
         (cp >= 0xFE20 && cp <= 0xFE2F);
}

// The ASCII character a full-width form (U+FF01 to U+FF5E) stands for, or 0.
char fullwidth_ascii(char32_t cp) {
  return cp >= 0xFF01 && cp <= 0xFF5E ? static_cast<char>(cp - 0xFEE0) : 0;
}

// Appends text[p, next) to `f`: as `to` where it folds to it (not 0), else byte for byte.
void put(Folded& f, std::string_view text, std::size_t p, std::size_t next, char to) {
  if (to != 0) {
    f.text.push_back(to);
    f.origin.push_back(p);
    f.changed = true;
    return;
  }
  for (std::size_t b = p; b < next; ++b) {
    f.text.push_back(text[b]);
    f.origin.push_back(b);
  }
}

}  // namespace

// Whether the text may hold a character that `fold` changes: the UTF-8 lead bytes of Greek,
// Cyrillic, the first bytes of the full-width forms (EF BC, EF BD) and the half marks (EF B8 A0
// to AF; not the variation selectors beside them, which emoji in prompts carry), the IPA letters
// among which small capitals stand (C9, CA) and the combining diacritics (CC, CD), and the first
// two bytes of the marks for symbols and the letterlike symbols (E2 83, E2 84), the phonetic
// extensions and the extended and supplement marks (E1 AA, E1 AB, E1 B4, E1 B7), the Latin extended
// small capitals (EA 9C, EA 9E) and the mathematical alphanumerics (F0 9D).
bool may_fold(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0xC9) continue;
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    if (b == 0xC9 || b == 0xCA || b == 0xCC || b == 0xCD || b == 0xCE || b == 0xCF ||
        (b >= 0xD0 && b <= 0xD4) ||
        (b == 0xEF &&
         (next == 0xBC || next == 0xBD || (next == 0xB8 && third >= 0xA0 && third <= 0xAF))) ||
        (b == 0xE2 && (next == 0x83 || next == 0x84)) ||
        (b == 0xE1 && (next == 0xAA || next == 0xAB || next == 0xB4 || next == 0xB7)) ||
        (b == 0xEA && (next == 0x9C || next == 0x9E)) || (b == 0xF0 && next == 0x9D))
      return true;
  }
  return false;
}

Folded fold(std::string_view text) {
  Folded f;
  f.text.reserve(text.size());
  f.origin.reserve(text.size() + 1);
  std::size_t i = 0;
  while (i < text.size()) {
    // One run of word characters, or one character that is none.
    std::size_t end = i;
    bool ascii_letter = false;
    while (end < text.size()) {
      std::size_t next = end;
      const char32_t cp = core::utf8::next_lossy(text, next);
      if (!word_character(cp)) {
        if (end == i) end = next;
        break;
      }
      ascii_letter =
          ascii_letter ||
          (cp < 0x80 && (ascii_lower(static_cast<char>(cp)) || ascii_upper(static_cast<char>(cp))));
      end = next;
    }
    for (std::size_t p = i; p < end;) {
      std::size_t next = p;
      const char32_t cp = core::utf8::next_lossy(text, next);
      if (latin_mark(cp) && !f.text.empty() &&
          (ascii_lower(f.text.back()) || ascii_upper(f.text.back()))) {
        f.changed = true;  // a mark on a Latin letter: dropped
        p = next;
        continue;
      }
      char to = fullwidth_ascii(cp);
      if (to == 0 && (to = math_letter(cp)) == 0 && ascii_letter) to = lookalike(cp);
      put(f, text, p, next, to);
      p = next;
    }
    i = end;
  }
  f.origin.push_back(text.size());
  return f;
}

// The first two bytes of U+FF01 to U+FF5E are EF BC or EF BD.
bool may_hold_fullwidth(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) != 0xEF) continue;
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next == 0xBC || next == 0xBD) return true;
  }
  return false;
}

Folded fold_fullwidth(std::string_view text) {
  Folded f;
  f.text.reserve(text.size());
  f.origin.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t next = i;
    put(f, text, i, next, fullwidth_ascii(core::utf8::next_lossy(text, next)));
    i = next;
  }
  f.origin.push_back(text.size());
  return f;
}

}  // namespace terminal::context_redaction::detail
