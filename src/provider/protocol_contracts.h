// The stored texts of the two diagnosis contracts (3,039 and 3,855 bytes).
#pragma once

#include <string_view>

namespace terminal_provider::protocol {

extern const std::string_view kDiagnosisContract;
extern const std::string_view kLiveDiagnosisContract;

}  // namespace terminal_provider::protocol
