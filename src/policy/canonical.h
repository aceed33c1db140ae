// Canonical JSON: the one byte-exact text of a record. Signatures, digests, hash chains and
// byte-for-byte record comparisons all work on this text, and the hosted service writes the same
// bytes, so a single differing byte makes a different document.
//
// The text is the record's JSON form with every object's members sorted by the bytes of their
// keys, no white space, and minimal string escapes. A record has no canonical text (the result
// is nullopt) when its JSON form breaks a rule: nesting deeper than 32, a number that is not an
// integer within ±(2^53−1) (floating point never passes, even 1.0), or an object key with a
// byte other than an ASCII letter, digit, '-', '.', ':' or '_'.
//
//   auto text = canonical::canonical(grant);         // std::optional<std::string>
//   auto id = canonical::digest(plan);               // 64 lowercase hex digits of its SHA-256
//   if (!canonical::is_digest(field)) ...
//
// Records take part through their JSON form: a member `to_json()` or nlohmann's
// `to_json(Value&, const T&)` (see core::json::to_value). A text is put through as a JSON
// string (its digest covers the quotation marks), a map of texts as an object of strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace orvex_terminal_policy::canonical {

using Value = core::json::Value;

inline constexpr std::size_t kMaxDepth = 32;
inline constexpr std::int64_t kMaxSafeInteger = 9'007'199'254'740'991;  // 2^53 − 1

// The rule check: true when `value`, taken to sit at `depth`, breaks a rule. The root is
// depth 0; array elements and member values are one deeper than their container.
[[nodiscard]] bool check(const Value& value, std::size_t depth);

[[nodiscard]] std::optional<std::string> canonical(const Value& value);
[[nodiscard]] std::optional<std::string> canonical(std::string_view text);
[[nodiscard]] std::optional<std::string> canonical(const std::map<std::string, std::string>& map);
template <class T>
[[nodiscard]] std::optional<std::string> canonical(const T& record) {
  const auto value = core::json::to_value(record);
  if (!value) return std::nullopt;
  return canonical(*value);
}

// Lowercase hexadecimal SHA-256 of the canonical text; nullopt when there is none.
[[nodiscard]] std::optional<std::string> digest(const Value& value);
[[nodiscard]] std::optional<std::string> digest(std::string_view text);
[[nodiscard]] std::optional<std::string> digest(const std::map<std::string, std::string>& map);
template <class T>
[[nodiscard]] std::optional<std::string> digest(const T& record) {
  const auto value = core::json::to_value(record);
  if (!value) return std::nullopt;
  return digest(*value);
}

// Exactly 64 bytes, each 0-9 or a-f.
[[nodiscard]] bool is_digest(std::string_view text);

// Pieces shared with the bounded writer of the device identity, which applies the same rules.
// Every byte an ASCII letter, digit, '-', '.', ':' or '_' (the empty key passes).
[[nodiscard]] bool is_key(std::string_view key);
// An integer kind within ±(2^53−1).
[[nodiscard]] bool is_safe_integer(const Value& value);
// The members of an object in ascending byte order of their keys.
[[nodiscard]] std::vector<const Value::object_t::value_type*> sorted_members(const Value& object);

}  // namespace orvex_terminal_policy::canonical
