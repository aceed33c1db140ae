// Internals of the Cedar evaluator, shared by its source files and its tests.
//
// Everything one evaluation builds (tokens, syntax tree, values) lives in one `Arena` and is
// released at once, so nodes and values are plain trivially destructible structs that point into
// the arena or into the policy text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvex_terminal_policy::cedar::detail {

class Arena {
 public:
  Arena() = default;
  ~Arena();  // hands its blocks back to this thread's cache for the next evaluation
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* allocate(std::size_t bytes, std::size_t align) {
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (at + bytes > size_) return grow(bytes, align);
    used_ = at + bytes;
    return base_ + at;
  }
  template <class T, class... Args>
  T* make(Args&&... args) {
    static_assert(std::is_trivially_destructible_v<T>);
    return new (allocate(sizeof(T), alignof(T))) T{std::forward<Args>(args)...};
  }
  template <class T>
  T* array(std::size_t n) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (n == 0) return nullptr;
    T* p = static_cast<T*>(allocate(sizeof(T) * n, alignof(T)));
    for (std::size_t i = 0; i < n; ++i) new (p + i) T{};
    return p;
  }
  template <class T>
  std::span<const T> copy(std::span<const T> items) {
    T* p = array<T>(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) p[i] = items[i];
    return {p, items.size()};
  }
  std::string_view copy(std::string_view s) {
    if (s.empty()) return {};
    char* p = static_cast<char*>(allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

 private:
  struct Block {
    std::byte* data;
    std::size_t size;
  };
  void* grow(std::size_t bytes, std::size_t align);

  std::vector<Block> blocks_;
  std::byte* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t used_ = 0;
};

// ---- Values ----

enum class Type : std::uint8_t {
  Bool,
  Long,
  String,
  Entity,
  Set,
  Record,
  // Extension values, in the order of their type names: sets keep their elements in this order
  // and the first element of a wrong type is the one an error names.
  Datetime,
  Decimal,
  Duration,
  Ip,
};

struct EntityUid {
  std::string_view type;  // "A::B"
  std::string_view id;    // unescaped
};

struct IpAddr {
  bool v6 = false;
  std::uint8_t prefix = 0;
  std::uint8_t bytes[16] = {};
};

struct Value;

struct SetData {
  std::span<const Value> items;  // sorted by `compare`, no duplicates
};

struct RecordData {
  std::span<const std::string_view> keys;  // ascending byte order, unique
  std::span<const Value> values;
};

struct Value {
  Type type = Type::Bool;
  union {
    bool b;
    std::int64_t n;  // Long, Decimal (scaled by 10^4), Datetime and Duration (milliseconds)
    struct {
      const char* data;
      std::size_t size;
    } s;
    const EntityUid* entity;
    const SetData* set;
    const RecordData* record;
    const IpAddr* ip;
  };

  Value() : n(0) {}
  static Value boolean(bool v) {
    Value x;
    x.type = Type::Bool;
    x.b = v;
    return x;
  }
  static Value integer(Type t, std::int64_t v) {
    Value x;
    x.type = t;
    x.n = v;
    return x;
  }
  static Value string(std::string_view v) {
    Value x;
    x.type = Type::String;
    x.s.data = v.data();
    x.s.size = v.size();
    return x;
  }
  std::string_view str() const { return {s.data, s.size}; }
};

// Total order used for set storage and equality (equal exactly when Cedar's `==` holds).
int compare(const Value& a, const Value& b);
inline bool equal(const Value& a, const Value& b) { return compare(a, b) == 0; }

// Builds a set from evaluated elements: sorts and removes duplicates (in place).
Value make_set(Arena& arena, std::vector<Value>& items);
// Builds a record from keys and values already sorted by key with unique keys.
Value make_record(Arena& arena, std::span<const std::string_view> keys,
                  std::span<const Value> values);

// The type name the evaluator's messages use: "long", "(entity of type `A`)", "ipaddr", …
std::string type_name(const Value& v);
// Entity reference as messages show it: A::"id" with the id escaped for display.
std::string entity_display(const EntityUid& e);

// ---- Unicode helpers ----

bool is_white_space(char32_t c);
// Whether the display of a string escapes this character (\u{…} form).
bool display_escapes(char32_t c, bool first);
// Characters the decimal pattern counts as digits (any Unicode decimal digit).
bool is_unicode_digit(char32_t c);
// Decodes one UTF-8 character at s[i] (s must be valid UTF-8); advances i.
char32_t next_char(std::string_view s, std::size_t& i);

// ---- Syntax ----

enum class Var : std::uint8_t { Principal, Action, Resource, Context };

enum class Op : std::uint8_t {
  Lit,
  Var,
  If,
  And,  // n-ary, left to right
  Or,   // n-ary, left to right
  Not,
  Neg,
  Eq,
  Neq,
  Lt,
  Le,
  Gt,
  Ge,
  Add,
  Sub,
  Mul,
  In,
  Contains,
  ContainsAll,
  ContainsAny,
  IsEmpty,
  HasTag,
  GetTag,
  Like,
  Is,
  IsIn,
  Has,  // path of one or more attributes
  GetAttr,
  SetLit,
  RecordLit,  // keys sorted ascending
  Call,       // extension function
};

enum class Fn : std::uint8_t {
  Decimal,
  Ip,
  Datetime,
  Duration,
  LessThan,
  LessThanOrEqual,
  GreaterThan,
  GreaterThanOrEqual,
  IsIpv4,
  IsIpv6,
  IsLoopback,
  IsMulticast,
  IsInRange,
  Offset,
  DurationSince,
  ToDate,
  ToTime,
  ToDays,
  ToHours,
  ToMinutes,
  ToSeconds,
  ToMilliseconds,
};

struct Pattern {
  // The pattern is segments[0] * segments[1] * … * segments[n-1]; a single segment means no
  // wildcard at all.
  std::span<const std::string_view> segments;
};

struct Expr {
  Op op = Op::Lit;
  Var var = Var::Context;
  Fn fn = Fn::Decimal;
  std::uint16_t depth = 0;  // 1 + the deepest child
  std::span<const Expr* const> kids;
  std::span<const std::string_view> names;  // record keys, `has` path, attribute, `is` type
  Value lit;
  Pattern pattern;
};

enum class Effect : std::uint8_t { Permit, Forbid };

struct Policy {
  Effect effect = Effect::Permit;
  // Scope constraints and conditions in order; each must be true (an `unless` body is wrapped
  // in Not). Evaluation stops at the first false or error.
  std::span<const Expr* const> clauses;
};

// Deepest expression nesting the parser accepts; deeper text is refused rather than risking
// the stack of the thread it runs on.
inline constexpr int kMaxDepth = 600;

// Parses a policy set; nullopt when the text is not a valid static Cedar policy set.
std::optional<std::vector<Policy>> parse_policies(Arena& arena, std::string_view text);

// ---- Extensions ----

// Result of an extension function: a value, or the message of its error.
struct ExtResult {
  bool ok = false;
  Value value;
  std::string error;
};

struct FnInfo {
  std::string_view name;
  int arity;  // including the receiver of a method
  bool method;
};
const FnInfo& fn_info(Fn fn);
std::optional<Fn> fn_by_name(std::string_view name);

ExtResult call_extension(Arena& arena, Fn fn, std::span<const Value> args);

// Text forms used inside messages.
std::string datetime_display(std::int64_t ms);
std::string duration_display(std::int64_t ms);

// ---- Evaluation ----

struct Request {
  Value principal;
  Value action;
  Value resource;
  Value context;
};

// Evaluates one policy: true/false, or the message of its error.
struct PolicyOutcome {
  bool error = false;
  bool satisfied = false;
  std::string message;
};
PolicyOutcome evaluate_policy(Arena& arena, const Policy& policy, const Request& request);

// Converts a JSON value in the Cedar JSON value format (no schema); nullopt when it is not one.
std::optional<Value> context_from_json(Arena& arena, const nlohmann::ordered_json& json);

}  // namespace orvex_terminal_policy::cedar::detail
