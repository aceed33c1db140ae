// JSON values, the strict reader every outside input goes through, kind-aware equality and the
// plain compact writer.
//
// Values are nlohmann's insertion-ordered JSON. Its own parser is never used: it keeps one of two
// duplicate keys, skips a byte-order mark and reads -0 as an integer. `parse` reads RFC 8259 text
// exactly and classifies numbers by how they are written:
//   - an integer without fraction or exponent that fits is an integer (unsigned when
//     non-negative, signed when negative);
//   - -0, any fraction or exponent, and integers beyond the 64-bit ranges are floating point.
//
//   auto value = QS_TRY(core::json::parse(body));
//   if (core::json::equal(value, expected)) ...
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/result.h"

namespace core::json {

using Value = nlohmann::ordered_json;

// Nested arrays and objects the reader accepts: the outermost container is level 1, and a
// container that would open level 128 is refused with "recursion limit exceeded".
inline constexpr std::size_t kDefaultMaxNesting = 127;

enum class Bom { refuse, skip };
// keep_last: a repeated key keeps its first position and takes the later value.
enum class DuplicateKeys { refuse, keep_last };

struct ParseOptions {
  std::size_t max_nesting = kDefaultMaxNesting;
  Bom bom = Bom::refuse;
  DuplicateKeys duplicates = DuplicateKeys::refuse;
};

struct ParseError {
  std::string reason;  // e.g. "trailing characters", "duplicate field `kind`"
  std::size_t offset;  // byte offset where reading stopped
  std::size_t line;    // 1-based
  std::size_t column;  // 1-based, in bytes
  // "trailing characters at line 1 column 4 (byte 3)"
  std::string text() const;
};

// Reads exactly one JSON value; only white space may surround it.
[[nodiscard]] std::expected<Value, ParseError> parse_located(std::string_view text,
                                                             const ParseOptions& options = {});
// The same, with the error as one sentence (ParseError::text).
[[nodiscard]] Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// Equality that keeps number kinds apart: 1 and 1.0 differ, while an integer equals the same
// integer of the other signedness. Objects compare as sets of members (order ignored), arrays
// element by element.
[[nodiscard]] bool equal(const Value& a, const Value& b);

// True for both integer kinds (signed and unsigned), false for floating point.
[[nodiscard]] bool is_integer(const Value& value);

// The member `key` of an object; null when the member is absent or `value` is not an object.
// For loosely read service replies where a missing member reads like null.
[[nodiscard]] const Value& member(const Value& value, std::string_view key);

// Compact text without white space, members in insertion order. Strings escape only the
// quotation mark, the backslash and characters below U+0020 (\b \t \n \f \r, else \u00xx);
// solidus, U+007F and non-ASCII characters are written as themselves. Floating-point numbers use
// the shortest text that reads back to the same number ("1.0", "1e21"); non-finite numbers are
// written as null. Bytes of a string that are not UTF-8 are written as U+FFFD.
[[nodiscard]] std::string write(const Value& value);
void write_to(std::string& out, const Value& value);

// Appends `text` as a quoted JSON string with the escapes of `write`; invalid UTF-8 as U+FFFD.
void append_quoted(std::string& out, std::string_view text);
// The same, but stops and returns false at the first byte that is not valid UTF-8.
[[nodiscard]] bool append_quoted_strict(std::string& out, std::string_view text);

// Shortest text that reads back to `number`, always with a fraction or an exponent so that it
// reads back as floating point: 1.0, 0.5, 1e21, 1.5e-7, -0.0.
[[nodiscard]] std::string format_float(double number);

// The JSON form of a record. A record has one when it offers a member `to_json()` (returning a
// Value, or a Result/optional of one when the conversion can fail) or nlohmann's
// `void to_json(Value&, const T&)`; plain strings, numbers, vectors and maps convert as usual.
template <class T>
concept HasToJsonMember = requires(const T& record) {
  record.to_json();
};

template <class T>
[[nodiscard]] std::optional<Value> to_value(const T& record) {
  if constexpr (std::is_same_v<T, Value>) {
    return record;
  } else if constexpr (HasToJsonMember<T>) {
    using Out = decltype(record.to_json());
    if constexpr (std::is_convertible_v<Out, Value>) {
      return Value(record.to_json());
    } else {
      auto converted = record.to_json();
      if (!converted) return std::nullopt;
      return Value(std::move(*converted));
    }
  } else {
    static_assert(std::is_constructible_v<Value, const T&>,
                  "the record needs to_json() or nlohmann's to_json(Value&, const T&)");
    try {
      return Value(record);
    } catch (const Value::exception&) {
      return std::nullopt;
    }
  }
}

}  // namespace core::json
