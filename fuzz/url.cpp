// The URL parser, form decoding and the route splitter. Properties: `href` parses back to the
// same `href`; form pairs survive encoding and decoding.
#include "core/url.h"

#include "core/utf8.h"
#include "fuzz.h"

QS_FUZZ_ENTRY {
  const auto input = fuzz::text(data, size);
  if (auto url = core::url::Url::parse(input)) {
    const std::string href = url->href();
    auto again = core::url::Url::parse(href);
    fuzz::check(again.has_value(), "href parses");
    fuzz::check(again->href() == href, "href parses back to the same href");
    (void)url->origin().serialize();
    (void)url->query_pairs();
    (void)url->host();
    (void)url->pathname();
    (void)core::url::route_segments(url->pathname());
  }
  const auto pairs = core::url::form_decode(input);
  const auto encoded = core::url::form_encode(pairs);
  fuzz::check(core::url::form_decode(encoded) == pairs, "form pairs survive a round trip");
  (void)core::url::route_segments(input);
  (void)core::url::percent_decode_strict(input, core::url::HighBytes::kCodePoints);
  (void)core::utf8::replace_invalid(input);
  return 0;
}
