#include <cstddef>
#include <cstdint>
#include <string_view>
#include "core/json.h"
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = core::json::parse(text);
  if (v) { auto w = core::json::write(*v); (void)w; }
  return 0;
}
