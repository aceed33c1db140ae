// A response head as the transfer hands it over, line by line, then the body: what the request
// executor makes of it (declared length, the headers the page may see, the session cookie, the
// charset the body is decoded with, and the decoded text).
#include <optional>
#include <string>

#include "core/text_encoding.h"
#include "core/utf8.h"
#include "desktop/desktop_api_checks.h"
#include "desktop/http.h"
#include "fuzz.h"

QS_FUZZ_ENTRY {
  std::string_view rest = fuzz::text(data, size);
  desktop_http::Head head;
  bool ended = false;
  while (!rest.empty() && !ended) {
    const auto newline = rest.find('\n');
    const auto line = rest.substr(0, newline == std::string_view::npos ? rest.size() : newline + 1);
    rest.remove_prefix(line.size());
    ended = desktop_http::read_head_line(head, line) == desktop_http::HeadLine::end;
  }
  head.content_length = desktop_http::declared_length(head);
  const auto visible = desktop_api::response_headers(head.headers);
  for (const auto& [name, value] : visible) {
    fuzz::check(name != "set-cookie", "Set-Cookie never reaches the page");
    for (char c : value)
      fuzz::check(c == '\t' || (c >= 0x20 && c <= 0x7e), "visible values are visible ASCII");
  }
  for (auto cookie : head.values("set-cookie"))
    (void)desktop_api::session_cookie_from_set_cookie(cookie);
  std::optional<std::string> content_type;
  if (const auto types = head.values("content-type"); !types.empty())
    content_type = std::string(types.front());
  const auto encoding = desktop_api::response_body_encoding(content_type);
  const std::string body = core::text::decode(rest, encoding);
  fuzz::check(core::utf8::is_valid(body), "a decoded body is UTF-8");
  return 0;
}
