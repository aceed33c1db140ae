// UUIDs: reading identifiers that arrive as text, and making new random ones.
//
// Accepted text forms (hexadecimal digits in either case; version and variant not checked):
//   32 digits                                  0123456789abcdef0123456789abcdef
//   hyphenated 8-4-4-4-12                      01234567-89ab-cdef-0123-456789abcdef
//   hyphenated in braces                       {01234567-89ab-cdef-0123-456789abcdef}
//   hyphenated behind the URN prefix           urn:uuid:01234567-89ab-cdef-0123-456789abcdef
// Identifiers received from outside are only checked with `is_uuid` and then used exactly as
// received; identifiers this system makes are random version-4 UUIDs in lowercase hyphenated
// text (`new_uuid_v4`).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;  // the nil UUID
  explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Any of the four text forms above; nothing else (no surrounding white space, no other
  // grouping, no prefix other than the lowercase "urn:uuid:").
  static std::optional<Uuid> parse(std::string_view text);

  // A random version-4 UUID (RFC 4122 variant) from the operating system's random source.
  static Uuid random_v4();

  const Bytes& bytes() const { return bytes_; }
  // The version number in the high nibble of byte 6 (4 for random UUIDs).
  int version() const { return bytes_[6] >> 4; }
  // True for the RFC 4122 variant (top bits of byte 8 are 10).
  bool is_rfc4122_variant() const { return (bytes_[8] & 0xc0) == 0x80; }

  // Lowercase hyphenated 8-4-4-4-12 text, 36 characters.
  std::string to_string() const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

// True when the text parses in any accepted form.
inline bool is_uuid(std::string_view text) { return Uuid::parse(text).has_value(); }

// True only for the canonical form: lowercase hyphenated text of a valid UUID.
bool is_canonical_uuid(std::string_view text);

// True when the text parses and names a version-4 UUID of the RFC 4122 variant.
bool is_uuid_v4(std::string_view text);

// Text of a fresh random version-4 UUID, lowercase hyphenated.
inline std::string new_uuid_v4() { return Uuid::random_v4().to_string(); }

}  // namespace core
