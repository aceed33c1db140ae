#include "core/hex.h"

namespace core {

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

namespace {
int lower_nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
int any_case_nibble(char c) {
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return lower_nibble(c);
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text, int (*nibble)(char)) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}
}  // namespace

std::optional<std::vector<std::uint8_t>> hex_decode_lower(std::string_view text) {
  return decode(text, lower_nibble);
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  return decode(text, any_case_nibble);
}

}  // namespace core
