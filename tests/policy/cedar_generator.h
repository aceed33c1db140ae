// Seeded generator of Cedar policy sets and request contexts for differential testing.
//
// It writes policy text directly, mostly well-typed expressions over contexts shaped like the
// boundary's facts (strings, numbers, booleans, sets of strings, nested records) plus every
// operator, extension function, escape and literal form, a share of ill-typed expressions,
// overflowing arithmetic, unicode text, `like` patterns, deep nesting and mutated (often
// unparsable) text. The same seed always gives the same case.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace cedar_testing {

struct Case {
  std::string policies;
  nlohmann::ordered_json context;
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  Case next() {
    Case c;
    c.context = context();
    int n = 1 + pick(5);
    if (chance(0.03)) n = 0;
    for (int i = 0; i < n; ++i) c.policies += policy() + ws();
    if (chance(0.08)) c.policies = mutate(c.policies);
    return c;
  }

 private:
  enum class T { Bool, Long, String, Set, Record, Entity, Decimal, Ip, Datetime, Duration, Any };

  std::mt19937_64 rng_;
  int depth_ = 0;

  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  template <class V>
  const V& one(const std::vector<V>& v) {
    return v[pick(static_cast<int>(v.size()))];
  }

  std::string ws() {
    switch (pick(12)) {
      case 0:
        return "";
      case 1:
        return "\n  ";
      case 2:
        return " // note \n";
      case 3:
        return "\t";
      default:
        return " ";
    }
  }

  // ---- Context ----

  const std::vector<std::string>& keys() {
    static const std::vector<std::string> k = {
        "tenant",
        "workspace",
        "actor",
        "device",
        "kind",
        "risk",
        "input_digest",
        "target_kind",
        "local_session",
        "local_generation",
        "target_revision",
        "classification",
        "capability",
        "executable",
        "argv",
        "environment",
        "cwd",
        "endpoint",
        "timeout_seconds",
        "output_limit_bytes",
        "consent_bound",
        "fallback",
        "redirects",
        "provider_id",
        "nested",
        "n",
        "flag",
        "when",
        "a",
        "b",
        "x y",
        "é",
    };
    return k;
  }

  std::string plain_text() {
    static const std::vector<std::string> words = {
        "",
        "command",
        "provider",
        "local_shell",
        "development",
        "production",
        "restricted",
        "observational",
        "destructive",
        "/usr/bin/printf",
        "%s",
        "C.UTF-8",
        "https://api.example.com/v1",
        "a",
        "ab",
        "abc",
        "a*c",
        "A",
        "*",
        "\\",
        "\"",
        "é",
        "ü̈",
        "😀",
        "\u200b",
        "tab\there",
        "line\nbreak",
        "1.2.3.4",
        "10.0.0.0/8",
        "2024-01-01",
        "1d2h",
        "1.5",
        "policy0",
    };
    std::string s = one(words);
    if (chance(0.2)) s += one(words);
    return s;
  }

  nlohmann::ordered_json json_value(int depth) {
    int k = pick(depth > 2 ? 5 : 9);
    switch (k) {
      case 0:
        return chance(0.5);
      case 1:
        return long_value();
      case 2:
      case 3:
        return plain_text();
      case 4:
        return std::string(chance(0.5) ? "closed" : "open");
      case 5: {
        auto a = nlohmann::ordered_json::array();
        int n = pick(4);
        for (int i = 0; i < n; ++i)
          a.push_back(chance(0.8) ? nlohmann::ordered_json(plain_text()) : json_value(depth + 1));
        return a;
      }
      case 6: {
        auto o = nlohmann::ordered_json::object();
        int n = pick(4);
        for (int i = 0; i < n; ++i) o[one(keys())] = json_value(depth + 1);
        return o;
      }
      case 7:
        return escape();
      default: {
        auto o = nlohmann::ordered_json::object();
        o["LC_ALL"] = "C.UTF-8";
        if (chance(0.5)) o["LANG"] = "C";
        return o;
      }
    }
  }

