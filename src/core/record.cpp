#include "core/record.h"

#include <cstdio>

namespace core::record {
namespace {

void append_code_point_escape(std::string& out, std::uint32_t cp) {
  out += "\\u{";
  char buf[8];
  int n = std::snprintf(buf, sizeof buf, "%x", cp);
  out.append(buf, static_cast<std::size_t>(n));
  out += "}";
}

// A string as refusals quote it: between quotation marks, with quotation marks, backslashes and
// control characters escaped so the message stays on one line.
std::string quoted_for_message(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\0':
          out += "\\0";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_code_point_escape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // C1 controls (U+0080 to U+009F, encoded C2 80 to C2 9F) are escaped too.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      if (c1 >= 0x80 && c1 <= 0x9F) {
        append_code_point_escape(out, c1);
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  out += "\"";
  return out;
}

std::string backticked(std::string_view s) {
  std::string out = "`";
  out += s;
  out += "`";
  return out;
}

}  // namespace

std::string describe(const Value& found) {
  using Kind = Value::value_t;
  switch (found.type()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return found.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Kind::number_integer:
      return "integer `" + std::to_string(found.get<std::int64_t>()) + "`";
    case Kind::number_unsigned:
      return "integer `" + std::to_string(found.get<std::uint64_t>()) + "`";
    case Kind::number_float:
      return "floating point `" + core::json::format_float(found.get<double>()) + "`";
    case Kind::string:
      return "string " + quoted_for_message(found.get_ref<const std::string&>());
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
    case Kind::binary:
      return "byte array";
    default:
      return "unit value";
  }
}

std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "nothing";
  if (names.size() == 1) return backticked(names[0]);
  if (names.size() == 2) return backticked(names[0]) + " or " + backticked(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += backticked(names[i]);
  }
  return out;
}

std::string missing_field(std::string_view key) { return "missing field " + backticked(key); }

std::string duplicate_field(std::string_view key) { return "duplicate field " + backticked(key); }

std::string unknown_field(std::string_view key, std::span<const std::string_view> accepted) {
  if (accepted.empty()) return "unknown field " + backticked(key) + ", there are no fields";
  return "unknown field " + backticked(key) + ", expected " + one_of(accepted);
}

std::string unknown_variant(std::string_view value, std::span<const std::string_view> accepted) {
  if (accepted.empty()) return "unknown variant " + backticked(value) + ", there are no variants";
  return "unknown variant " + backticked(value) + ", expected " + one_of(accepted);
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Value& found, std::string_view expected) {
  return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// ---- Value readers ----------------------------------------------------------------------

Result<std::string> as_string(const Value& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get_ref<const std::string&>();
}

Result<bool> as_bool(const Value& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<double> as_f64(const Value& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.get<double>();
}

Result<Value> as_value(const Value& v) { return v; }

Result<std::uint64_t> as_unsigned(const Value& v, std::uint64_t max, std::string_view type) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return fail(invalid_value(v, type));
    return n;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return fail(invalid_value(v, type));
    return static_cast<std::uint64_t>(n);
  }
  return fail(invalid_type(v, type));
}

Result<std::int64_t> as_signed(const Value& v, std::int64_t min, std::int64_t max,
                               std::string_view type) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (max < 0 || n > static_cast<std::uint64_t>(max)) return fail(invalid_value(v, type));
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < min || n > max) return fail(invalid_value(v, type));
    return n;
  }
  return fail(invalid_type(v, type));
}

Result<std::uint64_t> as_u64(const Value& v) {
  return as_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}
Result<std::size_t> as_usize(const Value& v) {
  return as_unsigned(v, std::numeric_limits<std::size_t>::max(), "usize");
}
Result<std::uint32_t> as_u32(const Value& v) {
  return as_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
}
Result<std::uint16_t> as_u16(const Value& v) {
  return as_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16");
}
Result<std::uint8_t> as_u8(const Value& v) {
  return as_unsigned(v, std::numeric_limits<std::uint8_t>::max(), "u8");
}
Result<std::int64_t> as_i64(const Value& v) {
  return as_signed(v, std::numeric_limits<std::int64_t>::min(),
                   std::numeric_limits<std::int64_t>::max(), "i64");
}
Result<std::int32_t> as_i32(const Value& v) {
  return as_signed(v, std::numeric_limits<std::int32_t>::min(),
                   std::numeric_limits<std::int32_t>::max(), "i32");
}

