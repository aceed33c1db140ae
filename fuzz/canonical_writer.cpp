// The bounded canonical writer of the device identity. The first two bytes pick the bound, the
// rest is JSON text. Properties: an accepted text fits the bound, reads back equal, and is the
// same text the policy library's canonical writer gives.
#include "core/json.h"
#include "fuzz.h"
#include "identity/terminal_identity.h"
#include "policy/canonical.h"

QS_FUZZ_ENTRY {
  if (size < 2) return 0;
  const std::size_t bound = (std::size_t(data[0]) << 8 | data[1]) + 1;
  auto value = core::json::parse(fuzz::text(data + 2, size - 2));
  if (!value) return 0;
  auto text = terminal_identity::canonical_limited(*value, bound);
  const auto unbounded = terminal_identity::canonical_limited(*value, 8'388'608);
  if (!text) return 0;
  fuzz::check(text->size() <= bound, "the text fits its bound");
  fuzz::check(unbounded && *unbounded == *text, "the bound changes nothing but acceptance");
  auto parsed = core::json::parse(*text);
  fuzz::check(parsed && core::json::equal(*parsed, *value), "the text reads back equal");
  const auto policy_text = orvex_terminal_policy::canonical::canonical(*value);
  fuzz::check(policy_text && *policy_text == *text, "both canonical writers agree");
  return 0;
}
