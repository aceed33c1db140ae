// ASCII-only character rules for protocol text (header and parameter names, media types,
// labels, hexadecimal digits): none of them depends on the locale or on Unicode case rules.
//
//   if (core::ascii::iequals(name, "content-type")) ...
//   const int digit = core::ascii::hex_value(c);  // -1 for anything but 0-9, a-f, A-F
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core::ascii {

[[nodiscard]] constexpr char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

[[nodiscard]] inline std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower(c);
  return out;
}

// Equality without regard to the case of A-Z.
[[nodiscard]] constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

// The value of a hexadecimal digit in either case, or -1.
[[nodiscard]] constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace core::ascii
