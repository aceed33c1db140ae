// The Cedar evaluator: policy text, a NUL byte, then the context as JSON text (an empty object
// when it does not parse). Any input must end in a result, never a crash or a hang.
#include "core/json.h"
#include "fuzz.h"
#include "policy/cedar.h"

namespace cedar = orvex_terminal_policy::cedar;

QS_FUZZ_ENTRY {
  const auto [policy, context_text] = fuzz::split(fuzz::text(data, size), '\0');
  auto context = core::json::parse(context_text);
  const auto result = cedar::evaluate(policy, context ? *context : core::json::Value::object());
  fuzz::check(result.decision == "Allow" || result.decision == "Deny", "a decision");
  auto read = cedar::CedarResult::read(result.to_json());
  fuzz::check(read && *read == result, "the result reads back");
  return 0;
}