  std::int64_t long_value() {
    static const std::vector<std::int64_t> v = {
        0, 1, -1, 2, 3, 5, 10, 300, 301, 1048576, 9007199254740991LL, -9007199254740991LL, 42};
    return chance(0.7) ? one(v) : static_cast<std::int64_t>(pick(2000)) - 1000;
  }

  nlohmann::ordered_json escape() {
    using J = nlohmann::ordered_json;
    switch (pick(9)) {
      case 0:
        return J{
            {"__entity",
             {{"type",
               one(std::vector<std::string>{"Principal", "A", "A::B", "Action", "a b", "if"})},
              {"id", one(std::vector<std::string>{"authenticated", "x", "evaluate", "", "é"})}}}};
      case 1:
        return J{{"__extn", {{"fn", "decimal"}, {"arg", chance(0.9) ? "1.5" : decimal_text()}}}};
      case 2:
        return J{{"__extn", {{"fn", "ip"}, {"arg", chance(0.9) ? "10.1.2.3" : ip_text()}}}};
      case 3:
        return J{{"__extn",
                  {{"fn", "datetime"},
                   {"arg", chance(0.9) ? "2024-06-01T10:00:00Z" : datetime_text()}}}};
      case 4:
        return J{
            {"__extn",
             {{"fn", "duration"}, {"args", J::array({chance(0.9) ? "90m" : duration_text()})}}}};
      case 5:
        return J{
            {"__extn",
             {{"fn", one(std::vector<std::string>{"foo", "isIpv4", "toDays"})}, {"arg", "1"}}}};
      case 6:
        return J{{"__entity", {{"type", "A"}}}};
      case 7:
        return chance(0.1) ? J{{"__expr", "1 + 1"}} : J{{"__expr", 1}};
      default:
        return J{{"__entity", {{"type", "A"}, {"id", "x"}}}, {"extra", 1}};
    }
  }

  nlohmann::ordered_json context() {
    auto o = nlohmann::ordered_json::object();
    int n = pick(12);
    for (int i = 0; i < n; ++i) o[one(keys())] = json_value(0);
    if (chance(0.6)) o["kind"] = chance(0.5) ? "command" : "provider";
    if (chance(0.6))
      o["risk"] =
          one(std::vector<std::string>{"observational", "mutating", "destructive", "egress"});
    if (chance(0.5)) o["local_generation"] = long_value();
    if (chance(0.5)) o["argv"] = nlohmann::ordered_json::array({"%s", plain_text()});
    if (chance(0.4)) o["nested"] = {{"a", {{"b", long_value()}}}, {"s", plain_text()}};
    if (chance(0.01)) o["bad"] = nullptr;
    if (chance(0.01)) o["bad"] = 1.5;
    if (chance(0.3)) o["dec"] = escape();
    if (chance(0.01)) return nlohmann::ordered_json::array({1});
    return o;
  }

  // ---- Literals ----

  std::string string_literal(const std::string& raw_content) {
    std::string out = "\"";
    for (unsigned char c : raw_content) {
      if (c == '"')
        out += "\\\"";
      else if (c == '\\')
        out += "\\\\";
      else if (c == '\n')
        out += chance(0.5) ? "\\n" : "\n";
      else if (c == '\t')
        out += "\\t";
      else
        out += static_cast<char>(c);
    }
    if (chance(0.1))
      out += one(std::vector<std::string>{"\\u{1F600}", "\\x41", "\\u{e9}", "\\0", "\\'",
                                          "\\u{1_0}", "\\u{200b}"});
    if (chance(0.002)) out += "\\q";
    return out + "\"";
  }

  std::string str() { return string_literal(plain_text()); }

  // Random text over an alphabet, to probe a constructor's parser beyond the listed samples.
  std::string noise(const std::vector<std::string>& alphabet, int max_len) {
    std::string out;
    int n = pick(max_len + 1);
    for (int i = 0; i < n; ++i) out += one(alphabet);
    return out;
  }

