// The operation checks that run before a policy is consulted: a command must match the
// authority's adapter and target exactly and have the shape of one of the two command
// capabilities the system knows; an AI provider request must follow a route the authority lists
// and be covered by its consent. Plus the three text rules both share.
//
//   auto risk = adapters::command(authority, operation);   // "observational", … or a code
//   if (auto ok = adapters::provider(authority, operation, now); !ok) deny(ok.error());
//
// Pure: no clock (the provider check is handed `now`), no files, no state.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "policy/model.h"

namespace orvex_terminal_policy::adapters {

using Code = std::string_view;

namespace code {
inline constexpr Code kUnsupportedCapability = "unsupported_capability";
inline constexpr Code kEgressDenied = "egress_denied";
inline constexpr Code kConsentRequired = "consent_required";
inline constexpr Code kInvalidInput = "invalid_input";
}  // namespace code

namespace risk {
inline constexpr std::string_view kObservational = "observational";
inline constexpr std::string_view kMutating = "mutating";
inline constexpr std::string_view kDestructive = "destructive";
}  // namespace risk

inline constexpr std::string_view kPrintfCapability = "printf-literal-v1";
inline constexpr std::string_view kKubectlCapability = "kubectl-static-v1";
inline constexpr std::string_view kLocalModelProvider = "quillspan-local-ollama";

// The risk class of a command the authority's adapter may run, or "unsupported_capability"
// (also for a provider operation).
[[nodiscard]] std::expected<std::string_view, Code> command(const model::Authority& authority,
                                                            const model::Operation& operation);

// Success, or "egress_denied", "consent_required" or "invalid_input" (a command operation is
// "egress_denied").
[[nodiscard]] std::expected<void, Code> provider(const model::Authority& authority,
                                                 const model::Operation& operation,
                                                 std::uint64_t now);

// Not empty, starts with "/", no "//", no "." or ".." component, no control character.
[[nodiscard]] bool absolute(std::string_view text);
// An absolute URL that is already its own WHATWG serialisation, without user name, password,
// query or fragment: https on any host, http only on localhost, 127.0.0.1 or [::1].
[[nodiscard]] bool endpoint(std::string_view text);
// 1 to 128 bytes of ASCII letters, digits, '-', '.', '_', starting with a letter or digit.
[[nodiscard]] bool identifier(std::string_view text);

}  // namespace orvex_terminal_policy::adapters
