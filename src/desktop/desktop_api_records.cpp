/*
 * Converts between JSON values and the request and response records used by the API client.
 * Reading goes from the outside in: the request reads its body, a multipart body reads its fields,
 * and each tagged variant has its tag checked before a record reader takes its members. Texts and
 * bytes that may be sensitive are moved into secret containers and the temporary copies are wiped.
 * In the other direction a response becomes a JSON object, and a sign-in reply is parsed only when
 * its value is asked for.
 */
#include "desktop/desktop_api_records.h"

#include <array>
#include <string_view>

#include "core/record.h"
#include "desktop/sentences.h"

namespace desktop_api {

namespace record = core::record;
using core::json::Value;

namespace {

// The reader yields an ordinary string, which would leave its characters in freed memory, so it is
// overwritten after the copy. The wipe must come after out is built.
core::Result<core::SecretString> as_secret_string(const Value& v) {
  auto text = QS_TRY(record::as_string(v));
  core::SecretString out(text.begin(), text.end());
  core::secure_zero(text.data(), text.size());
  return out;
}

// Takes a JSON array with one number per byte, and wipes the plain vector just as as_secret_string
// wipes its string.
core::Result<core::SecretBytes> as_secret_bytes(const Value& v) {
  auto bytes = QS_TRY(record::list_of(record::as_u8)(v));
  core::SecretBytes out(bytes.begin(), bytes.end());
  core::secure_zero(bytes.data(), bytes.size());
  return out;
}

// The tag of an internally tagged variant: the member "kind" of an object, or the first
// element of an array.
core::Result<std::string> variant_tag(const Value& v, std::string_view expecting,
                                      std::span<const std::string_view> variants) {
  // Points into v, so nothing is copied until the tag has been read as a string.
  const Value* tag = nullptr;
  if (v.is_object()) {
    auto it = v.find("kind");
    if (it == v.end()) return core::fail(record::missing_field("kind"));
    tag = &*it;
  } else if (v.is_array()) {
    // An empty array has no first element, and front() on it would be invalid, so it is reported
    // as a length error first.
    if (v.empty()) return core::fail(record::invalid_length(0, expecting));
    tag = &v.front();
  } else {
    return core::fail(record::invalid_type(v, expecting));
  }
  auto name = QS_TRY(record::as_string(*tag));
  // Returning only names from the list lets callers test all but one variant and treat the rest as
  // the last.
  for (auto known : variants)
    if (known == name) return name;
  return core::fail(record::unknown_variant(name, variants));
}

// In array form the tag takes the first place, as in ["text", "note", "hello"], so one element is
// skipped and "note" and "hello" line up with name and value.
record::Shape variant_shape(std::string_view too_long) {
  return {.unknown = record::Unknown::ignore, .too_long = too_long, .skip = 1};
}

}  // namespace

// After the test for "text" only "file" can remain. A variant added to kVariants needs its own
// branch, or it would be read as a file.
core::Result<DesktopMultipartField> read_multipart_field(const Value& v) {
  static constexpr std::array<std::string_view, 2> kVariants = {"text", "file"};
  const auto tag =
      QS_TRY(variant_tag(v, "internally tagged enum DesktopMultipartField", kVariants));
  if (tag == "text") {
    record::Reader r(v, "struct variant DesktopMultipartField::Text", {"name", "value"},
                     variant_shape("2 elements in sequence"));
    // Braced initializers run from left to right, so the members are read in the order they are
    // listed.
    MultipartText field{.name = r.string("name"), .value = r.required("value", as_secret_string)};
    return r.finish(DesktopMultipartField(std::move(field)));
  }
  record::Reader r(v, "struct variant DesktopMultipartField::File",
                   {"name", "file_name", "content_type", "bytes"},
                   variant_shape("4 elements in sequence"));
  // The content type is taken as plain text here; execute_url_bounded checks that it parses as a
  // media type before sending.
  MultipartFile field{.name = r.string("name"),
                      .file_name = r.string("file_name"),
                      .content_type = r.optional("content_type", record::as_string),
                      .bytes = r.required("bytes", as_secret_bytes)};
  return r.finish(DesktopMultipartField(std::move(field)));
}

core::Result<DesktopRequestBody> read_request_body(const Value& v) {
  static constexpr std::array<std::string_view, 3> kVariants = {"text", "bytes", "multipart"};
  const auto tag = QS_TRY(variant_tag(v, "internally tagged enum DesktopRequestBody", kVariants));
  if (tag == "text") {
    record::Reader r(v, "struct variant DesktopRequestBody::Text", {"value"},
                     variant_shape("1 element in sequence"));
    BodyText body{.value = r.required("value", as_secret_string)};
    return r.finish(DesktopRequestBody(std::move(body)));
  }
  if (tag == "bytes") {
    record::Reader r(v, "struct variant DesktopRequestBody::Bytes", {"bytes"},
                     variant_shape("1 element in sequence"));
    BodyBytes body{.bytes = r.required("bytes", as_secret_bytes)};
    return r.finish(DesktopRequestBody(std::move(body)));
  }
  // Only "multipart" is left here, since variant_tag has refused any other name.
  record::Reader r(v, "struct variant DesktopRequestBody::Multipart", {"fields"},
                   variant_shape("1 element in sequence"));
  // Each element goes through read_multipart_field, so a list may mix text and file fields.
  BodyMultipart body{.fields = r.required("fields", record::list_of(read_multipart_field))};
  return r.finish(DesktopRequestBody(std::move(body)));
}

core::Result<DesktopApiRequest> DesktopApiRequest::read(const Value& v) {
  // This record has no tag, so unlike the variants nothing is skipped: in array form the URL comes
  // first.
  record::Reader r(v, "struct DesktopApiRequest", {"url", "method", "headers", "body"},
                   {.unknown = record::Unknown::ignore, .too_long = "fewer elements in array"});
  // Only the shape is settled here. The URL, method and header rules are applied later, by execute
  // and execute_url_bounded.
  DesktopApiRequest request{.url = r.string("url"),
                            .method = r.string("method"),
                            .headers = r.required("headers", record::map_of(record::as_string)),
                            .body = r.optional("body", read_request_body)};
  return r.finish(std::move(request));
}

// Copies the response so that the moving overload below can do the work and this object stays
// whole.
Value DesktopApiResponse::to_json() const& {
  DesktopApiResponse copy = *this;
  return std::move(copy).to_json();
}

// Moves the body out, which saves a copy of a large answer but leaves the response without it; use
// it only on one that is finished with.
Value DesktopApiResponse::to_json() && {
  Value headers_object = Value::object();
  for (const auto& [name, value] : headers) headers_object[name] = value;
  Value out = Value::object();
  out["status"] = status;
  out["headers"] = std::move(headers_object);
  out["body"] = std::move(body);
  return out;
}

// Goes through the copying overload, so the response can still be used afterwards.
std::string DesktopApiResponse::to_text() const { return core::json::write(to_json()); }

// Parses anew at each call. The body has been checked for UTF-8 but not for JSON, so malformed
// JSON first shows up here, with the same sentence as other invalid replies.
core::Result<Value> NativeOidcReply::value() const {
  auto parsed = core::json::parse(std::string_view(body.data(), body.size()));
  if (!parsed) return core::fail(std::string(sentences::kOidcResponseInvalid));
  return std::move(*parsed);
}

}  // namespace desktop_api