  std::string decimal_text() {
    if (chance(0.3)) return noise({"0", "1", "9", "5", ".", "-", "١", "0", "2", "7", " "}, 22);
    static const std::vector<std::string> v = {"1.0",
                                               "0.5",
                                               "-1.25",
                                               "1.2345",
                                               "1.23456",
                                               "922337203685477.5807",
                                               "922337203685477.5808",
                                               "-922337203685477.5808",
                                               "1",
                                               "1.",
                                               ".5",
                                               "abc",
                                               "01.50",
                                               "-0.0001",
                                               "١.0",
                                               "1e3",
                                               "0.0"};
    return one(v);
  }
  std::string ip_text() {
    if (chance(0.15))
      return noise({"1", "0", "2", "5", "25", "255", "f", "ff", "a", ".", ".", ":", ":", "::", "/",
                    "3", "12", "0"},
                   14);
    if (chance(0.15)) {
      static const std::vector<std::string> parts = {"0",   "1",   "10", "127", "192",
                                                     "255", "256", "01", "00"};
      std::string out = one(parts) + "." + one(parts) + "." + one(parts) + "." + one(parts);
      if (chance(0.5))
        out += "/" + one(std::vector<std::string>{"0", "8", "24", "32", "33", "08", "", "x", "128",
                                                  "999"});
      return out;
    }
    if (chance(0.15)) {
      static const std::vector<std::string> groups = {"0",   "1",    "ff", "ffff", "fffff",
                                                      "db8", "2001", "",   "0000", "g"};
      std::string out = one(groups);
      int n = pick(9);
      for (int i = 0; i < n; ++i) out += (chance(0.15) ? "::" : ":") + one(groups);
      if (chance(0.4))
        out += "/" + one(std::vector<std::string>{"0", "64", "128", "129", "1000", "0a", "", "48"});
      return out;
    }
    static const std::vector<std::string> v = {
        "127.0.0.1",    "10.0.0.1",        "10.0.0.0/8",    "192.168.1.0/24", "::1",
        "::",           "ff02::1",         "2001:db8::/32", "1.2.3.4/33",     "::ffff:1.2.3.4",
        "1.2.3",        "01.2.3.4",        "224.0.0.1",     "1.2.3.4/08",     "::1/129",
        "fe80::1%eth0", "1:2:3:4:5:6:7:8", "0.0.0.0/0",     "::/0",           "x"};
    return one(v);
  }
  std::string datetime_text() {
    if (chance(0.3)) {
      auto d2 = [&] {
        return one(std::vector<std::string>{"00", "01", "12", "13", "23", "24", "29", "30", "31",
                                            "59", "60", "1", "x"});
      };
      std::string out = one(std::vector<std::string>{"2024", "2023", "1970", "0000", "9999", "1900",
                                                     "2000", "202"}) +
                        "-" + d2() + "-" + d2();
      if (chance(0.7)) {
        out +=
            one(std::vector<std::string>{"T", "T", "T", "t", " "}) + d2() + ":" + d2() + ":" + d2();
        if (chance(0.4))
          out += "." + one(std::vector<std::string>{"000", "123", "999", "12", "1234"});
        out += one(std::vector<std::string>{"Z", "Z", "+" + d2() + d2(), "-" + d2() + d2(), "", "z",
                                            "+01:00"});
      }
      return out;
    }
    static const std::vector<std::string> v = {"2024-01-01",
                                               "2024-02-29",
                                               "2023-02-29",
                                               "2024-01-01T12:30:45Z",
                                               "2024-01-01T12:30:45.123Z",
                                               "2024-01-01T00:00:00+0130",
                                               "2024-01-01T00:00:00-2359",
                                               "2024-01-01T24:00:00Z",
                                               "2024-13-01",
                                               "1970-01-01",
                                               "0000-01-01",
                                               "9999-12-31T23:59:59Z",
                                               "2024-01-01T00:00:00+2400",
                                               "2024-1-1",
                                               "2024-01-01T00:00:00",
                                               "1969-12-31T23:59:59.999Z"};
    return one(v);
  }
  std::string duration_text() {
    if (chance(0.3)) {
      std::string out = chance(0.3) ? "-" : "";
      for (const char* u : {"d", "h", "m", "s", "ms"})
        if (chance(0.4))
          out += one(std::vector<std::string>{"0", "1", "12", "999999999999", "106751991167",
                                              "9223372036854775807"}) +
                 u;
      if (chance(0.1)) out += one(std::vector<std::string>{"d", "1h", "x", "m"});
      return out;
    }
    static const std::vector<std::string> v = {"1d",
                                               "2h",
                                               "30m",
                                               "45s",
                                               "500ms",
                                               "1d2h3m4s5ms",
                                               "-1h",
                                               "0ms",
                                               "1h1d",
                                               "",
                                               "1.5h",
                                               "9223372036854775807ms",
                                               "-9223372036854775808ms",
                                               "106751991168d",
                                               "1m1ms",
                                               "-0d"};
    return one(v);
  }

