// Small shared checks of the context modules (not a public interface of the records).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace terminal::context_detail {

// 64 characters, each 0-9 or a-f.
[[nodiscard]] bool lower_hex_digest(std::string_view text);
// 1 to 128 bytes of ASCII letters, digits and "._:-".
[[nodiscard]] bool identifier(std::string_view text);
// "\n[... {omitted} derived UTF-8 bytes omitted ...]\n"
[[nodiscard]] std::string summary_marker(std::uint64_t omitted);

}  // namespace terminal::context_detail
