#include "core/json.h"
#include "core/json_zeroing.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include "core/json_records.h"
#include "core/utf8.h"

namespace core::json {
namespace {

// The reader recurses once per nesting level; this keeps its stack use small on any thread.
constexpr std::size_t kNestingCeiling = 4096;
// Objects at least this large get a hash index for the duplicate check.
constexpr std::size_t kIndexedObjectSize = 16;

template <bool kStrict, class Out>
bool quote(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  std::size_t run = 0;  // start of the bytes copied unchanged
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = utf8::sequence_length(s, i);
      if (len != 0) {
        i += len;
        continue;
      }
      if constexpr (kStrict) return false;
      out.append(s.data() + run, i - run);
      out.append("\xEF\xBF\xBD");
      run = ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
  return true;
}

template <class Int>
void append_integer(std::string& out, Int n) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options) : text_(text), options_(options) {}

  std::expected<Value, ParseError> run() {
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (text_.starts_with(kBom)) {
      if (options_.bom == Bom::refuse) return error("byte order mark not allowed", 0);
      pos_ = kBom.size();
    }
    Value value;
    if (!parse_value(value)) return std::unexpected(std::move(*error_));
    skip_space();
    if (pos_ != text_.size()) return error("trailing characters", pos_);
    return value;
  }

 private:
  std::unexpected<ParseError> error(std::string reason, std::size_t at) {
    fail(std::move(reason), at);
    return std::unexpected(std::move(*error_));
  }

  bool fail(std::string reason, std::size_t at) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    // At the end of the text the column counts the bytes read on the line; elsewhere it names
    // the offending byte.
    const std::size_t column = at - line_start + (at < text_.size() ? 1 : 0);
    error_ = ParseError{std::move(reason), at, line, column};
    return false;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool parse_value(Value& out) {
    skip_space();
    if (at_end()) return fail("EOF while parsing a value", pos_);
    switch (peek()) {
      case 'n':
        return literal("null", Value(nullptr), out);
      case 't':
        return literal("true", Value(true), out);
      case 'f':
        return literal("false", Value(false), out);
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case '[':
        return parse_array(out);
      case '{':
        return parse_object(out);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number(out);
        return fail("expected value", pos_);
    }
  }

  bool literal(std::string_view word, Value value, Value& out) {
    if (text_.substr(pos_, word.size()) != word) {
      // Report the first byte that differs, or the end of the text.
      std::size_t i = 0;
      while (pos_ + i < text_.size() && i < word.size() && text_[pos_ + i] == word[i]) ++i;
      if (pos_ + i >= text_.size()) return fail("EOF while parsing a value", text_.size());
      return fail("expected value", pos_ + i);
    }
    pos_ += word.size();
    out = std::move(value);
    return true;
  }

  bool enter(std::size_t at) {
    if (++nesting_ > options_.max_nesting) return fail("recursion limit exceeded", at);
    return true;
  }

  bool parse_array(Value& out) {
    if (!enter(pos_)) return false;
    ++pos_;
    out = Value::array();
    auto& items = out.get_ref<Value::array_t&>();
    skip_space();
    if (at_end()) return fail("EOF while parsing a list", pos_);
    if (peek() == ']') {
      ++pos_;
      --nesting_;
      return true;
    }
    for (;;) {
      Value item;
      if (!parse_value(item)) return false;
      items.push_back(std::move(item));
      skip_space();
      if (at_end()) return fail("EOF while parsing a list", pos_);
      if (peek() == ']') {
        ++pos_;
        --nesting_;
        return true;
      }
      if (peek() != ',') return fail("expected `,` or `]`", pos_);
      ++pos_;
      skip_space();
      if (!at_end() && peek() == ']') return fail("trailing comma", pos_);
    }
  }

