// Cedar extension types and functions: decimal, ipaddr, datetime and duration.
//
// Each constructor parses its text exactly as the language defines it and reports the same
// message for each kind of malformed input; arithmetic on them is checked 64-bit arithmetic.
#include <array>
#include <charconv>
#include <cstring>

#include "policy/cedar_internal.h"

namespace orvex_terminal_policy::cedar::detail {

namespace {

constexpr std::array<FnInfo, 22> kFns = {{
    {"decimal", 1, false},      {"ip", 1, false},
    {"datetime", 1, false},     {"duration", 1, false},
    {"lessThan", 2, true},      {"lessThanOrEqual", 2, true},
    {"greaterThan", 2, true},   {"greaterThanOrEqual", 2, true},
    {"isIpv4", 1, true},        {"isIpv6", 1, true},
    {"isLoopback", 1, true},    {"isMulticast", 1, true},
    {"isInRange", 2, true},     {"offset", 2, true},
    {"durationSince", 2, true}, {"toDate", 1, true},
    {"toTime", 1, true},        {"toDays", 1, true},
    {"toHours", 1, true},       {"toMinutes", 1, true},
    {"toSeconds", 1, true},     {"toMilliseconds", 1, true},
}};

constexpr std::int64_t kDayMs = 86'400'000;

ExtResult ok(Value v) {
  ExtResult r;
  r.ok = true;
  r.value = v;
  return r;
}

ExtResult error(std::string message) {
  ExtResult r;
  r.error = std::move(message);
  return r;
}

ExtResult fn_error(std::string_view fn, const std::string& message) {
  return error("error while evaluating `" + std::string(fn) + "` extension function: " + message);
}

ExtResult type_error(const char* expected, const Value& got) {
  return error(std::string("type error: expected ") + expected + ", got " + type_name(got));
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Parses optional '-' and ASCII digits into an i64; false on any other character or overflow.
bool parse_i64(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  bool neg = s[0] == '-';
  std::size_t i = neg ? 1 : 0;
  if (i >= s.size()) return false;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!ascii_digit(s[i])) return false;
    int d = s[i] - '0';
    if (__builtin_mul_overflow(v, 10, &v)) return false;
    if (neg ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v)) return false;
  }
  out = v;
  return true;
}

// ---- decimal ----

// Shape: -?\d+\.\d+ where \d is any Unicode decimal digit.
bool decimal_shape(std::string_view s, std::size_t& dot) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  auto digits = [&](std::size_t& at) {
    std::size_t start = at;
    while (at < s.size()) {
      std::size_t j = at;
      if (!is_unicode_digit(next_char(s, j))) break;
      at = j;
    }
    return at > start;
  };
  if (!digits(i)) return false;
  if (i >= s.size() || s[i] != '.') return false;
  dot = i++;
  if (!digits(i)) return false;
  return i == s.size();
}

ExtResult make_decimal(std::string_view s) {
  const std::string quoted = "`" + std::string(s) + "`";
  std::size_t dot = 0;
  if (!decimal_shape(s, dot))
    return fn_error("decimal", quoted + " is not a well-formed decimal value");
  const std::string overflow = "overflow when converting to decimal";
  std::int64_t whole;
  if (!parse_i64(s.substr(0, dot), whole)) return fn_error("decimal", overflow);
  std::int64_t v;
  if (__builtin_mul_overflow(whole, 10000, &v)) return fn_error("decimal", overflow);
  std::string_view frac = s.substr(dot + 1);
  if (frac.size() > 4) return fn_error("decimal", "too many digits after the decimal in " + quoted);
  std::int64_t f;
  if (!parse_i64(frac, f)) return fn_error("decimal", overflow);
  for (std::size_t k = frac.size(); k < 4; ++k) f *= 10;
  bool neg = s[0] == '-';
  if (neg ? __builtin_sub_overflow(v, f, &v) : __builtin_add_overflow(v, f, &v))
    return fn_error("decimal", overflow);
  return ok(Value::integer(Type::Decimal, v));
}

// ---- ipaddr ----

struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i == s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
};

int digit_value(char c, int radix) {
  int d = -1;
  if (c >= '0' && c <= '9')
    d = c - '0';
  else if (c >= 'a' && c <= 'f')
    d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    d = c - 'A' + 10;
  return d < radix ? d : -1;
}

// Reads an unsigned number of at most `max_digits` digits not above `max`; rewinds on failure.
bool read_number(Cursor& c, int radix, int max_digits, bool allow_zero_prefix, unsigned max,
                 unsigned& out) {
  std::size_t start = c.i;
  unsigned v = 0;
  int count = 0;
  bool leading_zero = c.i < c.s.size() && c.s[c.i] == '0';
  while (c.i < c.s.size()) {
    int d = digit_value(c.s[c.i], radix);
    if (d < 0) break;
    v = v * radix + d;
    ++count;
    ++c.i;
    if (v > max || count > max_digits) {
      c.i = start;
      return false;
    }
  }
  if (count == 0 || (!allow_zero_prefix && leading_zero && count > 1)) {
    c.i = start;
    return false;
  }
  out = v;
  return true;
}

bool read_ipv4(Cursor& c, std::uint8_t out[4]) {
  std::size_t start = c.i;
  for (int k = 0; k < 4; ++k) {
    if (k > 0 && !c.eat('.')) {
      c.i = start;
      return false;
    }
    unsigned v;
    if (!read_number(c, 10, 3, false, 255, v)) {
      c.i = start;
      return false;
    }
    out[k] = static_cast<std::uint8_t>(v);
  }
  return true;
}

// Reads up to `limit` colon-separated hex groups; returns how many.
int read_groups(Cursor& c, std::uint16_t* groups, int limit) {
  for (int k = 0; k < limit; ++k) {
    std::size_t start = c.i;
    if (k > 0 && !c.eat(':')) return k;
    unsigned v;
    if (!read_number(c, 16, 4, true, 0xFFFF, v)) {
      c.i = start;
      return k;
    }
    groups[k] = static_cast<std::uint16_t>(v);
  }
  return limit;
}

bool read_ipv6(Cursor& c, std::uint8_t out[16]) {
  std::uint16_t head[8] = {}, tail[8] = {};
  int h = read_groups(c, head, 8);
  std::uint16_t all[8] = {};
  if (h == 8) {
    std::memcpy(all, head, sizeof all);
  } else {
    if (!c.eat(':') || !c.eat(':')) return false;
    int t = read_groups(c, tail, 7 - h);
    for (int k = 0; k < h; ++k) all[k] = head[k];
    for (int k = 0; k < t; ++k) all[8 - t + k] = tail[k];
  }
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<std::uint8_t>(all[k] >> 8);
    out[2 * k + 1] = static_cast<std::uint8_t>(all[k] & 0xFF);
  }
  return true;
}

bool parse_address(std::string_view s, IpAddr& ip) {
  std::uint8_t v4[4];
  Cursor c{s};
  if (read_ipv4(c, v4)) {
    if (!c.done()) return false;
    ip.v6 = false;
    std::memset(ip.bytes, 0, 16);
    std::memcpy(ip.bytes, v4, 4);
    return true;
  }
  c.i = 0;
  if (!read_ipv6(c, ip.bytes) || !c.done()) return false;
  ip.v6 = true;
  return true;
}

