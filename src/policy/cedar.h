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
// in `errors` next to the decision. Policy ids are "policy0", "policy1", … in text order.
//
// Two deliberate limits, both ending in that invalid-input result: a template (a policy with
// slots) is refused, as the official build refuses it in a static policy set; and `unknown(…)`,
// the official build's hook for partial evaluation, is treated as an unknown function. Text
// nested deeper than 600 levels is refused rather than risking the stack.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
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
  core::json::Value to_json() const;

  // Strict reader of a value from core::json::parse (which already refuses repeated members):
  // an object with exactly the three members, each of its type.
  [[nodiscard]] static core::Result<CedarResult> read(const core::json::Value& value);
  // As above, for a member that holds an optional result: null reads as absent.
  [[nodiscard]] static core::Result<std::optional<CedarResult>> read_optional(
      const core::json::Value& value);
  // Reads JSON text: core::json::parse, then `read`.
  [[nodiscard]] static core::Result<CedarResult> parse(std::string_view text);
};

// Never fails; see the header comment.
CedarResult evaluate(std::string_view policy_text, const core::json::Value& context);

}  // namespace orvex_terminal_policy::cedar