  bool parse_object(Value& out) {
    if (!enter(pos_)) return false;
    ++pos_;
    out = Value::object();
    // The object's own lookups search linearly by key; the parser indexes by position and keeps
    // its own key index, so it works on the underlying vector.
    auto& members = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
    // Built once the object is large enough that a linear duplicate search would cost.
    std::unordered_map<std::string, std::size_t> index;
    skip_space();
    if (at_end()) return fail("EOF while parsing an object", pos_);
    if (peek() == '}') {
      ++pos_;
      --nesting_;
      return true;
    }
    for (;;) {
      skip_space();
      if (at_end()) return fail("EOF while parsing an object", pos_);
      if (peek() != '"') return fail("key must be a string", pos_);
      const std::size_t key_at = pos_;
      std::string key;
      if (!parse_string(key)) return false;
      skip_space();
      if (at_end()) return fail("EOF while parsing an object", pos_);
      if (peek() != ':') return fail("expected `:`", pos_);
      ++pos_;

      std::optional<std::size_t> existing;
      if (index.empty() && members.size() < kIndexedObjectSize) {
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (members[i].first == key) {
            existing = i;
            break;
          }
        }
      } else {
        if (index.empty()) {
          for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
        }
        if (auto it = index.find(key); it != index.end()) existing = it->second;
      }
      if (existing && options_.duplicates == DuplicateKeys::refuse) {
        return fail("duplicate field `" + key + "`", key_at);
      }

      Value value;
      if (!parse_value(value)) return false;
      if (existing) {
        members[*existing].second = std::move(value);
      } else {
        if (!index.empty()) index.emplace(key, members.size());
        members.emplace_back(std::move(key), std::move(value));
      }

      skip_space();
      if (at_end()) return fail("EOF while parsing an object", pos_);
      if (peek() == '}') {
        ++pos_;
        --nesting_;
        return true;
      }
      if (peek() != ',') return fail("expected `,` or `}`", pos_);
      ++pos_;
      skip_space();
      if (!at_end() && peek() == '}') return fail("trailing comma", pos_);
    }
  }

  bool parse_string(std::string& out) {
    ++pos_;  // opening quotation mark
    std::size_t run = pos_;
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string", pos_);
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        out.append(text_.data() + run, pos_ - run);
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      }
      if (c >= 0x80) {
        const std::size_t len = utf8::sequence_length(text_, pos_);
        if (len == 0) return fail("invalid UTF-8", pos_);
        pos_ += len;
        continue;
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      out.append(text_.data() + run, pos_ - run);
      const std::size_t escape_at = pos_;
      ++pos_;
      if (at_end()) return fail("EOF while parsing a string", pos_);
      const auto* base = reinterpret_cast<const std::uint8_t*>(text_.data());
      const std::uint8_t* p = base + pos_;
      const EscapeError escape = read_escape(p, base + text_.size(), out);
      pos_ = static_cast<std::size_t>(p - base);
      switch (escape) {
        case EscapeError::none:
          break;
        case EscapeError::eof:
          return fail("EOF while parsing a string", pos_);
        case EscapeError::bad_hex:
          return fail("invalid escape", pos_);
        case EscapeError::lone_trailing:
          return fail("lone trailing surrogate in hex escape", escape_at);
        case EscapeError::lone_leading:
          return fail("lone leading surrogate in hex escape", escape_at);
        case EscapeError::unknown:
          return fail("invalid escape", escape_at);
      }
      run = pos_;
    }
  }

  bool digits(std::size_t& count) {
    const std::size_t start = pos_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    count = pos_ - start;
    return count > 0;
  }

  bool parse_number(Value& out) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) return fail("EOF while parsing a value", pos_);
    std::size_t count = 0;
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && peek() >= '0' && peek() <= '9') return fail("invalid number", pos_);
    } else if (!digits(count)) {
      return fail("invalid number", pos_);
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      ++pos_;
      integral = false;
      if (!digits(count))
        return fail(at_end() ? "EOF while parsing a value" : "invalid number", pos_);
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      integral = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits(count))
        return fail(at_end() ? "EOF while parsing a value" : "invalid number", pos_);
    }
    const std::string_view token = text_.substr(start, pos_ - start);

    if (integral) {
      const std::string_view magnitude = negative ? token.substr(1) : token;
      std::uint64_t n = 0;
      const auto [end, ec] =
          std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), n);
      if (ec == std::errc{} && end == magnitude.data() + magnitude.size()) {
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (!negative) {
          out = Value(n);
          return true;
        }
        if (n != 0 && n < kMinMagnitude) {
          out = Value(-static_cast<std::int64_t>(n));
          return true;
        }
        if (n == kMinMagnitude) {
          out = Value(std::numeric_limits<std::int64_t>::min());
          return true;
        }
        // -0 falls through: minus zero only exists as floating point.
      }
    }
    double d = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
    if (ec == std::errc::result_out_of_range) {
      if (overflows(token)) return fail("number out of range", start);
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{} || end != token.data() + token.size()) {
      return fail("invalid number", start);
    }
    out = Value(d);
    return true;
  }

  // Whether an out-of-range number is too large (rather than too small) for a double: the
  // decimal exponent of its leading digit decides.
  static bool overflows(std::string_view token) {
    std::size_t i = token[0] == '-' ? 1 : 0;
    std::int64_t magnitude = 0;  // digits before the point, or minus the zeros after it
    bool seen_digit = false;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
      if (token[i] != '0' || seen_digit) {
        seen_digit = true;
        ++magnitude;
      }
    }
    if (i < token.size() && token[i] == '.') {
      for (++i; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
        if (!seen_digit && token[i] == '0') --magnitude;
        if (token[i] != '0') seen_digit = true;
      }
    }
    std::int64_t exponent = 0;
    if (i < token.size()) {  // 'e' or 'E'
      ++i;
      bool negative_exponent = false;
      if (token[i] == '+' || token[i] == '-') negative_exponent = token[i++] == '-';
      for (; i < token.size(); ++i) {
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[i] - '0');
      }
      if (negative_exponent) exponent = -exponent;
    }
    return magnitude + exponent > 0;
  }

  std::string_view text_;
  const ParseOptions& options_;
  std::size_t pos_ = 0;
  std::size_t nesting_ = 0;
  std::optional<ParseError> error_;
};

}  // namespace