  std::string entity_literal() {
    static const std::vector<std::string> v = {"Principal::\"authenticated\"",
                                               "Action::\"evaluate\"",
                                               "Resource::\"bound\"",
                                               "Principal::\"other\"",
                                               "A::\"x\"",
                                               "A::B::\"x\"",
                                               "Action::\"other\"",
                                               "User::\"é\\n\"",
                                               "principal::\"x\"",
                                               "Resource :: \"bound\""};
    return one(v);
  }

  std::string long_literal() {
    static const std::vector<std::string> v = {"0",
                                               "1",
                                               "2",
                                               "-1",
                                               "42",
                                               "300",
                                               "1048576",
                                               "9223372036854775807",
                                               "-9223372036854775808",
                                               "4611686018427387904",
                                               "3037000500",
                                               "007",
                                               "9007199254740991",
                                               "-5"};
    if (chance(0.003)) return "9223372036854775808";
    return one(v);
  }

  std::string attr() {
    static const std::vector<std::string> v = {"tenant",
                                               "kind",
                                               "risk",
                                               "local_generation",
                                               "argv",
                                               "environment",
                                               "nested",
                                               "timeout_seconds",
                                               "consent_bound",
                                               "fallback",
                                               "n",
                                               "flag",
                                               "a",
                                               "b",
                                               "LC_ALL",
                                               "missing",
                                               "principal",
                                               "when"};
    if (chance(0.004)) return one(std::vector<std::string>{"if", "in", "is", "__cedar"});
    return one(v);
  }

  std::string access() {
    std::string a = attr();
    if (chance(0.15)) return "[" + string_literal(a) + "]";
    if (chance(0.03)) return "[\"x y\"]";
    return "." + a;
  }

  std::string context_path() {
    std::string s = "context" + access();
    if (chance(0.25)) s += access();
    return s;
  }

  // ---- Expressions ----

  std::string paren(const std::string& s) { return "(" + s + ")"; }

  std::string expr(T t) {
    if (depth_ > 6) return leaf(t);
    ++depth_;
    std::string s = chance(0.12) ? expr_of(random_type()) : expr_of(t);
    --depth_;
    return s;
  }

  T random_type() { return static_cast<T>(pick(10)); }

  std::string leaf(T t) {
    switch (t) {
      case T::Bool:
        return chance(0.5) ? "true" : "false";
      case T::Long:
        return long_literal();
      case T::String:
        return str();
      case T::Set:
        return "[]";
      case T::Record:
        return "{}";
      case T::Entity:
        return chance(0.5) ? "principal" : entity_literal();
      case T::Decimal:
        return "decimal(\"1.0\")";
      case T::Ip:
        return "ip(\"127.0.0.1\")";
      case T::Datetime:
        return "datetime(\"2024-01-01\")";
      case T::Duration:
        return "duration(\"1h\")";
      case T::Any:
        return context_path();
    }
    return "true";
  }

