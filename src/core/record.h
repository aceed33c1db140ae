// Strict readers for records that arrive as JSON: IPC arguments, service replies, stored files.
//
// A record is read from one of two forms:
//   - object form: members by name, in any order; unknown names refused (or ignored where the
//     record says so); a missing required member refused; a wrongly typed member refused;
//   - positional form: an array of the member values in declared order, of exactly the declared
//     count (trailing members with defaults may be left out).
// The refusals use the wording every reader of the system shares, for example
//   missing field `kind`
//   unknown field `note`, expected `grant_id` or `receipt_digest`
//   invalid type: integer `5`, expected a string
//   invalid value: integer `-1`, expected u64
//   invalid length 1, expected struct Scope with 2 elements
//
// Usage: declare the members, ask for each one, then finish. The getters never fail on their
// own; the reader remembers the refusal that comes first in the input (the earliest offending
// member in the object, or element in the array; missing members after that, in declared
// order) and `finish` reports it.
//
//   core::Result<Scope> Scope::read(const core::json::Value& value) {
//     core::record::Reader r(value, "struct Scope", {"tenant_id", "workspace_id"});
//     Scope scope{.tenant_id = r.string("tenant_id"), .workspace_id = r.string("workspace_id")};
//     return r.finish(std::move(scope));
//   }
//
// Nested records, lists and maps take any value reader `Result<T>(const Value&)`:
//   auto scope = r.required("scope", Scope::read);
//   auto ids = r.required("ids", core::record::list_of(core::record::as_string));
//   auto note = r.optional("note", core::record::as_string);   // absent or null: nullopt
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace core::record {

using Value = core::json::Value;

// ---- Refusal texts ----------------------------------------------------------------------

// How a found value is named in refusals: null, boolean `true`, integer `5`,
// floating point `1.5`, string "text", sequence, map.
std::string describe(const Value& found);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// With no accepted names: "unknown field `x`, there are no fields".
std::string unknown_field(std::string_view key, std::span<const std::string_view> accepted);
std::string unknown_variant(std::string_view value, std::span<const std::string_view> accepted);
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(const Value& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);

// ---- Value readers: Result<T>(const Value&) ---------------------------------------------

[[nodiscard]] Result<std::string> as_string(const Value& v);  // expects "a string"
[[nodiscard]] Result<bool> as_bool(const Value& v);           // "a boolean"
[[nodiscard]] Result<double> as_f64(const Value& v);          // "f64"; integers are accepted too
[[nodiscard]] Result<Value> as_value(const Value& v);         // any value, copied

// Integers: only integer kinds (never floating point, whatever its value), within the width.
// A value outside the width is an invalid value naming the type ("u32"), a floating-point
// number an invalid type.
[[nodiscard]] Result<std::uint64_t> as_u64(const Value& v);
[[nodiscard]] Result<std::uint32_t> as_u32(const Value& v);
[[nodiscard]] Result<std::uint16_t> as_u16(const Value& v);
[[nodiscard]] Result<std::uint8_t> as_u8(const Value& v);
[[nodiscard]] Result<std::size_t> as_usize(const Value& v);
[[nodiscard]] Result<std::int64_t> as_i64(const Value& v);
[[nodiscard]] Result<std::int32_t> as_i32(const Value& v);
// Any integer kind within [min, max], refusals naming `type`.
[[nodiscard]] Result<std::int64_t> as_signed(const Value& v, std::int64_t min, std::int64_t max,
                                             std::string_view type);
[[nodiscard]] Result<std::uint64_t> as_unsigned(const Value& v, std::uint64_t max,
                                                std::string_view type);

template <class F>
using ReadResult = std::invoke_result_t<F&, const Value&>;
template <class F>
using ReadType = typename ReadResult<F>::value_type;

// An array whose every element reads with `read` ("a sequence" expected otherwise).
template <class F>
auto list_of(F read) {
  return [read = std::move(read)](const Value& v) -> Result<std::vector<ReadType<F>>> {
    if (!v.is_array()) return core::fail(invalid_type(v, "a sequence"));
    std::vector<ReadType<F>> out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(QS_TRY(std::invoke(read, item)));
    return out;
  };
}

// An object whose every member value reads with `read` ("a map" expected otherwise).
template <class F>
auto map_of(F read) {
  return [read = std::move(read)](const Value& v) -> Result<std::map<std::string, ReadType<F>>> {
    if (!v.is_object()) return core::fail(invalid_type(v, "a map"));
    std::map<std::string, ReadType<F>> out;
    for (const auto& [key, item] : v.items())
      out.insert_or_assign(key, QS_TRY(std::invoke(read, item)));
    return out;
  };
}

// Null reads as nullopt, anything else with `read`.
template <class F>
auto nullable(F read) {
  return [read = std::move(read)](const Value& v) -> Result<std::optional<ReadType<F>>> {
    if (v.is_null()) return std::optional<ReadType<F>>();
    return std::optional<ReadType<F>>(QS_TRY(std::invoke(read, v)));
  };
}

// ---- Record reader ----------------------------------------------------------------------

enum class Unknown { refuse, ignore };
enum class Forms { object_or_array, object_only };

struct Shape {
  Unknown unknown = Unknown::refuse;
  Forms forms = Forms::object_or_array;
  // Expectation named when a positional array has more elements than the record has members.
  std::string_view too_long = "fewer elements in array";
  // Leading array elements that are not members (a variant's tag, judged by the caller); the
  // positional form's counts leave them out.
  std::size_t skip = 0;
};

class Reader {
 public:
  // `expecting` names the record in refusals ("struct Envelope"); the positional form's
  // length refusal adds " with N elements". `members` lists every member in declared order.
  Reader(const Value& value, std::string_view expecting,
         std::initializer_list<std::string_view> members, Shape shape = {});
  Reader(const Value& value, std::string_view expecting, std::span<const std::string_view> members,
         Shape shape = {});

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Required member. A missing member, or a value `read` refuses, is remembered; the returned
  // value is then default-constructed and meaningless.
  template <class F>
  ReadType<F> required(std::string_view key, F&& read) {
    std::size_t rank;
    const Value* v = locate(key, Need::required, rank);
    if (!v) return ReadType<F>{};
    return take(std::invoke(read, *v), rank);
  }

  // Optional member: absent or null gives nullopt. In the positional form the element must be
  // there (null is allowed).
  template <class F>
  std::optional<ReadType<F>> optional(std::string_view key, F&& read) {
    std::size_t rank;
    const Value* v = locate(key, Need::optional, rank);
    if (!v || v->is_null()) return std::nullopt;
    return std::optional<ReadType<F>>(take(std::invoke(read, *v), rank));
  }

  // Member with a default: absent (also a missing trailing element of the positional form)
  // gives `fallback`; a present value, null included, must read with `read`.
  template <class F>
  ReadType<F> defaulted(std::string_view key, F&& read, ReadType<F> fallback) {
    std::size_t rank;
    const Value* v = locate(key, Need::defaulted, rank);
    if (!v) return fallback;
    return take(std::invoke(read, *v), rank);
  }

  // The member's raw value, or nullptr when it is absent; for records that tell absent from
  // null themselves. Never refuses.
  const Value* raw(std::string_view key) {
    std::size_t rank;
    return locate(key, Need::defaulted, rank);
  }

  std::string string(std::string_view key) { return required(key, as_string); }
  bool boolean(std::string_view key) { return required(key, as_bool); }
  std::uint64_t u64(std::string_view key) { return required(key, as_u64); }
  std::uint32_t u32(std::string_view key) { return required(key, as_u32); }
  std::size_t usize(std::string_view key) { return required(key, as_usize); }
  std::int64_t i64(std::string_view key) { return required(key, as_i64); }
  Value value(std::string_view key) { return required(key, as_value); }
  std::optional<std::string> optional_string(std::string_view key) {
    return optional(key, as_string);
  }

  // Also records `message` as a refusal at `key`'s position, for checks a value reader cannot
  // express alone (for example a member that depends on another).
  void refuse(std::string_view key, std::string message);

  // The first refusal, if any. Every declared member must have been asked for.
  [[nodiscard]] Status finish();
  template <class T>
  [[nodiscard]] Result<T> finish(T&& record) {
    QS_TRY(finish());
    return std::forward<T>(record);
  }

 private:
  enum class Need { required, optional, defaulted };
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  void start(const Value& value);
  // The member's value, or nullptr when it is absent (or the input is no record at all);
  // notes a missing required member. `rank` orders a refusal of this member among the others.
  const Value* locate(std::string_view key, Need need, std::size_t& rank);
  std::size_t declared_index(std::string_view key) const;
  std::size_t rank_of(std::size_t index) const;
  void note(std::size_t rank, std::string message);

  template <class R>
  auto take(R&& result, std::size_t rank) -> typename std::remove_cvref_t<R>::value_type {
    if (result) return std::move(*result);
    note(rank, std::move(result).error());
    return {};
  }

  std::string_view expecting_;
  std::vector<std::string_view> members_;
  std::vector<bool> asked_;
  Shape shape_;
  bool object_ = false;
  bool array_ = false;
  std::size_t length_ = 0;             // members of the object, elements of the array
  std::vector<const Value*> found_;    // declared index -> the member's value, if present
  std::vector<std::size_t> position_;  // declared index -> position in the object or array
  std::size_t error_rank_ = kNone;
  std::string error_;
};

// Parses `text` with the strict reader, then reads it with `read`.
template <class F>
ReadResult<F> from_text(std::string_view text, F&& read,
                        const core::json::ParseOptions& options = {}) {
  auto parsed = core::json::parse(text, options);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return std::invoke(read, *parsed);
}

}  // namespace core::record
