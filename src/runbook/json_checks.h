// Small exact-value tests over service records, shared by the runbook checks: members read as
// null when absent, texts and booleans compared by kind, integers never floating point.
#pragma once

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <vector>

#include "core/json.h"
#include "policy/grants.h"

namespace terminal_runbook::json_checks {

using Value = core::json::Value;

inline constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991;  // 2^53 − 1

// The command entry and its device-signed record.
inline constexpr std::string_view kEntryMembers[] = {"record", "digest", "status",
                                                     "approval_available", "dispatch_authorized"};
inline constexpr std::string_view kRecordMembers[] = {
    "schema_version",      "kind",       "tenant_id",  "workspace_id",
    "request",             "requester_id", "device_public_key", "signature",
    "device_public_key_digest", "source_command_json", "source_ids", "diagnostic"};

inline const Value& at(const Value& v, std::string_view a) { return core::json::member(v, a); }
inline const Value& at(const Value& v, std::string_view a, std::string_view b) {
  return at(at(v, a), b);
}
inline const Value& at(const Value& v, std::string_view a, std::string_view b, std::string_view c) {
  return at(at(at(v, a), b), c);
}

inline bool is_text(const Value& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}
inline bool is_false(const Value& value) { return value.is_boolean() && !value.get<bool>(); }
inline bool is_true(const Value& value) { return value.is_boolean() && value.get<bool>(); }

// A JSON integer of either signedness from 0 to 2^53 − 1.
inline std::optional<std::uint64_t> safe_uint(const Value& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= kMaxSafeInteger) return n;
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= kMaxSafeInteger)
      return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}
inline bool is_int(const Value& value, std::uint64_t expected) {
  const auto n = safe_uint(value);
  return n && *n == expected;
}
inline bool uuid_text(const Value& value) {
  return value.is_string() &&
         orvex_terminal_policy::grants::uuid(value.get_ref<const std::string&>());
}
inline bool has_exactly(const Value& value, std::span<const std::string_view> names) {
  if (!value.is_object() || value.size() != names.size()) return false;
  return std::ranges::all_of(names, [&](std::string_view n) { return value.contains(n); });
}
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Spans inside a canonical JSON text (this program's own writer's output, so well formed, with
// no white space, and strings the only places where brackets, colons and commas do not count).
// They let a check that holds the canonical text of a record digest or bound its members without
// writing them again.

// The end of the string that starts at `i` (its opening quote). Most of a record's bytes are in
// strings (digests, keys, signatures), so the closing quote is found with memchr: a quote ends
// the string unless an odd number of backslashes precedes it.
inline std::size_t canonical_string_end(std::string_view t, std::size_t i) {
  std::size_t from = i + 1;
  while (from < t.size()) {
    const void* hit = std::memchr(t.data() + from, '"', t.size() - from);
    if (!hit) return t.size();
    const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - t.data());
    std::size_t slashes = 0;
    while (q - slashes > i + 1 && t[q - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return q + 1;
    from = q + 1;
  }
  return t.size();
}

// The end of the value that starts at `i`.
inline std::size_t canonical_value_end(std::string_view t, std::size_t i) {
  if (i >= t.size()) return t.size();
  if (t[i] == '"') return canonical_string_end(t, i);
  if (t[i] == '{' || t[i] == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = canonical_string_end(t, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return t.size();
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

// The ends of the objects, arrays and long strings of one large canonical text, found in one
// pass. A check that cuts members out of members of one text (a packet holding records holding
// records) would otherwise scan the same bytes again at every level; while a `Use` of the index
// lives, the lookups below on slices of that text, on this thread, read the ends from it.
class CanonicalIndex {
 public:
  explicit CanonicalIndex(std::string_view text) : text_(text) {
    std::vector<std::size_t> open;  // entries of the objects and arrays not yet closed
    for (std::size_t i = 0; i < text.size();) {
      const char c = text[i];
      if (c == '"') {
        const std::size_t end = canonical_string_end(text, i);
        if (end - i >= kLongString) ends_.push_back({i, end});
        i = end;
        continue;
      }
      if (c == '{' || c == '[') {
        open.push_back(ends_.size());
        ends_.push_back({i, text.size()});
      } else if ((c == '}' || c == ']') && !open.empty()) {
        ends_[open.back()].second = i + 1;
        open.pop_back();
      }
      ++i;
    }
  }
  CanonicalIndex(const CanonicalIndex&) = delete;
  CanonicalIndex& operator=(const CanonicalIndex&) = delete;

  class Use {
   public:
    explicit Use(const CanonicalIndex& index) : previous_(current()) { current() = &index; }
    ~Use() { current() = previous_; }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    const CanonicalIndex* previous_;
  };

  // The end of the value that starts at `i` of `t`, as `canonical_value_end` finds it.
  static std::size_t value_end(std::string_view t, std::size_t i) {
    if (const CanonicalIndex* index = current(); index && i < t.size()) {
      const std::less<const char*> before;
      const char* base = index->text_.data();
      if (!before(t.data(), base) && !before(base + index->text_.size(), t.data() + t.size())) {
        const std::size_t offset = static_cast<std::size_t>(t.data() - base);
        const auto found = std::lower_bound(
            index->ends_.begin(), index->ends_.end(), offset + i,
            [](const std::pair<std::size_t, std::size_t>& e, std::size_t v) { return e.first < v; });
        if (found != index->ends_.end() && found->first == offset + i)
          return std::min(found->second - offset, t.size());
      }
    }
    return canonical_value_end(t, i);
  }

 private:
  // Shorter strings (identifiers, digests, signatures) are as quick to scan as to look up.
  static constexpr std::size_t kLongString = 128;
  static const CanonicalIndex*& current() {
    thread_local const CanonicalIndex* index = nullptr;
    return index;
  }

  std::string_view text_;
  std::vector<std::pair<std::size_t, std::size_t>> ends_;  // (start, end), by start
};

// The text of the member `key` of the object whose canonical text is `object_text`.
inline std::optional<std::string_view> canonical_member_text(std::string_view object_text,
                                                             std::string_view key) {
  if (object_text.size() < 2 || object_text.front() != '{') return std::nullopt;
  std::size_t i = 1;
  while (i < object_text.size() && object_text[i] == '"') {
    const std::size_t key_end = canonical_value_end(object_text, i);
    const std::string_view name = object_text.substr(i + 1, key_end - i - 2);
    const std::size_t value_start = key_end + 1;  // past ':'
    const std::size_t value_end = CanonicalIndex::value_end(object_text, value_start);
    if (value_end > object_text.size() || value_start >= value_end) return std::nullopt;
    if (name == key) return object_text.substr(value_start, value_end - value_start);
    i = value_end + 1;  // past ','
  }
  return std::nullopt;
}

// The texts of the elements of the array whose canonical text is `array_text`.
inline std::vector<std::string_view> canonical_elements(std::string_view array_text) {
  std::vector<std::string_view> out;
  if (array_text.size() < 2 || array_text.front() != '[') return out;
  for (std::size_t i = 1; i < array_text.size() && array_text[i] != ']';) {
    const std::size_t end = CanonicalIndex::value_end(array_text, i);
    out.push_back(array_text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

}  // namespace terminal_runbook::json_checks