  std::string cmp_op() { return one(std::vector<std::string>{"<", "<=", ">", ">="}); }

  std::string expr_of(T t) {
    if (chance(0.2)) return context_path();
    if (chance(0.05)) {
      return "if " + expr(T::Bool) + " then " + expr(t) + " else " + expr(t);
    }
    switch (t) {
      case T::Bool:
        switch (pick(22)) {
          case 0:
            return leaf(T::Bool);
          case 1:
            return expr(T::Bool) + " && " + expr(T::Bool);
          case 2:
            return expr(T::Bool) + " || " + expr(T::Bool);
          case 3:
            return std::string(1 + pick(chance(0.05) ? 5 : 2), '!') + paren(expr(T::Bool));
          case 4: {
            T x = random_type();
            return expr(x) + (chance(0.5) ? " == " : " != ") +
                   expr(chance(0.7) ? x : random_type());
          }
          case 5:
            return expr(T::Long) + " " + cmp_op() + " " + expr(T::Long);
          case 6: {
            T x = chance(0.5) ? T::Datetime : T::Duration;
            return expr(x) + " " + cmp_op() + " " + expr(chance(0.8) ? x : random_type());
          }
          case 7:
            return (chance(0.5) ? "context" : expr(T::Record)) + " has " + has_rhs();
          case 8:
            return expr(T::String) + " like " + pattern();
          case 9:
            return expr(T::Entity) + " in " +
                   (chance(0.5) ? expr(T::Entity)
                                : "[" + expr(T::Entity) + ", " + expr(T::Entity) + "]");
          case 10:
            return expr(T::Entity) + " is " + type_name() +
                   (chance(0.3) ? " in " + expr(T::Entity) : "");
          case 11:
            return paren(expr(T::Set)) + ".contains(" + expr(T::String) + ")";
          case 12:
            return paren(expr(T::Set)) + (chance(0.5) ? ".containsAll(" : ".containsAny(") +
                   expr(T::Set) + ")";
          case 13:
            return paren(expr(T::Set)) + ".isEmpty()";
          case 14:
            return expr(T::Decimal) + "." +
                   one(std::vector<std::string>{"lessThan", "lessThanOrEqual", "greaterThan",
                                                "greaterThanOrEqual"}) +
                   "(" + expr(T::Decimal) + ")";
          case 15:
            return expr(T::Ip) + "." +
                   one(std::vector<std::string>{"isIpv4()", "isIpv6()", "isLoopback()",
                                                "isMulticast()"});
          case 16:
            return expr(T::Ip) + ".isInRange(" + expr(T::Ip) + ")";
          case 17:
            return expr(T::Entity) + (chance(0.5) ? ".hasTag(" : ".getTag(") + expr(T::String) +
                   ")";
          case 18:
            return "context has " + has_rhs();
          case 19:
            return context_path() + " == " + expr(T::String);
          case 20:
            switch (pick(4)) {
              case 0:
                return "principal == Principal::\"authenticated\"";
              case 1:
                return expr(T::Entity) + " in [" + expr(random_type()) + ", " +
                       expr(random_type()) + ", " + expr(T::Entity) + "]";
              case 2:
                return expr(T::Record) + " == {\"a\": {\"b\": " + long_literal() +
                       "}, \"s\": " + str() + "}";
              default:
                return "(" + expr(T::Entity) + ")" + access() + " == " + expr(T::String);
            }
          default:
            return paren(expr(T::Bool));
        }
      case T::Long:
        switch (pick(9)) {
          case 0:
          case 1:
            return leaf(T::Long);
          case 2:
            return expr(T::Long) + one(std::vector<std::string>{" + ", " - ", " * ", "-", " -"}) +
                   expr(T::Long);
          case 3:
            return std::string(1 + pick(chance(0.05) ? 5 : 2), '-') +
                   (chance(0.5) ? paren(expr(T::Long)) : long_literal());
          case 4:
            return expr(T::Duration) + "." +
                   one(std::vector<std::string>{"toDays()", "toHours()", "toMinutes()",
                                                "toSeconds()", "toMilliseconds()"});
          case 5:
            return "context.local_generation";
          case 6:
            return "context.nested.a.b";
          default:
            return paren(expr(T::Long));
        }
      case T::String:
        return chance(0.6) ? str()
                           : "context." + one(std::vector<std::string>{"kind", "risk", "tenant",
                                                                       "classification", "cwd"});
      case T::Set:
        switch (pick(4)) {
          case 0:
            return "context.argv";
          case 1: {
            std::string s = "[";
            int n = pick(4);
            for (int i = 0; i < n; ++i)
              s += (i ? ", " : "") + expr(chance(0.7) ? T::String : random_type());
            if (n && chance(0.1)) s += ",";
            return s + "]";
          }
          default:
            return "[" + str() + ", " + expr(T::String) + "]";
        }
      case T::Record:
        switch (pick(3)) {
          case 0:
            return "context" + (chance(0.5) ? std::string(".nested") : std::string());
          default: {
            std::string s = "{";
            int n = pick(4);
            for (int i = 0; i < n; ++i)
              s += (i ? ", " : "") + (chance(0.7) ? attr() : string_literal(attr())) + ": " +
                   expr(random_type());
            return s + "}";
          }
        }
      case T::Entity:
        return chance(0.3) ? one(std::vector<std::string>{"principal", "action", "resource"})
                           : entity_literal();
      case T::Decimal:
        return chance(0.8) ? "decimal(" + string_literal(decimal_text()) + ")" : "context.dec";
      case T::Ip:
        return "ip(" + string_literal(ip_text()) + ")";
      case T::Datetime:
        switch (pick(5)) {
          case 0:
            return expr(T::Datetime) + ".offset(" + expr(T::Duration) + ")";
          case 1:
            return expr(T::Datetime) +
                   (chance(0.5) ? ".toDate()" : ".offset(duration(\"-9223372036854775807ms\"))");
          default:
            return "datetime(" + string_literal(datetime_text()) + ")";
        }
      case T::Duration:
        switch (pick(5)) {
          case 0:
            return expr(T::Datetime) + ".durationSince(" + expr(T::Datetime) + ")";
          case 1:
            return expr(T::Datetime) + ".toTime()";
          default:
            return "duration(" + string_literal(duration_text()) + ")";
        }
      case T::Any:
        return context_path();
    }
    return "true";
  }

