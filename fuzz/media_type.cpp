// Media types and charset labels, as a Content-Type header brings them.
#include "core/media_type.h"
#include "core/text_encoding.h"
#include "fuzz.h"

QS_FUZZ_ENTRY {
  const auto input = fuzz::text(data, size);
  if (auto type = core::MediaType::parse(input)) {
    fuzz::check(core::is_http_token(type->type()) && core::is_http_token(type->subtype()),
                "type and subtype are tokens");
    if (auto charset = type->parameter("charset")) (void)core::text::encoding_for_label(*charset);
  }
  (void)core::text::encoding_for_label(input);
  return 0;
}
