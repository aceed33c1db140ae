// Small exact-value tests over service records, shared by the runbook checks: members read as
// null when absent, texts and booleans compared by kind, integers never floating point.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "identity/terminal_identity.h"
#include "policy/canonical.h"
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

// The canonical text of one member's value, cut from `object_text`, the canonical text of
// `object`: that text is '{', the members '"key":value' in sorted key order joined by ',', and
// '}', so the member's place follows from the lengths of the other members' values. For records
// whose keys are known plain names, where the member cut out is the large one: nothing is
// written twice. Nothing when the key is absent or the texts disagree.
inline std::optional<std::string_view> canonical_member_text(std::string_view object_text,
                                                             const Value& object,
                                                             std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  std::size_t before = 1, after = 1;
  bool seen = false;
  for (const auto* m : orvex_terminal_policy::canonical::sorted_members(object)) {
    if (m->first == key) {
      seen = true;
      before += m->first.size() + 3;  // '"key":'
      continue;
    }
    const auto text = terminal_identity::canonical_limited(m->second, object_text.size());
    if (!text) return std::nullopt;
    (seen ? after : before) += text->size() + m->first.size() + 4;  // '"key":' value ','
  }
  if (!seen || before + after > object_text.size()) return std::nullopt;
  return object_text.substr(before, object_text.size() - before - after);
}

}  // namespace terminal_runbook::json_checks