ExtResult make_ip(Arena& arena, std::string_view s) {
  // Longest form: eight full groups and a three-digit prefix.
  if (s.size() > 43)
    return fn_error("ipaddr", "error parsing IP address from string `" + std::string(s) +
                                  "`: string length is too large");
  std::size_t colons = 0, dots = 0;
  for (char ch : s) {
    colons += ch == ':';
    dots += ch == '.';
  }
  if (colons >= 2 && dots >= 2)
    return fn_error("ipaddr",
                    "error parsing IP address from string: We do not accept IPv4 embedded in IPv6 "
                    "(e.g., ::ffff:127.0.0.1). Found: `" +
                        std::string(s) + "`");
  IpAddr ip;
  std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) {
    if (!parse_address(s, ip)) return fn_error("ipaddr", "invalid IP address: " + std::string(s));
    ip.prefix = ip.v6 ? 128 : 32;
  } else {
    std::string_view addr = s.substr(0, slash);
    std::string_view pre = s.substr(slash + 1);
    if (!parse_address(addr, ip))
      return fn_error("ipaddr", "error parsing IP address from the string `" + std::string(addr) +
                                    "`: invalid IP address syntax");
    const unsigned limit = ip.v6 ? 128 : 32;
    if (pre.size() > (ip.v6 ? 3u : 2u))
      return fn_error("ipaddr", "error parsing prefix: string length " +
                                    std::to_string(pre.size()) + " is too large");
    for (char ch : pre)
      if (!ascii_digit(ch))
        return fn_error("ipaddr",
                        "error parsing prefix `" + std::string(pre) + "`: encountered non-digit");
    if (pre.size() > 1 && pre[0] == '0')
      return fn_error("ipaddr", "error parsing prefix `" + std::string(pre) + "`: leading zero(s)");
    if (pre.empty())
      return fn_error("ipaddr",
                      "error parsing prefix from the string ``: cannot parse integer from empty "
                      "string");
    unsigned v = 0;
    for (char ch : pre) v = v * 10 + static_cast<unsigned>(ch - '0');
    if (v > 255)
      return fn_error("ipaddr", "error parsing prefix from the string `" + std::string(pre) +
                                    "`: number too large to fit in target type");
    if (v > limit)
      return fn_error("ipaddr", "error parsing prefix: " + std::to_string(v) +
                                    " is larger than the limit " + std::to_string(limit));
    ip.prefix = static_cast<std::uint8_t>(v);
  }
  Value out;
  out.type = Type::Ip;
  out.ip = arena.make<IpAddr>(ip);
  return ok(out);
}

// Whether the range of `a` lies inside the range of `b` (same family only).
bool in_range(const IpAddr& a, const IpAddr& b) {
  if (a.v6 != b.v6 || a.prefix < b.prefix) return false;
  int bits = b.prefix;
  for (int k = 0; k < 16 && bits > 0; ++k, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((a.bytes[k] & mask) != (b.bytes[k] & mask)) return false;
  }
  return true;
}

IpAddr range(bool v6, std::initializer_list<std::uint8_t> lead, std::uint8_t prefix) {
  IpAddr r;
  r.v6 = v6;
  r.prefix = prefix;
  int k = 0;
  for (auto b : lead) r.bytes[k++] = b;
  return r;
}

// ---- datetime and duration ----

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

bool digits_at(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
  if (at + n > s.size()) return false;
  unsigned v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (!ascii_digit(s[at + k])) return false;
    v = v * 10 + static_cast<unsigned>(s[at + k] - '0');
  }
  out = v;
  return true;
}

ExtResult make_datetime(std::string_view s) {
  auto err = [](const std::string& m) { return fn_error("datetime", m); };
  unsigned y, mo, d;
  if (!digits_at(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits_at(s, 5, 2, mo) ||
      s[7] != '-' || !digits_at(s, 8, 2, d))
    return err("invalid date pattern");
  unsigned hh = 0, mi = 0, ss = 0, ms = 0, oh = 0, om = 0;
  bool minus = false;
  if (s.size() > 10) {
    if (s[10] != 'T' || !digits_at(s, 11, 2, hh) || s.size() < 19 || s[13] != ':' ||
        !digits_at(s, 14, 2, mi) || s[16] != ':' || !digits_at(s, 17, 2, ss))
      return err("invalid hour/minute/second pattern");
    // Then "Z" or a ±hhmm offset, optionally after ".SSS" milliseconds.
    const std::string bad_tail = "invalid millisecond and/or offset pattern";
    std::string_view rest = s.substr(19);
    if (rest.starts_with('.')) {
      if (!digits_at(rest, 1, 3, ms)) return err(bad_tail);
      rest.remove_prefix(4);
    }
    if (rest.size() == 5 && (rest[0] == '+' || rest[0] == '-') && digits_at(rest, 1, 2, oh) &&
        digits_at(rest, 3, 2, om)) {
      minus = rest[0] == '-';
    } else if (rest != "Z") {
      return err(bad_tail);
    }
  }
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo))
    return err("invalid date: " + std::string(s.substr(0, 10)));
  if (hh > 23 || mi > 59 || ss > 59)
    return err("invalid hour/minute/second: " + std::string(s.substr(11, 8)));
  if (oh > 23 || om > 59)
    return err("invalid offset range: " + std::to_string(oh) + std::to_string(om));
  std::int64_t v = days_from_civil(y, mo, d) * kDayMs +
                   (static_cast<std::int64_t>(hh) * 3600 + mi * 60 + ss) * 1000 + ms;
  std::int64_t off = (static_cast<std::int64_t>(oh) * 3600 + om * 60) * 1000;
  v += minus ? off : -off;
  return ok(Value::integer(Type::Datetime, v));
}

