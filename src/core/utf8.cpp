#include "core/utf8.h"

#include <cstring>

#include "core/utf8_lossy.h"

namespace core::utf8 {
namespace {

// Bytes at the start of text[i..] that an ill-formed sequence spans before the byte that
// breaks it (at least 1): the lead byte and the continuation bytes it admitted.
std::size_t ill_formed_span(std::string_view text, std::size_t i) {
  const auto c = static_cast<std::uint8_t>(text[i]);
  const std::size_t needed = lead_length(c);
  if (needed == 1) return 1;
  std::uint8_t lower = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
  std::uint8_t upper = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
  std::size_t span = 1;
  while (span < needed && i + span < text.size()) {
    const auto b = static_cast<std::uint8_t>(text[i + span]);
    if (b < lower || b > upper) break;
    lower = 0x80;
    upper = 0xBF;
    ++span;
  }
  return span;
}

}  // namespace

bool is_valid(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Runs of ASCII eight bytes at a time: most texts checked here are mostly ASCII.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

void append(std::string& out, char32_t cp) { append_to(out, cp); }

char32_t next_lossy(std::string_view text, std::size_t& i) {
  if (auto cp = next_code_point(text, i)) return *cp;
  i += ill_formed_span(text, i);
  return kReplacement;
}

std::string replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t run = 0;  // start of the bytes copied unchanged
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = sequence_length(bytes, i);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(bytes.data() + run, i - run);
    out.append("\xEF\xBF\xBD");
    i += ill_formed_span(bytes, i);
    run = i;
  }
  out.append(bytes.data() + run, bytes.size() - run);
  return out;
}

std::optional<char32_t> next_code_point_decoded(std::string_view text, std::size_t& i) {
  const std::size_t n = sequence_length(text, i);
  if (n == 0) return std::nullopt;
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[i + k]); };
  static constexpr std::uint8_t kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = byte(0) & kLeadBits[n];
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (byte(k) & 0x3F);
  i += n;
  return cp;
}

}  // namespace core::utf8
