// Cedar evaluation for the workspace policy boundary.
//
// `evaluate` runs a Cedar policy set (text) against one fixed request — principal
// Principal::"authenticated", action Action::"evaluate", resource Resource::"bound", no entities —
// with the caller's facts as the request context, and reports the outcome as a `CedarResult`:
//
//   auto result = cedar::evaluate(authority.policy_source, context);
//   bool allowed = result.decision == "Allow" && result.errors.empty();
//
// The language is Cedar as of release 4.12.0 without a schema. Any problem with the inputs (policy
// text that does not parse, a context that is not a Cedar JSON record) gives the fixed result
// {"Deny", [], ["invalid_cedar_input"]}; errors met while evaluating single policies are reported
// in `errors` next to the decision.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace orvex_terminal_policy::cedar {

inline constexpr std::string_view kInvalidInput = "invalid_cedar_input";

struct CedarResult {
  std::string decision;              // "Allow" or "Deny"
  std::vector<std::string> reasons;  // determining policy ids, ascending byte order
  std::vector<std::string> errors;   // error display texts, ascending byte order

  bool operator==(const CedarResult&) const = default;

  // {"Deny", [], ["invalid_cedar_input"]}.
  static CedarResult invalid_input();

  // {"decision": …, "reasons": […], "errors": […]}, members in that order.
  nlohmann::ordered_json to_json() const;

  // Strict reader: an object with exactly the three members, each of its type.
  [[nodiscard]] static core::Result<CedarResult> from_json(const nlohmann::ordered_json& value);
  // As above, for a member that holds an optional result: null reads as absent.
  [[nodiscard]] static core::Result<std::optional<CedarResult>> from_json_optional(
      const nlohmann::ordered_json& value);
};

// Never fails; see the header comment.
CedarResult evaluate(std::string_view policy_text, const nlohmann::ordered_json& context);

}  // namespace orvex_terminal_policy::cedar
