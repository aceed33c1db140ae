// The strict JSON reader, the compact writer and canonical text. Properties: the compact text of
// an accepted value reads back equal, and so does its canonical text, which is a fixed point.
#include "core/json.h"
#include "fuzz.h"
#include "policy/canonical.h"

namespace canonical = orvex_terminal_policy::canonical;

QS_FUZZ_ENTRY {
  const auto input = fuzz::text(data, size);
  auto value = core::json::parse(input);
  if (!value) return 0;
  const std::string compact = core::json::write(*value);
  auto again = core::json::parse(compact);
  fuzz::check(again.has_value(), "compact text reads back");
  fuzz::check(core::json::equal(*value, *again), "compact text reads back equal");

  const auto text = canonical::canonical(*value);
  if (!text) return 0;
  auto parsed = core::json::parse(*text);
  fuzz::check(parsed.has_value(), "canonical text reads back");
  fuzz::check(core::json::equal(*value, *parsed), "canonical text reads back equal");
  const auto twice = canonical::canonical(*parsed);
  fuzz::check(twice && *twice == *text, "canonical text is a fixed point");
  fuzz::check(canonical::digest(*value).has_value(), "a canonical value has a digest");
  return 0;
}
