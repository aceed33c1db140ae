// The strict quoting of core/json.h into a zeroing string, for compact texts that hold evidence
// or secrets (the same escapes; nothing is copied into a plain buffer on the way).
#pragma once

#include <string_view>

#include "core/secret.h"

namespace core::json {

// Appends `text` as a quoted JSON string with the escapes of `write`; stops and returns false at
// the first byte that is not valid UTF-8.
[[nodiscard]] bool append_quoted_strict(SecretString& out, std::string_view text);

}  // namespace core::json
