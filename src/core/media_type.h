// Media types ("text/html; charset=utf-8") as HTTP writes them in Content-Type: reading one
// strictly, and finding a parameter.
//
//   auto type = core::MediaType::parse("Text/HTML; Charset=\"UTF-8\"");
//   type->essence();          // "text/html"
//   type->parameter("charset");  // "UTF-8" (names compare without case, values as written)
//
// Grammar: type "/" subtype *( OWS ";" OWS name "=" ( token / quoted-string ) ) OWS, where
// type, subtype and names are tokens. Anything else (a missing subtype, an empty parameter, a
// value that is neither a token nor a quoted string, trailing text) is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

class MediaType {
 public:
  [[nodiscard]] static std::optional<MediaType> parse(std::string_view text);

  const std::string& type() const { return type_; }        // lower case
  const std::string& subtype() const { return subtype_; }  // lower case
  std::string essence() const { return type_ + "/" + subtype_; }
  // Parameters in order: lower-case name, value (quoted strings unquoted and unescaped).
  const std::vector<std::pair<std::string, std::string>>& parameters() const { return params_; }
  // The first parameter named `name` (compared without regard to ASCII case).
  std::optional<std::string_view> parameter(std::string_view name) const;

 private:
  std::string type_;
  std::string subtype_;
  std::vector<std::pair<std::string, std::string>> params_;
};

// RFC 9110 token characters: visible ASCII except separators.
bool is_http_token_char(unsigned char c);
// A non-empty run of token characters (an HTTP method, a header name, a media type part).
bool is_http_token(std::string_view text);

}  // namespace core