std::string ParseError::text() const {
  return reason + " at line " + std::to_string(line) + " column " + std::to_string(column) +
         " (byte " + std::to_string(offset) + ")";
}

std::expected<Value, ParseError> parse_located(std::string_view text, const ParseOptions& options) {
  QS_CHECK(options.max_nesting <= kNestingCeiling, "nesting limit above the reader's ceiling");
  return Parser(text, options).run();
}

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  auto parsed = parse_located(text, options);
  if (!parsed) return fail(parsed.error().text());
  return std::move(*parsed);
}

bool is_integer(const Value& value) {
  return value.is_number_integer();  // true for the signed and the unsigned kind
}

bool equal(const Value& a, const Value& b) {
  using Kind = Value::value_t;
  if (is_integer(a) && is_integer(b)) {
    const bool a_unsigned = a.type() == Kind::number_unsigned;
    const bool b_unsigned = b.type() == Kind::number_unsigned;
    if (a_unsigned == b_unsigned) {
      return a_unsigned ? a.get<std::uint64_t>() == b.get<std::uint64_t>()
                        : a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    const std::int64_t s = a_unsigned ? b.get<std::int64_t>() : a.get<std::int64_t>();
    const std::uint64_t u = a_unsigned ? a.get<std::uint64_t>() : b.get<std::uint64_t>();
    return s >= 0 && static_cast<std::uint64_t>(s) == u;
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return a.get<bool>() == b.get<bool>();
    case Kind::number_float:
      return a.get<double>() == b.get<double>();
    case Kind::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Kind::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Kind::object: {
      const auto& am = a.get_ref<const Value::object_t&>();
      const auto& bm = b.get_ref<const Value::object_t&>();
      if (am.size() != bm.size()) return false;
      if (bm.size() < kIndexedObjectSize) {
        for (const auto& [key, value] : am) {
          const Value* other = nullptr;
          for (const auto& [bkey, bvalue] : bm) {
            if (bkey == key) {
              other = &bvalue;
              break;
            }
          }
          if (!other || !equal(value, *other)) return false;
        }
        return true;
      }
      std::unordered_map<std::string_view, const Value*> index;
      index.reserve(bm.size());
      for (const auto& [key, value] : bm) index.emplace(key, &value);
      for (const auto& [key, value] : am) {
        const auto it = index.find(key);
        if (it == index.end() || !equal(value, *it->second)) return false;
      }
      return true;
    }
    case Kind::binary:
      return a == b;
    default:
      return false;
  }
}

const Value& member(const Value& value, std::string_view key) {
  static const Value kNull;
  if (!value.is_object()) return kNull;
  for (const auto& [name, item] : value.get_ref<const Value::object_t&>()) {
    if (name == key) return item;
  }
  return kNull;
}

void append_quoted(std::string& out, std::string_view text) { quote<false>(out, text); }

bool append_quoted_strict(std::string& out, std::string_view text) {
  return quote<true>(out, text);
}

bool append_quoted_strict(SecretString& out, std::string_view text) {
  return quote<true>(out, text);
}

std::string format_float(double number) {
  if (number != number) return "NaN";
  if (number == std::numeric_limits<double>::infinity()) return "inf";
  if (number == -std::numeric_limits<double>::infinity()) return "-inf";
  // Shortest round-trip digits in scientific form: "d[.ddd]e±x".
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific).ptr;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits(sci.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the point
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(exponent);
  }
  return out;
}

void write_to(std::string& out, const Value& value) {
  using Kind = Value::value_t;
  switch (value.type()) {
    case Kind::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Kind::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case Kind::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case Kind::number_float: {
      const double d = value.get<double>();
      out += d - d == 0 ? format_float(d) : "null";
      return;
    }
    case Kind::string:
      append_quoted(out, value.get_ref<const std::string&>());
      return;
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_to(out, item);
      }
      out.push_back(']');
      return;
    }
    case Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Value::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_quoted(out, key);
        out.push_back(':');
        write_to(out, item);
      }
      out.push_back('}');
      return;
    }
    default:
      out += "null";
      return;  // null, and the non-JSON binary and discarded kinds
  }
}

std::string write(const Value& value) {
  std::string out;
  write_to(out, value);
  return out;
}

}  // namespace core::json
