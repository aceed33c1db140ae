#include "core/uuid.h"

#include "core/ascii.h"
#include "core/crypto.h"
#include "core/result.h"

namespace core {

namespace {

using ascii::hex_value;

// 32 digits, no separators.
std::optional<Uuid> parse_simple(std::string_view text) {
  Uuid::Bytes bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return Uuid(bytes);
}

// 36 characters: hyphens exactly at 8, 13, 18 and 23, digits everywhere else.
std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place != (text[i] == '-')) return std::nullopt;
    if (!hyphen_place) digits.push_back(text[i]);
  }
  return parse_simple(digits);
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  static constexpr std::string_view kUrnPrefix = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return parse_simple(text);
    case 36:
      return parse_hyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_hyphenated(text.substr(1, 36));
    case 45:
      if (!text.starts_with(kUrnPrefix)) return std::nullopt;
      return parse_hyphenated(text.substr(kUrnPrefix.size()));
    default:
      return std::nullopt;
  }
}

Uuid Uuid::random_v4() {
  Bytes bytes{};
  // getrandom(2) blocks until the kernel pool is ready and does not fail afterwards, so a
  // failure here is a broken system rather than a condition callers could handle.
  QS_CHECK(random_fill(bytes), "secure random source failed");
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes_[i] >> 4]);
    out.push_back(kDigits[bytes_[i] & 0x0f]);
  }
  return out;
}

bool is_canonical_uuid(std::string_view text) {
  auto uuid = Uuid::parse(text);
  return uuid && uuid->to_string() == text;
}

bool is_uuid_v4(std::string_view text) {
  auto uuid = Uuid::parse(text);
  return uuid && uuid->version() == 4 && uuid->is_rfc4122_variant();
}

}  // namespace core
