// The generic readers and writers of the context records, driven by each record's `fields`
// list, instantiated once for every record type.
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "assistant/context/context_documents.h"
#include "assistant/context/context_records.h"

namespace terminal {
namespace {

using Value = core::json::Value;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
// Marks the two types that wrap a std::variant in `member`. They are listed by name, so another
// union type has to be added here before the branches below will treat it as one.
template <class T>
struct is_variant_union
    : std::bool_constant<std::is_same_v<T, ContextSource> || std::is_same_v<T, ContextCitation>> {};

// A callback that takes whatever a `fields` list passes, with or without the third argument. It
// appears only inside the requires expression below, so its body is never run.
struct Probe {
  template <class F>
  void operator()(std::string_view, F&, bool = false) const {}
};
// True when `T::fields` can be called with a record and a callback. The static_asserts below use
// it so that an unsupported type stops the build at one clear place.
template <class T>
concept Fielded = requires(T& t) { T::fields(t, Probe{}); };

template <class T>
constexpr bool is_text = std::is_same_v<T, std::string> || std::is_same_v<T, core::SecretString>;

// These names have to match the strings that `take` compares, or a written kind cannot be read
// back. A further kind needs a branch in both places.
std::string_view kind_name(DocumentKind kind) {
  return kind == DocumentKind::runbook ? "runbook" : "file";
}

// ---- Compact writer ----

template <class T>
bool put(context::Compact& out, const T& value);

// Writes the fields in the order `fields` visits them. After the first failure `ok` turns the
// remaining callbacks into no-ops, yet the object is still closed, so the open and close calls
// stay paired.
template <class T>
bool put_record(context::Compact& out, const T& record) {
  bool ok = true;
  out.open_object();
  // `field` arrives as a reference to const, so its type is decayed before the optional test,
  // which matches only a plain std::optional.
  T::fields(record, [&](std::string_view name, const auto& field, bool omit = false) {
    using F = std::decay_t<decltype(field)>;
    if (!ok) return;
    if constexpr (is_optional<F>::value) {
      if (!field) {
        // An empty optional marked `omit` leaves no trace; without the mark its key is written
        // with null. `take_record` reads both forms back as empty.
        if (omit) return;
        ok = out.key(name);
        out.null();
        return;
      }
      ok = out.key(name) && put(out, *field);
    } else {
      ok = out.key(name) && put(out, field);
    }
  });
  out.close_object();
  return ok;
}

template <class T>
bool put(context::Compact& out, const T& value) {
  // The order of the branches matters: bool is itself an integral type, so it has to be tested
  // before the integers or it would be written as a number.
  if constexpr (is_text<T>) {
    return out.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.boolean(value);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    out.number(value);
    return true;
  } else if constexpr (std::is_same_v<T, DocumentKind>) {
    return out.string(kind_name(value));
  } else if constexpr (is_vector<T>::value) {
    out.open_array();
    bool ok = true;
    // Once an element fails, the short circuit keeps later ones from being written, while the loop
    // runs out and the array is still closed.
    for (const auto& element : value) ok = ok && put(out, element);
    out.close_array();
    return ok;
  } else if constexpr (is_variant_union<T>::value) {
    // Only the active member is written, with no tag to say which it is; the reader has to
    // recognise it by its shape.
    return std::visit([&](const auto& m) { return put(out, m); }, value.member);
  } else if constexpr (std::is_same_v<T, context_inference::PreparedInference>) {
    return value.write_compact(out);
  } else {
    static_assert(Fielded<T>);
    return put_record(out, value);
  }
}

// ---- JSON value writer ----

template <class T>
Value value_of(const T& value) {
  if constexpr (is_text<T>) {
    return Value(std::string(value.data(), value.size()));
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(value);
  } else if constexpr (std::is_integral_v<T>) {
    // Widening suits values of zero or more: -1 would turn into 18446744073709551615. The reader
    // likewise accepts no negative number.
    return Value(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_same_v<T, DocumentKind>) {
    return Value(std::string(kind_name(value)));
  } else if constexpr (is_vector<T>::value) {
    Value out = Value::array();
    for (const auto& element : value) out.push_back(value_of(element));
    return out;
  } else if constexpr (is_variant_union<T>::value) {
    return std::visit([](const auto& m) { return value_of(m); }, value.member);
  } else if constexpr (std::is_same_v<T, context_inference::PreparedInference>) {
    return value.to_json();
  } else {
    static_assert(Fielded<T>);
    Value out = Value::object();
    T::fields(value, [&](std::string_view name, const auto& field, bool omit = false) {
      using F = std::decay_t<decltype(field)>;
      if constexpr (is_optional<F>::value) {
        if (!field) {
          if (!omit) out[std::string(name)] = nullptr;
          return;
        }
        out[std::string(name)] = value_of(*field);
      } else {
        out[std::string(name)] = value_of(field);
      }
    });
    return out;
  }
}

// ---- Reader ----

using Error = std::string;

template <class T>
std::expected<T, Error> take(const Value& v);

// A number may be stored as signed although it is not negative, so both forms are accepted.
// Negative numbers and fractions give false and leave `out` untouched.
bool unsigned_integer(const Value& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return true;
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v.get<std::int64_t>());
    return true;
  }
  return false;
}

// Runs `fields` twice: first to collect the names, then to fill a record from the slots matched to
// them. Both runs must visit the same fields in the same order, so a `fields` list must not depend
// on the record's contents.
template <class T>
std::expected<T, Error> take_record(const Value& v) {
  std::vector<std::string_view> names;
  T scratch;
  T::fields(scratch, [&](std::string_view name, auto&, bool = false) { names.push_back(name); });
  // Each slot points into `v` instead of holding a copy; null means that the field was not given.
  std::vector<const Value*> slots(names.size(), nullptr);
  if (v.is_array()) {
    // The array form goes by position, so an optional field needs its place too: a record of three
    // fields accepts [a, null, c] but refuses [a, c].
    if (v.size() != names.size())
      return std::unexpected("expected " + std::to_string(names.size()) + " fields");
    for (std::size_t i = 0; i < names.size(); ++i) slots[i] = &v[i];
  } else if (v.is_object()) {
    for (const auto& [key, item] : v.items()) {
      std::size_t i = 0;
      while (i < names.size() && names[i] != key) ++i;
      // Refusing unknown names also helps `take_member` tell one union member from another.
      if (i == names.size()) return std::unexpected("unknown field `" + key + "`");
      if (slots[i] != nullptr) return std::unexpected("duplicate field `" + key + "`");
      slots[i] = &item;
    }
  } else {
    return std::unexpected(Error("expected an object"));
  }
  T out;
  Error error;
  std::size_t index = 0;
  T::fields(out, [&](std::string_view name, auto& field, bool = false) {
    using F = std::decay_t<decltype(field)>;
    const Value* slot = slots[index++];
    if (!error.empty()) return;
    if constexpr (is_optional<F>::value) {
      if (slot == nullptr || slot->is_null()) {
        field.reset();
        return;
      }
      auto got = take<typename F::value_type>(*slot);
      if (!got) {
        // Each level puts its field name in front, so a nested failure reads as a path, such as
        // `outer`: `inner`: expected a text.
        error = "`" + std::string(name) + "`: " + got.error();
        return;
      }
      field = std::move(*got);
    } else {
      // Only an absent field is missing; an explicit null goes on to `take` for the field's type.
      if (slot == nullptr) {
        error = "missing field `" + std::string(name) + "`";
        return;
      }
      auto got = take<F>(*slot);
      if (!got) {
        error = "`" + std::string(name) + "`: " + got.error();
        return;
      }
      field = std::move(*got);
    }
  });
  if (!error.empty()) return std::unexpected(error);
  return out;
}

// Tries the members in the order the variant declares them and keeps the first that reads. If two
// members accept the same input, the earlier one wins, so that order is part of the format. The
// members' own errors are dropped, and running past the last index ends the recursion.
template <class U, std::size_t I = 0>
std::expected<U, Error> take_member(const Value& v) {
  using M = typename U::Member;
  if constexpr (I == std::variant_size_v<M>) {
    return std::unexpected(Error("matches no member of the union"));
  } else {
    auto got = take<std::variant_alternative_t<I, M>>(v);
    // Building by index keeps the alternative that was just read, without relying on conversions
    // between members.
    if (got) return U{M(std::in_place_index<I>, std::move(*got))};
    return take_member<U, I + 1>(v);
  }
}

template <class T>
std::expected<T, Error> take(const Value& v) {
  if constexpr (is_text<T>) {
    if (!v.is_string()) return std::unexpected(Error("expected a text"));
    const auto& s = v.get_ref<const std::string&>();
    return T(s.data(), s.size());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return std::unexpected(Error("expected a boolean"));
    return v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t n = 0;
    // The range check comes before the narrowing cast: for an 8-bit unsigned T, 255 is accepted
    // and 256 is refused instead of becoming 0.
    if (!unsigned_integer(v, n) || n > std::numeric_limits<T>::max())
      return std::unexpected(Error("expected an unsigned integer in range"));
    return static_cast<T>(n);
  } else if constexpr (std::is_same_v<T, DocumentKind>) {
    if (v == "file") return DocumentKind::file;
    if (v == "runbook") return DocumentKind::runbook;
    return std::unexpected(Error("unknown document kind"));
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return std::unexpected(Error("expected an array"));
    T out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto got = take<typename T::value_type>(element);
      // One bad element rejects the whole array, and the message does not give its position.
      if (!got) return std::unexpected(got.error());
      out.push_back(std::move(*got));
    }
    return out;
  } else if constexpr (is_variant_union<T>::value) {
    return take_member<T>(v);
  } else if constexpr (std::is_same_v<T, context_inference::PreparedInference>) {
    return T::read(v);
  } else {
    static_assert(Fielded<T>);
    return take_record<T>(v);
  }
}

}  // namespace

