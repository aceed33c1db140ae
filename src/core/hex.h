// Lowercase hexadecimal text: the one encoder every digest, key and signature goes through,
// and the strict reader that accepts exactly what the encoder writes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Each byte becomes two lowercase digits, high nibble first, no prefix or separator.
std::string hex_encode(std::span<const std::uint8_t> bytes);
inline std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Accepts only an even number of lowercase hexadecimal digits.
std::optional<std::vector<std::uint8_t>> hex_decode_lower(std::string_view text);

// Accepts an even number of hexadecimal digits in either case (keys and signatures that other
// systems write); nothing else, no prefix or separator.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace core