// ---- Reader -----------------------------------------------------------------------------

Reader::Reader(const Value& value, std::string_view expecting,
               std::initializer_list<std::string_view> members, Shape shape)
    : expecting_(expecting), members_(members), shape_(shape) {
  start(value);
}

Reader::Reader(const Value& value, std::string_view expecting,
               std::span<const std::string_view> members, Shape shape)
    : expecting_(expecting), members_(members.begin(), members.end()), shape_(shape) {
  start(value);
}

void Reader::start(const Value& value) {
  asked_.assign(members_.size(), false);
  found_.assign(members_.size(), nullptr);
  position_.assign(members_.size(), kNone);
  if (value.is_object()) {
    object_ = true;
    const auto& members =
        static_cast<const Value::object_t::Container&>(value.get_ref<const Value::object_t&>());
    length_ = members.size();
    for (std::size_t p = 0; p < members.size(); ++p) {
      const std::size_t index = declared_index(members[p].first);
      if (index == kNone) {
        if (shape_.unknown == Unknown::refuse) note(p, unknown_field(members[p].first, members_));
        continue;
      }
      // A parsed object holds each key once; a built one might not, and the first one counts.
      if (found_[index]) {
        note(p, duplicate_field(members[p].first));
        continue;
      }
      found_[index] = &members[p].second;
      position_[index] = p;
    }
    return;
  }
  if (value.is_array() && shape_.forms == Forms::object_or_array) {
    array_ = true;
    length_ = value.size() > shape_.skip ? value.size() - shape_.skip : 0;
    for (std::size_t i = 0; i < members_.size() && i < length_; ++i) {
      found_[i] = &value[shape_.skip + i];
      position_[i] = i;
    }
    if (length_ > members_.size()) note(kNone - 1, invalid_length(length_, shape_.too_long));
    return;
  }
  note(0, invalid_type(value, expecting_));
}

std::size_t Reader::declared_index(std::string_view key) const {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i] == key) return i;
  }
  return kNone;
}

// Refusals of present members rank by their position in the input; missing ones come after
// every present one, in declared order.
std::size_t Reader::rank_of(std::size_t index) const {
  if (position_[index] != kNone) return position_[index];
  return length_ + index;
}

void Reader::note(std::size_t rank, std::string message) {
  if (rank < error_rank_) {
    error_rank_ = rank;
    error_ = std::move(message);
  }
}

const Value* Reader::locate(std::string_view key, Need need, std::size_t& rank) {
  const std::size_t index = declared_index(key);
  QS_CHECK(index != kNone, "member asked for is not declared");
  QS_CHECK(!asked_[index], "member asked for twice");
  asked_[index] = true;
  rank = rank_of(index);
  if (found_[index]) return found_[index];
  if (!object_ && !array_) return nullptr;  // already refused as a whole
  if (object_) {
    if (need == Need::required) note(rank, missing_field(key));
    return nullptr;
  }
  // Positional form: only members with defaults may be left out, at the end.
  if (need != Need::defaulted) {
    std::string expected(expecting_);
    expected += " with " + std::to_string(members_.size()) +
                (members_.size() == 1 ? " element" : " elements");
    note(rank, invalid_length(index, expected));
  }
  return nullptr;
}

void Reader::refuse(std::string_view key, std::string message) {
  const std::size_t index = declared_index(key);
  QS_CHECK(index != kNone, "member refused is not declared");
  note(rank_of(index), std::move(message));
}

Status Reader::finish() {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    QS_CHECK(asked_[i], "a declared member was never read");
  }
  if (error_rank_ != kNone) return fail(error_);
  return {};
}

}  // namespace core::record
