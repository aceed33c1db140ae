#include "terminal_ipc/tagged_record.h"

namespace terminal::ipc::tagged {

namespace record = core::record;
using Json = core::json::Value;

// The variant named by the tag of an internally tagged action: the member "kind" of an object,
// or the first element of an array. Returns its index among `names`.
core::Result<std::size_t> variant_index(const Json& value, std::string_view expecting,
                                        std::span<const std::string_view> names) {
  const Json* tag = nullptr;
  if (value.is_object()) {
    const auto it = value.find("kind");
    if (it == value.end()) return core::fail(record::missing_field("kind"));
    tag = &*it;
  } else if (value.is_array()) {
    if (value.empty()) return core::fail(record::missing_field("kind"));
    tag = &value.front();
  } else {
    return core::fail(record::invalid_type(value, expecting));
  }
  if (!tag->is_string()) return core::fail(record::invalid_type(*tag, "variant identifier"));
  const auto& name = tag->get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return core::fail(record::unknown_variant(name, names));
}

}  // namespace terminal::ipc::tagged
