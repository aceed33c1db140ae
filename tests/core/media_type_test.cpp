#include "core/media_type.h"

#include <gtest/gtest.h>

namespace {

TEST(MediaType, ParsesTypesAndParameters) {
  const auto type = core::MediaType::parse("Text/HTML ; Charset=\"UTF-8\";q=1");
  ASSERT_TRUE(type);
  EXPECT_EQ(type->essence(), "text/html");
  EXPECT_EQ(type->parameter("CHARSET"), "UTF-8");
  EXPECT_EQ(type->parameter("q"), "1");
  EXPECT_EQ(type->parameter("missing"), std::nullopt);
  EXPECT_EQ(core::MediaType::parse("a/b; x=\"q\\\"uote\"")->parameter("x"), "q\"uote");
}

TEST(MediaType, RefusesWhatIsNotAMediaType) {
  for (std::string_view text :
       {"", "text", "text/", "/html", "text/html;", "text/html; charset", "text/html; =x",
        "text/html; charset=", "text/html x", "text/html; a=\"open", "te xt/html",
        "text/html; a=b c", "text/html\r\nX: y", "text/h\xc3\xa9"})
    EXPECT_FALSE(core::MediaType::parse(text)) << text;
  for (std::string_view text : {"application/json", "application/vnd.a+json; v=1  ",
                                "multipart/form-data; boundary=abc", "*/*"})
    EXPECT_TRUE(core::MediaType::parse(text)) << text;
}

TEST(HttpToken, Characters) {
  EXPECT_TRUE(core::is_http_token("GET"));
  EXPECT_TRUE(core::is_http_token("x-custom!#$%&'*+.^_`|~9"));
  for (std::string_view text : {"", "GE T", "a:b", "a/b", "a\"", "\xc3\xa9", "a\tb"})
    EXPECT_FALSE(core::is_http_token(text)) << text;
}

}  // namespace
