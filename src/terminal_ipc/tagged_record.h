// Readers for internally tagged IPC actions: an object whose member "kind" names the variant
// (the other members are the variant's fields), or an array whose first element is the tag and
// whose further elements are the fields in declared order.
//
//   const std::size_t index = QS_TRY(tagged::variant_index(value, "internally tagged enum X",
//                                                          kNames));
//   auto load = QS_TRY(tagged::variant_fields<Load>(value, "struct variant X::Load",
//                                                   {"context_id"}, [](auto& r) { ... }));
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/record.h"
#include "core/result.h"

namespace terminal::ipc::tagged {

// The index among `names` of the variant the tag names. The tag must be a string equal to one
// of the names; an object without "kind" and an empty array miss the field "kind".
[[nodiscard]] core::Result<std::size_t> variant_index(const core::json::Value& value,
                                                      std::string_view expecting,
                                                      std::span<const std::string_view> names);

// Reads a variant's fields from what the tag leaves: the object's other members, in their
// order, or the array's elements after the tag. `read` asks the reader for each field.
template <class T, class Read>
core::Result<T> variant_fields(const core::json::Value& value, std::string_view expecting,
                               std::initializer_list<std::string_view> fields, Read read) {
  namespace record = core::record;
  const std::string too_long = fields.size() == 1
                                   ? std::string("1 element in sequence")
                                   : std::to_string(fields.size()) + " elements in sequence";
  if (value.is_object()) {
    // Built member by member, so that a repeated member (possible in a built value) is still
    // seen as repeated by the reader.
    core::json::Value rest = core::json::Value::object();
    auto& members = static_cast<core::json::Value::object_t::Container&>(
        rest.get_ref<core::json::Value::object_t&>());
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() != "kind") members.emplace_back(it.key(), it.value());
    }
    record::Reader r(rest, expecting, fields, {.too_long = too_long});
    T out = read(r);
    return r.finish(std::move(out));
  }
  record::Reader r(value, expecting, fields, {.too_long = too_long, .skip = 1});
  T out = read(r);
  return r.finish(std::move(out));
}

template <class T>
core::Result<T> bare_variant(const core::json::Value& value, std::string_view expecting) {
  return variant_fields<T>(value, expecting, {}, [](core::record::Reader&) { return T{}; });
}

}  // namespace terminal::ipc::tagged