// On false, `out` has already received whatever came before the failure, so the caller must not
// use it as a complete record.
template <class T>
bool write_compact(context::Compact& out, const T& record) {
  return put(out, record);
}

template <class T>
core::json::Value to_json(const T& record) {
  return value_of(record);
}

template <class T>
std::expected<T, std::string> read(const core::json::Value& value) {
  return take<T>(value);
}

// The error is either the parser's message for malformed JSON or the reader's for JSON of the
// wrong shape.
template <class T>
std::expected<T, std::string> parse(std::string_view text) {
  auto value = core::json::parse(text);
  if (!value) return std::unexpected(value.error());
  return take<T>(*value);
}

// The template bodies are visible only in this source file, so callers elsewhere can link only
// against the types instantiated here. A new record type needs its own line below.
#define QS_CONTEXT_RECORD(T)                                                       \
  template bool write_compact<T>(context::Compact&, const T&);                     \
  template core::json::Value to_json<T>(const T&);                                 \
  template std::expected<T, std::string> read<T>(const core::json::Value&);        \
  template std::expected<T, std::string> parse<T>(std::string_view);

QS_CONTEXT_RECORD(Redaction)
QS_CONTEXT_RECORD(SourceSelection)
QS_CONTEXT_RECORD(DocumentSelection)
QS_CONTEXT_RECORD(GraphSelection)
QS_CONTEXT_RECORD(SummarySelection)
QS_CONTEXT_RECORD(CommandSelection)
QS_CONTEXT_RECORD(LiveSelection)
QS_CONTEXT_RECORD(ContextSource)
QS_CONTEXT_RECORD(Citation)
QS_CONTEXT_RECORD(DocumentCitation)
QS_CONTEXT_RECORD(GraphCitation)
QS_CONTEXT_RECORD(ProjectionRange)
QS_CONTEXT_RECORD(SummaryCitation)
QS_CONTEXT_RECORD(CommandCitation)
QS_CONTEXT_RECORD(LiveCitation)
QS_CONTEXT_RECORD(ContextCitation)
QS_CONTEXT_RECORD(ContextItem)
QS_CONTEXT_RECORD(Exclusion)
QS_CONTEXT_RECORD(ContextRequest)
QS_CONTEXT_RECORD(ContextPreview)
QS_CONTEXT_RECORD(std::vector<ContextItem>)
QS_CONTEXT_RECORD(std::vector<Exclusion>)
QS_CONTEXT_RECORD(PinnedDocument)
QS_CONTEXT_RECORD(PinnedDocument::Entry)

#undef QS_CONTEXT_RECORD

}  // namespace terminal
