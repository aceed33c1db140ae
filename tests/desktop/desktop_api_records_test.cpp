// Reading the bridge's request records and writing its reply.
#include "desktop/desktop_api_records.h"

#include <gtest/gtest.h>

namespace {

using core::json::Value;
using desktop_api::DesktopApiRequest;

std::string read_error(std::string_view text) {
  const auto value = core::json::parse(text).value();
  const auto request = DesktopApiRequest::read(value);
  return request ? "ok" : request.error();
}

TEST(DesktopApiRequestReader, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {R"({"url":"u","method":"GET","headers":{}})", "ok"},
      {R"({"url":"u","method":"GET","headers":{},"body":null,"extra":[1]})", "ok"},
      {R"(["u","GET",{},null])", "ok"},
      {R"(["u","GET",{}])", "invalid length 3, expected struct DesktopApiRequest with 4 elements"},
      {R"(["u","GET",{},null,1])", "invalid length 5, expected fewer elements in array"},
      {R"({"method":"GET","headers":{}})", "missing field `url`"},
      {R"({"url":"u","method":"GET","headers":{"a":1}})",
       "invalid type: integer `1`, expected a string"},
      {R"("request")", "invalid type: string \"request\", expected struct DesktopApiRequest"},
      {R"({"url":"u","method":"GET","headers":{},"body":{"kind":"Text","value":"x"}})",
       "unknown variant `Text`, expected one of `text`, `bytes`, `multipart`"},
      {R"({"url":"u","method":"GET","headers":{},"body":{"value":"x"}})", "missing field `kind`"},
      {R"({"url":"u","method":"GET","headers":{},"body":"x"})",
       "invalid type: string \"x\", expected internally tagged enum DesktopRequestBody"},
      {R"({"url":"u","method":"GET","headers":{},"body":{"kind":"bytes","bytes":[256]}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"url":"u","method":"GET","headers":{},"body":["text"]})",
       "invalid length 0, expected struct variant DesktopRequestBody::Text with 1 element"},
      {R"({"url":"u","method":"GET","headers":{},"body":{"kind":"multipart","fields":[
           {"kind":"file","name":"f","bytes":[]}]}})",
       "missing field `file_name`"},
      {R"({"url":"u","method":"GET","headers":{},"body":{"kind":"multipart","fields":[
           {"kind":"blob"}]}})",
       "unknown variant `blob`, expected `text` or `file`"},
      {R"({"url":"u","method":"GET","headers":{},"body":{"kind":"multipart","fields":[
           ["file","f","a.txt",null]]}})",
       "invalid length 3, expected struct variant DesktopMultipartField::File with 4 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.expected) << c.text;
}

TEST(DesktopApiRequestReader, BodiesAndFields) {
  const auto value = core::json::parse(R"({"url":"http://x/api/a","method":"post",
      "headers":{"X-A":"1","x-a":"2"},
      "body":{"kind":"multipart","note":"ignored","fields":[
        {"kind":"text","name":"n","value":"v","extra":true},
        {"kind":"file","name":"f","file_name":"a.bin","content_type":null,"bytes":[0,255]},
        ["file","g","b.txt","text/plain",[104,105]]]}})")
                         .value();
  auto request = DesktopApiRequest::read(value).value();
  EXPECT_EQ(request.method, "post");
  EXPECT_EQ(request.headers.size(), 2u);
  const auto& form = std::get<desktop_api::BodyMultipart>(*request.body);
  ASSERT_EQ(form.fields.size(), 3u);
  const auto& text = std::get<desktop_api::MultipartText>(form.fields[0]);
  EXPECT_EQ(text.name, "n");
  EXPECT_EQ(std::string(text.value.data(), text.value.size()), "v");
  const auto& file = std::get<desktop_api::MultipartFile>(form.fields[1]);
  EXPECT_EQ(file.content_type, std::nullopt);
  EXPECT_EQ(std::vector<std::uint8_t>(file.bytes.begin(), file.bytes.end()),
            (std::vector<std::uint8_t>{0, 255}));
  const auto& positional = std::get<desktop_api::MultipartFile>(form.fields[2]);
  EXPECT_EQ(positional.content_type, "text/plain");
  EXPECT_EQ(positional.file_name, "b.txt");

  const auto none =
      DesktopApiRequest::read(
          core::json::parse(R"({"url":"u","method":"GET","headers":{},"body":null})").value())
          .value();
  EXPECT_FALSE(none.body.has_value());
  const auto bytes =
      DesktopApiRequest::read(core::json::parse(R"(["u","PUT",{},["bytes",[1,2,3]]])").value())
          .value();
  EXPECT_EQ(std::get<desktop_api::BodyBytes>(*bytes.body).bytes.size(), 3u);
}

TEST(DesktopApiResponseWriter, CompactInMemberOrder) {
  desktop_api::DesktopApiResponse response{
      .status = 404, .headers = {{"vary", "1, 2"}, {"content-type", "text/plain"}}, .body = "é\n"};
  EXPECT_EQ(response.to_text(),
            "{\"status\":404,\"headers\":{\"vary\":\"1, 2\",\"content-type\":\"text/plain\"},"
            "\"body\":\"é\\n\"}");
}

TEST(NativeOidcReply, ValueIsOneJsonValue) {
  desktop_api::NativeOidcReply reply{.body = core::SecretString(" {\"a\":1} "), .cookie = {}};
  EXPECT_EQ(core::json::write(reply.value().value()), "{\"a\":1}");
  reply.body = core::SecretString("{\"a\":1} x");
  EXPECT_EQ(reply.value().error(), "Organization sign-in response invalid.");
  reply.body = core::SecretString("");
  EXPECT_EQ(reply.value().error(), "Organization sign-in response invalid.");
}

}  // namespace
