#include "identity/terminal_identity.h"

#include <charconv>

#include "core/sha256.h"
#include "policy/canonical.h"

namespace terminal_identity {
namespace canonical = orvex_terminal_policy::canonical;
using core::json::Value;

core::Result<std::string> canonical_limited(const Value& value, std::size_t bound) {
  if (bound == 0 || bound > kCanonicalBoundMax)
    return core::fail(std::string(kCanonicalBoundInvalid));
  std::string out;
  out.reserve(128);
  QS_TRY(canonical_inner(value, 0, out));
  if (out.size() > bound) return core::fail(std::string(kCanonicalTooLong));
  return out;
}

core::Status canonical_inner(const Value& value, std::size_t depth, std::string& out) {
  using Kind = Value::value_t;
  if (depth > canonical::kMaxDepth) return core::fail(std::string(kCanonicalDepth));
  switch (value.type()) {
    case Kind::number_integer:
    case Kind::number_unsigned:
    case Kind::number_float: {
      if (!canonical::is_safe_integer(value)) return core::fail(std::string(kCanonicalNumber));
      char buf[24];
      const auto end = value.is_number_unsigned()
                           ? std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>()).ptr
                           : std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>()).ptr;
      out.append(buf, end);
      return {};
    }
    case Kind::null:
      out += "null";
      return {};
    case Kind::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case Kind::string:
      // A string that is not UTF-8 has no JSON text.
      if (!core::json::append_quoted_strict(out, value.get_ref<const std::string&>())) {
        return core::fail(std::string(kCanonicalValue));
      }
      return {};
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        QS_TRY(canonical_inner(item, depth + 1, out));
      }
      out.push_back(']');
      return {};
    }
    case Kind::object: {
      const auto members = canonical::sorted_members(value);
      // Every key is judged before any member value is written.
      for (const auto* member : members) {
        const std::string& key = member->first;
        if (key.empty() || key.size() > kCanonicalKeyMax || !canonical::is_key(key)) {
          return core::fail(std::string(kCanonicalKey));
        }
      }
      out.push_back('{');
      bool first = true;
      for (const auto* member : members) {
        if (!first) out.push_back(',');
        first = false;
        core::json::append_quoted(out, member->first);
        out.push_back(':');
        QS_TRY(canonical_inner(member->second, depth + 1, out));
      }
      out.push_back('}');
      return {};
    }
    default:
      return core::fail(std::string(kCanonicalValue));  // binary, discarded
  }
}

std::string hash(std::string_view bytes) { return core::sha256_hex(bytes); }

}  // namespace terminal_identity