  std::string has_rhs() {
    std::string s = attr();
    if (chance(0.2)) return string_literal(s);
    if (chance(0.3)) s += "." + attr();
    if (chance(0.1)) s += "." + attr();
    return s;
  }

  std::string type_name() {
    return one(
        std::vector<std::string>{"Principal", "Action", "Resource", "A", "A::B", "principal"});
  }

  std::string pattern() {
    static const std::vector<std::string> pieces = {"a", "b",       "c",  "*", "\\*", "é",
                                                    "😀", "\\u{2a}", "%s", "/", "\\\\"};
    std::string s = "\"";
    int n = pick(6);
    for (int i = 0; i < n; ++i) s += one(pieces);
    return s + "\"";
  }

  // ---- Policies ----

  std::string scope_entity(const std::string& type, const std::string& good) {
    static const std::vector<std::string> ids = {"authenticated", "evaluate", "bound", "other"};
    if (chance(0.6)) return type + "::\"" + good + "\"";
    return type + "::\"" + one(ids) + "\"";
  }

  std::string scope() {
    std::string p = "principal";
    switch (pick(6)) {
      case 0:
        p += " == " + scope_entity("Principal", "authenticated");
        break;
      case 1:
        p += " in " + scope_entity(chance(0.8) ? "Principal" : "Group", "authenticated");
        break;
      case 2:
        p += " is " + one(std::vector<std::string>{"Principal", "User"});
        break;
      case 3:
        p += " is Principal in " + scope_entity("Principal", "authenticated");
        break;
      default:
        break;
    }
    if (chance(0.005)) p = "principal == ?principal";
    std::string a = "action";
    switch (pick(5)) {
      case 0:
        a += " == " + scope_entity("Action", "evaluate");
        break;
      case 1:
        a += " in [" + scope_entity("Action", "evaluate") + ", " + scope_entity("Action", "other") +
             "]";
        break;
      case 2:
        a += " in " + scope_entity("Action", "evaluate");
        break;
      default:
        break;
    }
    if (chance(0.01)) a = "action == Foo::\"evaluate\"";
    std::string r = "resource";
    switch (pick(5)) {
      case 0:
        r += " == " + scope_entity("Resource", "bound");
        break;
      case 1:
        r += " is Resource";
        break;
      case 2:
        r += " in " + scope_entity("Resource", "bound");
        break;
      default:
        break;
    }
    return p + "," + ws() + a + "," + ws() + r + (chance(0.05) ? "," : "");
  }