ExtResult make_duration(std::string_view s) {
  auto pattern = [] { return fn_error("duration", "invalid duration pattern"); };
  auto overflow = [] { return fn_error("duration", "Duration overflows internal representation"); };
  std::size_t i = 0;
  const bool neg = !s.empty() && s[0] == '-';
  if (neg) ++i;
  struct Unit {
    std::string_view suffix;
    std::int64_t ms;
  };
  static constexpr Unit kUnits[] = {
      {"d", kDayMs}, {"h", 3'600'000}, {"m", 60'000}, {"s", 1'000}, {"ms", 1}};
  std::int64_t total = 0;
  bool any = false;
  bool big = false;
  for (const Unit& u : kUnits) {
    std::size_t j = i;
    while (j < s.size() && ascii_digit(s[j])) ++j;
    if (j == i) continue;
    std::string_view digits = s.substr(i, j - i);
    std::string_view after = s.substr(j);
    if (!after.starts_with(u.suffix)) continue;
    if (u.suffix == "m" && after.starts_with("ms")) continue;
    i = j + u.suffix.size();
    any = true;
    std::string signed_digits = (neg ? "-" : "") + std::string(digits);
    std::int64_t n, part;
    if (!parse_i64(signed_digits, n) || __builtin_mul_overflow(n, u.ms, &part) ||
        __builtin_add_overflow(total, part, &total))
      big = true;
  }
  if (!any || i != s.size()) return pattern();
  if (big) return overflow();
  return ok(Value::integer(Type::Duration, total));
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

const FnInfo& fn_info(Fn fn) { return kFns[static_cast<std::size_t>(fn)]; }

std::optional<Fn> fn_by_name(std::string_view name) {
  for (std::size_t k = 0; k < kFns.size(); ++k)
    if (kFns[k].name == name) return static_cast<Fn>(k);
  return std::nullopt;
}

std::string duration_display(std::int64_t ms) { return std::to_string(ms) + "ms"; }

std::string datetime_display(std::int64_t ms) {
  return "(datetime(\"1970-01-01\")).offset(duration(\"" + duration_display(ms) + "\"))";
}

ExtResult call_extension(Arena& arena, Fn fn, std::span<const Value> args) {
  const FnInfo& info = fn_info(fn);
  if (static_cast<int>(args.size()) != info.arity)
    return error("wrong number of arguments provided to extension function `" +
                 std::string(info.name) + "`: expected " + std::to_string(info.arity) + ", got " +
                 std::to_string(args.size()));
  auto want = [&](std::size_t k, Type t, const char* name, ExtResult& bad) {
    if (args[k].type == t) return true;
    bad = type_error(name, args[k]);
    return false;
  };
  ExtResult bad;
  switch (fn) {
    case Fn::Decimal:
    case Fn::Ip:
    case Fn::Datetime:
    case Fn::Duration: {
      if (!want(0, Type::String, "string", bad)) return bad;
      std::string_view s = args[0].str();
      if (fn == Fn::Decimal) return make_decimal(s);
      if (fn == Fn::Ip) return make_ip(arena, s);
      if (fn == Fn::Datetime) return make_datetime(s);
      return make_duration(s);
    }
    case Fn::LessThan:
    case Fn::LessThanOrEqual:
    case Fn::GreaterThan:
    case Fn::GreaterThanOrEqual: {
      if (!want(0, Type::Decimal, "decimal", bad) || !want(1, Type::Decimal, "decimal", bad))
        return bad;
      std::int64_t a = args[0].n, b = args[1].n;
      bool r = fn == Fn::LessThan          ? a < b
               : fn == Fn::LessThanOrEqual ? a <= b
               : fn == Fn::GreaterThan     ? a > b
                                           : a >= b;
      return ok(Value::boolean(r));
    }
    case Fn::IsIpv4:
    case Fn::IsIpv6:
    case Fn::IsLoopback:
    case Fn::IsMulticast: {
      if (!want(0, Type::Ip, "ipaddr", bad)) return bad;
      const IpAddr& a = *args[0].ip;
      bool r;
      if (fn == Fn::IsIpv4)
        r = !a.v6;
      else if (fn == Fn::IsIpv6)
        r = a.v6;
      else if (fn == Fn::IsLoopback)
        r = a.v6 ? in_range(a, range(true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128))
                 : in_range(a, range(false, {127}, 8));
      else
        r = a.v6 ? in_range(a, range(true, {0xFF}, 8)) : in_range(a, range(false, {224}, 4));
      return ok(Value::boolean(r));
    }
    case Fn::IsInRange: {
      if (!want(0, Type::Ip, "ipaddr", bad) || !want(1, Type::Ip, "ipaddr", bad)) return bad;
      return ok(Value::boolean(in_range(*args[0].ip, *args[1].ip)));
    }
    case Fn::Offset: {
      if (!want(0, Type::Datetime, "datetime", bad) || !want(1, Type::Duration, "duration", bad))
        return bad;
      std::int64_t r;
      if (__builtin_add_overflow(args[0].n, args[1].n, &r))
        return fn_error("offset",
                        "overflows when adding an offset: " + datetime_display(args[0].n) + "+(" +
                            duration_display(args[1].n) + ")");
      return ok(Value::integer(Type::Datetime, r));
    }
    case Fn::DurationSince: {
      if (!want(0, Type::Datetime, "datetime", bad) || !want(1, Type::Datetime, "datetime", bad))
        return bad;
      std::int64_t r;
      if (__builtin_sub_overflow(args[0].n, args[1].n, &r))
        return fn_error("durationSince", "overflows when computing the duration between " +
                                             datetime_display(args[0].n) + " and " +
                                             datetime_display(args[1].n));
      return ok(Value::integer(Type::Duration, r));
    }
    case Fn::ToDate: {
      if (!want(0, Type::Datetime, "datetime", bad)) return bad;
      std::int64_t days = floor_div(args[0].n, kDayMs), r;
      if (__builtin_mul_overflow(days, kDayMs, &r))
        return fn_error("toDate",
                        "overflows when computing the date of " + datetime_display(args[0].n));
      return ok(Value::integer(Type::Datetime, r));
    }
    case Fn::ToTime: {
      if (!want(0, Type::Datetime, "datetime", bad)) return bad;
      std::int64_t r = args[0].n % kDayMs;
      if (r < 0) r += kDayMs;
      return ok(Value::integer(Type::Duration, r));
    }
    case Fn::ToDays:
    case Fn::ToHours:
    case Fn::ToMinutes:
    case Fn::ToSeconds:
    case Fn::ToMilliseconds: {
      if (!want(0, Type::Duration, "duration", bad)) return bad;
      static constexpr std::int64_t kDiv[] = {kDayMs, 3'600'000, 60'000, 1'000, 1};
      std::int64_t div = kDiv[static_cast<int>(fn) - static_cast<int>(Fn::ToDays)];
      return ok(Value::integer(Type::Long, args[0].n / div));
    }
  }
  return error("unknown extension function");
}

}  // namespace orvex_terminal_policy::cedar::detail
