#include "policy/canonical.h"

#include <algorithm>
#include <charconv>

#include "core/sha256.h"

namespace orvex_terminal_policy::canonical {
namespace {

template <class Int>
void append_integer(std::string& out, Int n) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

// Writes a value that passed `check`; false when a string is not UTF-8, which no JSON text
// can carry.
bool write(std::string& out, const Value& value) {
  using Kind = Value::value_t;
  switch (value.type()) {
    case Kind::null:
      out += "null";
      return true;
    case Kind::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case Kind::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return true;
    case Kind::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return true;
    case Kind::string:
      return core::json::append_quoted_strict(out, value.get_ref<const std::string&>());
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!write(out, item)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto* member : sorted_members(value)) {
        if (!first) out.push_back(',');
        first = false;
        if (!core::json::append_quoted_strict(out, member->first)) return false;
        out.push_back(':');
        if (!write(out, member->second)) return false;
      }
      out.push_back('}');
      return true;
    }
    default:
      return false;  // floating point never gets here; binary and discarded are not JSON
  }
}

}  // namespace

bool is_key(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
  });
}

bool is_safe_integer(const Value& value) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxSafeInteger);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    return n >= -kMaxSafeInteger && n <= kMaxSafeInteger;
  }
  return false;
}

std::vector<const Value::object_t::value_type*> sorted_members(const Value& object) {
  const auto& members = object.get_ref<const Value::object_t&>();
  std::vector<const Value::object_t::value_type*> sorted;
  sorted.reserve(members.size());
  for (const auto& member : members) sorted.push_back(&member);
  // std::string compares its bytes as unsigned values, shorter prefix first.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return sorted;
}

bool check(const Value& value, std::size_t depth) {
  using Kind = Value::value_t;
  if (depth > kMaxDepth) return true;
  switch (value.type()) {
    case Kind::null:
    case Kind::boolean:
    case Kind::string:
      return false;
    case Kind::number_integer:
    case Kind::number_unsigned:
    case Kind::number_float:
      return !is_safe_integer(value);
    case Kind::array:
      for (const auto& item : value.get_ref<const Value::array_t&>()) {
        if (check(item, depth + 1)) return true;
      }
      return false;
    case Kind::object:
      for (const auto& [key, item] : value.get_ref<const Value::object_t&>()) {
        if (!is_key(key) || check(item, depth + 1)) return true;
      }
      return false;
    default:
      return true;  // binary and discarded have no JSON form
  }
}

std::optional<std::string> canonical(const Value& value) {
  if (check(value, 0)) return std::nullopt;
  std::string out;
  out.reserve(128);
  if (!write(out, value)) return std::nullopt;
  return out;
}

std::optional<std::string> canonical(std::string_view text) {
  return canonical(Value(std::string(text)));
}

std::optional<std::string> canonical(const std::map<std::string, std::string>& map) {
  Value object = Value::object();
  for (const auto& [key, text] : map) object[key] = text;
  return canonical(object);
}

std::optional<std::string> digest(const Value& value) {
  auto text = canonical(value);
  if (!text) return std::nullopt;
  return core::sha256_hex(*text);
}

std::optional<std::string> digest(std::string_view text) {
  return digest(Value(std::string(text)));
}

std::optional<std::string> digest(const std::map<std::string, std::string>& map) {
  auto text = canonical(map);
  if (!text) return std::nullopt;
  return core::sha256_hex(*text);
}

bool is_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace orvex_terminal_policy::canonical