  std::string policy() {
    std::string s;
    if (chance(0.2)) s += "@id(" + str() + ")" + ws();
    if (chance(0.05)) s += "@advice" + ws();
    s += chance(0.7) ? "permit" : "forbid";
    s += ws() + "(" + scope() + ")";
    int conditions = pick(3);
    if (chance(0.02)) return s + " when { " + deep() + " };";
    if (chance(0.03)) return s + " when { " + soup() + " };";
    for (int i = 0; i < conditions; ++i) {
      s += ws() + (chance(0.7) ? "when" : "unless") + " {" + ws() + expr(T::Bool) + ws() + "}";
    }
    return s + ";";
  }

  // A few random tokens: mostly unparsable, and a sharp test of which texts parse.
  std::string soup() {
    static const std::vector<std::string> tokens = {
        "context", "principal", "action",     "resource",    "a",
        "b",       "if",        "then",       "else",        "true",
        "false",   "in",        "has",        "like",        "is",
        "decimal", "ip",        "contains",   "isEmpty",     "Action",
        "A",       "__cedar",   "1",          "0",           "9223372036854775807",
        "\"s\"",   "\"*\"",     ".",          "::",          "(",
        ")",       "(",         ")",          "[",           "]",
        "{",       "}",         ",",          ":",           "==",
        "!=",      "<",         "<=",         ">",           ">=",
        "&&",      "||",        "!",          "-",           "+",
        "*",       "@",         "?principal", "\"\\u{2a}\"", "\"\\*\"",
        "when"};
    std::string out;
    int n = 1 + pick(7);
    for (int i = 0; i < n; ++i) out += (i && chance(0.7) ? " " : "") + one(tokens);
    return out;
  }

  // Nesting well below where the official build runs out of stack, and long flat chains.
  std::string deep() {
    int n = 20 + pick(80);
    switch (pick(4)) {
      case 0:
        return std::string(n, '(') + "true" + std::string(n, ')');
      case 1: {
        std::string s = "true";
        for (int i = 0; i < n * 10; ++i) s += " && true";
        return s;
      }
      case 2: {
        std::string s = "1";
        for (int i = 0; i < n; ++i) s += " + 1";
        return s + " > 0";
      }
      default: {
        std::string s = "context";
        for (int i = 0; i < n; ++i) s += ".a";
        return s;
      }
    }
  }

  std::string mutate(std::string s) {
    if (s.empty()) return "permit";
    std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(s.size())));
    // Stay on character boundaries: the text must remain valid UTF-8.
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    std::size_t len = 1;
    while (at + len < s.size() && (static_cast<unsigned char>(s[at + len]) & 0xC0) == 0x80) ++len;
    static const std::vector<std::string> junk = {
        ";", "(", ")", "{", "}", "\"", "==", "&", "@", "?principal", "if", "::", ",", "/*"};
    switch (pick(3)) {
      case 0:
        s.erase(at, len);
        break;
      case 1:
        s.insert(at, one(junk));
        break;
      default:
        s = s.substr(0, at);
        break;
    }
    return s;
  }
};

}  // namespace cedar_testing
